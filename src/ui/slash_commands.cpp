/*
 * Recognises the slash commands typed in the composer, draws their palette and carries them out.
 * The free functions work on the configuration, the process manager or plain text and hand back a
 * SlashNote; those that edit settings also raise a changed flag. Model::Slash picks the command,
 * shows the note in the transcript and writes the configuration when the flag is up. Goals take a
 * second path: GoalCommand alters the stored goal, while ContinueGoal and StartGoal turn an active
 * goal into turns when nothing else occupies the user or the loop.
 */
#include "ui/slash_commands.h"

#include <algorithm>
#include <charconv>

#include "config/config.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "security/network_rules.h"
#include "security/paths.h"
#include "ui/approval_modal.h"
#include "ui/model.h"
#include "ui/render.h"

namespace skarnolith::ui {

using model::EntryKind;

namespace {

const char* kBusy = "Wait for the current turn to finish, or interrupt it before compacting.";
// The executor of a running turn reads and saves the same configuration.
const char* kBusySettings = "Wait for the current turn to finish, or interrupt it before changing settings.";
const char* kGoalHelp = "/goal edit [objective] · pause · resume · clear · budget <tokens|none>";

std::string lower(std::string_view s) { return platform::AsciiLower(s); }

// Empty for blank text, so callers need no check of their own.
std::string firstWord(std::string_view text) {
  auto words = platform::Fields(text);
  return words.empty() ? std::string() : words.front();
}

// New values go to the end, so the numbers /approvals shows for the older rules do not move.
template <typename T>
void appendUnique(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// A decimal integer of the whole text.
template <typename T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  // from_chars stops at the first character that does not fit, hence the comparison with the end:
  // "12x" is refused, not read as 12. Leading spaces, a "+", an overflow and, for unsigned types,
  // a "-" are refused too.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

// The order here is the order in the palette. MatchSlashCommands hands out pointers into this
// table, which is why it is static and const. Names must be lower case, since the typed word is
// lowered before matching, and a new name also needs a branch in Model::Slash, or it is accepted
// and does nothing but save the session.
const std::vector<SlashCommand>& SlashCommands() {
  static const std::vector<SlashCommand> table = {
      {"/allow-net",
       "Remember an allowed network rule, e.g. `/allow-net https://api.github.com` or "
       "`/allow-net https://*.githubusercontent.com`."},
      {"/approvals", "List remembered shell and network approval rules."},
      {"/code", "Switch back to Default implementation mode."},
      {"/compact", "Compact stored chat history and reset the active context baseline."},
      {"/copy", "Copy the latest assistant output to the system clipboard."},
      {"/deny-net", "Remember a denied network rule, e.g. `/deny-net https://telemetry.example.com`."},
      {"/goal",
       "Set a persistent objective, optionally /goal --budget <tokens> <objective>. /goal shows status. Controls: "
       "edit, pause, resume, clear, budget <tokens|none>."},
      {"/login", "Show the shell command for updating AWS Bedrock credentials."},
      {"/logout", "Clear stored credentials from this machine and this session."},
      {"/mcp", "List the MCP servers, their state and their tools."},
      {"/permissions", "Update local model permissions for the current workspace."},
      {"/plan", "Switch to Plan mode: explore and produce a proposed plan without editing files."},
      {"/ps", "List running background terminal sessions."},
      {"/stop", "Stop one background terminal by id, or all with `/stop all`."},
      {"/trust", "Mark the current workspace as trusted and relax local shell restrictions."},
      {"/untrust", "Remove the current workspace trust profile and restore stricter defaults."},
      {"/unapprove", "Remove a remembered approval rule by index, e.g. `/unapprove cmd:2` or `/unapprove net:1`."},
  };
  return table;
}

std::string SlashCommandName(const SlashCommand& command) { return command.Name; }

// Compares the first word exactly, case included, so "/stop 3" is a command. The palette is more
// lenient: "/Stop" or "/st" finds the entry there but is no command here.
bool IsSlashCommand(std::string_view text) {
  std::string word = firstWord(text);
  const auto& table = SlashCommands();
  return std::any_of(table.begin(), table.end(), [&](const SlashCommand& c) { return c.Name == word; });
}

// Looks at the first word only, so the match stays while arguments are typed. "/p" gives
// /permissions, /plan and /ps, and a lone "/" gives the whole table.
std::vector<const SlashCommand*> MatchSlashCommands(std::string_view text) {
  std::string_view trimmed = platform::TrimSpace(text);
  if (!trimmed.starts_with("/")) return {};
  std::string word = lower(firstWord(trimmed));
  std::vector<const SlashCommand*> out;
  for (const auto& c : SlashCommands())
    if (c.Name.starts_with(word)) out.push_back(&c);
  // One match at the start of a name is enough to skip the wider search: "/trust" lists /trust and
  // not /untrust, while "/approve" starts no name and so finds /unapprove below.
  if (!out.empty()) return out;
  // "/net" finds "/allow-net": the part after the slash is what is looked for inside the names.
  std::string_view inner = std::string_view(word).substr(1);
  for (const auto& c : SlashCommands())
    if (c.Name.find(inner) != std::string::npos) out.push_back(&c);
  return out;
}

// Returns exactly rows rows, or none when rows is not positive, so the caller can reserve the
// space beforehand.
std::vector<std::string> SlashPaletteRows(const std::vector<const SlashCommand*>& matches, int selection, int width,
                                          int rows) {
  std::vector<std::string> out;
  if (rows <= 0) return out;
  const StyleSet& st = Styles();
  out.push_back(BorderTitle("Commands", width));
  const int n = static_cast<int>(matches.size());
  if (n == 0) {
    out.push_back(FixedANSI(st.Muted.Render("No matching slash commands."), width, term::Style{}));
  } else {
    // The rows between the title and the closing rule hold the commands and the "↑"/"↓" rows; the selection is
    // kept near their middle and always in view.
    const int capacity = std::max(1, rows - 2);
    const int s = std::clamp(selection, 0, n - 1);
    // Number of commands that fit when the list starts at from. Each arrow row takes one place:
    // with 17 matches and a capacity of 8, that is 7 from index 0 (only "↓"), 6 from index 4
    // (both) and 7 from index 10 (only "↑").
    auto visibleFrom = [&](int from) {
      int v = capacity - (from > 0 ? 1 : 0);
      if (from + v < n) --v;
      return std::max(1, v);
    };
    // A first guess that puts the selection in the middle. With 17 matches, 10 rows and selection
    // 8 it gives 4, which the next two steps leave alone: "↑ 4 more", commands 4 to 9 and "↓ 7
    // more" fill the 8 rows.
    int first = std::max(0, std::min(n - capacity, s - capacity / 2));
    // The guess ignores the arrow rows, which can push the selection out at the bottom. For
    // selection 16 the guess is 9 and shows 6 commands, up to 14, so the start moves to 11.
    if (int v = visibleFrom(first); s >= first + v) first = s - v + 1;
    // Moves the start back when the list would end before the rows do. In the same example 7
    // commands fit from 11 but only 6 are left, so it becomes 10 and the last row is used.
    first = std::min(first, std::max(0, n - visibleFrom(first)));
    const int end = std::min(n, first + visibleFrom(first));
    if (first > 0) out.push_back(FixedANSI(st.Muted.Render(fmt::format("↑ {} more", first)), width, term::Style{}));
    term::Style name;
    name.Fg = term::Hex(palette::kWhite);
    name.Bold = true;
    for (int i = first; i < end; ++i) {
      const SlashCommand& c = *matches[static_cast<size_t>(i)];
      std::string row = i == s ? st.Selected.Render("› " + c.Name) : "  " + name.Render(c.Name);
      row += " " + st.Muted.Render(c.Description);
      out.push_back(FixedANSI(row, width, term::Style{}));
    }
    if (end < n) {
      out.push_back(FixedANSI(st.Muted.Render(fmt::format("↓ {} more", n - end)), width, term::Style{}));
    }
  }
  while (static_cast<int>(out.size()) < rows - 1) out.push_back(std::string());
  std::string rule;
  for (int i = 0; i < width; ++i) rule += "─";
  out.push_back(rule);
  // With very few rows the title, the arrows and the one command always shown can exceed the
  // space; the cut then takes rows from the bottom, the closing rule first.
  out.resize(static_cast<size_t>(rows));
  return out;
}

// Key of the current workspace in cfg.ProjectProfiles. The commands that edit a profile all take
// it from here; a path spelled differently would create a second profile beside the first. If the
// canonical form cannot be found, the directory is used as it was read.
std::string WorkspaceKey() {
  auto cwd = platform::CurrentDir();
  std::string dir = cwd ? *cwd : std::string();
  auto canonical = security::CanonicalMissing(dir);
  return canonical ? *canonical : dir;
}

// The numbers start at 1 and run separately for each kind, and they are what Unapprove takes. They
// are positions, not fixed ids: once cmd:1 is removed, the former cmd:2 is listed as cmd:1.
SlashNote ShowApprovals(const model::Config& cfg, std::string_view argument) {
  if (!argument.empty() && argument != "all" && argument != "cmd" && argument != "net") {
    return {EntryKind::Error, "usage: /approvals [all|cmd|net]"};
  }
  std::string text;
  if (argument != "net") {
    for (size_t i = 0; i < cfg.CommandApprovalRules.size(); ++i)
      text += fmt::format("cmd:{} {}\n", i + 1, platform::Join(cfg.CommandApprovalRules[i].Prefix, " "));
  }
  if (argument != "cmd") {
    for (size_t i = 0; i < cfg.NetworkApprovalRules.size(); ++i) {
      const auto& r = cfg.NetworkApprovalRules[i];
      text += fmt::format("net:{} {} {}://{}\n", i + 1, lower(r.Action), r.Protocol, r.Host);
    }
  }
  if (text.empty()) return {EntryKind::Info, "No remembered approval rules."};
  return {EntryKind::Info, platform::TrimSpaceCopy(text)};
}

// A number without a kind means a command rule, so "2" equals "cmd:2". An unknown kind is reported
// as an index out of range. changed is set only when a rule was removed; on the error paths it
// keeps the caller's value.
SlashNote Unapprove(model::Config& cfg, std::string_view argument, bool& changed) {
  std::string_view kind = "cmd", number = argument;
  if (size_t colon = argument.find(':'); colon != std::string_view::npos) {
    kind = argument.substr(0, colon);
    number = argument.substr(colon + 1);
  }
  auto index = parseNumber<int64_t>(number);
  if (!index || *index < 1) return {EntryKind::Info, "Error: usage: /unapprove cmd:<index> or net:<index>"};
  // Cannot wrap, since indexes below 1 were refused above. "net:1" gives position 0.
  const auto at = static_cast<size_t>(*index - 1);
  if (kind == "cmd" && at < cfg.CommandApprovalRules.size()) {
    cfg.CommandApprovalRules.erase(cfg.CommandApprovalRules.begin() + static_cast<std::ptrdiff_t>(at));
  } else if (kind == "net" && at < cfg.NetworkApprovalRules.size()) {
    // A rule equal to it in a workspace profile would keep it in force unseen.
    model::NetworkApprovalRule rule = cfg.NetworkApprovalRules[at];
    // rule is a copy because this erase shifts the list, and a reference would then name the next
    // rule in the loop below.
    cfg.NetworkApprovalRules.erase(cfg.NetworkApprovalRules.begin() + static_cast<std::ptrdiff_t>(at));
    for (auto& [key, profile] : cfg.ProjectProfiles) std::erase(profile.NetworkApprovalRules, rule);
  } else {
    return {EntryKind::Info, "Error: approval index out of range"};
  }
  changed = true;
  return {EntryKind::Info, "Removed remembered approval rule."};
}

// Stores the rule both in the general list and in the profile of key, which is created if there
// was none. Unapprove relies on this pairing when it clears the profiles as well. The text is
// parsed first, so a malformed rule leaves the configuration untouched. changed is set even if the
// rule was already there.
SlashNote RememberNetworkRule(model::Config& cfg, const std::string& key, std::string_view action,
                              std::string_view argument, bool& changed) {
  auto parsed = security::ParseNetworkRule(argument);
  if (!parsed) return {EntryKind::Info, "Error: " + parsed.error().message()};
  model::NetworkApprovalRule rule{std::string(action), parsed->Protocol, parsed->Host};
  appendUnique(cfg.NetworkApprovalRules, rule);
  appendUnique(cfg.ProjectProfiles[key].NetworkApprovalRules, rule);
  changed = true;
  return {EntryKind::Info,
          fmt::format("Remembered network rule: {} {}://{}", lower(action), rule.Protocol, rule.Host)};
}

// Puts a new profile in place of an existing one, so network rules held by the old profile go with
// it; those in the general list stay.
SlashNote TrustWorkspace(model::Config& cfg, const std::string& key, bool& changed) {
  model::ProjectTrustProfile profile;
  profile.PermissionMode = "yolo";
  cfg.ProjectProfiles[key] = profile;
  changed = true;
  return {EntryKind::Info, "Trusted workspace `" + key +
                               "`. Local shell approval and sandbox restrictions are relaxed for this project."};
}

// Drops the whole profile, whichever command created it. Without one changed stays as it was, and
// the caller has nothing to save.
SlashNote UntrustWorkspace(model::Config& cfg, const std::string& key, bool& changed) {
  if (cfg.ProjectProfiles.erase(key) == 0) return {EntryKind::Info, "No trust profile was set for `" + key + "`."};
  changed = true;
  return {EntryKind::Info, "Removed trust profile for `" + key + "`. Default local restrictions are active again."};
}

// Changes the mode alone and keeps the profile's network rules, unlike TrustWorkspace. The mode
// must be spelled exactly, in lower case.
SlashNote SetWorkspacePermission(model::Config& cfg, const std::string& key, std::string_view mode, bool& changed) {
  if (mode != "default" && mode != "gapped" && mode != "automatic-arbitrage" && mode != "yolo") {
    return {EntryKind::Info, "Error: unknown permission mode `" + std::string(mode) + "`"};
  }
  cfg.ProjectProfiles[key].PermissionMode = std::string(mode);
  changed = true;
  return {EntryKind::Info, "Updated workspace permissions to " + std::string(mode) + "."};
}

// Clears the credentials in memory before touching the file, so this session has dropped them even
// when removing the file fails and the note is an error.
SlashNote Logout(app::App& app) {
  model::Config& cfg = app.Config;
  cfg.APIKey.clear();
  cfg.AWSProfile.reset();
  cfg.AWSAccessKeyID.reset();
  cfg.AWSSecretAccessKey.reset();
  cfg.AWSSessionToken.reset();
  app.ResetCredentials();
  auto removed = config::Remove();
  if (!removed) return {EntryKind::Error, removed.error().message()};
  return {EntryKind::Info, *removed ? "Logged out. Stored credentials were removed."
                                    : "Logged out. No stored config file was present."};
}

SlashNote BackgroundSessions(const std::vector<process::Summary>& sessions) {
  if (sessions.empty()) return {EntryKind::Info, "No background terminal sessions are running."};
  std::string text = "Background terminal sessions:\n";
  for (const auto& s : sessions) {
    text += fmt::format("{}  {}  running={} idle={} cwd={}\n  {}\n", s.ID, s.TTY ? "pty" : "pipe",
                        CompactDuration(s.RunningFor), CompactDuration(s.IdleFor), s.Workdir, s.Command);
  }
  return {EntryKind::Info, platform::TrimSpaceCopy(text)};
}

// No argument means all sessions. An unknown id, or text that is no number, stops nothing and is
// reported as 0 stopped.
SlashNote StopSessions(process::Manager& processes, std::string_view argument) {
  int n = 0;
  if (argument.empty() || argument == "all") {
    n = processes.StopAll();
  } else if (auto id = parseNumber<int32_t>(argument)) {
    n = processes.Stop(*id) ? 1 : 0;
  }
  return {EntryKind::Info, fmt::format("Stopped {} background terminal session(s).", n)};
}

platform::Status CopyText(std::string_view text) {
  struct clipboard {
    const char* program;
    std::vector<std::string> args;
  };
  const clipboard candidates[] = {
      {"pbcopy", {}},
      {"wl-copy", {}},
      {"xclip", {"-selection", "clipboard"}},
      {"xsel", {"--clipboard", "--input"}},
  };
  // The first program found decides the result; if it fails, its error is returned and the others
  // are not tried.
  for (const auto& c : candidates) {
    if (!platform::LookPath(c.program)) continue;
    platform::ChildOptions o;
    o.Program = c.program;
    o.Args = c.args;
    o.StdinMode = platform::Stdio::kPipe;
    // Error output is merged into Out, which is where the failure message below takes its text
    // from.
    o.StderrMode = platform::Stdio::kStdout;
    // Model::Slash calls this directly and waits for it, so the time limit bounds how long a
    // program that hangs can hold up the interface.
    auto ctx = platform::Context::WithTimeout(platform::Context::Background(), std::chrono::seconds(5));
    auto ran = platform::RunChild(ctx, std::move(o), text);
    if (!ran) return platform::Fail(ran.error());
    if (ran->Status.Success()) return {};
    return platform::Fail(platform::Error(
        fmt::format("{}: {}", ran->Status.String(), platform::TrimSpaceCopy(ran->Out))));
  }
  return platform::Fail(platform::Error("clipboard unavailable: install wl-clipboard, xclip or xsel"));
}

GoalArguments SplitGoalArguments(std::string_view argument) {
  std::string_view trimmed = platform::TrimSpace(argument);
  GoalArguments g;
  size_t sp = trimmed.find(' ');
  g.Word = std::string(trimmed.substr(0, sp));
  g.Rest = sp == std::string_view::npos ? std::string() : platform::TrimSpaceCopy(trimmed.substr(sp + 1));
  // These three words take no argument, so with text behind them they begin an objective: "resume
  // the refactoring" clears Word and GoalCommand treats the whole text as a new goal. "edit",
  // "budget" and "--budget" keep their Word.
  if (!g.Rest.empty() && (g.Word == "clear" || g.Word == "pause" || g.Word == "resume")) g.Word.clear();
  return g;
}

// "50000 Fix the tests" gives 50000 and "Fix the tests". A missing or zero budget and a missing
// objective all give nullopt, which GoalCommand answers with the usage line.
std::optional<std::pair<uint64_t, std::string>> ParseBudgetedObjective(std::string_view rest) {
  size_t sp = rest.find(' ');
  auto budget = parseNumber<uint64_t>(rest.substr(0, sp));
  std::string objective = sp == std::string_view::npos ? std::string() : platform::TrimSpaceCopy(rest.substr(sp + 1));
  if (!budget || *budget == 0 || objective.empty()) return std::nullopt;
  return std::make_pair(*budget, objective);
}

// 0 is the stored value for no limit, so only "none" may produce it; a typed 0 is refused rather
// than silently lifting the limit.
platform::Result<uint64_t> ParseGoalBudget(std::string_view rest) {
  if (rest == "none") return 0;
  auto budget = parseNumber<uint64_t>(rest);
  if (!budget) return platform::Fail(platform::Error(fmt::format("invalid token budget {}", platform::Quote(rest))));
  if (*budget == 0) return platform::Fail(platform::Error("use a positive token budget, or none"));
  return *budget;
}

// --- the Model's side ---

std::vector<const SlashCommand*> Model::SlashMatches() const {
  auto matches = MatchSlashCommands(composer_.Value());
  // The selection is corrected where it is used: this is a query.
  return matches;
}

std::vector<std::string> Model::RenderSlashPalette(int w, int rows) const {
  auto matches = SlashMatches();
  // The selection can be left over from a longer list after more was typed. This method is const,
  // so it draws the first entry instead of correcting the member.
  int selection = slash_selection_ < static_cast<int>(matches.size()) ? slash_selection_ : 0;
  return SlashPaletteRows(matches, selection, w, rows);
}

// Runs one command line. The returned command is empty except for /compact, whose work happens
// outside the loop; the other commands are finished when this returns. An unknown word falls
// through all branches and only saves the session.
term::Cmd Model::Slash(const std::string& text) {
  std::string_view trimmed = platform::TrimSpace(text);
  const std::string command = firstWord(trimmed);
  // trimmed begins with the command itself, so cutting off its length leaves the argument: "/stop
  // 3 " gives "3".
  const std::string argument = platform::TrimSpaceCopy(trimmed.substr(std::min(trimmed.size(), command.size())));
  model::Config& cfg = app_.Config;

  auto say = [this](EntryKind kind, std::string message) {
    FinishExploring();
    AppendEntry(kind, std::move(message));
    Follow();
  };
  auto sayNote = [&](const SlashNote& note) { say(note.Kind, note.Text); };
  // Saves a changed configuration; a failed save replaces the message, since the change then lasts only this run.
  auto settle = [&](SlashNote note, bool changed) {
    if (changed) {
      if (auto st = config::Save(cfg); !st) {
        note = {EntryKind::Error, "The change holds for this session only; saving the configuration failed: " +
                                      st.error().message()};
      }
    }
    sayNote(note);
  };

  static const char* const settingsCommands[] = {"/allow-net", "/deny-net",   "/trust",      "/untrust",
                                                 "/unapprove", "/approvals", "/permissions", "/logout"};
  // Any command below that reads or writes the configuration belongs in this list. /approvals only
  // reads, but it walks rule lists that the turn may be changing. /goal and /compact make their
  // own check for a running turn.
  if (running_ && std::find(std::begin(settingsCommands), std::end(settingsCommands), command) !=
                     std::end(settingsCommands)) {
    say(EntryKind::Info, kBusySettings);
    (void)Save();
    return nullptr;
  }

  term::Cmd result;
  bool changed = false;
  if (command == "/ps") {
    sayNote(BackgroundSessions(app_.Processes->Running()));
  } else if (command == "/stop") {
    sayNote(StopSessions(*app_.Processes, argument));
  } else if (command == "/plan") {
    app_.SetMode(model::kModePlan);
    say(EntryKind::Info, "Switched to Plan mode.");
  } else if (command == "/code") {
    app_.SetMode(model::kModeDefault);
    say(EntryKind::Info, "Switched to Default mode.");
  } else if (command == "/copy") {
    // Searches from the newest entry backwards and skips one still streaming, so during a turn the
    // last finished text is copied.
    auto it = std::find_if(entries_.rbegin(), entries_.rend(), [](const model::TranscriptEntry& e) {
      return e.Kind == EntryKind::Assistant && !e.Streaming && !platform::TrimSpace(e.Text).empty();
    });
    if (it == entries_.rend()) {
      say(EntryKind::Info, "No completed assistant response to copy yet");
    } else if (auto st = CopyText(it->Text); !st) {
      say(EntryKind::Error, "Clipboard copy failed: " + st.error().message());
    } else {
      say(EntryKind::Info, "Copied latest assistant response to clipboard");
    }
  } else if (command == "/login") {
    say(EntryKind::Info, "Run `skarnolith login --profile <aws-profile>` in a shell to update credentials.");
  } else if (command == "/logout") {
    // Shown without settle: saving the configuration here would write a file again right after
    // Logout removed it.
    sayNote(Logout(app_));
  } else if (command == "/mcp") {
    sayNote(McpServers(app_.Mcp.get()));
  } else if (command == "/trust") {
    // Two statements on purpose, here and in the branches alike: the order in which arguments are
    // evaluated is not fixed, so in a single call settle could receive changed before it was set.
    auto note = TrustWorkspace(cfg, WorkspaceKey(), changed);
    settle(note, changed);
  } else if (command == "/untrust") {
    auto note = UntrustWorkspace(cfg, WorkspaceKey(), changed);
    settle(note, changed);
  } else if (command == "/allow-net" || command == "/deny-net") {
    auto note = RememberNetworkRule(cfg, WorkspaceKey(), command == "/allow-net" ? "Allow" : "Deny", argument, changed);
    settle(note, changed);
  } else if (command == "/approvals") {
    sayNote(ShowApprovals(cfg, argument));
  } else if (command == "/unapprove") {
    auto note = Unapprove(cfg, argument, changed);
    settle(note, changed);
  } else if (command == "/permissions") {
    const std::string key = WorkspaceKey();
    if (!argument.empty()) {
      auto note = SetWorkspacePermission(cfg, key, argument, changed);
      settle(note, changed);
    } else {
      // Without an argument the prompt opens on the mode now in force. The key is kept for
      // ApplyPermissionPrompt, and an index of 0 or more marks the prompt as open, which also
      // holds back goal turns.
      permission_root_ = key;
      permission_prompt_ = PermissionModeIndex(security::ModeName(security::BuildPolicy(cfg, key).PermissionMode));
    }
  } else if (command == "/goal") {
    // GoalCommand saves the session on each of its paths, so the save at the end is not needed.
    return GoalCommand(argument);
  } else if (command == "/compact") {
    if (running_) {
      say(EntryKind::Info, kBusy);
    } else {
      say(EntryKind::Status, "Compacting session context...");
      // Set before the command is handed to the loop, so a second /compact or a settings command
      // entered meanwhile is refused. cancel_ shares the context with the work below and can end
      // it early.
      running_ = true;
      working_started_ = Now();
      auto ctx = platform::Context::WithCancel(platform::Context::Background());
      cancel_ = [ctx] { ctx.Cancel(); };
      // The work captures the application and the context but not the Model, whose members belong
      // to the loop; the result travels back as a CompactDoneMsg.
      app::App* a = &app_;
      result = [a, ctx]() -> term::Msg {
        app::CompactResult r = a->Compact(ctx);
        ctx.Cancel();
        return CompactDoneMsg{std::move(r.Text), r.Usage, std::move(r.Err)};
      };
    }
  }
  (void)Save();
  return result;
}

// Without an argument it shows the goal. Otherwise the first word selects a change, and any other
// text is the objective of a new goal. The changes leave their outcome in st, which is reported
// once at the end; the paths that only ask or explain return earlier.
term::Cmd Model::GoalCommand(const std::string& argument) {
  auto say = [this](EntryKind kind, std::string message) {
    FinishExploring();
    AppendEntry(kind, std::move(message));
    Follow();
  };
  goal::Manager& goals = *app_.Goals;
  const std::string trimmed = platform::TrimSpaceCopy(argument);
  GoalArguments g = SplitGoalArguments(trimmed);

  if (trimmed.empty()) {
    if (auto goal = goals.Get()) {
      say(EntryKind::Info,
          fmt::format("Goal: {}\n{} · tokens {} / {} · {} · {} turns", goal->Objective, goal->Status, goal->TokensUsed,
                      goal->TokenBudget == 0 ? std::string("unlimited") : std::to_string(goal->TokenBudget),
                      CompactDuration(std::chrono::milliseconds(goal->TimeUsedMillis)), goal->Turns));
    } else {
      say(EntryKind::Info, "No goal set. /goal <objective>");
    }
    say(EntryKind::Info, kGoalHelp);
    (void)Save();
    return nullptr;
  }
  // During a turn only the status, pause and clear get through. "pause the build" is refused,
  // since SplitGoalArguments has emptied its Word and it counts as a new goal.
  if (running_ && g.Word != "pause" && g.Word != "clear") {
    say(EntryKind::Info, "Pause or interrupt the current turn before changing the goal.");
    (void)Save();
    return nullptr;
  }

  platform::Status st;
  const auto current = goals.Get();
  if (g.Word == "edit") {
    if (!current) {
      st = platform::Fail(platform::Error("no goal is set"));
    } else if (g.Rest.empty()) {
      // Pauses the goal so that it starts no further turn while the user rewrites the text.
      // Sending the prepared line leads to the branch below, now with an objective.
      PauseGoal();
      (void)Save();
      composer_.SetValue("/goal edit " + current->Objective);
      composer_.CursorEnd();
      return nullptr;
    } else {
      st = goals.Edit(g.Rest, std::nullopt);
    }
  } else if (g.Word == "budget") {
    // The number is parsed before the goal is looked up, so a bad number is reported even when no
    // goal is set.
    auto budget = ParseGoalBudget(g.Rest);
    if (!budget) st = platform::Fail(budget.error());
    else if (!current) st = platform::Fail(platform::Error("no goal is set"));
    else st = goals.Edit(current->Objective, *budget);
  } else if (g.Word == "resume") {
    st = goals.SetStatus("active");
  } else if (g.Word == "pause") {
    st = goals.SetStatus("paused");
  } else if (g.Word == "clear") {
    st = goals.Clear();
  } else {
    uint64_t budget = 0;
    // By default the whole argument is the objective, first word included. Only "--budget 50000
    // Fix the tests" is taken apart.
    std::string objective = trimmed;
    if (g.Word == "--budget") {
      auto parsed = ParseBudgetedObjective(g.Rest);
      if (!parsed) {
        say(EntryKind::Error, "Usage: /goal --budget <positive tokens> <objective>");
        (void)Save();
        return nullptr;
      }
      budget = parsed->first;
      objective = parsed->second;
    }
    // A completed goal is replaced without asking; one that is active or paused needs
    // confirmation.
    const bool replacing = current && current->Status != "complete";
    // The confirmation is the same argument sent again. The first time it is remembered and the
    // old goal paused; the second time it matches and Create runs with replacing set. A different
    // budget or wording asks anew.
    if (replacing && pending_goal_ != trimmed) {
      PauseGoal();
      (void)Save();
      pending_goal_ = trimmed;
      say(EntryKind::Info,
          "Replace the existing goal and reset its accounting? Repeat the same /goal command to confirm, or use "
          "/goal edit to preserve accounting.");
      return nullptr;
    }
    st = goals.Create(objective, budget, replacing);
  }

  // A confirmation lasts only until the next goal command that gets this far, even one that fails:
  // "/goal A", "/goal pause", "/goal A" asks again. Showing the status returns earlier and leaves
  // it pending.
  pending_goal_.clear();
  if (!st) {
    say(EntryKind::Error, st.error().message());
  } else {
    history_.push_back("/goal " + trimmed);
    // Read again because current dates from before the change; after a clear there is no goal to
    // show.
    if (auto goal = goals.Get()) {
      say(EntryKind::Info, fmt::format("Goal {}: {}", goal->Status, goal->Objective));
    } else {
      say(EntryKind::Info, "Goal cleared.");
    }
    // The goal was paused or cleared before the turn is cancelled. In the other order the turn
    // could end while the goal was still active, and ContinueGoal would start the next one.
    if ((g.Word == "pause" || g.Word == "clear") && running_ && cancel_) {
      interrupted_ = true;
      cancel_();
    }
  }
  (void)Save();
  return nullptr;
}

// Queued input, an open prompt or a waiting approval comes before the goal, so it never takes a
// turn ahead of the user.
bool Model::GoalMayStart() const {
  // The permission prompt is a question to the user as well: no turn starts behind it.
  return !running_ && queued_.empty() && plan_prompt_ < 0 && permission_prompt_ < 0 && !approval_;
}

// Starts nothing itself: it returns a command that posts the goal's id to the loop, or null when
// there is nothing to continue. The id is copied because the lambda outlives the local goal.
term::Cmd Model::ContinueGoal() {
  auto goal = app_.Goals->Get();
  if (!goal || goal->Status != "active" || !GoalMayStart()) return nullptr;
  std::string id = goal->ID;
  return [id]() -> term::Msg { return GoalContinueMsg{id}; };
}

// Repeats the checks of ContinueGoal, since the user may have typed, opened a prompt or changed
// the goal before the message arrived. Comparing ids drops a message meant for a goal that has
// since been replaced.
term::Cmd Model::StartGoal(const std::string& id) {
  auto goal = app_.Goals->Get();
  if (!goal || goal->ID != id || goal->Status != "active" || !GoalMayStart()) return nullptr;
  return StartTurn("", id);
}

// Does nothing unless the goal is active, so a completed goal keeps its status. Only a failure is
// shown, and saving the session is left to the caller.
void Model::PauseGoal() {
  auto goal = app_.Goals->Get();
  if (!goal || goal->Status != "active") return;
  if (auto st = app_.Goals->SetStatus("paused"); !st) {
    FinishExploring();
    AppendEntry(EntryKind::Error, st.error().message());
    Follow();
  }
}

term::Cmd Model::ApplyPermissionPrompt() {
  model::Config& cfg = app_.Config;
  // Keeps the index within the four modes before it is used on the table.
  const int selected = std::clamp(permission_prompt_, 0, 3);
  const PermissionMode& mode = PermissionModes()[static_cast<size_t>(selected)];
  cfg.ProjectProfiles[permission_root_].PermissionMode = mode.Value;
  // Must happen before ContinueGoal below, as GoalMayStart refuses while the prompt counts as
  // open.
  permission_prompt_ = -1;
  SlashNote note{EntryKind::Info, std::string("Updated model permissions: ") + mode.Label};
  if (auto st = config::Save(cfg); !st) {
    note = {EntryKind::Error,
            "The change holds for this session only; saving the configuration failed: " + st.error().message()};
  }
  FinishExploring();
  AppendEntry(note.Kind, note.Text);
  Follow();
  (void)Save();
  // An active goal held back by the prompt can go on now; without one this is null.
  return ContinueGoal();
}

}  // namespace skarnolith::ui
