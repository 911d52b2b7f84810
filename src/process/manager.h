// The process manager: shell commands run as numbered exec sessions that outlive the tool call that started them.
//
// A command that ends within its yield time is reported with its exit code; one still running is reported with
// its session number, and is later polled or fed through Write. Every observation is one JSON report:
//   {"chunk_id": fresh UUID, "command", "exit_code" (once ended), "ok", "omitted_byte_count",
//    "original_byte_count", "output", "resolved_workdir", "running", "session_id" (null once ended), "tty"}
// "output" holds what the session printed since its last report (at most the newest 4 × MaxTokens bytes, a
// character cut at the start repaired to U+FFFD); "original_byte_count" counts it before that cut, and
// "omitted_byte_count" counts what the 1 MiB buffer dropped from its middle. Once the child has ended, "ok" is
// whether its exit code is 0 (-1 when a signal ended it), "running" is false and "session_id" null.
//
// Each session's child leads a session of its own (without a controlling terminal, or on its own pseudo-terminal),
// is confined as its options say (confine.h), and belongs to the manager, so it outlives the turn that started it;
// it is sent SIGKILL should the manager's thread end (the program ended) without killing it. The whole group is
// killed when the call that started it is interrupted before it answered, when the session is stopped, and when the
// manager goes away. At most 64 sessions may be live; ended sessions stay reportable until the next Exec or List
// prunes them. A session started read-only (Plan mode) is the only kind Plan mode may feed.
//
// One lock guards the session table and one each session, taken in that order. Exec and Write come from a turn's
// task, List, Stop and StopAll from the interface's task, at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "process/confine.h"
#include "process/network_proxy.h"

namespace skarnolith::process {

using Duration = std::chrono::nanoseconds;

// Input refused in Plan mode to a terminal session started outside it, which Plan mode's confinement does not hold.
inline constexpr platform::ErrorId kNotConfinedByPlan{"session not confined by Plan mode"};

inline constexpr size_t kMaxSessions = 64;
inline constexpr int64_t kDefaultMaxTokens = 10000;
inline constexpr Duration kDefaultExecYield = std::chrono::seconds(1);
inline constexpr Duration kDefaultWriteYield = std::chrono::milliseconds(250);
inline constexpr Duration kDefaultPollYield = std::chrono::seconds(5);
// How often a waiting call looks again for the child's end, besides being woken when it is recorded.
inline constexpr Duration kWaitPeriod = std::chrono::milliseconds(10);

struct ExecOptions {
  // The child's whole environment as "NAME=value"; an empty list gives the child this program's environment.
  std::vector<std::string> Env;
  std::string Command;         // run by the shell
  std::string DisplayCommand;  // recorded as the session's command; empty: Command
  std::string Workdir;         // empty: the program's current directory
  std::string Shell;           // empty: $SHELL, else /bin/sh
  bool Login = false;          // "-lc" instead of "-c"
  bool TTY = false;            // on a pseudo-terminal whose input Write feeds; else input is the null device
  Duration Yield{0};           // 0 or negative: 1 second
  int64_t MaxTokens = 0;       // 0 or negative: 10,000; the report keeps at most 4 bytes per token
  ConfineOptions Confine;      // what the kernel keeps the command and everything it starts from doing
  // When set (with Confine.Offline), the command's namespace gets the network proxy on its loopback, and this
  // decides each connection through it for as long as the session lasts. Env should announce it
  // (WithProxyEnvironment).
  ConnectDecider Proxy;
};

struct Summary {
  int32_t ID = 0;
  std::string Command;
  std::string Workdir;
  bool TTY = false;
  Duration RunningFor{0};  // since the session was created
  Duration IdleFor{0};     // since it was created or last addressed by Write
};

class Process;

class Manager {
 public:
  Manager();
  // Kills every child still running and ends every session's task.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts Command through the shell and reports once it has ended or the yield time has passed. Errors:
  // "missing required string argument: cmd"; "too many background terminal sessions are still running";
  // "unsupported" for a TTY where there are no pseudo-terminals; the confinement's error when the kernel cannot
  // confine the command as asked (nothing runs); the platform's error when the current directory,
  // the working directory or the shell fails; the context's error when it ends while waiting (the command is killed,
  // the session stays reportable).
  platform::Result<std::string> Exec(const platform::Context& ctx, const ExecOptions& opts);

  // Sends chars (as they are; empty to poll) to a session's pseudo-terminal and reports after the yield (0 or
  // negative: 250 ms with characters, 5 s without), or at once for an ended session. maxTokens 0 or negative: the
  // report is not cut. Errors: "unknown exec session <id>"; for characters to a session without a terminal,
  // "stdin is closed for this session; rerun exec_command with tty=true to keep stdin open"; with read_only set
  // (the caller is in Plan mode), characters for a session that was not started read-only are refused with
  // "session <id> was started before Plan mode and is not confined by it; ..."; a write error; the context's error.
  platform::Result<std::string> Write(const platform::Context& ctx, int32_t id, std::string_view chars,
                                      Duration yield, int64_t maxTokens, bool read_only = false);

  // The sessions still running, in no particular order; ended ones are pruned.
  std::vector<Summary> List();
  // The sessions still running, without pruning ended ones: their exit code and last output stay for the model to
  // read (the interface's listing uses this).
  std::vector<Summary> Running();
  // Removes the session and kills its process group; false for an unknown number.
  bool Stop(int32_t id);
  // Removes every session, killing their process groups; the number removed, ended ones included.
  int StopAll();

  // Runs job on the manager's own thread and waits for it. A child's parent-death signal comes when the thread that
  // started it ends, so children that outlive a turn (sessions, MCP servers) are started by a thread that lives
  // exactly as long as the manager.
  void OnSpawner(const std::function<void()>& job);

 private:
  std::vector<Summary> List(bool prune);
  platform::Result<std::string> Wait(const platform::Context& ctx, const std::shared_ptr<Process>& p,
                                     Duration yield, int64_t maxTokens);
  // Takes the ended sessions out of the table; call with mu held, destroy the result without it.
  std::vector<std::shared_ptr<Process>> PruneLocked();


  std::atomic<int32_t> next_{0};
  std::mutex mu_;
  std::map<int32_t, std::shared_ptr<Process>> processes_;

  std::mutex spawn_mu_;
  std::condition_variable spawn_cv_;
  const std::function<void()>* spawn_job_ = nullptr;  // the job waiting to run, guarded by spawn_mu_
  bool spawn_done_ = false;
  bool spawn_stop_ = false;
  std::mutex spawn_callers_;  // one job at a time
  std::jthread spawner_;
};

}  // namespace skarnolith::process
