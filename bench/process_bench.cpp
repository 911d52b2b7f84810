// Exec sessions: how soon a report follows a child's end, and how fast a session takes in a flood of output.
//
// Latency: `exec date +%s%N` prints the wall-clock time just before the child exits; the report's arrival minus
// that time is the exit-to-report latency (waiting calls look at least every 10 ms), beside the same child run by a
// bare spawn-and-wait. The whole Exec of `true` is measured beside a bare spawn-and-wait of it too, and under the
// confinement of each permission mode.
// Throughput: a child prints 200 MB into a session; the same bytes through a plain pipe into cat is the baseline.
// Peak resident memory is reported, which the 1 MiB buffer should keep small.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/json.h"
#include "process/keeper.h"
#include "process/manager.h"

namespace {

using namespace std::chrono_literals;
using skarnolith::platform::Context;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 200;
constexpr long long kFloodBytes = 200'000'000;

skarnolith::process::ExecOptions Cmd(std::string command) {
  skarnolith::process::ExecOptions o;
  o.Command = std::move(command);
  o.Shell = "/bin/sh";
  o.Yield = 60s;
  o.MaxTokens = 100;
  return o;
}

void Percentiles(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
}

long long NowNanosRealtime() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void BM_ExitToReport(benchmark::State& state) {
  skarnolith::process::Manager m;
  std::vector<double> ms;
  for (auto _ : state) {
    auto r = m.Exec(Context::Background(), Cmd("exec date +%s%N"));
    long long reported = NowNanosRealtime();
    auto j = skarnolith::platform::ParseJSON(r.value());
    long long printed = std::stoll(j->at("output").get<std::string>());
    double d = static_cast<double>(reported - printed) / 1e6;
    ms.push_back(d);
    state.SetIterationTime(d / 1e3);
  }
  Percentiles(state, ms);
}
BENCHMARK(BM_ExitToReport)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

// Baseline: the same child run by a bare spawn-and-wait on the calling thread.
void BM_BaselineExitToReturn(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    skarnolith::platform::ChildOptions o;
    o.Program = "/bin/sh";
    o.Args = {"-c", "exec date +%s%N"};
    auto r = skarnolith::platform::RunChild(Context::Background(), o);
    long long returned = NowNanosRealtime();
    double d = static_cast<double>(returned - std::stoll(r.value().Out)) / 1e6;
    ms.push_back(d);
    state.SetIterationTime(d / 1e3);
  }
  Percentiles(state, ms);
}
BENCHMARK(BM_BaselineExitToReturn)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ExecTrue(benchmark::State& state) {
  skarnolith::process::Manager m;
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(m.Exec(Context::Background(), Cmd("true")).value());
    double d = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ms.push_back(d);
    state.SetIterationTime(d / 1e3);
  }
  Percentiles(state, ms);
}
BENCHMARK(BM_ExecTrue)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same Exec of `true` under the confinement of each mode, side by side: 0 as in the default mode (its own
// session, the terminal filter), 1 as in Plan mode (read-only, private temporary directories, the working directory
// kept), 2 as in the "gapped" mode (a network of its own, private temporary directories).
void BM_ExecTrueConfined(benchmark::State& state) {
  skarnolith::process::Manager m;
  skarnolith::process::ExecOptions o = Cmd("true");
  o.Workdir = "/tmp";
  if (state.range(0) == 1) o.Confine = {.ReadOnly = true, .KeepPaths = {"/tmp"}};
  if (state.range(0) == 2) o.Confine = {.Offline = true, .PrivateTemp = true};
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = Clock::now();
    auto r = m.Exec(Context::Background(), o);
    double d = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    ms.push_back(d);
    state.SetIterationTime(d / 1e3);
  }
  if (!ms.empty()) Percentiles(state, ms);
}
BENCHMARK(BM_ExecTrueConfined)->Arg(0)->Arg(1)->Arg(2)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BaselineSpawnAndWaitTrue(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = Clock::now();
    skarnolith::platform::ChildOptions o;
    o.Program = "/bin/sh";
    o.Args = {"-c", "true"};
    benchmark::DoNotOptimize(skarnolith::platform::RunChild(Context::Background(), o).value());
    double d = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ms.push_back(d);
    state.SetIterationTime(d / 1e3);
  }
  Percentiles(state, ms);
}
BENCHMARK(BM_BaselineSpawnAndWaitTrue)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

double PeakRssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_Flood200MB(benchmark::State& state) {
  skarnolith::process::Manager m;
  double before = PeakRssMiB();
  for (auto _ : state) {
    auto start = Clock::now();
    auto r = m.Exec(Context::Background(), Cmd(fmt::format("head -c {} /dev/zero", kFloodBytes)));
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    auto j = skarnolith::platform::ParseJSON(r.value());
    if (j->at("omitted_byte_count").get<long long>() + j->at("original_byte_count").get<long long>() != kFloodBytes) {
      state.SkipWithError("bytes lost");
    }
    state.SetIterationTime(s);
    state.counters["MB_per_s"] = static_cast<double>(kFloodBytes) / 1e6 / s;
  }
  state.counters["peak_rss_MiB_before"] = before;
  state.counters["peak_rss_MiB_after"] = PeakRssMiB();
}
BENCHMARK(BM_Flood200MB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BaselinePipeIntoCat200MB(benchmark::State& state) {
  for (auto _ : state) {
    auto start = Clock::now();
    skarnolith::platform::ChildOptions o;
    o.Program = "/bin/sh";
    o.Args = {"-c", fmt::format("head -c {} /dev/zero | cat >/dev/null", kFloodBytes)};
    benchmark::DoNotOptimize(skarnolith::platform::RunChild(Context::Background(), o).value());
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(s);
    state.counters["MB_per_s"] = static_cast<double>(kFloodBytes) / 1e6 / s;
  }
}
BENCHMARK(BM_BaselinePipeIntoCat200MB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// As in the program, the commands start under the keeper, forked before any thread.
int main(int argc, char** argv) {
  skarnolith::process::StartKeeper();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  skarnolith::process::StopKeeper();
  return 0;
}
