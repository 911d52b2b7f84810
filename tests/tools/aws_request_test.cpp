/*
 * Exercises SignedAWSRequest from its argument checks through to the result it builds. One test
 * gives it bad arguments and compares the error messages; the fixture tests send requests to
 * addresses made by URL() and look at both ends, the returned JSON on one side and LastRequest(),
 * the fixture's record of what arrived, on the other. LastRequest() describes the latest request,
 * so checks on it have to come before the next one is sent.
 */
#include "tools/aws_request.h"

#include <gtest/gtest.h>

#include "support/aws_fixture.h"

namespace skarnolith::tools {
namespace {

using platform::Context;
using testing::IsolatedAwsEnv;
using testing::kProfileKey;
using testing::kStaticKey;

TEST(SignedAWSRequestArgumentsTest, Errors) {
  IsolatedAwsEnv env;
  auto ctx = Context::Background();
  // Each URL misses the rule in its own way: wrong scheme, no scheme, an empty host after three
  // slashes, and text that does not parse as a URL.
  const std::pair<std::string, std::string> cases[] = {
      {"http://example.com/", "AWS request URL must be an absolute https URL"},
      {"/relative", "AWS request URL must be an absolute https URL"},
      {"https:///nohost", "AWS request URL must be an absolute https URL"},
      {"not a url at all\x01", "AWS request URL must be an absolute https URL"},
  };
  for (const auto& [url, want] : cases) {
    auto r = SignedAWSRequest(ctx, testing::StaticKeysConfig(), "s3", "GET", url, "", {}, "");
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().message(), want);
  }
  // A service of blanks counts as missing, so whitespace does not pass for a value.
  auto blank = SignedAWSRequest(ctx, testing::StaticKeysConfig(), " \t", "GET", "https://example.com/", "", {}, "");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "missing required string argument: service");
  // The method is checked before any credentials are looked for.
  auto method = SignedAWSRequest(ctx, model::Config(), "s3", "GE T", "https://example.com/", "", {}, "");
  ASSERT_FALSE(method.has_value());
  EXPECT_EQ(method.error().message(), "invalid method \"GE T\"");
}

class SignedAWSRequestTest : public testing::AwsFixtureTest {};

TEST_F(SignedAWSRequestTest, SignedGetWithCanonicalHeaderNames) {
  // Method and header names go in lower case and must arrive as GET, Content-Type and
  // X-Amz-Meta-Note. The query is out of order (b before a), while Signature Version 4 signs the
  // parameters sorted by name, so the verdict below also covers that sorting.
  auto r = SignedAWSRequest(Context::Background(), testing::StaticKeysConfig(), "execute-api", "get", URL("/echo?b=2&a=1"), "",
                            {{"content-type", "application/x-test"}, {"x-amz-meta-note", "n"}}, "");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["status"], 200);
  EXPECT_EQ((*r)["body"], (*r)["text"]);
  const platform::Json& echo = (*r)["json"];
  EXPECT_EQ(echo["method"], "GET");
  std::vector<std::string> names;
  for (const auto& h : echo["headers"]) names.push_back(h[0]);
  EXPECT_NE(std::find(names.begin(), names.end(), "Content-Type"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "X-Amz-Meta-Note"), names.end());
  EXPECT_EQ((*r)["headers"]["Content-Type"], "application/json");
  auto seen = LastRequest();
  EXPECT_EQ(seen["verdict"], "ok");
  EXPECT_EQ(seen["service"], "execute-api");
  // The empty last argument ends up as us-east-1; the next test passes eu-west-2 and sees that
  // instead.
  EXPECT_EQ(seen["region"], "us-east-1");
  EXPECT_EQ(seen["principal"], std::string("static:") + kStaticKey);
}

TEST_F(SignedAWSRequestTest, StatusesBodiesAndLimits) {
  auto ctx = Context::Background();
  auto nf = SignedAWSRequest(ctx, testing::StaticKeysConfig(), "s3", "GET", URL("/status/404"), "", {}, "eu-west-2");
  // An HTTP error status is a result, not an error: the call has a value, with ok false and the
  // status kept.
  ASSERT_TRUE(nf.has_value()) << nf.error().message();
  EXPECT_EQ((*nf)["ok"], false);
  EXPECT_EQ((*nf)["status"], 404);
  EXPECT_EQ(LastRequest()["region"], "eu-west-2");

  auto text = SignedAWSRequest(ctx, testing::StaticKeysConfig(), "s3", "GET", URL("/text"), "", {}, "");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ((*text)["body"], "plain <text> & more");
  EXPECT_FALSE(text->contains("json"));

  // Of 5242880 bytes served, 4194304 (4 MiB) are kept in body and in text: a large answer is cut,
  // not refused.
  auto big = SignedAWSRequest(ctx, testing::StaticKeysConfig(), "s3", "GET", URL("/big/5242880"), "", {}, "");
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ((*big)["body"].get<std::string>().size(), 4194304u);
  EXPECT_EQ((*big)["text"].get<std::string>().size(), 4194304u);

  auto posted = SignedAWSRequest(ctx, testing::StaticKeysConfig(), "dynamodb", "post", URL("/echo"), R"({"TableName":"t"})",
                                 {{"X-Amz-Target", "DynamoDB_20120810.DescribeTable"}}, "");
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ((*posted)["json"]["body"], R"({"TableName":"t"})");
  EXPECT_EQ(LastRequest()["verdict"], "ok");
}

TEST_F(SignedAWSRequestTest, HeaderValuesCannotInjectLines) {
  auto r = SignedAWSRequest(Context::Background(), testing::StaticKeysConfig(), "s3", "GET", URL("/echo"), "",
                            {{"x-note", "a\r\nX-Injected: 1"}}, "");
  // CR LF would end this header and begin another. The call fails instead, naming the header in
  // its canonical spelling.
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("invalid header field value for \"X-Note\""), std::string::npos)
      << r.error().message();
}

TEST_F(SignedAWSRequestTest, AProfileSignsWithItsOwnCredentials) {
  env_.WriteCredentials(std::string("[dev]\naws_access_key_id = ") + kProfileKey +
                        "\naws_secret_access_key = profile-secret\n");
  // A region in the profile files never applies: the region is always passed explicitly.
  env_.WriteConfig("[profile dev]\nregion = eu-west-1\n");
  model::Config cfg = testing::StaticKeysConfig();  // the profile wins over these keys
  // The blanks around the name are dropped, so this selects the [dev] section written above.
  cfg.AWSProfile = " dev ";
  auto r = SignedAWSRequest(Context::Background(), cfg, "s3", "GET", URL("/echo"), "", {}, "");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(LastRequest()["principal"], std::string("static:") + kProfileKey);
  EXPECT_EQ(LastRequest()["region"], "us-east-1");
  EXPECT_TRUE(fixture_->StsCalls()["calls"].empty()) << "no role is assumed";
}

}  // namespace
}  // namespace skarnolith::tools
