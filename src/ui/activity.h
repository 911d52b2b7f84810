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
struct ExploringOperation {
  std::string Kind, Value;
  bool operator==(const ExploringOperation&) const = default;
};

// The operations of a call, or none when the call does more than look around.
std::vector<ExploringOperation> ExploringOperations(const model::ToolCall& call);
std::vector<ExploringOperation> ShellExploringOperations(std::string_view command);
std::string ShellTarget(const std::vector<std::string>& words, std::string_view fallback);
std::string UnquotedCommand(const std::vector<std::string>& words);
std::string SearchSummary(const std::vector<std::string>& words);

// The group entry's text: a "• Exploring"/"• Explored" head and one "  └ " row per operation, consecutive reads
// folded into one row.
std::string ExploringDisplay(const std::vector<ExploringOperation>& operations, bool active);
bool SuccessfulToolSummary(std::string_view summary);
// The text after the tool name on a call line.
std::string ReasonOrArgs(const model::ToolCall& call);
// One line of at most 240 characters and an ellipsis.
std::string Summarize(std::string_view text);
// The summary of a tool's result text.
std::string ToolResultSummary(std::string_view output);

// A text of more than n characters cut to its first n - 1 and "…".
std::string ClipText(std::string_view text, size_t n);
// A JSON value in its plain display form: strings as they are, numbers in their shortest form, objects as
// "map[key:value ...]" in key order, lists as "[a b]", null or a missing member as "<nil>".
std::string PlainForm(const platform::Json* value);

}  // namespace skarnolith::ui
