// Markdown of the model's answers drawn for the terminal in the program's theme.
#pragma once

#include <string>
#include <string_view>

namespace skarnolith::ui::markdown {

// The text rendered as GitHub-flavoured Markdown, word-wrapped at max(1, width) cells, with paragraph spacing
// removed and blank rows inside fenced code kept; rows joined by "\n". A proposed plan
// ("<proposed_plan>...</proposed_plan>") shows as a "Proposed Plan" heading with only the plan's text.
std::string RenderMarkdownAtWidth(std::string_view text, int width);
// The row cut after its last visible character that is not a space or a tab (escape sequences kept).
std::string StripTrailingANSIPadding(std::string_view row);
// Fence-internal blank lines replaced by U+2063 so that the renderer keeps them as rows.
std::string ProtectFencedCodeBlankRows(std::string_view text);
// Drops blank rows and trailing padding of the renderer's output, then every U+2063.
std::string CompactMarkdownRows(std::string_view output);

}  // namespace skarnolith::ui::markdown
