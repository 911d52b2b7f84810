/*
 * Renders small Markdown texts and compares the result on three levels: the plain rows after
 * colours are stripped, the exact colour sequence in front of a piece of text, and bounds that
 * must hold for awkward input at many widths. Each render is one call to RenderMarkdownAtWidth
 * with the text and a width in cells, giving rows joined by line breaks. The last test calls the
 * row helpers directly, among them one that marks blank lines inside code fences and one that
 * drops blank rows but keeps marked ones.
 */
#include "ui/markdown/markdown.h"

#include <gtest/gtest.h>

#include "platform/strings.h"
#include "ui/term/text.h"

namespace skarnolith::ui::markdown {
namespace {

std::vector<std::string> PlainRows(std::string_view markdown, int width) {
  return platform::Split(term::StripANSI(RenderMarkdownAtWidth(markdown, width)), "\n");
}

struct Case {
  const char* name;
  std::string markdown;
  int width;
  std::vector<std::string> rows;
};

TEST(MarkdownTest, RendersBlocksCompactlyAtTheWidth) {
  // Some widths are worth working out. Code has a margin of two cells, so width 6 leaves four and
  // abcdefghij becomes abcd, efgh and ij. Two table columns at width 11 lose three cells to the
  // divider and share the other eight, four each, so eight letters take two rows. A width of 0 is
  // treated as 1, which puts a and b on rows of their own.
  const Case cases[] = {
      {"paragraph spacing goes", "one\n\n\n\ntwo", 20, {"one", "two"}},
      {"word wrap", "the quick brown fox jumps", 10, {"the quick", "brown fox", "jumps"}},
      {"soft break is a space, hard break a row", "a\nb  \nc", 20, {"a b", "c"}},
      {"headings", "# Top\n\n## Sub\n\n###### Six", 20, {" Top", "## Sub", "###### Six"}},  // trailing padding goes
      {"emphasis keeps the words", "*it* **bold** ~~old~~", 20, {"it bold old"}},
      {"inline code is padded", "run `make`", 20, {"run  make"}},
      {"lists", "- a\n- b\n  - c\n\n1. x\n2. y", 20, {"• a", "• b", "  • c", "1. x", "2. y"}},
      {"ordered list start", "7. x\n8. y", 20, {"7. x", "8. y"}},
      {"tasks", "- [x] done\n- [ ] todo", 20, {"[✓] done", "[ ] todo"}},
      {"item text wraps under its text", "- aaa bbb ccc", 7, {"• aaa", "  bbb", "  ccc"}},
      {"quote", "> said this\n>\n> and that", 20, {"│ said this", "│ and that"}},
      {"rule", "a\n\n---\n\nb", 20, {"a", "--------", "b"}},
      {"link and autolink", "[docs](https://d.example) <https://a.example>", 60,
       {"docs https://d.example https://a.example"}},
      {"image", "![a cat](cat.png)", 40, {"Image: a cat → cat.png"}},
      {"definition", "Term\n: what it means", 30, {"Term", "🠶 what it means"}},
      {"entities", "a &amp; b &lt;c&gt; &#x41; &#1;", 30, {"a & b <c> A &#1;"}},
      {"blank line inside a fence stays", "```\na\n\n\nb\n```", 20, {"  a", "  ", "  ", "  b"}},
      {"tilde line does not close a backtick fence", "```\nx\n~~~\n\ny\n```\nafter", 20,
       {"  x", "  ~~~", "  ", "  y", "after"}},
      {"long code lines are cut into rows", "```\nabcdefghij\n```", 6, {"  abcd", "  efgh", "  ij"}},
      {"tabs in code", "```\n\tx\n```", 20, {"      x"}},
      {"a tab in text takes four cells, not the terminal's choice", "a\tb", 20, {"a    b"}},
      {"a wide character in narrow code keeps no margin", "```\n日\n```", 2, {"日"}},
      {"table", "| a | b |\n|---|--:|\n| one | 2 |", 30, {"a   │ b", "────┼──", "one │ 2"}},
      {"wide table shares the width", "| aaaaaaaa | bbbbbbbb |\n|---|---|\n| x | y |", 11,
       {"aaaa │ bbbb", "aaaa │ bbbb", "─────┼─────", "x    │ y"}},
      {"proposed plan alone under its heading",
       "Intro.\n<proposed_plan>\n  1. Do it\n</proposed_plan>\nOutro.", 30, {"## Proposed Plan", "1. Do it"}},
      {"plan without end tag is plain text", "<proposed_plan> maybe", 40, {"<proposed_plan> maybe"}},
      {"empty", "", 10, {""}},
      {"width below one", "ab", 0, {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainRows(c.markdown, c.width), c.rows) << c.name;
}

TEST(MarkdownTest, ThemeColours) {
  // In each sequence 38;2 starts the red, green and blue of the text and 48;2 those of the
  // background, with 1 for bold, 4 for underline and 9 for crossed out. The text follows directly,
  // so a case also fails if another sequence comes between.
  struct StyleCase {
    std::string markdown;
    std::string expected;  // a piece of the output
  } cases[] = {
      {"# Top", "\x1b[1;38;2;64;49;141;48;2;120;105;196m Top"},               // level 1: dark on light blue
      {"## Sub", "\x1b[1;38;2;103;182;189;48;2;64;49;141m## Sub"},             // cyan bold
      {"###### Six", "\x1b[38;2;85;160;73;48;2;64;49;141m###### Six"},         // green, not bold
      {"`x` y", "\x1b[38;2;191;208;114;48;2;9;3;0m x "},                        // inline code yellow on black
      {"[t](u)", "\x1b[1;38;2;191;208;114;48;2;64;49;141mt"},                  // link text yellow bold
      {"[t](u)", "\x1b[4;38;2;103;182;189;48;2;64;49;141mu"},                  // link target cyan underlined
      {"plain", "\x1b[38;2;120;105;196;48;2;64;49;141mplain"},                 // document light on dark blue
      {"~~s~~", "\x1b[9;38;2;120;105;196;48;2;64;49;141ms"},                   // crossed out
      {"```go\nfunc main() {}\n```", "\x1b[38;2;139;63;150;48;2;9;3;0mfunc"},  // reserved keyword purple
      {"```go\nfunc main() {}\n```", "\x1b[38;2;85;160;73;48;2;9;3;0mmain"},   // function name green
      {"```diff\n-old\n+new\n```", "\x1b[38;2;136;57;50;48;2;9;3;0m-old"},     // deleted red
      {"```diff\n-old\n+new\n```", "\x1b[38;2;85;160;73;48;2;9;3;0m+new"},     // inserted green
  };
  for (const auto& c : cases) {
    std::string out = RenderMarkdownAtWidth(c.markdown, 40);
    EXPECT_NE(out.find(c.expected), std::string::npos)
        << testing::PrintToString(c.markdown) << " gave " << testing::PrintToString(out);
  }
}

TEST(MarkdownTest, HostileTextStaysInsideTheLayout) {
  // The literal is split before bell because a hex escape takes in as many hex digits as follow,
  // and b and e are such digits.
  std::string text = "# \x1b]0;title\x07Head\n\nsome \x1b[31mred\x1b[0m text\r\n\x07" "bell \xff\xfe bad bytes\n\n";
  text += "```\n\x1b[2J" + std::string(300, 'x') + "\n```\n\n";
  text += "| " + std::string(200, 'y') + " | z |\n|---|---|\n| 日本語日本語日本語日本語 | e\xcc\x81 |\n\n";
  text += "- " + std::string(50, '-') + "\n" + std::string(40, '>') + " deep\n\n";
  text += "שלום עולם مرحبا \xe2\x80\xae reversed\n";
  // Width 1 is narrower than the two-cell characters in the table, and rows must fit even there.
  for (int width : {1, 2, 3, 5, 8, 13, 40, 120}) {
    std::string out = RenderMarkdownAtWidth(text, width);
    for (const auto& row : platform::Split(out, "\n")) {
      EXPECT_LE(term::Width(row), width) << "width " << width << ": " << testing::PrintToString(row);
    }
    // The only escape sequences are the renderer's own colours.
    for (size_t i = out.find('\x1b'); i != std::string::npos; i = out.find('\x1b', i + 1)) {
      size_t end = out.find('m', i);
      ASSERT_NE(end, std::string::npos);
      // Runs from the escape byte to the next m. A clear-screen sequence let through from the
      // input would bring its J into this piece, and a title sequence its ], and neither is among
      // the characters allowed.
      std::string_view seq(out.data() + i, end + 1 - i);
      EXPECT_TRUE(seq.starts_with("\x1b[") && seq.find_first_not_of("\x1b[0123456789;m") == std::string_view::npos)
          << testing::PrintToString(std::string(seq));
    }
    // The cast matters where char is signed: the bytes of multi-byte characters would be negative
    // and count as control characters.
    for (char c : term::StripANSI(out)) {
      EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n') << "control character at width " << width;
    }
  }
}

TEST(MarkdownTest, DeepNestingRendersWithinTheStack) {
  // If each level took a stack frame, input nested this deep could exhaust the stack, and the test
  // would end in a crash rather than a failed check.
  for (const std::string& text : {std::string(100000, '>') + " deep", std::string(50000, '*') + "x" + std::string(50000, '*'),
                                   std::string(30000, '[') + "x" + std::string(30000, ']')}) {
    std::string out = RenderMarkdownAtWidth(text, 60);
    EXPECT_NE(term::StripANSI(out).find_first_not_of(" \n"), std::string::npos);
  }
  std::string list;
  for (int i = 0; i < 300; ++i) list += std::string(static_cast<size_t>(2 * i), ' ') + "- item\n";
  EXPECT_NE(term::StripANSI(RenderMarkdownAtWidth(list, 60)).find("item"), std::string::npos);
}

TEST(MarkdownTest, RowHelpers) {
  // The invisible mark goes only on blank lines inside a fence, and a fence closes only with its
  // own character: here the tildes are content, in the next call the backticks are.
  EXPECT_EQ(ProtectFencedCodeBlankRows("a\n\n```\nx\n  \n~~~\n\n```\n\nb"),
            "a\n\n```\nx\n\u2063\n~~~\n\u2063\n```\n\nb");
  EXPECT_EQ(ProtectFencedCodeBlankRows("~~~\n\n```\n\n~~~\n\n"), "~~~\n\u2063\n```\n\u2063\n~~~\n\n");
  // Blank rows go, even one holding only colour codes. The mark itself is removed, but a row with
  // nothing else stays as an empty row, so the result is a, the indented b and an empty row.
  EXPECT_EQ(CompactMarkdownRows("a  \n \x1b[31m  \x1b[0m\n\n  b\u2063\n\u2063\n\n\n"), "a\n  b\n");
  struct Strip {
    std::string row, want;
  } strips[] = {
      {"abc   ", "abc"},
      {"\x1b[31mab  \x1b[0m", "\x1b[31mab\x1b[0m"},
      {"ab\t \t", "ab"},
      {"  ", ""},
      {"\x1b[31mab\x1b[0m", "\x1b[31mab\x1b[0m"},
      {"日本 ", "日本"},
  };
  for (const auto& s : strips) EXPECT_EQ(StripTrailingANSIPadding(s.row), s.want) << testing::PrintToString(s.row);
}

}  // namespace
}  // namespace skarnolith::ui::markdown
