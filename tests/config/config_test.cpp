#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/json.h"
#include "platform/random.h"
#include "support/test_support.h"

namespace skarnolith::config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kNoCredentials =
    "configure AWS Bedrock credentials with `skarnolith login --profile <aws-profile>` or `skarnolith login "
    "--aws-access-key-id <id> --aws-secret-access-key <secret>`";

class ConfigStore : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{"HOME", home.path()};
  std::string dir = home.Join(".skarnolith");
  std::string file = home.Join(".skarnolith/config.toml");

  void WriteConfig(const std::string& text) { home.Write(".skarnolith/config.toml", text); }
};

Config FullRecord() {
  Config c;
  c.api_key = "key \"quoted\" \\ and\ttab";
  c.base_url = "https://api.example.test/v1";
  c.aws_profile = "dev";
  c.aws_access_key_id = "AKIDEXAMPLE";
  c.aws_secret_access_key = "secret";
  c.aws_session_token = "token";
  c.aws_region = "eu-west-1";
  c.bedrock_model = "bedrock:anthropic.claude";
  c.installation_id = "0b6f3f5e-6c1d-4a53-9d55-5d4b0f6f4a10";
  c.writable_roots = {"/tmp/a", "/tmp/b c"};
  c.shell_approval_mode = "on-request";
  c.shell_network_policy = "ask";
  c.sandbox_mode = "workspace-write";
  model::ProjectTrustProfile p;
  p.permission_mode = "gapped";
  p.read_roots = {"/r"};
  p.writable_roots = {"/w"};
  p.sandbox_mode = "x";
  p.network_approval_rules = {{"Allow", "https", "*.example.com"}};
  c.project_profiles["/home/u/proj.x"] = p;
  c.project_profiles["/empty"] = {};
  c.command_approval_rules = {{{"git", "push"}, "auto_review"}, {{"rm"}, std::nullopt}};
  c.network_approval_rules = {{"Deny", "ssh", "github.com"}, {"Allow", "https", "pypi.org"}};
  c.model_provider = "opus";
  c.approvals_reviewer = "auto";
  return c;
}

void ExpectSameRecord(const Config& a, const Config& b) {
  EXPECT_EQ(a.api_key, b.api_key);
  EXPECT_EQ(a.base_url, b.base_url);
  EXPECT_EQ(a.aws_profile, b.aws_profile);
  EXPECT_EQ(a.aws_access_key_id, b.aws_access_key_id);
  EXPECT_EQ(a.aws_secret_access_key, b.aws_secret_access_key);
  EXPECT_EQ(a.aws_session_token, b.aws_session_token);
  EXPECT_EQ(a.aws_region, b.aws_region);
  EXPECT_EQ(a.bedrock_model, b.bedrock_model);
  EXPECT_EQ(a.installation_id, b.installation_id);
  EXPECT_EQ(a.writable_roots, b.writable_roots);
  EXPECT_EQ(a.shell_approval_mode, b.shell_approval_mode);
  EXPECT_EQ(a.shell_network_policy, b.shell_network_policy);
  EXPECT_EQ(a.sandbox_mode, b.sandbox_mode);
  EXPECT_EQ(a.project_profiles, b.project_profiles);
  EXPECT_EQ(a.command_approval_rules, b.command_approval_rules);
  EXPECT_EQ(a.network_approval_rules, b.network_approval_rules);
  EXPECT_EQ(a.model_provider, b.model_provider);
  EXPECT_EQ(a.approvals_reviewer, b.approvals_reviewer);
}

