// Real git pushing, fetching and cloning through the remote helper over a local-directory store.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "morrowfen/repository/repository.h"
#include "morrowfen/store/dir_store.h"
#include "morrowfen/transport/git_repo.h"
#include "morrowfen/transport/repack.h"

namespace morrowfen::transport {
namespace {

using skarnolith::testing::TempDir;
using testing::Git;
using testing::GitOut;
using testing::MakeHistory;

class GitServices : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string url = "mfentest://" + tmp.Join("store");

  std::string head(const std::string& dir, const std::string& rev = "HEAD") {
    std::string out = GitOut(dir, {"rev-parse", rev});
    return out.substr(0, 40);
  }
  std::string storedRef(const std::string& ref) {
    return skarnolith::testing::ReadFileOrEmpty(tmp.Join("store/" + ref));
  }
  void clone(const std::string& rel) {
    auto r = Git(tmp.path(), {"clone", "-q", url, rel});
    ASSERT_EQ(r.status, 0) << r.err;
    auto fsck = Git(tmp.Join(rel), {"fsck", "--full", "--strict"});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  }
  // The files below the store's objects/ directory: packs and loose objects.
  std::vector<std::string> storedObjects(std::string_view under = "") {
    std::vector<std::string> out;
    std::string root = tmp.Join("store/objects");
    if (!std::filesystem::exists(root)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::string rel = std::filesystem::relative(e.path(), tmp.Join("store")).string();
      if (rel.starts_with("objects/" + std::string(under))) out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> storedPacks() {
    std::vector<std::string> packs;
    for (const auto& f : storedObjects("pack/"))
      if (f.ends_with(".pack")) packs.push_back(f);
    return packs;
  }
  void commit(const std::string& rel, const std::string& file, const std::string& text) {
    tmp.Write(rel + "/" + file, text);
    GitOut(tmp.Join(rel), {"add", "-A"});
    GitOut(tmp.Join(rel), {"commit", "-q", "-m", "edit " + file});
  }
};

TEST_F(GitServices, CloneEmptyThenPushFetchAndTags) {
  auto empty = Git(tmp.path(), {"clone", url, "empty"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_NE(empty.err.find("empty repository"), std::string::npos);

  MakeHistory(tmp, "src", 5);
  std::string src = tmp.Join("src");
  GitOut(src, {"tag", "light"});
  GitOut(src, {"tag", "-a", "v1", "-m", "release 1"});
  auto push = Git(src, {"push", url, "main", "light", "v1"});
  ASSERT_EQ(push.status, 0) << push.err;
  EXPECT_EQ(storedRef("refs/heads/main"), head(src) + "\n");

  clone("copy");
  std::string copy = tmp.Join("copy");
  EXPECT_EQ(head(copy), head(src));
  EXPECT_EQ(GitOut(copy, {"tag"}), "light\nv1\n");
  EXPECT_EQ(GitOut(copy, {"cat-file", "-t", "v1"}), "tag\n");

  // New commits and a new annotated tag arrive with a plain fetch.
  MakeHistory(tmp, "src", 3, 5);
  GitOut(src, {"tag", "-a", "v2", "-m", "release 2"});
  ASSERT_EQ(Git(src, {"push", url, "main", "v2"}).status, 0);
  auto fetch = Git(copy, {"fetch"});
  ASSERT_EQ(fetch.status, 0) << fetch.err;
  EXPECT_EQ(head(copy, "origin/main"), head(src));
  EXPECT_EQ(GitOut(copy, {"tag"}), "light\nv1\nv2\n");
  EXPECT_EQ(Git(copy, {"fsck", "--full", "--strict"}).status, 0);

  // Deleting a branch and a tag.
  ASSERT_EQ(Git(src, {"push", url, "main:refs/heads/extra"}).status, 0);
  EXPECT_FALSE(storedRef("refs/heads/extra").empty());
  auto del = Git(src, {"push", url, ":refs/heads/extra", ":refs/tags/light"});
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_TRUE(storedRef("refs/heads/extra").empty());
  EXPECT_TRUE(storedRef("refs/tags/light").empty());
}

// A push is stored as one pack and its index, nothing loose; git itself indexes the stored pack to the same index
// (so it stands alone, a thin push's bases included), and the repository reader reads every pushed object back.
TEST_F(GitServices, APushIsStoredAsOneSelfContainedPack) {
  MakeHistory(tmp, "src", 6);
  ASSERT_EQ(Git(tmp.Join("src"), {"push", url, "main"}).status, 0);
  clone("work");
  MakeHistory(tmp, "work", 3, 6);
  auto thin = Git(tmp.Join("work"), {"push", "--thin", "origin", "main"});
  ASSERT_EQ(thin.status, 0) << thin.err;

  auto files = storedObjects();
  auto packs = storedPacks();
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(files.size(), 4u) << ::testing::PrintToString(files);  // two packs, two indexes, nothing loose
  for (const auto& pack : packs) {
    SCOPED_TRACE(pack);
    std::string idx = pack.substr(0, pack.size() - 5) + ".idx";
    std::string copy = tmp.Join("check/" + std::filesystem::path(pack).filename().string());
    std::filesystem::create_directories(tmp.Join("check"));
    std::filesystem::copy_file(tmp.Join("store/" + pack), copy, std::filesystem::copy_options::overwrite_existing);
    GitOut(tmp.path(), {"init", "-q", "--bare", "check"});
    auto indexed = Git(tmp.Join("check"), {"index-pack", "-o", copy + ".git-idx", copy});
    ASSERT_EQ(indexed.status, 0) << indexed.err;  // a thin pack would have unresolved deltas
    EXPECT_EQ(skarnolith::testing::ReadFileOrEmpty(copy + ".git-idx"),
              skarnolith::testing::ReadFileOrEmpty(tmp.Join("store/" + idx)));
    EXPECT_EQ(std::filesystem::path(pack).stem().string(), "pack-" + GitOut(tmp.Join("check"), {"index-pack", copy}).substr(0, 40));
  }

  auto dir = std::make_shared<store::DirStore>(tmp.Join("store"));
  auto repo = repository::Repository::Open(dir, dir);
  for (const auto& [hex, type] : testing::AllObjects(tmp.Join("work"))) {
    auto o = repo->Object(skarnolith::platform::Context::Background(), *repository::ObjectId::Parse(hex));
    ASSERT_TRUE(o.has_value()) << hex << ": " << o.error().message();
    EXPECT_EQ(repository::TypeName(o->Type), type);
  }
  clone("again");
  EXPECT_EQ(head(tmp.Join("again")), head(tmp.Join("work")));
}

// Objects stored loose by older pushes are served beside packs, and new pushes on top of them work.
TEST_F(GitServices, LooseObjectsFromOlderPushesAreServed) {
  MakeHistory(tmp, "old", 4);
  std::string old = tmp.Join("old");
  // The layout older pushes left: every object loose (as commits write them), the branch as a ref file.
  std::filesystem::create_directories(tmp.Join("store/refs/heads"));
  std::filesystem::copy(old + "/.git/objects", tmp.Join("store/objects"), std::filesystem::copy_options::recursive);
  std::filesystem::remove_all(tmp.Join("store/objects/info"));
  ASSERT_TRUE(storedPacks().empty());
  tmp.Write("store/refs/heads/main", head(old) + "\n");

  clone("copy");
  EXPECT_EQ(head(tmp.Join("copy")), head(old));
  MakeHistory(tmp, "copy", 2, 4);
  auto push = Git(tmp.Join("copy"), {"push", "origin", "main"});
  ASSERT_EQ(push.status, 0) << push.err;
  EXPECT_EQ(storedPacks().size(), 1u);
  auto fetch = Git(old, {"pull", "-q", url, "main"});
  ASSERT_EQ(fetch.status, 0) << fetch.err;
  EXPECT_EQ(head(old), head(tmp.Join("copy")));
}

// A fetch names the commits both sides have: no "no common commits" warning, and only the new objects travel.
TEST_F(GitServices, FetchNegotiatesCommonCommits) {
  MakeHistory(tmp, "src", 30);
  std::string src = tmp.Join("src");
  ASSERT_EQ(Git(src, {"push", url, "main"}).status, 0);
  clone("copy");
  MakeHistory(tmp, "src", 1, 30);
  ASSERT_EQ(Git(src, {"push", url, "main"}).status, 0);
  auto fetch = Git(tmp.Join("copy"), {"fetch", "--progress", "origin"}, "", {"GIT_TRACE_PACKET=1"});
  ASSERT_EQ(fetch.status, 0) << fetch.err;
  EXPECT_EQ(fetch.err.find("no common commits"), std::string::npos) << fetch.err;
  std::string common = head(tmp.Join("copy"), "HEAD");
  EXPECT_NE(fetch.err.find("ACK " + common + " common"), std::string::npos) << fetch.err;
  EXPECT_NE(fetch.err.find(" ready"), std::string::npos) << fetch.err;
  // The new commit, its tree, the changed subtree and the changed blobs: not the history.
  auto objects = fetch.err.find("Counting objects: ");
  ASSERT_NE(objects, std::string::npos) << fetch.err;
  EXPECT_LE(std::stoi(fetch.err.substr(objects + 18)), 6) << fetch.err;
  EXPECT_EQ(head(tmp.Join("copy"), "origin/main"), head(src));
}

// Repacking while another clone fetches: the fetch finds its packs gone and reads the new one; afterwards one pack
// holds everything. What no ref reaches (an abandoned push's pack) stays unless pruning is asked for.
TEST_F(GitServices, RepackWhileAnotherCloneFetches) {
  MakeHistory(tmp, "src", 3);
  std::string src = tmp.Join("src");
  ASSERT_EQ(Git(src, {"push", url, "main"}).status, 0);
  clone("reader");
  for (int i = 0; i < 4; ++i) {
    MakeHistory(tmp, "src", 1, 3 + i);
    ASSERT_EQ(Git(src, {"push", url, "main"}).status, 0);
  }
  ASSERT_EQ(storedPacks().size(), 5u);
  // An abandoned push: its pack stored, no ref moved to it.
  MakeHistory(tmp, "stray", 1);
  commit("stray", "stray.txt", "only here\n");
  GitOut(tmp.Join("stray"), {"pack-objects", "--revs", "-q", tmp.Join("store/objects/pack/pack")}, "main\n");
  ASSERT_EQ(storedPacks().size(), 6u);

  auto dir = std::make_shared<store::DirStore>(tmp.Join("store"));
  auto repo = repository::Repository::Open(dir, dir);
  const auto ctx = skarnolith::platform::Context::Background();
  int fetched = -1;
  {
    std::jthread reader([&] { fetched = Git(tmp.Join("reader"), {"fetch", "origin"}).status; });
    auto done = Repack(ctx, *repo, *dir);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(done->PacksRemoved, 5u);
  }
  EXPECT_EQ(fetched, 0);
  EXPECT_EQ(storedPacks().size(), 2u);  // the new pack and the stray one
  auto fetch = Git(tmp.Join("reader"), {"fetch", "origin"});
  ASSERT_EQ(fetch.status, 0) << fetch.err;
  EXPECT_EQ(head(tmp.Join("reader"), "origin/main"), head(src));

  auto pruned = Repack(ctx, *repo, *dir, {.PruneUnreachable = true});
  ASSERT_TRUE(pruned.has_value()) << pruned.error().message();
  EXPECT_EQ(storedPacks().size(), 1u);
  clone("after");
  EXPECT_EQ(head(tmp.Join("after")), head(src));
}

// Blobs larger than the reader's window: the push is stored and the clone sent a window at a time, and both
// sides show git the progress of their long steps on side-band 2.
TEST_F(GitServices, LargeBlobsTravelWithProgress) {
  GitOut(tmp.path(), {"init", "-q", "-b", "main", "big"});
  uint64_t x = 88172645463325252ull;
  for (int f = 0; f < 3; ++f) {
    std::string data(12u << 20, '\0');
    for (auto& c : data) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    tmp.Write("big/blob" + std::to_string(f) + ".bin", data);
  }
  commit("big", "small.txt", "small\n");
  auto push = Git(tmp.Join("big"), {"push", "--progress", url, "main"});
  ASSERT_EQ(push.status, 0) << push.err;
  EXPECT_NE(push.err.find("remote: Checking objects: 100% (6/6), done."), std::string::npos) << push.err;
  EXPECT_NE(push.err.find("remote: Storing pack: 6 objects"), std::string::npos) << push.err;
  EXPECT_EQ(storedPacks().size(), 1u);

  auto cl = Git(tmp.path(), {"clone", "--progress", url, "copy"});
  ASSERT_EQ(cl.status, 0) << cl.err;
  EXPECT_NE(cl.err.find("remote: Counting objects: 6, done."), std::string::npos) << cl.err;
  EXPECT_NE(cl.err.find("remote: Sending objects: 100% (6/6), done."), std::string::npos) << cl.err;
  EXPECT_EQ(Git(tmp.Join("copy"), {"fsck", "--full", "--strict"}).status, 0);
  for (int f = 0; f < 3; ++f) {
    const std::string name = "/blob" + std::to_string(f) + ".bin";
    EXPECT_TRUE(skarnolith::testing::ReadFileOrEmpty(tmp.Join("copy") + name) ==
                skarnolith::testing::ReadFileOrEmpty(tmp.Join("big") + name));
  }
}

TEST_F(GitServices, BranchesOnlyFastForwardWhileTagsMoveByForce) {
  MakeHistory(tmp, "src", 3);
  std::string src = tmp.Join("src");
  GitOut(src, {"tag", "v1"});
  ASSERT_EQ(Git(src, {"push", url, "main", "v1"}).status, 0);
  std::string published = head(src);

  GitOut(src, {"reset", "-q", "--hard", "HEAD~1"});
  commit("src", "other.txt", "diverged\n");
  for (std::string force : {"", "--force"}) {
    auto r = force.empty() ? Git(src, {"push", url, "main"}) : Git(src, {"push", force, url, "main"});
    EXPECT_NE(r.status, 0) << force;
    EXPECT_EQ(storedRef("refs/heads/main"), published + "\n") << force;
  }
  auto packs = storedObjects();
  auto forced = Git(src, {"push", "--force", url, "main"});
  EXPECT_NE(forced.err.find("non-fast-forward update"), std::string::npos) << forced.err;
  EXPECT_EQ(storedObjects(), packs);  // a refused push stores nothing

  GitOut(src, {"tag", "-f", "v1"});
  auto tag = Git(src, {"push", "--force", url, "v1"});
  ASSERT_EQ(tag.status, 0) << tag.err;
  EXPECT_EQ(storedRef("refs/tags/v1"), head(src) + "\n");
}

// A clone checks out the branch HEAD names: main, else master, else the first branch.
TEST_F(GitServices, HeadNamesMainElseMasterElseTheFirstBranch) {
  MakeHistory(tmp, "src", 2);
  std::string src = tmp.Join("src");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"main:master"}, "master"},
      {{"main:develop"}, "develop"},
      {{"main:zeta", "main:alpha"}, "alpha"},
      {{"main:master", "main:main", "main:alpha"}, "main"},
  };
  int n = 0;
  for (const auto& [refspecs, branch] : cases) {
    std::string store = "mfentest://" + tmp.Join("heads" + std::to_string(n));
    std::string dir = "clone" + std::to_string(n++);
    std::vector<std::string> push{"push", store};
    push.insert(push.end(), refspecs.begin(), refspecs.end());
    ASSERT_EQ(Git(src, push).status, 0) << branch;
    auto r = Git(tmp.path(), {"clone", "-q", store, dir});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(GitOut(tmp.Join(dir), {"symbolic-ref", "--short", "HEAD"}), branch + "\n");
    EXPECT_FALSE(skarnolith::testing::ReadFileOrEmpty(tmp.Join(dir + "/notes.txt")).empty()) << branch;
  }
}

// The branch HEAD names cannot be deleted, so it cannot be made again with other history either; another branch
// can, and history from older commits is taken as it is.
TEST_F(GitServices, TheHeadBranchCannotBeDeleted) {
  MakeHistory(tmp, "src", 3);
  std::string src = tmp.Join("src");
  ASSERT_EQ(Git(src, {"push", url, "main", "main~2:refs/heads/old"}).status, 0);
  std::string published = head(src);
  auto del = Git(src, {"push", url, ":main"});
  EXPECT_NE(del.status, 0);
  EXPECT_NE(del.err.find("deletion of the current branch prohibited"), std::string::npos) << del.err;
  EXPECT_EQ(del.err.find("Error:"), std::string::npos) << del.err;  // git's own line says it all
  EXPECT_EQ(storedRef("refs/heads/main"), published + "\n");

  ASSERT_EQ(Git(src, {"push", url, ":old"}).status, 0);
  GitOut(src, {"checkout", "-q", "-b", "topic", "main~1"});
  commit("src", "topic.txt", "topic\n");
  auto topic = Git(src, {"push", url, "topic", "topic:refs/heads/old"});
  ASSERT_EQ(topic.status, 0) << topic.err;
  clone("after");
}

TEST_F(GitServices, ThinPushFromACloneAndASubmodule) {
  MakeHistory(tmp, "src", 4);
  ASSERT_EQ(Git(tmp.Join("src"), {"push", url, "main"}).status, 0);
  clone("work");
  // A push from a clone sends a thin pack: its deltas rest on objects only the store holds.
  MakeHistory(tmp, "work", 2, 4);
  auto push = Git(tmp.Join("work"), {"push", "--thin", "origin", "main"});
  ASSERT_EQ(push.status, 0) << push.err;

  MakeHistory(tmp, "lib", 1);
  auto add = Git(tmp.Join("work"), {"-c", "protocol.file.allow=always", "submodule", "add", "-q", tmp.Join("lib"), "lib"});
  ASSERT_EQ(add.status, 0) << add.err;
  GitOut(tmp.Join("work"), {"commit", "-q", "-m", "add submodule"});
  push = Git(tmp.Join("work"), {"push", "origin", "main"});
  ASSERT_EQ(push.status, 0) << push.err;

  clone("again");
  EXPECT_EQ(head(tmp.Join("again")), head(tmp.Join("work")));
  EXPECT_EQ(GitOut(tmp.Join("again"), {"ls-tree", "HEAD", "lib"}).substr(0, 11), "160000 comm");
}

TEST_F(GitServices, RefusesRefsOutsideBranchesAndTagsAndNameClashes) {
  MakeHistory(tmp, "src", 2);
  std::string src = tmp.Join("src");
  ASSERT_EQ(Git(src, {"push", url, "main", "main:refs/heads/a"}).status, 0);
  GitOut(src, {"notes", "add", "-m", "a note"});
  struct Case {
    std::string refspec, message;
  };
  const Case cases[] = {
      {"refs/notes/commits", "ref is outside refs/heads/ and refs/tags/"},
      {"main:refs/heads/a/b", "ref conflicts with existing ref refs/heads/a"},
      {"main:refs/heads/main/x", "ref conflicts with existing ref refs/heads/main"},
  };
  for (const auto& c : cases) {
    auto r = Git(src, {"push", url, c.refspec});
    EXPECT_NE(r.status, 0) << c.refspec;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_TRUE(storedRef("refs/notes/commits").empty());
  EXPECT_TRUE(storedRef("refs/heads/a/b").empty());
}

TEST_F(GitServices, OfTwoRacingPushesExactlyOneWins) {
  MakeHistory(tmp, "src", 2);
  ASSERT_EQ(Git(tmp.Join("src"), {"push", url, "main"}).status, 0);
  clone("one");
  clone("two");
  commit("one", "one.txt", "one\n");
  commit("two", "two.txt", "two\n");
  skarnolith::testing::CommandResult results[2];
  {
    std::jthread a([&] { results[0] = Git(tmp.Join("one"), {"push", "origin", "main"}); });
    std::jthread b([&] { results[1] = Git(tmp.Join("two"), {"push", "origin", "main"}); });
  }
  ASSERT_TRUE((results[0].status == 0) != (results[1].status == 0)) << results[0].err << results[1].err;
  std::string winner = results[0].status == 0 ? "one" : "two";
  const auto& loser = results[0].status == 0 ? results[1] : results[0];
  // Refused by the service, or by git itself when the winner was done before the loser saw the refs.
  bool told = loser.err.find("failed to update ref: another push changed it first; fetch and try again") !=
                  std::string::npos ||
              loser.err.find("(fetch first)") != std::string::npos;
  EXPECT_TRUE(told) << loser.err;
  EXPECT_EQ(storedRef("refs/heads/main"), head(tmp.Join(winner)) + "\n");
  clone("after");
}

}  // namespace
}  // namespace morrowfen::transport
