// Real git through the installed helper script: the program asks the stand-in controller for a capability per
// connection and serves the repository from moto's S3.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "gitremote/controller_fixture.h"
#include "morrowfen/repository/repository.h"
#include "morrowfen/s3_test_client.h"
#include "morrowfen/store/s3/s3_store.h"
#include "platform/random.h"
#include "support/s3_fixture.h"

namespace skarnolith::gitremote {
namespace {

using skarnolith::testing::RunCommand;

class RemoteHelperE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    s3 = skarnolith::testing::SharedS3Fixture(&why);
    ASSERT_NE(s3, nullptr) << why;
    base = "valdra/valdra-user-007/e2e-" + platform::RandomHex(4);
    std::vector<std::string> args{"--bucket", skarnolith::testing::S3Fixture::kBucket};
    for (const char* suffix : {"", "-b", "-c"}) {
      args.push_back("--repo");
      args.push_back(base + suffix);
    }
    controller = std::make_unique<testing::Controller>(args);
    ASSERT_TRUE(controller->proc);
    std::string bin = tmp().Join("bin");
    env = controller->Env();
    for (std::string e : std::vector<std::string>{
             "HOME=" + tmp().path(), "SKARNOLITH_GIT_BIN=" + bin, "AWS_ENDPOINT_URL_S3=" + s3->URL(),
             "AWS_CONFIG_FILE=/nonexistent", "AWS_SHARED_CREDENTIALS_FILE=/nonexistent", "AWS_PROFILE",
             "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "GIT_CONFIG_NOSYSTEM=1",
             "GIT_CONFIG_GLOBAL=/dev/null", "GIT_TERMINAL_PROMPT=0", "GIT_AUTHOR_NAME=Tess",
             "GIT_AUTHOR_EMAIL=t@example.com", "GIT_COMMITTER_NAME=Tess", "GIT_COMMITTER_EMAIL=t@example.com"})
      env.push_back(e);
    auto installed = RunCommand({skarnolith::testing::ProgramPath(), "git", "install"}, env);
    ASSERT_EQ(installed.status, 0) << installed.err;
    env.push_back("PATH=" + bin + ":" + std::getenv("PATH"));
  }

