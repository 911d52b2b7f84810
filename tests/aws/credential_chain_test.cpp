/*
 * Runs the credential lookup from settings to usable keys: each test lays out environment
 * variables and AWS files, loads a config, and asks its provider for credentials. Sources with no
 * network are checked first, including the exact wording of profile errors and the running of
 * credential_process commands. The FixtureChainTest cases then send the same lookup to a local
 * fixture that plays STS, the single sign-on portal and the metadata services, and whose call log
 * shows who signed what. Settings must be in place before Load is called, as every call reads them
 * afresh through a new config.
 */
#include <gtest/gtest.h>

#include "aws/config_loader.h"
#include "aws/providers.h"
#include "aws/sts.h"
#include "platform/crypto.h"
#include "platform/rfc3339.h"
#include "support/aws_fixture.h"

namespace skarnolith::aws {
namespace {

using platform::Context;
using testing::AwsFixture;
using testing::IsolatedAwsEnv;

// Joins the two stages, loading the config and retrieving from it, into one result, so a failure
// in either looks the same to the caller. Tests that care which stage failed call
// LoadDefaultConfig themselves.
Result<Credentials> Load(const LoadOptions& opts = {}) {
  auto cfg = LoadDefaultConfig(Context::Background(), opts);
  if (!cfg) return platform::Fail(cfg.error());
  return cfg->Credentials->Retrieve(Context::Background());
}

// The region is given here because the profiles in these tests set none of their own, which keeps
// a missing region from getting in the way.
LoadOptions WithProfile(const std::string& name) {
  LoadOptions o;
  o.Region = "us-east-1";
  o.Profile = name;
  return o;
}

TEST(CredentialChainTest, SourcesInOrder) {
  IsolatedAwsEnv env;
  env.WriteCredentials("[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n"
                       "[named]\naws_access_key_id = NAMEDKEY\naws_secret_access_key = namedsecret\n"
                       "aws_session_token = namedtoken\n");
  // This test has set no key variables yet, so the default profile in the credentials file is what
  // answers.
  EXPECT_EQ(Load()->AccessKeyID, "FILEKEY");
  env.Set("AWS_ACCESS_KEY_ID", "ENVKEY");
  env.Set("AWS_SECRET_ACCESS_KEY", "envsecret");
  EXPECT_EQ(Load()->AccessKeyID, "ENVKEY");
  // A profile chosen by option does not look at the environment's keys.
  auto named = Load(WithProfile("named"));
  ASSERT_TRUE(named.has_value()) << named.error().message();
  EXPECT_EQ(named->AccessKeyID, "NAMEDKEY");
  EXPECT_EQ(named->SessionToken, "namedtoken");
  // AWS_PROFILE does not beat the environment's keys (the aws commands the program runs sign with them too); it
  // names the profile used once they are gone, and must name one that exists.
  env.Set("AWS_PROFILE", "named");
  EXPECT_EQ(Load()->AccessKeyID, "ENVKEY");
  env.Set("AWS_PROFILE", "missing");
  // The environment's keys are still set and would win, yet a profile name that cannot be found
  // fails the lookup instead of being ignored.
  EXPECT_FALSE(Load().has_value());
  env.Set("AWS_PROFILE", "named");
  // Passing nullopt removes the variable. Both halves of the pair go, so the lookup moves on to
  // the profile named by AWS_PROFILE.
  env.Set("AWS_ACCESS_KEY_ID", std::nullopt);
  env.Set("AWS_SECRET_ACCESS_KEY", std::nullopt);
  EXPECT_EQ(Load()->AccessKeyID, "NAMEDKEY");
}

TEST(CredentialChainTest, RegionIsExplicitWhenGiven) {
  IsolatedAwsEnv env;
  env.WriteConfig("[default]\nregion = eu-west-1\n");
  env.WriteCredentials("[default]\naws_access_key_id = K\naws_secret_access_key = S\n");
  LoadOptions given;
  given.Region = "us-east-1";
  // The file says eu-west-1 throughout. The option beats it here, the file is used when no option
  // is given, and AWS_REGION beats the file at the end.
  EXPECT_EQ(LoadDefaultConfig(Context::Background(), given)->Region, "us-east-1");
  EXPECT_EQ(LoadDefaultConfig(Context::Background(), {})->Region, "eu-west-1");
  env.Set("AWS_REGION", "ap-south-1");
  EXPECT_EQ(LoadDefaultConfig(Context::Background(), {})->Region, "ap-south-1");
}

TEST(CredentialChainTest, ProfileProblemsAreLoadErrors) {
  IsolatedAwsEnv env;
  env.WriteConfig(
      "[profile a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = b\n"
      "[profile b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = a\n"
      "[profile orphan]\nrole_arn = arn:aws:iam::1:role/o\nsource_profile = nobody\n"
      "[profile nosource]\nrole_arn = arn:aws:iam::1:role/n\n"
      "[profile both]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = a\ncredential_source = Environment\n"
      "[profile mfa]\nrole_arn = arn:aws:iam::1:role/m\ncredential_source = Environment\nmfa_serial = arn:mfa\n"
      "[profile sso-missing]\nsso_session = nope\nsso_account_id = 1\nsso_role_name = r\n"
      "[profile sso-partial]\nsso_start_url = https://x/start\nsso_region = us-east-1\nsso_account_id = 1\n"
      "[profile badsource]\nrole_arn = arn:aws:iam::1:role/x\ncredential_source = Somewhere\n");
  // With these keys present, credential_source = Environment has something to use, so the `mfa`
  // profile can only fail because of mfa_serial. They also show that working environment keys do
  // not hide a broken profile chosen by option.
  env.Set("AWS_ACCESS_KEY_ID", "K");
  env.Set("AWS_SECRET_ACCESS_KEY", "S");
  // Each message is compared whole. Profile `both` points at `a`, which is itself part of a loop,
  // yet the conflict inside `both` is what gets reported: a profile's own settings are checked
  // before its source is followed. For `a` the walk goes to b and back to a, and the message
  // prints that path.
  const std::pair<std::string, std::string> cases[] = {
      {"unknown", "AWS profile `unknown` not found in `" + env.dir().Join(".aws/config") + "` or `" +
                      env.dir().Join(".aws/credentials") + "`"},
      {"a", "AWS profile `a`: source_profile loop (a -> b -> a)"},
      {"orphan", "AWS profile `orphan` names source_profile `nobody`, which does not exist"},
      {"nosource", "AWS profile `nosource` has role_arn but neither source_profile nor credential_source"},
      {"both", "AWS profile `both` has both source_profile and credential_source"},
      {"mfa", "AWS profile `mfa` needs a multi-factor code (mfa_serial), which this program cannot ask for"},
      {"sso-missing", "AWS profile `sso-missing` names sso_session `nope`, which has no [sso-session nope] section"},
      {"sso-partial", "AWS profile `sso-partial`: single sign-on settings lack sso_role_name"},
      {"badsource", "AWS profile `badsource`: unknown credential_source \"Somewhere\""},
  };
  for (const auto& [profile, want] : cases) {
    auto cfg = LoadDefaultConfig(Context::Background(), WithProfile(profile));
    // The check is on the load, not on Retrieve, so a bad profile shows up before any credentials
    // are asked for.
    ASSERT_FALSE(cfg.has_value()) << profile;
    EXPECT_EQ(cfg.error().message(), want);
  }
}

TEST(CredentialChainTest, NothingConfiguredFailsFastWithAHint) {
  IsolatedAwsEnv env;  // instance metadata is off here
  auto c = Load();
  ASSERT_FALSE(c.has_value());
  // Only the opening words and the login hint are fixed; the text between them may change without
  // breaking this test.
  EXPECT_TRUE(c.error().message().starts_with("no AWS credentials found: ")) << c.error().message();
  EXPECT_NE(c.error().message().find("aws sso login"), std::string::npos);
}

TEST(CredentialProcessTest, OutputsAndFailures) {
  IsolatedAwsEnv env;
  const std::string good = env.dir().Write(
      "good.sh",
      "printf '%s' '{\"Version\": 1, \"AccessKeyId\": \"PROCKEY\", \"SecretAccessKey\": \"procsecret\", "
      "\"SessionToken\": \"proctoken\", \"Expiration\": \"2100-01-02T03:04:05Z\"}'\n");
  // Running the script through sh means the file needs no execute permission. The same command
  // string comes back in the error messages checked below.
  auto run = [&](const std::string& script) {
    ProcessCredentialsProvider p("sh " + script);
    return p.Retrieve(Context::Background());
  };
  auto c = run(good);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->AccessKeyID, "PROCKEY");
  EXPECT_EQ(c->SessionToken, "proctoken");
  // Formatting the parsed time back to text shows that it was read as UTC and kept to the second.
  EXPECT_EQ(platform::FormatRFC3339(*c->Expires), "2100-01-02T03:04:05Z");

