/*
 * Runs shell commands as numbered sessions kept in one table, each held by a shared pointer. Exec
 * resolves the defaults, makes room in the table, has the child started on the manager's own
 * spawner thread, files the session and then waits for its first report; Write finds a session by
 * number, feeds or polls it, and waits the same way. The table lock is held for lookups, summaries
 * and changes, and released before anything that waits on or kills a session. The spawner thread
 * has its own lock and flags, through which OnSpawner hands it one job at a time.
 */
#include "process/manager.h"

#include <csignal>
#include <cstdlib>

#include "platform/child_process.h"
#include "platform/files.h"
#include "process/session.h"
#include "process/spawn.h"

namespace skarnolith::process {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;

// A waiting job is looked at before the stop flag, so a caller blocked in OnSpawner gets its job
// run even while the manager is stopping. The job runs with spawn_mu_ held and its caller holding
// spawn_callers_, so a job must not call OnSpawner itself: it would wait for itself.
Manager::Manager() {
  spawner_ = std::jthread([this] {
    std::unique_lock lock(spawn_mu_);
    for (;;) {
      spawn_cv_.wait(lock, [this] { return spawn_stop_ || spawn_job_ != nullptr; });
      if (spawn_job_ != nullptr) {
        (*spawn_job_)();
        spawn_job_ = nullptr;
        spawn_done_ = true;
        spawn_cv_.notify_all();
        continue;
      }
      if (spawn_stop_) return;
    }
  });
}

Manager::~Manager() {
  StopAll();
  {
    // The flag is set under the lock so that the spawner cannot miss it between testing its
    // condition and going to sleep. The lock is released before the join, because the thread needs
    // it to wake up and leave.
    std::lock_guard lock(spawn_mu_);
    spawn_stop_ = true;
  }
  spawn_cv_.notify_all();
  if (spawner_.joinable()) spawner_.join();
}

void Manager::OnSpawner(const std::function<void()>& job) {
  // Held until the job is done, so that a second caller cannot reset spawn_done_ or replace
  // spawn_job_ under the first. Waiting here also keeps job, which is passed on as a bare pointer,
  // alive while it runs.
  std::lock_guard caller(spawn_callers_);
  std::unique_lock lock(spawn_mu_);
  spawn_done_ = false;
  spawn_job_ = &job;
  spawn_cv_.notify_all();
  spawn_cv_.wait(lock, [this] { return spawn_done_; });
}

std::vector<std::shared_ptr<Process>> Manager::PruneLocked() {
  std::vector<std::shared_ptr<Process>> ended;
  for (auto it = processes_.begin(); it != processes_.end();) {
    if (it->second->Exited()) {
      ended.push_back(std::move(it->second));
      it = processes_.erase(it);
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
    // A SHELL that is set but empty counts as unset.
    const char* env_shell = std::getenv("SHELL");
    shell = env_shell != nullptr && *env_shell != '\0' ? env_shell : "/bin/sh";
  }
  int64_t maxTokens = opts.MaxTokens > 0 ? opts.MaxTokens : kDefaultMaxTokens;

  SpawnOptions spawn;
  spawn.Child.Program = shell;
  spawn.Child.Args = {opts.Login ? "-lc" : "-c", opts.Command};
  if (!opts.Env.empty()) spawn.Child.Env = opts.Env;
  spawn.Child.Dir = workdir;
  spawn.Child.Pty = opts.TTY;
  spawn.Child.StdinMode = platform::Stdio::kNull;
  spawn.Child.StdoutMode = platform::Stdio::kPipe;
  spawn.Child.StderrMode = platform::Stdio::kPipe;
  // The child belongs to the manager, not to the call: a session that has answered with its number keeps running
  // after the turn that started it ends.
  spawn.Confine = opts.Confine;
  // Even a program killed outright leaves no shell behind.
  spawn.Confine.ParentDeathSignal = SIGKILL;
  spawn.Proxy = opts.Proxy;

  {
    // Declared before the lock and therefore destroyed after it is released: dropping the last
    // reference to a session happens without mu_ held.
    std::vector<std::shared_ptr<Process>> ended;
    std::lock_guard lock(mu_);
    ended = PruneLocked();
    if (processes_.size() >= kMaxSessions) {
      return Fail("too many background terminal sessions are still running");
    }
  }

  // fetch_add gives the old value, so the first session is number 1. A start that fails uses up
  // its number, which is not given out again.
  int32_t id = next_.fetch_add(1) + 1;
  platform::Result<std::shared_ptr<Process>> p = Fail("session not started");
  OnSpawner([&] {
    auto child = Spawn(std::move(spawn));
    if (!child) {
      p = Fail(child.error());
      return;
    }
    p = Process::Start({.ID = id, .Command = opts.DisplayCommand.empty() ? opts.Command : opts.DisplayCommand,
                        .Workdir = workdir, .TTY = opts.TTY, .ReadOnly = opts.Confine.ReadOnly},
                       std::move(child->Child));
    if (p && child->Proxy) (*p)->Keep(std::move(child->Proxy));
  });
  if (!p) return Fail(p.error());
  {
    // Filed before the wait, so that Stop and List can find the session while Exec is still
    // waiting for it.
    std::lock_guard lock(mu_);
    processes_[id] = *p;
  }
  auto report = Wait(ctx, *p, opts.Yield > Duration::zero() ? opts.Yield : kDefaultExecYield, maxTokens);
  if (!report && ctx.Err()) {
    // The call was interrupted before the command answered with a session number: nobody will ever address it.
    (*p)->KillIfRunning();
  }
  return report;
}

Result<std::string> Manager::Write(const Context& ctx, int32_t id, std::string_view chars, Duration yield,
                                   int64_t maxTokens, bool read_only) {
  std::shared_ptr<Process> p;
  {
    std::lock_guard lock(mu_);
    auto it = processes_.find(id);
    if (it == processes_.end()) return Fail("unknown exec session {}", id);
    // A reference of our own: Stop may take the session out of the table while this call is still
    // using it.
    p = it->second;
  }
  // An ended session answers here with its report, before chars is looked at, so input for it is
  // dropped without an error.
  if (auto ended = p->Address(maxTokens)) return std::move(*ended);
  if (!chars.empty()) {
    if (!p->TTY()) return Fail("stdin is closed for this session; rerun exec_command with tty=true to keep stdin open");
    // Reached with characters to send; an empty poll is allowed in Plan mode for any session.
    if (read_only && !p->ReadOnly()) {
      return Fail(Error(fmt::format("session {} was started before Plan mode and is not confined by it; switch to "
                                    "/code to write to it, or stop it and start it again",
                                    id),
                        &kNotConfinedByPlan));
    }
    if (auto w = p->WriteInput(ctx, chars); !w) return Fail(w.error());
  }
  if (yield <= Duration::zero()) yield = chars.empty() ? kDefaultPollYield : kDefaultWriteYield;
  return Wait(ctx, p, yield, maxTokens);
}

Result<std::string> Manager::Wait(const Context& ctx, const std::shared_ptr<Process>& p, Duration yield,
                                  int64_t maxTokens) {
  const auto start = Clock::now();
  // A yield too long to add to the clock waits for the child's end (or the context's).
  const auto deadline = yield < Clock::time_point::max() - start ? start + yield : Clock::time_point::max();
  return p->Await(ctx, deadline, maxTokens);
}

std::vector<Summary> Manager::List() { return List(true); }
std::vector<Summary> Manager::Running() { return List(false); }

std::vector<Summary> Manager::List(bool prune) {
  std::vector<std::shared_ptr<Process>> ended;
  std::vector<Summary> rows;
  std::lock_guard lock(mu_);
  if (prune) ended = PruneLocked();
  const auto now = Clock::now();
  for (const auto& [id, p] : processes_) {
    if (auto row = p->Summarize(now)) rows.push_back(std::move(*row));
  }
  return rows;
}

bool Manager::Stop(int32_t id) {
  std::shared_ptr<Process> p;
  {
    std::lock_guard lock(mu_);
    auto it = processes_.find(id);
    if (it == processes_.end()) return false;
    // Taken out under the lock and killed after it. Of two calls for the same number, one finds
    // the session and the other returns false.
    p = std::move(it->second);
    processes_.erase(it);
  }
  p->Kill();
  return true;
}

int Manager::StopAll() {
  std::map<int32_t, std::shared_ptr<Process>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(processes_);
  }
  for (auto& [id, p] : taken) p->Kill();
  return static_cast<int>(taken.size());
}

}  // namespace skarnolith::process
