/*
 * Records a run's callbacks as transcript entries while forwarding them to the wrapped sink.
 * Partial text goes through Stream, which grows an open entry; whole items go through Append,
 * which closes open entries first. One mutex guards the entries and the last usage, and it is
 * released before the wrapped sink is called, so a slow sink does not hold up a reader of the
 * transcript.
 */
#include "cli/run_transcript.h"

#include "ui/activity.h"

namespace skarnolith::cli {

using model::EntryKind;

// The prompt is recorded but not forwarded. The sink is held by reference and must outlive the
// recorder.
TranscriptRecorder::TranscriptRecorder(model::Sink& wrapped, const std::string& prompt) : wrapped_(wrapped) {
  Append(EntryKind::User, prompt);
}

std::vector<model::TranscriptEntry> TranscriptRecorder::Entries() const {
  std::lock_guard lock(mu_);
  auto out = entries_;
  // Clears the flag on the copy only, so a snapshot taken mid-stream does not split the entry that
  // the next delta extends.
  for (auto& e : out) e.Streaming = false;
  return out;
}

std::optional<model::Usage> TranscriptRecorder::LastUsage() const {
  std::lock_guard lock(mu_);
  return usage_;
}

void TranscriptRecorder::Stream(EntryKind kind, const std::string& text) {
  std::lock_guard lock(mu_);
  // Reasoning, answer, then reasoning again gives three entries, because only the last one can
  // grow.
  if (entries_.empty() || !entries_.back().Streaming || entries_.back().Kind != kind) {
    entries_.push_back({kind, "", true});
  }
  entries_.back().Text += text;
}

void TranscriptRecorder::Append(EntryKind kind, std::string text) {
  std::lock_guard lock(mu_);
  // Covers the whole list because a change of kind in Stream leaves the earlier entry flagged.
  for (auto& e : entries_) e.Streaming = false;
  entries_.push_back({kind, std::move(text), false});
}

void TranscriptRecorder::AssistantDelta(const std::string& text) {
  Stream(EntryKind::Assistant, text);
  wrapped_.AssistantDelta(text);
}

void TranscriptRecorder::ReasoningDelta(const std::string& text) {
  Stream(EntryKind::Reasoning, text);
  wrapped_.ReasoningDelta(text);
}

void TranscriptRecorder::AssistantDone() {
  {
    std::lock_guard lock(mu_);
    for (auto& e : entries_) e.Streaming = false;
  }
  wrapped_.AssistantDone();
}

void TranscriptRecorder::AssistantMessage(const std::string& text) {
  Append(EntryKind::Assistant, text);
  wrapped_.AssistantMessage(text);
}

void TranscriptRecorder::ToolCallStarted(const model::ToolCall& call) {
  Append(EntryKind::Tool, "→ " + call.Name + " " + ui::ReasonOrArgs(call));
  wrapped_.ToolCallStarted(call);
}

void TranscriptRecorder::ToolResult(const model::ToolCall& call, const std::string& result) {
  Append(EntryKind::Tool, "← " + call.Name + " " + ui::Summarize(ui::ToolResultSummary(result)));
  wrapped_.ToolResult(call, result);
}

void TranscriptRecorder::Info(const std::string& text) {
  Append(EntryKind::Info, text);
  wrapped_.Info(text);
}

// Debug lines are the program's own diagnostics, not part of the conversation.
void TranscriptRecorder::Debug(const std::string& text) { wrapped_.Debug(text); }

void TranscriptRecorder::UsageReported(const model::Usage& usage) {
  {
    std::lock_guard lock(mu_);
    usage_ = usage;
  }
  wrapped_.UsageReported(usage);
}

}  // namespace skarnolith::cli
