/*
 * Reads token counts out of JSON whatever number form they were written in, and maps entry kinds
 * to their stored names and back. Unusable counts become 0 instead of errors, so callers need no
 * failure path.
 */
#include "model/types.h"

#include <array>
#include <charconv>

#include "model/token_count.h"

namespace skarnolith::model {

namespace {

// Indexed by the value of EntryKind, so both must keep the same order.
constexpr std::array<const char*, 10> kEntryKindNames = {"User",  "Assistant", "Reasoning", "Tool",   "Info",
                                                           "Debug", "Error",     "Status",    "Queued", ""};

}  // namespace

uint64_t TokenCount(const Json& obj, std::string_view key, bool numeric_text) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return it->get<int64_t>() < 0 ? 0 : static_cast<uint64_t>(it->get<int64_t>());
  double d = 0;
  if (it->is_number_float()) {
    d = it->get<double>();
  } else if (numeric_text && it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Trying the integer form first keeps counts above 2^53 exact. "12.7" stops at the point and
    // is read again as a double, giving 12; "12x" fails both ways and gives 0.
    if (ec == std::errc() && end == s.data() + s.size()) return n;
    auto [dend, dec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (dec != std::errc() || dend != s.data() + s.size()) return 0;
  } else {
    return 0;
  }
  if (!(d > 0)) return 0;  // negative, zero or not a number
  // 2^64 is the first double a uint64_t cannot hold; converting it or anything larger would be undefined.
  if (d >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(d);
}

const char* EntryKindName(EntryKind k) { return kEntryKindNames[static_cast<size_t>(k)]; }

std::optional<EntryKind> ParseEntryKind(std::string_view name) {
  // Stops before the last name, so an empty string does not parse as Other.
  for (size_t i = 0; i + 1 < kEntryKindNames.size(); ++i) {
    if (name == kEntryKindNames[i]) return static_cast<EntryKind>(i);
  }
  return std::nullopt;
}

}  // namespace skarnolith::model
