/*
 * Checks the list of NAME=value entries that tools receive as their environment. Inherited AWS
 * entries that the configuration replaces are removed, the others keep their order, and the
 * configured values are appended at the end. The first test compares whole lists built from a
 * fixed input, the second starts from the real process environment.
 */
#include "tools/tool_environment.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace skarnolith::tools {
namespace {

using Env = std::vector<std::string>;

TEST(ToolEnvironmentTest, RemovalAndAppendOrder) {
  // Two entries are near misses: AWS_PROFILE_EXTRA only begins like a removed name and aws_profile
  // differs in case. Both have to stay, so names must match whole and exactly.
  const Env inherited = {"PATH=/bin",
                         "AWS_ACCESS_KEY_ID=inherited",
                         "AWS_PROFILE_EXTRA=stays",
                         "AWS_SECRET_ACCESS_KEY=s",
                         "AWS_PROFILE=old",
                         "AWS_SESSION_TOKEN=t",
                         "AWS_SECURITY_TOKEN=t2",
                         "AWS_DEFAULT_PROFILE=d",
                         "AWS_REGION=eu-west-1",
                         "aws_profile=lower",
                         "HOME=/h"};
  struct Case {
    const char* name;
    model::Config cfg;
    Env want;
  };
  auto cfg = [](auto fill) {
    model::Config c;
    fill(c);
    return c;
  };
  std::vector<Case> cases = {
      {"profile wins over static keys",
       cfg([](model::Config& c) {
         // The profile is trimmed to "dev", and with it set the two keys are not passed on at all.
         c.AWSProfile = "  dev ";
         c.AWSAccessKeyID = "AKID";
         c.AWSSecretAccessKey = "SECRET";
       }),
       {"PATH=/bin", "AWS_PROFILE_EXTRA=stays", "AWS_REGION=eu-west-1", "aws_profile=lower", "HOME=/h",
        "AWS_PROFILE=dev"}},
      {"static keys without a session token",
       cfg([](model::Config& c) {
         c.AWSAccessKeyID = "AKID";
         c.AWSSecretAccessKey = "SECRET";
         // An empty token adds no entry, but the inherited one still goes, as it belongs to other
         // keys.
         c.AWSSessionToken = "";
         // A profile of spaces counts as not set, so the static keys apply.
         c.AWSProfile = "   ";
       }),
       {"PATH=/bin", "AWS_PROFILE_EXTRA=stays", "AWS_REGION=eu-west-1", "aws_profile=lower", "HOME=/h",
        "AWS_ACCESS_KEY_ID=AKID", "AWS_SECRET_ACCESS_KEY=SECRET"}},
      {"static keys, empty id, with a token, untrimmed, and a region",
       cfg([](model::Config& c) {
         // An empty id still counts as given: together with the secret it replaces the inherited
         // identity, but gets no entry itself.
         c.AWSAccessKeyID = "";
         c.AWSSecretAccessKey = " S ";
         c.AWSSessionToken = "TOK";
         // Unlike the profile, the region keeps its trailing space, and it fills two variables.
         c.AWSRegion = "us-west-2 ";
       }),
       {"PATH=/bin", "AWS_PROFILE_EXTRA=stays", "aws_profile=lower", "HOME=/h", "AWS_SECRET_ACCESS_KEY= S ",
        "AWS_SESSION_TOKEN=TOK", "AWS_REGION=us-west-2 ", "AWS_DEFAULT_REGION=us-west-2 "}},
      {"only one key: identity left alone", cfg([](model::Config& c) { c.AWSAccessKeyID = "AKID"; }), inherited},
      {"empty region sets nothing", cfg([](model::Config& c) { c.AWSRegion = ""; }), inherited},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolEnvironmentFrom(inherited, c.cfg), c.want) << c.name;
}

TEST(ToolEnvironmentTest, StartsFromTheProcessEnvironment) {
  testing::ScopedEnv key("AWS_ACCESS_KEY_ID", "from-process");
  testing::ScopedEnv marker("SKARNOLITH_TOOL_ENV_MARKER", "1");
  model::Config cfg;
  cfg.AWSProfile = "dev";
  Env env = ToolEnvironment(cfg);
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), "AWS_PROFILE=dev");
  EXPECT_NE(std::find(env.begin(), env.end(), "SKARNOLITH_TOOL_ENV_MARKER=1"), env.end());
  // The key set in the process must be gone, or it could compete with the configured profile.
  for (const auto& e : env) EXPECT_FALSE(e.starts_with("AWS_ACCESS_KEY_ID=")) << e;
}

}  // namespace
}  // namespace skarnolith::tools
