// What a one-shot run shows, kept as transcript entries for its session file: the resume picker previews the
// prompt and a resumed chat opens on the conversation instead of an empty screen.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/types.h"

namespace skarnolith::cli {

// Passes every callback on to the wrapped sink and records the entries the chat would have shown for it:
// the prompt, reasoning and answers, informational lines, and a call line and a result line per tool call.
class TranscriptRecorder : public model::Sink {
 public:
  TranscriptRecorder(model::Sink& wrapped, const std::string& prompt);

  // A copy of the entries so far, none of them streaming.
  std::vector<model::TranscriptEntry> Entries() const;
  // The last token usage reported, for the status line of a resumed chat.
  std::optional<model::Usage> LastUsage() const;

  void AssistantDelta(const std::string& text) override;
  void ReasoningDelta(const std::string& text) override;
  void AssistantDone() override;
  void AssistantMessage(const std::string& text) override;
  void ToolCallStarted(const model::ToolCall& call) override;
  void ToolResult(const model::ToolCall& call, const std::string& result) override;
  void Info(const std::string& text) override;
  void Debug(const std::string& text) override;
  void UsageReported(const model::Usage& usage) override;

 private:
  // Adds text to the last entry when it is a streaming one of this kind, else starts one.
  void Stream(model::EntryKind kind, const std::string& text);
  void Append(model::EntryKind kind, std::string text);

  model::Sink& wrapped_;
  mutable std::mutex mu_;
  std::vector<model::TranscriptEntry> entries_;
  std::optional<model::Usage> usage_;
};

}  // namespace skarnolith::cli
