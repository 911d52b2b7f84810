/*
 * Checks how a Bedrock call is addressed, signed and sent, and how its failures read. Two tests
 * call the error formatter and the URL builder directly; the others go through the AWS fixture,
 * whose record of requests and STS calls shows which path, region and signer were used.
 * Credentials come from static keys or from a profile that assumes a role, and the number of STS
 * calls tells when they were prepared again. Each Bedrock value holds a pointer to a Config on the
 * test's stack, so the Config must outlive it.
 */
#include "provider/aws_request.h"

#include <gtest/gtest.h>

#include <set>

#include "support/aws_fixture.h"

namespace skarnolith::provider {
namespace {

using testing::IsolatedAwsEnv;
using testing::kProfileKey;
using testing::kStaticKey;

// A message that is not a string falls back to the whole body, and plain text is trimmed. The
// limit counts characters, not bytes: 1001 two-byte letters are 2002 bytes and are cut to 2000
// bytes, which is 1000 letters. A body of exactly 1000 characters gets no truncation mark.
TEST(FormatHTTPErrorTest, Forms) {
  const std::string long_text(1500, 'x');
  std::string accents;
  for (int i = 0; i < 1001; ++i) accents += "\xC3\xA9";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error": {"message": "x"}})", "x"},
      {R"({"message": "throttled"})", "throttled"},
      {R"({"Message": "Too many requests"})", "Too many requests"},
      {R"({"message": 5})", R"({"message": 5})"},
      {R"({"error": {"message": 5}})", R"({"error": {"message": 5}})"},
      {"  \n plain failure \t", "plain failure"},
      {long_text, std::string(1000, 'x') + "...(truncated)"},
      {std::string(1000, 'y'), std::string(1000, 'y')},
      {accents, accents.substr(0, 2000) + "...(truncated)"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(FormatHTTPError(body), want) << body.substr(0, 40);
}

// A blank region counts as unset, and the region inside a model ARN does not choose the host: the
// us-west-2 ARN still goes to us-east-1. The leading "bedrock:" is dropped from the model; colons
// stay, while slash, semicolon, comma and question mark are escaped. An endpoint override loses
// its trailing slash, so the path does not start with two.
TEST(BedrockURLTest, RegionModelAndEscaping) {
  IsolatedAwsEnv env;
  model::Config cfg;
  EXPECT_EQ(BedrockURL(cfg, "converse").value(),
            "https://bedrock-runtime.us-east-1.amazonaws.com/model/global.anthropic.claude-opus-4-6-v1/converse");
  cfg.AWSRegion = "  ";
  cfg.BedrockModel = "bedrock:arn:aws:bedrock:us-west-2:123:inference-profile/us.anthropic.x;y,z?";
  EXPECT_EQ(BedrockURL(cfg, "converse-stream").value(),
            "https://bedrock-runtime.us-east-1.amazonaws.com/model/"
            "arn:aws:bedrock:us-west-2:123:inference-profile%2Fus.anthropic.x%3By%2Cz%3F/converse-stream");
  cfg.AWSRegion = " eu-west-3 ";
  cfg.BedrockModel = "m";
  EXPECT_EQ(BedrockURL(cfg, "converse").value(), "https://bedrock-runtime.eu-west-3.amazonaws.com/model/m/converse");
  env.Set("AWS_ENDPOINT_URL_BEDROCK_RUNTIME", "http://127.0.0.1:1234/");
  EXPECT_EQ(BedrockURL(cfg, "converse").value(), "http://127.0.0.1:1234/model/m/converse");
}

class AwsRequestTest : public testing::AwsFixtureTest {
 protected:
  void SetUp() override {
    // The base must run first, because this override replaces it and the profile files are written
    // through env_.
    AwsFixtureTest::SetUp();
    env_.WriteCredentials(std::string("[dev]\naws_access_key_id = ") + kProfileKey +
                          "\naws_secret_access_key = profile-secret\n");
    // A region in the profile files never applies: the region is always passed explicitly.
    env_.WriteConfig("[profile dev]\nregion = eu-west-1\n");
  }
};

TEST_F(AwsRequestTest, BedrockWithStaticKeys) {
  model::Config cfg = testing::StaticKeysConfig();
  cfg.BedrockModel = "bedrock:arn:aws:bedrock:us-east-1:1:inference-profile/m";
  Bedrock b{&cfg, nullptr};
  auto answer = Request(b, Context::Background(), platform::Json{{"messages", platform::Json::array()}}, "converse");
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_TRUE(answer->contains("output"));
  auto seen = LastRequest();
  EXPECT_EQ(seen["verdict"], "ok");
  EXPECT_EQ(seen["raw_path"], "/model/arn:aws:bedrock:us-east-1:1:inference-profile%2Fm/converse");
  EXPECT_EQ(seen["service"], "bedrock");
  EXPECT_EQ(seen["region"], "us-east-1");
  EXPECT_EQ(seen["principal"], std::string("static:") + kStaticKey);
  EXPECT_TRUE(Verify(b, Context::Background()).has_value());

  // The label in the error stays "Converse" for an operation other than converse; the operation's
  // own name appears here only because the fixture's answer repeats it.
  auto failed = Request(b, Context::Background(), platform::Json::object(), "unknown-op");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "Bedrock Converse failed: HTTP 404: unknown operation unknown-op");
}

TEST_F(AwsRequestTest, ProfileAssumesTheRoleOnceForManyRequests) {
  model::Config cfg = testing::StaticKeysConfig();  // the profile wins over these keys
  cfg.AWSProfile = " dev ";
  Bedrock b{&cfg, nullptr};
  ASSERT_TRUE(PrepareBedrock(Context::Background(), b).has_value());
  // Each body is read to its end before the next request, since an HTTP/1.1 connection can be used
  // again only then; the single client port below depends on it.
  for (int i = 0; i < 100; ++i) {
    auto resp = SignedRequest(b, Context::Background(), "{}", "converse");
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    ASSERT_EQ((*resp)->Status, 200);
    ASSERT_TRUE((*resp)->ReadAll().has_value());
  }
  auto calls = fixture_->StsCalls()["calls"];
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["role_arn"], kBedrockRoleARN);
  EXPECT_EQ(calls[0]["session_name"], "skarnolith");
  EXPECT_EQ(calls[0]["signed_by"], std::string("static:") + kProfileKey);
  auto seen = LastRequest();
  EXPECT_EQ(seen["verdict"], "ok");
  EXPECT_EQ(seen["principal"], "role:" + kBedrockRoleARN);
  std::set<int> ports;
  for (const auto& r : fixture_->Requests()) ports.insert(r["client_port"].get<int>());
  EXPECT_EQ(ports.size(), 1u) << "one connection serves every request";
  EXPECT_EQ(seen["region"], "us-east-1");

