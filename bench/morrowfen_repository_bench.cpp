// The repository reader beside git on one packed repository of about 10,000 objects (made with fast-import and
// packed with gc --aggressive, so that deltas of deltas occur): every object read, and the reachability walk
// from every ref. Compare each pair: ReadAllObjects / GitCatFileBatch and ReachableObjects / GitRevListObjects.
// Times are processor time (user and system) so that the ratios hold on a busy machine: this process's own for
// the reader, the git child's for git.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "morrowfen/repository/reachable.h"
#include "morrowfen/repository/repository.h"
#include "morrowfen/store/dir_store.h"
#include "platform/files.h"

namespace {

using morrowfen::repository::Repository;
using skarnolith::platform::Context;

struct Fixture {
  std::string dir;
  std::vector<morrowfen::repository::ObjectId> ids;
  std::vector<morrowfen::repository::ObjectId> tips;

  Fixture() {
    char tmpl[] = "/tmp/morrowfen-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::ostringstream s;
    // 460 commits, each changing 10 of 300 files spread over 20 directories.
    std::vector<std::string> files(300);
    for (int f = 0; f < 300; ++f) {
      std::string body;
      for (int l = 0; l < 60; ++l) body += "file " + std::to_string(f) + " line " + std::to_string(l) + "\n";
      files[f] = body;
    }
    for (int c = 0; c < 460; ++c) {
      s << "commit refs/heads/main\ncommitter Bench <b@example.com> " << 1700000000 + c << " +0000\n";
      std::string msg = "change " + std::to_string(c) + "\n";
      s << "data " << msg.size() << "\n" << msg;
      for (int k = 0; k < 10; ++k) {
        int f = (c * 37 + k * 101) % 300;
        files[f].insert(files[f].size() / 2, "commit " + std::to_string(c) + " edits this\n");
        s << "M 100644 inline d" << f % 20 << "/f" << f << ".txt\ndata " << files[f].size() << "\n" << files[f] << "\n";
      }
      if (c % 100 == 99) s << "tag v" << c << "\nfrom refs/heads/main\ntagger Bench <b@example.com> 1700000000 +0000\ndata 4\ntag\n";
    }
    std::ofstream(dir + "/stream") << s.str();
    Run("git init -q --bare repo.git && git -C repo.git fast-import --quiet < stream && git -C repo.git gc -q --aggressive");
    std::istringstream all(Run("git -C repo.git cat-file --batch-all-objects --batch-check='%(objectname)'"));
    for (std::string line; std::getline(all, line);) ids.push_back(*morrowfen::repository::ObjectId::Parse(line));
    std::istringstream refs(Run("git -C repo.git for-each-ref --format='%(objectname)'"));
    for (std::string line; std::getline(refs, line);) tips.push_back(*morrowfen::repository::ObjectId::Parse(line));
  }
  ~Fixture() { Run("rm -rf " + dir); }

  std::string Run(const std::string& cmd) const {
    std::string full = "cd " + dir + " && " + cmd + " > " + dir + "/out";
    if (std::system(full.c_str()) != 0) std::abort();
    return *skarnolith::platform::ReadFile(dir + "/out");
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

// Processor seconds used by waited-for children so far.
double ChildrenCPU() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// One git command per iteration, timed by the processor time of git itself.
void TimeGit(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state) {
    double before = ChildrenCPU();
    F().Run(cmd);
    state.SetIterationTime(ChildrenCPU() - before);
  }
}

void ReadAllObjects(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto repo = Repository::Open(std::make_shared<morrowfen::store::DirStore>(f.dir + "/repo.git"), nullptr);
    size_t bytes = 0;
    for (const auto& id : f.ids) {
      auto obj = repo->Object(Context::Background(), id);
      if (!obj) std::abort();
      bytes += obj->Data.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["objects"] = static_cast<double>(f.ids.size());
}
BENCHMARK(ReadAllObjects)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void GitCatFileBatch(benchmark::State& state) {
  TimeGit(state, "git -C repo.git cat-file --batch-all-objects --batch");
  state.counters["objects"] = static_cast<double>(F().ids.size());
}
BENCHMARK(GitCatFileBatch)->Unit(benchmark::kMillisecond)->UseManualTime();

void ReachableObjects(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto repo = Repository::Open(std::make_shared<morrowfen::store::DirStore>(f.dir + "/repo.git"), nullptr);
    auto got = morrowfen::repository::ReachableObjects(Context::Background(), *repo, f.tips, {});
    if (!got) std::abort();
    benchmark::DoNotOptimize(got->size());
  }
}
BENCHMARK(ReachableObjects)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void GitRevListObjects(benchmark::State& state) { TimeGit(state, "git -C repo.git rev-list --objects --all"); }
BENCHMARK(GitRevListObjects)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
