// The agent turn loop: one turn of the conversation, model calls alternating with tool runs until the model answers
// without asking for a tool.
//
// The loop works directly on the conversation's message list. Every model answer and every set of tool responses
// passes through the content conversions before it is stored, so the returned history is normalised. The sink sees,
// per model call: the text and reasoning deltas as they stream; then ToolCallStarted for every requested tool,
// UsageReported and AssistantDone; then ToolResult for each tool as it finishes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agentbridge/model.h"
#include "model/config.h"
#include "model/types.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"
#include "provider/compaction.h"
#include "tools/executor.h"

namespace skarnolith::agentbridge {

using platform::Status;

// Replaces the history by a checkpointed one (the provider's compaction in the program).
using Compactor = std::function<Result<provider::CompactionResult>(const Context&, const Json& messages,
                                                                   const model::CollaborationMode&)>;

inline constexpr const char* kAgentName = "skarnolith";
inline constexpr const char* kNoAssistantText = "(no assistant text returned)";
inline constexpr const char* kCompactingInfo = "Compacting context (900,000-token threshold; 1,000,000-token model window)...";
inline constexpr const char* kCompactedInfo = "Context compacted. Continuing from the checkpoint.";
inline constexpr const char* kCompactionNotReduced = "compaction did not reduce context; original history retained";
inline constexpr const char* kToolNotStarted = "Tool was not started: ";
inline constexpr const char* kMissingRequiredString = "missing required string argument";
// Reasoning-only answers in a row after which the loop stops asking again.
inline constexpr int kMaxReasoningOnlyAnswers = 10;
// Sightings of one malformed call that are tolerated; the next one ends the turn.
inline constexpr int kMalformedCallLimit = 5;

struct Config {
  model::Config* ModelConfig = nullptr;  // required
  model::CollaborationMode Mode = model::kModeDefault;
  std::string SessionID;
  // The history before the turn. The turn takes it over: a history already normalised and with every tool use
  // answered becomes the turn's own list as it is.
  Json Messages = Json::array();
  tools::Executor* Executor = nullptr;  // required; its goals() (may be null) is the goal manager
  model::Sink* Sink = nullptr;          // required
  // Replaces the Bedrock adapter when set.
  std::shared_ptr<agentbridge::LLM> LLM;
  // The streaming model call inside the Bedrock adapter (the adapter's estimate and budget apply); required unless
  // LLM is set. The application wires it.
  agentbridge::Transport Transport;
  // Updated in place; a fresh zero budget is used when null.
  model::ContextBudget* Budget = nullptr;
  // Required; the application wires it.
  agentbridge::Compactor Compactor;
  // The turn continues from a compacted history and adds no user message.
  bool Continuation = false;
};

struct TurnOutcome {
  std::string Text;
  Json Messages = Json::array();  // also on failure: everything completed, repaired
  Status Err;
  // How many leading messages of Messages are those of the given history, unchanged; the rest are new. A history
  // taken over as it is keeps them all, so that the caller can publish just what the turn added.
  size_t Kept = 0;
};

// One turn. The returned history holds everything completed before an error; the caller stores it in every case.
TurnOutcome RunTurn(const Context& ctx, const std::string& prompt, Config cfg);

// One segment of a turn (a turn is more than one when it compacts and continues); consumes cfg.Messages.
TurnOutcome RunSegment(const Context& ctx, const std::string& prompt, Config& cfg, model::ContextBudget* budget);

// The request's tool specifications from catalogue entries: {"type": "function", "name", "description",
// "parameters"} each. An entry whose parameters are not a schema object fails with "tool %s schema: %w".
Result<Json> RequestSpecs(const Json& catalogue);

}  // namespace skarnolith::agentbridge
