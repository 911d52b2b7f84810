// Styling and measuring of terminal text. Every function here understands ANSI escape sequences: they take no cells,
// cuts keep them, and a cut or wrapped row that leaves colours on ends with a reset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skarnolith::ui::term {

struct Color {
  uint8_t R = 0, G = 0, B = 0;
  bool operator==(const Color&) const = default;
};

struct Style {
  std::optional<Color> Fg = std::nullopt, Bg = std::nullopt;
  bool Bold = false, Italic = false, Underline = false, Faint = false;
  bool Strikethrough = false;

  // The SGR sequence that sets this style ("" for an empty style).
  std::string Sequence() const;
  // Each line of text in this style (24-bit colour) followed by a reset; an empty style gives the text unchanged.
  std::string Render(std::string_view text) const;
  bool Empty() const { return !Fg && !Bg && !Bold && !Italic && !Underline && !Faint && !Strikethrough; }
};

// Length in bytes of the escape sequence starting at s[pos] (s[pos] is ESC), up to the end of s when unterminated.
size_t EscapeLength(std::string_view s, size_t pos);
// Display width of one character in terminal cells (0 for controls and combining marks, 2 for wide ones).
int RuneWidth(char32_t r);

// Display cells; escape sequences take none; a grapheme cluster takes the width of its widest character.
int Width(std::string_view s);
std::string StripANSI(std::string_view s);
// The longest start of s at most width cells wide; escape sequences up to the cut stay, and a reset is added when
// the kept part leaves a colour or attribute on.
std::string Truncate(std::string_view s, int width);
// Word wrap at width cells: breaks at spaces (dropping them), breaks words longer than a row, keeps existing line
// breaks; the colours in force at a break continue on the next row.
std::vector<std::string> Wrap(std::string_view s, int width);
// Hard wrap at width cells: cuts anywhere, keeps every space; colours continue on the next row.
std::vector<std::string> HardWrap(std::string_view s, int width);
// s followed by spaces up to width cells (never cut).
std::string PadRight(std::string_view s, int width);
// Untrusted text made safe to draw: escape sequences and control characters (C0, DEL, C1) are dropped except line
// feed and tab; invalid UTF-8 becomes U+FFFD.
std::string Sanitize(std::string_view s);
// "#7869C4" (or without '#'); anything unreadable gives black.
Color Hex(std::string_view hex);

}  // namespace skarnolith::ui::term
