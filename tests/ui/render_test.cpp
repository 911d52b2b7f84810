// Drawing helpers: durations, window titles, borders, boxes, overlays, fixed-width rows and transcript text.
#include "ui/render.h"

#include <gtest/gtest.h>

#include "ui/term/text.h"

namespace skarnolith::ui {
namespace {

using std::chrono::seconds;

// Each case maps whole seconds to text: 3725 is 1 hour, 2 minutes and 5 seconds, so "1h 02m 05s".
// Units after the first are padded to two digits, and a negative duration is shown as "0s".
TEST(Render, CompactDuration) {
  std::vector<std::pair<long, std::string>> cases = {{0, "0s"},          {59, "59s"},          {61, "1m 01s"},
                                                     {3599, "59m 59s"},  {3600, "1h 00m 00s"}, {3725, "1h 02m 05s"},
                                                     {-5, "0s"}};
  for (const auto& [s, want] : cases) EXPECT_EQ(CompactDuration(seconds(s)), want) << s;
  // Part seconds are cut, not rounded: 1999 ms gives 1s.
  EXPECT_EQ(CompactDuration(std::chrono::milliseconds(1999)), "1s");
}

TEST(Render, SanitizeTitle) {
  // ESC and BEL are dropped but the printable text between them stays, so "]0;x" survives in the
  // title. "\xC2\x9B" is the one-character form of CSI; its literal is split because the hex
  // escape would otherwise swallow the "31" after it.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"project", "project"},
      {"  my   project  ", "my project"},
      {"a\u200Bb\u202Ec\u2066d\uFEFFe\u061Cf", "abcdef"},
      {"bad\x1b]0;x\x07name", "bad]0;xname"},
      {"c1\xC2\x9B" "31m", "c131m"},
      {"   ", "workspace"},
      {"", "workspace"},
      {std::string(300, 'x'), std::string(240, 'x')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeTitle(in), want) << in;
}

TEST(Render, BordersBoxesAndOverlays) {
  // The width counts the leading dash: 1 dash, 2 title columns and 3 dashes of fill make 6.
  EXPECT_EQ(BorderTitle("ab", 6), "─ab───");
  EXPECT_EQ(BorderTitle("ab", 1), "─");
  EXPECT_EQ(BorderTitle("abcdef", 4), "─abcdef");  // never cut: the frame's row cut does that

  // Width 10 includes both borders, leaving 8 columns of text, so "hello world" breaks after
  // "hello wo". The empty line still gets a row.
  EXPECT_EQ(box("Title", {"hello world", ""}, 10),
            (std::vector<std::string>{"┌Title───┐", "│hello wo│", "│rld     │", "│        │", "└────────┘"}));
  EXPECT_EQ(box("A very long title", {}, 2), (std::vector<std::string>{"┌A ┐", "└──┘"}));

  std::vector<std::string> frame = {"aaaaaa", "bbbbbb", "cccccc", "dddddd"};
  EXPECT_EQ(OverlayCentered(frame, {}, 6, 4), frame);
  // One row in a frame of 4 lands at (4-1)/2 = 1 and starts at column (6-2)/2 = 2. The frame row
  // is replaced whole, so spaces, not b's, surround the text.
  EXPECT_EQ(OverlayCentered(frame, {"xx"}, 6, 4), (std::vector<std::string>{"aaaaaa", "  xx  ", "cccccc", "dddddd"}));
  EXPECT_EQ(OverlayCentered(frame, {"123456789", "1", "2", "3", "4"}, 6, 4),
            (std::vector<std::string>{"123456", "  1   ", "  2   ", "  3   "}));
}

TEST(Render, FixedANSIAndDisplayText) {
  term::Style bg;
  bg.Bg = term::Hex("#7869C4");
  EXPECT_EQ(term::StripANSI(FixedANSI("ab", 4, bg)), "ab  ");
  // Width counts visible columns, so the escape sequences use up none of the 3.
  EXPECT_EQ(term::Width(FixedANSI("\x1b[1mabcdef\x1b[0m", 3, {})), 3);
  EXPECT_EQ(FixedANSI("abc", 0, {}), "");

  // Here an OSC sequence goes together with its payload, unlike in SanitizeTitle.
  EXPECT_EQ(DisplayText("a\r\nb\rc\td\x1b[31me\x07\x1b]0;t\x07"), "a\nb\nc    de");
}

TEST(Render, ToolLinesAreColouredLikeADiff) {
  std::string out = RenderTool("+added\n+++ file\n-removed\n@@ -1 +1 @@\nplain");
  auto rows = std::vector<std::string>();
  size_t start = 0;
  for (size_t at; (at = out.find('\n', start)) != std::string::npos; start = at + 1) rows.push_back(out.substr(start, at - start));
  rows.push_back(out.substr(start));
  // An assertion that stops the test, because the rows are indexed below.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_NE(rows[0].find("85;160;73"), std::string::npos) << rows[0];   // #55A049
  // A "+++" header also starts with "+", so it has to be told apart from an added line.
  EXPECT_NE(rows[1].find("120;105;196"), std::string::npos) << rows[1];  // muted
  EXPECT_NE(rows[2].find("136;57;50"), std::string::npos) << rows[2];   // #883932
  EXPECT_NE(rows[3].find("103;182;189"), std::string::npos) << rows[3];  // #67B6BD
  EXPECT_EQ(term::StripANSI(out), "+added\n+++ file\n-removed\n@@ -1 +1 @@\nplain");
}

}  // namespace
}  // namespace skarnolith::ui
