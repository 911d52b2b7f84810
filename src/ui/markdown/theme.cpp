#include "ui/markdown/theme.h"

namespace skarnolith::ui::markdown {

using term::Hex;
using term::Style;

StyleSheet C64MarkdownStyle() {
  const auto darkBlue = Hex("#40318D"), lightBlue = Hex("#7869C4"), cyan = Hex("#67B6BD"), green = Hex("#55A049"),
             yellow = Hex("#BFD072"), purple = Hex("#8B3F96"), red = Hex("#883932"), white = Hex("#FFFFFF"),
             black = Hex("#090300");
  StyleSheet s;
  s.document = {.style = {.fg = lightBlue, .bg = darkBlue}, .blockPrefix = "\n", .blockSuffix = "\n", .margin = 2};
  s.blockQuote = {.style = {}, .indentToken = "│ ", .indent = 1};
  s.list = {.style = {}, .indent = 2};
  s.heading = {.style = {.fg = cyan, .bold = true}, .blockSuffix = "\n"};
  for (int level = 1; level <= 6; ++level) {
    BlockStyle h = s.heading;
    if (level == 1) {
      h.style = {.fg = darkBlue, .bg = lightBlue, .bold = true};
      h.prefix = " ";
      h.suffix = " ";
    } else {
      h.prefix = std::string(static_cast<size_t>(level), '#') + " ";
    }
    if (level == 6) h.style = {.fg = green, .bold = false};
    s.headings[static_cast<size_t>(level - 1)] = h;
  }
  s.strikethrough = {.strikethrough = true};
  s.emphasis = {.italic = true};
  s.strong = {.bold = true};
  s.rule = {.style = {.fg = lightBlue}};
  s.ruleFormat = "\n--------\n";
  s.itemPrefix = "• ";
  s.enumerationPrefix = ". ";
  s.taskTicked = "[✓] ";
  s.taskUnticked = "[ ] ";
  s.linkTarget = {.fg = cyan, .underline = true};
  s.linkText = {.fg = yellow, .bold = true};
  s.imageTarget = {.fg = purple, .underline = true};
  s.imageText = {.fg = lightBlue};
  s.imageTextPrefix = "Image: ";
  s.imageTextSuffix = " →";
  s.inlineCode = {.style = {.fg = yellow, .bg = black}, .prefix = " ", .suffix = " "};
  s.codeBlock = {.style = {.fg = lightBlue, .bg = black}, .margin = 2};
  s.table = {.style = {.fg = lightBlue}};
  s.definitionPrefix = "\n🠶 ";

  auto set = [&](TokenClass c, Style st) {
    if (!st.bg) st.bg = black;  // the code block's background under every token
    s.syntax[static_cast<size_t>(c)] = st;
  };
  set(TokenClass::Text, {.fg = lightBlue});
  set(TokenClass::Error, {.fg = white, .bg = red});
  set(TokenClass::Comment, {.fg = lightBlue});
  set(TokenClass::PreprocComment, {.fg = yellow});
  set(TokenClass::Keyword, {.fg = cyan});
  set(TokenClass::ReservedKeyword, {.fg = purple});
  set(TokenClass::NamespaceKeyword, {.fg = purple});
  set(TokenClass::TypeKeyword, {.fg = green});
  set(TokenClass::Operator, {.fg = yellow});
  set(TokenClass::Punctuation, {.fg = lightBlue});
  set(TokenClass::Name, {.fg = white});
  set(TokenClass::BuiltinName, {.fg = cyan});
  set(TokenClass::TagName, {.fg = yellow});
  set(TokenClass::AttributeName, {.fg = cyan});
  set(TokenClass::ClassName, {.fg = yellow, .bold = true, .underline = true});
  set(TokenClass::ConstantName, {.fg = purple});
  set(TokenClass::DecoratorName, {.fg = cyan});
  set(TokenClass::ExceptionName, {.fg = red});
  set(TokenClass::FunctionName, {.fg = green});
  set(TokenClass::OtherName, {.fg = lightBlue});
  set(TokenClass::Literal, {.fg = yellow});
  set(TokenClass::Number, {.fg = yellow});
  set(TokenClass::String, {.fg = green});
  set(TokenClass::StringEscape, {.fg = cyan});
  set(TokenClass::Deleted, {.fg = red});
  set(TokenClass::GenericEmphasis, {.fg = lightBlue, .italic = true});
  set(TokenClass::Inserted, {.fg = green});
  set(TokenClass::GenericStrong, {.fg = white, .bold = true});
  set(TokenClass::GenericSubheading, {.fg = cyan});
  return s;
}

}  // namespace skarnolith::ui::markdown
