// Session files: writing a large snapshot, and listing many saved sessions for the resume picker, each beside
// `cat` of the same bytes to /dev/null.
//
// Write: a snapshot with 10,000 messages (about 40 MB): the whole Write (encode, temporary file, flush to stable
// storage, rename) and the encoding alone. List: 200 saved sessions of about 2 MB each. Files are in the page
// cache for both sides. The ratios against `cat` are printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/files.h"
#include "session/codec.h"
#include "session/session.h"

extern char** environ;

namespace {

using skarnolith::model::EntryKind;
using skarnolith::session::SessionSnapshot;

constexpr int kWriteMessages = 10000;
constexpr int kListSessions = 200;
constexpr size_t kListSessionBytes = 2 * 1000 * 1000;
// About 4 KB per message once indented in the file.
constexpr size_t kMessageBytes = 3000;

// Prose-like text with the characters a conversation carries: quotes, line breaks, <, > and &, some non-ASCII.
std::string Text(std::mt19937& rng, size_t bytes) {
  static const char* words[] = {"the", "build", "fails", "because", "<vector>", "is", "missing;", "run", "\"make\"",
                                "again", "&&", "check", "src/main.cpp:42", "caf\xc3\xa9", "\n", "value", "=", "{}",
                                "return", "error", "path", "\t", "tests", "pass"};
  std::string out;
  while (out.size() < bytes) {
    out += words[rng() % std::size(words)];
    out.push_back(' ');
  }
  return out;
}

std::string Escaped(const std::string& s) {
  std::string out;
  skarnolith::platform::AppendJSONString(out, s);
  return out;
}

// One conversation message of about `bytes` bytes, cycling through user text, tool use and tool result shapes.
std::string Message(std::mt19937& rng, int i, size_t bytes) {
  switch (i % 3) {
    case 0:
      return fmt::format(R"({{"role":"user","content":[{{"text":{}}}]}})", Escaped(Text(rng, bytes)));
    case 1:
      return fmt::format(
          R"({{"role":"assistant","content":[{{"text":{}}},{{"toolUse":{{"toolUseId":"tooluse_{}","name":"exec_command","input":{{"cmd":"make -j2 test","workdir":"/home/dev/project","yield_time_ms":10000}}}}}}]}})",
          Escaped(Text(rng, bytes - 200)), i);
    default:
      return fmt::format(
          R"({{"role":"user","content":[{{"toolResult":{{"toolUseId":"tooluse_{}","status":"success","content":[{{"json":{{"ok":true,"exit_code":0,"output":{}}}}}]}}}}]}})",
          i - 1, Escaped(Text(rng, bytes - 160)));
  }
}

SessionSnapshot Conversation(const std::string& id, int messages, size_t message_bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  SessionSnapshot s;
  s.SessionID = id;
  s.UpdatedAtUnix = 1700000000 + seed;
  s.CWD = "/home/dev/project";
  s.CWDHistory = {"/home/dev/project"};
  for (int i = 0; i < messages; ++i) {
    s.BedrockMessages.push_back(Message(rng, i, message_bytes));
    if (i % 3 == 0) {
      s.Transcript.push_back({EntryKind::User, Text(rng, 120), false});
      s.History.push_back(s.Transcript.back().Text);
    } else {
      s.Transcript.push_back({EntryKind::Assistant, Text(rng, 200), false});
    }
  }
  s.Usage = skarnolith::model::Usage{123456, 7890, 131346, 100000, 2000, std::nullopt};
  s.ContextBudget = {131346, 120000};
  return s;
}

// Each benchmark works in its own home directory, so that the listing sees exactly its own sessions.
void UseHome(const std::string& home) { setenv("HOME", home.c_str(), 1); }

struct Fixture {
  std::string home;
  std::string write_home;
  std::string list_home;
  SessionSnapshot big;
  std::string big_path;
  std::vector<std::string> list_paths;
  size_t list_bytes = 0;

  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/skarnolith-bench-XXXXXX";
    home = mkdtemp(tmpl.data());
    write_home = home + "/write";
    list_home = home + "/list";
    UseHome(write_home);
    big = Conversation("0f8fad5b-d9cb-469f-a165-70867728950e", kWriteMessages, kMessageBytes, 1);
    if (!skarnolith::session::Write(big)) std::abort();
    big_path = *skarnolith::session::File(big.SessionID);
    // Sessions for the listing: the same shape, about 2 MB each, each under its own id.
    UseHome(list_home);
    constexpr int kProbe = 100;
    size_t probe = skarnolith::session::EncodeSnapshot(Conversation("", kProbe, kMessageBytes, 2))->size();
    int messages = static_cast<int>(kListSessionBytes * kProbe / probe);
    SessionSnapshot proto = Conversation("", messages, kMessageBytes, 3);
    for (int i = 0; i < kListSessions; ++i) {
      proto.SessionID = fmt::format("session-{:04d}", i);
      proto.UpdatedAtUnix = 1700000000 + static_cast<uint64_t>(i);
      if (!skarnolith::session::Write(proto)) std::abort();
      list_paths.push_back(*skarnolith::session::File(proto.SessionID));
      list_bytes += std::filesystem::file_size(list_paths.back());
    }
  }
  ~Fixture() { std::filesystem::remove_all(home); }
};

