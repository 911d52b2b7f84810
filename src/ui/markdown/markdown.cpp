#include "ui/markdown/markdown.h"

#include "ui/term/text.h"

namespace skarnolith::ui::markdown {

std::string RenderMarkdownAtWidth(std::string_view text, int width) {
  term::Style muted{.fg = term::Hex("#7869C4")};
  std::string out;
  for (const auto& row : term::Wrap(term::Sanitize(text), std::max(1, width))) {
    if (!out.empty()) out += '\n';
    out += muted.Render(row);
  }
  return out;
}

std::string StripTrailingANSIPadding(std::string_view row) {
  std::string plain = term::StripANSI(row);
  size_t end = plain.find_last_not_of(" \t");
  int w = term::Width(std::string_view(plain).substr(0, end == std::string::npos ? 0 : end + 1));
  if (w < term::Width(row)) return term::Truncate(row, w);
  return std::string(row);
}

}  // namespace skarnolith::ui::markdown
