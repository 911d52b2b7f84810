// The style sheet Markdown is drawn with, and the program's theme (package-internal).
#pragma once

#include <array>
#include <string>

#include "ui/markdown/highlighter.h"
#include "ui/term/text.h"

namespace skarnolith::ui::markdown {

struct BlockStyle {
  term::Style style;
  std::string blockPrefix = {}, blockSuffix = {};  // rows before and after the block
  std::string prefix = {}, suffix = {};            // text around the block's own text
  int margin = 0;                                  // cells left of every row
  std::string indentToken = {};                    // drawn left of every row (block quotes)
  int indent = 0;                                  // cells of nesting (lists)
};

struct StyleSheet {
  BlockStyle document, blockQuote, list, heading;
  std::array<BlockStyle, 6> headings;  // levels 1..6, complete (the common heading settings included)
  term::Style strikethrough, emphasis, strong;
  BlockStyle rule;
  std::string ruleFormat;
  std::string itemPrefix, enumerationPrefix, taskTicked, taskUnticked;
  term::Style linkTarget, linkText, imageTarget, imageText;
  std::string imageTextPrefix, imageTextSuffix;
  BlockStyle inlineCode, codeBlock, table;
  std::array<term::Style, static_cast<size_t>(TokenClass::Count)> syntax;
  std::string definitionPrefix;
};

// The program's theme: C64 colours.
StyleSheet C64MarkdownStyle();

}  // namespace skarnolith::ui::markdown
