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

std::string firstWord(std::string_view text) {
  auto words = platform::Fields(text);
  return words.empty() ? std::string() : words.front();
}

template <typename T>
void appendUnique(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// A decimal integer of the whole text.
template <typename T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

const std::vector<SlashCommand>& slashCommands() {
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

std::string slashCommandName(const SlashCommand& command) { return command.name; }

bool isSlashCommand(std::string_view text) {
  std::string word = firstWord(text);
  const auto& table = slashCommands();
  return std::any_of(table.begin(), table.end(), [&](const SlashCommand& c) { return c.name == word; });
}

std::vector<const SlashCommand*> matchSlashCommands(std::string_view text) {
  std::string_view trimmed = platform::TrimSpace(text);
  if (!trimmed.starts_with("/")) return {};
  std::string word = lower(firstWord(trimmed));
  std::vector<const SlashCommand*> out;
  for (const auto& c : slashCommands())
    if (c.name.starts_with(word)) out.push_back(&c);
  if (!out.empty()) return out;
  // "/net" finds "/allow-net": the part after the slash is what is looked for inside the names.
  std::string_view inner = std::string_view(word).substr(1);
  for (const auto& c : slashCommands())
    if (c.name.find(inner) != std::string::npos) out.push_back(&c);
  return out;
}

std::vector<std::string> slashPaletteRows(const std::vector<const SlashCommand*>& matches, int selection, int width,
                                          int rows) {
  std::vector<std::string> out;
  if (rows <= 0) return out;
  const styles& st = Styles();
  out.push_back(borderTitle("Commands", width));
  const int n = static_cast<int>(matches.size());
  if (n == 0) {
    out.push_back(fixedANSI(st.muted.Render("No matching slash commands."), width, term::Style{}));
  } else {
    // The rows between the title and the closing rule hold the commands and the "↑"/"↓" rows; the selection is
    // kept near their middle and always in view.
    const int capacity = std::max(1, rows - 2);
    const int s = std::clamp(selection, 0, n - 1);
    auto visibleFrom = [&](int from) {
      int v = capacity - (from > 0 ? 1 : 0);
      if (from + v < n) --v;
      return std::max(1, v);
    };
    int first = std::max(0, std::min(n - capacity, s - capacity / 2));
    if (int v = visibleFrom(first); s >= first + v) first = s - v + 1;
    first = std::min(first, std::max(0, n - visibleFrom(first)));
    const int end = std::min(n, first + visibleFrom(first));
    if (first > 0) out.push_back(fixedANSI(st.muted.Render(fmt::format("↑ {} more", first)), width, term::Style{}));
    term::Style name;
    name.fg = term::Hex(palette::kWhite);
    name.bold = true;
    for (int i = first; i < end; ++i) {
      const SlashCommand& c = *matches[static_cast<size_t>(i)];
      std::string row = i == s ? st.selected.Render("› " + c.name) : "  " + name.Render(c.name);
      row += " " + st.muted.Render(c.description);
      out.push_back(fixedANSI(row, width, term::Style{}));
    }
    if (end < n) {
      out.push_back(fixedANSI(st.muted.Render(fmt::format("↓ {} more", n - end)), width, term::Style{}));
    }
  }
  while (static_cast<int>(out.size()) < rows - 1) out.push_back(std::string());
  std::string rule;
  for (int i = 0; i < width; ++i) rule += "─";
  out.push_back(rule);
  out.resize(static_cast<size_t>(rows));
  return out;
}

std::string workspaceKey() {
  auto cwd = platform::CurrentDir();
  std::string dir = cwd ? *cwd : std::string();
  auto canonical = security::CanonicalMissing(dir);
  return canonical ? *canonical : dir;
}

slashNote showApprovals(const model::Config& cfg, std::string_view argument) {
  if (!argument.empty() && argument != "all" && argument != "cmd" && argument != "net") {
    return {EntryKind::Error, "usage: /approvals [all|cmd|net]"};
  }
  std::string text;
  if (argument != "net") {
    for (size_t i = 0; i < cfg.command_approval_rules.size(); ++i)
      text += fmt::format("cmd:{} {}\n", i + 1, platform::Join(cfg.command_approval_rules[i].prefix, " "));
  }
  if (argument != "cmd") {
    for (size_t i = 0; i < cfg.network_approval_rules.size(); ++i) {
      const auto& r = cfg.network_approval_rules[i];
      text += fmt::format("net:{} {} {}://{}\n", i + 1, lower(r.action), r.protocol, r.host);
    }
  }
  if (text.empty()) return {EntryKind::Info, "No remembered approval rules."};
  return {EntryKind::Info, platform::TrimSpaceCopy(text)};
}

slashNote unapprove(model::Config& cfg, std::string_view argument, bool& changed) {
  std::string_view kind = "cmd", number = argument;
  if (size_t colon = argument.find(':'); colon != std::string_view::npos) {
    kind = argument.substr(0, colon);
    number = argument.substr(colon + 1);
  }
  auto index = parseNumber<int64_t>(number);
  if (!index || *index < 1) return {EntryKind::Info, "Error: usage: /unapprove cmd:<index> or net:<index>"};
  const auto at = static_cast<size_t>(*index - 1);
  if (kind == "cmd" && at < cfg.command_approval_rules.size()) {
    cfg.command_approval_rules.erase(cfg.command_approval_rules.begin() + static_cast<std::ptrdiff_t>(at));
  } else if (kind == "net" && at < cfg.network_approval_rules.size()) {
    // A rule equal to it in a workspace profile would keep it in force unseen.
    model::NetworkApprovalRule rule = cfg.network_approval_rules[at];
    cfg.network_approval_rules.erase(cfg.network_approval_rules.begin() + static_cast<std::ptrdiff_t>(at));
    for (auto& [key, profile] : cfg.project_profiles) std::erase(profile.network_approval_rules, rule);
  } else {
    return {EntryKind::Info, "Error: approval index out of range"};
  }
  changed = true;
  return {EntryKind::Info, "Removed remembered approval rule."};
}

slashNote rememberNetworkRule(model::Config& cfg, const std::string& key, std::string_view action,
                              std::string_view argument, bool& changed) {
  auto parsed = security::ParseNetworkRule(argument);
  if (!parsed) return {EntryKind::Info, "Error: " + parsed.error().message()};
  model::NetworkApprovalRule rule{std::string(action), parsed->Protocol, parsed->Host};
  appendUnique(cfg.network_approval_rules, rule);
  appendUnique(cfg.project_profiles[key].network_approval_rules, rule);
  changed = true;
  return {EntryKind::Info,
          fmt::format("Remembered network rule: {} {}://{}", lower(action), rule.protocol, rule.host)};
}

slashNote trustWorkspace(model::Config& cfg, const std::string& key, bool& changed) {
  model::ProjectTrustProfile profile;
  profile.permission_mode = "yolo";
  cfg.project_profiles[key] = profile;
  changed = true;
  return {EntryKind::Info, "Trusted workspace `" + key +
                               "`. Local shell approval and sandbox restrictions are relaxed for this project."};
}

slashNote untrustWorkspace(model::Config& cfg, const std::string& key, bool& changed) {
  if (cfg.project_profiles.erase(key) == 0) return {EntryKind::Info, "No trust profile was set for `" + key + "`."};
  changed = true;
  return {EntryKind::Info, "Removed trust profile for `" + key + "`. Default local restrictions are active again."};
}

slashNote setWorkspacePermission(model::Config& cfg, const std::string& key, std::string_view mode, bool& changed) {
  if (mode != "default" && mode != "gapped" && mode != "automatic-arbitrage" && mode != "yolo") {
    return {EntryKind::Info, "Error: unknown permission mode `" + std::string(mode) + "`"};
  }
  cfg.project_profiles[key].permission_mode = std::string(mode);
  changed = true;
  return {EntryKind::Info, "Updated workspace permissions to " + std::string(mode) + "."};
}

slashNote logout(app::App& app) {
  model::Config& cfg = app.Config;
  cfg.api_key.clear();
  cfg.aws_profile.reset();
  cfg.aws_access_key_id.reset();
  cfg.aws_secret_access_key.reset();
  cfg.aws_session_token.reset();
  app.ResetCredentials();
  auto removed = config::Remove();
  if (!removed) return {EntryKind::Error, removed.error().message()};
  return {EntryKind::Info, *removed ? "Logged out. Stored credentials were removed."
                                    : "Logged out. No stored config file was present."};
}

slashNote backgroundSessions(const std::vector<process::Summary>& sessions) {
  if (sessions.empty()) return {EntryKind::Info, "No background terminal sessions are running."};
  std::string text = "Background terminal sessions:\n";
  for (const auto& s : sessions) {
    text += fmt::format("{}  {}  running={} idle={} cwd={}\n  {}\n", s.ID, s.TTY ? "pty" : "pipe",
                        compactDuration(s.RunningFor), compactDuration(s.IdleFor), s.Workdir, s.Command);
  }
  return {EntryKind::Info, platform::TrimSpaceCopy(text)};
}

slashNote stopSessions(process::Manager& processes, std::string_view argument) {
  int n = 0;
  if (argument.empty() || argument == "all") {
    n = processes.StopAll();
  } else if (auto id = parseNumber<int32_t>(argument)) {
    n = processes.Stop(*id) ? 1 : 0;
  }
  return {EntryKind::Info, fmt::format("Stopped {} background terminal session(s).", n)};
}

platform::Status copyText(std::string_view text) {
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
  for (const auto& c : candidates) {
    if (!platform::LookPath(c.program)) continue;
    platform::ChildOptions o;
    o.program = c.program;
    o.args = c.args;
    o.stdin_mode = platform::Stdio::kPipe;
    o.stderr_mode = platform::Stdio::kStdout;
    auto ctx = platform::Context::WithTimeout(platform::Context::Background(), std::chrono::seconds(5));
    auto ran = platform::RunChild(ctx, std::move(o), text);
    if (!ran) return platform::Fail(ran.error());
    if (ran->status.Success()) return {};
    return platform::Fail(platform::Error(
        fmt::format("{}: {}", ran->status.String(), platform::TrimSpaceCopy(ran->out))));
  }
  return platform::Fail(platform::Error("clipboard unavailable: install wl-clipboard, xclip or xsel"));
}

goalArguments splitGoalArguments(std::string_view argument) {
  std::string_view trimmed = platform::TrimSpace(argument);
  goalArguments g;
  size_t sp = trimmed.find(' ');
  g.word = std::string(trimmed.substr(0, sp));
  g.rest = sp == std::string_view::npos ? std::string() : platform::TrimSpaceCopy(trimmed.substr(sp + 1));
  if (!g.rest.empty() && (g.word == "clear" || g.word == "pause" || g.word == "resume")) g.word.clear();
  return g;
}

std::optional<std::pair<uint64_t, std::string>> parseBudgetedObjective(std::string_view rest) {
  size_t sp = rest.find(' ');
  auto budget = parseNumber<uint64_t>(rest.substr(0, sp));
  std::string objective = sp == std::string_view::npos ? std::string() : platform::TrimSpaceCopy(rest.substr(sp + 1));
  if (!budget || *budget == 0 || objective.empty()) return std::nullopt;
  return std::make_pair(*budget, objective);
}

platform::Result<uint64_t> parseGoalBudget(std::string_view rest) {
  if (rest == "none") return 0;
  auto budget = parseNumber<uint64_t>(rest);
  if (!budget) return platform::Fail(platform::Error(fmt::format("invalid token budget {}", platform::Quote(rest))));
  if (*budget == 0) return platform::Fail(platform::Error("use a positive token budget, or none"));
  return *budget;
}

// --- the Model's side ---

std::vector<const SlashCommand*> Model::slashMatches() const {
  auto matches = matchSlashCommands(composer.Value());
  // The selection is corrected where it is used: this is a query.
  return matches;
}

std::vector<std::string> Model::renderSlashPalette(int w, int rows) const {
  auto matches = slashMatches();
  int selection = slashSelection < static_cast<int>(matches.size()) ? slashSelection : 0;
  return slashPaletteRows(matches, selection, w, rows);
}

term::Cmd Model::slash(const std::string& text) {
  std::string_view trimmed = platform::TrimSpace(text);
  const std::string command = firstWord(trimmed);
  const std::string argument = platform::TrimSpaceCopy(trimmed.substr(std::min(trimmed.size(), command.size())));
  model::Config& cfg = app.Config;

  auto say = [this](EntryKind kind, std::string message) {
    finishExploring();
    appendEntry(kind, std::move(message));
    follow();
  };
  auto sayNote = [&](const slashNote& note) { say(note.kind, note.text); };
  // Saves a changed configuration; a failed save replaces the message, since the change then lasts only this run.
  auto settle = [&](slashNote note, bool changed) {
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
  if (running && std::find(std::begin(settingsCommands), std::end(settingsCommands), command) !=
                     std::end(settingsCommands)) {
    say(EntryKind::Info, kBusySettings);
    (void)save();
    return nullptr;
  }

  term::Cmd result;
  bool changed = false;
  if (command == "/ps") {
    sayNote(backgroundSessions(app.Processes->Running()));
  } else if (command == "/stop") {
    sayNote(stopSessions(*app.Processes, argument));
  } else if (command == "/plan") {
    app.SetMode(model::kModePlan);
    say(EntryKind::Info, "Switched to Plan mode.");
  } else if (command == "/code") {
    app.SetMode(model::kModeDefault);
    say(EntryKind::Info, "Switched to Default mode.");
  } else if (command == "/copy") {
    auto it = std::find_if(entries.rbegin(), entries.rend(), [](const model::TranscriptEntry& e) {
      return e.Kind == EntryKind::Assistant && !e.Streaming && !platform::TrimSpace(e.Text).empty();
    });
    if (it == entries.rend()) {
      say(EntryKind::Info, "No completed assistant response to copy yet");
    } else if (auto st = copyText(it->Text); !st) {
      say(EntryKind::Error, "Clipboard copy failed: " + st.error().message());
    } else {
      say(EntryKind::Info, "Copied latest assistant response to clipboard");
    }
  } else if (command == "/login") {
    say(EntryKind::Info, "Run `skarnolith login --profile <aws-profile>` in a shell to update credentials.");
  } else if (command == "/logout") {
    sayNote(logout(app));
  } else if (command == "/trust") {
    auto note = trustWorkspace(cfg, workspaceKey(), changed);
    settle(note, changed);
  } else if (command == "/untrust") {
    auto note = untrustWorkspace(cfg, workspaceKey(), changed);
    settle(note, changed);
  } else if (command == "/allow-net" || command == "/deny-net") {
    auto note = rememberNetworkRule(cfg, workspaceKey(), command == "/allow-net" ? "Allow" : "Deny", argument, changed);
    settle(note, changed);
  } else if (command == "/approvals") {
    sayNote(showApprovals(cfg, argument));
  } else if (command == "/unapprove") {
    auto note = unapprove(cfg, argument, changed);
    settle(note, changed);
  } else if (command == "/permissions") {
    const std::string key = workspaceKey();
    if (!argument.empty()) {
      auto note = setWorkspacePermission(cfg, key, argument, changed);
      settle(note, changed);
    } else {
      permissionRoot = key;
      permissionPrompt = permissionModeIndex(security::ModeName(security::BuildPolicy(cfg, key).PermissionMode));
    }
  } else if (command == "/goal") {
    return goalCommand(argument);
  } else if (command == "/compact") {
    if (running) {
      say(EntryKind::Info, kBusy);
    } else {
      say(EntryKind::Status, "Compacting session context...");
      running = true;
      workingStarted = now();
      auto ctx = platform::Context::WithCancel(platform::Context::Background());
      cancel = [ctx] { ctx.Cancel(); };
      app::App* a = &app;
      result = [a, ctx]() -> term::Msg {
        app::CompactResult r = a->Compact(ctx);
        ctx.Cancel();
        return compactDoneMsg{std::move(r.Text), r.Usage, std::move(r.Err)};
      };
    }
  }
  (void)save();
  return result;
}

term::Cmd Model::goalCommand(const std::string& argument) {
  auto say = [this](EntryKind kind, std::string message) {
    finishExploring();
    appendEntry(kind, std::move(message));
    follow();
  };
  goal::Manager& goals = *app.Goals;
  const std::string trimmed = platform::TrimSpaceCopy(argument);
  goalArguments g = splitGoalArguments(trimmed);

  if (trimmed.empty()) {
    if (auto goal = goals.Get()) {
      say(EntryKind::Info,
          fmt::format("Goal: {}\n{} · tokens {} / {} · {} · {} turns", goal->Objective, goal->Status, goal->TokensUsed,
                      goal->TokenBudget == 0 ? std::string("unlimited") : std::to_string(goal->TokenBudget),
                      compactDuration(std::chrono::milliseconds(goal->TimeUsedMillis)), goal->Turns));
    } else {
      say(EntryKind::Info, "No goal set. /goal <objective>");
    }
    say(EntryKind::Info, kGoalHelp);
    (void)save();
    return nullptr;
  }
  if (running && g.word != "pause" && g.word != "clear") {
    say(EntryKind::Info, "Pause or interrupt the current turn before changing the goal.");
    (void)save();
    return nullptr;
  }

  platform::Status st;
  const auto current = goals.Get();
  if (g.word == "edit") {
    if (!current) {
      st = platform::Fail(platform::Error("no goal is set"));
    } else if (g.rest.empty()) {
      pauseGoal();
      (void)save();
      composer.SetValue("/goal edit " + current->Objective);
      composer.CursorEnd();
      return nullptr;
    } else {
      st = goals.Edit(g.rest, std::nullopt);
    }
  } else if (g.word == "budget") {
    auto budget = parseGoalBudget(g.rest);
    if (!budget) st = platform::Fail(budget.error());
    else if (!current) st = platform::Fail(platform::Error("no goal is set"));
    else st = goals.Edit(current->Objective, *budget);
  } else if (g.word == "resume") {
    st = goals.SetStatus("active");
  } else if (g.word == "pause") {
    st = goals.SetStatus("paused");
  } else if (g.word == "clear") {
    st = goals.Clear();
  } else {
    uint64_t budget = 0;
    std::string objective = trimmed;
    if (g.word == "--budget") {
      auto parsed = parseBudgetedObjective(g.rest);
      if (!parsed) {
        say(EntryKind::Error, "Usage: /goal --budget <positive tokens> <objective>");
        (void)save();
        return nullptr;
      }
      budget = parsed->first;
      objective = parsed->second;
    }
    const bool replacing = current && current->Status != "complete";
    if (replacing && pendingGoal != trimmed) {
      pauseGoal();
      (void)save();
      pendingGoal = trimmed;
      say(EntryKind::Info,
          "Replace the existing goal and reset its accounting? Repeat the same /goal command to confirm, or use "
          "/goal edit to preserve accounting.");
      return nullptr;
    }
    st = goals.Create(objective, budget, replacing);
  }

  pendingGoal.clear();
  if (!st) {
    say(EntryKind::Error, st.error().message());
  } else {
    history.push_back("/goal " + trimmed);
    if (auto goal = goals.Get()) {
      say(EntryKind::Info, fmt::format("Goal {}: {}", goal->Status, goal->Objective));
    } else {
      say(EntryKind::Info, "Goal cleared.");
    }
    if ((g.word == "pause" || g.word == "clear") && running && cancel) {
      interrupted = true;
      cancel();
    }
  }
  (void)save();
  return nullptr;
}

bool Model::goalMayStart() const {
  // The permission prompt is a question to the user as well: no turn starts behind it.
  return !running && queued.empty() && planPrompt < 0 && permissionPrompt < 0 && !approval;
}

term::Cmd Model::continueGoal() {
  auto goal = app.Goals->Get();
  if (!goal || goal->Status != "active" || !goalMayStart()) return nullptr;
  std::string id = goal->ID;
  return [id]() -> term::Msg { return goalContinueMsg{id}; };
}

term::Cmd Model::startGoal(const std::string& id) {
  auto goal = app.Goals->Get();
  if (!goal || goal->ID != id || goal->Status != "active" || !goalMayStart()) return nullptr;
  return startTurn("", id);
}

void Model::pauseGoal() {
  auto goal = app.Goals->Get();
  if (!goal || goal->Status != "active") return;
  if (auto st = app.Goals->SetStatus("paused"); !st) {
    finishExploring();
    appendEntry(EntryKind::Error, st.error().message());
    follow();
  }
}

term::Cmd Model::applyPermissionPrompt() {
  model::Config& cfg = app.Config;
  const int selected = std::clamp(permissionPrompt, 0, 3);
  const permissionMode& mode = permissionModes()[static_cast<size_t>(selected)];
  cfg.project_profiles[permissionRoot].permission_mode = mode.value;
  permissionPrompt = -1;
  slashNote note{EntryKind::Info, std::string("Updated model permissions: ") + mode.label};
  if (auto st = config::Save(cfg); !st) {
    note = {EntryKind::Error,
            "The change holds for this session only; saving the configuration failed: " + st.error().message()};
  }
  finishExploring();
  appendEntry(note.kind, note.text);
  follow();
  (void)save();
  return continueGoal();
}

}  // namespace skarnolith::ui
