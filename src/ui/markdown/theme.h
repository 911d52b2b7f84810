// The style sheet Markdown is drawn with, and the program's theme (package-internal).
#pragma once

#include <array>
#include <string>

#include "ui/markdown/highlighter.h"
#include "ui/term/text.h"

namespace skarnolith::ui::markdown {

struct BlockStyle {
  term::Style Style;
  std::string BlockPrefix = {}, BlockSuffix = {};  // rows before and after the block
  std::string Prefix = {}, Suffix = {};            // text around the block's own text
  int Margin = 0;                                  // cells left of every row
  std::string IndentToken = {};                    // drawn left of every row (block quotes)
  int Indent = 0;                                  // cells of nesting (lists)
};

struct StyleSheet {
  BlockStyle Document, BlockQuote, List, Heading;
  std::array<BlockStyle, 6> Headings;  // levels 1..6, complete (the common heading settings included)
  term::Style Strikethrough, Emphasis, Strong;
  BlockStyle Rule;
  std::string RuleFormat;
  std::string ItemPrefix, EnumerationPrefix, TaskTicked, TaskUnticked;
  term::Style LinkTarget, LinkText, ImageTarget, ImageText;
  std::string ImageTextPrefix, ImageTextSuffix;
  BlockStyle InlineCode, CodeBlock, Table;
  std::array<term::Style, static_cast<size_t>(TokenClass::Count)> Syntax;
  std::string DefinitionPrefix;
};

// The program's theme: C64 colours.
StyleSheet C64MarkdownStyle();

}  // namespace skarnolith::ui::markdown
