/*
 * Checks how the configuration record is written to and read from config.toml under a temporary
 * HOME. Most tests put raw text or a record on disk, load or save it through the public functions,
 * and compare the record, the exact file text or the exact error message. A full record is also
 * read back by a separate TOML parser, so an encoder and decoder that share a mistake cannot hide
 * it. The later tests cover file modes, symbolic links, removal, and the defaults computed from a
 * record without touching the disk.
 */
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

// The expected error when a file parses but yields no usable API key, profile or pair of static
// keys. The text is compared whole, so a change of wording must be made here too.
constexpr const char* kNoCredentials =
    "configure AWS Bedrock credentials with `skarnolith login --profile <aws-profile>` or `skarnolith login "
    "--aws-access-key-id <id> --aws-secret-access-key <secret>`";

// HOME points to a new directory for each test, which keeps the real configuration of whoever runs
// the tests out of reach. home is declared first because the other members are built from its
// path.
class ConfigStore : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{"HOME", home.path()};
  std::string dir = home.Join(".skarnolith");
  std::string file = home.Join(".skarnolith/config.toml");

  // Bypasses Save, so a test can store text the encoder would not produce, such as a wrong type,
  // invalid UTF-8 or a blank key.
  void WriteConfig(const std::string& text) { home.Write(".skarnolith/config.toml", text); }
};

// Fills the fields that ExpectSameRecord compares, with values that are hard to encode: quotes, a
// backslash, a tab, spaces in paths, and table names containing dots and slashes. A field added to
// Config should be set here and compared there, or the round trip won't notice its loss.
Config FullRecord() {
  Config c;
  c.APIKey = "key \"quoted\" \\ and\ttab";
  c.BaseURL = "https://api.example.test/v1";
  c.AWSProfile = "dev";
  c.AWSAccessKeyID = "AKIDEXAMPLE";
  c.AWSSecretAccessKey = "secret";
  c.AWSSessionToken = "token";
  c.AWSRegion = "eu-west-1";
  c.BedrockModel = "bedrock:anthropic.claude";
  c.InstallationID = "0b6f3f5e-6c1d-4a53-9d55-5d4b0f6f4a10";
  c.WritableRoots = {"/tmp/a", "/tmp/b c"};
  c.ShellApprovalMode = "on-request";
  c.ShellNetworkPolicy = "ask";
  c.SandboxMode = "workspace-write";
  model::ProjectTrustProfile p;
  p.PermissionMode = "gapped";
  p.ReadRoots = {"/r"};
  p.WritableRoots = {"/w"};
  p.SandboxMode = "x";
  p.NetworkApprovalRules = {{"Allow", "https", "*.example.com"}};
  p.McpAllowedTools = {"files/write"};
  c.ProjectProfiles["/home/u/proj.x"] = p;
  // A profile with nothing set must still come back as an entry, so it has to be written as an
  // empty table rather than skipped.
  c.ProjectProfiles["/empty"] = {};
  // The second rule has no decision, which must stay absent instead of turning into an empty
  // string.
  c.CommandApprovalRules = {{{"git", "push"}, "auto_review"}, {{"rm"}, std::nullopt}};
  c.NetworkApprovalRules = {{"Deny", "ssh", "github.com"}, {"Allow", "https", "pypi.org"}};
  c.ModelProvider = "opus";
  c.ApprovalsReviewer = "auto";
  model::McpServerConfig files;
  files.Command = "node";
  files.Args = {"server.js", "--root", "/a b"};
  files.Env = {{"TOKEN_FILE", "/x \"y\""}, {"dotted.name", "1"}};
  files.Enabled = false;
  files.ToolTimeoutSec = 30;
  c.McpServers["files"] = files;
  model::McpServerConfig remote;
  remote.Url = "https://mcp.example.test/mcp";
  remote.StartupTimeoutSec = 5;
  c.McpServers["remote.one"] = remote;
  return c;
}