  // An empty `why` marks a script that must succeed; otherwise it is the part of the message that
  // follows the command.
  struct Case {
    std::string script, why;
  };
  // Each failing script prints something secret-looking that must never reach the error.
  const Case cases[] = {
      {"echo SECRETOUT; echo SECRETERR >&2; exit 3", "failed: exit status 3"},
      {"echo 'SECRETOUT not json'", "printed something that is not a JSON object"},
      {"echo '{\"Version\": 2, \"AccessKeyId\": \"SECRETOUT\"}'", "printed JSON without \"Version\": 1"},
      {"echo '{\"Version\": 1, \"SecretAccessKey\": \"SECRETOUT\"}'", "printed JSON without \"AccessKeyId\""},
      {"echo '{\"Version\": 1, \"AccessKeyId\": \"SECRETOUT\", \"SecretAccessKey\": \"x\", \"Expiration\": 5}'",
       ""},
      {"echo '{\"Version\": 1, \"AccessKeyId\": \"A\", \"SecretAccessKey\": \"SECRETOUT\", \"Expiration\": \"soon\"}'",
       "printed an \"Expiration\" that is not an RFC 3339 timestamp"},
  };
  for (const auto& c : cases) {
    // The same file is overwritten for each case, so a case must be run before the next one is
    // written.
    const std::string path = env.dir().Write("bad.sh", c.script + "\n");
    auto r = run(path);
    if (c.why.empty()) {
      // An expiration of the wrong type counts as absent.
      EXPECT_TRUE(r.has_value()) << c.script;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.script;
    EXPECT_EQ(r.error().message(), "credential_process `sh " + path + "` " + c.why);
    // Both SECRETOUT, from standard output, and SECRETERR, from standard error, contain this word,
    // so one search covers both streams.
    EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos);
  }
}

TEST(CredentialProcessTest, ThroughAProfileAndCancellation) {
  IsolatedAwsEnv env;
  const std::string script = env.dir().Write(
      "p.sh", "echo '{\"Version\": 1, \"AccessKeyId\": \"PROFKEY\", \"SecretAccessKey\": \"s\"}'\n");
  const std::string slow = env.dir().Write("slow.sh", "sleep 30\n");
  env.WriteConfig("[profile proc]\ncredential_process = sh " + script + "\n[profile slow]\ncredential_process = sh " +
                  slow + "\n");
  EXPECT_EQ(Load(WithProfile("proc"))->AccessKeyID, "PROFKEY");

  // Loading only prepares the provider; the command is left to Retrieve. The deadline is created
  // after the load, so its 200 ms cover the command alone.
  auto cfg = LoadDefaultConfig(Context::Background(), WithProfile("slow"));
  ASSERT_TRUE(cfg.has_value());
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto r = cfg->Credentials->Retrieve(ctx);
  ASSERT_FALSE(r.has_value());
  // The script would sleep for 30 seconds. The error must be the context's own, so callers can
  // tell a timeout from a command that failed.
  EXPECT_TRUE(r.error().Is(platform::kDeadlineExceeded)) << r.error().message();
}

// STS, single sign-on, container and instance metadata against the loopback fixture.
class FixtureChainTest : public testing::AwsFixtureTest {};

TEST_F(FixtureChainTest, AssumeRoleAndChainedRoles) {
  // Profile `second` takes its source from `first`, and `first` from `base`, so only `base` holds
  // real keys and the roles are assumed from that end outwards.
  env_.WriteCredentials("[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n");
  env_.WriteConfig(
      "[profile first]\nrole_arn = arn:aws:iam::123456789012:role/first\nsource_profile = base\n"
      "role_session_name = s1\nduration_seconds = 900\n"
      "[profile second]\nrole_arn = arn:aws:iam::123456789012:role/second\nsource_profile = first\n");
  auto c = Load(WithProfile("second"));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_FALSE(c->SessionToken.empty());
  ASSERT_TRUE(c->Expires.has_value());
  auto calls = fixture_->StsCalls()["calls"];
  // One lookup makes exactly two calls, the inner role first. The static key signs for `first`,
  // and the temporary credentials of `first` then sign for `second`.
  ASSERT_EQ(calls.size(), 2u) << calls.dump();
  EXPECT_EQ(calls[0]["role_arn"], "arn:aws:iam::123456789012:role/first");
  EXPECT_EQ(calls[0]["session_name"], "s1");
  // The log holds request parameters as text, so duration_seconds = 900 is compared as a string.
  EXPECT_EQ(calls[0]["duration"], "900");
  EXPECT_EQ(calls[0]["signed_by"], "static:AKIDBASE");
  EXPECT_EQ(calls[1]["role_arn"], "arn:aws:iam::123456789012:role/second");
  EXPECT_EQ(calls[1]["signed_by"], "role:arn:aws:iam::123456789012:role/first");
}

TEST_F(FixtureChainTest, RefreshAssumesTheRoleAgainOnlyNearExpiry) {
  // The parts are stacked by hand here, without a config: the static keys sign for the STS client,
  // the role provider calls that client, and the cache decides when to ask the provider.
  auto base = std::make_shared<StaticCredentialsProvider>(
      Credentials{"AKIDBASE", "base-secret", "", std::nullopt, "test"});
  auto sts = std::make_shared<StsClient>("us-east-1", base);
  AssumeRoleInput in;
  in.RoleArn = "arn:aws:iam::123456789012:role/refresh";
  in.RoleSessionName = "refresh";
  SystemTime now = std::chrono::system_clock::now();
  // The clock reads `now` by reference, so assigning to `now` moves the cache's time without any
  // waiting.
  CredentialsCache cache(std::make_shared<AssumeRoleProvider>(sts, in), CredentialsCache::kDefaultExpiryWindow,
                         [&] { return now; });
  auto first = cache.Retrieve(Context::Background());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(cache.Retrieve(Context::Background()).has_value());
  EXPECT_EQ(fixture_->StsCalls()["calls"].size(), 1u);
  // One minute before expiry lies inside the default window, so the next call must assume the role
  // again although the credentials have not yet expired.
  now = *first->Expires - std::chrono::minutes(1);
  auto second = cache.Retrieve(Context::Background());
  ASSERT_TRUE(second.has_value());
  // The fixture issues a different key for each call, so a changed key shows that the cache
  // returned the new credentials.
  EXPECT_NE(second->AccessKeyID, first->AccessKeyID);
  EXPECT_EQ(fixture_->StsCalls()["calls"].size(), 2u);
}

TEST_F(FixtureChainTest, WebIdentity) {
  const std::string token = env_.dir().Write("token", "eyJ.web.identity\n");
  env_.Set("AWS_WEB_IDENTITY_TOKEN_FILE", token);
  env_.Set("AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/web");
  env_.Set("AWS_ROLE_SESSION_NAME", "websession");
  // There is no profile or config file in this test, so the region has to come from the option.
  LoadOptions o;
  o.Region = "us-east-1";
  auto c = Load(o);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto calls = fixture_->StsCalls()["calls"];
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["action"], "AssumeRoleWithWebIdentity");
  EXPECT_EQ(calls[0]["session_name"], "websession");
  // A web identity call proves itself with the token, not a signature, so it works without any
  // keys to start from.
  EXPECT_EQ(calls[0]["signed_by"], "unsigned");
}

