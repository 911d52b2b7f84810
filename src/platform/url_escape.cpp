/*
 * Writes bytes as %XX and reads them back. PercentEscape leaves the choice of bytes to a
 * predicate, of which PathSegmentEscape supplies one.
 */
#include "platform/url_escape.h"

#include "platform/hex.h"

namespace skarnolith::platform {

namespace {

bool pathSegmentByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
}

}  // namespace

std::string PercentEscape(std::string_view s, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + 16);
  // c is unsigned so that c >> 4 stays within 0 to 15 for bytes from 0x80 up: 0xE9 becomes %E9.
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string PathSegmentEscape(std::string_view s) { return PercentEscape(s, pathSegmentByte); }

std::expected<std::string, size_t> PercentDecode(std::string_view s, PercentDecoding how) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Only a literal '+' can become a blank; %2B is decoded further down and stays a plus.
    if (c == '+' && how.PlusIsSpace) {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else if (auto byte = i + 2 < s.size() ? HexNumber(s.substr(i + 1, 2)) : std::nullopt) {
      out.push_back(static_cast<char>(*byte));
      // The loop's own step passes the third character. A decoded byte is not read again, so
      // "%2541" gives "%41".
      i += 2;
    } else if (how.KeepBrokenEscapes) {
      out.push_back(c);
    } else {
      return std::unexpected(i);
    }
  }
  return out;
}

}  // namespace skarnolith::platform
