// The reader against repositories written by the real git, and objects written here read back by git.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "morrowfen/repository/git_fixture.h"
#include "morrowfen/repository/reachable.h"
#include "morrowfen/repository/repository.h"
#include "morrowfen/store/dir_store.h"

namespace morrowfen::repository {
namespace {

using skarnolith::platform::Context;
using skarnolith::testing::TempDir;
using testing::AllObjects;
using testing::MakeHistory;
using testing::MustGit;

ObjectId Id(std::string_view hex) { return *ObjectId::Parse(hex); }

std::set<std::string> Hexes(const std::vector<ObjectId>& ids) {
  std::set<std::string> out;
  for (const auto& id : ids) out.insert(id.Hex());
  return out;
}

std::set<std::string> RevListObjects(const std::string& dir, std::vector<std::string> revs) {
  revs.insert(revs.begin(), {"rev-list", "--objects"});
  std::set<std::string> ids;
  std::string out = MustGit(dir, revs);
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    ids.insert(out.substr(pos, 40));
    pos = nl + 1;
  }
  return ids;
}

// The longest delta chain that `git verify-pack -v` reports for the repository's packs.
int LongestDeltaChain(const std::string& dir) {
  int longest = 0;
  std::string packs = MustGit(dir, {"rev-parse", "--git-path", "objects/pack"});
  packs.pop_back();
  auto ls = skarnolith::testing::RunCommand({"sh", "-c", "ls " + packs + "/*.idx"}, {}, "", dir);
  std::string out = MustGit(dir, {"verify-pack", "-v", ls.out.substr(0, ls.out.find('\n'))});
  for (size_t pos = 0; (pos = out.find("chain length = ", pos)) != std::string::npos; pos += 15) {
    longest = std::max(longest, std::stoi(out.substr(pos + 15)));
  }
  return longest;
}

struct Layout {
  const char* name;
  std::vector<std::string> pack_command;  // empty: loose objects only
  bool expect_chains;
};

TEST(GitInterop, ReadsEveryObjectAsGitDoes) {
  const Layout layouts[] = {
      {"loose", {}, false},
      {"aggressive gc (offset deltas)", {"gc", "-q", "--aggressive"}, true},
      {"reference deltas", {"-c", "repack.useDeltaBaseOffset=false", "repack", "-q", "-a", "-d", "-f"}, true},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    TempDir dir;
    MakeHistory(dir, 24);
    if (!layout.pack_command.empty()) {
      MustGit(dir.path(), layout.pack_command);
      if (layout.expect_chains) {
        EXPECT_GE(LongestDeltaChain(dir.path()), 2) << "no delta of a delta to read";
      }
    }
    auto want = AllObjects(dir.path());
    ASSERT_GT(want.size(), 50u);
    auto repo = Repository::Open(std::make_shared<store::DirStore>(dir.Join(".git")), nullptr);
    const Context ctx = Context::Background();
    for (const auto& [id, obj] : want) {
      auto got = repo->Object(ctx, Id(id));
      ASSERT_TRUE(got.has_value()) << id << ": " << got.error().message();
      EXPECT_EQ(got->OID.Hex(), id);
      EXPECT_EQ(TypeName(got->Type), obj.type) << id;
      EXPECT_TRUE(got->Data == obj.data) << id << " differs";
    }
  }
}

TEST(GitInterop, ConcurrentReadersShareOneRepository) {
  TempDir dir;
  MakeHistory(dir, 16);
  MustGit(dir.path(), {"gc", "-q", "--aggressive"});
  auto want = AllObjects(dir.path());
  // Small caches, so that entries are dropped and decoded again while other readers use them.
  auto repo = Repository::Open(std::make_shared<store::DirStore>(dir.Join(".git")), nullptr,
                               {[](Options& o) { o.ObjectCacheBytes = o.PackCacheBytes = 64 << 10; }});
  std::atomic<int> mismatches = 0;
  {
    std::vector<std::jthread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&, t] {
        for (auto it = want.begin(); it != want.end(); ++it) {
          if ((std::distance(want.begin(), it) + t) % 2 != 0) continue;
          auto got = repo->Object(Context::Background(), Id(it->first));
          if (!got || got->Data != it->second.data) ++mismatches;
        }
      });
    }
  }
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(GitInterop, ReachableObjectsMatchRevList) {
  TempDir dir;
  std::string tip = MakeHistory(dir, 12);
  MustGit(dir.path(), {"gc", "-q", "--aggressive"});
  auto repo = Repository::Open(std::make_shared<store::DirStore>(dir.Join(".git")), nullptr);
  const Context ctx = Context::Background();
  std::string tag = MustGit(dir.path(), {"rev-parse", "v1"}).substr(0, 40);
  std::string old = MustGit(dir.path(), {"rev-parse", "HEAD~5"}).substr(0, 40);

  auto all = ReachableObjects(ctx, *repo, {Id(tag)}, {});
  ASSERT_TRUE(all.has_value()) << all.error().message();
  // rev-list leaves out the submodule's commit as well: it is not in this repository.
  EXPECT_EQ(Hexes(*all), RevListObjects(dir.path(), {"v1"}));
  EXPECT_EQ(all->size(), Hexes(*all).size());  // each once

  // An unknown have is ignored.
  auto since = ReachableObjects(ctx, *repo, {Id(tip)}, {Id(old), Id(std::string(40, 'd'))});
  ASSERT_TRUE(since.has_value()) << since.error().message();
  // Everything the have lacks is sent, nothing of the have's history of commits nor of its own tree (as git
  // itself decides, an older object that comes back may be sent again).
  std::set<std::string> want;
  std::ranges::set_difference(RevListObjects(dir.path(), {tip}), RevListObjects(dir.path(), {old}),
                              std::inserter(want, want.end()));
  auto sent = Hexes(*since);
  EXPECT_TRUE(std::ranges::includes(sent, want));
  std::string held = MustGit(dir.path(), {"rev-list", old}) + MustGit(dir.path(), {"rev-parse", old + "^{tree}"}) +
                     MustGit(dir.path(), {"ls-tree", "-r", "-t", "--object-only", old});
  for (size_t pos = 0; pos + 40 <= held.size(); pos += 41) EXPECT_FALSE(sent.count(held.substr(pos, 40)));

  auto missing = ReachableObjects(ctx, *repo, {Id(std::string(40, 'd'))}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(store::ErrNotFound));

  auto commit = repo->Commit(ctx, Id(tag));
  ASSERT_TRUE(commit.has_value()) << commit.error().message();
  EXPECT_EQ(commit->OID, Id(tip));
  EXPECT_EQ(commit->Summary, "links");
  EXPECT_EQ(commit->Author.Name, "Ada Lovelace");
  EXPECT_EQ(commit->Author.Email, "ada@example.com");
  EXPECT_EQ(commit->Author.When, 1700000000);
  EXPECT_EQ(commit->Author.Zone, "+0100");
  ASSERT_EQ(commit->Parents.size(), 1u);
}

