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

char32_t runeAt(std::string_view text, size_t offset) { return DecodeRune(text, offset).value; }

// The character that ends at offset (offset > 0).
char32_t runeBefore(std::string_view text, size_t offset) { return runeAt(text, previousBoundary(text, offset)); }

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

size_t clampOffset(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  while (offset > 0 && offset < text.size() && isContinuation(static_cast<unsigned char>(text[offset]))) --offset;
  return offset;
}

size_t previousBoundary(std::string_view text, size_t offset) {
  offset = clampOffset(text, offset);
  if (offset == 0) return 0;
  size_t p = offset - 1;
  // Step back to the lead byte, but no further than a valid character would reach: invalid bytes count one each.
  size_t lead = p;
  while (lead > 0 && offset - lead < 4 && isContinuation(static_cast<unsigned char>(text[lead]))) --lead;
  if (lead != p && static_cast<size_t>(DecodeRune(text, lead).size) == offset - lead) return lead;
  return p;
}

size_t nextBoundary(std::string_view text, size_t offset) {
  offset = clampOffset(text, offset);
  if (offset >= text.size()) return text.size();
  return offset + static_cast<size_t>(DecodeRune(text, offset).size);
}

size_t previousWordBoundary(std::string_view text, size_t offset) {
  offset = clampOffset(text, offset);
  while (offset > 0 && !isWordRune(runeBefore(text, offset))) offset = previousBoundary(text, offset);
  while (offset > 0 && isWordRune(runeBefore(text, offset))) offset = previousBoundary(text, offset);
  return offset;
}

size_t nextWordBoundary(std::string_view text, size_t offset) {
  offset = clampOffset(text, offset);
  while (offset < text.size() && isWordRune(runeAt(text, offset))) offset = nextBoundary(text, offset);
  while (offset < text.size() && !isWordRune(runeAt(text, offset))) offset = nextBoundary(text, offset);
  return offset;
}

int composerCells(char32_t r) {
  if (isControl(r)) return 1;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
  return std::clamp(w, 0, 2);
}

std::string composerGlyphs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto r = DecodeRune(text, i);
    if (r.value < 0x20) {
      platform::AppendRune(out, 0x2400 + r.value);  // the Control Pictures block: ␀ … ␟
    } else if (r.value == 0x7F) {
      platform::AppendRune(out, 0x2421);  // ␡
    } else if (isControl(r.value)) {
      platform::AppendRune(out, 0xFFFD);
    } else {
      out.append(text.substr(i, static_cast<size_t>(r.size)));
    }
    i += static_cast<size_t>(r.size);
  }
  return out;
}

int composerWidth(std::string_view text) {
  int w = 0;
  for (size_t i = 0; i < text.size();) {
    auto r = DecodeRune(text, i);
    w += composerCells(r.value);
    i += static_cast<size_t>(r.size);
  }
  return w;
}

std::vector<visualLine> visualLines(std::string_view text, int width) {
  const int w = std::max(1, width);
  std::vector<visualLine> rows;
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
    size_t next = i + static_cast<size_t>(r.size);
    if (r.value == '\n') {
      closeFull(i);
      rows.push_back({b, i});
      b = next;
      n = 0;
      i = next;
      continue;
    }
    int cells = composerCells(r.value);
    if (n > 0 && n + cells > w) {  // also a wide character that does not fit: it goes to the next row whole
      rows.push_back({b, i});
      b = i;
      n = 0;
    }
    n += cells;
    i = next;
  }
  closeFull(text.size());
  rows.push_back({b, text.size()});
  return rows;
}

cursorPosition cursorVisualLine(std::string_view text, size_t cursor, int width) {
  cursorPosition p{visualLines(text, width), 0};
  cursor = clampOffset(text, cursor);
  for (size_t i = 0; i < p.rows.size(); ++i) {
    const auto& row = p.rows[i];
    bool last = i + 1 == p.rows.size();
    // A cursor just before a line break is on the row that break ends (not on the next one).
    bool beforeBreak = !last && cursor == row.end && p.rows[i + 1].start == row.end + 1;
    if (row.start == cursor || (row.start <= cursor && cursor < row.end) || beforeBreak ||
        (last && cursor <= row.end)) {
      p.row = i;
      return p;
    }
  }
  p.row = p.rows.size() - 1;
  return p;
}

size_t byteIndexAtRuneColumn(std::string_view text, size_t start, size_t end, int column) {
  size_t i = clampOffset(text, start);
  end = std::min(end, text.size());
  int n = 0;
  while (i < end) {
    auto r = DecodeRune(text, i);
    int cells = composerCells(r.value);
    if (n + cells > column) break;
    n += cells;
    i += static_cast<size_t>(r.size);
  }
  return std::min(i, end);
}

// --- composer ---

void composer::SetValue(std::string text) {
  input = platform::ToValidUTF8(text);
  cursor = input.size();
  pastes.clear();
}

void composer::Reset() {
  input.clear();
  cursor = 0;
  pastes.clear();
}

void composer::Restore(snapshot s) {
  input = std::move(s.input);
  pastes = std::move(s.pastes);
  cursor = input.size();
}

void composer::insertAtCursor(std::string_view text) {
  if (text.empty()) return;
  // Invalid bytes become U+FFFD, so every offset the cursor can take is a character start.
  std::string valid = platform::ToValidUTF8(text);
  cursor = clampOffset(input, cursor);
  input.insert(cursor, valid);
  cursor += valid.size();
}

