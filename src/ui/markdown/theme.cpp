/*
 * Builds the Markdown style sheet in a C64 palette and returns it by value. It names nine colours,
 * fills the block and inline styles from them, then colours the syntax tokens through a small
 * local helper. No state is kept between calls, so every caller gets its own sheet to change. One
 * order matters: the common heading style has to be filled in before the loop that copies it into
 * the six levels.
 */
#include "ui/markdown/theme.h"

namespace skarnolith::ui::markdown {

using term::Hex;
using term::Style;

StyleSheet C64MarkdownStyle() {
  const auto darkBlue = Hex("#40318D"), lightBlue = Hex("#7869C4"), cyan = Hex("#67B6BD"), green = Hex("#55A049"),
             yellow = Hex("#BFD072"), purple = Hex("#8B3F96"), red = Hex("#883932"), white = Hex("#FFFFFF"),
             black = Hex("#090300");
  StyleSheet s;
  s.Document = {.Style = {.Fg = lightBlue, .Bg = darkBlue}, .BlockPrefix = "\n", .BlockSuffix = "\n", .Margin = 2};
  s.BlockQuote = {.Style = {}, .IndentToken = "│ ", .Indent = 1};
  s.List = {.Style = {}, .Indent = 2};
  s.Heading = {.Style = {.Fg = cyan, .Bold = true}, .BlockSuffix = "\n"};
  for (int level = 1; level <= 6; ++level) {
    // Each level starts as a copy of the common heading, so it keeps the block suffix. Level 3,
    // for example, gets the prefix "### " and lands at index 2.
    BlockStyle h = s.Heading;
    if (level == 1) {
      // This replaces the whole style instead of merging into it, so bold has to be repeated here.
      h.Style = {.Fg = darkBlue, .Bg = lightBlue, .Bold = true};
      h.Prefix = " ";
      h.Suffix = " ";
    } else {
      h.Prefix = std::string(static_cast<size_t>(level), '#') + " ";
    }
    // Only the style is replaced: level 6 keeps the "###### " prefix set just above.
    if (level == 6) h.Style = {.Fg = green, .Bold = false};
    s.Headings[static_cast<size_t>(level - 1)] = h;
  }
  s.Strikethrough = {.Strikethrough = true};
  s.Emphasis = {.Italic = true};
  s.Strong = {.Bold = true};
  s.Rule = {.Style = {.Fg = lightBlue}};
  s.RuleFormat = "\n--------\n";
  s.ItemPrefix = "• ";
  s.EnumerationPrefix = ". ";
  s.TaskTicked = "[✓] ";
  s.TaskUnticked = "[ ] ";
  s.LinkTarget = {.Fg = cyan, .Underline = true};
  s.LinkText = {.Fg = yellow, .Bold = true};
  s.ImageTarget = {.Fg = purple, .Underline = true};
  s.ImageText = {.Fg = lightBlue};
  s.ImageTextPrefix = "Image: ";
  s.ImageTextSuffix = " →";
  s.InlineCode = {.Style = {.Fg = yellow, .Bg = black}, .Prefix = " ", .Suffix = " "};
  s.CodeBlock = {.Style = {.Fg = lightBlue, .Bg = black}, .Margin = 2};
  s.Table = {.Style = {.Fg = lightBlue}};
  s.DefinitionPrefix = "\n🠶 ";

  // The style comes in by value, so filling its background changes only the copy. A class with its
  // own background, such as Error on red, keeps it. A class that is never passed here gets no
  // black background.
  auto set = [&](TokenClass c, Style st) {
    if (!st.Bg) st.Bg = black;  // the code block's background under every token
    s.Syntax[static_cast<size_t>(c)] = st;
  };
  set(TokenClass::Text, {.Fg = lightBlue});
  set(TokenClass::Error, {.Fg = white, .Bg = red});
  set(TokenClass::Comment, {.Fg = lightBlue});
  set(TokenClass::PreprocComment, {.Fg = yellow});
  set(TokenClass::Keyword, {.Fg = cyan});
  set(TokenClass::ReservedKeyword, {.Fg = purple});
  set(TokenClass::NamespaceKeyword, {.Fg = purple});
  set(TokenClass::TypeKeyword, {.Fg = green});
  set(TokenClass::Operator, {.Fg = yellow});
  set(TokenClass::Punctuation, {.Fg = lightBlue});
  set(TokenClass::Name, {.Fg = white});
  set(TokenClass::BuiltinName, {.Fg = cyan});
  set(TokenClass::TagName, {.Fg = yellow});
  set(TokenClass::AttributeName, {.Fg = cyan});
  set(TokenClass::ClassName, {.Fg = yellow, .Bold = true, .Underline = true});
  set(TokenClass::ConstantName, {.Fg = purple});
  set(TokenClass::DecoratorName, {.Fg = cyan});
  set(TokenClass::ExceptionName, {.Fg = red});
  set(TokenClass::FunctionName, {.Fg = green});
  set(TokenClass::OtherName, {.Fg = lightBlue});
  set(TokenClass::Literal, {.Fg = yellow});
  set(TokenClass::Number, {.Fg = yellow});
  set(TokenClass::String, {.Fg = green});
  set(TokenClass::StringEscape, {.Fg = cyan});
  set(TokenClass::Deleted, {.Fg = red});
  set(TokenClass::GenericEmphasis, {.Fg = lightBlue, .Italic = true});
  set(TokenClass::Inserted, {.Fg = green});
  set(TokenClass::GenericStrong, {.Fg = white, .Bold = true});
  set(TokenClass::GenericSubheading, {.Fg = cyan});
  return s;
}

}  // namespace skarnolith::ui::markdown
