// Hexadecimal digits, as escapes, object ids and colours spell them: the one encoder and the checked decoders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace skarnolith::platform {

// The lower-case digits, by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// 0-15 for a hexadecimal digit of either case, -1 otherwise.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lower-case digits a byte.
std::string HexEncode(std::string_view bytes);

// The bytes an even-length text of hexadecimal digits (either case) spells; nothing for an odd length or any other
// character, so that a bad digit can never become a wrong byte.
std::optional<std::string> HexDecode(std::string_view hex);

// The value of one to eight hexadecimal digits (a pkt-line length, a colour, a \u escape); nothing for an empty or
// longer text or any other character.
std::optional<uint32_t> HexNumber(std::string_view hex);

}  // namespace skarnolith::platform
