// Goal accounting around a turn: the charging sink and the stop status a turn's outcome gives the goal.
#include "app/app.h"
#include "goal/state.h"
#include "platform/strings.h"

namespace skarnolith::app {

uint64_t ChargedTokens(const model::Usage& u) {
  // Cache reads are not charged: they cost a fraction of fresh input.
  return u.InputTokens + u.CacheWriteInputTokens + u.OutputTokens;
}

void GoalSink::UsageReported(const model::Usage& usage) {
  (void)bedrock_;
  if (goals_ != nullptr) {
    if (auto st = goals_->Account(ChargedTokens(usage)); !st) wrapped_.Info(st.error().message());
  }
  wrapped_.UsageReported(usage);
}

std::string GoalStop(const Context& ctx, const Status& err) {
  if (ctx.Done()) return std::string(goal::kPaused);
  if (err) return "";
  std::string text = platform::AsciiLower(err.error().message());
  for (const char* quota : {"usage_limit", "usage limit", "insufficient_quota", "servicequotaexceeded", "quota exceeded"}) {
    if (text.find(quota) != std::string::npos) return std::string(goal::kUsageLimited);
  }
  return std::string(goal::kBlocked);
}

}  // namespace skarnolith::app
