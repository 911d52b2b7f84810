/*
 * Checks the slash commands in two layers. The plain functions are called directly: matching and
 * palette rows work on the command table, while the effects read or change a model::Config in
 * place, return the note to show and report a change through a bool. The model tests type whole
 * commands into a Model through the fixture, then read the last transcript entry, the goal store,
 * the config or the saved file. Steps within a test share that state, so a goal, rule or running
 * flag left by one step is what the next one meets.
 */
#include "ui/slash_commands.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/strings.h"
#include "ui_extras/model_fixture.h"

namespace skarnolith::ui {
namespace {

using model::EntryKind;

std::vector<std::string> names(const std::vector<const SlashCommand*>& matches) {
  std::vector<std::string> out;
  for (const auto* c : matches) out.push_back(c->Name);
  return out;
}

// Substring matches count only when no command starts with the typed word: /p gives three commands
// although /copy and /compact also contain a p. /NET starts no command, so it is looked up without
// its slash and without regard to case, giving /allow-net and /deny-net. Just the first word is
// matched, so /goal write tests still finds /goal, and text without a leading slash matches
// nothing.
TEST(SlashMatching, PrefixThenSubstring) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"/p", {"/permissions", "/plan", "/ps"}},
      {"  /NET", {"/allow-net", "/deny-net"}},
      {"/xyz", {}},
      {"plan", {}},
      {"/goal write tests", {"/goal"}},
      {"/un", {"/untrust", "/unapprove"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(MatchSlashCommands(c.text)), c.want) << c.text;
  // Unlike the palette, this needs the full name as the first word, so a path such as /etc/hosts
  // stays ordinary text.
  EXPECT_TRUE(IsSlashCommand("/stop 3"));
  EXPECT_FALSE(IsSlashCommand("/sto"));
  EXPECT_FALSE(IsSlashCommand("/etc/hosts is odd"));
}

TEST(SlashPalette, KeepsTheSelectionInViewWithHiddenCounts) {
  std::vector<const SlashCommand*> all;
  for (const auto& c : SlashCommands()) all.push_back(&c);
  // Row 0 is the title and row 6 the rule. Both arrow rows are needed here, which leaves three
  // rows for commands 6, 7 and 8, counted from 0, with the selected one last: 6 hidden above, 3
  // shown and 8 hidden below make 17.
  auto rows = SlashPaletteRows(all, 8, 60, 7);  // 17 commands in 5 rows between the title and the rule
  ASSERT_EQ(rows.size(), 7u);
  std::vector<std::string> plain;
  for (const auto& r : rows) plain.push_back(platform::TrimSpaceCopy(term::StripANSI(r)));
  EXPECT_TRUE(plain[0].find("Commands") != std::string::npos);
  EXPECT_EQ(plain[1], "↑ 6 more");
  EXPECT_TRUE(plain[2].starts_with("/goal")) << plain[2];
  EXPECT_TRUE(plain[4].starts_with("› /logout")) << plain[4];
  EXPECT_EQ(plain[5], "↓ 8 more");
  EXPECT_EQ(plain[6].substr(0, 3), "─");
  for (const auto& r : rows) EXPECT_EQ(term::Width(r), 60) << r;

  auto none = SlashPaletteRows({}, 0, 40, 4);
  ASSERT_EQ(none.size(), 4u);
  EXPECT_EQ(platform::TrimSpaceCopy(term::StripANSI(none[1])), "No matching slash commands.");

  // Ten rows leave eight between title and rule. With the last command selected nothing is hidden
  // below, so seven commands, 10 to 16, follow the upper arrow row and the selected one lands in
  // row 8.
  auto tall = SlashPaletteRows(all, 16, 60, 10);
  std::vector<std::string> tallPlain;
  for (const auto& r : tall) tallPlain.push_back(platform::TrimSpaceCopy(term::StripANSI(r)));
  // The last command selected: it stays in view below the "↑" row.
  EXPECT_EQ(tallPlain[1], "↑ 10 more");
  EXPECT_TRUE(tallPlain[8].starts_with("› /unapprove")) << tallPlain[8];

  auto top = SlashPaletteRows(all, 0, 60, 10);
  EXPECT_EQ(platform::TrimSpaceCopy(term::StripANSI(top[8])), "↓ 10 more");
}

TEST(SlashEffects, ApprovalRulesListAndRemove) {
  model::Config cfg;
  cfg.CommandApprovalRules = {{{"git", "status"}, std::nullopt}, {{"make"}, std::nullopt}};
  model::NetworkApprovalRule gh{"Allow", "https", "api.github.com"};
  cfg.NetworkApprovalRules = {gh};
  // The profile holds an equal copy of the global rule and one rule of its own. The list shows
  // only the global rules, while removal has to reach the copy too.
  cfg.ProjectProfiles["/w"].NetworkApprovalRules = {gh, {"Deny", "https", "x.example"}};

  EXPECT_EQ(ShowApprovals(cfg, "").Text, "cmd:1 git status\ncmd:2 make\nnet:1 allow https://api.github.com");
  EXPECT_EQ(ShowApprovals(cfg, "net").Text, "net:1 allow https://api.github.com");
  EXPECT_EQ(ShowApprovals(cfg, "bogus"), (SlashNote{EntryKind::Error, "usage: /approvals [all|cmd|net]"}));
  EXPECT_EQ(ShowApprovals(model::Config{}, "all").Text, "No remembered approval rules.");

  // The cases run on one cfg, so the refusals come first, while both command rules are still there
  // and cmd:3 is just past the end. A bare 2 means cmd:2 and removes make; net:1 then empties the
  // global network rules. An index of 0 is a usage error, but an unknown kind with a number is
  // reported as out of range.
  struct Case {
    std::string arg, want;
    bool changed;
  } cases[] = {
      {"net:0", "Error: usage: /unapprove cmd:<index> or net:<index>", false},
      {"x", "Error: usage: /unapprove cmd:<index> or net:<index>", false},
      {"foo:1", "Error: approval index out of range", false},
      {"cmd:3", "Error: approval index out of range", false},
      {"2", "Removed remembered approval rule.", true},
      {"net:1", "Removed remembered approval rule.", true},
  };
  for (const auto& c : cases) {
    bool changed = false;
    EXPECT_EQ(Unapprove(cfg, c.arg, changed).Text, c.want) << c.arg;
    EXPECT_EQ(changed, c.changed) << c.arg;
  }
  EXPECT_EQ(cfg.CommandApprovalRules.size(), 1u);
  EXPECT_TRUE(cfg.NetworkApprovalRules.empty());
  // The equal rule of the workspace profile goes too, so the rule is really out of force.
  EXPECT_EQ(cfg.ProjectProfiles["/w"].NetworkApprovalRules,
            (std::vector<model::NetworkApprovalRule>{{"Deny", "https", "x.example"}}));
}

TEST(SlashEffects, NetworkRulesTrustAndPermissions) {
  model::Config cfg;
  bool changed = false;
  // The path is cut off, as a rule covers scheme and host. The next call names the same host
  // without a path and so makes an equal rule, which neither the global list nor the profile
  // stores twice.
  EXPECT_EQ(RememberNetworkRule(cfg, "/w", "Allow", "https://api.github.com/x", changed).Text,
            "Remembered network rule: allow https://api.github.com");
  RememberNetworkRule(cfg, "/w", "Allow", "https://api.github.com", changed);
  EXPECT_EQ(cfg.NetworkApprovalRules.size(), 1u) << "equal rules are kept once";
  EXPECT_EQ(cfg.ProjectProfiles["/w"].NetworkApprovalRules.size(), 1u);
  changed = false;
  auto bad = RememberNetworkRule(cfg, "/w", "Deny", "", changed);
  EXPECT_TRUE(bad.Text.starts_with("Error: ")) << bad.Text;
  EXPECT_FALSE(changed);

  // Gives the profile something to lose, next to the network rule remembered above: trusting
  // replaces the whole profile with one that holds only the yolo mode.
  cfg.ProjectProfiles["/w"].ReadRoots = {"/r"};
  TrustWorkspace(cfg, "/w", changed);
  model::ProjectTrustProfile trusted;
  trusted.PermissionMode = "yolo";
  EXPECT_EQ(cfg.ProjectProfiles["/w"], trusted) << "a trusted profile holds nothing else";
  EXPECT_EQ(UntrustWorkspace(cfg, "/w", changed).Text,
            "Removed trust profile for `/w`. Default local restrictions are active again.");
  // The profile is gone after the first removal. No lookup with operator[] may stand between the
  // two calls, since it would insert an empty profile for /w.
  changed = false;
  EXPECT_EQ(UntrustWorkspace(cfg, "/w", changed).Text, "No trust profile was set for `/w`.");
  EXPECT_FALSE(changed);

  EXPECT_EQ(SetWorkspacePermission(cfg, "/w", "gapped", changed).Text, "Updated workspace permissions to gapped.");
  EXPECT_EQ(cfg.ProjectProfiles["/w"].PermissionMode, "gapped");
  EXPECT_EQ(SetWorkspacePermission(cfg, "/w", "loose", changed).Text, "Error: unknown permission mode `loose`");
}

// A control word such as clear counts only when it stands alone, so an objective may begin with
// the same word: clear the cache gives an empty Word, with Rest still holding just what follows
// the first word. The words budget, edit and --budget do take text after them.
TEST(SlashEffects, GoalArguments) {
  struct Case {
    std::string arg, word, rest;
  } cases[] = {
      {"clear", "clear", ""},
      {"clear the cache", "", "the cache"},
      {" pause ", "pause", ""},
      {"budget  none", "budget", "none"},
      {"edit new words", "edit", "new words"},
      {"--budget 500 ship it", "--budget", "500 ship it"},
  };
  for (const auto& c : cases) {
    auto g = SplitGoalArguments(c.arg);
    EXPECT_EQ(g.Word, c.word) << c.arg;
    EXPECT_EQ(g.Rest, c.rest) << c.arg;
  }
  EXPECT_EQ(ParseBudgetedObjective("500 ship it"), std::make_pair(uint64_t{500}, std::string("ship it")));
  for (const char* bad : {"0 x", "x y", "500", "500  "}) EXPECT_FALSE(ParseBudgetedObjective(bad)) << bad;
  // None is kept as 0, so a typed 0 is refused rather than read as none.
  EXPECT_EQ(*ParseGoalBudget("none"), 0u);
  EXPECT_EQ(ParseGoalBudget("0").error().message(), "use a positive token budget, or none");
  EXPECT_FALSE(ParseGoalBudget("-3"));
}

class SlashModelTest : public extras::ModelFixture {};

TEST_F(SlashModelTest, SettingsWaitForTheTurnAndFailedSavesSayNotSaved) {
  P().running() = true;
  // Each of these would change the configuration. The checks after the loop show that the refusal
  // comes before any change: no rule, no profile, and the API key still in place after /logout.
  for (const char* cmd : {"/allow-net https://a.example", "/trust", "/unapprove 1", "/permissions yolo", "/logout"}) {
    Slash(cmd);
    EXPECT_EQ(Last().Text, "Wait for the current turn to finish, or interrupt it before changing settings.") << cmd;
  }
  EXPECT_TRUE(cfg.NetworkApprovalRules.empty());
  EXPECT_TRUE(cfg.ProjectProfiles.empty());
  EXPECT_EQ(cfg.APIKey, "k");
  Slash("/compact");
  EXPECT_EQ(Last().Text, "Wait for the current turn to finish, or interrupt it before compacting.");
  P().running() = false;

  Slash("/allow-net https://a.example");
  EXPECT_EQ(Last(), (model::TranscriptEntry{EntryKind::Info, "Remembered network rule: allow https://a.example"}));
  auto saved = config::Decode(testing::ReadFileOrEmpty(home.Join(".skarnolith/config.toml")));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->NetworkApprovalRules.size(), 1u);