  const skarnolith::testing::TempDir& tmp() const { return controller->tmp; }
  skarnolith::testing::CommandResult git(const std::string& dir, std::vector<std::string> args,
                                         const std::string& input = "") {
    args.insert(args.begin(), {"git", "-C", dir});
    return RunCommand(args, env, input);
  }
  std::string gitOut(const std::string& dir, std::vector<std::string> args, const std::string& input = "") {
    auto r = git(dir, std::move(args), input);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // A fresh local repository with one commit on main.
  std::string source(const std::string& name) {
    std::string dir = tmp().Join(name);
    gitOut(tmp().path(), {"init", "-q", "-b", "main", name});
    tmp().Write(name + "/readme.txt", "hello\n");
    gitOut(dir, {"add", "readme.txt"});
    gitOut(dir, {"commit", "-q", "-m", "first"});
    return dir;
  }

  skarnolith::testing::S3Fixture* s3 = nullptr;
  std::unique_ptr<testing::Controller> controller;
  std::string base;  // logical names: base, base-b, base-c
  std::vector<std::string> env;
};

TEST_F(RemoteHelperE2E, CloneFetchAndPushThroughTheInstalledHelper) {
  std::string url = "skarnolith://" + base;
  auto empty = git(tmp().path(), {"clone", url, "first"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  std::string first = tmp().Join("first");
  tmp().Write("first/readme.txt", "hello\n");
  git(first, {"add", "readme.txt"});
  git(first, {"commit", "-q", "-m", "first"});
  git(first, {"tag", "-a", "v1", "-m", "one"});
  auto push = git(first, {"push", "-q", "origin", "HEAD:main", "v1"});
  ASSERT_EQ(push.status, 0) << push.err;

  // The push is one pack and its index under the repository's prefix, which the repository reader reads back.
  auto s3store = morrowfen::store::s3::Store::New(morrowfen::testing::FixtureClient(*s3),
                                                   skarnolith::testing::S3Fixture::kBucket, "repos/" + base);
  ASSERT_TRUE(s3store) << s3store.error().message();
  auto listed = (*s3store)->List(platform::Context::Background(), "objects");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_TRUE((*listed)[0].starts_with("objects/pack/pack-") && (*listed)[0].ends_with(".idx"));
  auto reader = morrowfen::repository::Repository::Open(*s3store, *s3store);
  auto pushed = reader->Commit(platform::Context::Background(),
                               *morrowfen::repository::ObjectId::Parse(git(first, {"rev-parse", "HEAD"}).out));
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(pushed->Summary, "first");

  auto clone = git(tmp().path(), {"clone", "-q", url, "second"});
  ASSERT_EQ(clone.status, 0) << clone.err;
  std::string second = tmp().Join("second");
  EXPECT_EQ(git(second, {"fsck", "--full", "--strict"}).status, 0);
  EXPECT_EQ(git(second, {"tag"}).out, "v1\n");
  EXPECT_EQ(skarnolith::testing::ReadFileOrEmpty(tmp().Join("second/readme.txt")), "hello\n");

  tmp().Write("second/more.txt", "more\n");
  git(second, {"add", "more.txt"});
  git(second, {"commit", "-q", "-m", "second"});
  // Two object writes meet a concurrent write of the same key (409) and are asked again.
  s3->Fail(409, 2, "PUT");
  auto retried = git(second, {"push", "-q", "origin", "main"});
  ASSERT_EQ(retried.status, 0) << retried.err;
  auto fetch = git(first, {"pull", "-q", "origin", "main"});
  ASSERT_EQ(fetch.status, 0) << fetch.err;
  EXPECT_EQ(skarnolith::testing::ReadFileOrEmpty(tmp().Join("first/more.txt")), "more\n");
  EXPECT_EQ(git(first, {"fsck", "--full", "--strict"}).status, 0);

  // `git gc` in a checkout repacks its origin into one pack that a fresh clone reads.
  auto gc = RunCommand({"sh", "-c", "cd \"$0\" && exec \"$1\" git gc", first, skarnolith::testing::ProgramPath()}, env);
  ASSERT_EQ(gc.status, 0) << gc.err;
  EXPECT_TRUE(gc.out.starts_with("Packed ")) << gc.out;
  EXPECT_NE(gc.out.find("removed 2 packs"), std::string::npos) << gc.out;
  auto third = git(tmp().path(), {"clone", "-q", url, "third"});
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(git(tmp().Join("third"), {"fsck", "--full", "--strict"}).status, 0);

  // The ref write goes through, but its answer is a server error: the client sends it again, which then fails its
  // precondition against its own result. The push succeeded, and says so.
  tmp().Write("second/third.txt", "third\n");
  git(second, {"add", "third.txt"});
  git(second, {"commit", "-q", "-m", "third"});
  s3->FailAfterServing(500, 1, "PUT", "/refs/heads/main");
  auto hidden = git(second, {"push", "origin", "main"});
  ASSERT_EQ(hidden.status, 0) << hidden.err;
  EXPECT_EQ(gitOut(first, {"ls-remote", "origin", "main"}), gitOut(second, {"rev-parse", "main"}).substr(0, 40) +
                                                                 "\trefs/heads/main\n");

  // A refused ref is told once, in git's words.
  auto deleted = git(second, {"push", "origin", ":main"});
  EXPECT_NE(deleted.status, 0);
  EXPECT_NE(deleted.err.find("deletion of the current branch prohibited"), std::string::npos) << deleted.err;
  EXPECT_EQ(deleted.err.find("Error:"), std::string::npos) << deleted.err;

  // A repository the controller does not grant ends with its refusal.
  auto refused = git(tmp().path(), {"clone", "skarnolith://valdra/valdra-user-007/other", "fourth"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("Git controller: forbidden (HTTP 403)"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("testing"), std::string::npos);  // no credential in what the user sees
}

// A pack larger than one upload goes up in parts read from the spooled file, comes back a window at a time, and
// both sides show git the progress of their long steps.
TEST_F(RemoteHelperE2E, ALargePushGoesUpInPartsAndComesBackWithProgress) {
  std::string dir = source("large");
  uint64_t x = 88172645463325252ull;
  std::string data(40u << 20, '\0');
  for (auto& c : data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  tmp().Write("large/blob.bin", data);
  gitOut(dir, {"add", "blob.bin"});
  gitOut(dir, {"commit", "-q", "-m", "blob"});
  std::string url = "skarnolith://" + base;
  s3->Reset();
  auto push = git(dir, {"push", "--progress", url, "main"});
  ASSERT_EQ(push.status, 0) << push.err;
  EXPECT_NE(push.err.find("remote: Checking objects: 100% (6/6), done."), std::string::npos) << push.err;
  EXPECT_NE(push.err.find("remote: Storing pack: 6 objects"), std::string::npos) << push.err;
  size_t parts = 0;
  for (const auto& r : s3->Requests()) {
    const std::string query = r[2].get<std::string>();
    if (r[0] == "PUT" && query.find("partNumber=") != std::string::npos) ++parts;
  }
  EXPECT_EQ(parts, 6u);  // a little over 40 MiB (incompressible data), in parts of 8 MiB

  auto clone = git(tmp().path(), {"clone", "--progress", url, "back"});
  ASSERT_EQ(clone.status, 0) << clone.err;
  EXPECT_NE(clone.err.find("remote: Counting objects: 6, done."), std::string::npos) << clone.err;
  EXPECT_NE(clone.err.find("remote: Sending objects: 100% (6/6), done."), std::string::npos) << clone.err;
  EXPECT_EQ(git(tmp().Join("back"), {"fsck", "--full", "--strict"}).status, 0);
  EXPECT_TRUE(skarnolith::testing::ReadFileOrEmpty(tmp().Join("back/blob.bin")) == data);
}

// A repository whose only branch is master or develop clones with that branch checked out.
TEST_F(RemoteHelperE2E, ARepositoryWithoutMainClonesItsOnlyBranch) {
  std::string src = source("src");
  const std::pair<std::string, std::string> cases[] = {{base + "-b", "master"}, {base + "-c", "develop"}};
  for (const auto& [repo, branch] : cases) {
    auto push = git(src, {"push", "-q", "skarnolith://" + repo, "main:" + branch});
    ASSERT_EQ(push.status, 0) << push.err;
    auto clone = git(tmp().path(), {"clone", "-q", "skarnolith://" + repo, branch});
    ASSERT_EQ(clone.status, 0) << clone.err;
    EXPECT_EQ(gitOut(tmp().Join(branch), {"symbolic-ref", "--short", "HEAD"}), branch + "\n");
    EXPECT_EQ(skarnolith::testing::ReadFileOrEmpty(tmp().Join(branch + "/readme.txt")), "hello\n") << branch;
  }
}

// Pushes that create "rN" and "rN/y" at the same moment never both keep their ref, so the repository stays
// clonable; a loser is told to fetch and try again.
TEST_F(RemoteHelperE2E, RacingPushesOfClashingNamesNeverBothWin) {
  std::string src = source("src");
  std::string url = "skarnolith://" + base;
  ASSERT_EQ(git(src, {"push", "-q", url, "main"}).status, 0);
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    std::string name = "refs/heads/r" + std::to_string(round);
    skarnolith::testing::CommandResult results[2];
    {
      std::jthread a([&] { results[0] = git(src, {"push", url, "main:" + name}); });
      std::jthread b([&] { results[1] = git(src, {"push", url, "main:" + name + "/y"}); });
    }
    EXPECT_FALSE(results[0].status == 0 && results[1].status == 0) << "round " << round;
    for (const auto& r : results) {
      if (r.status != 0) {
        bool told = r.err.find("fetch and try again") != std::string::npos ||
                    r.err.find("ref conflicts with existing ref") != std::string::npos;
        EXPECT_TRUE(told) << r.err;
      }
    }
  }
  auto clone = git(tmp().path(), {"clone", "-q", url, "after"});
  ASSERT_EQ(clone.status, 0) << clone.err;
  EXPECT_EQ(git(tmp().Join("after"), {"fsck", "--full", "--strict"}).status, 0);
}

// A raw client pushes a commit without its blob (refused: nothing of it is stored), then points a branch at that
// commit with an empty pack: refused too, so every clone keeps working.
TEST_F(RemoteHelperE2E, AnOrphanLeftByARefusedPushCannotBeNamed) {
  std::string src = source("src");
  std::string url = "skarnolith://" + base;
  ASSERT_EQ(git(src, {"push", "-q", url, "main"}).status, 0);
  tmp().Write("src/lost.txt", "never sent\n");
  gitOut(src, {"add", "lost.txt"});
  gitOut(src, {"commit", "-q", "-m", "orphan"});
  std::string commit = gitOut(src, {"rev-parse", "HEAD"}).substr(0, 40);
  std::string tree = gitOut(src, {"rev-parse", "HEAD^{tree}"}).substr(0, 40);
  std::string blob = gitOut(src, {"rev-parse", "HEAD:lost.txt"}).substr(0, 40);
  std::string partial = gitOut(src, {"pack-objects", "--stdout", "-q"}, commit + "\n" + tree + "\n");
  auto pkt = [](const std::string& payload) { return fmt::format("{:04x}", payload.size() + 4) + payload; };
  auto rawPush = [&](const std::string& ref, const std::string& pack) {
    std::string input = "connect git-receive-pack\n" +
                        pkt(std::string(40, '0') + " " + commit + " " + ref + '\0' + "report-status\n") + "0000" +
                        pack;
    return RunCommand({tmp().Join("bin/git-remote-skarnolith"), "origin", url}, env, input);
  };
  auto first = rawPush("refs/heads/orphan", partial);
  EXPECT_NE(first.out.find("ng refs/heads/orphan missing object " + blob), std::string::npos) << first.out << first.err;
  std::string empty = gitOut(src, {"pack-objects", "--stdout", "-q"}, "");
  auto second = rawPush("refs/heads/orphan2", empty);
  EXPECT_NE(second.out.find("ng refs/heads/orphan2 missing object " + commit), std::string::npos) << second.out;
  EXPECT_EQ(gitOut(src, {"ls-remote", url}).find("orphan"), std::string::npos);
  auto clone = git(tmp().path(), {"clone", "-q", url, "after"});
  ASSERT_EQ(clone.status, 0) << clone.err;
}

}  // namespace
}  // namespace skarnolith::gitremote
