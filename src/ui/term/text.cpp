/*
 * Measures, cuts, wraps and cleans styled text in terminal cells rather than bytes. NextUnit is
 * the base: it splits a string into escape sequences, which take no cells, and grapheme clusters,
 * and Width, Truncate and both wrappers step through text with it. SgrState records the colour
 * sequences met on the way, so that RowBuilder can close them at the end of a row and open them
 * again on the next. Positions are byte offsets and must lie on a unit's start, or the split comes
 * out differently.
 */
#include "ui/term/text.h"

#include <utf8proc.h>

#include <algorithm>

#include "platform/hex.h"
#include "platform/utf8.h"
#include "ui/term/text_units.h"

namespace skarnolith::ui::term {

namespace {

void appendColor(std::string& out, const char* prefix, const Color& c) {
  out += prefix;
  out += std::to_string(c.R);
  out += ';';
  out += std::to_string(c.G);
  out += ';';
  out += std::to_string(c.B);
}

}  // namespace

// Parameters are joined by semicolons; bold with a foreground of 255, 0, 0 gives
// "\x1b[1;38;2;255;0;0m". An empty style gives an empty string, not a bare "\x1b[m", which would
// be a reset.
std::string Style::Sequence() const {
  if (Empty()) return {};
  std::string out = "\x1b[";
  auto sep = [&] {
    // The two bytes of "\x1b[" are already there, so a greater size means a parameter came before.
    if (out.size() > 2) out += ';';
  };
  if (Bold) sep(), out += '1';
  if (Faint) sep(), out += '2';
  if (Italic) sep(), out += '3';
  if (Underline) sep(), out += '4';
  if (Strikethrough) sep(), out += '9';
  if (Fg) sep(), appendColor(out, "38;2;", *Fg);
  if (Bg) sep(), appendColor(out, "48;2;", *Bg);
  out += 'm';
  return out;
}

// Each line gets its own start sequence and reset, so lines can be drawn or split apart without
// the style leaking. Bold over "a\nb" gives "\x1b[1ma\x1b[0m\n\x1b[1mb\x1b[0m".
std::string Style::Render(std::string_view text) const {
  if (Empty()) return std::string(text);
  std::string seq = Sequence();
  std::string out;
  out.reserve(text.size() + (seq.size() + 4) * 2);
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += seq;
    // An inner reset would end this style early: set it again after each one.
    size_t p = 0;
    while (true) {
      size_t r = line.find("\x1b[0m", p);
      size_t r2 = line.find("\x1b[m", p);
      // npos is the largest value, so the minimum picks the nearer reset and is npos only when
      // neither form is left.
      size_t at = std::min(r, r2);
      if (at == std::string_view::npos) break;
      size_t len = at == r ? 4 : 3;
      out.append(line.substr(p, at + len - p));
      out += seq;
      p = at + len;
    }
    out.append(line.substr(p));
    out += "\x1b[0m";
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// Expects an ESC at pos and returns at least 1, so callers that step by it move on even over a
// lone ESC. In "\x1b[31mx" the answer is 5, up to and including the m.
size_t EscapeLength(std::string_view s, size_t pos) {
  size_t n = s.size();
  size_t i = pos + 1;
  if (i >= n) return 1;
  char c = s[i];
  if (c == '[') {
    for (++i; i < n; ++i) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      if (b >= 0x40 && b <= 0x7E) return i + 1 - pos;
      if (b < 0x20 || b > 0x7E) return i - pos;  // broken sequence: stop before the stray byte
    }
    return n - pos;
  }
  // These strings run to a BEL or to ESC and a backslash. Any other ESC ends them just before it,
  // so the sequence it starts is read by itself; with no end at all, the rest of s belongs to the
  // string.
  if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
    for (++i; i < n; ++i) {
      if (s[i] == '\a') return i + 1 - pos;
      if (s[i] == '\x1b') return (i + 1 < n && s[i + 1] == '\\') ? i + 2 - pos : i - pos;
    }
    return n - pos;
  }
  // ESC, intermediates, one final byte.
  while (i < n && static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) <= 0x2F) ++i;
  // If no final byte fits, as when a control or non-ASCII byte follows, that byte is left for the
  // next unit.
  if (i < n && static_cast<unsigned char>(s[i]) >= 0x30 && static_cast<unsigned char>(s[i]) <= 0x7E) ++i;
  return i - pos;
}

int RuneWidth(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return 0;
  if (r < 0x7F) return 1;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
}

