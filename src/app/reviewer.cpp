// The automatic reviewer: approval requests judged by a separate model call against the conversation so far.
#include "app/app.h"
#include "platform/strings.h"
#include "provider/reviewer.h"

namespace skarnolith::app {

using platform::Fail;
using platform::JsonObject;
using platform::JsonString;

std::string TruncateApprovalEvidence(std::string_view text, size_t limit) {
  std::string_view t = platform::TrimSpace(text);
  if (t.size() <= limit) return std::string(t);
  // The ellipsis is added beyond limit, so a cut text is three bytes longer than limit in UTF-8.
  return std::string(t.substr(0, limit)) + "\u2026";
}

// Reads the published history, not the working list, so it can run in the middle of a turn: the
// turn already holds turn_mu_, and taking that lock here would deadlock. The published version
// does not change, so no lock is needed while the lines are built.
std::string App::ApprovalTranscript() const {
  std::vector<std::string> lines;
  history().ForEach([&](const Json& m) {
    if (!m.is_object()) return;
    std::string role = JsonString(m, "role").value_or("");
    const Json* blocks = platform::JsonArray(m, "content");
    if (blocks == nullptr) return;
    for (const Json& block : *blocks) {
      if (!block.is_object()) continue;
      // A block gives at most one line, tried as text, then tool request, then tool result; other
      // kinds leave no trace.
      if (auto text = JsonString(block, "text")) {
        if (!platform::TrimSpace(*text).empty()) {
          lines.push_back(role + ": " + TruncateApprovalEvidence(*text, kTranscriptTextLimit));
        }
        continue;
      }
      if (const Json* use = JsonObject(block, "toolUse")) {
        auto input = use->find("input");
        // A request without input is shown with `null` instead of being dropped.
        std::string line = fmt::format("tool: assistant requested tool `{}` with input {}",
                                       JsonString(*use, "name").value_or(""),
                                       platform::WriteJSON(input == use->end() ? Json(nullptr) : *input));
        lines.push_back(TruncateApprovalEvidence(line, kTranscriptToolLimit));
        continue;
      }
      if (const Json* result = JsonObject(block, "toolResult")) {
        lines.push_back("tool: " + TruncateApprovalEvidence(platform::WriteJSON(*result), kTranscriptToolLimit));
      }
    }
  });
  if (lines.empty()) return kNoRetainedTranscript;
  return platform::Join(lines, "\n");
}

platform::Result<tools::ApprovalDecision> App::AutoReview(const Context& ctx, const tools::ApprovalRequest& req,
                                                          const std::string& prompt, model::Sink& sink) {
  std::string transcript = ApprovalTranscript();
  // Before a first turn has been published there is nothing to show, so the running turn's prompt
  // stands in as the user's words.
  if (transcript == kNoRetainedTranscript) {
    transcript = kFallbackTranscriptPrefix + TruncateApprovalEvidence(prompt, kTranscriptTextLimit);
  }
  auto verdict = provider::ReviewWith(ctx, transcript, req.Kind, req.Command, req.Workdir, req.Reason, converse_call_);
  // A failed review is returned as an error, not as a denial, so the caller can tell the two
  // apart.
  if (!verdict) return Fail(verdict.error());
  sink.Info(fmt::format("automatic arbitrage {} {}: {}", verdict->Allow ? "approved" : "denied", req.Kind,
                        verdict->Rationale));
  // A verdict answers this one request: neither branch gives a lasting approval.
  return verdict->Allow ? tools::ApprovalDecision::AllowOnce : tools::ApprovalDecision::DenyOnce;
}

}  // namespace skarnolith::app
