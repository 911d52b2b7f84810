/*
 * Builds the rows of the approval box and the permission-mode prompt and turns keys into
 * decisions. ApprovalOptions is the common base: drawing, the Enter key and the arrow keys all
 * index its list, so a selection means the same row in each. The Model holds the pending request
 * and the selection; HandleApprovalKey moves the selection or sends the decision and clears the
 * request, and ModalLines draws from that same state. Row widths are counted in characters and
 * depend on one another through the constants at the top.
 */
#include "ui/approval_modal.h"

#include <algorithm>

#include "platform/strings.h"
#include "platform/utf8.h"
#include "security/network_rules.h"
#include "security/policy.h"
#include "ui/model.h"
#include "ui/render.h"

namespace skarnolith::ui {

using tools::ApprovalDecision;

namespace {

constexpr std::string_view kSeparator = "+------------------------------------------------------------+";
// With "| " before and "|" after, 2 + 59 + 1 = 62, the width of kSeparator. Change them together
// or the right edge breaks.
constexpr size_t kRowText = 59;     // characters of text in a framed row
// 11 + 48 = 59, exactly kRowText, so a labelled row is filled but not cut.
constexpr size_t kTargetWidth = 48;  // characters of a command row after its 11-character label
// Reason rows are indented by two, giving 56 characters at most, within kRowText.
constexpr size_t kReasonWidth = 54;
const std::string kLabelIndent(11, ' ');

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool isNetwork(const tools::ApprovalRequest& r) { return r.Kind == tools::kKindNetwork; }

// The first n characters of s.
std::string_view prefixChars(std::string_view s, size_t n) {
  // The result is a view into s and is valid only while s is unchanged.
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) pos += static_cast<size_t>(platform::DecodeRune(s, pos).Size);
  return s.substr(0, pos);
}

// Model text reaches the screen only through the transcript's display filter, on one line.
std::string oneLine(std::string_view text) { return platform::ReplaceAll(DisplayText(text), "\n", " "); }

// Label + the text's wrapped rows, the later ones under the first.
void labelled(std::vector<std::string>& rows, std::string_view label, std::string_view text) {
  auto wrapped = WrapPlain(text, kTargetWidth);
  // Keeps the label's row on screen even when there is no text to wrap.
  if (wrapped.empty()) wrapped.push_back("");
  for (size_t i = 0; i < wrapped.size(); ++i)
    rows.push_back(ApprovalRow((i == 0 ? std::string(label) : kLabelIndent) + wrapped[i]));
}

}  // namespace

// The order matters: positions are what the selection stores, and HandleApprovalKey resets it to
// 0, Allow Once. The shortcut letters here are only displayed; ApprovalKeyDecision has its own
// switch, so a new letter must be added in both.
std::vector<ApprovalOption> ApprovalOptions(const tools::ApprovalRequest& request) {
  if (isNetwork(request)) {
    return {{'Y', "Allow Once", ApprovalDecision::AllowOnce},
            {'A', "Allow Always", ApprovalDecision::AllowAlways},
            {'W', "Allow *.domain", ApprovalDecision::AllowDomain},
            {'D', "Deny Always", ApprovalDecision::DenyAlways},
            {'N', "Deny Once", ApprovalDecision::DenyOnce}};
  }
  return {{'Y', "Allow Once", ApprovalDecision::AllowOnce},
          {'A', "Allow Always", ApprovalDecision::AllowAlways},
          {'N', "Deny Once", ApprovalDecision::DenyOnce}};
}

std::optional<ApprovalDecision> ApprovalKeyDecision(const tools::ApprovalRequest& request, std::string_view key,
                                                    int selection) {
  const bool network = isNetwork(request);
  std::string k = platform::AsciiLower(key);
  // Letters work in either case, while named keys such as "esc" are compared as given. The size
  // test also keeps k[0] away from an empty key.
  if (key.size() == 1) {
    switch (k[0]) {
      case 'y': return ApprovalDecision::AllowOnce;
      case 'a': return ApprovalDecision::AllowAlways;
      case 'n': return ApprovalDecision::DenyOnce;
      // Deny Always is offered only for network requests; elsewhere D refuses just this once.
      case 'd': return network ? ApprovalDecision::DenyAlways : ApprovalDecision::DenyOnce;
      case 'w':
        if (network) return ApprovalDecision::AllowDomain;
        return std::nullopt;
      default: return std::nullopt;
    }
  }
  if (key == "esc") return ApprovalDecision::DenyOnce;
  if (key == "enter") {
    auto options = ApprovalOptions(request);
    int n = static_cast<int>(options.size());
    // An out-of-range selection falls on the nearest row: with three options, 7 gives index 2,
    // Deny Once. ModalLines' body clamps the same way, so Enter sends the highlighted row.
    return options[static_cast<size_t>(std::clamp(selection, 0, n - 1))].Decision;
  }
  return std::nullopt;
}