Fixture& F() {
  static Fixture f;
  return f;
}

// `cat paths... > /dev/null`, waited for.
void Cat(const std::vector<std::string>& paths) {
  std::vector<char*> argv;
  std::string cat = "cat";
  argv.push_back(cat.data());
  for (const auto& p : paths) argv.push_back(const_cast<char*>(p.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cat", &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

void BM_Write(benchmark::State& state) {
  auto& f = F();
  UseHome(f.write_home);
  for (auto _ : state) {
    if (!skarnolith::session::Write(f.big)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(f.big_path)));
}

void BM_WriteEncodeOnly(benchmark::State& state) {
  auto& f = F();
  UseHome(f.write_home);
  for (auto _ : state) benchmark::DoNotOptimize(skarnolith::session::EncodeSnapshot(f.big));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(f.big_path)));
}

void BM_WriteCatBaseline(benchmark::State& state) {
  auto& f = F();
  UseHome(f.write_home);
  for (auto _ : state) Cat({f.big_path});
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(f.big_path)));
}

void BM_List(benchmark::State& state) {
  auto& f = F();
  UseHome(f.list_home);
  for (auto _ : state) {
    auto rows = skarnolith::session::List(true, "");
    if (!rows || rows->size() != static_cast<size_t>(kListSessions)) state.SkipWithError("listing incomplete");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.list_bytes));
}

void BM_ListCatBaseline(benchmark::State& state) {
  auto& f = F();
  UseHome(f.list_home);
  for (auto _ : state) Cat(f.list_paths);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.list_bytes));
}

BENCHMARK(BM_WriteCatBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteEncodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListCatBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each run's mean wall time so that the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto& f = F();
  fmt::print("write snapshot: {} messages, {:.1f} MB; list: {} sessions, {:.1f} MB in all\n", kWriteMessages,
             static_cast<double>(std::filesystem::file_size(f.big_path)) / 1e6, kListSessions,
             static_cast<double>(f.list_bytes) / 1e6);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* a, const char* b) {
    auto x = reporter.seconds.find(a), y = reporter.seconds.find(b);
    if (x == reporter.seconds.end() || y == reporter.seconds.end() || y->second <= 0) return;
    fmt::print("ratio {} / {} = {:.2f}\n", a, b, x->second / y->second);
  };
  ratio("BM_Write/real_time", "BM_WriteCatBaseline/real_time");
  ratio("BM_WriteEncodeOnly/real_time", "BM_WriteCatBaseline/real_time");
  ratio("BM_List/real_time", "BM_ListCatBaseline/real_time");
  benchmark::Shutdown();
  return 0;
}
