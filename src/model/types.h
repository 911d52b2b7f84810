// Records shared across the conversation side: tool calls, usage, the context budget, transcript entries and
// the sink through which a turn reports progress.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.h"

namespace skarnolith::model {

using platform::Json;

struct ToolCall {
  std::string CallID;   // "call_id"
  std::string Name;     // "name"
  Json Arguments = Json::object();  // "arguments"
};

struct Usage {
  uint64_t InputTokens = 0;
  uint64_t OutputTokens = 0;
  uint64_t TotalTokens = 0;
  uint64_t CacheReadInputTokens = 0;
  uint64_t CacheWriteInputTokens = 0;
  std::optional<uint64_t> ReasoningTokens;
  bool operator==(const Usage&) const = default;
};


// "Default" or "Plan"; only the exact value "Plan" selects plan behaviour.
using CollaborationMode = std::string;
inline constexpr const char* kModeDefault = "Default";
inline constexpr const char* kModePlan = "Plan";
inline bool IsPlan(const CollaborationMode& m) { return m == kModePlan; }

struct ContextBudget {
  uint64_t KnownTokens = 0;   // "known_tokens"
  uint64_t LastEstimate = 0;  // "last_estimate"
  bool operator==(const ContextBudget&) const = default;
};

// Other: an entry a newer version wrote, of a kind this one does not know. It is kept (and saved back) as it was
// and shown as plain text.
enum class EntryKind { User, Assistant, Reasoning, Tool, Info, Debug, Error, Status, Queued, Other };
const char* EntryKindName(EntryKind k);  // "" for Other
std::optional<EntryKind> ParseEntryKind(std::string_view name);

struct TranscriptEntry {
  EntryKind Kind = EntryKind::Info;  // "kind"
  std::string Text;                  // "text"
  bool Streaming = false;            // "streaming"
  std::string OtherKind = {};        // the stored "kind" of an Other entry
  bool operator==(const TranscriptEntry&) const = default;
};

// The nine callbacks through which a turn reports progress. Never called from two threads at once.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void AssistantDelta(const std::string& text) = 0;
  virtual void ReasoningDelta(const std::string& text) = 0;
  virtual void AssistantDone() = 0;
  virtual void AssistantMessage(const std::string& text) = 0;
  virtual void ToolCallStarted(const ToolCall& call) = 0;  // a tool the model asked for, before it runs
  virtual void ToolResult(const ToolCall& call, const std::string& result) = 0;
  virtual void Info(const std::string& text) = 0;
  virtual void Debug(const std::string& text) = 0;
  virtual void UsageReported(const Usage& usage) = 0;  // the token counts of one finished model call
};

}  // namespace skarnolith::model