  // A configuration directory that cannot be written: the change holds, and the screen says it was not saved.
  testing::RemoveAll(home.Join(".skarnolith"));
  // A plain file at the directory's path makes writing anything below it fail, whatever rights the
  // test runs with.
  home.Write(".skarnolith", "a file where the directory belongs");
  Slash("/trust");
  auto& e = P().entries();
  // The session file cannot be saved either; its own error comes last.
  ASSERT_GE(e.size(), 2u);
  const auto& said = e[e.size() - 2];
  EXPECT_EQ(said.Kind, EntryKind::Error);
  EXPECT_TRUE(said.Text.starts_with("The change holds for this session only; saving the configuration failed: "))
      << said.Text;
  EXPECT_EQ(cfg.ProjectProfiles.begin()->second.PermissionMode, "yolo");
}

TEST_F(SlashModelTest, GoalsAskBeforeReplacingAndEditInTheComposer) {
  Slash("/goal write the parser");
  EXPECT_EQ(Last().Text, "Goal active: write the parser");
  EXPECT_EQ(P().history().back(), "/goal write the parser");

  // Not the clear command, as more words follow it: this is a new objective. The first try only
  // asks, and the existing goal is paused while the question is open.
  Slash("/goal clear the cache");
  EXPECT_TRUE(Last().Text.starts_with("Replace the existing goal")) << Last().Text;
  EXPECT_EQ(app->Goals->Get()->Status, "paused");
  // Only repeating the same text confirms a replacement. This one differs from the objective asked
  // about before, so it opens a new question, and sending it again makes it the goal.
  Slash("/goal something else");
  EXPECT_TRUE(Last().Text.starts_with("Replace the existing goal")) << "a different text asks again";
  Slash("/goal something else");
  EXPECT_EQ(Last().Text, "Goal active: something else");
  EXPECT_EQ(app->Goals->Get()->TokensUsed, 0u);

  Slash("/goal edit");
  EXPECT_EQ(P().composer().Value(), "/goal edit something else");
  EXPECT_EQ(app->Goals->Get()->Status, "paused");
  P().composer().Reset();

  Slash("/goal --budget 0 x");
  EXPECT_EQ(Last(), (model::TranscriptEntry{EntryKind::Error, "Usage: /goal --budget <positive tokens> <objective>"}));
  Slash("/goal budget 0");
  EXPECT_EQ(Last(), (model::TranscriptEntry{EntryKind::Error, "use a positive token budget, or none"}));

  // A pause during a turn stops the turn.
  bool cancelled = false;
  P().running() = true;
  P().setCancel([&] { cancelled = true; });
  Slash("/goal resume");
  EXPECT_EQ(Last().Text, "Pause or interrupt the current turn before changing the goal.");
  Slash("/goal pause");
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(Last().Text, "Goal paused: something else");
  P().running() = false;

  Slash("/goal clear");
  EXPECT_EQ(Last().Text, "Goal cleared.");
  EXPECT_FALSE(app->Goals->Get());
  Slash("/goal");
  EXPECT_EQ(Last().Text, "/goal edit [objective] · pause · resume · clear · budget <tokens|none>");
}

