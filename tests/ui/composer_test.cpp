// The composer: pastes and their markers, deletion and motion around markers, visual rows by display cells, word
// boundaries and offsets inside multi-byte characters.
#include "ui/composer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skarnolith::ui {
namespace {

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ComposerPaste, SmallPastesAreTextLargeOnesBecomeMarkers) {
  struct Case {
    std::string name, paste, input;
  };
  std::vector<Case> cases = {
      {"799 chars", repeat("x", 799), repeat("x", 799)},
      {"800 chars", repeat("x", 800), "[Pasted Content 800 chars]"},
      {"800 two-byte chars count as characters", repeat("é", 800), "[Pasted Content 800 chars]"},
      {"7 lines", repeat("a\n", 6) + "a", repeat("a\n", 6) + "a"},
      {"8 lines", repeat("a\n", 7) + "a", "[Pasted Content 15 chars]"},
      {"CR LF and CR counted as LF", repeat("a\r\n", 4) + repeat("b\r", 3) + "c", "[Pasted Content 15 chars]"},
      {"CR LF below the threshold stays text", "a\r\nb\rc", "a\nb\nc"},
  };
  for (const auto& c : cases) {
    Composer m;
    m.InsertPaste(c.paste);
    EXPECT_EQ(m.Value(), c.input) << c.name;
    EXPECT_EQ(m.Cursor, m.Value().size()) << c.name;
  }
  Composer m;
  m.InsertPaste(repeat("a\r\n", 4) + repeat("b\r", 3) + "c");
  ASSERT_EQ(m.Pastes.size(), 1u);
  EXPECT_EQ(m.Pastes[0].Content, repeat("a\n", 4) + repeat("b\n", 3) + "c");
  EXPECT_EQ(m.Expanded(), m.Pastes[0].Content);
}

TEST(ComposerPaste, RepeatedPastesAndTypedMarkersGetNumberedMarkers) {
  Composer m;
  m.InsertString("[Pasted Content 900 chars] ");  // typed by hand: that marker counts as taken
  std::string big = repeat("y", 900);
  m.InsertPaste(big);
  m.InsertString(" ");
  m.InsertPaste(big);
  m.InsertString(" ");
  m.InsertPaste(big);
  EXPECT_EQ(m.Value(),
            "[Pasted Content 900 chars] [Pasted Content 900 chars] #2 [Pasted Content 900 chars] #3 "
            "[Pasted Content 900 chars] #4");
  EXPECT_EQ(m.Expanded(), "[Pasted Content 900 chars] " + big + " " + big + " " + big);
}

TEST(ComposerMarkers, DeletionAndMotionTreatAMarkerAsOneUnit) {
  const std::string big = repeat("z", 1000);
  const std::string marker = "[Pasted Content 1000 chars]";
  auto make = [&] {
    Composer m;
    m.InsertString("ab");
    m.InsertPaste(big);
    m.InsertString("cd");
    return m;
  };
  const size_t start = 2, end = 2 + marker.size();

  Composer m = make();
  m.Cursor = end;
  m.Backspace();
  EXPECT_EQ(m.Value(), "abcd");
  EXPECT_EQ(m.Cursor, 2u);
  EXPECT_TRUE(m.Pastes.empty());

  m = make();
  m.Cursor = start;
  m.Delete();
  EXPECT_EQ(m.Value(), "abcd");
  EXPECT_TRUE(m.Pastes.empty());

  m = make();
  m.Cursor = end;
  m.MoveLeft();
  EXPECT_EQ(m.Cursor, start);
  m.MoveRight();
  EXPECT_EQ(m.Cursor, end);

  // A cursor set inside the marker: Backspace and Delete still take the whole marker.
  m = make();
  m.Cursor = start + 5;
  m.Backspace();
  EXPECT_EQ(m.Value(), "abcd");

  // Word moves, Home and End stop at the marker's edges, never inside it.
  m = make();
  m.Width = 10;  // the marker is cut by wrapping
  m.Cursor = m.Value().size();
  for (int i = 0; i < 8; ++i) {
    m.MoveWordLeft();
    EXPECT_FALSE(m.MarkerContaining(m.Cursor).Found) << "word left step " << i << " at " << m.Cursor;
  }
  for (int i = 0; i < 8; ++i) {
    m.MoveWordRight();
    EXPECT_FALSE(m.MarkerContaining(m.Cursor).Found) << "word right step " << i << " at " << m.Cursor;
  }
  for (size_t c = 0; c <= m.Value().size(); ++c) {
    Composer h = m;
    h.Cursor = c;
    if (h.MarkerContaining(c).Found) continue;
    h.Home();
    EXPECT_FALSE(h.MarkerContaining(h.Cursor).Found) << "home from " << c;
    h.Cursor = c;
    h.End();
    EXPECT_FALSE(h.MarkerContaining(h.Cursor).Found) << "end from " << c;
    for (int delta : {-1, 1}) {
      h.Cursor = c;
      h.MoveVisual(delta);
      EXPECT_FALSE(h.MarkerContaining(h.Cursor).Found) << "visual " << delta << " from " << c;
    }
  }
}

