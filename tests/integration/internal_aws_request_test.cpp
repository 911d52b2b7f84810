// The hidden internal-aws-request command, run as the workspace tools' bridge runs it: the built program with one
// JSON object on standard input, against the loopback AWS fixture.
#include <gtest/gtest.h>

#include "platform/json.h"
#include "support/aws_fixture.h"

// POSIX leaves the declaration of environ to the program that uses it.
extern char** environ;

namespace skarnolith {
namespace {

using testing::AwsFixture;

class InternalAWSRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    fixture_ = testing::SharedAwsFixture(&error);
    ASSERT_NE(fixture_, nullptr) << error;
  }

  // The program with only the fixture's AWS environment: the caller's own AWS variables are removed.
  testing::CommandResult Run(const std::string& input) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      // A bare name without "=" stands for removal: AWS_PROFILE=dev in the caller's environment
      // gives the entry AWS_PROFILE.
      std::string name(*e, std::strchr(*e, '=') - *e);
      if (name.starts_with("AWS_")) env.push_back(name);
    }
    // The settings follow the removals, so a variable the caller also had, such as
    // AWS_ACCESS_KEY_ID, ends up with the test's value.
    for (const auto& e : fixture_->Env()) env.push_back(e);
    // An empty home directory keeps the user's own AWS configuration and credential files out of
    // the run.
    env.push_back("HOME=" + home_.path());
    env.push_back("AWS_ACCESS_KEY_ID=AKIDCLI");
    env.push_back("AWS_SECRET_ACCESS_KEY=cli-secret");
    // Keeps AWS clients from asking the EC2 metadata service for credentials.
    env.push_back("AWS_EC2_METADATA_DISABLED=true");
    return testing::RunCommand({testing::ProgramPath(), "internal-aws-request", "ignored"}, env, input);
  }

  AwsFixture* fixture_ = nullptr;
  testing::TempDir home_;
};

TEST_F(InternalAWSRequestTest, SignsSendsAndAnswersOneJSONLine) {
  // Member names in mixed case, a method in lower case and an unknown member: the request must go
  // through all the same, with the method sent as POST.
  platform::Json payload = {{"Service", "execute-api"},
                            {"METHOD", "post"},
                            {"Url", fixture_->HttpsURL() + "/echo"},
                            {"body", "<b>&"},
                            {"headers", {{"content-type", "text/plain"}}},
                            {"region", "eu-west-1"},
                            {"extra", 1}};
  auto r = Run(platform::WriteJSON(payload));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // The first newline is also the last character, so the answer is exactly one line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  // The raw text must carry the escapes, while the parsed body below must be the original "<b>&"
  // again.
  EXPECT_EQ(r.out.find("<b>"), std::string::npos);
  EXPECT_NE(r.out.find("\\u003cb\\u003e\\u0026"), std::string::npos);
  auto out = platform::ParseJSON(r.out);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)["ok"], true);
  EXPECT_EQ((*out)["status"], 200);
  EXPECT_EQ((*out)["permission_scope"], "unknown");
  EXPECT_EQ((*out)["aws_operation"], "aws:SignedRequest");
  EXPECT_EQ((*out)["aws_service"], "aws");
  EXPECT_EQ((*out)["json"]["method"], "POST");
  EXPECT_EQ((*out)["json"]["body"], "<b>&");
  // Takes the newest entry, since earlier tests may have left requests in the shared fixture.
  auto seen = fixture_->Requests().back();
  EXPECT_EQ(seen["verdict"], "ok");
  EXPECT_EQ(seen["region"], "eu-west-1");
  // The answer names the service just as "aws"; the one used for signing is visible in what the
  // server recorded.
  EXPECT_EQ(seen["service"], "execute-api");
}

TEST_F(InternalAWSRequestTest, NotFoundIsAResult) {
  // Only the first JSON value is the request; what follows it is not read.
  auto r = Run(R"({"service": "s3", "url": ")" + fixture_->HttpsURL() + R"(/status/404"})" + "\n{\"x\": 1} not json");
  // An HTTP error status still exits with 0; "ok" and "status" carry the outcome.
  ASSERT_EQ(r.status, 0) << r.err;
  auto out = platform::ParseJSON(r.out);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)["ok"], false);
  EXPECT_EQ((*out)["status"], 404);
}

TEST_F(InternalAWSRequestTest, Failures) {
  // The filler alone is 8 * 1024 * 1024 = 8388608 bytes, so the JSON around it takes the input
  // just past 8 MiB.
  const std::string too_big = R"({"service": "s3", "body": ")" + std::string(8388608, 'a') + "\"}";
  struct Case {
    std::string input, err_prefix;
  };
  // Where the text ends in a newline the whole first line is fixed; the other entries leave the
  // rest of the message open.
  const Case cases[] = {
      {"not json", "Error: parse internal AWS request: "},
      {"", "Error: parse internal AWS request: "},
      {too_big, "Error: parse internal AWS request: "},
      {R"({"service": 5})", "Error: parse internal AWS request: cannot decode number into field service"},
      {R"([1])", "Error: parse internal AWS request: cannot decode array into an object"},
      {R"({"service": "s3", "url": "http://127.0.0.1/"})", "Error: AWS request URL must be an absolute https URL\n"},
      {R"({"url": "https://127.0.0.1/"})", "Error: missing required string argument: service\n"},
  };
  for (const auto& c : cases) {
    // Shortened because one of the inputs is over 8 MiB long.
    SCOPED_TRACE(c.input.substr(0, 60));
    auto r = Run(c.input);
    EXPECT_EQ(r.status, 1);
    // A failure writes nothing to standard output, so a reader there never gets half an answer.
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err.substr(0, 300);
  }
}

}  // namespace
}  // namespace skarnolith
