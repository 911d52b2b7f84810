/*
 * Lower-cases text in one pass, with a direct path for ASCII and utf8proc for the rest; the word
 * lookup is exact, so case must be folded beforehand where it should not count.
 */
#include "security/text.h"

#include <utf8proc.h>

#include <algorithm>

#include "platform/utf8.h"

namespace skarnolith::security {

std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
      ++i;
      continue;
    }
    platform::Rune r = platform::DecodeRune(s, i);
    // A real U+FFFD in the text takes three bytes, so size 1 marks an undecodable byte.
    if (r.Value == platform::kRuneError && r.Size == 1) {
      out.push_back(s[i]);
    } else {
      platform::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.Value))));
    }
    i += static_cast<size_t>(r.Size);
  }
  return out;
}

bool OneOf(std::span<const std::string_view> set, std::string_view word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

}  // namespace skarnolith::security
