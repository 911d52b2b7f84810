#include "platform/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/files.h"
#include "platform/read_available.h"
#include "platform/strings.h"

extern char** environ;

namespace skarnolith::platform {

namespace {

using Clock = std::chrono::steady_clock;

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Closes the child's ends of pipes and the spawn objects on every way out of Start. The stream actions are also
// kept in a list of their own, which a child started with a preparation step replays after its fork.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  std::vector<UniqueFd> child_ends;
  std::vector<StreamAction> replay;

  // The first failure of setting the spawn up, as an error number, and the call that gave it.
  int failed = 0;
  const char* failed_call = "";
  bool actions_ready = false;
  bool attr_ready = false;

  void Open(int target, std::string path, int flags) {
    Check(posix_spawn_file_actions_addopen(&actions, target, path.c_str(), flags, 0),
          "posix_spawn_file_actions_addopen");
    replay.push_back({target, -1, std::move(path), flags});
  }
  void Dup2(int from, int target) {
    Check(posix_spawn_file_actions_adddup2(&actions, from, target), "posix_spawn_file_actions_adddup2");
    replay.push_back({target, from, {}, 0});
  }
  // Records rc (0 or an error number) of one set-up call: a child started without a redirection or a signal
  // setting it needs would be a different child.
  void Check(int rc, const char* call) {
    if (rc != 0 && failed == 0) {
      failed = rc;
      failed_call = call;
    }
  }

  SpawnSetup() {
    actions_ready = posix_spawn_file_actions_init(&actions) == 0;
    attr_ready = posix_spawnattr_init(&attr) == 0;
    if (!actions_ready || !attr_ready) Check(ENOMEM, "posix_spawn set-up");
  }
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A pipe whose read end or write end (child_reads) becomes the child's descriptor target.
Status pipeTo(SpawnSetup& s, int target, bool child_reads, UniqueFd& ours) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe"));
  UniqueFd r(p[0]), w(p[1]);
  UniqueFd& theirs = child_reads ? r : w;
  s.Dup2(theirs.get(), target);
  ours = std::move(child_reads ? w : r);
  s.child_ends.push_back(std::move(theirs));
  return kOk;
}

Status setupStream(SpawnSetup& s, int target, Stdio mode, UniqueFd& ours) {
  switch (mode) {
    case Stdio::kInherit:
      return kOk;
    case Stdio::kNull:
      s.Open(target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      return kOk;
    case Stdio::kPipe:
      return pipeTo(s, target, target == 0, ours);
    case Stdio::kStdout:
      if (target != 2) return Fail("only standard error can follow standard output");
      s.Dup2(1, 2);
      return kOk;
  }
  return kOk;
}

// The child side of a start with a preparation step: what posix_spawn would do, with the step run just before the
// program. Only async-signal-safe calls: the parent may have other threads. Any failure's errno goes to report.
[[noreturn]] void runPrepared(const std::vector<StreamAction>& streams, bool new_session, int dir, const std::function<int(int)>& prepare,
                              int report, const char* path, char* const* argv, char* const* envp) {
  auto fail = [report](int e) {
    [[maybe_unused]] ssize_t n = ::write(report, &e, sizeof e);
    ::_exit(127);
  };
  if ((new_session ? ::setsid() : ::setpgid(0, 0)) < 0) fail(errno);
  for (const auto& a : streams) {
    if (a.From == a.Target) {
      if (::fcntl(a.Target, F_SETFD, 0) < 0) fail(errno);
      continue;
    }
    int fd = a.From >= 0 ? a.From : ::open(a.Path.c_str(), a.Flags);
    if (fd < 0 || ::dup2(fd, a.Target) < 0) fail(errno);
    if (a.From < 0 && fd != a.Target) ::close(fd);
  }
  if (dir >= 0 && ::fchdir(dir) < 0) fail(errno);
  if (int e = prepare(report); e != 0) fail(e);
  // Marked rather than closed, so that report stays open until the program starts.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) < 0) fail(errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  fail(errno);
  ::_exit(127);
}

// posix_spawn's work by fork, with the preparation step; the errno of a failure in the child, or 0.
int spawnPrepared(pid_t* pid, const std::string& path, const std::vector<StreamAction>& streams, bool new_session,
                  int dir, const std::function<int(int)>& prepare, char* const* argv, char* const* envp) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errno;
  UniqueFd r(p[0]), w(p[1]);
  // No handler of this process may run in the child before its dispositions are reset.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t child = ::fork();
  if (child == 0) runPrepared(streams, new_session, dir, prepare, w.get(), path.c_str(), argv, envp);
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) return fork_errno;
  w.Reset();
  int e = 0;
  ssize_t n;
  while ((n = ::read(r.get(), &e, sizeof e)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof e)) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED) != 0 && errno == EINTR) {
    }
    return e != 0 ? e : ECHILD;
  }
  *pid = child;
  return 0;
}

