// One exec session: a shell command's child, the task that copies its output and records its end, and the
// report of what it printed since the last report.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/unique_fd.h"
#include "process/manager.h"
#include "process/network_proxy.h"
#include "process/rolling.h"

namespace skarnolith::process {

using Clock = std::chrono::steady_clock;

class Process {
 public:
  struct Identity {
    int32_t ID = 0;
    std::string Command;  // the display command
    std::string Workdir;
    bool TTY = false;
    bool ReadOnly = false;  // started under read-only confinement
  };

  // Takes over a started child (on a pseudo-terminal when TTY is set, else with its standard output and error on
  // pipes) and starts the session's task.
  static platform::Result<std::shared_ptr<Process>> Start(Identity identity, platform::Child child);

  // Ends the task and reaps the child; a child still running is killed first.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The session's row in a listing at now; none once its child has ended.
  std::optional<Summary> Summarize(Clock::time_point now);
  // Whether the child's end has been recorded.
  bool Exited();
  // Marks the session as addressed now; once its child has ended, the final report of what is left.
  std::optional<std::string> Address(int64_t maxTokens);
  // Waits until the child ends, the deadline passes or ctx ends, then reports the output not yet reported (see
  // Report in the manager's header); ctx's end is its error.
  platform::Result<std::string> Await(const platform::Context& ctx, Clock::time_point deadline, int64_t maxTokens);
  // Kills the child's process group (the child, if it still runs, and whatever it started there).
  void Kill();
  // Kills the child's process group unless the child's end has been recorded.
  void KillIfRunning();
  // Keeps the network proxy of the session's namespace for as long as the session lasts.
  void Keep(std::unique_ptr<NetworkProxy> proxy) { proxy_ = std::move(proxy); }
  // Whether the session runs on a pseudo-terminal.
  bool TTY() const { return tty_; }
  // Whether it was started under read-only confinement.
  bool ReadOnly() const { return read_only_; }
  // Writes chars to the pseudo-terminal, waiting while it is full until ctx ends. A session without one fails.
  platform::Status WriteInput(const platform::Context& ctx, std::string_view chars);

 private:
  Process(Identity identity, platform::Child child, platform::UniqueFd wake);
  void CopyPipes(platform::UniqueFd out, platform::UniqueFd err);
  void CopyTerminal();
  // Appends what fd has now, up to limit bytes, to the output; closes fd at its end or on a read error.
  void Pump(platform::UniqueFd& fd, size_t limit);
  void Append(std::string_view bytes);
  void RecordExit();
  // The report of the output not yet reported. Call with mu_ held.
  std::string ReportLocked(int64_t maxTokens, bool running);

  const int32_t id_;
  const std::string command_;  // the display command
  const std::string workdir_;
  const bool tty_;
  const bool read_only_;
  const Clock::time_point started_;

  // Guards last_, output_, exited_ and exit_code_.
  std::mutex mu_;
  // Signalled when the child's end is recorded, and by waiters' contexts ending.
  std::condition_variable changed_;
  Clock::time_point last_;  // when the session was created or last addressed
  Rolling output_;
  bool exited_ = false;
  std::optional<int> exit_code_;

  // Destroyed after the task: the proxy's connections end once nothing of the session remains.
  std::unique_ptr<NetworkProxy> proxy_;
  platform::Child cmd_;
  platform::UniqueFd writer_;  // the pseudo-terminal's master side; absent for a pipe session
  platform::UniqueFd wake_;    // an event that ends the task early, when the session goes away
  std::jthread task_;
};

}  // namespace skarnolith::process
