// File tool costs: CompactDiff at its matching limit and past it, read_file's shrink loop, and list_files stopping
// early in a large tree (beside a small tree that fits the limit).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "goal/manager.h"
#include "process/manager.h"
#include "security/policy.h"
#include "tools/diff.h"
#include "tools/executor.h"

namespace {

using namespace skarnolith;

// Every line ends in its own number, so no line repeats within a text: n = 2 gives "prefix0" and
// "prefix1", each with a line break.
std::string Lines(const char* prefix, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(prefix) + std::to_string(i) + "\n";
  return s;
}

void BM_CompactDiff500x500(benchmark::State& state) {
  // The prefixes differ, so the two texts share no line and the comparison finds nothing to match.
  std::string a = Lines("old line ", 500), b = Lines("new line ", 500);
  for (auto _ : state) benchmark::DoNotOptimize(tools::CompactDiff(a, b));
}
BENCHMARK(BM_CompactDiff500x500)->Unit(benchmark::kMillisecond);

void BM_CompactDiffFallback600x500(benchmark::State& state) {
  std::string a = Lines("old line ", 600), b = Lines("new line ", 500);
  for (auto _ : state) benchmark::DoNotOptimize(tools::CompactDiff(a, b));
}
BENCHMARK(BM_CompactDiffFallback600x500)->Unit(benchmark::kMillisecond);

// A fresh directory under the temporary directory, canonical.
std::string benchRoot(const std::string& name) {
  std::string root = (std::filesystem::temp_directory_path() / ("skarnolith-bench-" + name)).string();
  // The directory has to exist first, because canonical fails on a missing path.
  std::filesystem::create_directories(root);
  return std::filesystem::canonical(root).string();
}

// Owns a directory and an executor working on it. The executor's options point at cfg and
// processes inside this object, so it must stay where it was constructed.
struct Workspace {
  std::string root;
  model::Config cfg;
  process::Manager processes;
  // Declared last because its initialiser calls Options(), which reads root and cfg and takes the
  // address of processes; members are constructed in declaration order.
  tools::Executor ex;

  explicit Workspace(const std::string& name) : root(benchRoot(name)), ex(Options()) {}
  ~Workspace() { std::filesystem::remove_all(root); }

  tools::ExecutorOptions Options() {
    tools::ExecutorOptions o;
    o.Config = &cfg;
    o.Policy = security::BuildPolicy(cfg, root);
    o.Processes = &processes;
    return o;
  }
};

void BM_ReadFileShrinkLoop(benchmark::State& state) {
  Workspace w("read");
  // The temporary stream closes at the end of the statement, so the single long line is on disk
  // before the first read.
  std::ofstream(w.root + "/lt.txt") << std::string(32000, '<');
  auto ctx = platform::Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(w.ex.Execute(ctx, {"c", "read_file", {{"path", "lt.txt"}}}));
}
BENCHMARK(BM_ReadFileShrinkLoop)->Unit(benchmark::kMicrosecond);

void MakeTree(const std::string& root, int dirs, int files_per_dir) {
  for (int d = 0; d < dirs; ++d) {
    std::string dir = root + "/d" + std::to_string(d);
    std::filesystem::create_directories(dir);
    // Creates an empty file and closes it at once, so only one is open at a time.
    for (int f = 0; f < files_per_dir; ++f) std::ofstream(dir + "/f" + std::to_string(f));
  }
}

void BM_ListFilesLargeTree(benchmark::State& state) {
  // The library may call this function several times to settle the iteration count, and each call
  // rebuilds and removes the tree, outside the timed loop.
  Workspace w("list-large");
  MakeTree(w.root, 100, 1000);  // 100,000 files
  auto ctx = platform::Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(w.ex.Execute(ctx, {"c", "list_files", platform::Json::object()}));
}
BENCHMARK(BM_ListFilesLargeTree)->Unit(benchmark::kMicrosecond);

void BM_ListFilesSmallTree(benchmark::State& state) {
  Workspace w("list-small");
  // This count must stay within the listing limit for the comparison to hold; 100 files per
  // directory would already make 505 entries.
  MakeTree(w.root, 5, 99);  // 500 entries: 5 directories and 495 files
  auto ctx = platform::Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(w.ex.Execute(ctx, {"c", "list_files", platform::Json::object()}));
}
BENCHMARK(BM_ListFilesSmallTree)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