Result<ExitStatus> statusFromInfo(const siginfo_t& info) { return ExitStatus::FromWait(info.si_code, info.si_status); }

// The argument or environment list as execve takes it.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& a : strings) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

int StartPrepared(const LaunchRequest& request, const std::function<int(int)>& prepare, pid_t* pid) {
  LaunchRequest r = request;
  auto argv = pointers(r.Argv);
  auto envp = pointers(r.Env);
  return spawnPrepared(pid, r.Path, r.Streams, r.NewSession, r.Dir, prepare, argv.data(), envp.data());
}

Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (!name.empty()) {
    const char* path = std::getenv("PATH");
    // Only absolute directories: an empty or relative entry would run whatever the current directory holds.
    for (const auto& dir : Split(path != nullptr ? path : "", ":")) {
      if (dir.empty() || dir[0] != '/') continue;
      std::string candidate = dir + "/" + std::string(name);
      if (isExecutableFile(candidate)) return candidate;
    }
  }
  return Fail(Error(fmt::format("exec: {}: executable file not found in $PATH", Quote(name)), &kExecutableNotFound));
}

ExitStatus ExitStatus::FromWait(int code, int status) {
  ExitStatus st;
  if (code == CLD_EXITED) {
    st.Code = status;
  } else {
    st.Signal = status;
  }
  return st;
}

std::string ExitStatus::String() const {
  if (Signal == 0) return fmt::format("exit status {}", Code);
  const char* d = sigdescr_np(Signal);
  std::string text = d != nullptr ? d : fmt::format("signal {}", Signal);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return "signal: " + text;
}

namespace {

// The children that Child handles own (started and not yet reaped by their handle), so that reaping what this
// process adopted never takes one of theirs. The lock is held from a start to the registration of its child.
std::mutex& ownedMu() {
  static std::mutex mu;
  return mu;
}
std::set<pid_t>& owned() {
  static std::set<pid_t> pids;
  return pids;
}

}  // namespace

struct Child::State {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd in, out, err, pty;
  std::shared_ptr<Launcher> launcher;  // set when another process is the child's parent
  std::chrono::milliseconds grace{0};
  bool bound = false;  // a context's end kills the child
  DoneRegistration registration;

  std::mutex mu;  // guards the members below, and makes a kill and the reaping exclude each other
  bool reaped = false;
  bool killed_by_context = false;
  std::optional<ExitStatus> status;
  std::optional<Clock::time_point> kill_at;  // SIGKILL due after a SIGTERM

  void SignalLocked(int sig) const {
    // Before reaping, the group number cannot belong to anyone else: the ended child still holds it.
    if (!reaped) ::kill(-pid, sig);
  }

  // The status when the child has ended, without reaping it and without blocking.
  Result<std::optional<ExitStatus>> PeekLocked() {
    if (status) return status;
    if (launcher) {
      pollfd p{pidfd.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return std::optional<ExitStatus>();
      auto ended = launcher->Ended(pid);
      if (!ended) return Fail(ended.error());
      status = *ended;
      return status;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return Fail(Error::FromErrno("wait"));
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    status = *statusFromInfo(info);
    return status;
  }

  // Sends the SIGKILL that follows a SIGTERM once its grace has passed; the time until it is due, if pending.
  std::optional<Clock::duration> EscalateLocked() {
    if (!kill_at) return std::nullopt;
    auto now = Clock::now();
    if (now < *kill_at) return *kill_at - now;
    SignalLocked(SIGKILL);
    kill_at.reset();
    return std::nullopt;
  }

  // How long a wait for the child may block: until a pending SIGKILL is due, or briefly while the context may
  // still end and start a grace; -1 for as long as it takes.
  int WaitTimeoutMs() {
    std::lock_guard lock(mu);
    if (auto due = EscalateLocked()) {
      return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*due).count());
    }
    return bound && grace.count() > 0 && !killed_by_context ? 50 : -1;
  }

