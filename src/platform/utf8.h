// UTF-8 decoding with the conventions the program's texts rely on: an invalid byte decodes as U+FFFD of size 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace skarnolith::platform {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t Value;
  int Size;  // bytes consumed, 1 for an invalid byte
};

// Decodes the character starting at s[pos] (pos < s.size()).
Rune DecodeRune(std::string_view s, size_t pos);
// Appends the UTF-8 encoding of r (surrogates and out-of-range values as U+FFFD).
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// s with every invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// The largest n <= limit such that s[:n] does not end inside a character.
size_t CutPoint(std::string_view s, size_t limit);
// Number of characters (invalid bytes count one each).
size_t RuneCount(std::string_view s);

}  // namespace skarnolith::platform