TEST_F(ConfigStore, RoundTripKeepsKeyOrderAndAnIndependentReaderAgrees) {
  Config c = FullRecord();
  ASSERT_TRUE(Save(c));
  std::string text = *platform::ReadFile(file);

  // Keys appear in the record's order: plain values first, then tables.
  std::vector<std::string> order = {"api_key", "base_url", "aws_profile", "aws_access_key_id",
                                    "aws_secret_access_key", "aws_session_token", "aws_region", "bedrock_model",
                                    "installation_id", "writable_roots", "shell_approval_mode",
                                    "shell_network_policy", "sandbox_mode", "model_provider", "approvals_reviewer",
                                    "[project_profiles.", "[[command_approval_rules]]", "[[network_approval_rules]]"};
  size_t last = 0;
  for (const auto& key : order) {
    size_t at = text.find("\n" + key);
    if (key == "api_key") at = text.starts_with("api_key") ? 0 : std::string::npos;
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GE(at, last) << key;
    last = at;
  }
  EXPECT_EQ(text.find("BedrockCredentials"), std::string::npos);

  auto back = LoadForProfile("");
  ASSERT_TRUE(back) << back.error().message();
  ExpectSameRecord(*back, c);

  // python3's tomllib reads the file to the same record.
  auto py = testing::RunCommand(
      {"python3", "-c", "import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1],'rb'))))", file});
  ASSERT_EQ(py.status, 0) << py.err;
  auto j = platform::ParseJSON(py.out);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["api_key"], c.api_key);
  EXPECT_EQ((*j)["writable_roots"], platform::Json::array({"/tmp/a", "/tmp/b c"}));
  EXPECT_EQ((*j)["project_profiles"]["/home/u/proj.x"]["network_approval_rules"][0]["host"], "*.example.com");
  EXPECT_EQ((*j)["project_profiles"]["/empty"], platform::Json::object());
  EXPECT_EQ((*j)["command_approval_rules"][1], platform::Json({{"prefix", {"rm"}}}));
  EXPECT_EQ((*j)["network_approval_rules"][0]["action"], "Deny");
}

TEST_F(ConfigStore, AbsentOptionalsAreNotWritten) {
  Config c;
  c.aws_profile = "p";
  c.project_profiles.clear();
  auto text = Encode(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "api_key = \"\"\naws_profile = \"p\"\n");
}

TEST_F(ConfigStore, LoadRules) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string profile;
    std::string want_err;  // empty: success
  } cases[] = {
      {"profile without a file", std::nullopt, "dev", ""},
      {"api key alone", "api_key = \"k\"\n", "", ""},
      {"profile in file", "aws_profile = \"p\"\n", "", ""},
      {"static keys", "aws_access_key_id = \"a\"\naws_secret_access_key = \"s\"\n", "", ""},
      {"secret blank", "aws_access_key_id = \"a\"\naws_secret_access_key = \"  \"\n", "", kNoCredentials},
      {"empty file", "", "", kNoCredentials},
      {"blank api key", "api_key = \" \"\n", "", kNoCredentials},
      {"wrong type", "api_key = \"k\"\naws_region = 5\n", "",
       "parse ~/.skarnolith/config.toml: toml: line 2: key `aws_region`: expected a string, found integer"},
      {"unknown keys ignored", "api_key = \"k\"\nfuture = [1, 2]\n[other]\nx = 1\n", "", ""},
      {"not UTF-8", "api_key = \"k\"\naws_region = 'a\xff\xff'\n", "",
       "parse ~/.skarnolith/config.toml: toml: line 2: invalid UTF-8"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    if (c.file) WriteConfig(*c.file);
    auto cfg = LoadForProfile(c.profile);
    if (c.want_err.empty()) {
      EXPECT_TRUE(cfg) << c.name << ": " << cfg.error().message();
      if (!c.file) {
        EXPECT_FALSE(std::filesystem::exists(file)) << "loading must not create the file";
      }
    } else {
      ASSERT_FALSE(cfg) << c.name;
      EXPECT_EQ(cfg.error().message(), c.want_err) << c.name;
    }
  }

  WriteConfig("api_key = [\n");
  auto broken = LoadForProfile("");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("parse ~/.skarnolith/config.toml: toml: line ")) << broken.error().message();

  std::filesystem::remove(file);
  auto missing = LoadForProfile("");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "missing config. run: skarnolith login --profile <aws-profile> (" + file +
                "): open " + file + ": no such file or directory");
}

