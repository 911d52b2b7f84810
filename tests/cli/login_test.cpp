// login in process: the questions, the record it builds, verification against the fake Bedrock runtime, the
// use-case form through a stand-in `aws` command that records its arguments and credentials, and the profile path
// through the STS fixture.
#include "cli/login.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config.h"
#include "platform/json.h"
#include "platform/strings.h"
#include "support/aws_fixture.h"
#include "support/fixture_process.h"
#include "support/test_support.h"

namespace skarnolith::cli {
namespace {

using platform::Json;
using testing::FixtureProcess;
using testing::IsolatedAwsEnv;
using testing::TempDir;

// The fake runtime and the login options get the same pair, so the signature made by login can be
// verified.
constexpr const char* kKey = "AKIDLOGINTEST";
constexpr const char* kSecret = "login/test/secret";

const char* kAwsStub = R"SH(#!/bin/sh
{
  printf 'arg=%s\n' "$@"
  echo "AWS_ACCESS_KEY_ID=$AWS_ACCESS_KEY_ID"
  echo "AWS_SECRET_ACCESS_KEY=$AWS_SECRET_ACCESS_KEY"
  echo "AWS_SESSION_TOKEN=${AWS_SESSION_TOKEN-unset}"
  echo "AWS_PROFILE=${AWS_PROFILE-unset}"
  form="$6"
  echo "form=$(cat "${form#fileb://}")"
} > "$AWS_STUB_RECORD"
if [ -n "$AWS_STUB_FAIL" ]; then echo "  $AWS_STUB_FAIL  "; exit 3; fi
)SH";

Json textAnswer() { return Json{{"operation", "converse"}, {"content", Json::array({{{"text", "opus-ok"}}})}}; }
// Makes one scripted refusal: the status is the HTTP status, and the message goes into the error
// body that login reads.
Json errorAnswer(int status, const std::string& message) {
  return Json{{"operation", "converse"}, {"status", status}, {"error_body", {{"message", message}}}};
}

// Runs Login in process with its questions, output and chat replaced. A test calls Script first to
// start the fake runtime and point the endpoint variable at it, then sets answers if questions are
// expected, then calls Run. What happened is left in asked, printed, chats and the two record
// files.
class LoginTest : public ::testing::Test {
 protected:
  IsolatedAwsEnv env;
  // Must stay declared before record and requests, whose initializers join paths to it.
  TempDir bin;
  std::string record = bin.Join("aws-record.txt");
  std::string requests = bin.Join("requests.jsonl");
  std::unique_ptr<FixtureProcess> fake;
  // Grows over several runs of one test; a test that compares it again has to clear it first.
  std::vector<std::string> asked;
  std::vector<std::string> answers;
  std::string printed;
  int chats = 0;

  void SetUp() override {
    bin.Write("aws", kAwsStub);
    ::chmod(bin.Join("aws").c_str(), 0755);
    // PATH may be missing, and building a string from a null pointer is not allowed, hence the
    // fallback.
    const char* path = std::getenv("PATH");
    // The stub's directory comes first, so its "aws" is found before an installed one, while
    // python3 and the shell tools stay reachable.
    env.Set("PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin"));
    env.Set("AWS_STUB_RECORD", record);
  }

  void Script(const Json& answersJson, const std::string& region = "us-east-1") {
    std::string script = bin.Write("script.json", platform::WriteJSON(Json{{"answers", answersJson}}));
    auto p = FixtureProcess::Start({"python3", testing::FixturePath("fake_bedrock.py"), "--script", script, "--record",
                                    requests, "--access-key-id", kKey, "--region", region, "--lifetime", "120"},
                                   {std::string("FAKE_BEDROCK_SECRET_ACCESS_KEY=") + kSecret});
    // ASSERT leaves only this helper, not the calling test, which then goes on with no endpoint
    // set.
    ASSERT_TRUE(p) << p.error().message();
    // Replaces the fake of an earlier call.
    fake = std::move(*p);
    env.Set("AWS_ENDPOINT_URL_BEDROCK_RUNTIME", fake->URL());
  }