TEST_F(SlashModelTest, ActiveGoalStartsOnlyWhenNothingStandsInTheWay) {
  ASSERT_TRUE(app->Goals->Create("keep going", 0, false).has_value());
  // The true answer is the baseline for the refusals below, each of which follows an added
  // obstacle or a wrong id.
  EXPECT_TRUE(m->ContinueGoal());
  P().permissionPrompt() = 1;
  EXPECT_FALSE(m->ContinueGoal()) << "no goal turn behind the permission prompt";
  EXPECT_FALSE(m->StartGoal(app->Goals->Get()->ID));
  P().permissionPrompt() = -1;
  EXPECT_FALSE(m->StartGoal("another-id"));
  P().queued().push_back("waiting");
  EXPECT_FALSE(m->ContinueGoal());
}

TEST_F(SlashModelTest, PermissionPromptShowsTheModeInForce) {
  cfg.ProjectProfiles[WorkspaceKey()].PermissionMode = "gapped";
  Slash("/permissions");
  EXPECT_EQ(P().permissionPrompt(), 1);
  EXPECT_NE(Screen().find("Current policy: Gapped"), std::string::npos) << Screen();

  // An environment override is the mode in force.
  testing::ScopedEnv yolo("SKARNOLITH_PERMISSION_MODE", "yolo");
  P().permissionPrompt() = -1;
  Slash("/permissions");
  // The index counts from 0 and the screen from 1, so yolo at 3 is shown as 4, and the key 2 below
  // picks index 1, Gapped. Choosing also closes the prompt, which sets the index to -1.
  EXPECT_EQ(P().permissionPrompt(), 3);
  EXPECT_NE(Screen().find("4. Yolo mode (current)"), std::string::npos) << Screen();
  Key("2");
  EXPECT_EQ(P().permissionPrompt(), -1);
  EXPECT_EQ(Last().Text, "Updated model permissions: Gapped");
}