TEST_F(ConfigStore, ProfileDropsStaticKeysAndSaveForgetsThem) {
  WriteConfig("aws_access_key_id = \"a\"\naws_secret_access_key = \"s\"\naws_session_token = \"t\"\n");
  auto cfg = LoadForProfile("dev");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->aws_profile, "dev");
  EXPECT_FALSE(cfg->aws_access_key_id || cfg->aws_secret_access_key || cfg->aws_session_token);
  EXPECT_EQ(*platform::ReadFile(file), "aws_access_key_id = \"a\"\naws_secret_access_key = \"s\"\naws_session_token = \"t\"\n");
  ASSERT_TRUE(Save(*cfg));
  EXPECT_EQ(*platform::ReadFile(file), "api_key = \"\"\naws_profile = \"dev\"\n");
}

TEST_F(ConfigStore, BootstrapAddsInstallationIdOnce) {
  auto none = LoadOrBootstrap();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "run: skarnolith login --profile <aws-profile>");

  WriteConfig("api_key = \"k\"\n");
  auto first = LoadOrBootstrap();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->installation_id);
  EXPECT_TRUE(platform::IsUUIDText(*first->installation_id));
  std::string saved = *platform::ReadFile(file);
  EXPECT_NE(saved.find(*first->installation_id), std::string::npos);
  auto second = LoadOrBootstrap();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->installation_id, first->installation_id);
}

TEST_F(ConfigStore, PrivateWriteModesAndRefusals) {
  Config c;
  c.api_key = "k";
  ASSERT_TRUE(Save(c));
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A loose directory mode is tightened on the next save.
  chmod(dir.c_str(), 0755);
  ASSERT_TRUE(Save(c));
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The target is a symbolic link: refused, the link and its target untouched.
  std::string elsewhere = home.Write("elsewhere.toml", "api_key = \"old\"\n");
  std::filesystem::remove(file);
  std::filesystem::create_symlink(elsewhere, file);
  auto linked = Save(c);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "write " + file + ": private file must be a regular file");
  EXPECT_EQ(*platform::ReadFile(elsewhere), "api_key = \"old\"\n");
  std::filesystem::remove(file);

  // The configuration directory is a symbolic link: every save fails, the old file keeps its content.
  std::string real = home.Join("real");
  std::filesystem::create_directory(real);
  home.Write("real/config.toml", "api_key = \"old\"\n");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory_symlink(real, dir);
  auto through = Save(c);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(), "write " + file + ": private directory must not be a symlink");
  EXPECT_EQ(*platform::ReadFile(home.Join("real/config.toml")), "api_key = \"old\"\n");
  for (auto& e : std::filesystem::directory_iterator(real)) {
    EXPECT_EQ(e.path().filename(), "config.toml");  // no temporary file left behind
  }
}

TEST_F(ConfigStore, RemoveReportsWhetherAFileWasThere) {
  auto none = Remove();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  WriteConfig("api_key = \"k\"\n");
  auto removed = Remove();
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(ConfigValues, ModelAndRegionDefaults) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {std::nullopt, "global.anthropic.claude-opus-4-6-v1"},
      {"  ", "global.anthropic.claude-opus-4-6-v1"},
      {"bedrock:us.anthropic.claude-x", "us.anthropic.claude-x"},
      {" bedrock: ", ""},
      {"bedrock:", ""},
      {"anthropic.plain", "anthropic.plain"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.bedrock_model = c.value;
    EXPECT_EQ(BedrockModel(cfg), c.want);
  }
  Config cfg;
  EXPECT_EQ(Region(cfg), "us-east-1");
  cfg.aws_region = " eu-central-1 ";
  EXPECT_EQ(Region(cfg), "eu-central-1");
  EXPECT_EQ(String(std::nullopt, "fb"), "fb");
}

}  // namespace
}  // namespace skarnolith::config