// Compares field by field so that a failure names the field that differs.
void ExpectSameRecord(const Config& a, const Config& b) {
  EXPECT_EQ(a.APIKey, b.APIKey);
  EXPECT_EQ(a.BaseURL, b.BaseURL);
  EXPECT_EQ(a.AWSProfile, b.AWSProfile);
  EXPECT_EQ(a.AWSAccessKeyID, b.AWSAccessKeyID);
  EXPECT_EQ(a.AWSSecretAccessKey, b.AWSSecretAccessKey);
  EXPECT_EQ(a.AWSSessionToken, b.AWSSessionToken);
  EXPECT_EQ(a.AWSRegion, b.AWSRegion);
  EXPECT_EQ(a.BedrockModel, b.BedrockModel);
  EXPECT_EQ(a.InstallationID, b.InstallationID);
  EXPECT_EQ(a.WritableRoots, b.WritableRoots);
  EXPECT_EQ(a.ShellApprovalMode, b.ShellApprovalMode);
  EXPECT_EQ(a.ShellNetworkPolicy, b.ShellNetworkPolicy);
  EXPECT_EQ(a.SandboxMode, b.SandboxMode);
  EXPECT_EQ(a.ProjectProfiles, b.ProjectProfiles);
  EXPECT_EQ(a.CommandApprovalRules, b.CommandApprovalRules);
  EXPECT_EQ(a.NetworkApprovalRules, b.NetworkApprovalRules);
  EXPECT_EQ(a.ModelProvider, b.ModelProvider);
  EXPECT_EQ(a.ApprovalsReviewer, b.ApprovalsReviewer);
  EXPECT_EQ(a.McpServers, b.McpServers);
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
    // The leading newline makes the match start a line. Names such as writable_roots and
    // sandbox_mode occur again inside a project profile, but find returns the first place, which
    // is the top-level one if the order holds.
    size_t at = text.find("\n" + key);
    // The first key has no newline before it, so it is checked at the start of the text and given
    // offset 0.
    if (key == "api_key") at = text.starts_with("api_key") ? 0 : std::string::npos;
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GE(at, last) << key;
    last = at;
  }
  EXPECT_EQ(text.find("BedrockCredentials"), std::string::npos);

  // The empty profile name means no override, so the credentials in the file are kept as they are.
  auto back = LoadForProfile("");
  ASSERT_TRUE(back) << back.error().message();
  ExpectSameRecord(*back, c);

  // python3's tomllib reads the file to the same record.
  auto py = testing::RunCommand(
      {"python3", "-c", "import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1],'rb'))))", file});
  ASSERT_EQ(py.status, 0) << py.err;
  auto j = platform::ParseJSON(py.out);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["api_key"], c.APIKey);
  EXPECT_EQ((*j)["writable_roots"], platform::Json::array({"/tmp/a", "/tmp/b c"}));
  EXPECT_EQ((*j)["project_profiles"]["/home/u/proj.x"]["network_approval_rules"][0]["host"], "*.example.com");
  EXPECT_EQ((*j)["project_profiles"]["/empty"], platform::Json::object());
  // The whole object is compared, which proves that the missing decision left no key behind.
  EXPECT_EQ((*j)["command_approval_rules"][1], platform::Json({{"prefix", {"rm"}}}));
  EXPECT_EQ((*j)["network_approval_rules"][0]["action"], "Deny");
  // Also an exact comparison: url and startup_timeout_sec were not set for this server and must
  // not appear.
  EXPECT_EQ((*j)["mcp_servers"]["files"],
            platform::Json({{"command", "node"},
                            {"args", {"server.js", "--root", "/a b"}},
                            {"env", {{"TOKEN_FILE", "/x \"y\""}, {"dotted.name", "1"}}},
                            {"enabled", false},
                            {"tool_timeout_sec", 30}}));
  EXPECT_EQ((*j)["mcp_servers"]["remote.one"]["url"], "https://mcp.example.test/mcp");
  EXPECT_EQ((*j)["project_profiles"]["/home/u/proj.x"]["mcp_allowed_tools"], platform::Json::array({"files/write"}));
}