TEST(ComposerMarkers, EditingAMarkerByHandLeavesItAsTyped) {
  Composer m;
  m.InsertPaste(repeat("q", 800));
  m.Input.insert(3, "X");  // the marker text no longer matches its paste
  EXPECT_EQ(m.Expanded(), m.Value());
  m.ClearPastesNotInInput();
  EXPECT_TRUE(m.Pastes.empty());
}

TEST(ComposerRows, VisualRowsCountCellsAndEndWithAnEmptyRowAtTheWidth) {
  struct Case {
    std::string name, text;
    int width;
    std::vector<VisualLine> rows;
  };
  std::vector<Case> cases = {
      {"empty", "", 5, {{0, 0}}},
      {"exactly the width", "abcde", 5, {{0, 5}, {5, 5}}},
      {"line break", "ab\ncd", 5, {{0, 2}, {3, 5}}},
      {"full row then a line break", "abcde\nx", 5, {{0, 5}, {5, 5}, {6, 7}}},
      {"longer", "abcdefg", 3, {{0, 3}, {3, 6}, {6, 7}}},
      {"width below one", "ab", 0, {{0, 1}, {1, 2}, {2, 2}}},
      // "漢" takes two cells: two fit in width 4; the third goes to the next row whole.
      {"wide characters", "漢漢漢", 4, {{0, 6}, {6, 9}}},
      {"wide character not fitting", "a漢", 2, {{0, 1}, {1, 4}, {4, 4}}},
      {"combining marks take no cell", "e\xCC\x81" "e\xCC\x81", 2, {{0, 6}, {6, 6}}},
      {"control characters take one cell", "a\x1b[", 3, {{0, 3}, {3, 3}}},
  };
  for (const auto& c : cases) EXPECT_EQ(VisualLines(c.text, c.width), c.rows) << c.name;
}

TEST(ComposerRows, CursorRowHomeEndAndVerticalMoves) {
  Composer m;
  m.Width = 5;
  m.SetValue("abcde");
  EXPECT_EQ(CursorVisualLine(m.Value(), 5, 5).Row, 1u);
  m.Home();
  EXPECT_EQ(m.Cursor, 5u);
  m.Cursor = 2;
  m.End();
  EXPECT_EQ(m.Cursor, 5u);  // a wrapped row's end is the next row's start

  // The cursor before a line break stays on its row; at a wrapped row's end it is on the next row.
  EXPECT_EQ(CursorVisualLine("ab\ncd", 2, 5).Row, 0u);
  EXPECT_EQ(CursorVisualLine("abcde\nx", 5, 5).Row, 1u);
  EXPECT_EQ(CursorVisualLine("abcde\nx", 6, 5).Row, 2u);

  Composer empty;
  EXPECT_FALSE(empty.MoveVisual(-1));
  EXPECT_FALSE(empty.MoveVisual(+1));

  Composer two;
  two.Width = 20;
  two.SetValue("hello\nab");
  two.Cursor = 4;
  EXPECT_TRUE(two.MoveVisual(+1));
  EXPECT_EQ(two.Cursor, 8u);  // column 4 beyond the short row: its end
  EXPECT_TRUE(two.MoveVisual(-1));
  EXPECT_EQ(two.Cursor, 2u);
  EXPECT_FALSE(two.MoveVisual(-1));

  // Columns are cells: below the second cell of "漢x" is the second "a".
  Composer wide;
  wide.Width = 20;
  wide.SetValue("漢x\naaaa");
  wide.Cursor = 3;  // after "漢", cell 2
  EXPECT_TRUE(wide.MoveVisual(+1));
  EXPECT_EQ(wide.Cursor, 5u + 2u);
}

TEST(ComposerText, WordBoundaries) {
  struct Case {
    std::string text;
    size_t at, previous, next;
  };
  std::vector<Case> cases = {
      {"foo bar", 7, 4, 7},      {"foo bar", 4, 0, 7},     {"foo bar", 1, 0, 4},
      {"foo  -- bar", 8, 0, 11},  {"a_b1 c", 6, 5, 6},      {"héllo wörld", 7, 0, 13},
      {"日本 語", 0, 0, 7},       {"x.y", 1, 0, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PreviousWordBoundary(c.text, c.at), c.previous) << c.text << " @" << c.at;
    EXPECT_EQ(NextWordBoundary(c.text, c.at), c.next) << c.text << " @" << c.at;
  }
}

TEST(ComposerText, OffsetsInsideCharactersAndInvalidBytes) {
  Composer m;
  m.SetValue("aé");  // "é" is bytes 1..2
  m.Cursor = 2;      // inside "é"
  m.InsertString("X");
  EXPECT_EQ(m.Value(), "aXé");

  m.SetValue("aé");
  m.Cursor = 2;
  m.Backspace();
  EXPECT_EQ(m.Value(), "é");

  m.Reset();
  m.InsertString("a\xff\xfe" "b");  // invalid bytes become U+FFFD, so the cursor can pass them
  EXPECT_EQ(m.Value(), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  m.Cursor = 0;
  for (int i = 0; i < 4; ++i) m.MoveRight();
  EXPECT_EQ(m.Cursor, m.Value().size());

  EXPECT_EQ(ComposerGlyphs("a\x1b[31m\x7f"), "a\xE2\x90\x9B[31m\xE2\x90\xA1");  // ␛ and ␡
}

}  // namespace
}  // namespace skarnolith::ui