// pos must be below s.size(). A cluster is as wide as its widest character, not their sum: "e"
// followed by a combining acute accent is 3 bytes long and 1 cell wide.
Unit NextUnit(std::string_view s, size_t pos) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c == 0x1b) return {EscapeLength(s, pos), 0, true};
  if (c < 0x80) {
    // An ASCII character stands alone unless a combining mark or joiner follows.
    if (pos + 1 >= s.size() || static_cast<unsigned char>(s[pos + 1]) < 0x80) {
      return {1, (c >= 0x20 && c < 0x7F) ? 1 : 0, false};
    }
  }
  platform::Rune first = platform::DecodeRune(s, pos);
  size_t len = first.Size;
  int width = RuneWidth(first.Value);
  // Carried from pair to pair, because whether joined emoji and flags break here depends on more
  // than the two neighbouring characters.
  utf8proc_int32_t state = 0;
  char32_t prev = first.Value;
  bool control = first.Value < 0x20 || (first.Value >= 0x7F && first.Value < 0xA0);
  while (pos + len < s.size() && !control) {
    if (s[pos + len] == '\x1b') break;
    platform::Rune next = platform::DecodeRune(s, pos + len);
    // A byte that does not decode ends the cluster and becomes a unit of its own on the next call.
    if (next.Value == platform::kRuneError && next.Size == 1) break;
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                         static_cast<utf8proc_int32_t>(next.Value), &state)) {
      break;
    }
    if (next.Value == 0xFE0F) {
      width = std::max(width, 2);  // emoji presentation
    } else {
      width = std::max(width, RuneWidth(next.Value));
    }
    prev = next.Value;
    len += next.Size;
  }
  return {len, width, false};
}

// Active is a string to replay after a reset. "\x1b[1m" then "\x1b[31m" are kept one after the
// other, "\x1b[0;32m" replaces both, and "\x1b[m" empties it. Sequences that do not end in m are
// ignored.
void SgrState::Apply(std::string_view seq) {
  if (seq.size() < 3 || seq[1] != '[' || seq.back() != 'm') return;
  std::string_view params = seq.substr(2, seq.size() - 3);
  if (params.empty() || params == "0" || params == "00") {
    Active.clear();
  } else if (params.starts_with("0;")) {
    Active.assign(seq);
  } else {
    Active.append(seq);
  }
}

// Line ends count as 0 cells, so "ab\ncd" gives 4, the total and not the longest line.
int Width(std::string_view s) {
  int w = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A shortcut for plain ASCII that must agree with NextUnit: a non-ASCII byte next may be a
    // combining mark, so that case goes the long way.
    if (c >= 0x20 && c < 0x7F && (i + 1 >= s.size() || static_cast<unsigned char>(s[i + 1]) < 0x80)) {
      ++w;
      ++i;
      continue;
    }
    Unit u = NextUnit(s, i);
    w += u.Width;
    i += u.Len;
  }
  return w;
}

std::string StripANSI(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t esc = s.find('\x1b', i);
    if (esc == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, esc - i));
    i = esc + EscapeLength(s, esc);
  }
  return out;
}

std::string Truncate(std::string_view s, int width) {
  std::string out;
  SgrState sgr;
  int w = 0;
  size_t i = 0;
  while (i < s.size()) {
    Unit u = NextUnit(s, i);
    if (u.Escape) {
      std::string_view seq = s.substr(i, u.Len);
      sgr.Apply(seq);
      out.append(seq);
    } else {
      // A wide character that would straddle the edge is left out whole, so the result may be one
      // cell short of width. Units of no width still pass once the row is full.
      if (w + u.Width > width) break;
      w += u.Width;
      out.append(s.substr(i, u.Len));
    }
    i += u.Len;
  }
  // The cut may have dropped the text's own reset, so open colours are closed here. Text that fits
  // comes back unchanged.
  if (i < s.size() && !sgr.Active.empty()) out += "\x1b[0m";
  return out;
}

namespace {

// Rows under construction: a break ends the row (closing open colours) and opens the next with them.
struct RowBuilder {
  std::vector<std::string>& rows;
  SgrState sgr{};
  std::string row{};
  // Cells used, kept apart from row's size because row may already hold reopened colours while no
  // cell is filled.
  int w = 0;

