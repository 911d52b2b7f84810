#include "ui/markdown/markdown.h"

#include "platform/strings.h"
#include "platform/utf8.h"
#include "ui/markdown/md_tree.h"
#include "ui/markdown/render.h"
#include "ui/markdown/theme.h"
#include "ui/term/text.h"

namespace skarnolith::ui::markdown {

namespace {

constexpr std::string_view kInvisibleSeparator = "\xE2\x81\xA3";  // U+2063

// The theme as answers are drawn: no spacing or margin around the document and none after headings.
const StyleSheet& answerStyle() {
  static const StyleSheet sheet = [] {
    StyleSheet s = C64MarkdownStyle();
    s.Document.BlockPrefix.clear();
    s.Document.BlockSuffix.clear();
    s.Document.Margin = 0;
    s.Heading.BlockSuffix.clear();
    for (auto& h : s.Headings) h.BlockSuffix.clear();
    return s;
  }();
  return sheet;
}

// A proposed plan stands alone under its own heading.
std::string planOrText(std::string_view text) {
  constexpr std::string_view open = "<proposed_plan>", close = "</proposed_plan>";
  size_t a = text.find(open);
  if (a == std::string_view::npos) return std::string(text);
  size_t b = text.find(close, a + open.size());
  if (b == std::string_view::npos) return std::string(text);
  return "## Proposed Plan\n\n" + platform::TrimSpaceCopy(text.substr(a + open.size(), b - a - open.size()));
}

bool isFence(std::string_view trimmed) { return trimmed.starts_with("```") || trimmed.starts_with("~~~"); }

}  // namespace

std::string ProtectFencedCodeBlankRows(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  char open = 0;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view trimmed = platform::TrimSpace(line);
    if (isFence(trimmed)) {
      if (open == 0) {
        open = trimmed[0];
      } else if (trimmed[0] == open) {
        open = 0;
      }
      out.append(line);
    } else if (open != 0 && trimmed.empty()) {
      out.append(kInvisibleSeparator);
    } else {
      out.append(line);
    }
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  return out;
}

std::string StripTrailingANSIPadding(std::string_view row) {
  // The row's own text (escape sequences left out) and where its last character that is no padding ends.
  size_t textBytes = 0, keepBytes = 0;
  for (size_t i = 0; i < row.size();) {
    if (row[i] == '\x1b') {
      i += term::EscapeLength(row, i);
      continue;
    }
    ++textBytes;
    if (row[i] != ' ' && row[i] != '\t') keepBytes = textBytes;
    ++i;
  }
  if (keepBytes == textBytes) return std::string(row);
  // The text after that point goes; the escape sequences among it stay, so colours still end where they did.
  std::string out;
  out.reserve(row.size());
  size_t seen = 0;
  for (size_t i = 0; i < row.size();) {
    if (row[i] == '\x1b') {
      size_t len = term::EscapeLength(row, i);
      out.append(row.substr(i, len));
      i += len;
      continue;
    }
    if (seen++ < keepBytes) out.push_back(row[i]);
    ++i;
  }
  return out;
}

namespace {

// True when the row shows something besides white space.
bool visible(std::string_view row) {
  for (size_t i = 0; i < row.size();) {
    unsigned char c = static_cast<unsigned char>(row[i]);
    if (c == 0x1b) {
      i += term::EscapeLength(row, i);
    } else if (c < 0x80) {
      if (!platform::IsSpace(c)) return true;
      ++i;
    } else {
      platform::Rune r = platform::DecodeRune(row, i);
      if (!platform::IsSpace(r.Value)) return true;
      i += static_cast<size_t>(r.Size);
    }
  }
  return false;
}

// True when the row's text (escape sequences left out) ends in a space or a tab; looks only at the row's end.
bool trailingPadding(std::string_view row) {
  while (!row.empty()) {
    char last = row.back();
    if (last == ' ' || last == '\t') return true;
    size_t esc = row.rfind('\x1b');
    // The end is text unless it is exactly one escape sequence.
    if (esc == std::string_view::npos || esc + term::EscapeLength(row, esc) != row.size()) return false;
    row = row.substr(0, esc);
  }
  return false;
}

template <typename Rows>
std::string compactRows(const Rows& rows) {
  std::string out;
  size_t size = 0;
  for (const auto& r : rows) size += r.size() + 1;
  out.reserve(size);
  bool first = true;
  for (const auto& row : rows) {
    if (!visible(row)) continue;
    if (!first) out.push_back('\n');
    first = false;
    std::string_view r(row);
    if (trailingPadding(r)) {
      out += StripTrailingANSIPadding(r);
    } else {
      out.append(r);
    }
  }
  if (out.find(kInvisibleSeparator) == std::string::npos) return out;
  return platform::ReplaceAll(out, kInvisibleSeparator, "");
}

}  // namespace

std::string CompactMarkdownRows(std::string_view output) {
  while (output.ends_with('\n')) output.remove_suffix(1);
  std::vector<std::string_view> rows;
  size_t start = 0;
  while (true) {
    size_t nl = output.find('\n', start);
    rows.push_back(output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return compactRows(rows);
}

std::string RenderMarkdownAtWidth(std::string_view text, int width) {
  // Escape sequences and control characters of the answer never reach the terminal.
  std::string source = term::Sanitize(text);
  // A tab would take as many cells as the terminal likes: four spaces, as Markdown counts it.
  if (source.find('\t') != std::string::npos) source = platform::ReplaceAll(source, "\t", "    ");
  source = planOrText(source);
  auto fallback = [&] { return term::Style{.Fg = term::Hex("#7869C4")}.Render(source); };
  try {
    auto doc = ParseMarkdown(ProtectFencedCodeBlankRows(source));
    if (!doc) return fallback();
    return compactRows(RenderDocument(*doc, answerStyle(), std::max(1, width)));
  } catch (const std::exception&) {
    return fallback();
  }
}

}  // namespace skarnolith::ui::markdown