  void ContextEnded() {
    std::lock_guard lock(mu);
    if (reaped) return;
    auto ended = PeekLocked();
    if (ended && !ended->has_value()) killed_by_context = true;
    if (grace.count() > 0) {
      SignalLocked(SIGTERM);
      kill_at = Clock::now() + grace;
    } else {
      SignalLocked(SIGKILL);
    }
  }

  // Kills a child that still runs, waits for its end and reaps it.
  void Finish() {
    registration.Reset();
    {
      std::lock_guard lock(mu);
      if (reaped) return;
      auto ended = PeekLocked();
      if (!ended || !ended->has_value()) SignalLocked(SIGKILL);
    }
    if (launcher) {
      // Not this process's child: its end shows on the pidfd, and its parent reaps it once told.
      pollfd p{pidfd.get(), POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      launcher->Release(pid);
      std::lock_guard lock(mu);
      reaped = true;
      return;
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(ownedMu());
      owned().erase(pid);
    }
    std::lock_guard lock(mu);
    reaped = true;
  }
};

Result<Child> Child::Start(ChildOptions o) {
  if (o.Context) {
    if (auto e = o.Context->Err()) return Fail(*e);
  }
  auto path = LookPath(o.Program);
  if (!path) return Fail(path.error());

  UniqueFd dir;
  if (!o.Dir.empty()) {
    dir.Reset(::open(o.Dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Fail(Error::FromErrno(fmt::format("chdir {}", o.Dir)));
  }

  auto st = std::make_shared<State>();
  st->grace = o.KillGrace;
  SpawnSetup s;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.Pty) {
    auto pty = OpenPty(o.PtySize);
    if (!pty) return Fail(pty.error());
    // Opened without O_NOCTTY by the leader of a new session, the slave becomes the controlling terminal.
    s.Open(0, pty->SlavePath, O_RDWR);
    s.Dup2(0, 1);
    s.Dup2(0, 2);
    st->pty = std::move(pty->Master);
    flags |= POSIX_SPAWN_SETSID;
  } else {
    if (o.StdinMode == Stdio::kStdout || o.StdoutMode == Stdio::kStdout) {
      return Fail("only standard error can follow standard output");
    }
    if (auto r = setupStream(s, 0, o.StdinMode, st->in); !r) return Fail(r.error());
    if (auto r = setupStream(s, 1, o.StdoutMode, st->out); !r) return Fail(r.error());
    if (auto r = setupStream(s, 2, o.StderrMode, st->err); !r) return Fail(r.error());
    if (o.NewSession) {
      flags |= POSIX_SPAWN_SETSID;  // the session leader leads its process group too
    } else {
      s.Check(posix_spawnattr_setpgroup(&s.attr, 0), "posix_spawnattr_setpgroup");
      flags |= POSIX_SPAWN_SETPGROUP;
    }
  }
  if (dir) {
    s.Check(posix_spawn_file_actions_addfchdir_np(&s.actions, dir.get()), "posix_spawn_file_actions_addfchdir_np");
  }
  s.Check(posix_spawn_file_actions_addclosefrom_np(&s.actions, 3), "posix_spawn_file_actions_addclosefrom_np");

  // The child starts with no blocked signals and every signal at its default action (this process ignores
  // SIGPIPE; a child must not inherit that).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  s.Check(posix_spawnattr_setsigmask(&s.attr, &none), "posix_spawnattr_setsigmask");
  s.Check(posix_spawnattr_setsigdefault(&s.attr, &all), "posix_spawnattr_setsigdefault");
  s.Check(posix_spawnattr_setflags(&s.attr, flags), "posix_spawnattr_setflags");

  std::vector<char*> argv;
  argv.push_back(o.Program.data());
  for (auto& a : o.Args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (o.Env) {
    for (auto& e : *o.Env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  if (s.failed != 0) return Fail(Error::Sys(s.failed, fmt::format("start {}: {}", *path, s.failed_call)));
  if (o.StartedBy) return StartBy(std::move(o), std::move(*path), s.replay, dir.get(), std::move(st));
  pid_t pid = -1;
  char* const* env = o.Env ? envp.data() : environ;
  std::unique_lock owned_lock(ownedMu());
  int rc = o.Prepare ? spawnPrepared(&pid, *path, s.replay, o.Pty || o.NewSession, dir.get(), o.Prepare, argv.data(),
                                     env)
                     : ::posix_spawn(&pid, path->c_str(), &s.actions, &s.attr, argv.data(), env);
  if (rc != 0) return Fail(Error::Sys(rc, fmt::format("start {}", *path)));
  owned().insert(pid);
  owned_lock.unlock();
  st->pid = pid;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    Error e = Error::FromErrno("pidfd_open");
    ::kill(-pid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    return Fail(e);
  }
  st->pidfd.Reset(pidfd);
  return Bind(std::move(st), o.Context);
}

Child Child::Bind(std::shared_ptr<State> st, const std::optional<platform::Context>& ctx) {
  if (ctx) {
    st->bound = true;
    std::weak_ptr<State> weak = st;
    st->registration = ctx->OnDone([weak] {
      if (auto s = weak.lock()) s->ContextEnded();
    });
  }
  return Child(std::move(st));
}

Result<Child> Child::StartBy(ChildOptions o, std::string path, std::vector<StreamAction> streams, int dir,
                             std::shared_ptr<State> st) {
  LaunchRequest r;
  r.Path = std::move(path);
  r.Argv.reserve(o.Args.size() + 1);
  r.Argv.push_back(o.Program);
  for (auto& a : o.Args) r.Argv.push_back(std::move(a));
  if (o.Env) {
    r.Env = std::move(*o.Env);
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) r.Env.emplace_back(*e);
  }
  r.Streams = std::move(streams);
  r.NewSession = o.Pty || o.NewSession;
  r.Dir = dir;
  auto pid = o.StartedBy->Launch(r);
  if (!pid) return Fail(pid.error());
  st->pid = *pid;
  st->launcher = std::move(o.StartedBy);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd < 0) {
    Error e = Error::FromErrno("pidfd_open");
    ::kill(-*pid, SIGKILL);
    st->launcher->Release(*pid);
    return Fail(e);
  }
  st->pidfd.Reset(pidfd);
  return Bind(std::move(st), o.Context);
}

Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (s_) s_->Finish();
    s_ = std::move(o.s_);
  }
  return *this;
}

Child::~Child() {
  if (s_) s_->Finish();
}

pid_t Child::pid() const { return s_->pid; }
UniqueFd Child::TakeStdin() { return std::move(s_->in); }
UniqueFd Child::TakeStdout() { return std::move(s_->out); }
UniqueFd Child::TakeStderr() { return std::move(s_->err); }
UniqueFd Child::TakePty() { return std::move(s_->pty); }
int Child::ExitFd() const { return s_->pidfd.get(); }

Result<ExitStatus> Child::Wait() {
  for (;;) {
    {
      std::lock_guard lock(s_->mu);
      auto ended = s_->PeekLocked();
      if (!ended) return Fail(ended.error());
      if (ended->has_value()) return **ended;
    }
    pollfd p{s_->pidfd.get(), POLLIN, 0};
    if (::poll(&p, 1, s_->WaitTimeoutMs()) < 0 && errno != EINTR) return Fail(Error::FromErrno("wait"));
  }
}

void Child::Signal(int sig) {
  std::lock_guard lock(s_->mu);
  s_->SignalLocked(sig);
}

void Child::Kill() { Signal(SIGKILL); }

bool Child::KilledByContext() const {
  std::lock_guard lock(s_->mu);
  return s_->killed_by_context;
}

size_t ReapAdopted() {
  std::lock_guard lock(ownedMu());
  size_t reaped = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* t = ::readdir(tasks)) {
    if (t->d_name[0] == '.') continue;
    auto children = ReadFile(fmt::format("/proc/self/task/{}/children", t->d_name));
    if (!children) continue;
    for (const auto& word : Split(*children, " ")) {
      char* end = nullptr;
      long pid = std::strtol(word.c_str(), &end, 10);
      if (end == word.c_str() || pid <= 0 || owned().count(static_cast<pid_t>(pid)) != 0) continue;
      siginfo_t info{};
      // Only a child that has ended is taken; one that still runs is left alone.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) ++reaped;
    }
  }
  ::closedir(tasks);
  return reaped;
}

