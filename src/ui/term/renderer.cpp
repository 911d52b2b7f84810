#include "ui/term/renderer.h"

#include <fmt/format.h>

#include "ui/term/text_units.h"

namespace skarnolith::ui::term {

namespace {

// The largest offset <= limit at which a unit (escape sequence or grapheme cluster) of row starts or the row ends.
size_t lastBoundary(std::string_view row, size_t limit) {
  size_t last = 0;
  size_t i = 0;
  while (i < row.size()) {
    size_t next = i + NextUnit(row, i).Len;
    if (next > limit) break;
    last = next;
    i = next;
  }
  return last;
}

// Where rewriting can start: a unit boundary in both rows inside their common start.
size_t rewriteStart(std::string_view before, std::string_view after) {
  size_t n = std::min(before.size(), after.size());
  size_t p = 0;
  while (p < n && before[p] == after[p]) ++p;
  if (p == 0) return 0;
  size_t b = lastBoundary(after, p);
  while (true) {
    size_t b2 = lastBoundary(before, b);
    if (b2 == b) return b;
    b = lastBoundary(after, b2);
  }
}

// The SGR state in force at pos (a unit boundary) of row.
std::string sgrAt(std::string_view row, size_t pos) {
  SgrState sgr;
  for (size_t k = 0; k < pos;) {
    Unit u = NextUnit(row, k);
    if (u.Escape) sgr.Apply(row.substr(k, u.Len));
    k += u.Len;
  }
  return sgr.Active;
}

// Unit boundaries of row at or after from.
std::vector<size_t> boundariesFrom(std::string_view row, size_t from) {
  std::vector<size_t> out;
  for (size_t k = 0; k < row.size();) {
    if (k >= from) out.push_back(k);
    k += NextUnit(row, k).Len;
  }
  out.push_back(row.size());
  return out;
}

// Where rewriting can stop: the start of a common end of both rows that sits at the same column with the same
// colours in both, so that the cells it covers already show it. after.size() when there is none.
size_t rewriteEnd(std::string_view before, std::string_view after, size_t from) {
  size_t limit = std::min(before.size(), after.size()) - from;
  size_t common = 0;
  while (common < limit && before[before.size() - 1 - common] == after[after.size() - 1 - common]) ++common;
  if (common == 0) return after.size();
  auto a = boundariesFrom(after, after.size() - common);
  auto b = boundariesFrom(before, before.size() - common);
  // The longest common end whose start is a boundary in both rows.
  for (size_t pa : a) {
    size_t pb = pa + before.size() - after.size();
    if (!std::binary_search(b.begin(), b.end(), pb)) continue;
    if (pa == after.size()) return after.size();
    if (Width(after.substr(from, pa - from)) != Width(before.substr(from, pb - from))) return after.size();
    if (sgrAt(after, pa) != sgrAt(before, pb)) return after.size();
    return pa;
  }
  return after.size();
}

void appendOscColor(std::string& out, int which, const std::optional<Color>& c) {
  if (c) {
    fmt::format_to(std::back_inserter(out), "\x1b]{};rgb:{:02x}/{:02x}/{:02x}\x07", which, c->R, c->G, c->B);
  } else {
    fmt::format_to(std::back_inserter(out), "\x1b]{}\x07", which + 100);
  }
}

// A row made fit to draw: no control characters but escape sequences, at most width cells.
std::string fitRow(std::string_view row, int width, int& rowWidth) {
  std::string fitted;
  bool clean = true;
  for (char c : row) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\x1b') {
      clean = false;
      break;
    }
  }
  if (clean) {
    fitted.assign(row);
  } else {
    for (char c : row) {
      if (static_cast<unsigned char>(c) >= 0x20 || c == '\x1b') fitted.push_back(c);
    }
  }
  rowWidth = Width(fitted);
  if (rowWidth > width) {
    fitted = Truncate(fitted, width);
    rowWidth = Width(fitted);
  }
  return fitted;
}

std::string titleText(std::string_view title) {
  std::string t = Sanitize(title);
  std::erase_if(t, [](char c) { return c == '\n' || c == '\t'; });
  return t;
}

}  // namespace

void Renderer::Invalidate() { full_ = true; }

