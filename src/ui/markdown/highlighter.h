// Syntax highlighting of fenced code: a table-driven lexer per language family.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace skarnolith::ui::markdown {

// Token classes the theme gives colours to.
enum class TokenClass {
  Text,
  Error,
  Comment,
  PreprocComment,
  Keyword,
  ReservedKeyword,
  NamespaceKeyword,
  TypeKeyword,
  Operator,
  Punctuation,
  Name,
  BuiltinName,
  TagName,
  AttributeName,
  ClassName,
  ConstantName,
  DecoratorName,
  ExceptionName,
  FunctionName,
  OtherName,
  Literal,
  Number,
  String,
  StringEscape,
  Deleted,
  GenericEmphasis,
  Inserted,
  GenericStrong,
  GenericSubheading,
  Count,
};

struct Token {
  TokenClass Cls;
  std::string_view Text;
};

struct LanguageSpec;

class Highlighter {
 public:
  // The highlighter for a fence's language name ("cpp", "py", "bash", "json", "diff", ...); nullptr when unknown.
  static const Highlighter* For(std::string_view language);

  // Tokens of one line of code. state carries what is open at the line's end (a block comment, a long string) into
  // the next line; it starts at 0.
  std::vector<Token> Line(std::string_view line, int& state) const;

  explicit Highlighter(const LanguageSpec& spec);

 private:
  TokenClass ClassifyWord(std::string_view word, std::string_view rest, std::string_view declaring) const;

  const LanguageSpec& spec_;
  std::unordered_map<std::string_view, TokenClass> words_;
};

}  // namespace skarnolith::ui::markdown
