/*
 * Pins down the text helpers byte by byte: quoting for display, trimming and splitting, and UTF-8
 * handling that has to cope with invalid input.
 */
#include <gtest/gtest.h>

#include "platform/strings.h"
#include "platform/utf8.h"

namespace skarnolith::platform {
namespace {

TEST(Quote, EscapesLikeQuotedValues) {
  // An invalid byte is shown as \xff, while a valid but invisible character such as U+00A0 is
  // shown by its code point.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"("\xff")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(Text, TrimFieldsSplit) {
  // The no-break space (U+00A0) and the ideographic space (U+3000) count as space too.
  EXPECT_EQ(TrimSpace(" \t\xc2\xa0x y\xe3\x80\x80\n"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  EXPECT_EQ(Fields("  a \t b\n\nc "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(ReplaceAll("aaa", "a", "bb"), "bbbbbb");
  EXPECT_TRUE(EqualFoldAscii("Content-Type", "content-type"));
}

TEST(Utf8, CutPointNeverSplitsACharacter) {
  std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // 1 + 2 + 3 + 4 bytes
  // Indexed by limit: 5 falls inside the euro sign at bytes 3 to 5, so the cut moves back to 3.
  // Limit 11 is past the end and gives the length, 10.
  size_t want[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
  for (size_t limit = 0; limit < 12; ++limit) EXPECT_EQ(CutPoint(s, limit), want[limit]) << limit;
  EXPECT_EQ(CutPoint("\xff\xff\xff", 2), 2u);  // invalid bytes are cut anywhere
  EXPECT_EQ(RuneCount(s), 4u);
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));
}

}  // namespace
}  // namespace skarnolith::platform