std::string ApprovalRow(std::string_view text) {
  std::string body(text);
  // A text of 60 characters keeps its first 58 and gains the ellipsis, 59 in all.
  if (platform::RuneCount(text) > kRowText) body = std::string(prefixChars(text, kRowText - 1)) + "…";
  // Counted again because body may have been cut, and in characters because "…" takes three bytes
  // but one place.
  size_t count = platform::RuneCount(body);
  // Padding fills up to 59: "Reason   :" has 10 characters and gets 49 spaces. The min keeps the
  // unsigned subtraction from wrapping.
  return "| " + body + std::string(kRowText - std::min(count, kRowText), ' ') + "|";
}

// Width must be at least 1: at 0 the head would be empty, restAt would stay 0 and the loop would
// make no progress.
std::vector<std::string> WrapPlain(std::string_view text, size_t width) {
  std::vector<std::string> rows;
  // Each input line wraps on its own, and blank lines survive as empty rows.
  for (const auto& raw : platform::Split(text, "\n")) {
    std::string line = platform::TrimSpaceCopy(raw);
    if (line.empty()) {
      rows.push_back("");
      continue;
    }
    while (platform::RuneCount(line) > width) {
      std::string_view head = prefixChars(line, width);
      // A word ending exactly at the width still moves down, because only a space inside head
      // counts: at width 10, "git commit --amend" gives "git", "commit" and "--amend".
      size_t space = head.rfind(' ');
      std::string row;
      size_t restAt;
      if (space != std::string_view::npos && space > 0) {
        row = platform::TrimSpaceCopy(head.substr(0, space));
        restAt = space;
      } else {
        // A word longer than the row, such as a long path, is broken at the width itself;
        // head.size() is its length in bytes.
        row = std::string(head);
        restAt = head.size();
      }
      rows.push_back(row);
      // head points into line, so row and restAt have to be taken before this assignment. Trimming
      // removes the space at the break.
      line = platform::TrimSpaceCopy(std::string_view(line).substr(restAt));
    }
    rows.push_back(line);
  }
  return rows;
}

std::vector<std::string> ApprovalModalBody(const tools::ApprovalRequest& request, int selection) {
  std::vector<std::string> rows;
  rows.emplace_back(kSeparator);
  // Padded by hand to 18 + 29 + 13 = 60 characters between the bars; a change of wording needs the
  // padding counted again.
  rows.push_back("|                  skarnolith permission request             |");
  rows.emplace_back(kSeparator);
  rows.push_back(ApprovalRow("Type     : " + oneLine(request.Kind)));
  rows.push_back(ApprovalRow("Request  : "));
  // The whole command, never cut: what is approved must be what is seen.
  std::string target = !platform::TrimSpace(request.Command).empty() ? request.Command
                       : !platform::TrimSpace(request.Workdir).empty() ? request.Workdir
                                                                         : std::string();
  // Command is preferred, then Workdir; when both are blank only the label shows. Line breaks
  // become spaces here, and length is handled by wrapping.
  labelled(rows, "Target   : ", oneLine(target));
  if (isNetwork(request) && !request.NetworkTargets.empty()) {
    std::vector<std::string> hosts, wildcards;
    for (const auto& t : request.NetworkTargets) {
      hosts.push_back(oneLine(t.Protocol + "://" + t.Host));
      // Shows the host DomainRuleHost derives for each target, so the user can see how far W
      // reaches before pressing it.
      wildcards.push_back(oneLine(t.Protocol + "://" + security::DomainRuleHost(t.Host)));
    }
    labelled(rows, "Hosts    : ", platform::Join(hosts, " "));
    labelled(rows, "W allows : ", platform::Join(wildcards, " "));
  }
  rows.push_back(ApprovalRow("Reason   :"));
  // Unlike the target, the reason keeps its line breaks.
  for (const auto& r : WrapPlain(DisplayText(request.Reason), kReasonWidth)) rows.push_back(ApprovalRow("  " + r));
  rows.emplace_back(kSeparator);
  rows.push_back(ApprovalRow("Choose action (Arrow keys + Enter):"));
  auto options = ApprovalOptions(request);
  const int selected = std::clamp(selection, 0, static_cast<int>(options.size()) - 1);
  for (int i = 0; i < static_cast<int>(options.size()); ++i) {
    const auto& o = options[static_cast<size_t>(i)];
    bool on = i == selected;
    // The selected row is marked twice, by the arrow and by capitals: " > [Y] ALLOW ONCE".
    rows.push_back(ApprovalRow(fmt::format(" {} [{}] {}", on ? ">" : " ", o.Shortcut,
                                           on ? upper(o.Label) : std::string(o.Label))));
  }
  rows.emplace_back(kSeparator);
  rows.push_back(ApprovalRow("Shortcuts: Y N A D Esc"));
  if (isNetwork(request)) rows.push_back(ApprovalRow("Network extra: W = allow wildcard"));
  rows.emplace_back(kSeparator);
  return rows;
}