  // The fake writes one line for each request, so counting newlines counts requests; a file not
  // yet written reads as empty and gives 0.
  size_t Requests() {
    std::string text = testing::ReadFileOrEmpty(requests);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  Status Run(LoginOptions o) {
    LoginIO io;
    // Local to the call, so every run starts again at the first answer.
    size_t next = 0;
    io.Ask = [&](const std::string& label, bool secret) {
      asked.push_back(label + (secret ? "(secret)" : ""));
      // Once the answers are used up, each further question gets an empty string, as if the user
      // had just pressed Enter.
      return next < answers.size() ? answers[next++] : std::string();
    };
    std::FILE* out = std::tmpfile();
    io.Out = out;
    // No waiting time, so that the tests do not pause.
    io.Settle = std::chrono::milliseconds(0);
    // Takes the place of the chat that follows a successful login and counts its starts; the
    // failure tests expect the count to stay 0.
    io.StartChat = [&](model::Config&, std::shared_ptr<provider::BedrockCredentials> credentials) {
      EXPECT_NE(credentials, nullptr) << "the chat shares the credentials the verification prepared";
      ++chats;
      return Status{};
    };
    Status st = Login(platform::Context::Background(), std::move(o), io);
    // The position is at the end after Login has written, so without this nothing would be read.
    std::rewind(out);
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof buf, out);
    printed.assign(buf, n);
    std::fclose(out);
    return st;
  }

