// Slash commands: the command table in palette order, matching of a typed "/" word, the palette's rows, and the
// effects of the commands that change the configuration, written as functions of the configuration so that the
// Model only adds their messages, saves and handles its own state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/hub.h"
#include "model/config.h"
#include "model/types.h"
#include "platform/error.h"
#include "process/manager.h"

namespace skarnolith::app {
class App;
}

namespace skarnolith::ui {

struct SlashCommand {
  std::string Name;         // "/plan"
  std::string Description;  // the palette's text
};

// Every command, in palette order (which is also the order of matching).
const std::vector<SlashCommand>& SlashCommands();
// The commands that begin with the first word of the trimmed text (lower-cased), or else contain it; none when the
// text does not begin with "/".
std::vector<const SlashCommand*> MatchSlashCommands(std::string_view text);
// Exactly rows rows: a titled border, the matches around the selection with "↑/↓ N more" rows, a closing rule.
std::vector<std::string> SlashPaletteRows(const std::vector<const SlashCommand*>& matches, int selection, int width,
                                          int rows);

// One transcript message of a command.
struct SlashNote {
  model::EntryKind Kind = model::EntryKind::Info;
  std::string Text;
  bool operator==(const SlashNote&) const = default;
};

// The key of the current workspace in the configuration's project profiles: the canonical current directory,
// or the directory as read when that fails.
std::string WorkspaceKey();

// The commands whose effect is a change of the configuration. Each says what it did; `changed` tells the caller
// to save.
SlashNote ShowApprovals(const model::Config& cfg, std::string_view argument);
SlashNote Unapprove(model::Config& cfg, std::string_view argument, bool& changed);
SlashNote RememberNetworkRule(model::Config& cfg, const std::string& key, std::string_view action,
                              std::string_view argument, bool& changed);
SlashNote TrustWorkspace(model::Config& cfg, const std::string& key, bool& changed);
SlashNote UntrustWorkspace(model::Config& cfg, const std::string& key, bool& changed);
// `/permissions <mode>`; an empty mode is the caller's (it opens the prompt).
SlashNote SetWorkspacePermission(model::Config& cfg, const std::string& key, std::string_view mode, bool& changed);
// Clears every stored credential of the application's record and drops the credentials it prepared, then removes
// the configuration file.
SlashNote Logout(app::App& app);

// "/mcp": each configured MCP server with its state and the tools it offers.
SlashNote McpServers(const mcp::Hub* servers);

// "/ps": the running background sessions.
SlashNote BackgroundSessions(const std::vector<process::Summary>& sessions);
// "/stop": the argument empty or "all" stops every session, else the one numbered.
SlashNote StopSessions(process::Manager& processes, std::string_view argument);

// Hands text to the system's clipboard command (wl-copy, xclip, xsel or pbcopy, the first installed).
platform::Status CopyText(std::string_view text);

// `/goal` arguments: the first word and the trimmed rest. A control word followed by more text ("clear the
// cache") is no control word: the whole argument is an objective.
struct GoalArguments {
  std::string Word, Rest;
};
GoalArguments SplitGoalArguments(std::string_view argument);
// "/goal --budget <tokens> <objective>" after its first word: the budget and the objective, or nothing when the
// number is not a positive integer or the objective is empty.
std::optional<std::pair<uint64_t, std::string>> ParseBudgetedObjective(std::string_view rest);
// "budget <tokens|none>": 0 for none.
platform::Result<uint64_t> ParseGoalBudget(std::string_view rest);

}  // namespace skarnolith::ui
