/*
 * Quotes, trims, splits, joins, replaces and changes the case of text. Quote, TrimSpace and Fields
 * go through UTF-8 one decoded character at a time and move on by the size DecodeRune reports; the
 * latter two share IsSpace as their test. The remaining helpers compare plain bytes and need no
 * decoding. TrimSpace returns a view into its argument, so the result is valid only as long as
 * that text is, while the others that return text build new strings.
 */
#include "platform/strings.h"

#include <utf8proc.h>

#include "platform/hex.h"
#include "platform/utf8.h"

namespace skarnolith::platform {

namespace {

bool isPrint(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7F) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO: case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK: case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // Size 1 tells an invalid byte from a genuine U+FFFD in the text, which takes three bytes and
    // is kept as a printable symbol.
    if (r.Value == kRuneError && r.Size == 1) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0xF]);
      ++i;
      continue;
    }
    char32_t c = r.Value;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (isPrint(c)) {
      out.append(s.substr(i, r.Size));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // Control characters without a short form of their own end up here, for example 0x01 as
          // \x01.
          if (c < ' ' || c == 0x7F) {
            out += "\\x";
            out.push_back(kHexDigits[(c >> 4) & 0xF]);
            out.push_back(kHexDigits[c & 0xF]);
          } else if (c < 0x10000) {
            out += "\\u";
            // Takes four bits at a time, highest first: for U+2028 the shifts 12, 8, 4 and 0 give
            // 2, 0, 2 and 8.
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(c >> shift) & 0xF]);
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHexDigits[(c >> shift) & 0xF]);
          }
      }
    }
    i += r.Size;
  }
  out.push_back('"');
  return out;
}

// Covers the characters with the Unicode White_Space property. The zero-width space U+200B is not
// one of them, so trimming and splitting leave it in place.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = DecodeRune(s, start);
    if (!IsSpace(r.Value)) break;
    start += r.Size;
  }
  size_t end = s.size();
  while (end > start) {
    // Find the start of the last character.
    size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    // p has moved back over at most three continuation bytes. The character decoded there must end
    // exactly at end, otherwise the tail is broken UTF-8 and is kept. For U+3000, bytes E3 80 80,
    // p moves back two bytes from the last one and the size is 3.
    Rune r = DecodeRune(s, p);
    if (p + r.Size != end || !IsSpace(r.Value)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

std::string TrimSpaceCopy(std::string_view s) { return std::string(TrimSpace(s)); }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Folds both sides on the fly instead of building lowered copies; bytes outside A to Z have to
// match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // start is npos between fields and otherwise the offset where the current field began. With two
  // blanks in a row the second finds npos and adds nothing.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    Rune r = DecodeRune(s, i);
    if (IsSpace(r.Value)) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.Size;
  }
  // A field that reaches the end of the text has no blank behind it to close it.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

// Keeps empty pieces, unlike Fields: "a,,b" at "," gives "a", "" and "b", and an empty text gives
// one empty piece.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at pos again and again without moving it, so the text is
  // returned whole.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t pos = 0;
  while (true) {
    size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, next - pos));
    pos = next + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t next = s.find(from, pos);
    if (next == std::string_view::npos) break;
    out.append(s.substr(pos, next - pos));
    out.append(to);
    // The search continues behind the match in the input, so inserted text is not searched again:
    // "a" replaced by "aa" in "aa" gives "aaaa" and ends.
    pos = next + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace skarnolith::platform