  std::string ConfigText() { return testing::ReadFileOrEmpty(env.dir().Join(".skarnolith/config.toml")); }
  model::Config Saved() {
    auto cfg = config::Decode(ConfigText());
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. On
    // failure the caller goes on with a default record.
    EXPECT_TRUE(cfg) << cfg.error().message();
    return cfg ? *cfg : model::Config();
  }
};

TEST_F(LoginTest, KeysAsOptionsAskNothingAndSaveAFreshRecord) {
  // Holds a profile and a project table, neither of which may survive into the new record.
  env.dir().Write(".skarnolith/config.toml",
                  "aws_profile = \"old\"\n[project_profiles.\"/w\"]\npermission_mode = \"yolo\"\n");
  Script(Json::array({textAnswer()}));
  LoginOptions o;
  o.AccessKeyID = kKey;
  o.SecretAccessKey = kSecret;
  // The API key is saved with its blanks, while the blank model below counts as not given.
  o.APIKey = " k ";
  o.BedrockModel = "  ";
  ASSERT_TRUE(Run(o).has_value());
  EXPECT_TRUE(asked.empty());
  model::Config cfg = Saved();
  EXPECT_EQ(cfg.AWSAccessKeyID, kKey);
  EXPECT_EQ(cfg.AWSSecretAccessKey, kSecret);
  EXPECT_EQ(cfg.APIKey, " k ");
  EXPECT_EQ(cfg.BaseURL, kPublicAPIBaseURL);
  EXPECT_EQ(cfg.ModelProvider, "opus");
  EXPECT_FALSE(cfg.BedrockModel);
  EXPECT_FALSE(cfg.AWSProfile);
  // A region that was neither given nor asked for stays out of the record; the verification still
  // reaches the fake, which serves us-east-1.
  EXPECT_FALSE(cfg.AWSRegion);
  EXPECT_TRUE(cfg.ProjectProfiles.empty()) << "an earlier file is replaced whole";
  // The length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(cfg.InstallationID->size(), 36u);
  EXPECT_EQ(printed, "Saved config to " + env.dir().Join(".skarnolith/config.toml") + "\n");
  EXPECT_EQ(chats, 1);
  EXPECT_EQ(testing::ReadFileOrEmpty(record), "") << "no use-case form without a use-case error";
}

TEST_F(LoginTest, QuestionsWhenNoKeysAndNoProfile) {
  // Two answers, because this test logs in twice.
  Script(Json::array({textAnswer(), textAnswer()}));
  const std::vector<std::string> four = {"AWS Access Key ID: ", "AWS Secret Access Key: (secret)",
                                         "AWS Session Token (optional): (secret)", "AWS Region [us-east-1]: "};
  // The last two replies are empty: the token is then left out of the record, and the region takes
  // the default shown in the question.
  answers = {kKey, kSecret, "", ""};
  ASSERT_TRUE(Run(LoginOptions{}).has_value());
  EXPECT_EQ(asked, four);
  // The heading is 43 characters long and its newline makes 44.
  EXPECT_EQ(printed.substr(0, 44), "Configure AWS Bedrock credentials for Opus.\n");
  model::Config cfg = Saved();
  EXPECT_EQ(cfg.AWSRegion, "us-east-1");
  EXPECT_FALSE(cfg.AWSSessionToken);

  // A session token option alone still asks, and the answer replaces it.
  asked.clear();
  answers = {kKey, kSecret, "answered-token", "eu-west-1"};
  LoginOptions o;
  o.SessionToken = "option-token";
  // Only the questions matter in this run.
  Status st = Run(o);  // the fake knows no token: the signature check refuses, which is fine here
  EXPECT_EQ(asked, four);
  EXPECT_FALSE(st.has_value());
}

TEST_F(LoginTest, RefusedBeforeVerifyingWhenTheRecordCouldNotLoad) {
  // Stands for an earlier login, which has to survive every refusal below.
  env.dir().Write(".skarnolith/config.toml", "aws_profile = \"keep\"\n");
  Script(Json::array({textAnswer()}));
  struct Case {
    std::vector<std::string> answers;
    std::string want;
  } cases[] = {
      {{kKey, "", "", ""}, "an AWS access key id and its secret access key go together: give both, or a profile"},
      {{" ", kSecret, "", ""}, "an AWS access key id and its secret access key go together: give both, or a profile"},
      {{"", "", "", ""},
       "configure AWS Bedrock credentials with `skarnolith login --profile <aws-profile>` or `skarnolith login "
       "--aws-access-key-id <id> --aws-secret-access-key <secret>`"},
  };
  for (const auto& c : cases) {
    // A key without a secret and a blank key with a secret get the same message, so blanks count
    // as nothing. With all four replies empty, the message names the options to use instead.
    answers = c.answers;
    Status st = Run(LoginOptions{});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
  }
  // No request reached the fake, so the refusal came before verification.
  EXPECT_EQ(Requests(), 0u);
  EXPECT_EQ(ConfigText(), "aws_profile = \"keep\"\n");
  EXPECT_EQ(chats, 0);
}

TEST_F(LoginTest, UseCaseFormFiledWithBedrocksCredentialsThenVerifiedAgain) {
  // The first verification is refused with a use-case error, which makes login file the form
  // through the stub; the second answer then lets the repeated verification pass.
  Script(Json::array({errorAnswer(400, "Model use case details have not been submitted (FtuFormNotFilled)"),
                      textAnswer()}),
         "us-west-2");
  LoginOptions o;
  o.AccessKeyID = kKey;
  o.SecretAccessKey = kSecret;
  // Not the default region, so finding it among the recorded arguments shows that it was passed
  // on.
  o.Region = "us-west-2";
  Status st = Run(o);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(Requests(), 2u);
  std::string rec = testing::ReadFileOrEmpty(record);
  EXPECT_NE(rec.find("arg=bedrock\narg=put-use-case-for-model-access\narg=--region\narg=us-west-2\narg=--form-data\n"
                     "arg=fileb:///"),
            std::string::npos)
      << rec;
  EXPECT_NE(rec.find(std::string("AWS_ACCESS_KEY_ID=") + kKey + "\n"), std::string::npos);
  EXPECT_NE(rec.find(std::string("AWS_SECRET_ACCESS_KEY=") + kSecret + "\n"), std::string::npos);
  // The keys go to the command without a profile beside them.
  EXPECT_NE(rec.find("AWS_PROFILE=unset\n"), std::string::npos);
  EXPECT_NE(rec.find(R"(form={"companyName":"skarnolith training","companyWebsite":")"), std::string::npos);
  EXPECT_NE(rec.find(R"("intendedUsers":"0","industryOption":"Technology","otherIndustryOption":"","useCases":"Use )"),
            std::string::npos);
  EXPECT_TRUE(Saved().AWSAccessKeyID.has_value());
}

TEST_F(LoginTest, FailuresLeaveTheFileAlone) {
  const std::string useCase = "Bedrock says: required use-case form missing";
  // script holds the fake's answers, stubFailure the text the stub fails with, and filed whether
  // the stub must have run. The rows fail at the first verification, at filing the form, and at
  // the verification after it.
  struct Case {
    Json script;
    std::string stubFailure;
    std::string wantPrefix;
    bool filed;
  } cases[] = {
      {Json::array({errorAnswer(403, "You don't have access to the model")}), "",
       "verify Bedrock Opus access: Bedrock Converse failed: HTTP 403", false},
      {Json::array({errorAnswer(400, useCase)}), "no credentials for bedrock",
       "submit Anthropic Bedrock use-case form: no credentials for bedrock", true},
      {Json::array({errorAnswer(400, useCase), errorAnswer(400, useCase)}), "",
       "verify Bedrock Opus access after use-case submission: Bedrock Converse failed: HTTP 400", true},
  };
  env.dir().Write(".skarnolith/config.toml", "aws_profile = \"keep\"\n");
  for (const auto& c : cases) {
    // Stops the previous fake before the next one starts.
    fake.reset();
    // A record left by an earlier row would look as if the form had been filed in this one.
    std::remove(record.c_str());
    Script(c.script);
    // An empty text lets the stub succeed, because the script tests for a non-empty value.
    env.Set("AWS_STUB_FAIL", c.stubFailure);
    LoginOptions o;
    o.AccessKeyID = kKey;
    o.SecretAccessKey = kSecret;
    Status st = Run(o);
    ASSERT_FALSE(st.has_value());
    // Only the start is compared, since details of the failure may follow. In the second row the
    // stub's text appears without the blanks printed around it.
    EXPECT_TRUE(st.error().message().starts_with(c.wantPrefix)) << st.error().message();
    // The secret must not reach a message the user sees.
    EXPECT_EQ(st.error().message().find(kSecret), std::string::npos);
    EXPECT_EQ(!testing::ReadFileOrEmpty(record).empty(), c.filed) << c.wantPrefix;
  }
  EXPECT_EQ(ConfigText(), "aws_profile = \"keep\"\n");
  EXPECT_EQ(chats, 0);
}

TEST(LoginParse, OptionsAndDefaults) {
  // One dash works as well as two, and a value may follow "=" or come as the next argument. "rest"
  // is no option, so the --api-key after it is not read. The profile and base URL passed in
  // separately fill the matching fields.
  auto o = ParseLoginOptions({"-aws-region", "eu-west-1", "--bedrock-model=m", "rest", "--api-key", "x"}, "p",
                             "http://b", nullptr);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->Region, "eu-west-1");
  EXPECT_EQ(o->BedrockModel, "m");
  EXPECT_EQ(o->APIKey, "") << "parsing stops at the first non-option";
  EXPECT_EQ(o->Profile, "p");
  EXPECT_EQ(o->BaseURL, "http://b");
  // One unknown option, and one known option without its value.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--nope"}, {"--aws-region"}}) {
    EXPECT_FALSE(ParseLoginOptions(bad, "", "", nullptr));
  }
  // Each text matches by a different phrase, and the first shows that case is ignored.
  for (const char* text : {"xx FTUFORMNOTFILLED", "Model use case details missing", "the required use-case form"})
    EXPECT_TRUE(LooksLikeUseCaseError(text)) << text;
  EXPECT_FALSE(LooksLikeUseCaseError("AccessDeniedException"));
}

