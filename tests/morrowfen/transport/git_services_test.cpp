// Real git pushing, fetching and cloning through the remote helper over a local-directory store.
#include <gtest/gtest.h>

#include <thread>

#include "morrowfen/transport/git_repo.h"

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
  auto forced = Git(src, {"push", "--force", url, "main"});
  EXPECT_NE(forced.err.find("non-fast-forward update"), std::string::npos) << forced.err;

  GitOut(src, {"tag", "-f", "v1"});
  auto tag = Git(src, {"push", "--force", url, "v1"});
  ASSERT_EQ(tag.status, 0) << tag.err;
  EXPECT_EQ(storedRef("refs/tags/v1"), head(src) + "\n");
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
  int status[2];
  {
    std::jthread a([&] { status[0] = Git(tmp.Join("one"), {"push", "origin", "main"}).status; });
    std::jthread b([&] { status[1] = Git(tmp.Join("two"), {"push", "origin", "main"}).status; });
  }
  ASSERT_TRUE((status[0] == 0) != (status[1] == 0)) << status[0] << " " << status[1];
  std::string winner = status[0] == 0 ? "one" : "two";
  EXPECT_EQ(storedRef("refs/heads/main"), head(tmp.Join(winner)) + "\n");
  clone("after");
}

}  // namespace
}  // namespace morrowfen::transport
