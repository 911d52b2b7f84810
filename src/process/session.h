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
#include "platform/error.h"
#include "platform/unique_fd.h"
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
  };

  // Starts the child described by opts (on a pseudo-terminal when TTY is set, else with its standard input on the
  // null device and its standard output and error on pipes) and the session's task.
  static platform::Result<std::shared_ptr<Process>> Start(Identity identity, platform::ChildOptions opts);

  // Ends the task and reaps the child; a child still running is killed first.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const int32_t ID;
  const std::string Command;
  const std::string Workdir;
  const bool TTY;
  const Clock::time_point Started;

  // Guards last, output, exited and exitCode.
  std::mutex mu;
  // Signalled when the child's end is recorded, and by waiters' contexts ending.
  std::condition_variable changed;
  Clock::time_point last;
  Rolling output;
  bool exited = false;
  std::optional<int> exitCode;

  // The report of the output not yet reported (see Report in the manager's header). Call with mu held.
  std::string ReportLocked(int64_t maxTokens, bool running);
  // Kills the child's process group (the child, if it still runs, and whatever it started there).
  void Kill();
  // Writes chars to the pseudo-terminal, waiting while it is full until ctx ends. A session without one fails.
  platform::Status WriteInput(const platform::Context& ctx, std::string_view chars);

 private:
  Process(Identity identity, platform::Child child, platform::UniqueFd wake);
  void CopyPipes(platform::UniqueFd out, platform::UniqueFd err);
  void CopyTerminal();
  void RecordExit();

  platform::Child cmd_;
  platform::UniqueFd writer_;  // the pseudo-terminal's master side; absent for a pipe session
  platform::UniqueFd wake_;    // an event that ends the task early, when the session goes away
  std::jthread task_;
};

}  // namespace skarnolith::process
