/*
 * Checks how AWS ini text becomes sections, how the config and credentials files merge into
 * profiles, and how a service and region become an endpoint URL. Parser tests pass text in
 * directly, while the disk and endpoint tests work through an IsolatedAwsEnv. Environment settings
 * accumulate within a test, so the order of its steps matters.
 */
#include <gtest/gtest.h>

#include "aws/endpoints.h"
#include "aws/ini.h"
#include "aws/shared_config.h"
#include "support/aws_fixture.h"

namespace skarnolith::aws {
namespace {

TEST(IniTest, ReadsTheSharedFileDialect) {
  const char* text =
      "\xEF\xBB\xBF# comment\n"
      "[default]\n"
      "Region = eu-west-1\r\n"
      "; another comment\n"
      "[profile   dev]   # trailing comment\n"
      "s3 =\n"
      "  addressing_style = path\n"
      "  max_concurrent_requests: 4\n"
      "note = first\n"
      "  second\n"
      "empty =\n"
      "[default]\n"
      "output = json\n";
  auto f = ParseIni(text, "cfg");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // Three headers give two sections: the second "[default]" reopens the first, so region and
  // output are both found in it.
  ASSERT_EQ(f->Sections.size(), 2u);
  const IniSection* def = f->Find("default");
  ASSERT_NE(def, nullptr);
  // The key was written "Region" and the line ended in CRLF; keys are looked up in lower case and
  // the value carries no carriage return.
  EXPECT_EQ(def->Values.at("region"), "eu-west-1");
  EXPECT_EQ(def->Values.at("output"), "json");
  // The run of blanks inside the header counts as one, and the comment after the bracket is
  // dropped.
  const IniSection* dev = f->Find("profile dev");
  ASSERT_NE(dev, nullptr);
  // s3 has no value on its own line, so the indented lines below it become nested pairs, split at
  // either "=" or ":".
  EXPECT_EQ(dev->Nested.at("s3").at("addressing_style"), "path");
  EXPECT_EQ(dev->Nested.at("s3").at("max_concurrent_requests"), "4");
  // note already has a value, so the indented line continues it after a newline instead of opening
  // a nested table.
  EXPECT_EQ(dev->Values.at("note"), "first\nsecond");
  EXPECT_EQ(dev->Values.at("empty"), "");
}

TEST(IniTest, ErrorsNameFileAndLineButNotTheText) {
  const std::pair<std::string, std::string> cases[] = {
      {"aws_secret_access_key = s3cr3t\n", "parse `/x/credentials`: line 1: key outside a section"},
      {"[default]\n\nwJalrXUtnFEMI/K7MDENG\n", "parse `/x/credentials`: line 3: expected a key = value line"},
      {"[default\nk = v\n", "parse `/x/credentials`: line 1: section header without a closing \"]\""},
      {"[a] b\n", "parse `/x/credentials`: line 1: text after a section header"},
      {"[ ]\n", "parse `/x/credentials`: line 1: empty section name"},
      {"[a]\ns3 =\n  not-a-pair\n", "parse `/x/credentials`: line 3: expected a nested key = value line"},
  };
  for (const auto& [text, want] : cases) {
    auto f = ParseIni(text, "/x/credentials");
    ASSERT_FALSE(f.has_value()) << text;
    EXPECT_EQ(f.error().message(), want);
  }
}

TEST(SharedConfigTest, ProfilesFromBothFiles) {
  auto sc = SharedConfig::FromText(
      "[default]\nregion = us-west-2\n"
      "[profile dev]\nregion = eu-west-1\naws_access_key_id = FROMCONFIG\n"
      "[sso-session corp]\nsso_region = us-east-1\nsso_start_url = https://corp.awsapps.com/start\n"
      "[other]\nregion = ignored-without-profile-prefix\n",
      "[dev]\naws_access_key_id = FROMCREDS\naws_secret_access_key = s\n[other]\nregion = r\n");
  ASSERT_TRUE(sc.has_value());
  auto dev = sc->FindProfile("dev");
  ASSERT_TRUE(dev.has_value());
  // The files merge key by key: dev keeps the region found only in the config file while its key
  // id is replaced.
  EXPECT_EQ(dev->Get("region"), "eu-west-1");
  EXPECT_EQ(dev->Get("aws_access_key_id"), "FROMCREDS");  // the credentials file wins
  EXPECT_EQ(sc->FindProfile("default")->Get("region"), "us-west-2");
  // "[other]" in the config file is no profile; in the credentials file it is.
  EXPECT_EQ(sc->FindProfile("other")->Get("region"), "r");
  EXPECT_FALSE(sc->FindProfile("missing").has_value());
  EXPECT_EQ(sc->FindSsoSession("corp")->Get("sso_region"), "us-east-1");
}

TEST(SharedConfigTest, MalformedFileOnDiskIsNamed) {
  testing::IsolatedAwsEnv env;
  env.WriteConfig("[default]\nregion = us-east-1\nbroken line\n");
  auto sc = SharedConfig::Load();
  ASSERT_FALSE(sc.has_value());
  EXPECT_EQ(sc.error().message(), "parse `" + env.dir().Join(".aws/config") + "`: line 3: expected a key = value line");
  // Missing files are empty ones.
  env.WriteConfig("");
  // The variable names a file in a directory that was never created, and Load must still succeed.
  env.Set("AWS_SHARED_CREDENTIALS_FILE", env.dir().Join("nowhere/credentials"));
  EXPECT_TRUE(SharedConfig::Load().has_value());
}

TEST(EndpointsTest, RegionalAndOverridden) {
  testing::IsolatedAwsEnv env;
  struct Case {
    std::string service, region, want;
  };
  // sso is served from a portal host, and the cn- region takes the .com.cn suffix.
  const Case regional[] = {
      {"bedrock-runtime", "us-east-1", "https://bedrock-runtime.us-east-1.amazonaws.com"},
      {"sts", "eu-central-1", "https://sts.eu-central-1.amazonaws.com"},
      {"sso", "eu-west-1", "https://portal.sso.eu-west-1.amazonaws.com"},
      {"s3", "cn-north-1", "https://s3.cn-north-1.amazonaws.com.cn"},
  };
  for (const auto& c : regional) {
    auto e = ResolveEndpoint(c.service, c.region);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ(e->URL, c.want);
    EXPECT_FALSE(e->Overridden);
  }
  // The region becomes part of the host name, so text that is no region is refused before a URL is
  // built.
  EXPECT_EQ(ResolveEndpoint("sts", "evil.example/").error().message(), "invalid AWS region \"evil.example/\"");

  env.Set("AWS_ENDPOINT_URL", "http://127.0.0.1:9000/");
  // The service's own variable, with the dash turned into an underscore, beats the general one. s3
  // has none and falls back to the general URL, less its trailing slash.
  env.Set("AWS_ENDPOINT_URL_BEDROCK_RUNTIME", "https://127.0.0.1:8443");
  EXPECT_EQ(ResolveEndpoint("bedrock-runtime", "us-east-1")->URL, "https://127.0.0.1:8443");
  auto s3 = ResolveEndpoint("s3", "us-east-1");
  EXPECT_EQ(s3->URL, "http://127.0.0.1:9000");
  EXPECT_TRUE(s3->Overridden);
  // A bad URL in the service's own variable is an error; the general variable, still set, does not
  // step in.
  env.Set("AWS_ENDPOINT_URL_STS", "ftp://127.0.0.1");
  EXPECT_EQ(ResolveEndpoint("sts", "us-east-1").error().message(),
            "invalid endpoint URL in AWS_ENDPOINT_URL_STS: must be an absolute http or https URL");
  // From here the configured URLs are not consulted at all, so even the bad STS one no longer
  // causes an error.
  env.Set("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true");
  EXPECT_EQ(ResolveEndpoint("sts", "us-east-1")->URL, "https://sts.us-east-1.amazonaws.com");
}

}  // namespace
}  // namespace skarnolith::aws
