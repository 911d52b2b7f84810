// The approval modal (a framed box asking the user to allow or deny what the policy does not allow by itself),
// the box of the permission-mode prompt, and which of the modal boxes is shown.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/approval.h"
#include "ui/term/program.h"

namespace skarnolith::ui {

// Answer keys wait this long after the modal opens, so that a word being typed when it appears answers nothing.
inline constexpr auto kApprovalGuard = std::chrono::milliseconds(400);

struct ApprovalOption {
  char Shortcut;  // 'Y'
  const char* Label;
  tools::ApprovalDecision Decision;
};
// The rows a request offers: five for network access, Y, A and N for anything else.
std::vector<ApprovalOption> ApprovalOptions(const tools::ApprovalRequest& request);

// The decision a key sends (none for keys that answer nothing). selection: the highlighted row.
std::optional<tools::ApprovalDecision> ApprovalKeyDecision(const tools::ApprovalRequest& request, std::string_view key,
                                                           int selection);

// The rows inside the approval box, each 62 characters wide.
std::vector<std::string> ApprovalModalBody(const tools::ApprovalRequest& request, int selection);
// One framed row of 62 characters: "| " + text (cut to 58 and "…" past 59) + padding + "|".
std::string ApprovalRow(std::string_view text);
// Rows of at most width characters, broken at the last space when there is one after the first character.
std::vector<std::string> WrapPlain(std::string_view text, size_t width);

struct PermissionMode {
  const char* Value;
  const char* Label;
  const char* Description;
};
// The four modes in prompt order.
const std::vector<PermissionMode>& PermissionModes();
// "gapped" 1, "automatic-arbitrage" 2, "yolo" 3, anything else 0.
int PermissionModeIndex(std::string_view value);
// The rows inside the permission prompt's box; current: the index of the mode in force.
std::vector<std::string> PermissionPromptRows(int selection, int current);

}  // namespace skarnolith::ui
