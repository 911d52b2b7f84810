// The chat's frame with a 10,000-entry transcript (a resumed session): the first frame, and one frame after a tick,
// after a streamed delta, after a keystroke in the composer and after a resize. Each is Update plus View, the work
// of the event loop for one message (the terminal writer's cost is measured with the terminal framework).
//
// The resident memory after loading such a session is reported as a counter of the first-frame benchmark.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <string>

#include "app/app.h"
#include "ui/model.h"

namespace {

using skarnolith::model::EntryKind;
using skarnolith::model::TranscriptEntry;
namespace ui = skarnolith::ui;
namespace term = skarnolith::ui::term;

constexpr int kEntries = 10000;

std::string Sentence(std::mt19937& rng, int words) {
  static const char* pool[] = {"the", "build", "fails", "because", "`<vector>`", "is", "missing", "run", "**make**",
                               "again", "check", "src/main.cpp:42", "value", "return", "error", "tests", "pass"};
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out.push_back(' ');
    out += pool[rng() % std::size(pool)];
  }
  return out;
}

skarnolith::model::SessionSnapshot Session() {
  std::mt19937 rng(7);
  skarnolith::model::SessionSnapshot s;
  for (int i = 0; i < kEntries; ++i) {
    switch (i % 5) {
      case 0: s.Transcript.push_back({EntryKind::User, Sentence(rng, 12), false}); break;
      case 1:
        s.Transcript.push_back({EntryKind::Assistant,
                                "## Result\n\n" + Sentence(rng, 40) + "\n\n- " + Sentence(rng, 8) + "\n- " +
                                    Sentence(rng, 8) + "\n\n```cpp\nint main() { return 0; }\n```\n",
                                false});
        break;
      case 2: s.Transcript.push_back({EntryKind::Tool, "→ exec_command make -j2", false}); break;
      case 3: s.Transcript.push_back({EntryKind::Tool, "← exec_command " + Sentence(rng, 20), false}); break;
      default: s.Transcript.push_back({EntryKind::Status, "─ Worked for 3s ─", false}); break;
    }
  }
  return s;
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

struct Chat {
  skarnolith::model::Config cfg;
  std::unique_ptr<skarnolith::app::App> app = skarnolith::app::App::New(cfg, false);
  skarnolith::model::SessionSnapshot snapshot = Session();
  ui::Model model{*app, &snapshot};
  Chat() {
    model.Update(term::WindowSizeMsg{120, 40});
    model.View();
  }
};

void BM_FirstFrame(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto cfg = std::make_unique<skarnolith::model::Config>();
    auto app = skarnolith::app::App::New(*cfg, false);
    auto snapshot = Session();
    state.ResumeTiming();
    ui::Model model(*app, &snapshot);
    model.Update(term::WindowSizeMsg{120, 40});
    benchmark::DoNotOptimize(model.View());
  }
  state.counters["rss_kib"] = static_cast<double>(ResidentKiB());
}

void BM_FrameAfterTick(benchmark::State& state) {
  Chat c;
  for (auto _ : state) {
    c.model.Update(ui::tickMsg{std::chrono::system_clock::now()});
    benchmark::DoNotOptimize(c.model.View());
  }
}

// A delta arriving right after a tick: the streaming entry is rendered again (the most a delta costs).
void BM_FrameAfterDelta(benchmark::State& state) {
  Chat c;
  for (auto _ : state) {
    c.model.Update(ui::tickMsg{std::chrono::system_clock::now()});
    c.model.Update(ui::deltaMsg{"more **streamed** text "});
    benchmark::DoNotOptimize(c.model.View());
  }
}

// Typing and erasing in turn, so the composer text stays short.
void BM_FrameAfterKeystroke(benchmark::State& state) {
  Chat c;
  bool typed = false;
  for (auto _ : state) {
    c.model.Update(typed ? term::KeyMsg{"backspace", ""} : term::KeyMsg{"a", "a"});
    typed = !typed;
    benchmark::DoNotOptimize(c.model.View());
  }
}

// A resize followed by the tick that rebuilds the transcript rows for the new width.
void BM_FrameAfterResize(benchmark::State& state) {
  Chat c;
  int width = 120;
  for (auto _ : state) {
    width = width == 120 ? 100 : 120;
    c.model.Update(term::WindowSizeMsg{width, 40});
    c.model.Update(ui::tickMsg{std::chrono::system_clock::now()});
    benchmark::DoNotOptimize(c.model.View());
  }
}

BENCHMARK(BM_FirstFrame)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FrameAfterTick)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameAfterDelta)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameAfterKeystroke)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameAfterResize)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
