// The composer: the multi-line input editor at the bottom of the chat. It holds the text being written, a cursor
// (a byte offset on a character start) and the large pastes it shows as one-line markers, knows how the text wraps
// into visual rows, and moves by character, word and visual row, treating each marker as one unit.
//
// Rows wrap by display cells (a wide character takes two), and a control character takes one cell: the screen
// draws it as a visible placeholder (`composerGlyph`), never as itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace skarnolith::ui {

struct PastedBlock {
  std::string Marker;   // the text that stands in the input
  std::string Content;  // the pasted text, line breaks normalised to LF
  bool operator==(const PastedBlock&) const = default;
};

// One occurrence of a marker in the input; end is exclusive.
struct MarkerRange {
  size_t Start = 0;
  size_t End = 0;
  std::string Marker;
  bool Found = false;
};

// One visual row of the input; a row ended by a line break does not include it.
struct VisualLine {
  size_t Start = 0;
  size_t End = 0;
  bool operator==(const VisualLine&) const = default;
};

inline constexpr size_t kPasteMarkerChars = 800;
inline constexpr size_t kPasteMarkerLineBreaks = 7;

// Offsets are clamped into the text and moved back to a character start first.
size_t ClampOffset(std::string_view text, size_t offset);
size_t PreviousBoundary(std::string_view text, size_t offset);
size_t NextBoundary(std::string_view text, size_t offset);
// The start of the word at or before the offset / the start of the next word. Word characters: Unicode letters,
// decimal digits and "_".
size_t PreviousWordBoundary(std::string_view text, size_t offset);
size_t NextWordBoundary(std::string_view text, size_t offset);

// Cells a character takes in the composer: 0 for combining marks, 2 for wide characters, 1 for everything else
// (control characters included, drawn as their placeholder).
int ComposerCells(char32_t r);
// The text as the composer draws it: every control character replaced by a one-cell visible placeholder.
std::string ComposerGlyphs(std::string_view text);
// Display cells of text as the composer draws it.
int ComposerWidth(std::string_view text);

std::vector<VisualLine> VisualLines(std::string_view text, int width);
struct CursorPosition {
  std::vector<VisualLine> Rows;
  size_t Row = 0;
};
CursorPosition CursorVisualLine(std::string_view text, size_t cursor, int width);
// The offset reached by moving `column` cells from start, not beyond end and never into the middle of a character.
size_t ByteIndexAtRuneColumn(std::string_view text, size_t start, size_t end, int column);

class Composer {
 public:
  const std::string& Value() const { return Input; }
  void SetValue(std::string text);
  void Reset();
  void CursorEnd() { Cursor = Input.size(); }
  void InsertString(std::string_view text);
  void InsertPaste(std::string_view text);
  std::string Expanded() const;
  void ClearPastesNotInInput();
  void Backspace();
  void Delete();
  void MoveLeft();
  void MoveRight();
  // Word moves, Home and End: the cursor never stays inside a marker (it goes to the marker's edge in the
  // direction of the move).
  void MoveWordLeft();
  void MoveWordRight();
  void Home();
  void End();
  bool MoveVisual(int delta);

  bool HasMarker(std::string_view text) const;
  void RemovePaste(std::string_view marker);
  int WrapWidth() const { return Width < 1 ? 1 : Width; }
  std::vector<MarkerRange> MarkerRanges() const;
  MarkerRange MarkerBeforeOrContaining(size_t offset) const;
  MarkerRange MarkerAfterOrContaining(size_t offset) const;
  MarkerRange MarkerContaining(size_t offset) const;

  // The whole state, for keeping a draft with its pastes (history browsing).
  struct Snapshot {
    std::string Input;
    std::vector<PastedBlock> Pastes;
  };
  Snapshot Save() const { return {Input, Pastes}; }
  void Restore(Snapshot s);

  std::string Input;
  size_t Cursor = 0;
  std::vector<PastedBlock> Pastes;
  int Width = 0;

 private:
  void InsertAtCursor(std::string_view text);
  void EraseRange(size_t start, size_t end);
};

}  // namespace skarnolith::ui
