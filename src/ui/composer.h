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

struct pastedBlock {
  std::string marker;   // the text that stands in the input
  std::string content;  // the pasted text, line breaks normalised to LF
  bool operator==(const pastedBlock&) const = default;
};

// One occurrence of a marker in the input; end is exclusive.
struct markerRange {
  size_t start = 0;
  size_t end = 0;
  std::string marker;
  bool found = false;
};

// One visual row of the input; a row ended by a line break does not include it.
struct visualLine {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const visualLine&) const = default;
};

inline constexpr size_t kPasteMarkerChars = 800;
inline constexpr size_t kPasteMarkerLineBreaks = 7;

// Offsets are clamped into the text and moved back to a character start first.
size_t clampOffset(std::string_view text, size_t offset);
size_t previousBoundary(std::string_view text, size_t offset);
size_t nextBoundary(std::string_view text, size_t offset);
// The start of the word at or before the offset / the start of the next word. Word characters: Unicode letters,
// decimal digits and "_".
size_t previousWordBoundary(std::string_view text, size_t offset);
size_t nextWordBoundary(std::string_view text, size_t offset);

// Cells a character takes in the composer: 0 for combining marks, 2 for wide characters, 1 for everything else
// (control characters included, drawn as their placeholder).
int composerCells(char32_t r);
// The text as the composer draws it: every control character replaced by a one-cell visible placeholder.
std::string composerGlyphs(std::string_view text);
// Display cells of text as the composer draws it.
int composerWidth(std::string_view text);

std::vector<visualLine> visualLines(std::string_view text, int width);
struct cursorPosition {
  std::vector<visualLine> rows;
  size_t row = 0;
};
cursorPosition cursorVisualLine(std::string_view text, size_t cursor, int width);
// The offset reached by moving `column` cells from start, not beyond end and never into the middle of a character.
size_t byteIndexAtRuneColumn(std::string_view text, size_t start, size_t end, int column);

class composer {
 public:
  const std::string& Value() const { return input; }
  void SetValue(std::string text);
  void Reset();
  void CursorEnd() { cursor = input.size(); }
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

  bool hasMarker(std::string_view text) const;
  void removePaste(std::string_view marker);
  int wrapWidth() const { return width < 1 ? 1 : width; }
  std::vector<markerRange> markerRanges() const;
  markerRange markerBeforeOrContaining(size_t offset) const;
  markerRange markerAfterOrContaining(size_t offset) const;
  markerRange markerContaining(size_t offset) const;

  // The whole state, for keeping a draft with its pastes (history browsing).
  struct snapshot {
    std::string input;
    std::vector<pastedBlock> pastes;
  };
  snapshot Save() const { return {input, pastes}; }
  void Restore(snapshot s);

  std::string input;
  size_t cursor = 0;
  std::vector<pastedBlock> pastes;
  int width = 0;

 private:
  void insertAtCursor(std::string_view text);
  void eraseRange(size_t start, size_t end);
};

}  // namespace skarnolith::ui