  void Break() {
    if (!sgr.Active.empty()) row += "\x1b[0m";
    rows.push_back(std::move(row));
    row = sgr.Active;
    w = 0;
  }
  void Escape(std::string_view seq) {
    sgr.Apply(seq);
    row.append(seq);
  }
  // Adds text, breaking rows wherever the next cluster would pass width.
  void AddCutAnywhere(std::string_view text, int width) {
    size_t i = 0;
    while (i < text.size()) {
      Unit u = NextUnit(text, i);
      if (u.Escape) {
        Escape(text.substr(i, u.Len));
      } else {
        // The test for w > 0 avoids an empty row when one cluster is wider than the whole row: at
        // width 1 a two-cell character is placed anyway.
        if (w + u.Width > width && w > 0) Break();
        row.append(text.substr(i, u.Len));
        w += u.Width;
      }
      i += u.Len;
    }
  }
  // The last row is added even when empty, so empty text wraps to one empty row.
  void Finish() { rows.push_back(std::move(row)); }
};

template <typename Fn>
void eachLine(std::string_view s, Fn fn) {
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    fn(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

}  // namespace

std::vector<std::string> HardWrap(std::string_view s, int width) {
  width = std::max(1, width);
  std::vector<std::string> rows;
  RowBuilder b{rows};
  bool firstLine = true;
  eachLine(s, [&](std::string_view line) {
    // Breaking before each later line, not after each one, makes "a\n" two rows, "a" and an empty
    // one.
    if (!firstLine) b.Break();
    firstLine = false;
    b.AddCutAnywhere(line, width);
  });
  b.Finish();
  return rows;
}

// Each round takes a gap and the word after it, and puts both on the row or starts a new one. At
// width 6, "aa  bbb" needs 2 + 2 + 3 = 7 cells, so the gap's spaces are dropped and the rows are
// "aa" and "bbb".
std::vector<std::string> Wrap(std::string_view s, int width) {
  width = std::max(1, width);
  std::vector<std::string> rows;
  RowBuilder b{rows};
  bool firstLine = true;
  eachLine(s, [&](std::string_view line) {
    if (!firstLine) b.Break();
    firstLine = false;
    size_t i = 0;
    while (i < line.size()) {
      // Spaces (with any escape sequences among them), then one word.
      size_t spaceStart = i;
      int spaces = 0;
      while (i < line.size() && (line[i] == ' ' || line[i] == '\x1b')) {
        if (line[i] == ' ') {
          ++spaces;
          ++i;
        } else {
          i += EscapeLength(line, i);
        }
      }
      size_t wordStart = i;
      int wordWidth = 0;
      while (i < line.size() && line[i] != ' ') {
        Unit u = NextUnit(line, i);
        wordWidth += u.Width;
        i += u.Len;
      }
      std::string_view gap = line.substr(spaceStart, wordStart - spaceStart);
      std::string_view word = line.substr(wordStart, i - wordStart);
      // Escape sequences in the gap are passed on even when its spaces are dropped, since they may
      // change the colours of what follows.
      auto emitGap = [&](bool withSpaces) {
        for (size_t k = 0; k < gap.size();) {
          if (gap[k] == '\x1b') {
            size_t len = EscapeLength(gap, k);
            b.Escape(gap.substr(k, len));
            k += len;
          } else {
            if (withSpaces) b.row += ' ', ++b.w;
            ++k;
          }
        }
      };
      if (b.w + spaces + wordWidth <= width) {
        emitGap(true);
        b.row.append(word);
        b.w += wordWidth;
        continue;
      }
      if (word.empty()) {  // trailing spaces that do not fit
        emitGap(false);
        continue;
      }
      // On an empty row there is nothing to end. A word too long for any row also starts on a
      // fresh one: at width 3, "ab cdefg" becomes "ab", "cde" and "fg".
      if (b.w > 0) b.Break();
      emitGap(false);
      b.AddCutAnywhere(word, width);  // a word longer than a row is broken where it does not fit
    }
  });
  b.Finish();
  return rows;
}

std::string PadRight(std::string_view s, int width) {
  std::string out(s);
  int w = Width(s);
  // Text already as wide as width, or wider, is returned as it is, never cut.
  if (w < width) out.append(static_cast<size_t>(width - w), ' ');
  return out;
}

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      i += EscapeLength(s, i);
      continue;
    }
    if (c < 0x80) {
      // Of the ASCII control characters, line ends and tabs stay; a caller that needs a single
      // line removes them itself.
      if (c >= 0x20 ? c != 0x7F : (c == '\n' || c == '\t')) out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    platform::Rune r = platform::DecodeRune(s, i);
    i += r.Size;
    // Control characters from 0x80 to 0x9F take two bytes in UTF-8, so they can be recognised only
    // after decoding.
    if (r.Value >= 0x80 && r.Value < 0xA0) continue;
    platform::AppendRune(out, r.Value);
  }
  return out;
}

Color Hex(std::string_view hex) {
  if (!hex.empty() && hex[0] == '#') hex.remove_prefix(1);
  auto rgb = hex.size() == 6 ? platform::HexNumber(hex) : std::nullopt;
  if (!rgb) return {};
  // Each cast keeps the low 8 bits: "#ff8000" gives 255, 128 and 0. Input that is not six digits
  // after an optional "#" gives a default Color instead of an error.
  return {static_cast<uint8_t>(*rgb >> 16), static_cast<uint8_t>(*rgb >> 8), static_cast<uint8_t>(*rgb)};
}

}  // namespace skarnolith::ui::term