TEST(LoginProfile, ProfileVerifiesThroughTheRoleAndFilesWithItsCredentials) {
  std::string error;
  // On failure the pointer is null and error holds the reason.
  auto* fixture = testing::SharedAwsFixture(&error);
  ASSERT_NE(fixture, nullptr) << error;
  IsolatedAwsEnv env;
  fixture->Apply(env);
  // The profile has long-term keys of its own, with names that can be told apart from the role's
  // in the record.
  env.WriteCredentials("[dev]\naws_access_key_id = AKIDPROFILE\naws_secret_access_key = profile-secret\n");
  TempDir bin;
  bin.Write("aws", kAwsStub);
  ::chmod(bin.Join("aws").c_str(), 0755);
  env.Set("PATH", bin.path() + ":/usr/bin:/bin");
  env.Set("AWS_STUB_RECORD", bin.Join("record"));

  LoginIO io;
  // A named profile answers everything, so any question fails the test. ADD_FAILURE does not
  // return, which lets the lambda still give back a string.
  io.Ask = [](const std::string& label, bool) -> std::string {
    ADD_FAILURE() << "asked " << label;
    return "";
  };
  io.Out = std::tmpfile();
  io.StartChat = [](model::Config&, std::shared_ptr<provider::BedrockCredentials>) { return Status{}; };
  LoginOptions o;
  o.Profile = "dev";
  ASSERT_TRUE(Login(platform::Context::Background(), o, io).has_value());
  std::fclose(io.Out);
  auto cfg = config::Decode(testing::ReadFileOrEmpty(env.dir().Join(".skarnolith/config.toml")));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->AWSProfile, "dev");
  // The record names the profile only; no keys from it are copied in.
  EXPECT_FALSE(cfg->AWSAccessKeyID);

  // The form goes out with the assumed role's keys, never the profile's own.
  model::Config filing = *cfg;
  // The form is filed directly here, because the login above verified at once and had no reason to
  // file it.
  ASSERT_TRUE(SubmitAnthropicUseCase(platform::Context::Background(), provider::Bedrock{&filing, nullptr}).has_value());
  std::string rec = testing::ReadFileOrEmpty(bin.Join("record"));
  EXPECT_EQ(rec.find("AWS_ACCESS_KEY_ID=AKIDPROFILE"), std::string::npos) << rec;
  // Credentials of an assumed role come with a session token, so "unset" here would mean that
  // other keys were used.
  EXPECT_EQ(rec.find("AWS_SESSION_TOKEN=unset"), std::string::npos);
  EXPECT_NE(rec.find("AWS_PROFILE=unset"), std::string::npos);
}

}  // namespace
}  // namespace skarnolith::cli
