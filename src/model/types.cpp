#include "model/types.h"

#include <array>

namespace skarnolith::model {

namespace {
constexpr std::array<const char*, 9> kEntryKindNames = {"User", "Assistant", "Reasoning", "Tool", "Info",
                                                          "Debug", "Error", "Status", "Queued"};

uint64_t Count(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return it->get<int64_t>() < 0 ? 0 : static_cast<uint64_t>(it->get<int64_t>());
  if (it->is_number_float()) {
    double d = it->get<double>();
    return d <= 0 ? 0 : static_cast<uint64_t>(d);
  }
  return 0;
}
}  // namespace

platform::OrderedJson UsageToJSON(const Usage& u) {
  platform::OrderedJson j = platform::OrderedJson::object();
  j["input_tokens"] = u.InputTokens;
  j["output_tokens"] = u.OutputTokens;
  j["total_tokens"] = u.TotalTokens;
  j["cache_read_input_tokens"] = u.CacheReadInputTokens;
  j["cache_write_input_tokens"] = u.CacheWriteInputTokens;
  if (u.ReasoningTokens) j["reasoning_tokens"] = *u.ReasoningTokens;
  return j;
}

Usage UsageFromJSON(const Json& j) {
  Usage u;
  if (!j.is_object()) return u;
  u.InputTokens = Count(j, "input_tokens");
  u.OutputTokens = Count(j, "output_tokens");
  u.TotalTokens = Count(j, "total_tokens");
  u.CacheReadInputTokens = Count(j, "cache_read_input_tokens");
  u.CacheWriteInputTokens = Count(j, "cache_write_input_tokens");
  if (auto it = j.find("reasoning_tokens"); it != j.end() && it->is_number()) u.ReasoningTokens = Count(j, "reasoning_tokens");
  return u;
}

const char* EntryKindName(EntryKind k) { return kEntryKindNames[static_cast<size_t>(k)]; }

std::optional<EntryKind> ParseEntryKind(std::string_view name) {
  for (size_t i = 0; i < kEntryKindNames.size(); ++i) {
    if (name == kEntryKindNames[i]) return static_cast<EntryKind>(i);
  }
  return std::nullopt;
}

}  // namespace skarnolith::model
