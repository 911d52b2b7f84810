/*
 * Runs real /bin/sh children to check how they are started, fed, signalled and reaped. RunChild
 * covers a whole run and returns the collected output and status, while Child::Start gives a
 * handle whose streams, terminal and pid a test can use before Wait. The helpers read /proc, so
 * process state, group and session come from the kernel and not from the handle's own report.
 * Where a test depends on what the script has already done, it reads a line from the child before
 * it cancels the context.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/strings.h"
#include "support/test_support.h"

namespace skarnolith::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Everything but the program and its arguments stays at its default, so a test sets just the
// options it is about.
ChildOptions Sh(std::string script) {
  ChildOptions o;
  o.Program = "/bin/sh";
  o.Args = {"-c", std::move(script)};
  return o;
}

// The state letter of /proc/<pid>/stat, or 0 when there is no such process.
char ProcState(pid_t pid) {
  std::string stat = testing::ReadFileOrEmpty(fmt::format("/proc/{}/stat", pid));
  // The command name in parentheses may itself hold spaces or a ')', so the last ')' is the
  // reliable anchor. In "12 (sh) S 1" it is at index 6 and the state letter at 8.
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Zombies (Z) and dead processes (X) can still have a /proc entry but execute nothing, so they
// count as not running.
bool Running(pid_t pid) {
  char s = ProcState(pid);
  return s != 0 && s != 'Z' && s != 'X';
}

// Waits (bounded) until pid no longer runs; a zombie left to another parent counts as ended.
bool EndsSoon(pid_t pid) {
  // At most 1000 waits of 10 ms, about ten seconds; the state is read once more afterwards, so the
  // result reflects the end of the wait.
  for (int i = 0; i < 1000 && Running(pid); ++i) std::this_thread::sleep_for(10ms);
  return !Running(pid);
}

// Reads fd until the text holds a line feed (bounded by the descriptor's end).
std::string ReadLine(const UniqueFd& fd) {
  std::string got;
  // One byte per read, so that nothing after the line feed is taken from the pipe and lost to a
  // later reader.
  char c;
  while (got.find('\n') == std::string::npos && ::read(fd.get(), &c, 1) == 1) got += c;
  return got;
}

// Fields 5 and 6 of /proc/<pid>/stat: process group and session.
std::pair<long, long> GroupAndSession(pid_t pid) {
  std::string stat = testing::ReadFileOrEmpty(fmt::format("/proc/{}/stat", pid));
  long pgrp = 0, sid = 0, ppid = 0;
  char state = 0;
  // The parent pid stands between the state and the two wanted fields and is read only to step
  // over it.
  sscanf(stat.c_str() + stat.rfind(')') + 2, "%c %ld %ld %ld", &state, &ppid, &pgrp, &sid);
  return {pgrp, sid};
}

TEST(RunChildTest, SeparatesStreamsFeedsInputAndGivesWholeEnvironment) {
  TempDir dir;
  // $HOME is printed to show that it is empty: Env replaces the inherited environment and does not
  // add to it, hence ":x::".
  auto o = Sh("printf out; printf err >&2; echo \":$ONLY:$HOME:\"; pwd -P >&2; cat; exit 3");
  o.Env = std::vector<std::string>{"ONLY=x", "PATH=/usr/bin:/bin"};
  o.Dir = dir.path();
  o.StdinMode = Stdio::kPipe;
  auto r = RunChild(Context::Background(), o, "fed");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Out, "out:x::\nfed");
  // pwd -P resolves symbolic links, so the expected path must be resolved too, in case the
  // temporary directory lies behind a link.
  EXPECT_EQ(r->Err, "err" + std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(r->Status.Code, 3);
  EXPECT_FALSE(r->Status.Success());
  EXPECT_EQ(r->Status.String(), "exit status 3");
}

TEST(RunChildTest, LargeStreamsBothWaysDoNotDeadlock) {
  // Each stream far beyond a pipe's capacity, while the input is still being written.
  auto o = Sh("head -c 3000000 /dev/zero >&2; wc -c");
  o.StdinMode = Stdio::kPipe;
  // The shell runs head to its end before wc reads any input. A runner that wrote all 2000000
  // bytes first would block on the full input pipe while head blocked on the full error pipe.
  std::string input(2000000, 'i');
  auto r = RunChild(Context::Background(), o, input);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Err.size(), 3000000u);
  EXPECT_EQ(TrimSpace(r->Out), "2000000");
}

TEST(RunChildTest, StandardErrorFollowingStandardOutputKeepsArrivalOrder) {
  auto o = Sh("printf a; printf b >&2; printf c");
  // Both streams now share one pipe, so the bytes arrive in the order written; two separate pipes
  // would keep no order between them.
  o.StderrMode = Stdio::kStdout;
  auto r = RunChild(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Out, "abc");
  EXPECT_EQ(r->Err, "");
}

TEST(RunChildTest, StartFailures) {
  auto canceled = Context::WithCancel(Context::Background());
  canceled.Cancel();
  // A bare name fails in the PATH search, a name with a slash fails when it is started, and a bad
  // directory is reported as the chdir step and not as a missing program. The last case could
  // start but for its context, which has already ended.
  struct Case {
    std::string program, dir;
    Context ctx;
    std::string want;
  } cases[] = {
      {"no-such-program-here", "", Context::Background(),
       "exec: \"no-such-program-here\": executable file not found in $PATH"},
      {"/no/such/program", "", Context::Background(), "start /no/such/program: no such file or directory"},
      {"/bin/sh", "/no/such/dir", Context::Background(), "chdir /no/such/dir: no such file or directory"},
      {"/bin/sh", "", canceled, "context canceled"},
  };
  for (const auto& c : cases) {
    ChildOptions o;
    o.Program = c.program;
    o.Args = {"-c", "true"};
    o.Dir = c.dir;
    auto r = RunChild(c.ctx, o);
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(ChildTest, ContextEndKillsTheWholeGroup) {
  auto ctx = Context::WithCancel(Context::Background());
  // A non-interactive shell keeps background jobs in its own process group, so a kill sent to the
  // group reaches the sleep as well as the shell.
  auto o = Sh("sleep 300 & echo $!; wait");
  o.Context = ctx;
  auto child = Child::Start(o);
  ASSERT_TRUE(child) << child.error().message();
  UniqueFd out = child->TakeStdout();
  // Reading the pid also proves that the grandchild was started before the context is cancelled.
  pid_t grandchild = std::stoi(ReadLine(out));
  ASSERT_TRUE(Running(grandchild));
  ctx.Cancel();
  auto st = child->Wait();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Signal, SIGKILL);
  EXPECT_EQ(st->String(), "signal: killed");
  EXPECT_TRUE(child->KilledByContext());
  // The grandchild cannot be waited for from here, since it is not this process's child; it can
  // only be watched until it stops running.
  EXPECT_TRUE(EndsSoon(grandchild));
}

TEST(RunChildTest, DeadlineEndsTheRunWithTheContextError) {
  auto ctx = Context::WithTimeout(Context::Background(), 100ms);
  // A run cut short by its context gives the context's error, not a result with a signal in its
  // status.
  auto r = RunChild(ctx, Sh("sleep 300"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
}

TEST(ChildTest, GraceSendsTerminateFirstAndKillsWhenIgnored) {
  // The first script keeps sleep in the background because a shell runs a trap only after its
  // foreground command ends, whereas wait is interrupted at once; it exits with 7 inside the grace
  // time. The second ignores TERM, and sleep inherits that, so only SIGKILL ends them and Code is
  // -1.
  struct Case {
    std::string script;
    int code, signal;
  } cases[] = {
      {"trap 'exit 7' TERM; echo ready; sleep 300 & wait", 7, 0},
      {"trap '' TERM; echo ready; sleep 300", -1, SIGKILL},
  };
  for (const auto& c : cases) {
    auto ctx = Context::WithCancel(Context::Background());
    auto o = Sh(c.script);
    o.Context = ctx;
    o.KillGrace = 200ms;
    auto child = Child::Start(o);
    ASSERT_TRUE(child) << child.error().message();
    UniqueFd out = child->TakeStdout();
    // The line is printed after the trap is set, so the cancellation cannot arrive before the
    // script is prepared for it.
    ASSERT_EQ(ReadLine(out), "ready\n");
    ctx.Cancel();
    auto st = child->Wait();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->Code, c.code) << c.script;
    EXPECT_EQ(st->Signal, c.signal) << c.script;
  }
}

TEST(RunChildTest, GraceEndsInAKillEvenWhileOutputIsAwaited) {
  // The script holds its output open and ignores TERM, so no end of file comes by itself. The kill
  // has to come about 100 ms after the deadline, while the runner is still reading.
  auto o = Sh("trap '' TERM; sleep 300");
  o.KillGrace = 100ms;
  auto r = RunChild(Context::WithTimeout(Context::Background(), 100ms), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
}

TEST(ChildTest, EndedChildIsHeldUntilTheHandleGoesAndThenReaped) {
  pid_t pid = 0;
  {
    auto child = Child::Start(Sh("exit 0"));
    ASSERT_TRUE(child) << child.error().message();
    pid = child->pid();
    auto st = child->Wait();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Success());
    // Held: the group number stays this child's, so a late kill of the group cannot reach a stranger.
    EXPECT_EQ(ProcState(pid), 'Z');
  }
  // With the handle gone the zombie has been waited for, so its /proc entry has disappeared too.
  EXPECT_EQ(ProcState(pid), 0);
}

TEST(ChildTest, DestroyingARunningChildKillsAndReapsIt) {
  pid_t pid = 0;
  {
    // exec puts sleep in the shell's place, so the pid is that of the sleep and no second process
    // is left over.
    auto child = Child::Start(Sh("exec sleep 300"));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // Checked without a waiting loop: the kill and the reaping must both be over when the destructor
  // returns. A kill alone would leave 'Z' here.
  EXPECT_EQ(ProcState(pid), 0);
}

TEST(ChildTest, ChildSeesOnlyItsStandardStreams) {
  // A descriptor this process opened without close-on-exec must still not reach the child.
  UniqueFd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky);
  auto child = Child::Start(Sh("exec sleep 300"));
  ASSERT_TRUE(child);
  std::set<std::string> fds;
  // The child has exec'd sleep once its /proc entry names it.
  // Bounded generously: a loaded machine can take seconds to get there.
  for (int i = 0; i < 2000 && testing::ReadFileOrEmpty(fmt::format("/proc/{}/comm", child->pid())) != "sleep\n"; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(testing::ReadFileOrEmpty(fmt::format("/proc/{}/comm", child->pid())), "sleep\n");
  // sleep briefly holds descriptors of its own while it starts (locale files); a leaked one would stay for good.
  std::string targets;
  for (int i = 0; i < 2000; ++i) {
    // Both are cleared on each pass, so only the latest snapshot is judged.
    fds.clear();
    targets.clear();
    for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", child->pid()))) {
      fds.insert(e.path().filename().string());
      // A descriptor may close between the listing and this call; with an error code that gives an
      // empty target instead of an exception.
      std::error_code ec;
      targets += e.path().filename().string() + "->" + std::filesystem::read_symlink(e.path(), ec).string() + " ";
    }
    if (fds.size() == 3) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << targets;
}

TEST(ChildTest, OwnProcessGroupForPipesAndOwnSessionOnATerminal) {
  for (bool pty : {false, true}) {
    auto o = Sh("exec sleep 300");
    o.Pty = pty;
    auto child = Child::Start(o);
    ASSERT_TRUE(child) << child.error().message();
    // Read without waiting, so group and session must be in place by the time Start returns.
    auto [pgrp, sid] = GroupAndSession(child->pid());
    EXPECT_EQ(pgrp, child->pid()) << pty;
    // With pipes the child leads a group but stays in this process's session. A controlling
    // terminal belongs to a session, so with a pseudo-terminal the child must lead one of its own.
    EXPECT_EQ(sid == child->pid(), pty);
  }
}

TEST(ChildTest, NewSessionHasNoTerminalAndTheContextStillEndsIt) {
  // Opening /dev/tty fails without a controlling terminal. The subshell is needed because a failed
  // redirection on the special built-in ':' ends a non-interactive shell.
  auto o = Sh("exec 2>/dev/null; (: </dev/tty) && echo tty || echo none; exec sleep 300");
  o.NewSession = true;
  auto ctx = Context::WithCancel(Context::Background());
  o.Context = ctx;
  auto child = Child::Start(o);
  ASSERT_TRUE(child) << child.error().message();
  auto [pgrp, sid] = GroupAndSession(child->pid());
  EXPECT_EQ(pgrp, child->pid());
  EXPECT_EQ(sid, child->pid());
  UniqueFd out = child->TakeStdout();
  char buf[16] = {};
  EXPECT_EQ(::read(out.get(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "none\n");
  ctx.Cancel();
  auto st = child->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Signal, SIGKILL);
}

TEST(RunChildTest, OutputLimitKeepsHeadAndTailWhileReading) {
  // A limit of 10 keeps five bytes at each end: the 11 bytes "0123456789X" become "01234", the
  // marker and "6789X". Exactly 10 bytes pass uncut, 0 means no limit, and each stream is measured
  // on its own, so 10 and 2 bytes together cut nothing.
  struct Case {
    std::string script;
    size_t limit;
    std::string out, err;
  } cases[] = {
      {"printf 0123456789; printf ab >&2", 10, "0123456789", "ab"},
      {"printf 0123456789X; printf abc >&2", 10, "01234[cut]6789X", "abc"},
      {"printf 0123456789X", 0, "0123456789X", ""},
      // Far more than the limit, in many reads: only the ends stay.
      {"printf head; head -c 3000000 /dev/zero | tr '\\0' x; printf tail", 8, "head[cut]tail", ""},
  };
  for (const auto& c : cases) {
    auto o = Sh(c.script);
    o.OutputLimit = c.limit;
    o.OutputMarker = "[cut]";
    auto r = RunChild(Context::Background(), o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Out, c.out) << c.script;
    EXPECT_EQ(r->Err, c.err) << c.script;
  }
}

TEST(ChildTest, PseudoTerminalIsTheControllingTerminalAndCarriesInput) {
  auto o = Sh("test -t 0 && test -t 1 && test -t 2 && echo tty; stty size; read x; echo \"got $x\"; "
              "exec 0</dev/tty && echo controlling");
  o.Pty = true;
  o.PtySize = {30, 100};
  auto child = Child::Start(o);
  ASSERT_TRUE(child) << child.error().message();
  UniqueFd master = child->TakePty();
  ASSERT_TRUE(master);
  // Written without waiting for the script: the terminal holds the line until `read x` asks for
  // it.
  ASSERT_EQ(::write(master.get(), "hello\n", 6), 6);
  std::string got;
  char buf[4096];
  ssize_t n;
  // Reading ends with EIO once the child has closed the terminal.
  while ((n = ::read(master.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  // The terminal turns each line feed into "\r\n" on output. It can also echo the input, so the
  // text is searched for each piece and not compared as a whole.
  EXPECT_NE(got.find("tty\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("30 100\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("got hello\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("controlling\r\n"), std::string::npos) << got;
  auto st = child->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
}

TEST(ChildTest, ChildGetsDefaultSignalActionsWhateverThisProcessIgnores) {
  // Unlike a handler, an ignored signal stays ignored across exec, so the child would inherit this
  // unless it is reset.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, `yes` would complain of a broken pipe instead of ending quietly.
  auto r = RunChild(Context::Background(), Sh("yes | head -n 1"));
  // Restored before the assertions, because a failing ASSERT leaves the function and later tests
  // would then run with SIGPIPE ignored.
  std::signal(SIGPIPE, old);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Out, "y\n");
  EXPECT_EQ(r->Err, "");
}

TEST(LookPathTest, FindsExecutablesOnAbsolutePathEntriesOnly) {
  TempDir dir;
  std::string tool = dir.Write("bin/tool", "#!/bin/sh\n");
  ::chmod(tool.c_str(), 0755);
  dir.Write("bin/plain", "not executable\n");
  // Three entries: a relative one, an empty one between the two colons, and the absolute directory
  // that holds the files.
  testing::ScopedEnv path("PATH", "relative/bin::" + dir.Join("bin"));
  auto found = LookPath("tool");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, tool);
  // The file exists in the searched directory but lacks the execute permission, which counts as
  // not found.
  auto missing = LookPath("plain");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kExecutableNotFound));
  // A name with a slash skips the PATH search and comes back unchanged.
  EXPECT_EQ(LookPath("./x/y").value_or(""), "./x/y");
}

}  // namespace
}  // namespace skarnolith::platform
