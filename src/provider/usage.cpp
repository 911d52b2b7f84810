#include "provider/usage.h"

#include <cmath>
#include <initializer_list>
#include <limits>

namespace skarnolith::provider {

using platform::Json;

namespace {

// A numeric member as an unsigned count; anything else, and negative values, count as zero.
uint64_t Count(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    return v > 0 ? static_cast<uint64_t>(v) : 0;
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!(d > 0)) return 0;
    if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
  }
  return 0;
}

uint64_t FirstNonZero(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (uint64_t v = Count(obj, key)) return v;
  }
  return 0;
}

}  // namespace

model::Usage ExtractUsage(const Json& holder) {
  const Json* usage = platform::JsonObject(holder, "skarnolith_usage");
  if (usage == nullptr) usage = platform::JsonObject(holder, "quillfen_usage");
  model::Usage u;
  if (usage == nullptr) return u;
  u.InputTokens = FirstNonZero(*usage, {"input_tokens", "inputTokens"});
  u.OutputTokens = FirstNonZero(*usage, {"output_tokens", "outputTokens"});
  u.TotalTokens = FirstNonZero(*usage, {"total_tokens", "totalTokens", "tokens_used"});
  if (u.TotalTokens == 0) u.TotalTokens = u.InputTokens + u.OutputTokens;
  if (uint64_t r = FirstNonZero(*usage, {"reasoning_tokens", "reasoningTokens"})) u.ReasoningTokens = r;
  u.CacheReadInputTokens = FirstNonZero(*usage, {"cache_read_input_tokens", "cacheReadInputTokens"});
  u.CacheWriteInputTokens = FirstNonZero(*usage, {"cache_write_input_tokens", "cacheWriteInputTokens"});
  return u;
}

}  // namespace skarnolith::provider
