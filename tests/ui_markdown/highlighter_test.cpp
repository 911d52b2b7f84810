/*
 * Checks the highlighter in two ways: by the class given to single tokens in many languages, and
 * by whether the tokens of a line add up to that line. A Highlighter works line by line, and the
 * caller carries an int state from one line to the next, so a comment or string opened earlier is
 * still known. ClassOf drives that loop from state 0 for the table of cases; the coverage test
 * calls Line itself with a fresh state for each sample.
 */
#include "ui/markdown/highlighter.h"

#include <gtest/gtest.h>

namespace skarnolith::ui::markdown {
namespace {

// The class of the token holding the given text, lexing the lines in order.
TokenClass ClassOf(std::string_view language, const std::vector<std::string>& lines, size_t line,
                   std::string_view text) {
  const Highlighter* h = Highlighter::For(language);
  // Count serves here as no answer: for an unknown language, and below for a line index past the
  // end. No case expects it, so either mistake in the table fails the test.
  if (!h) return TokenClass::Count;
  int state = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto tokens = h->Line(lines[i], state);
    if (i != line) continue;
    for (const auto& t : tokens) {
      if (t.Text == text) return t.Cls;
    }
    return TokenClass::Error;  // no token is exactly that text
  }
  return TokenClass::Count;
}

TEST(HighlighterTest, ClassifiesTokensPerLanguageFamily) {
  using C = TokenClass;
  struct Case {
    std::string language;
    std::vector<std::string> lines;
    size_t line;
    // The whole text of one token, not a part of it. The JSON number -1.5e3 is looked up as 1.5e3
    // because the minus is not in the number token, and in one shell case the text begins with the
    // space before a#b.
    std::string text;
    TokenClass want;
  } cases[] = {
      {"cpp", {"int main() { return 0x1F; } // done"}, 0, "int", C::TypeKeyword},
      {"cpp", {"int main() { return 0x1F; } // done"}, 0, "main", C::FunctionName},
      {"cpp", {"int main() { return 0x1F; } // done"}, 0, "return", C::Keyword},
      {"cpp", {"int main() { return 0x1F; } // done"}, 0, "0x1F", C::Number},
      {"cpp", {"int main() { return 0x1F; } // done"}, 0, "// done", C::Comment},
      {"C++", {"#include <vector>"}, 0, "#include <vector>", C::PreprocComment},
      {"cpp", {"class Widget {"}, 0, "Widget", C::ClassName},
      {"cpp", {"/* open", "still */ x"}, 1, "still */", C::Comment},
      {"cpp", {"/* open", "still */ x"}, 1, "x", C::Name},
      {"java", {"throw new IOException(\"a\\n\");"}, 0, "IOException", C::FunctionName},
      {"java", {"catch (IOException e)"}, 0, "IOException", C::ExceptionName},
      {"cpp", {"s = \"a\\tb\";"}, 0, "\\t", C::StringEscape},
      {"py", {"@dataclass", "def run(self):"}, 0, "@dataclass", C::DecoratorName},
      {"python", {"def run(self):"}, 0, "run", C::FunctionName},
      {"python", {"x = \"\"\"doc", "more", "end\"\"\" + None"}, 1, "more", C::String},
      {"python", {"x = \"\"\"doc", "more", "end\"\"\" + None"}, 2, "None", C::ConstantName},
      {"python", {"from os import path"}, 0, "from", C::NamespaceKeyword},
      {"python", {"MAX_SIZE = 10"}, 0, "MAX_SIZE", C::ConstantName},
      {"bash", {"echo $HOME # note"}, 0, "$HOME", C::Name},
      {"bash", {"echo $HOME # note"}, 0, "# note", C::Comment},
      {"sh", {"echo $# a#b"}, 0, " a#b", C::Text},  // '#' inside a word starts no comment
      {"sh", {"if [ -f x ]; then"}, 0, "then", C::Keyword},
      {"json", {"{\"key\": \"value\", \"n\": -1.5e3, \"ok\": true}"}, 0, "\"key\"", C::AttributeName},
      {"json", {"{\"key\": \"value\", \"n\": -1.5e3, \"ok\": true}"}, 0, "\"value\"", C::String},
      {"json", {"{\"key\": \"value\", \"n\": -1.5e3, \"ok\": true}"}, 0, "1.5e3", C::Number},
      {"json", {"{\"key\": \"value\", \"n\": -1.5e3, \"ok\": true}"}, 0, "true", C::ConstantName},
      {"yaml", {"name: value # c"}, 0, "name", C::TagName},
      {"yaml", {"  - item: true"}, 0, "item", C::TagName},
      {"toml", {"[section]"}, 0, "[section]", C::GenericSubheading},
      {"go", {"package main"}, 0, "package", C::NamespaceKeyword},
      {"go", {"func (s *S) Run() error {"}, 0, "error", C::TypeKeyword},
      {"go", {"x := `raw", "\\n`"}, 1, "\\n`", C::String},
      {"rust", {"fn main() { println!(\"{}\", x); }"}, 0, "println", C::BuiltinName},
      {"rust", {"let v: Vec<u8> = my_macro!(1);"}, 0, "my_macro", C::FunctionName},
      {"rust", {"fn f<'a>(x: &'a str)"}, 0, "str", C::TypeKeyword},
      {"ts", {"const x: number = await f(`t ${y}`);"}, 0, "number", C::TypeKeyword},
      {"js", {"import x from 'y';"}, 0, "'y'", C::String},
      {"diff", {"@@ -1 +1 @@"}, 0, "@@ -1 +1 @@", C::GenericSubheading},
      {"diff", {"--- a/x"}, 0, "--- a/x", C::GenericStrong},
      {"diff", {"-gone"}, 0, "-gone", C::Deleted},
      {"patch", {"+new"}, 0, "+new", C::Inserted},
      {"html", {"<a href=\"x\">t &amp; u</a>"}, 0, "a", C::TagName},
      {"html", {"<a href=\"x\">t &amp; u</a>"}, 0, "href", C::AttributeName},
      {"html", {"<a href=\"x\">t &amp; u</a>"}, 0, "\"x\"", C::String},
      {"html", {"<a href=\"x\">t &amp; u</a>"}, 0, "&amp;", C::StringEscape},
      {"xml", {"<!-- open", "x --> <b/>"}, 1, "x -->", C::Comment},
      {"xml", {"<!-- open", "x --> <b/>"}, 1, "b", C::TagName},
      {"sql", {"SELECT name FROM users WHERE id = 1; -- one"}, 0, "SELECT", C::Keyword},
      {"sql", {"SELECT name FROM users WHERE id = 1; -- one"}, 0, "-- one", C::Comment},
      {"sql", {"create table t (id INTEGER)"}, 0, "INTEGER", C::TypeKeyword},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(ClassOf(c.language, c.lines, c.line, c.text)), static_cast<int>(c.want))
        << c.language << ": " << c.lines[c.line] << " / " << c.text;
  }
  // Callers have to test for null: an unknown name and an empty one both have no highlighter.
  EXPECT_EQ(Highlighter::For("brainfuck"), nullptr);
  EXPECT_EQ(Highlighter::For(""), nullptr);
}

// Joining the tokens in order must give back the line byte for byte, so a lost, doubled or moved
// byte shows, even in broken input such as an unclosed quote. Empty tokens are barred as well,
// which means that the empty sample must yield no tokens.
TEST(HighlighterTest, TokensCoverTheLineExactly) {
  const char* samples[] = {"int x = a->b ? 'c' : \"d\\\"e\"; /* c */ // end", "  weird ' quote and \"unterminated",
                           "日本 = 語(1.5e-3, 0xFF) @ $ ` \\", "", "\t\t", "é\"\\"};
  for (const char* lang : {"cpp", "python", "bash", "json", "yaml", "go", "rust", "js", "diff", "html", "sql"}) {
    const Highlighter* h = Highlighter::For(lang);
    ASSERT_NE(h, nullptr) << lang;
    for (const char* s : samples) {
      // Starts afresh for each sample, since a comment or string left open in one would carry into
      // the next.
      int state = 0;
      std::string joined;
      for (const auto& t : h->Line(s, state)) {
        EXPECT_FALSE(t.Text.empty());
        joined += t.Text;
      }
      EXPECT_EQ(joined, s) << lang;
    }
  }
}

}  // namespace
}  // namespace skarnolith::ui::markdown