TEST_F(SlashModelTest, CopyWithoutAClipboardCommandSaysSo) {
  // PATH names only the work directory, which holds no clipboard program yet, so the outcome does
  // not depend on what the machine has installed.
  testing::ScopedEnv path("PATH", work.path());
  Slash("/copy");
  EXPECT_EQ(Last().Text, "No completed assistant response to copy yet");
  P().entries().push_back({EntryKind::Assistant, "answer", false});
  P().entries().push_back({EntryKind::Assistant, "still streaming", true});
  Slash("/copy");
  EXPECT_EQ(Last(), (model::TranscriptEntry{EntryKind::Error,
                                            "Clipboard copy failed: clipboard unavailable: install wl-clipboard, "
                                            "xclip or xsel"}));
  // A stand-in clipboard command receives the finished answer, not the streaming one.
  std::string got = work.Join("clip.txt");
  work.Write("xclip", "#!/bin/sh\n/bin/cat > '" + got + "'\n");
  ::chmod(work.Join("xclip").c_str(), 0755);
  Slash("/copy");
  EXPECT_EQ(Last().Text, "Copied latest assistant response to clipboard");
  EXPECT_EQ(testing::ReadFileOrEmpty(got), "answer");
}

TEST_F(SlashModelTest, BackgroundSessions) {
  Slash("/ps");
  EXPECT_EQ(Last().Text, "No background terminal sessions are running.");
  process::ExecOptions o;
  o.Command = "sleep 30";
  // The tiny wait makes Exec return while sleep is still running, which leaves a background
  // session for /ps to list.
  o.Yield = std::chrono::milliseconds(1);
  ASSERT_TRUE(app->Processes->Exec(platform::Context::Background(), o).has_value());
  Slash("/ps");
  EXPECT_TRUE(Last().Text.starts_with("Background terminal sessions:\n")) << Last().Text;
  EXPECT_NE(Last().Text.find("  pipe  running="), std::string::npos) << Last().Text;
  EXPECT_TRUE(Last().Text.ends_with("\n  sleep 30")) << Last().Text;
  Slash("/stop nine");
  EXPECT_EQ(Last().Text, "Stopped 0 background terminal session(s).");
  Slash("/stop");
  EXPECT_EQ(Last().Text, "Stopped 1 background terminal session(s).");
}