TEST_F(FixtureChainTest, StsErrorAnswerIsReadable) {
  // Must be set before Load, as it sends the STS call to a fixture address that refuses it.
  env_.Set("AWS_ENDPOINT_URL_STS", fixture_->HttpsURL());  // answers AssumeRole with AccessDenied
  env_.WriteCredentials("[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n");
  env_.WriteConfig("[profile denied]\nrole_arn = arn:aws:iam::1:role/denied\nsource_profile = base\n");
  auto c = Load(WithProfile("denied"));
  ASSERT_FALSE(c.has_value());
  // The message is built from the outside in: the role, the STS operation, the HTTP status, then
  // the code and text of the answer.
  EXPECT_EQ(c.error().message(),
            "assume role `arn:aws:iam::1:role/denied`: STS AssumeRole failed: HTTP 403: AccessDenied: User is not "
            "authorized to perform: sts:AssumeRole");
}

TEST_F(FixtureChainTest, SingleSignOn) {
  env_.WriteConfig(
      "[profile corp]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Dev\n"
      "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = us-east-1\n"
      "[profile legacy]\nsso_start_url = https://legacy.awsapps.com/start\nsso_region = us-east-1\n"
      "sso_account_id = 444455556666\nsso_role_name = Ops\n");
  const std::string cache = ".aws/sso/cache/";
  // Writes a login file the way the aws command stores it, named after the SHA-1 of the key.
  // Writing the same key again replaces the login, which is how `corp` moves through its states
  // below.
  auto write_token = [&](const std::string& key, const std::string& token, const std::string& expires) {
    env_.dir().Write(cache + platform::Sha1Hex(key) + ".json",
                     "{\"accessToken\": \"" + token + "\", \"expiresAt\": \"" + expires + "\"}");
  };
  // No login yet.
  auto none = Load(WithProfile("corp"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "no single sign-on login found for AWS profile `corp`: run `aws sso login --profile corp`");
  // An expired login.
  write_token("corp", "valid-sso-token", "2001-01-01T00:00:00Z");
  auto expired = Load(WithProfile("corp"));
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().message(),
            "the single sign-on session of AWS profile `corp` has expired: run `aws sso login --profile corp`");
  // A login the portal no longer accepts.
  write_token("corp", "revoked", "2100-01-01T00:00:00UTC");
  // The expiry just written ends in "UTC" instead of "Z" and must still be read as a future time;
  // otherwise the login would be turned down locally and the portal's 401 would never be seen.
  auto refused = Load(WithProfile("corp"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "the single sign-on portal refused the login of AWS profile `corp` (HTTP 401): run `aws sso login "
            "--profile corp`");
  // Valid: the session's cache key is its name; the legacy profile's is its start URL.
  write_token("corp", "valid-sso-token", "2100-01-01T00:00:00Z");
  auto ok = Load(WithProfile("corp"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // The fixture puts the account number into the key, so this also shows that sso_account_id
  // reached the portal: ASIASSO followed by 111122223333.
  EXPECT_EQ(ok->AccessKeyID, "ASIASSO111122223333");
  EXPECT_EQ(ok->SessionToken, "sso-session-token");
  write_token("https://legacy.awsapps.com/start", "valid-sso-token", "2100-01-01T00:00:00Z");
  EXPECT_EQ(Load(WithProfile("legacy"))->AccessKeyID, "ASIASSO444455556666");
}

TEST_F(FixtureChainTest, ContainerAndInstanceMetadata) {
  env_.Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", fixture_->HttpsURL() + "/container-credentials");
  const std::string token = env_.dir().Write("auth", "container-auth\n");
  env_.Set("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", token);
  auto c = Load();
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->AccessKeyID, "ASIACONTAINER");

  env_.Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://10.0.0.1/creds");
  // A plain http address to another host stops the lookup with an error, so the container token is
  // not sent there.
  auto refused = Load();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("AWS_CONTAINER_CREDENTIALS_FULL_URI must be an https URL"));

  // The container setting has to go first: left in place, it would fail again before instance
  // metadata was reached.
  env_.Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", std::nullopt);
  env_.Set("AWS_EC2_METADATA_DISABLED", std::nullopt);
  // Metadata lookups have just been switched back on, so the endpoint must point at the fixture
  // before Load or the machine's real metadata address would be tried.
  env_.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", fixture_->HttpsURL());
  auto imds = Load();
  ASSERT_TRUE(imds.has_value()) << imds.error().message();
  EXPECT_EQ(imds->AccessKeyID, "ASIAINSTANCE");
  EXPECT_EQ(imds->SessionToken, "instance-token");
}

}  // namespace
}  // namespace skarnolith::aws
