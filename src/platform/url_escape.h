// Percent-escaping and -decoding of URL pieces.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace skarnolith::platform {

// Every byte for which keep is false as %XX (upper-case hex).
std::string PercentEscape(std::string_view s, bool (*keep)(unsigned char));

// Escapes s for use as one URL path segment: letters, digits, "-", "_", ".", "~" and the sub-delimiters
// "$", "&", "+", ":", "=", "@" stay; "/", ";", ",", "?" and every other byte become %XX (upper-case hex).
std::string PathSegmentEscape(std::string_view s);

struct PercentDecoding {
  // "+" reads as a blank, as in query strings.
  bool PlusIsSpace = false;
  // A "%" that does not start two hexadecimal digits stays as written instead of failing the text.
  bool KeepBrokenEscapes = false;
};

// The bytes that %XX escapes (either case) spell. Fails, with the offset of the first "%" that does not start two
// hexadecimal digits, unless the decoding keeps such escapes.
std::expected<std::string, size_t> PercentDecode(std::string_view s, PercentDecoding how = {});

}  // namespace skarnolith::platform
