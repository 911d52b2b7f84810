// The pieces terminal text is measured in: escape sequences and grapheme clusters (package-internal).
#pragma once

#include <string>
#include <string_view>

namespace skarnolith::ui::term {

struct Unit {
  size_t Len;    // bytes
  int Width;     // cells
  bool Escape;   // an escape sequence (no cells)
};

// The escape sequence or grapheme cluster starting at s[pos] (pos < s.size()).
Unit NextUnit(std::string_view s, size_t pos);

// The SGR sequences in force: everything since the last reset, to set them again elsewhere.
struct SgrState {
  std::string Active;
  void Apply(std::string_view seq);  // seq is one escape sequence; others than SGR are ignored
};

}  // namespace skarnolith::ui::term
