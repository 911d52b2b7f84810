// Hexadecimal digits, as escapes, object ids and colours spell them.
#pragma once

namespace skarnolith::platform {

// 0-15 for a hexadecimal digit of either case, -1 otherwise.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace skarnolith::platform
