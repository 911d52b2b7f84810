// Cost of the command and network questions on large command texts, and of path canonicalisation on deep paths.
// Each runs at three sizes a factor of ten apart (four for depths) so that linear growth shows as a constant rate.
// Baselines: splitting the same text into words (platform::Fields) for a plain linear pass, and the C library's
// realpath for path canonicalisation.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/strings.h"
#include "security/command_rules.h"
#include "security/network_targets.h"
#include "security/paths.h"

namespace {

using namespace skarnolith;

// Commands that neither mutate nor reach the network, so that every question reads the whole text.
std::string QuietCommands(size_t size) {
  static const char* const kPieces[] = {
      "ls -la src | grep 'foo bar' && git status; ",
      "FOO=1 env BAR=2 bash -lc 'X=3 git log --oneline' || echo \"done \\\"ok\\\"\"; ",
      "cat README.md 2>&1 | head -n 20 & wait; ",
      "python -m pytest -k 'not slow' tests/ && echo caf\xc3\xa9; ",
  };
  std::string out;
  out.reserve(size + 128);
  for (size_t i = 0; out.size() < size; ++i) out += kPieces[i % 4];
  out.resize(size);
  return out;
}

// Commands naming many URLs and SSH remotes, a thousand distinct hosts in all.
std::string NetworkCommands(size_t size) {
  std::string out;
  out.reserve(size + 128);
  for (size_t i = 0; out.size() < size; ++i) {
    std::string host = "h" + std::to_string(i % 1000) + ".example.test";
    out += "curl -s https://user@" + host + ":8443/path?q=1, && git clone git@" + host + ":o/r.git; ";
  }
  out.resize(size);
  return out;
}

constexpr int64_t kKB = 1024;

void TextSizes(benchmark::internal::Benchmark* b) {
  b->Arg(100 * kKB)->Arg(1024 * kKB)->Arg(10 * 1024 * kKB)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
}

template <typename Fn>
void RunOnText(benchmark::State& state, const std::string& text, Fn fn) {
  for (auto _ : state) benchmark::DoNotOptimize(fn(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetComplexityN(static_cast<int64_t>(text.size()));
}

void BM_BaselineFields(benchmark::State& state) {
  RunOnText(state, QuietCommands(static_cast<size_t>(state.range(0))),
            [](const std::string& t) { return platform::Fields(t).size(); });
}
BENCHMARK(BM_BaselineFields)->Apply(TextSizes);

void BM_PlanMutationReason(benchmark::State& state) {
  RunOnText(state, QuietCommands(static_cast<size_t>(state.range(0))),
            [](const std::string& t) { return security::PlanMutationReason(t); });
}
BENCHMARK(BM_PlanMutationReason)->Apply(TextSizes);

void BM_RequestsNetwork(benchmark::State& state) {
  RunOnText(state, QuietCommands(static_cast<size_t>(state.range(0))),
            [](const std::string& t) { return security::RequestsNetwork(t); });
}
BENCHMARK(BM_RequestsNetwork)->Apply(TextSizes);

void BM_NetworkTargets(benchmark::State& state) {
  RunOnText(state, NetworkCommands(static_cast<size_t>(state.range(0))),
            [](const std::string& t) { return security::NetworkTargets(t).size(); });
}
BENCHMARK(BM_NetworkTargets)->Apply(TextSizes);

void BM_NetworkTargetsQuiet(benchmark::State& state) {
  RunOnText(state, QuietCommands(static_cast<size_t>(state.range(0))),
            [](const std::string& t) { return security::NetworkTargets(t).size(); });
}
BENCHMARK(BM_NetworkTargetsQuiet)->Apply(TextSizes);

// A temporary directory for the path benchmarks, removed at exit.
const std::string& BenchDir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "skarnolith-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(BenchDir()); });
    return std::filesystem::canonical(tmpl).string();
  }();
  return dir;
}

std::string DeepPath(const std::string& base, int64_t depth) {
  std::string p = base;
  for (int64_t i = 0; i < depth; ++i) p += "/component" + std::to_string(i);
  return p;
}

// Every component below the temporary directory is missing: one lstat per component on the way up.
void BM_CanonicalMissingMissingTail(benchmark::State& state) {
  std::string path = DeepPath(BenchDir(), state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(security::CanonicalMissing(path));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CanonicalMissingMissingTail)->Arg(10)->Arg(40)->Arg(160)->Complexity(benchmark::oN);

// Every component exists: one lstat and the resolution of links along the whole path.
void BM_CanonicalMissingExisting(benchmark::State& state) {
  std::string path = DeepPath(BenchDir() + "/existing" + std::to_string(state.range(0)), state.range(0));
  std::filesystem::create_directories(path);
  for (auto _ : state) benchmark::DoNotOptimize(security::CanonicalMissing(path));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CanonicalMissingExisting)->Arg(10)->Arg(40)->Arg(160)->Complexity(benchmark::oN);

// The C library's realpath on the same existing paths, as the baseline for the walk above.
void BM_BaselineRealpath(benchmark::State& state) {
  std::string path = DeepPath(BenchDir() + "/existing" + std::to_string(state.range(0)), state.range(0));
  std::filesystem::create_directories(path);
  for (auto _ : state) {
    char* real = ::realpath(path.c_str(), nullptr);
    benchmark::DoNotOptimize(real);
    std::free(real);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BaselineRealpath)->Arg(10)->Arg(40)->Arg(160)->Complexity(benchmark::oAuto);

}  // namespace

BENCHMARK_MAIN();