ssize_t WriteNoSigpipe(int fd, const void* data, size_t size) {
  sigset_t pipe_only, old, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t n = ::write(fd, data, size);
  int e = errno;
  if (n < 0 && e == EPIPE && !was_pending) {
    // Take the SIGPIPE this write raised, so that it is not delivered once the mask is restored.
    timespec zero{};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return n;
}

namespace {

// Collected output of one stream: all of it, or with a limit its head and tail, the bytes between dropped as they
// arrive so that a child printing without end costs bounded memory.
struct Collected {
  std::string& data;
  size_t limit = 0;
  bool cut = false;

  void Append(const char* p, size_t n) {
    data.append(p, n);
    if (limit != 0 && data.size() > 2 * limit + 65536) Compact();
  }
  void Compact() {
    size_t head = limit / 2, tail = limit - head;
    data.erase(head, data.size() - head - tail);
    cut = true;
  }
  void Finish(std::string_view marker) {
    if (limit == 0) return;
    if (data.size() > limit) Compact();
    if (cut) data.insert(limit / 2, marker);
  }
};

// Reads what is available now; closes fd at its end or on an error.
void drain(UniqueFd& fd, Collected& dst) {
  if (fd && ReadAvailable(fd.get(), SIZE_MAX, [&](std::string_view b) { dst.Append(b.data(), b.size()); }) ==
                ReadEnd::Ended) {
    fd.Reset();
  }
}

}  // namespace

Result<RunOutput> RunChild(const Context& ctx, ChildOptions opts, std::string_view input) {
  opts.Context = ctx;
  size_t limit = opts.OutputLimit;
  std::string marker = opts.OutputMarker;
  auto child = Child::Start(std::move(opts));
  if (!child) return Fail(child.error());
  UniqueFd in = child->TakeStdin(), out = child->TakeStdout(), err = child->TakeStderr();
  if (!SetNonBlocking(in.get()) || !SetNonBlocking(out.get()) || !SetNonBlocking(err.get())) {
    Error e = Error::FromErrno("fcntl O_NONBLOCK");
    child->Kill();
    (void)child->Wait();
    return Fail(e);
  }
  if (input.empty()) in.Reset();

  RunOutput res;
  Collected res_out{res.Out, limit}, res_err{res.Err, limit};
  for (;;) {
    pollfd fds[4];
    nfds_t n = 0;
    fds[n++] = {child->ExitFd(), POLLIN, 0};
    if (out) fds[n++] = {out.get(), POLLIN, 0};
    if (err) fds[n++] = {err.get(), POLLIN, 0};
    if (in) fds[n++] = {in.get(), POLLOUT, 0};
    if (::poll(fds, n, child->s_->WaitTimeoutMs()) < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("poll"));
    }
    for (nfds_t i = 1; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out.get()) drain(out, res_out);
      if (fds[i].fd == err.get()) drain(err, res_err);
      if (fds[i].fd == in.get()) {
        ssize_t w = WriteNoSigpipe(in.get(), input.data(), std::min<size_t>(input.size(), 65536));
        if (w > 0) input.remove_prefix(static_cast<size_t>(w));
        if (input.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) in.Reset();
      }
    }
    if (fds[0].revents != 0) break;
  }
  // The ended child's own output is all in the pipes by now.
  drain(out, res_out);
  drain(err, res_err);
  res_out.Finish(marker);
  res_err.Finish(marker);
  auto status = child->Wait();
  if (!status) return Fail(status.error());
  if (child->KilledByContext()) return Fail(ctx.Err().value_or(Error("context canceled", &kCanceled)));
  res.Status = *status;
  return res;
}

}  // namespace skarnolith::platform
