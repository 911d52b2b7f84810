// Child processes: a program started with an argument list, a whole environment and a working directory, its
// standard streams on pipes, the null device, this process's own streams or a new pseudo-terminal.
//
// Every child runs in a process group of its own (on a pseudo-terminal, in a session of its own), and kills reach
// that whole group, so a pipeline or background job that a shell started dies with the shell. A child that has
// ended stays unreaped until its Child handle is destroyed: that keeps its process-group number from being handed
// to an unrelated process, so a kill of the group stays safe for as long as the handle exists. Every descriptor
// opened here is close-on-exec, and a child closes every descriptor above its three standard streams before its
// program runs, so nothing leaks from this process or one child into another. The process must not set SIGCHLD to
// be ignored, which would reap children behind their handles' backs.
//
// Typical use:
//   ChildOptions o;
//   o.program = "git";
//   o.args = {"status", "--porcelain"};
//   o.dir = root;
//   auto out = RunChild(ctx, o);  // out->status, out->out, out->err
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/pty.h"
#include "platform/unique_fd.h"

namespace skarnolith::platform {

inline constexpr ErrorId kExecutableNotFound{"executable file not found"};

// The executable a program name stands for: the name itself when it contains a '/', otherwise the first
// executable regular file of that name in the absolute directories of this process's PATH. Error:
// exec: "name": executable file not found in $PATH (identity kExecutableNotFound).
Result<std::string> LookPath(std::string_view name);

struct ExitStatus {
  int Code = -1;   // the status the child exited with; -1 when a signal ended it
  int Signal = 0;  // the signal that ended the child; 0 when it exited
  bool Success() const { return Signal == 0 && Code == 0; }
  // From what waitid reported of an ended child (siginfo_t's si_code and si_status).
  static ExitStatus FromWait(int code, int status);
  // "exit status 3" or "signal: killed".
  std::string String() const;
};

enum class Stdio {
  kNull,     // the null device
  kPipe,     // a pipe to this process; its end is taken with TakeStdin, TakeStdout or TakeStderr
  kInherit,  // this process's own stream (a child reading a terminal from its own process group is stopped)
  kStdout,   // standard error only: the same destination as standard output, so both arrive in order on one pipe
};

// One redirection of a child's standard stream, made in the child before its program runs.
struct StreamAction {
  int Target = 0;     // 0, 1 or 2
  int From = -1;      // dup2 from this descriptor; -1: open Path with Flags
  std::string Path;
  int Flags = 0;
};

// A child as far as this process can ready it: what another process needs to start it.
struct LaunchRequest {
  std::string Path;               // the program's file
  std::vector<std::string> Argv;  // with the program name first
  std::vector<std::string> Env;   // the whole environment as "NAME=value"
  std::vector<StreamAction> Streams;
  bool NewSession = false;  // a session of its own (else a process group of its own)
  int Dir = -1;             // the working directory, open; -1: the starter's
};

// Starts children in another process, which stays their parent: it keeps a child that has ended unreaped until it
// is released, so that the child's process-group number stays its own until then, as with a child of this process.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts the child; its process id. Errors: "start <program>: <cause>" and the launcher's own.
  virtual Result<pid_t> Launch(const LaunchRequest& request) = 0;
  // The status of a launched child that has ended (its pidfd polls readable); it stays unreaped.
  virtual Result<ExitStatus> Ended(pid_t pid) = 0;
  // Lets the parent reap an ended child; its process id may be handed out again afterwards.
  virtual void Release(pid_t pid) = 0;
};

// Starts request in this process as Child::Start does with ChildOptions::Prepare, the step run in the child just
// before the program; what a launcher runs. 0, or the errno of the failure.
int StartPrepared(const LaunchRequest& request, const std::function<int(int start_report)>& prepare, pid_t* pid);