void composer::InsertString(std::string_view text) { insertAtCursor(text); }

void composer::InsertPaste(std::string_view text) {
  std::string normalised = normaliseLineBreaks(platform::ToValidUTF8(text));
  size_t chars = platform::RuneCount(normalised);
  size_t breaks = static_cast<size_t>(std::count(normalised.begin(), normalised.end(), '\n'));
  if (chars < kPasteMarkerChars && breaks < kPasteMarkerLineBreaks) {
    insertAtCursor(normalised);
    return;
  }
  std::string base = "[Pasted Content " + std::to_string(chars) + " chars]";
  std::string marker = base;
  for (int n = 2; hasMarker(marker); ++n) marker = base + " #" + std::to_string(n);
  pastes.push_back({marker, std::move(normalised)});
  insertAtCursor(marker);
}

std::string composer::Expanded() const {
  std::string out = input;
  for (const auto& p : pastes) out = platform::ReplaceAll(out, p.marker, p.content);
  return out;
}

void composer::ClearPastesNotInInput() {
  std::erase_if(pastes, [&](const pastedBlock& p) { return input.find(p.marker) == std::string::npos; });
}

bool composer::hasMarker(std::string_view text) const {
  if (input.find(text) != std::string::npos) return true;
  return std::any_of(pastes.begin(), pastes.end(), [&](const pastedBlock& p) { return p.marker == text; });
}

void composer::removePaste(std::string_view marker) {
  std::erase_if(pastes, [&](const pastedBlock& p) { return p.marker == marker; });
}

std::vector<markerRange> composer::markerRanges() const {
  std::vector<markerRange> out;
  for (const auto& p : pastes) {
    if (p.marker.empty()) continue;
    for (size_t at = input.find(p.marker); at != std::string::npos; at = input.find(p.marker, at + p.marker.size())) {
      out.push_back({at, at + p.marker.size(), p.marker, true});
    }
  }
  return out;
}

markerRange composer::markerBeforeOrContaining(size_t offset) const {
  for (auto& r : markerRanges()) {
    if (r.end == offset || (r.start < offset && offset < r.end)) return r;
  }
  return {};
}

markerRange composer::markerAfterOrContaining(size_t offset) const {
  for (auto& r : markerRanges()) {
    if (r.start == offset || (r.start < offset && offset < r.end)) return r;
  }
  return {};
}

markerRange composer::markerContaining(size_t offset) const {
  for (auto& r : markerRanges()) {
    if (r.start < offset && offset < r.end) return r;
  }
  return {};
}

void composer::eraseRange(size_t start, size_t end) {
  input.erase(start, end - start);
  cursor = start;
}

void composer::Backspace() {
  cursor = clampOffset(input, cursor);
  if (cursor == 0) return;
  if (auto m = markerBeforeOrContaining(cursor); m.found) {
    eraseRange(m.start, m.end);
    removePaste(m.marker);
    return;
  }
  eraseRange(previousBoundary(input, cursor), cursor);
}

void composer::Delete() {
  cursor = clampOffset(input, cursor);
  if (cursor >= input.size()) return;
  if (auto m = markerAfterOrContaining(cursor); m.found) {
    eraseRange(m.start, m.end);
    removePaste(m.marker);
    return;
  }
  input.erase(cursor, nextBoundary(input, cursor) - cursor);
}

void composer::MoveLeft() {
  cursor = clampOffset(input, cursor);
  if (cursor == 0) return;
  if (auto m = markerBeforeOrContaining(cursor); m.found) {
    cursor = m.start;
    return;
  }
  cursor = previousBoundary(input, cursor);
  if (auto m = markerContaining(cursor); m.found) cursor = m.start;
}

void composer::MoveRight() {
  cursor = clampOffset(input, cursor);
  if (cursor >= input.size()) return;
  if (auto m = markerAfterOrContaining(cursor); m.found) {
    cursor = m.end;
    return;
  }
  cursor = nextBoundary(input, cursor);
  if (auto m = markerContaining(cursor); m.found) cursor = m.end;
}

void composer::MoveWordLeft() {
  cursor = previousWordBoundary(input, cursor);
  if (auto m = markerContaining(cursor); m.found) cursor = m.start;
}

void composer::MoveWordRight() {
  cursor = nextWordBoundary(input, cursor);
  if (auto m = markerContaining(cursor); m.found) cursor = m.end;
}

void composer::Home() {
  auto p = cursorVisualLine(input, cursor, wrapWidth());
  cursor = p.rows[p.row].start;
  if (auto m = markerContaining(cursor); m.found) cursor = m.start;
}

void composer::End() {
  auto p = cursorVisualLine(input, cursor, wrapWidth());
  cursor = p.rows[p.row].end;
  if (auto m = markerContaining(cursor); m.found) cursor = m.end;
}

bool composer::MoveVisual(int delta) {
  auto p = cursorVisualLine(input, cursor, wrapWidth());
  long target = static_cast<long>(p.row) + delta;
  if (target < 0 || target >= static_cast<long>(p.rows.size())) return false;
  const auto& from = p.rows[p.row];
  int column = composerWidth(std::string_view(input).substr(from.start, clampOffset(input, cursor) - from.start));
  const auto& to = p.rows[static_cast<size_t>(target)];
  cursor = byteIndexAtRuneColumn(input, to.start, to.end, column);
  if (auto m = markerContaining(cursor); m.found) cursor = delta < 0 ? m.start : m.end;
  return true;
}

}  // namespace skarnolith::ui