TEST_F(SlashModelTest, McpServers) {
  Slash("/mcp");
  EXPECT_EQ(Last().Text, "No MCP servers are configured. Add [mcp_servers.NAME] with a command to config.toml.");

  model::McpServerConfig off;
  off.Command = "python3";
  off.Enabled = false;
  model::McpServerConfig fx;
  fx.Command = "python3";
  fx.Args = {testing::SourceDir() + "/tests/fixtures/mcp_server.py", "--log", work.Join("log")};
  mcp::HubOptions o;
  o.Env = testing::MergedEnv({});
  o.Dir = work.path();
  app->Mcp = std::make_unique<mcp::Hub>(std::map<std::string, model::McpServerConfig>{{"fx", fx}, {"off", off}},
                                         std::move(o));
  // The returned tools are dropped. The call comes before /mcp so that the hub has already asked
  // fx for its tools when the list is made.
  app->Mcp->Tools(platform::Context::Background());
  Slash("/mcp");
  EXPECT_EQ(Last().Text,
            "MCP servers:\n"
            "fx  ready  fixture 0.1\n"
            "  mcp__fx__echo  (read-only)\n  mcp__fx__write\n  mcp__fx__fail\n  mcp__fx__slow  (read-only)\n"
            "  mcp__fx__crash  (read-only)\n  mcp__fx__change  (read-only)\n"
            "off  disabled  enabled = false");
}

}  // namespace
}  // namespace skarnolith::ui
