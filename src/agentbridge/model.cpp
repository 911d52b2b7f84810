#include "agentbridge/model.h"

#include <charconv>
#include <cmath>

#include "provider/context_budget.h"
#include "provider/messages.h"

namespace skarnolith::agentbridge {

using platform::Fail;

platform::Error errAutoCompaction() { return platform::Error(std::string(kAutoCompaction.name), &kAutoCompaction); }

namespace {

// An integer, a floating-point number or a number's text; any other value (and a negative one) counts as 0.
uint64_t Count(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return it->get<int64_t>() < 0 ? 0 : static_cast<uint64_t>(it->get<int64_t>());
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!std::isfinite(d) || d <= 0) return 0;
    if (d >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(d);
  }
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && end == s.data() + s.size()) return n;
    double d = 0;
    auto [dend, dec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (dec == std::errc() && dend == s.data() + s.size() && std::isfinite(d) && d > 0 && d < 18446744073709551615.0) {
      return static_cast<uint64_t>(d);
    }
  }
  return 0;
}

// Restores the request's message list when a call ends, however it ends.
class GoalContextScope {
 public:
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

model::Usage usageFromBedrock(const Json& answer) {
  model::Usage u;
  const Json* usage = platform::JsonObject(answer, "usage");
  if (usage == nullptr) return u;
  u.InputTokens = Count(*usage, "inputTokens");
  u.OutputTokens = Count(*usage, "outputTokens");
  u.TotalTokens = u.InputTokens + u.OutputTokens;
  u.CacheReadInputTokens = Count(*usage, "cacheReadInputTokens");
  u.CacheWriteInputTokens = Count(*usage, "cacheWriteInputTokens");
  return u;
}

Result<ModelResponse> bedrockLLM::GenerateContent(const Context& ctx, Json& messages, const Json& specs) {
  if (auto err = ctx.Err()) return Fail(*err);
  Context call = Context::WithCancel(ctx);
  struct CancelOnExit {
    Context& c;
    ~CancelOnExit() { c.Cancel(); }
  } cancel_on_exit{call};

  uint64_t b = provider::EstimateContextTokens(messages, specs, mode_);
  uint64_t effective = b;
  if (budget_ != nullptr) {
    uint64_t grown = budget_->KnownTokens + (b > budget_->LastEstimate ? b - budget_->LastEstimate : 0);
    effective = std::max(b, grown);
  }
  if (effective > kAutoCompactionLimit) return Fail(errAutoCompaction());

  model::Sink* sink = sink_;
  auto answer = bedrock_(
      call, messages, mode_, specs, [sink](const std::string& d) { sink->AssistantDelta(d); },
      [sink](const std::string& d) { sink->ReasoningDelta(d); });
  if (!answer) return Fail(answer.error());
  auto message = provider::BedrockMessage(*answer);
  if (!message) return Fail(message.error());
  model::Usage usage = usageFromBedrock(*answer);

  if (budget_ != nullptr) {
    budget_->KnownTokens =
        usage.InputTokens + usage.CacheReadInputTokens + usage.CacheWriteInputTokens + usage.OutputTokens;
    budget_->LastEstimate = b;
  }

  ModelResponse r;
  r.content = messageToContent(*message);
  r.promptTokens = usage.InputTokens;
  r.candidatesTokens = usage.OutputTokens;
  r.totalTokens = usage.TotalTokens;
  r.turnComplete = true;
  r.provider = kProviderName;
  r.stopReason = platform::JsonString(*answer, "stopReason").value_or("");
  r.usage = usage;
  return r;
}

Result<ModelResponse> goalLLM::GenerateContent(const Context& ctx, Json& messages, const Json& specs) {
  if (auto st = goals_->Err(); !st) return Fail(st.error());
  std::string context = goals_->Context();
  if (context.empty()) return llm_->GenerateContent(ctx, messages, specs);
  GoalContextScope scope(messages, std::move(context));
  return llm_->GenerateContent(ctx, messages, specs);
}

}  // namespace skarnolith::agentbridge
