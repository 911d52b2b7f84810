// Tool activity in the transcript: which calls only look around the workspace (they join an exploring group),
// how that group and the call and result lines read, and how a tool's result text is summarised in one line.
// Pure functions: the Model keeps the group's state and calls these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/types.h"

namespace skarnolith::ui {

// kind is "Read", "List" or "Search"; value is what was read, listed or searched, as display text.
struct exploringOperation {
  std::string kind, value;
  bool operator==(const exploringOperation&) const = default;
};

// The operations of a call, or none when the call does more than look around.
std::vector<exploringOperation> exploringOperations(const model::ToolCall& call);
std::vector<exploringOperation> shellExploringOperations(std::string_view command);
std::string shellTarget(const std::vector<std::string>& words, std::string_view fallback);
std::string unquotedCommand(const std::vector<std::string>& words);
std::string searchSummary(const std::vector<std::string>& words);

// The group entry's text: a "• Exploring"/"• Explored" head and one "  └ " row per operation, consecutive reads
// folded into one row.
std::string exploringDisplay(const std::vector<exploringOperation>& operations, bool active);
bool successfulToolSummary(std::string_view summary);
// The text after the tool name on a call line.
std::string reasonOrArgs(const model::ToolCall& call);
// One line of at most 240 characters and an ellipsis.
std::string summarize(std::string_view text);
// The summary of a tool's result text.
std::string toolResultSummary(std::string_view output);

// A text of more than n characters cut to its first n - 1 and "…".
std::string clipText(std::string_view text, size_t n);
// A JSON value in its plain display form: strings as they are, numbers in their shortest form, objects as
// "map[key:value ...]" in key order, lists as "[a b]", null or a missing member as "<nil>".
std::string plainForm(const platform::Json* value);

}  // namespace skarnolith::ui