struct ChildOptions {
  std::string Program;                          // a path, or a name looked up with LookPath
  std::vector<std::string> Args;                // the arguments after the program name
  std::optional<std::vector<std::string>> Env;  // the whole environment as "NAME=value"; absent: this process's
  std::string Dir;                              // working directory; empty: this process's
  Stdio StdinMode = Stdio::kNull;
  Stdio StdoutMode = Stdio::kPipe;
  Stdio StderrMode = Stdio::kPipe;
  // Standard input, output and error all on the slave side of a new pseudo-terminal, which becomes the child's
  // controlling terminal; the three modes above are then ignored. The master side is taken with TakePty.
  bool Pty = false;
  platform::PtySize PtySize;
  // Pipes only: the child leads a session of its own, without a controlling terminal, so a prompt for a password
  // or a code fails at once instead of waiting on (or reading from) the user's terminal.
  bool NewSession = false;
  // RunChild only: when non-zero, each collected stream keeps at most its first OutputLimit/2 and its last
  // OutputLimit - OutputLimit/2 bytes while it is read, with OutputMarker put where bytes were dropped.
  size_t OutputLimit = 0;
  std::string OutputMarker;
  // When set, the end of this context kills the child's process group. A context that has already ended starts
  // nothing and fails with its error.
  std::optional<platform::Context> Context;
  // Zero: the context's end sends SIGKILL. Otherwise it sends SIGTERM, and Wait sends SIGKILL when the child has
  // not ended this long afterwards.
  std::chrono::milliseconds KillGrace{0};
  // When set, runs in the child once its group, streams and directory are in place, just before its program: for
  // restrictions the child must take on itself. It runs after a fork of a possibly multi-threaded process, so it
  // may only make async-signal-safe calls on data prepared beforehand. A non-zero errno value it returns ends the
  // start with "start <program>: <cause>". Its argument is the descriptor whose closing (by the program's exec)
  // tells this process that the start succeeded: a step that forks and keeps a process which never runs the
  // program must close it there once the program runs.
  std::function<int(int start_report)> Prepare;
  // When set, this launcher's process starts the child and stays its parent; Prepare is then not used (the
  // launcher applies what the child must take on).
  std::shared_ptr<Launcher> StartedBy;
};

struct RunOutput;

// A started child. Movable; destroying it kills a child that still runs (SIGKILL to its group) and reaps it.
class Child {
 public:
  // Errors: the context's error; LookPath's error; "chdir <dir>: <cause>" for a working directory that cannot be
  // entered; "start <program>: <cause>" when the program cannot be run; "unsupported" where there are no
  // pseudo-terminals.
  static Result<Child> Start(ChildOptions opts);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const;

  // This process's ends of the pipes and the pseudo-terminal's master side (close-on-exec, blocking); an invalid
  // descriptor when the stream is not a pipe or was taken before.
  UniqueFd TakeStdin();
  UniqueFd TakeStdout();
  UniqueFd TakeStderr();
  UniqueFd TakePty();

  // Polls readable once the child has ended, for waiting on the child beside other descriptors.
  int ExitFd() const;
  // Blocks until the child has ended; its status. Repeated calls give the same status.
  Result<ExitStatus> Wait();
  // Sends sig to the child's process group: the child while it runs, and whatever it started there, also after
  // the child itself has ended.
  void Signal(int sig);
  void Kill();
  // True when the end of the options' context sent the kill.
  bool KilledByContext() const;

  struct State;

 private:
  friend Result<RunOutput> RunChild(const Context& ctx, ChildOptions opts, std::string_view input);
  explicit Child(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // A started child, its end bound to ctx when given.
  static Child Bind(std::shared_ptr<State> st, const std::optional<platform::Context>& ctx);
  // Start's last step when a launcher starts the child.
  static Result<Child> StartBy(ChildOptions o, std::string path, std::vector<StreamAction> streams, int dir,
                               std::shared_ptr<State> st);
  std::shared_ptr<State> s_;
};

struct RunOutput {
  ExitStatus Status;
  std::string Out;  // standard output (with standard error when StderrMode is kStdout)
  std::string Err;  // standard error
};

// Runs a child to its end under ctx (which replaces opts.Context). With StdinMode kPipe, input is written to its
// standard input, which is then closed; piped output is collected. Output still arriving after the child has
// ended, from something it left running, is not waited for. When ctx ends first, the child's group is killed and
// the context's error is returned. An unsuccessful exit is not an error: look at the status.
Result<RunOutput> RunChild(const Context& ctx, ChildOptions opts, std::string_view input = {});

// Reaps the children of this process that have ended and that no Child handle owns: the orphans a subreaper adopts
// from the commands it started, which would otherwise stay zombies until it exits. The number reaped.
size_t ReapAdopted();

// write(2) that reports a closed pipe as EPIPE without raising SIGPIPE, whatever the process does with that signal.
ssize_t WriteNoSigpipe(int fd, const void* data, size_t size);

}  // namespace skarnolith::platform
