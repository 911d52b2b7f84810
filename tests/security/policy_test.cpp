/*
 * Checks how permission-mode text is parsed, how BuildPolicy combines a config, the environment
 * and a workspace path into one policy, and how ResolveRoots turns configured strings into
 * absolute paths. The fixture first unsets the mode and writable-roots variables, so settings of
 * the machine cannot leak in, and a test then layers its own values on top through SetEnv. Roots
 * are compared as ordered lists, so a changed order or an extra repeat fails a test just as a
 * wrong path does.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>

#include "security/policy.h"
#include "support/test_support.h"

namespace skarnolith::security {
namespace {

using skarnolith::testing::ScopedEnv;
using skarnolith::testing::TempDir;
using Roots = std::vector<std::string>;

TEST(ParseModeTest, Forms) {
  struct Case {
    std::string text;
    PermissionMode want;
  };
  // Outer whitespace and letter case do not matter, and an underscore works like a dash. An inner
  // space is not such a separator, so "full access" is unknown text, and unknown or empty text
  // gives Default instead of an error.
  const Case cases[] = {
      {"  Full \t", PermissionMode::Yolo},
      {"YOLO", PermissionMode::Yolo},
      {"full-access", PermissionMode::Yolo},
      {"Gapped", PermissionMode::Gapped},
      {"Automatic_Arbitrage", PermissionMode::AutomaticArbitrage},
      {"automatic-arbitrage", PermissionMode::AutomaticArbitrage},
      {"arbitrage", PermissionMode::AutomaticArbitrage},
      {"full access", PermissionMode::Default},
      {"sandbox", PermissionMode::Default},
      {"", PermissionMode::Default},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseMode(c.text), c.want);
  }
  EXPECT_EQ(ModeName(PermissionMode::AutomaticArbitrage), "automatic-arbitrage");
  EXPECT_EQ(ModeName(PermissionMode::Yolo), "yolo");
}

// Every policy variable cleared for the test, and a real workspace with a few directories.
class BuildPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto name : kPermissionModeEnv) env_.push_back(std::make_unique<ScopedEnv>(std::string(name), std::nullopt));
    for (auto name : kWritableRootsEnv) env_.push_back(std::make_unique<ScopedEnv>(std::string(name), std::nullopt));
    ws_ = tmp_.Join("ws");
    data_ = tmp_.Join("data");
    ::mkdir(ws_.c_str(), 0700);
    ::mkdir(data_.c_str(), 0700);
  }
  // Restored newest first, so that a variable set twice ends up as it was before the test.
  void TearDown() override {
    while (!env_.empty()) env_.pop_back();
  }
  // Adds a new guard without dropping an earlier one for the same name, so the latest value holds
  // until TearDown unwinds them.
  void SetEnv(const std::string& name, const std::string& value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  TempDir tmp_;
  std::string ws_, data_;
  // The order in which a vector destroys its elements is not specified, which is why TearDown pops
  // them one at a time.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(BuildPolicyTest, DefaultModeHasOnlyTheWorkspace) {
  Policy p = BuildPolicy(model::Config{}, ws_);
  EXPECT_EQ(p.WorkspaceRoot, ws_);
  EXPECT_EQ(p.ReadRoots, Roots{ws_});
  EXPECT_EQ(p.WritableRoots, Roots{ws_});
  EXPECT_EQ(p.PermissionMode, PermissionMode::Default);
  EXPECT_EQ(p.NetworkPolicy, "allow");
}

TEST_F(BuildPolicyTest, ModeFromEnvironmentThenProfile) {
  model::Config cfg;
  // The profile key is the same string that is passed as the workspace.
  cfg.ProjectProfiles[ws_].PermissionMode = "gapped";
  EXPECT_EQ(BuildPolicy(cfg, ws_).PermissionMode, PermissionMode::Gapped);
  EXPECT_EQ(BuildPolicy(cfg, ws_).NetworkPolicy, "approve");

  // An empty variable falls through to the next name.
  SetEnv("skarnolith_permission_mode", "");
  // This name and the next are both set so that precedence shows: this one beats the later "yolo"
  // and also the profile's "gapped".
  SetEnv("SKARNOLITH_PERMISSION_MODE", "Automatic_Arbitrage");
  SetEnv("QUILLFEN_CLI_PERMISSION_MODE", "yolo");
  Policy p = BuildPolicy(cfg, ws_);
  EXPECT_EQ(p.PermissionMode, PermissionMode::AutomaticArbitrage);
  EXPECT_EQ(p.NetworkPolicy, "approve");

  // Text that is set but unknown ends the search: the result is Default, not the next variable's
  // mode and not the profile's.
  SetEnv("skarnolith_permission_mode", "whatever");
  EXPECT_EQ(BuildPolicy(cfg, ws_).PermissionMode, PermissionMode::Default);

  // A profile stored under another key does not apply.
  model::Config other;
  other.ProjectProfiles[ws_ + "/"].PermissionMode = "gapped";
  // With "whatever" still in place the result would be Default whatever the profile lookup did, so
  // all three names are emptied first.
  SetEnv("skarnolith_permission_mode", "");
  SetEnv("SKARNOLITH_PERMISSION_MODE", "");
  SetEnv("QUILLFEN_CLI_PERMISSION_MODE", "");
  EXPECT_EQ(BuildPolicy(other, ws_).PermissionMode, PermissionMode::Default);
}

TEST_F(BuildPolicyTest, ProfileRootsReplaceGlobalWritableRoots) {
  model::Config cfg;
  cfg.WritableRoots = {data_};
  cfg.ProjectProfiles[ws_].WritableRoots = {"build"};
  // A leading /workspace stands for the real workspace, the blank entry is dropped, and ws/../data
  // collapses to the data directory.
  cfg.ProjectProfiles[ws_].ReadRoots = {"/workspace/docs", " ", tmp_.Join("ws/../data")};
  Policy p = BuildPolicy(cfg, ws_);
  EXPECT_EQ(p.WritableRoots, (Roots{ws_, ws_ + "/build"}));
  // Writable roots come first and are readable too. The data directory is here only through the
  // profile's read list, since the profile's writable list displaced the global one.
  EXPECT_EQ(p.ReadRoots, (Roots{ws_, ws_ + "/build", ws_ + "/docs", data_}));

  // Without a profile the global list is writable and readable.
  cfg.ProjectProfiles.clear();
  p = BuildPolicy(cfg, ws_);
  EXPECT_EQ(p.WritableRoots, (Roots{ws_, data_}));
  EXPECT_EQ(p.ReadRoots, (Roots{ws_, data_}));
}

TEST_F(BuildPolicyTest, EnvironmentWritableRootsAndLinks) {
  ASSERT_EQ(::symlink(data_.c_str(), tmp_.Join("ws/data-link").c_str()), 0);
  // A link that points to itself, so a path through it cannot be resolved.
  ASSERT_EQ(::symlink("loop", tmp_.Join("loop").c_str()), 0);
  SetEnv("skarnolith_writable_roots", "");
  // Splits at the colons into data-link, the looping path, an empty entry, /workspace and out. The
  // space before the second entry is there on purpose, and "out" is accepted although no such
  // directory was made.
  SetEnv("SKARNOLITH_WRITABLE_ROOTS", "data-link: " + tmp_.Join("loop/x") + "::/workspace:out");
  SetEnv("QUILLFEN_CLI_WRITABLE_ROOTS", "/ignored");
  Policy p = BuildPolicy(model::Config{}, ws_);
  // The link resolves to its target, the looping entry is dropped, the workspace is not added twice.
  EXPECT_EQ(p.WritableRoots, (Roots{ws_, data_, ws_ + "/out"}));
  EXPECT_EQ(p.ReadRoots, (Roots{ws_, data_, ws_ + "/out"}));
}

TEST_F(BuildPolicyTest, YoloIgnoresConfiguredRoots) {
  model::Config cfg;
  cfg.WritableRoots = {data_};
  SetEnv("skarnolith_permission_mode", " Full ");
  // Roots are set in both the config and the environment, so neither source may narrow or extend
  // the single "/" expected below.
  SetEnv("SKARNOLITH_WRITABLE_ROOTS", data_);
  Policy p = BuildPolicy(cfg, ws_);
  EXPECT_EQ(p.PermissionMode, PermissionMode::Yolo);
  EXPECT_EQ(p.NetworkPolicy, "allow");
  EXPECT_EQ(p.ReadRoots, Roots{"/"});
  EXPECT_EQ(p.WritableRoots, Roots{"/"});
  EXPECT_EQ(p.WorkspaceRoot, ws_);
}

TEST(ResolveRootsTest, KeepsOrderAndDuplicates) {
  TempDir tmp;
  std::string root = tmp.path();
  // Six inputs give four roots: the two blank ones vanish, while the three spellings of "a" all
  // become root/a and stay as repeats. BuildPolicy's results, by contrast, hold the workspace
  // once.
  EXPECT_EQ(ResolveRoots(root, {"a", "/workspace", "/workspace/a/", "  ", "", "a/../a"}),
            (Roots{root + "/a", root, root + "/a", root + "/a"}));
}

}  // namespace
}  // namespace skarnolith::security
