/*
 * Checks the bytes a Renderer returns for a Frame, mostly by replaying them on a headless
 * terminal. A Renderer remembers what it drew before, so successive Render calls depend on each
 * other, and the central check compares such a chain with a new Renderer that draws the same frame
 * onto an empty screen. Other tests look at the bytes themselves, to see that small changes stay
 * small and that looks are set and reset.
 */
#include "ui/term/renderer.h"

#include <gtest/gtest.h>

#include <random>

#include "ui/term/text.h"
#include "ui_term/vterm_screen.h"

namespace skarnolith::ui::term {
namespace {

using vterm_testing::VScreen;

std::string Join(const std::vector<std::string>& rows) {
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) out += (i ? "\n" : "") + rows[i];
  return out;
}

std::string Concat(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// Draws frames one after another through one renderer, and checks after each that the screen is cell for cell the
// one a full redraw of that frame alone gives.
void ExpectSameAsFullRedraw(const std::vector<Frame>& frames, int width, int height) {
  // This renderer and screen live through all frames, so leftovers of an earlier frame stay
  // visible, while the reference pair is new for each frame.
  Renderer diffing;
  VScreen screen(height, width);
  for (size_t i = 0; i < frames.size(); ++i) {
    screen.Feed(diffing.Render(frames[i], width, height));
    Renderer fresh;
    VScreen reference(height, width);
    reference.Feed(fresh.Render(frames[i], width, height));
    // Stops at the first wrong frame, since the ones after it would build on a wrong screen.
    ASSERT_EQ(screen.Cells(), reference.Cells()) << "after frame " << i << ":\n" << frames[i].Content;
    EXPECT_EQ(screen.cursorVisible, reference.cursorVisible) << "after frame " << i;
    // The position of a hidden cursor cannot be seen, so it is not compared.
    if (reference.cursorVisible) {
      EXPECT_EQ(screen.Cursor().row, reference.Cursor().row) << "after frame " << i;
      EXPECT_EQ(screen.Cursor().col, reference.Cursor().col) << "after frame " << i;
    }
  }
}

TEST(RendererTest, DiffedFramesGiveTheScreenOfAFullRedraw) {
  Style red{.Fg = Color{200, 0, 0}, .Bold = true};
  Style bar{.Fg = Hex("#40318D"), .Bg = Hex("#7869C4")};
  const std::string e = "e\xcc\x81";  // e + combining acute
  std::vector<std::vector<std::string>> sequences = {
      // A row changes at its end, in its middle, at its start; a row gets shorter; a row disappears.
      {"hello world", "status: idle", "> "},
      {"hello world!", "status: busy", "> ab"},
      {"hello there", "status: busy", "> a"},
      {"jello there", "", "> a"},
      {"jello"},
      // Colours that start before the change carry over to the rewritten part.
      {red.Render("styled text here") + " plain", bar.Render(PadRight("composer", 20))},
      {red.Render("styled text HERE") + " plain", bar.Render(PadRight("composer x", 20))},
      {red.Render("styled") + " text", bar.Render(PadRight("compose", 20))},
      // Wide and combining characters around the change.
      {"日本語 text", "caf" + e + " ok", "ab日"},
      {"日本語 texT", "caf" + e + "!ok", "ab本"},
      {"日本x", "cafe ok", "a日"},
      {"日本", "caf" + e, "a日b"},
      // Full-width rows (the cursor waits at the edge) next to shorter ones.
      {std::string(20, '#'), std::string(19, '-'), std::string(20, '=')},
      {std::string(20, '#'), std::string(20, '-'), std::string(18, '=') + "日"},
      {"short", std::string(20, '-'), ""},
  };
  std::vector<Frame> frames;
  for (size_t i = 0; i < sequences.size(); ++i) {
    Frame f{.Content = Join(sequences[i])};
    f.CursorRow = static_cast<int>(i % 3);
    f.CursorCol = static_cast<int>(i);
    // Frames 3, 7 and 11 put the cursor on row -1, outside the window. The title below changes
    // only on every second frame, so repeated titles are covered too.
    if (i % 4 == 3) f.CursorRow = -1;
    f.Title = "t" + std::to_string(i / 2);
    frames.push_back(f);
  }
  ExpectSameAsFullRedraw(frames, 20, 4);
}

TEST(RendererTest, RandomEditsGiveTheScreenOfAFullRedraw) {
  // The fixed seed gives the same edits on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Escapes and multi-byte characters are whole pieces, so an edit cannot cut one in half, but it
  // can remove a reset and leave a style open.
  const std::vector<std::string> pieces = {"a", "b", " ", "日", "é", "e\xcc\x81", "\x1b[1m", "\x1b[0m",
                                           "\x1b[38;2;1;2;3m", "\x1b[48;2;9;8;7m", "xyz", "─"};
  std::vector<std::vector<std::string>> rows(6);  // each row as its pieces
  std::vector<Frame> frames;
  for (int step = 0; step < 300; ++step) {
    auto& row = rows[rng() % rows.size()];
    if (rng() % 3 == 0 && !row.empty()) {
      row.erase(row.begin() + static_cast<long>(rng() % row.size()));
    } else {
      row.insert(row.begin() + static_cast<long>(rng() % (row.size() + 1)), pieces[rng() % pieces.size()]);
    }
    std::vector<std::string> text;
    // r refers to the stored row, so pieces dropped to get down to 16 cells are gone for later
    // steps as well.
    for (auto& r : rows) {
      while (Width(Concat(r)) > 16) r.pop_back();
      text.push_back(Concat(r));
    }
    Frame f{.Content = Join(text)};
    // Gives -1 to 5: each of the six rows, and one value outside them.
    f.CursorRow = static_cast<int>(rng() % 7) - 1;
    f.CursorCol = static_cast<int>(rng() % 16);
    frames.push_back(f);
  }
  ExpectSameAsFullRedraw(frames, 16, 6);
}

TEST(RendererTest, WritesNothingForAnUnchangedFrameAndLittleForASmallChange) {
  Renderer r;
  std::string rows;
  for (int i = 0; i < 30; ++i) rows += (i ? "\n" : "") + std::string(70, static_cast<char>('a' + i % 26));
  Frame f{.Content = rows};
  f.Title = "title";
  EXPECT_FALSE(r.Render(f, 80, 30).empty());
  EXPECT_EQ(r.Render(f, 80, 30), "");
  // A row takes 70 letters and a newline, so 5 * 71 + 60 is row 5, column 60. Terminal positions
  // count from one, hence 6;61 below.
  f.Content[5 * 71 + 60] = '!';  // one cell of row 5
  std::string out = r.Render(f, 80, 30);
  // The limit is below the 70 letters of a row, so rewriting the whole row would fail.
  EXPECT_LT(out.size(), 60u) << testing::PrintToString(out);
  EXPECT_NE(out.find("\x1b[6;61H"), std::string::npos) << testing::PrintToString(out);

  // A spinner at the start of a styled status row: only its cell is written, in the row's colours.
  Style muted{.Fg = Hex("#7869C4")};
  Renderer spin;
  spin.Render(Frame{.Content = "top\n" + muted.Render("⠁ thinking  mode=Default  model=Opus")}, 80, 2);
  out = spin.Render(Frame{.Content = "top\n" + muted.Render("⠂ thinking  mode=Default  model=Opus")}, 80, 2);
  EXPECT_EQ(out.find("thinking"), std::string::npos) << testing::PrintToString(out);
  EXPECT_NE(out.find("\x1b[2;1H\x1b[0m\x1b[38;2;120;105;196m⠂\x1b[0m"), std::string::npos) << testing::PrintToString(out);
}

TEST(RendererTest, CutsRowsToTheWindowAndDropsControlCharacters) {
  Renderer r;
  VScreen screen(3, 10);
  Frame f{.Content = "0123456789ABC\nbell\a and\rcr\n日本語日本語日本\nrow beyond the window"};
  screen.Feed(r.Render(f, 10, 3));
  // The third row has eight wide characters, 16 cells, of which five fill the 10 columns. The
  // fourth row falls below the window.
  EXPECT_EQ(screen.Rows(), (std::vector<std::string>{"0123456789", "bell andcr", "日本語日本"}));
}

TEST(RendererTest, ResizeRedrawsEverything) {
  Renderer r;
  VScreen screen(3, 10);
  screen.Feed(r.Render(Frame{.Content = "abc\ndef\nghi"}, 10, 3));
  screen.Resize(2, 6);
  // The renderer learns of the resize only from the width and height passed here.
  screen.Feed(r.Render(Frame{.Content = "abc\nxyz"}, 6, 2));
  EXPECT_EQ(screen.Rows(), (std::vector<std::string>{"abc", "xyz"}));
}

TEST(RendererTest, TitleAndLooksAreSetAndReset) {
  Renderer r;
  VScreen screen(2, 10);
  EXPECT_EQ(r.Render(Frame{.Content = "x"}, 10, 2).find("\x1b]0;"), std::string::npos);  // no title: none set
  Frame f{.Content = "x"};
  // The embedded sequence must vanish together with its text, or its BEL would end the title
  // early.
  f.Title = "my \x1b]0;evil\x07title\n";
  f.DefaultBackground = Hex("#40318D");
  f.CursorShape = 1;
  std::string out = r.Render(f, 10, 2);
  screen.Feed(out);
  EXPECT_EQ(screen.title, "my title");
  EXPECT_NE(out.find("\x1b]11;rgb:40/31/8d\x07"), std::string::npos);
  EXPECT_NE(out.find("\x1b[1 q"), std::string::npos);
  // ResetLooks only returns the bytes that restore background, cursor shape and visibility; the
  // caller has to write them.
  std::string reset = r.ResetLooks();
  EXPECT_NE(reset.find("\x1b]111\x07"), std::string::npos);
  EXPECT_NE(reset.find("\x1b[0 q"), std::string::npos);
  EXPECT_NE(reset.find("\x1b[?25h"), std::string::npos);
}

}  // namespace
}  // namespace skarnolith::ui::term
