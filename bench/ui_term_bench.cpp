// Cost and output size of a frame after a tick (one row changed) against a full redraw of the same frame.
#include <benchmark/benchmark.h>

#include <string>

#include "ui/term/renderer.h"
#include "ui/term/text.h"

namespace {

using namespace skarnolith::ui::term;

constexpr int kWidth = 200, kHeight = 60;

Frame MakeFrame(int spinner) {
  Style muted{.Fg = Hex("#7869C4")};
  std::string content;
  for (int r = 0; r < kHeight; ++r) {
    if (r) content += '\n';
    if (r == kHeight - 6) {
      // Each of the four glyphs takes three bytes in UTF-8, so an offset in steps of three cuts
      // out a whole one: spinner 1 starts at byte 3 and yields the second glyph. Frames 0 and 1
      // therefore differ in row 54 alone.
      content += muted.Render(std::string("⠁⠂⠄⠂").substr(static_cast<size_t>(spinner % 4) * 3, 3) +
                              " thinking  mode=Default  model=Opus");
    } else {
      content += muted.Render("row " + std::to_string(r) + " " + std::string(150, 'x'));
    }
  }
  return Frame{.Content = content};
}

void BM_TickFrame(benchmark::State& state) {
  Renderer r;
  Frame a = MakeFrame(0), b = MakeFrame(1);
  // Draws frame a before timing starts, so the loop measures changes against a frame already
  // drawn; flip begins false so that the first timed frame is b, not a again.
  r.Render(a, kWidth, kHeight);
  size_t bytes = 0;
  bool flip = false;
  for (auto _ : state) {
    std::string out = r.Render(flip ? a : b, kWidth, kHeight);
    bytes = out.size();
    flip = !flip;
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TickFrame);

void BM_FullRedraw(benchmark::State& state) {
  Frame a = MakeFrame(0);
  size_t bytes = 0;
  for (auto _ : state) {
    // A new renderer each time has no earlier frame to compare with; its construction is timed
    // too.
    Renderer r;
    std::string out = r.Render(a, kWidth, kHeight);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FullRedraw);

void BM_IdleFrame(benchmark::State& state) {
  Renderer r;
  Frame a = MakeFrame(0);
  r.Render(a, kWidth, kHeight);
  for (auto _ : state) benchmark::DoNotOptimize(r.Render(a, kWidth, kHeight));
}
BENCHMARK(BM_IdleFrame);

}  // namespace

BENCHMARK_MAIN();
