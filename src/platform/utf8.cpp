/*
 * Decodes and encodes single UTF-8 characters and, on top of that, checks, repairs, counts and
 * cuts whole strings. DecodeRune alone judges whether a multi-byte sequence is valid. The scanning
 * loops step over ASCII bytes directly and otherwise advance by the Size it returns, which is at
 * least 1, so they also end on malformed input.
 */
#include "platform/utf8.h"

namespace skarnolith::platform {

Rune DecodeRune(std::string_view s, size_t pos) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  if (c < 0x80) return {c, 1};
  size_t left = s.size() - pos;
  // The bound is tested before the byte is read, so a sequence cut short by the end of s fails
  // here.
  auto cont = [&](size_t i) { return i < left && (b(pos + i) & 0xC0) == 0x80; };
  // C0 and C1 could only begin overlong forms of ASCII, hence the start at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(pos + 1) & 0x3F)), 2};
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t r = ((c & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
      // Refuses overlong forms and surrogates: E2 82 AC gives 0x20AC and passes, ED A0 80 gives
      // 0xD800 and ends as an error of size 1.
      if (r >= 0x800 && !(r >= 0xD800 && r <= 0xDFFF)) return {r, 3};
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t r = ((c & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) | (b(pos + 3) & 0x3F);
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r >= 0xD800 && r <= 0xDFFF) r = kRuneError;
  if (r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    // A U+FFFD really present in the text (EF BF BD) has Size 3; only the size tells it from an
    // error.
    if (r.Value == kRuneError && r.Size == 1) return false;
    i += r.Size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.Value == kRuneError && r.Size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, r.Size));
    }
    i += r.Size;
  }
  return out;
}

size_t CutPoint(std::string_view s, size_t limit) {
  if (limit >= s.size()) return s.size();
  size_t n = limit;
  // Step back over continuation bytes to the start of the character that the limit splits, at most 3 bytes.
  for (int k = 0; k < 4 && n > 0; ++k) {
    if ((static_cast<unsigned char>(s[n]) & 0xC0) != 0x80) break;
    --n;
  }
  if ((static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) return limit;  // not inside a valid character
  Rune r = DecodeRune(s, n);
  // For the bytes 61 C3 A9 and limit 2, n is 1 and 1 + 2 passes the limit, so the cut moves back
  // to 1. A character that ends by the limit leaves the cut where it was.
  if (n + r.Size <= limit) return limit;
  return n;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s, i).Size;
  }
  return n;
}

}  // namespace skarnolith::platform