// api_key is a plain string, so it is written even when empty, while an unset optional leaves no
// line at all. Encode returns the text without writing a file.
TEST_F(ConfigStore, AbsentOptionalsAreNotWritten) {
  Config c;
  c.AWSProfile = "p";
  c.ProjectProfiles.clear();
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
    // Clears the previous row's file, so a row without one really runs without one wherever it
    // stands in the table.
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

  // An array that is never closed. Only the start of the message is compared, which leaves the
  // reported line number open.
  WriteConfig("api_key = [\n");
  auto broken = LoadForProfile("");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("parse ~/.skarnolith/config.toml: toml: line ")) << broken.error().message();

  std::filesystem::remove(file);
  // The counterpart of the first row: with neither a file nor a profile, loading fails and the
  // message gives the path it tried.
  auto missing = LoadForProfile("");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "missing config. run: skarnolith login --profile <aws-profile> (" + file +
                "): open " + file + ": no such file or directory");
}

// Asking for a profile clears the static keys in the loaded record only. The file stays byte for
// byte the same until Save writes the record back, and then the three key lines are gone because
// unset optionals are not encoded.
TEST_F(ConfigStore, ProfileDropsStaticKeysAndSaveForgetsThem) {
  WriteConfig("aws_access_key_id = \"a\"\naws_secret_access_key = \"s\"\naws_session_token = \"t\"\n");
  auto cfg = LoadForProfile("dev");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->AWSProfile, "dev");
  EXPECT_FALSE(cfg->AWSAccessKeyID || cfg->AWSSecretAccessKey || cfg->AWSSessionToken);
  EXPECT_EQ(*platform::ReadFile(file), "aws_access_key_id = \"a\"\naws_secret_access_key = \"s\"\naws_session_token = \"t\"\n");
  ASSERT_TRUE(Save(*cfg));
  EXPECT_EQ(*platform::ReadFile(file), "api_key = \"\"\naws_profile = \"dev\"\n");
}

// Without a file there is nothing to add an id to, so the call fails with the login hint. With a
// file that lacks an id, the first call creates one and stores it, and the second must return that
// same id instead of a new one.
TEST_F(ConfigStore, BootstrapAddsInstallationIdOnce) {
  auto none = LoadOrBootstrap();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "run: skarnolith login --profile <aws-profile>");

  WriteConfig("api_key = \"k\"\n");
  auto first = LoadOrBootstrap();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->InstallationID);
  EXPECT_TRUE(platform::IsUUIDText(*first->InstallationID));
  std::string saved = *platform::ReadFile(file);
  EXPECT_NE(saved.find(*first->InstallationID), std::string::npos);
  auto second = LoadOrBootstrap();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->InstallationID, first->InstallationID);
}

// The steps build on one another: the first save creates the directory and file, and the later
// parts replace them in turn with symbolic links.
TEST_F(ConfigStore, PrivateWriteModesAndRefusals) {
  Config c;
  c.APIKey = "k";
  ASSERT_TRUE(Save(c));
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves only the permissions to compare.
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
  // Reads the link's target directly, to show that the refused save did not write through the
  // link.
  EXPECT_EQ(*platform::ReadFile(elsewhere), "api_key = \"old\"\n");
  // Removes the link itself; elsewhere.toml stays.
  std::filesystem::remove(file);

  // The configuration directory is a symbolic link: every save fails, the old file keeps its content.
  std::string real = home.Join("real");
  std::filesystem::create_directory(real);
  home.Write("real/config.toml", "api_key = \"old\"\n");
  // The real directory has to go first, because a link cannot be created under a name that is in
  // use.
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

// The result has two layers: whether the call succeeded, and inside it whether a file was there. A
// missing file is a success holding false, so the tests check the result first and then the value
// in it.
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

// An unset or blank model gives the default, and that choice comes before the prefix is cut off.
// So " bedrock: " is trimmed to "bedrock:", is not blank, and ends up as an empty string rather
// than the default.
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
    cfg.BedrockModel = c.value;
    EXPECT_EQ(BedrockModel(cfg), c.want);
  }
  Config cfg;
  EXPECT_EQ(Region(cfg), "us-east-1");
  // Surrounding spaces are trimmed from a region that is set; the default above applies when there
  // is none.
  cfg.AWSRegion = " eu-central-1 ";
  EXPECT_EQ(Region(cfg), "eu-central-1");
  EXPECT_EQ(String(std::nullopt, "fb"), "fb");
}

}  // namespace
}  // namespace skarnolith::config
