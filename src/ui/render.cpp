/*
 * Turns text into rows of terminal cells for the chat screen. Widths are measured in cells by the
 * term helpers, not in bytes, and box and overlay rows are cut first and padded afterwards so that
 * their edges line up. The functions keep no state between calls except fixed styles made from the
 * palette. SanitizeTitle and DisplayText filter text and leave the layout to others.
 */
#include "ui/render.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/strings.h"
#include "platform/utf8.h"

namespace skarnolith::ui {

using term::Hex;
using term::Style;

// The static lives until the program ends, so RenderTool may hold a pointer to one of its members.
const StyleSet& Styles() {
  static const StyleSet s = [] {
    StyleSet st;
    st.Muted.Fg = Hex(palette::kLightBlue);
    st.Error.Fg = Hex(palette::kWhite);
    st.Error.Bg = Hex(palette::kRed);
    st.Composer.Fg = Hex(palette::kDarkBlue);
    st.Composer.Bg = Hex(palette::kLightBlue);
    st.Selected.Fg = Hex(palette::kYellow);
    st.Selected.Bold = true;
    st.Plan.Fg = Hex(palette::kPurple);
    st.Plan.Bold = true;
    st.InfoLabel.Fg = Hex(palette::kCyan);
    return st;
  }();
  return s;
}

namespace {

// n counts copies, not bytes: "─" takes several bytes but one cell. A negative n gives an empty
// string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

std::string FixedANSI(std::string_view text, int width, const Style& style) {
  if (width <= 0) return "";
  std::string out = term::Width(text) > width ? term::Truncate(text, width) : std::string(text);
  // Measured on the cut text, so a cut that comes out narrower than width is filled up as well.
  int missing = width - term::Width(out);
  if (missing > 0) out += style.Render(std::string(static_cast<size_t>(missing), ' '));
  return out;
}

// The title is not cut here, so it should fit. "Commands" at width 12 makes a head of 9 cells and
// 3 more dashes.
std::string BorderTitle(std::string_view title, int width) {
  if (width <= 1) return repeat("─", std::max(0, width));
  std::string head = "─" + std::string(title);
  return head + repeat("─", std::max(0, width - term::Width(head)));
}

std::vector<std::string> box(std::string_view title, const std::vector<std::string>& lines, int width) {
  const int w = std::max(4, width);
  const int inner = w - 2;
  std::vector<std::string> out;
  std::string top = "┌" + term::Truncate(title, inner);
  // One cell is kept for the corner: at width 20 the title "Plan" gives 5 cells, 14 dashes and
  // "┐".
  top += repeat("─", std::max(0, w - term::Width(top) - 1)) + "┐";
  out.push_back(std::move(top));
  for (const auto& line : lines) {
    auto pieces = term::HardWrap(line, inner);
    // A line that wraps to no piece still takes a row of the box.
    if (pieces.empty()) pieces.emplace_back();
    for (auto& piece : pieces) {
      std::string cut = term::Truncate(piece, inner);
      out.push_back("│" + term::PadRight(cut, inner) + "│");
    }
  }
  out.push_back("└" + repeat("─", inner) + "┘");
  return out;
}

std::vector<std::string> OverlayCentered(std::vector<std::string> frame, const std::vector<std::string>& overlay,
                                         int width, int height) {
  if (overlay.empty()) return frame;
  // 10 overlay rows on a height of 24 start at row 7. An overlay taller than the height starts at
  // row 0, and rows past the end of the frame are dropped.
  int first = std::max(0, (height - static_cast<int>(overlay.size())) / 2);
  for (size_t i = 0; i < overlay.size(); ++i) {
    size_t row = static_cast<size_t>(first) + i;
    if (row >= frame.size()) break;
    std::string cut = term::Truncate(overlay[i], width);
    int left = std::max(0, (width - term::Width(cut)) / 2);
    frame[row] = term::PadRight(std::string(static_cast<size_t>(left), ' ') + cut, width);
  }
  return frame;
}

std::string CompactDuration(std::chrono::nanoseconds d) {
  long long s = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {:02}s", s / 60, s % 60);
  return fmt::format("{}h {:02}m {:02}s", s / 3600, (s % 3600) / 60, s % 60);
}

std::string SanitizeTitle(std::string_view text) {
  auto dropped = [](char32_t r) {
    return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x061C || (r >= 0x200B && r <= 0x200F) ||
           (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF;
  };
  std::string out;
  size_t written = 0;
  // A space is only noted here and written before the next kept character, so runs shrink to one
  // and spaces at the start vanish. The limit of 240 counts characters, not bytes.
  bool spaceDue = false;
  for (size_t i = 0; i < text.size() && written < 240;) {
    auto r = platform::DecodeRune(text, i);
    i += static_cast<size_t>(r.Size);
    if (dropped(r.Value)) continue;
    if (r.Value == ' ') {
      spaceDue = written > 0;
      continue;
    }
    if (spaceDue) {
      out.push_back(' ');
      spaceDue = false;
      if (++written >= 240) break;
    }
    platform::AppendRune(out, r.Value);
    ++written;
  }
  return out.empty() ? "workspace" : out;
}

std::string DisplayText(std::string_view text) {
  // Line ends are unified before Sanitize sees the text: "a\r\nb\rc" becomes "a\nb\nc".
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      lf.push_back(text[i]);
      continue;
    }
    lf.push_back('\n');
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return platform::ReplaceAll(term::Sanitize(lf), "\t", "    ");
}

std::string RenderTool(std::string_view text) {
  auto fg = [](const char* hex, bool bold) {
    Style s;
    s.Fg = Hex(hex);
    s.Bold = bold;
    return s;
  };
  static const Style plus = fg(palette::kGreen, false);
  static const Style minus = fg(palette::kRed, false);
  static const Style hunk = fg(palette::kCyan, true);
  std::vector<std::string> out;
  for (const auto& line : platform::Split(text, "\n")) {
    // Only the test uses the trimmed line; the line is drawn with its indentation. "+++" and "---"
    // file headers stay muted.
    std::string_view t = platform::TrimSpace(line);
    const Style* s = &Styles().Muted;
    if (t.starts_with("+") && !t.starts_with("+++")) s = &plus;
    else if (t.starts_with("-") && !t.starts_with("---")) s = &minus;
    else if (t.starts_with("@@")) s = &hunk;
    out.push_back(s->Render(line));
  }
  return platform::Join(out, "\n");
}

}  // namespace skarnolith::ui
