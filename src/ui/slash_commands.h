// Slash commands: the command table in palette order, matching of a typed "/" word, the palette's rows, and the
// effects of the commands that change the configuration, written as functions of the configuration so that the
// Model only adds their messages, saves and handles its own state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/config.h"
#include "model/types.h"
#include "platform/error.h"
#include "process/manager.h"

namespace skarnolith::app {
class App;
}

namespace skarnolith::ui {

struct SlashCommand {
  std::string name;         // "/plan"
  std::string description;  // the palette's text
};

// Every command, in palette order (which is also the order of matching).
const std::vector<SlashCommand>& slashCommands();
// The commands that begin with the first word of the trimmed text (lower-cased), or else contain it; none when the
// text does not begin with "/".
std::vector<const SlashCommand*> matchSlashCommands(std::string_view text);
// Exactly rows rows: a titled border, the matches around the selection with "↑/↓ N more" rows, a closing rule.
std::vector<std::string> slashPaletteRows(const std::vector<const SlashCommand*>& matches, int selection, int width,
                                          int rows);

// One transcript message of a command.
struct slashNote {
  model::EntryKind kind = model::EntryKind::Info;
  std::string text;
  bool operator==(const slashNote&) const = default;
};

// The key of the current workspace in the configuration's project profiles: the canonical current directory,
// or the directory as read when that fails.
std::string workspaceKey();

// The commands whose effect is a change of the configuration. Each says what it did; `changed` tells the caller
// to save.
slashNote showApprovals(const model::Config& cfg, std::string_view argument);
slashNote unapprove(model::Config& cfg, std::string_view argument, bool& changed);
slashNote rememberNetworkRule(model::Config& cfg, const std::string& key, std::string_view action,
                              std::string_view argument, bool& changed);
slashNote trustWorkspace(model::Config& cfg, const std::string& key, bool& changed);
slashNote untrustWorkspace(model::Config& cfg, const std::string& key, bool& changed);
// `/permissions <mode>`; an empty mode is the caller's (it opens the prompt).
slashNote setWorkspacePermission(model::Config& cfg, const std::string& key, std::string_view mode, bool& changed);
// Clears every stored credential of the application's record and drops the credentials it prepared, then removes
// the configuration file.
slashNote logout(app::App& app);

// "/ps": the running background sessions.
slashNote backgroundSessions(const std::vector<process::Summary>& sessions);
// "/stop": the argument empty or "all" stops every session, else the one numbered.
slashNote stopSessions(process::Manager& processes, std::string_view argument);

// Hands text to the system's clipboard command (wl-copy, xclip, xsel or pbcopy, the first installed).
platform::Status copyText(std::string_view text);

// `/goal` arguments: the first word and the trimmed rest. A control word followed by more text ("clear the
// cache") is no control word: the whole argument is an objective.
struct goalArguments {
  std::string word, rest;
};
goalArguments splitGoalArguments(std::string_view argument);
// "/goal --budget <tokens> <objective>" after its first word: the budget and the objective, or nothing when the
// number is not a positive integer or the objective is empty.
std::optional<std::pair<uint64_t, std::string>> parseBudgetedObjective(std::string_view rest);
// "budget <tokens|none>": 0 for none.
platform::Result<uint64_t> parseGoalBudget(std::string_view rest);

}  // namespace skarnolith::ui