TEST(GitInterop, GitReadsWhatIsWrittenHere) {
  TempDir dir;
  MustGit(dir.path(), {"init", "-q", "--bare", "-b", "main", "repo.git"});
  store::DirStore out(dir.Join("repo.git"));
  const Context ctx = Context::Background();
  auto put = [&](ObjectType type, const std::string& data) {
    ObjectId id = HashObject(type, data);
    EXPECT_TRUE(out.Write(ctx, LooseObjectPath(id), EncodeLooseObject(type, data)));
    return id.Hex();
  };
  std::string blob = put(ObjectType::Blob, "hello, git\n");
  std::string empty = put(ObjectType::Blob, "");
  std::string tree = put(ObjectType::Tree, "100644 a.txt" + std::string(1, '\0') + std::string(Id(blob).Raw()) + "100644 empty" +
                                               std::string(1, '\0') + std::string(Id(empty).Raw()));
  std::string commit = put(ObjectType::Commit, "tree " + tree +
                                                   "\nauthor A U Thor <a@example.com> 1700000000 +0000\n"
                                                   "committer A U Thor <a@example.com> 1700000000 +0000\n\nfirst\n");
  ASSERT_TRUE(out.CompareAndSwapRef(ctx, "refs/heads/main", "", commit));
  const std::string repo = dir.Join("repo.git");
  EXPECT_EQ(MustGit(repo, {"fsck", "--strict", "--no-dangling"}), "");
  EXPECT_EQ(MustGit(repo, {"cat-file", "-p", "main:a.txt"}), "hello, git\n");
  EXPECT_EQ(MustGit(repo, {"rev-parse", "main^{tree}"}), tree + "\n");
  EXPECT_EQ(MustGit(repo, {"log", "--format=%s"}), "first\n");
}

}  // namespace
}  // namespace morrowfen::repository
