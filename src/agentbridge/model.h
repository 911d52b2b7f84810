// The model side of the turn loop: the interface the loop calls once per model call, the Bedrock adapter with its
// context-budget arithmetic, and the wrapper that adds the goal context to every request.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agentbridge/content.h"
#include "goal/manager.h"
#include "model/types.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"
#include "provider/stream_decoder.h"

namespace skarnolith::agentbridge {

using platform::Context;
using platform::Result;

// The streaming Bedrock call: messages, mode, tool specifications and the two delta callbacks in; the answer in
// the shape of a Converse answer out.
using Transport = std::function<Result<Json>(const Context&, const Json& messages, const model::CollaborationMode&,
                                             const Json& specs, const provider::DeltaCallback& onText,
                                             const provider::DeltaCallback& onReasoning)>;

// Custom-metadata keys of a complete response.
inline constexpr const char* kUsageKey = "skarnolith_usage";
inline constexpr const char* kProviderKey = "provider";
inline constexpr const char* kProviderName = "aws-bedrock";
inline constexpr const char* kStopReasonKey = "stop_reason";

// Auto-compaction: an effective estimate above this stops the model call.
inline constexpr uint64_t kAutoCompactionLimit = 899999;
inline constexpr platform::ErrorId kAutoCompaction{"context reached auto-compaction threshold"};
platform::Error ErrAutoCompaction();

// One complete model answer.
struct ModelResponse {
  agentbridge::Content Content;
  // Usage figures of the call (prompt = input, candidates = output, total).
  uint64_t PromptTokens = 0;
  uint64_t CandidatesTokens = 0;
  uint64_t TotalTokens = 0;
  bool TurnComplete = true;
  // "provider", "stop_reason" and, as the call's Usage, "skarnolith_usage".
  std::string Provider;
  std::string StopReason;
  std::optional<model::Usage> Usage;
};

// The model interface the loop calls. messages is the request's message list (the session so far); an
// implementation may change it during the call but leaves it as it found it.
class LLM {
 public:
  virtual ~LLM() = default;
  virtual Result<ModelResponse> GenerateContent(const Context& ctx, Json& messages, const Json& specs) = 0;
};

// The usage of a Bedrock answer's "usage" object; total = input + output.
model::Usage UsageFromBedrock(const Json& answer);

// The Bedrock adapter: estimates the request, stops at the auto-compaction threshold, streams the call (deltas to
// the sink) and keeps the budget current.
class BedrockLLM : public LLM {
 public:
  BedrockLLM(Transport bedrock, model::CollaborationMode mode, model::Sink* sink, model::ContextBudget* budget)
      : bedrock_(std::move(bedrock)), mode_(std::move(mode)), sink_(sink), budget_(budget) {}
  Result<ModelResponse> GenerateContent(const Context& ctx, Json& messages, const Json& specs) override;

 private:
  Transport bedrock_;
  model::CollaborationMode mode_;
  model::Sink* sink_;
  model::ContextBudget* budget_;  // may be null: no budget
};

// Adds the goal context to the last user message of every request (never to the stored history) and refuses to
// call the model while the goal manager holds a persistence error.
class GoalLLM : public LLM {
 public:
  GoalLLM(LLM* llm, goal::Manager* goals) : llm_(llm), goals_(goals) {}
  Result<ModelResponse> GenerateContent(const Context& ctx, Json& messages, const Json& specs) override;

 private:
  LLM* llm_;
  goal::Manager* goals_;
};

}  // namespace skarnolith::agentbridge
