// The cost of a turn's tool catalogue with ten workspace Python tools: the first build (every file's metadata read
// by an interpreter) and an unchanged one (metadata remembered), beside one bare interpreter start, the floor of
// reading any file afresh.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "platform/child_process.h"
#include "tools/catalogue.h"

namespace {

using namespace skarnolith;

// A workspace with ten tool files in a fresh directory.
std::string MakeWorkspace() {
  static int serial = 0;
  auto root = std::filesystem::temp_directory_path() /
              ("skarnolith-python-bench-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
  std::filesystem::create_directories(root / "tools");
  for (int i = 0; i < 10; ++i) {
    std::ofstream(root / "tools" / ("tool" + std::to_string(i) + ".py"))
        << "import json\n\ndef skarnolith_tool():\n    return {\"description\": \"tool " << i
        << "\", \"parameters\": {\"type\": \"object\", \"properties\": {\"q\": {\"type\": \"string\"}}}}\n\n"
           "def run(args):\n    return args\n";
  }
  return root.string();
}

void BM_InterpreterStart(benchmark::State& state) {
  platform::ChildOptions o;
  o.Program = "python3";
  o.Args = {"-I", "-c", "pass"};
  for (auto _ : state) {
    auto r = platform::RunChild(platform::Context::Background(), o);
    if (!r || !r->Status.Success()) state.SkipWithError("python3 -I -c pass failed");
  }
}
BENCHMARK(BM_InterpreterStart)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_CatalogueTenToolsCold(benchmark::State& state) {
  model::Config cfg;
  cfg.TrustWorkspaceTools = true;
  for (auto _ : state) {
    state.PauseTiming();
    std::string root = MakeWorkspace();
    state.ResumeTiming();
    auto specs = tools::Specs(platform::Context::Background(), model::kModeDefault, &cfg, root);
    if (specs.size() < 19) state.SkipWithError("the tools were not found");
    state.PauseTiming();
    std::filesystem::remove_all(root);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CatalogueTenToolsCold)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CatalogueTenToolsWarm(benchmark::State& state) {
  model::Config cfg;
  cfg.TrustWorkspaceTools = true;
  std::string root = MakeWorkspace();
  tools::Specs(platform::Context::Background(), model::kModeDefault, &cfg, root);
  for (auto _ : state) {
    auto specs = tools::Specs(platform::Context::Background(), model::kModeDefault, &cfg, root);
    if (specs.size() < 19) state.SkipWithError("the tools were not found");
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_CatalogueTenToolsWarm)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
