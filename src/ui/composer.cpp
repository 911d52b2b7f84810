/*
 * Holds the text being typed as UTF-8 with a byte-offset cursor, and works out how it wraps into
 * rows of terminal cells. The free functions find character, word and row boundaries; the Composer
 * methods combine them to edit and move. A long paste is kept aside in Pastes while Input holds
 * only a short marker for it, and Expanded puts the content back. Insertion replaces invalid bytes
 * first, and cursor moves step over a marker as one unit, so the cursor rests neither inside a
 * character nor inside a marker.
 */
#include "ui/composer.h"

#include <utf8proc.h>

#include <algorithm>

#include "platform/strings.h"
#include "platform/utf8.h"

namespace skarnolith::ui {

using platform::DecodeRune;

namespace {

bool isContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// Letters and decimal digits of any script plus the underscore form words, so "foo_bar" is one
// word and "foo-bar" two.
bool isWordRune(char32_t r) {
  if (r == '_') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

char32_t runeAt(std::string_view text, size_t offset) { return DecodeRune(text, offset).Value; }

// The character that ends at offset (offset > 0).
char32_t runeBefore(std::string_view text, size_t offset) { return runeAt(text, PreviousBoundary(text, offset)); }

// Makes "\r\n" and a lone "\r" one "\n" each: "a\r\nb\rc" becomes "a\nb\nc". InsertPaste counts
// breaks afterwards, so a "\r\n" is not counted twice.
std::string normaliseLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

size_t ClampOffset(std::string_view text, size_t offset) {
  // The end of the text is itself a valid offset and is returned without reading a byte there.
  // Inside a character the offset moves back to its start: in "é", 1 becomes 0.
  offset = std::min(offset, text.size());
  while (offset > 0 && offset < text.size() && isContinuation(static_cast<unsigned char>(text[offset]))) --offset;
  return offset;
}

size_t PreviousBoundary(std::string_view text, size_t offset) {
  offset = ClampOffset(text, offset);
  if (offset == 0) return 0;
  size_t p = offset - 1;
  // Step back to the lead byte, but no further than a valid character would reach: invalid bytes count one each.
  size_t lead = p;
  while (lead > 0 && offset - lead < 4 && isContinuation(static_cast<unsigned char>(text[lead]))) --lead;
  // The character found must end exactly at offset. For "a€" and offset 4, lead goes back to 1 and
  // 3 bytes fit. For 'a' followed by a stray 0x80, offset 2 reaches 'a', whose size 1 is not 2, so
  // only one byte is stepped.
  if (lead != p && static_cast<size_t>(DecodeRune(text, lead).Size) == offset - lead) return lead;
  return p;
}

size_t NextBoundary(std::string_view text, size_t offset) {
  offset = ClampOffset(text, offset);
  if (offset >= text.size()) return text.size();
  return offset + static_cast<size_t>(DecodeRune(text, offset).Size);
}

// Skips separators first, then the word, ending at a word's start: in "foo bar  " offset 9 goes to
// 4.
size_t PreviousWordBoundary(std::string_view text, size_t offset) {
  offset = ClampOffset(text, offset);
  while (offset > 0 && !isWordRune(runeBefore(text, offset))) offset = PreviousBoundary(text, offset);
  while (offset > 0 && isWordRune(runeBefore(text, offset))) offset = PreviousBoundary(text, offset);
  return offset;
}

// The reverse order of PreviousWordBoundary, so this too stops at a word's start rather than its
// end: in "foo  bar" offset 0 goes to 5.
size_t NextWordBoundary(std::string_view text, size_t offset) {
  offset = ClampOffset(text, offset);
  while (offset < text.size() && isWordRune(runeAt(text, offset))) offset = NextBoundary(text, offset);
  while (offset < text.size() && !isWordRune(runeAt(text, offset))) offset = NextBoundary(text, offset);
  return offset;
}

int ComposerCells(char32_t r) {
  // Must agree with ComposerGlyphs, which draws a control character as one visible glyph;
  // otherwise the cursor column and the wrapping would drift from the screen.
  if (isControl(r)) return 1;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
  return std::clamp(w, 0, 2);
}

std::string ComposerGlyphs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto r = DecodeRune(text, i);
    // Keeps the terminal from acting on control characters: a tab, 0x09, is drawn as U+2409. A
    // line break would become a glyph too, but the rows of VisualLines leave it out.
    if (r.Value < 0x20) {
      platform::AppendRune(out, 0x2400 + r.Value);  // the Control Pictures block: ␀ … ␟
    } else if (r.Value == 0x7F) {
      platform::AppendRune(out, 0x2421);  // ␡
    } else if (isControl(r.Value)) {
      platform::AppendRune(out, 0xFFFD);
    } else {
      out.append(text.substr(i, static_cast<size_t>(r.Size)));
    }
    i += static_cast<size_t>(r.Size);
  }
  return out;
}

int ComposerWidth(std::string_view text) {
  int w = 0;
  for (size_t i = 0; i < text.size();) {
    auto r = DecodeRune(text, i);
    w += ComposerCells(r.Value);
    i += static_cast<size_t>(r.Size);
  }
  return w;
}

std::vector<VisualLine> VisualLines(std::string_view text, int width) {
  const int w = std::max(1, width);
  std::vector<VisualLine> rows;
  // b is the byte where the open row starts and n the cells it holds so far. Rows are half open:
  // width 3 turns "abcde" into [0,3) and [3,5).
  size_t b = 0;
  int n = 0;
  // A full row closes when the next character that takes a cell arrives (combining marks stay on their row), at a
  // line break, or at the end; a full row is thus always followed by another, possibly empty, row.
  auto closeFull = [&](size_t at) {
    if (n < w) return;
    rows.push_back({b, at});
    b = at;
    n = 0;
  };
  for (size_t i = 0; i < text.size();) {
    auto r = DecodeRune(text, i);
    size_t next = i + static_cast<size_t>(r.Size);
    if (r.Value == '\n') {
      // A row that is exactly full closes before the break does: at width 3, "abc\nd" gives [0,3),
      // the empty [3,3) and [4,5).
      closeFull(i);
      rows.push_back({b, i});
      b = next;
      n = 0;
      i = next;
      continue;
    }
    int cells = ComposerCells(r.Value);
    // The n > 0 test lets a wide character stand alone in a one-cell row instead of leaving an
    // empty row before it.
    if (n > 0 && n + cells > w) {  // also a wide character that does not fit: it goes to the next row whole
      rows.push_back({b, i});
      b = i;
      n = 0;
    }
    n += cells;
    i = next;
  }
  closeFull(text.size());
  // Runs in every case, so there is at least one row, even for empty text; CursorVisualLine
  // depends on that.
  rows.push_back({b, text.size()});
  return rows;
}

CursorPosition CursorVisualLine(std::string_view text, size_t cursor, int width) {
  CursorPosition p{VisualLines(text, width), 0};
  cursor = ClampOffset(text, cursor);
  for (size_t i = 0; i < p.Rows.size(); ++i) {
    const auto& row = p.Rows[i];
    bool last = i + 1 == p.Rows.size();
    // A cursor just before a line break is on the row that break ends (not on the next one).
    bool beforeBreak = !last && cursor == row.End && p.Rows[i + 1].Start == row.End + 1;
    // The equality with Start is what matches empty rows. A cursor at a wrap belongs to the lower
    // row: in "abcde" at width 3, offset 3 is on row 1. In "abc\nd" at width 10, offset 3 is on
    // row 0 through beforeBreak.
    if (row.Start == cursor || (row.Start <= cursor && cursor < row.End) || beforeBreak ||
        (last && cursor <= row.End)) {
      p.Row = i;
      return p;
    }
  }
  p.Row = p.Rows.size() - 1;
  return p;
}

size_t ByteIndexAtRuneColumn(std::string_view text, size_t start, size_t end, int column) {
  size_t i = ClampOffset(text, start);
  end = std::min(end, text.size());
  int n = 0;
  while (i < end) {
    auto r = DecodeRune(text, i);
    int cells = ComposerCells(r.Value);
    // column is in cells. A wide character that would cross it is not entered: in "日本" column 3
    // gives byte 3, before the second character. Zero-width marks still pass, so the result falls
    // behind them.
    if (n + cells > column) break;
    n += cells;
    i += static_cast<size_t>(r.Size);
  }
  return std::min(i, end);
}

// --- composer ---

void Composer::SetValue(std::string text) {
  Input = platform::ToValidUTF8(text);
  Cursor = Input.size();
  // Without its blocks, any marker text in the new value is plain text.
  Pastes.clear();
}

void Composer::Reset() {
  Input.clear();
  Cursor = 0;
  Pastes.clear();
}

void Composer::Restore(Snapshot s) {
  Input = std::move(s.Input);
  Pastes = std::move(s.Pastes);
  Cursor = Input.size();
}

void Composer::InsertAtCursor(std::string_view text) {
  if (text.empty()) return;
  // Invalid bytes become U+FFFD, so every offset the cursor can take is a character start.
  std::string valid = platform::ToValidUTF8(text);
  Cursor = ClampOffset(Input, Cursor);
  Input.insert(Cursor, valid);
  Cursor += valid.size();
}

void Composer::InsertString(std::string_view text) { InsertAtCursor(text); }

void Composer::InsertPaste(std::string_view text) {
  // Cleaned before counting, so the number in the marker matches the content that is stored.
  std::string normalised = normaliseLineBreaks(platform::ToValidUTF8(text));
  size_t chars = platform::RuneCount(normalised);
  size_t breaks = static_cast<size_t>(std::count(normalised.begin(), normalised.end(), '\n'));
  // Reaching either limit is enough for a marker, so a short paste with many lines gets one too.
  if (chars < kPasteMarkerChars && breaks < kPasteMarkerLineBreaks) {
    InsertAtCursor(normalised);
    return;
  }
  std::string base = "[Pasted Content " + std::to_string(chars) + " chars]";
  std::string marker = base;
  // Counts up until the name is free: after "[Pasted Content 5000 chars]" the next paste of that
  // length is tried with " #2".
  for (int n = 2; HasMarker(marker); ++n) marker = base + " #" + std::to_string(n);
  Pastes.push_back({marker, std::move(normalised)});
  InsertAtCursor(marker);
}

std::string Composer::Expanded() const {
  std::string out = Input;
  for (const auto& p : Pastes) out = platform::ReplaceAll(out, p.Marker, p.Content);
  return out;
}

void Composer::ClearPastesNotInInput() {
  std::erase_if(Pastes, [&](const PastedBlock& p) { return Input.find(p.Marker) == std::string::npos; });
}

bool Composer::HasMarker(std::string_view text) const {
  // Input is searched as well as Pastes because a marker-like text may have been typed by hand,
  // and a block may outlast its marker in Input.
  if (Input.find(text) != std::string::npos) return true;
  return std::any_of(Pastes.begin(), Pastes.end(), [&](const PastedBlock& p) { return p.Marker == text; });
}

void Composer::RemovePaste(std::string_view marker) {
  std::erase_if(Pastes, [&](const PastedBlock& p) { return p.Marker == marker; });
}

std::vector<MarkerRange> Composer::MarkerRanges() const {
  std::vector<MarkerRange> out;
  for (const auto& p : Pastes) {
    // Searching for an empty string matches without advancing, so the loop below would never end.
    if (p.Marker.empty()) continue;
    for (size_t at = Input.find(p.Marker); at != std::string::npos; at = Input.find(p.Marker, at + p.Marker.size())) {
      out.push_back({at, at + p.Marker.size(), p.Marker, true});
    }
  }
  return out;
}

// The marker's end matches but its start does not: for one at [4,31), offsets 31 and 10 match,
// while at 4 Backspace and MoveLeft must deal with the character before it.
MarkerRange Composer::MarkerBeforeOrContaining(size_t offset) const {
  for (auto& r : MarkerRanges()) {
    if (r.End == offset || (r.Start < offset && offset < r.End)) return r;
  }
  return {};
}

// The mirror case: the start matches and the end does not, as there the next character follows the
// marker.
MarkerRange Composer::MarkerAfterOrContaining(size_t offset) const {
  for (auto& r : MarkerRanges()) {
    if (r.Start == offset || (r.Start < offset && offset < r.End)) return r;
  }
  return {};
}

MarkerRange Composer::MarkerContaining(size_t offset) const {
  for (auto& r : MarkerRanges()) {
    // Strict on both sides, since either edge of a marker is a proper place for the cursor.
    if (r.Start < offset && offset < r.End) return r;
  }
  return {};
}

void Composer::EraseRange(size_t start, size_t end) {
  Input.erase(start, end - start);
  Cursor = start;
}

void Composer::Backspace() {
  Cursor = ClampOffset(Input, Cursor);
  if (Cursor == 0) return;
  // A marker goes as a whole, together with its content. Erasing one character would leave text
  // that Expanded no longer matches.
  if (auto m = MarkerBeforeOrContaining(Cursor); m.Found) {
    EraseRange(m.Start, m.End);
    RemovePaste(m.Marker);
    return;
  }
  EraseRange(PreviousBoundary(Input, Cursor), Cursor);
}

void Composer::Delete() {
  Cursor = ClampOffset(Input, Cursor);
  if (Cursor >= Input.size()) return;
  if (auto m = MarkerAfterOrContaining(Cursor); m.Found) {
    EraseRange(m.Start, m.End);
    RemovePaste(m.Marker);
    return;
  }
  // The cursor stays put, since the following text moves up to it.
  Input.erase(Cursor, NextBoundary(Input, Cursor) - Cursor);
}

void Composer::MoveLeft() {
  Cursor = ClampOffset(Input, Cursor);
  if (Cursor == 0) return;
  if (auto m = MarkerBeforeOrContaining(Cursor); m.Found) {
    Cursor = m.Start;
    return;
  }
  Cursor = PreviousBoundary(Input, Cursor);
  if (auto m = MarkerContaining(Cursor); m.Found) Cursor = m.Start;
}

void Composer::MoveRight() {
  Cursor = ClampOffset(Input, Cursor);
  if (Cursor >= Input.size()) return;
  if (auto m = MarkerAfterOrContaining(Cursor); m.Found) {
    Cursor = m.End;
    return;
  }
  Cursor = NextBoundary(Input, Cursor);
  if (auto m = MarkerContaining(Cursor); m.Found) Cursor = m.End;
}

void Composer::MoveWordLeft() {
  Cursor = PreviousWordBoundary(Input, Cursor);
  // A marker has words of its own, so a word step from its end lands before "chars". Snapping goes
  // on in the direction of travel, to its start; MoveWordRight goes to its end.
  if (auto m = MarkerContaining(Cursor); m.Found) Cursor = m.Start;
}

void Composer::MoveWordRight() {
  Cursor = NextWordBoundary(Input, Cursor);
  if (auto m = MarkerContaining(Cursor); m.Found) Cursor = m.End;
}

void Composer::Home() {
  auto p = CursorVisualLine(Input, Cursor, WrapWidth());
  Cursor = p.Rows[p.Row].Start;
  // A marker can wrap over rows, so a row may start inside one; the cursor then goes to the
  // marker's start, possibly on an earlier row.
  if (auto m = MarkerContaining(Cursor); m.Found) Cursor = m.Start;
}

void Composer::End() {
  auto p = CursorVisualLine(Input, Cursor, WrapWidth());
  Cursor = p.Rows[p.Row].End;
  if (auto m = MarkerContaining(Cursor); m.Found) Cursor = m.End;
}

bool Composer::MoveVisual(int delta) {
  auto p = CursorVisualLine(Input, Cursor, WrapWidth());
  // Signed, so that a step up from row 0 gives -1 instead of wrapping.
  long target = static_cast<long>(p.Row) + delta;
  // The cursor is left alone, and false tells the caller there was no row to go to.
  if (target < 0 || target >= static_cast<long>(p.Rows.size())) return false;
  const auto& from = p.Rows[p.Row];
  // The column is taken from the present cursor on each call and not remembered, so passing
  // through a short row loses the earlier column.
  int column = ComposerWidth(std::string_view(Input).substr(from.Start, ClampOffset(Input, Cursor) - from.Start));
  const auto& to = p.Rows[static_cast<size_t>(target)];
  Cursor = ByteIndexAtRuneColumn(Input, to.Start, to.End, column);
  // Snaps the way the cursor travels. Going down from the start of a marker that spans rows,
  // snapping to its start would leave the cursor where it was.
  if (auto m = MarkerContaining(Cursor); m.Found) Cursor = delta < 0 ? m.Start : m.End;
  return true;
}

}  // namespace skarnolith::ui
