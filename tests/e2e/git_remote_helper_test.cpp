// Real git through the installed helper script: the program asks the stand-in controller for a capability per
// connection and serves the repository from moto's S3.
#include <gtest/gtest.h>

#include "gitremote/controller_fixture.h"
#include "morrowfen/repository/repository.h"
#include "morrowfen/s3_test_client.h"
#include "morrowfen/store/s3/s3_store.h"
#include "platform/random.h"
#include "support/s3_fixture.h"

namespace skarnolith::gitremote {
namespace {

using skarnolith::testing::RunCommand;

TEST(RemoteHelperE2E, CloneFetchAndPushThroughTheInstalledHelper) {
  std::string why;
  auto* s3 = skarnolith::testing::SharedS3Fixture(&why);
  ASSERT_NE(s3, nullptr) << why;
  std::string name = "e2e-" + platform::RandomHex(4);
  std::string logical = "valdra/valdra-user-007/" + name;
  testing::Controller controller({"--repo", logical, "--bucket", skarnolith::testing::S3Fixture::kBucket});
  ASSERT_TRUE(controller.proc);
  auto& tmp = controller.tmp;
  std::string bin = tmp.Join("bin");
  std::vector<std::string> env = controller.Env();
  for (std::string e : std::vector<std::string>{"HOME=" + tmp.path(), "SKARNOLITH_GIT_BIN=" + bin, "AWS_ENDPOINT_URL_S3=" + s3->URL(),
                        "AWS_CONFIG_FILE=/nonexistent", "AWS_SHARED_CREDENTIALS_FILE=/nonexistent",
                        "AWS_PROFILE", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                        "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_AUTHOR_NAME=Tess",
                        "GIT_AUTHOR_EMAIL=t@example.com", "GIT_COMMITTER_NAME=Tess", "GIT_COMMITTER_EMAIL=t@example.com"})
    env.push_back(e);
  auto installed = RunCommand({skarnolith::testing::ProgramPath(), "git", "install"}, env);
  ASSERT_EQ(installed.status, 0) << installed.err;
  env.push_back("PATH=" + bin + ":" + std::getenv("PATH"));
  auto git = [&](const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", dir});
    return RunCommand(args, env);
  };
  std::string url = "skarnolith://" + logical;

  auto empty = git(tmp.path(), {"clone", url, "first"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  std::string first = tmp.Join("first");
  tmp.Write("first/readme.txt", "hello\n");
  git(first, {"add", "readme.txt"});
  git(first, {"commit", "-q", "-m", "first"});
  git(first, {"tag", "-a", "v1", "-m", "one"});
  auto push = git(first, {"push", "-q", "origin", "HEAD:main", "v1"});
  ASSERT_EQ(push.status, 0) << push.err;

  // The push is one pack and its index under the repository's prefix, which the repository reader reads back.
  auto s3store = morrowfen::store::s3::Store::New(morrowfen::testing::FixtureClient(*s3),
                                                   skarnolith::testing::S3Fixture::kBucket, "repos/" + logical);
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

  auto clone = git(tmp.path(), {"clone", "-q", url, "second"});
  ASSERT_EQ(clone.status, 0) << clone.err;
  std::string second = tmp.Join("second");
  EXPECT_EQ(git(second, {"fsck", "--full", "--strict"}).status, 0);
  EXPECT_EQ(git(second, {"tag"}).out, "v1\n");
  EXPECT_EQ(skarnolith::testing::ReadFileOrEmpty(tmp.Join("second/readme.txt")), "hello\n");

  tmp.Write("second/more.txt", "more\n");
  git(second, {"add", "more.txt"});
  git(second, {"commit", "-q", "-m", "second"});
  // Two object writes meet a concurrent write of the same key (409) and are asked again.
  s3->Fail(409, 2, "PUT");
  auto retried = git(second, {"push", "-q", "origin", "main"});
  ASSERT_EQ(retried.status, 0) << retried.err;
  auto fetch = git(first, {"pull", "-q", "origin", "main"});
  ASSERT_EQ(fetch.status, 0) << fetch.err;
  EXPECT_EQ(skarnolith::testing::ReadFileOrEmpty(tmp.Join("first/more.txt")), "more\n");
  EXPECT_EQ(git(first, {"fsck", "--full", "--strict"}).status, 0);

  // `git gc` in a checkout repacks its origin into one pack that a fresh clone reads.
  auto gc = RunCommand({"sh", "-c", "cd \"$0\" && exec \"$1\" git gc", first, skarnolith::testing::ProgramPath()}, env);
  ASSERT_EQ(gc.status, 0) << gc.err;
  EXPECT_TRUE(gc.out.starts_with("Packed ")) << gc.out;
  EXPECT_NE(gc.out.find("removed 2 packs"), std::string::npos) << gc.out;
  auto third = git(tmp.path(), {"clone", "-q", url, "third"});
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(git(tmp.Join("third"), {"fsck", "--full", "--strict"}).status, 0);

  // A repository the controller does not grant ends with its refusal.
  auto refused = git(tmp.path(), {"clone", "skarnolith://valdra/valdra-user-007/other", "fourth"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("Git controller: forbidden (HTTP 403)"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("testing"), std::string::npos);  // no credential in what the user sees
}

}  // namespace
}  // namespace skarnolith::gitremote
