/*
 * Reads token counts out of a JSON holder into model::Usage. ExtractUsage settles on one usage
 * object and passes it to firstNonZero for each field, where a key that reads as zero gives way to
 * the next spelling.
 */
#include "provider/usage.h"

#include <initializer_list>

#include "model/token_count.h"

namespace skarnolith::provider {

using platform::Json;

namespace {

uint64_t firstNonZero(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (uint64_t v = model::TokenCount(obj, key)) return v;
  }
  return 0;
}

}  // namespace

model::Usage ExtractUsage(const Json& holder) {
  const Json* usage = platform::JsonObject(holder, "skarnolith_usage");
  // An empty object under the first key still wins; the two objects are not merged.
  if (usage == nullptr) usage = platform::JsonObject(holder, "quillfen_usage");
  model::Usage u;
  if (usage == nullptr) return u;
  u.InputTokens = firstNonZero(*usage, {"input_tokens", "inputTokens"});
  u.OutputTokens = firstNonZero(*usage, {"output_tokens", "outputTokens"});
  u.TotalTokens = firstNonZero(*usage, {"total_tokens", "totalTokens", "tokens_used"});
  // Input 120 and output 30 with a zero total give 150.
  if (u.TotalTokens == 0) u.TotalTokens = u.InputTokens + u.OutputTokens;
  if (uint64_t r = firstNonZero(*usage, {"reasoning_tokens", "reasoningTokens"})) u.ReasoningTokens = r;
  u.CacheReadInputTokens = firstNonZero(*usage, {"cache_read_input_tokens", "cacheReadInputTokens"});
  u.CacheWriteInputTokens = firstNonZero(*usage, {"cache_write_input_tokens", "cacheWriteInputTokens"});
  return u;
}

}  // namespace skarnolith::provider
