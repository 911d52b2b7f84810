/*
 * Pins down the text and the counts that CompactDiff returns, and the kind that EditSummary
 * assigns. A diff opens with "@@", followed by lines made of number, sign and text, with a mark
 * for what did not change.
 */
#include "tools/diff.h"

#include <gtest/gtest.h>

namespace skarnolith::tools {
namespace {

// Stands for a run of unchanged lines of any length: nine lines before a changed tenth give one
// mark.
const std::string kElision = "    \xe2\x8b\xae";

TEST(CompactDiff, ChangedMiddleLine) {
  auto d = CompactDiff("a\nb\nc\n", "a\nB\nc\n");
  EXPECT_EQ(d.Added, 1);
  EXPECT_EQ(d.Removed, 1);
  EXPECT_FALSE(d.Truncated);
  EXPECT_EQ(d.Diff, "@@\n" + kElision + "\n2 -b\n2 +B\n" + kElision);
  // Equal texts give no header either, whereas texts that differ in line endings alone give the
  // header and one mark.
  EXPECT_EQ(CompactDiff("same", "same").Diff, "");
}

TEST(CompactDiff, EdgeCases) {
  struct Case {
    std::string old_text, new_text, diff;
    int added, removed;
  } cases[] = {
      {"", "x\n", "@@\n1 +x", 1, 0},
      {"x\r\ny\r\n", "x\ny\n", "@@\n" + kElision, 0, 0},  // CR LF and LF lines compare equal
      {"a\nb", "b\na", "@@\n1 -a\n" + kElision + "\n2 +a", 1, 1},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "1\n2\n3\n4\n5\n6\n7\n8\n9\nten\n", "@@\n" + kElision + "\n10 -10\n10 +ten", 1, 1},
  };
  for (const auto& c : cases) {
    auto d = CompactDiff(c.old_text, c.new_text);
    EXPECT_EQ(d.Diff, c.diff) << c.old_text;
    EXPECT_EQ(d.Added, c.added);
    EXPECT_EQ(d.Removed, c.removed);
  }
}

TEST(CompactDiff, LargeChangesFallBackAndCut) {
  std::string old_text, new_text;
  for (int i = 0; i < 600; ++i) old_text += "old " + std::to_string(i) + "\n";
  for (int i = 0; i < 500; ++i) new_text += "new " + std::to_string(i) + "\n";
  auto d = CompactDiff(old_text, new_text);
  // The counts cover the whole change although the text is cut.
  EXPECT_EQ(d.Removed, 600);
  EXPECT_EQ(d.Added, 500);
  EXPECT_TRUE(d.Truncated);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos <= d.Diff.size()) {
    size_t nl = d.Diff.find('\n', pos);
    if (nl == std::string::npos) nl = d.Diff.size();
    lines.push_back(d.Diff.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // The header and 119 removals fill the limit, so no addition is shown. Numbers are padded to
  // three places.
  ASSERT_EQ(lines.size(), 120u);
  EXPECT_EQ(lines[1], "  1 -old 0");
  EXPECT_EQ(lines[119], "119 -old 118");

  // No old text means a new file; an old text, even an identical one, means an update.
  auto summary = EditSummary("f.txt", std::nullopt, "");
  EXPECT_EQ(summary["kind"], "add");
  EXPECT_EQ(summary["diff"], "");
  EXPECT_EQ(summary["added"], 0);
  EXPECT_EQ(EditSummary("f.txt", std::string("x"), "x")["kind"], "update");
}

}  // namespace
}  // namespace skarnolith::tools
