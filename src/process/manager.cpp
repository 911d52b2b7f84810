#include "process/manager.h"

#include <csignal>
#include <cstdlib>

#include "platform/child_process.h"
#include "platform/files.h"
#include "process/session.h"

namespace skarnolith::process {

using platform::Context;
using platform::Fail;
using platform::Result;

Manager::Manager() {
  spawner = std::jthread([this] {
    std::unique_lock lock(spawnMu);
    for (;;) {
      spawnCv.wait(lock, [this] { return spawnStop || spawnJob != nullptr; });
      if (spawnJob != nullptr) {
        (*spawnJob)();
        spawnJob = nullptr;
        spawnDone = true;
        spawnCv.notify_all();
        continue;
      }
      if (spawnStop) return;
    }
  });
}

Manager::~Manager() {
  StopAll();
  {
    std::lock_guard lock(spawnMu);
    spawnStop = true;
  }
  spawnCv.notify_all();
  if (spawner.joinable()) spawner.join();
}

void Manager::onSpawner(const std::function<void()>& job) {
  std::lock_guard caller(spawnCallers);
  std::unique_lock lock(spawnMu);
  spawnDone = false;
  spawnJob = &job;
  spawnCv.notify_all();
  spawnCv.wait(lock, [this] { return spawnDone; });
}

std::vector<std::shared_ptr<Process>> Manager::pruneLocked() {
  std::vector<std::shared_ptr<Process>> ended;
  for (auto it = processes.begin(); it != processes.end();) {
    if (it->second->Exited()) {
      ended.push_back(std::move(it->second));
      it = processes.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

Result<std::string> Manager::Exec(const Context& ctx, const ExecOptions& opts) {
  if (opts.Command.empty()) return Fail("missing required string argument: cmd");
  std::string workdir = opts.Workdir;
  if (workdir.empty()) {
    auto cwd = platform::CurrentDir();
    if (!cwd) return Fail(cwd.error());
    workdir = std::move(*cwd);
  }
  std::string shell = opts.Shell;
  if (shell.empty()) {
    const char* env_shell = std::getenv("SHELL");
    shell = env_shell != nullptr && *env_shell != '\0' ? env_shell : "/bin/sh";
  }
  int64_t maxTokens = opts.MaxTokens > 0 ? opts.MaxTokens : kDefaultMaxTokens;

  platform::ChildOptions child;
  child.program = shell;
  child.args = {opts.Login ? "-lc" : "-c", opts.Command};
  if (!opts.Env.empty()) child.env = opts.Env;
  child.dir = workdir;
  // The child belongs to the manager, not to the call: a session that has answered with its number keeps running
  // after the turn that started it ends.

  {
    std::vector<std::shared_ptr<Process>> ended;
    std::lock_guard lock(mu);
    ended = pruneLocked();
    if (processes.size() >= kMaxSessions) {
      return Fail("too many background terminal sessions are still running");
    }
  }

  ConfineOptions confine = opts.Confine;
  // Even a program killed outright leaves no shell behind.
  confine.ParentDeathSignal = SIGKILL;
  auto confinement = Confinement::Prepare(confine);
  if (!confinement) return Fail(confinement.error());
  child.prepare = [&confinement] { return confinement->Apply(); };

  int32_t id = next.fetch_add(1) + 1;
  platform::Result<std::shared_ptr<Process>> p = Fail("session not started");
  onSpawner([&] {
    p = Process::Start({.ID = id, .Command = opts.DisplayCommand.empty() ? opts.Command : opts.DisplayCommand,
                        .Workdir = workdir, .TTY = opts.TTY},
                       std::move(child));
  });
  if (!p) return Fail(p.error());
  {
    std::lock_guard lock(mu);
    processes[id] = *p;
  }
  auto report = wait(ctx, *p, opts.Yield > Duration::zero() ? opts.Yield : kDefaultExecYield, maxTokens);
  if (!report && ctx.Err()) {
    // The call was interrupted before the command answered with a session number: nobody will ever address it.
    (*p)->KillIfRunning();
  }
  return report;
}

Result<std::string> Manager::Write(const Context& ctx, int32_t id, std::string_view chars, Duration yield,
                                   int64_t maxTokens) {
  std::shared_ptr<Process> p;
  {
    std::lock_guard lock(mu);
    auto it = processes.find(id);
    if (it == processes.end()) return Fail("unknown exec session {}", id);
    p = it->second;
  }
  if (auto ended = p->Address(maxTokens)) return std::move(*ended);
  if (!chars.empty()) {
    if (!p->TTY()) return Fail("stdin is closed for this session; rerun exec_command with tty=true to keep stdin open");
    if (auto w = p->WriteInput(ctx, chars); !w) return Fail(w.error());
  }
  if (yield <= Duration::zero()) yield = chars.empty() ? kDefaultPollYield : kDefaultWriteYield;
  return wait(ctx, p, yield, maxTokens);
}

Result<std::string> Manager::wait(const Context& ctx, const std::shared_ptr<Process>& p, Duration yield,
                                  int64_t maxTokens) {
  const auto start = Clock::now();
  // A yield too long to add to the clock waits for the child's end (or the context's).
  const auto deadline = yield < Clock::time_point::max() - start ? start + yield : Clock::time_point::max();
  return p->Await(ctx, deadline, maxTokens);
}

std::vector<Summary> Manager::List() { return list(true); }
std::vector<Summary> Manager::Running() { return list(false); }

std::vector<Summary> Manager::list(bool prune) {
  std::vector<std::shared_ptr<Process>> ended;
  std::vector<Summary> rows;
  std::lock_guard lock(mu);
  if (prune) ended = pruneLocked();
  const auto now = Clock::now();
  for (const auto& [id, p] : processes) {
    if (auto row = p->Summarize(now)) rows.push_back(std::move(*row));
  }
  return rows;
}

bool Manager::Stop(int32_t id) {
  std::shared_ptr<Process> p;
  {
    std::lock_guard lock(mu);
    auto it = processes.find(id);
    if (it == processes.end()) return false;
    p = std::move(it->second);
    processes.erase(it);
  }
  p->Kill();
  return true;
}

int Manager::StopAll() {
  std::map<int32_t, std::shared_ptr<Process>> taken;
  {
    std::lock_guard lock(mu);
    taken.swap(processes);
  }
  for (auto& [id, p] : taken) p->Kill();
  return static_cast<int>(taken.size());
}

}  // namespace skarnolith::process
