// The chat's frame with a 10,000-entry transcript (a resumed session): the first frame, and one frame after a tick,
// after a streamed delta, after a keystroke in the composer and after a resize. Each is Update, View and the
// renderer's diff against the frame before, the work of the event loop for one message; the bytes that diff writes
// to the terminal are reported per frame ("bytes"). Ticks are measured idle and during a turn (the working row's
// clock is the spinner).
//
// The resident memory after loading such a session is reported as a counter of the first-frame benchmark; the whole
// program's start with such a session is measured by bench/ui_resume_start.py.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <string>

#include "app/app.h"
#include "ui/model.h"
#include "ui/term/renderer.h"

namespace skarnolith::ui {
// Puts the chat in the state of a running turn, as the start of a turn does, without starting one.
struct ModelProbe {
  Model& m;
  void working() {
    m.running_ = true;
    m.working_started_ = std::chrono::system_clock::now();
  }
};
}  // namespace skarnolith::ui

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

skarnolith::session::SessionSnapshot Session() {
  std::mt19937 rng(7);
  skarnolith::session::SessionSnapshot s;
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
  std::unique_ptr<skarnolith::app::App> app = skarnolith::app::App::New(cfg);
  skarnolith::session::SessionSnapshot snapshot = Session();
  ui::Model model{*app, &snapshot};
  term::Renderer renderer;
  int width = 120, height = 40;
  size_t bytes = 0;
  size_t redraws = 0;  // frames that rewrote most of the screen (more than 1,000 bytes)
  explicit Chat(bool working = false) {
    if (working) ui::ModelProbe{model}.working();
    model.Update(term::WindowSizeMsg{width, height});
    renderer.Render(model.View(), width, height);
  }
  // One frame as the event loop draws it: the view and the terminal output that differs from the last frame.
  void Frame() {
    std::string out = renderer.Render(model.View(), width, height);
    bytes += out.size();
    redraws += out.size() > 1000 ? 1 : 0;
    benchmark::DoNotOptimize(out);
  }
  void Report(benchmark::State& state) const {
    state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
    state.counters["redraws"] = benchmark::Counter(static_cast<double>(redraws), benchmark::Counter::kAvgIterations);
  }
};

std::chrono::system_clock::time_point Now() { return std::chrono::system_clock::now(); }

void BM_FirstFrame(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto cfg = std::make_unique<skarnolith::model::Config>();
    auto app = skarnolith::app::App::New(*cfg);
    auto snapshot = Session();
    state.ResumeTiming();
    ui::Model model(*app, &snapshot);
    model.Update(term::WindowSizeMsg{120, 40});
    benchmark::DoNotOptimize(model.View());
  }
  state.counters["rss_kib"] = static_cast<double>(ResidentKiB());
}

// An idle tick: nothing changed, so nothing is written.
void BM_FrameAfterTick(benchmark::State& state) {
  Chat c;
  for (auto _ : state) {
    c.model.Update(ui::TickMsg{Now()});
    c.Frame();
  }
  c.Report(state);
}

// A tick during a turn: the working row's clock is all that may change.
void BM_FrameAfterTickWorking(benchmark::State& state) {
  Chat c(true);
  for (auto _ : state) {
    c.model.Update(ui::TickMsg{Now()});
    c.Frame();
  }
  c.Report(state);
}

// A delta arriving right after a tick: the streaming entry is rendered again (the most a delta costs). The answer
// starts over every 200 deltas (a long answer of about 4,600 characters), as the next turn's answer would.
void BM_FrameAfterDelta(benchmark::State& state) {
  Chat c(true);
  int n = 0;
  for (auto _ : state) {
    if (++n % 200 == 0) {
      state.PauseTiming();
      c.model.Update(ui::DoneMsg{});
      state.ResumeTiming();
    }
    c.model.Update(ui::TickMsg{Now()});
    c.model.Update(ui::DeltaMsg{"more **streamed** text "});
    c.Frame();
  }
  c.Report(state);
}

// Typing and erasing in turn, so the composer text stays short.
void BM_FrameAfterKeystroke(benchmark::State& state) {
  Chat c;
  bool typed = false;
  for (auto _ : state) {
    c.model.Update(typed ? term::KeyMsg{"backspace", ""} : term::KeyMsg{"a", "a"});
    typed = !typed;
    c.Frame();
  }
  c.Report(state);
}

// A resize followed by the tick that rebuilds the transcript rows for the new width (the whole screen is redrawn).
void BM_FrameAfterResize(benchmark::State& state) {
  Chat c;
  for (auto _ : state) {
    c.width = c.width == 120 ? 100 : 120;
    c.model.Update(term::WindowSizeMsg{c.width, c.height});
    c.model.Update(ui::TickMsg{Now()});
    c.Frame();
  }
  c.Report(state);
}

BENCHMARK(BM_FirstFrame)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FrameAfterTick)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameAfterTickWorking)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameAfterDelta)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameAfterKeystroke)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameAfterResize)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