  // Copies of the value share what was prepared; a reset (logging out) prepares again on the next call.
  Bedrock copy = b;
  ASSERT_TRUE(SignedRequest(copy, Context::Background(), "{}", "converse").has_value());
  EXPECT_EQ(fixture_->StsCalls()["calls"].size(), 1u);
  // The reset goes through the copy and the next request through b, so the second STS call proves
  // that both hold the same credentials.
  copy.Credentials->Reset();
  ASSERT_TRUE(SignedRequest(b, Context::Background(), "{}", "converse").has_value());
  EXPECT_EQ(fixture_->StsCalls()["calls"].size(), 2u);
}

TEST_F(AwsRequestTest, PreparationFailuresNameTheRole) {
  env_.Set("AWS_ENDPOINT_URL_STS", fixture_->HttpsURL());  // answers AssumeRole with AccessDenied
  model::Config cfg;
  cfg.AWSProfile = "dev";
  auto st = PrepareBedrock(Context::Background(), Bedrock{&cfg, nullptr});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "could not prepare Bedrock credentials (profile-based access assumes the role `" + kBedrockRoleARN +
                "`): assume role `" + kBedrockRoleARN +
                "`: STS AssumeRole failed: HTTP 403: AccessDenied: User is not authorized to perform: "
                "sts:AssumeRole");
  Bedrock b{&cfg, nullptr};
  auto resp = SignedRequest(b, Context::Background(), "{}", "converse");
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().message().starts_with("could not prepare Bedrock credentials")) << resp.error().message();

  // The profile is looked up before any role is assumed, so this error stands without the "could
  // not prepare" prefix.
  model::Config unknown;
  unknown.AWSProfile = "nobody";
  auto loader = PrepareBedrock(Context::Background(), Bedrock{&unknown, nullptr});
  ASSERT_FALSE(loader.has_value());
  EXPECT_TRUE(loader.error().message().starts_with("AWS profile `nobody` not found")) << loader.error().message();
}

TEST_F(AwsRequestTest, CancelledContextStopsTheCall) {
  model::Config cfg = testing::StaticKeysConfig();
  Bedrock b{&cfg, nullptr};
  auto ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  auto resp = SignedRequest(b, ctx, "{}", "converse");
  ASSERT_FALSE(resp.has_value());
  // Compared by kind, so the test does not depend on the wording of the message.
  EXPECT_TRUE(resp.error().Is(platform::kCanceled)) << resp.error().message();
}

}  // namespace
}  // namespace skarnolith::provider
