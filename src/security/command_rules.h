// Questions the tool executor asks about a shell command text: does it look mutating (Plan mode), which command
// prefix goes with an approval request for it, and does a stored command rule match it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/config.h"

namespace skarnolith::security {

// Why a command looks like it changes files or repository state, or the empty string.
std::string PlanMutationReason(std::string_view command);

// The command words shown with an approval request: the normalised first command's first word, or its first two
// when the command is git or go; empty when there is no command.
std::vector<std::string> ApprovalPrefix(std::string_view command);

// True when every word of the rule's prefix equals the word in the same position of the normalised first
// command. An empty prefix matches every command.
bool CommandRuleMatches(const model::CommandApprovalRule& rule, std::string_view command);

}  // namespace skarnolith::security
