/*
 * Serves one model call of the loop in two layers that work on the same message list. GoalLLM, the
 * outer one, lends the goal context to the request and delegates. BedrockLLM, the inner one,
 * weighs the request against the compaction limit, calls the transport and turns the answer into a
 * ModelResponse. The estimate therefore counts the goal context too. The shared budget carries
 * token figures from one successful call to the next.
 */
#include "agentbridge/model.h"

#include "model/token_count.h"
#include "provider/context_budget.h"
#include "provider/messages.h"

namespace skarnolith::agentbridge {

using platform::Fail;

platform::Error ErrAutoCompaction() { return platform::Error(std::string(kAutoCompaction.Name), &kAutoCompaction); }

namespace {

// Restores the request's message list when a call ends, however it ends.
class GoalContextScope {
 public:
  // After a tool run the last message is the user message with the tool responses, so the context
  // joins it as one more block and no second user message follows. In other cases, an empty list
  // included, it becomes a user message of its own.
  GoalContextScope(Json& messages, std::string context) : messages_(messages) {
    if (!messages_.empty()) {
      Json& last = messages_.back();
      if (last.is_object() && last.value("role", "") == "user" && last.contains("content") &&
          last["content"].is_array()) {
        last["content"].push_back(Json{{"text", std::move(context)}});
        appended_block_ = true;
        return;
      }
    }
    messages_.push_back(Json{{"role", "user"}, {"content", Json::array({Json{{"text", std::move(context)}}})}});
  }
  // Takes off whatever stands last, by position and not by value, so the wrapped call must leave
  // the end of the list as it found it.
  ~GoalContextScope() {
    if (appended_block_) {
      messages_.back()["content"].erase(messages_.back()["content"].size() - 1);
    } else {
      messages_.erase(messages_.size() - 1);
    }
  }
  GoalContextScope(const GoalContextScope&) = delete;
  GoalContextScope& operator=(const GoalContextScope&) = delete;

 private:
  Json& messages_;
  bool appended_block_ = false;
};

}  // namespace

// Cache tokens stay outside the total: input 100, output 20 and cache read 500 give 120. Without a
// "usage" object the default Usage is returned.
model::Usage UsageFromBedrock(const Json& answer) {
  model::Usage u;
  const Json* usage = platform::JsonObject(answer, "usage");
  if (usage == nullptr) return u;
  u.InputTokens = model::TokenCount(*usage, "inputTokens", true);
  u.OutputTokens = model::TokenCount(*usage, "outputTokens", true);
  u.TotalTokens = u.InputTokens + u.OutputTokens;
  u.CacheReadInputTokens = model::TokenCount(*usage, "cacheReadInputTokens", true);
  u.CacheWriteInputTokens = model::TokenCount(*usage, "cacheWriteInputTokens", true);
  return u;
}

Result<ModelResponse> BedrockLLM::GenerateContent(const Context& ctx, Json& messages, const Json& specs) {
  if (auto err = ctx.Err()) return Fail(*err);
  Context call = Context::WithCancel(ctx);
  struct CancelOnExit {
    Context& c;
    ~CancelOnExit() { c.Cancel(); }
  } cancel_on_exit{call};

  uint64_t b = provider::EstimateContextTokens(messages, specs, mode_);
  uint64_t effective = b;
  if (budget_ != nullptr) {
    // The last answer's real count plus the growth of the estimate since then. With 500000 known,
    // a last estimate of 400000 and 450000 now, this gives 550000. The comparison keeps the
    // unsigned difference from wrapping when the list has shrunk.
    uint64_t grown = budget_->KnownTokens + (b > budget_->LastEstimate ? b - budget_->LastEstimate : 0);
    effective = std::max(b, grown);
  }
  // 899999 still passes, 900000 does not. RunTurn recognises this error and compacts.
  if (effective > kAutoCompactionLimit) return Fail(ErrAutoCompaction());

  model::Sink* sink = sink_;
  auto answer = bedrock_(
      call, messages, mode_, specs, [sink](const std::string& d) { sink->AssistantDelta(d); },
      [sink](const std::string& d) { sink->ReasoningDelta(d); });
  if (!answer) return Fail(answer.error());
  auto message = provider::BedrockMessage(*answer);
  if (!message) return Fail(message.error());
  model::Usage usage = UsageFromBedrock(*answer);

  if (budget_ != nullptr) {
    // Cached input fills the context as well, and the output will be part of the next request, so
    // both count here. A failed call returns earlier and leaves the budget alone.
    budget_->KnownTokens =
        usage.InputTokens + usage.CacheReadInputTokens + usage.CacheWriteInputTokens + usage.OutputTokens;
    // Stores the plain estimate, not the effective one, so that the next difference compares like
    // with like.
    budget_->LastEstimate = b;
  }

  ModelResponse r;
  r.Content = MessageToContent(*message);
  r.PromptTokens = usage.InputTokens;
  r.CandidatesTokens = usage.OutputTokens;
  r.TotalTokens = usage.TotalTokens;
  r.TurnComplete = true;
  r.Provider = kProviderName;
  r.StopReason = platform::JsonString(*answer, "stopReason").value_or("");
  r.Usage = usage;
  return r;
}

Result<ModelResponse> GoalLLM::GenerateContent(const Context& ctx, Json& messages, const Json& specs) {
  if (auto st = goals_->Err(); !st) return Fail(st.error());
  std::string context = goals_->Context();
  if (context.empty()) return llm_->GenerateContent(ctx, messages, specs);
  // Must be a named local: it has to live until the delegated call has returned.
  GoalContextScope scope(messages, std::move(context));
  return llm_->GenerateContent(ctx, messages, specs);
}

}  // namespace skarnolith::agentbridge
