#include "ui/term/text.h"

#include <gtest/gtest.h>

namespace skarnolith::ui::term {
namespace {

constexpr const char* kRed = "\x1b[38;2;255;0;0m";
constexpr const char* kReset = "\x1b[0m";

TEST(TextTest, WidthCountsCellsNotBytesOrEscapes) {
  struct Case {
    std::string text;
    int width;
  } cases[] = {
      {"", 0},
      {"hello", 5},
      {std::string(kRed) + "red" + kReset, 3},
      {"\x1b]0;title\x07x", 1},          // OSC with BEL
      {"\x1b]8;;http://a\x1b\\link", 4},  // OSC with ST
      {"日本", 4},                        // wide
      {"e\xcc\x81", 1},                   // e + combining acute
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 2},  // family emoji, one cluster
      {"\xe2\x9d\xa4\xef\xb8\x8f", 2},    // heart with emoji presentation selector
      {"a\tb\x01", 2},                     // controls take no cells
      {"\xff\xfe", 2},                     // invalid bytes show as replacement characters
      {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", 4},  // right-to-left letters
  };
  for (const auto& c : cases) EXPECT_EQ(Width(c.text), c.width) << c.text;
}

TEST(TextTest, StripANSIAndSanitize) {
  EXPECT_EQ(StripANSI(std::string(kRed) + "a\x1b[1mb" + kReset + "\x1b]2;t\x07" + "c"), "abc");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain\ttext\nline", "plain\ttext\nline"},
      {"\x1b[31mred\x1b[0m", "red"},
      {"a\rb\bc\x7f" "d\x1b", "abcd"},
      {"\xc2\x9b" "31m", "31m"},                // C1 CSI dropped
      {"bad\xff" "byte", "bad\xef\xbf\xbd" "byte"},  // invalid UTF-8 made visible
      {"\x1b]0;evil title\x07ok", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in), c.out) << c.in;
}

TEST(TextTest, TruncateKeepsEscapesAndClosesColours) {
  EXPECT_EQ(Truncate("hello", 3), "hel");
  EXPECT_EQ(Truncate("hello", 9), "hello");
  EXPECT_EQ(Truncate(std::string(kRed) + "hello" + kReset, 2), std::string(kRed) + "he" + kReset);
  EXPECT_EQ(Truncate("a日本", 2), "a");  // a wide character that does not fit stays out whole
  EXPECT_EQ(Truncate("ae\xcc\x81z", 2), "ae\xcc\x81");  // the combining mark stays with its letter
  EXPECT_EQ(Truncate("abc", 0), "");
}

TEST(TextTest, WrapBreaksAtSpacesAndCarriesColours) {
  struct Case {
    std::string text;
    int width;
    std::vector<std::string> rows;
  } cases[] = {
      {"the quick brown fox", 10, {"the quick", "brown fox"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"one\n\ntwo", 10, {"one", "", "two"}},
      {"  indented text", 20, {"  indented text"}},
      {"日本語の文", 4, {"日本", "語の", "文"}},
      {"a verylongword b", 5, {"a", "veryl", "ongwo", "rd b"}},
      {"x", 0, {"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Wrap(c.text, c.width), c.rows) << c.text;

  auto rows = Wrap(std::string(kRed) + "aaa bbb" + kReset, 3);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], std::string(kRed) + "aaa" + kReset);
  EXPECT_EQ(rows[1], std::string(kRed) + "bbb" + kReset);
  for (const auto& r : Wrap("lorem ipsum dolor sit amet consectetur 日本語 adipiscing", 7)) EXPECT_LE(Width(r), 7) << r;
}

TEST(TextTest, HardWrapCutsAnywhereAndKeepsSpaces) {
  EXPECT_EQ(HardWrap("ab cd ef", 3), (std::vector<std::string>{"ab ", "cd ", "ef"}));
  EXPECT_EQ(HardWrap("a日b", 2), (std::vector<std::string>{"a", "日", "b"}));
  EXPECT_EQ(HardWrap("", 3), (std::vector<std::string>{""}));
}

TEST(TextTest, StyleRenderAndHelpers) {
  Style none;
  EXPECT_EQ(none.Render("x"), "x");
  Style s{.Fg = Hex("#7869C4"), .Bg = Hex("40318D"), .Bold = true};
  EXPECT_EQ(s.Render("hi"), "\x1b[1;38;2;120;105;196;48;2;64;49;141mhi\x1b[0m");
  // Each line is styled on its own, and the style comes back after an inner reset.
  Style red{.Fg = Color{255, 0, 0}};
  EXPECT_EQ(red.Render("a\nb"), std::string(kRed) + "a" + kReset + "\n" + kRed + "b" + kReset);
  EXPECT_EQ(red.Render("a\x1b[0mb"), std::string(kRed) + "a" + kReset + kRed + "b" + kReset);
  EXPECT_EQ(PadRight("日", 4), "日  ");
  EXPECT_EQ(PadRight("long", 2), "long");
  EXPECT_EQ(Hex("#zz0000"), (Color{0, 0, 0}));
  EXPECT_EQ(Hex("#FFFFFF"), (Color{255, 255, 255}));
}

}  // namespace
}  // namespace skarnolith::ui::term