const std::vector<PermissionMode>& PermissionModes() {
  // Built once, so the returned reference stays valid. PermissionModeIndex repeats this order in
  // numbers and the controls row names keys 1 to 4; a new or moved mode must be changed there too.
  static const std::vector<PermissionMode> modes = {
      {"default", "Default",
       "skarnolith can read and edit files in the current workspace, run commands, and access the internet. "
       "Permission is required to edit other files."},
      {"gapped", "Gapped",
       "skarnolith can read and edit files in the current workspace, run commands. Approval is required to access "
       "the internet or edit other files."},
      {"automatic-arbitrage", "Automatic Arbitrage",
       "skarnolith can read and edit files in the current workspace and run commands. Network access and other "
       "permission requests are judged by an automatic arbiter."},
      {"yolo", "Yolo mode",
       "skarnolith can edit files outside this workspace and access the internet without asking for approval. "
       "Exercise caution when using."},
  };
  return modes;
}

int PermissionModeIndex(std::string_view value) {
  if (value == "gapped") return 1;
  if (value == "automatic-arbitrage") return 2;
  if (value == "yolo") return 3;
  return 0;
}

std::vector<std::string> PermissionPromptRows(int selection, int current) {
  const auto& modes = PermissionModes();
  // current is used as an index unchecked and must lie within the modes; PermissionModeIndex gives
  // 0 to 3.
  std::vector<std::string> rows = {std::string("Current policy: ") + modes[static_cast<size_t>(current)].Label,
                                   "Pick a mode and press Enter to apply it.", ""};
  for (int i = 0; i < static_cast<int>(modes.size()); ++i) {
    const auto& m = modes[static_cast<size_t>(i)];
    rows.push_back(fmt::format("{} {}. {}{}", i == selection ? "›" : " ", i + 1, m.Label,
                               i == current ? " (current)" : ""));
    rows.push_back(std::string("   ") + m.Description);
    rows.push_back("");
  }
  rows.push_back("Controls: ↑/↓ move  1/2/3/4 pick  Enter apply  Esc cancel");
  return rows;
}

// --- the Model's side ---

term::Cmd Model::HandleApprovalKey(const term::KeyMsg& key) {
  if (!approval_) return nullptr;
  const std::string& k = key.Key;
  const int n = static_cast<int>(ApprovalOptions(approval_->Request).size());
  if (k == "up" || k == "left") {
    // Adding n - 1 instead of subtracting 1 keeps the value from going negative: with three
    // options, row 0 goes to (0 + 2) % 3 = 2.
    approval_selection_ = (approval_selection_ + n - 1) % n;
    return nullptr;
  }
  if (k == "down" || k == "right") {
    approval_selection_ = (approval_selection_ + 1) % n;
    return nullptr;
  }
  // Scrolling leaves the request pending, so the transcript can be read before answering.
  if (k == "pgup" || k == "ctrl+u") {
    ScrollHalfPage(-1);
    return nullptr;
  }
  if (k == "pgdown" || k == "ctrl+d") {
    ScrollHalfPage(+1);
    return nullptr;
  }
  auto decision = ApprovalKeyDecision(approval_->Request, k, approval_selection_);
  if (!decision) return nullptr;
  // Esc only refuses, so it is never held back; every other answer waits out the guard.
  if (k != "esc" && Now() - approval_opened_ < kApprovalGuard) return nullptr;
  // The answer goes out before the reset, which drops the request along with its Response.
  approval_->Response->TrySend(*decision);
  approval_.reset();
  approval_selection_ = 0;
  Follow();
  return nullptr;
}

std::vector<std::string> Model::ModalLines(int w, int) const {
  // A negative value means the prompt is closed. The order of the tests is the priority:
  // permission prompt, plan prompt, then approval, so a waiting approval stays hidden behind the
  // other two.
  if (permission_prompt_ >= 0) {
    // Read afresh on each draw, so "(current)" follows the policy in force rather than the
    // highlighted row.
    auto policy = security::BuildPolicy(app_.Config, permission_root_);
    int current = PermissionModeIndex(security::ModeName(policy.PermissionMode));
    // Four cells narrower than the screen, held between 64 and 128: w = 100 gives 96, w = 200
    // gives 128.
    return box("Update Model Permissions", PermissionPromptRows(permission_prompt_, current),
               std::min(128, std::max(64, w - 4)));
  }
  if (plan_prompt_ >= 0) return PlanPromptLines(w);
  if (approval_) {
    // At least 64 cells: the 62-character rows fit inside the frame unbroken.
    return box("[ APPROVAL REQUIRED ]", ApprovalModalBody(approval_->Request, approval_selection_),
               std::min(120, std::max(64, w - 8)));
  }
  return {};
}

}  // namespace skarnolith::ui