std::string Renderer::ResetLooks() const {
  std::string out = "\x1b[0m";
  if (fg_) out += "\x1b]110\x07";
  if (bg_) out += "\x1b]111\x07";
  if (cursor_color_) out += "\x1b]112\x07";
  if (cursor_shape_ != 0) out += "\x1b[0 q";
  out += "\x1b[?25h";
  return out;
}

std::string Renderer::Render(const Frame& frame, int width, int height) {
  width = std::max(1, width);
  height = std::max(1, height);
  if (width != width_ || height != height_) {
    full_ = true;
    width_ = width;
    height_ = height;
  }
  std::string out;
  if (frame.DefaultForeground != fg_) {
    fg_ = frame.DefaultForeground;
    appendOscColor(out, 10, fg_);
  }
  if (frame.DefaultBackground != bg_) {
    bg_ = frame.DefaultBackground;
    appendOscColor(out, 11, bg_);
    full_ = true;  // the blank cells take the new background only when cleared again
  }
  if (frame.CursorColor != cursor_color_) {
    cursor_color_ = frame.CursorColor;
    appendOscColor(out, 12, cursor_color_);
  }
  if (frame.CursorShape != cursor_shape_) {
    cursor_shape_ = frame.CursorShape;
    fmt::format_to(std::back_inserter(out), "\x1b[{} q", cursor_shape_);
  }
  // No title yet leaves the terminal's own until the frame names one.
  if ((title_set_ || !frame.Title.empty()) && (!title_set_ || frame.Title != title_)) {
    title_ = frame.Title;
    title_set_ = true;
    out += "\x1b]0;";
    out += titleText(title_);
    out += '\a';
  }

  bool drew = false;
  const bool cleared = full_;
  if (full_) {
    out += "\x1b[?25l\x1b[0m\x1b[H\x1b[2J";
    rows_.clear();
    drew = true;
  }
  std::vector<std::string> next;
  next.reserve(static_cast<size_t>(height));
  std::string_view content = frame.Content;
  size_t start = 0;
  while (static_cast<int>(next.size()) < height) {
    size_t nl = content.find('\n', start);
    std::string_view row = content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    size_t i = next.size();
    if (i < rows_.size() && rows_[i] == row) {
      next.emplace_back(rows_[i]);
    } else {
      int rowWidth = 0;
      std::string fitted = fitRow(row, width, rowWidth);
      if (i < rows_.size() && rows_[i] == fitted) {
        next.push_back(std::move(fitted));
      } else {
        // Only the changed middle of the row is written: what it shares at its start and end stays on screen.
        bool before = i < rows_.size();
        size_t from = before ? rewriteStart(rows_[i], fitted) : 0;
        size_t to = before ? rewriteEnd(rows_[i], fitted, from) : fitted.size();
        std::string_view kept = std::string_view(fitted).substr(0, from);
        int col = from == 0 ? 0 : Width(kept);
        if (!drew) out += "\x1b[?25l";
        drew = true;
        fmt::format_to(std::back_inserter(out), "\x1b[{};{}H\x1b[0m", i + 1, col + 1);
        out += sgrAt(fitted, from);
        out.append(fitted, from, to - from);
        out += "\x1b[0m";
        if (to == fitted.size() && rowWidth < width && !cleared) out += "\x1b[K";
        next.push_back(std::move(fitted));
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Rows the new frame no longer has.
  for (size_t i = next.size(); i < rows_.size(); ++i) {
    if (!drew) out += "\x1b[?25l";
    drew = true;
    fmt::format_to(std::back_inserter(out), "\x1b[{};1H\x1b[0m\x1b[K", i + 1);
  }
  rows_ = std::move(next);
  full_ = false;

  int row = frame.CursorRow >= 0 && frame.CursorCol >= 0 ? std::min(frame.CursorRow, height - 1) : -1;
  int col = row >= 0 ? std::min(frame.CursorCol, width - 1) : -1;
  if (drew || row != cursor_row_ || col != cursor_col_) {
    if (row >= 0) {
      fmt::format_to(std::back_inserter(out), "\x1b[{};{}H\x1b[?25h", row + 1, col + 1);
    } else if (!drew) {
      out += "\x1b[?25l";
    }
    cursor_row_ = row;
    cursor_col_ = col;
  }
  if (out.empty()) return out;
  return "\x1b[?2026h" + out + "\x1b[?2026l";
}

}  // namespace skarnolith::ui::term
