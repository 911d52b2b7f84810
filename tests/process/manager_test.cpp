/*
 * Runs real shell commands through a process session Manager and checks the JSON reports that come
 * back. A typical test builds options with Cmd, starts a session with Exec and parses the report,
 * then feeds or polls the session through Write. Each report carries only output not reported
 * before, so tests that poll append every piece to one gathered string. A new Manager numbers its
 * sessions from 1, which lets tests pass literal numbers to Write and Stop. Whether a process has
 * really ended is read from /proc, with bounded waits because a killed process disappears a little
 * later.
 */
#include "process/manager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/child_process.h"
#include "platform/json.h"
#include "platform/random.h"
#include "support/test_support.h"

namespace skarnolith::process {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Json;
using testing::TempDir;

// The 30-second default yield lets a short command finish while Exec waits, so its first report is
// already the final one. Tests that need a session still running pass a yield shorter than the
// command, such as 100ms or 1ms.
ExecOptions Cmd(std::string command, Duration yield = 30s) {
  ExecOptions o;
  o.Command = std::move(command);
  o.Shell = "/bin/sh";
  o.Yield = yield;
  return o;
}

// A failed call or malformed JSON is recorded as a non-fatal failure and yields an empty object,
// so a polling loop can go on and the test still fails with the cause shown.
Json Parse(const platform::Result<std::string>& r) {
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return Json::object();
  }
  auto j = platform::ParseJSON(*r);
  if (!j) {
    ADD_FAILURE() << *r;
    return Json::object();
  }
  return *j;
}

std::string Output(const Json& j) { return j.value("output", std::string()); }

// Polls a session (bounded) until the output gathered across its reports holds want, or it has ended.
Json PollUntil(Manager& m, int32_t id, std::string_view want, std::string& gathered) {
  // The search runs after each poll, so at least one Write happens even if want is already in
  // gathered. Callers pass in the output of the first report, which lets a match span two reports.
  // After 100 fruitless polls the last report is returned as it is, so the caller has to check for
  // itself what was reached.
  Json j = Json::object();
  for (int i = 0; i < 100; ++i) {
    j = Parse(m.Write(Context::Background(), id, "", 100ms, 0));
    gathered += Output(j);
    if (gathered.find(want) != std::string::npos || j.contains("exit_code")) break;
  }
  return j;
}

// The wanted text starts with a control byte that the commands here do not print, so only an
// exit_code or the poll limit stops the loop.
Json PollUntilEnded(Manager& m, int32_t id, std::string& gathered) { return PollUntil(m, id, "\x01never", gathered); }

// The state letter follows the command name, which stands in parentheses and may itself contain
// spaces or parentheses. Searching for the last ')' copes with that: "42 (a) b) S 1" gives 'S'. A
// result of 0 means the stat file was gone, unreadable or too short.
char ProcState(pid_t pid) {
  std::string stat = testing::ReadFileOrEmpty(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Waits (bounded) until pid no longer runs; a zombie left to another parent counts as ended.
bool EndsSoon(pid_t pid) {
  auto running = [&] {
    char s = ProcState(pid);
    return s != 0 && s != 'Z' && s != 'X';
  };
  // The bound is 1000 waits of 10ms, about ten seconds. The state is read once more afterwards, so
  // the answer reflects the process as it is on return.
  for (int i = 0; i < 1000 && running(); ++i) std::this_thread::sleep_for(10ms);
  return !running();
}

// The count includes the descriptor the directory iterator itself holds open. That adds one to
// every call, so two counts can be compared directly.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Printable bytes without line breaks that differ from position to position.
std::string Pattern(size_t n) {
  std::string s(n, 'a');
  // Without the i / 251 term the letters would repeat every 26 bytes, and a piece shifted by a
  // multiple of 26 would look right. With it, position 251 holds 'q' (1758 % 26 = 16) instead of
  // 'p'.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(ManagerTest, ThreeMiBInOneGoKeepsTheFirstAndLastHalfMiB) {
  TempDir dir;
  const std::string data = Pattern(3 << 20);
  dir.Write("big", data);
  Manager m;
  auto o = Cmd("cat big");
  o.Workdir = dir.path();
  // A bound of 1048576 tokens is far above what is kept, so only the session's own buffer limit
  // drops bytes. Of 3145728 bytes the first and last 524288 remain, which leaves 1048576 kept and
  // 2097152 omitted.
  o.MaxTokens = 1 << 20;
  Json j = Parse(m.Exec(Context::Background(), o));
  EXPECT_EQ(j["exit_code"], 0);
  EXPECT_EQ(j["omitted_byte_count"], 2097152);
  EXPECT_EQ(j["original_byte_count"], 1048576);
  EXPECT_TRUE(Output(j) == data.substr(0, 524288) + data.substr(data.size() - 524288));
}

TEST(ManagerTest, ReportKeepsTheNewestBytesWithinTheTokenBound) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string replacement = "\xEF\xBF\xBD";
  const std::string digits = Pattern(100);
  // Ten tokens keep 40 bytes, so 100 printed bytes are cut at offset 60. In the second case the
  // euro sign occupies offsets 59 to 61, so the cut leaves its last two bytes in front of the 38
  // letters. A bound of 0 does not mean an empty report: the third case comes back whole.
  struct Case {
    std::string printed;
    int64_t maxTokens;
    std::string want;
  } cases[] = {
      {digits, 10, digits.substr(60)},
      // The cut falls inside a three-byte character: its two remaining bytes become one replacement character.
      {std::string(59, 'a') + euro + std::string(38, 'b'), 10, replacement + std::string(38, 'b')},
      {"\xFF\xFEok", 0, replacement + replacement + "ok"},  // not UTF-8, not cut
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("out", c.printed);
    Manager m;
    auto o = Cmd("cat out");
    o.Workdir = dir.path();
    o.MaxTokens = c.maxTokens;
    Json j = Parse(m.Exec(Context::Background(), o));
    EXPECT_EQ(Output(j), c.want);
    // This counts the bytes the command printed, before the token cut and before invalid bytes are
    // replaced. The last case prints 4 bytes although its reported text takes 8.
    EXPECT_EQ(j["original_byte_count"], c.printed.size());
  }
}

TEST(ManagerTest, FastExitReportsEveryMemberOfAnEndedSession) {
  TempDir dir;
  Manager m;
  // The one-second yield outlasts the 0.05-second sleep, so Exec itself returns the final report
  // and no session number is handed out.
  auto o = Cmd("sleep 0.05; echo hi; exit 3", 1s);
  o.DisplayCommand = "shown";
  o.Workdir = dir.path();
  auto text = m.Exec(Context::Background(), o);
  Json j = Parse(text);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["exit_code"], 3);
  EXPECT_EQ(j["running"], false);
  EXPECT_TRUE(j["session_id"].is_null());
  EXPECT_EQ(j["output"], "hi\n");
  EXPECT_EQ(j["tty"], false);
  EXPECT_EQ(j["command"], "shown");
  EXPECT_EQ(j["resolved_workdir"], dir.path());
  EXPECT_EQ(j["original_byte_count"], 3);
  EXPECT_EQ(j["omitted_byte_count"], 0);
  EXPECT_TRUE(platform::IsUUIDText(j.value("chunk_id", std::string())));
  // The members checked above are the complete set, so one that is added to or dropped from the
  // report fails here.
  EXPECT_EQ(j.size(), 11u);
  EXPECT_EQ(text->rfind("{\"chunk_id\":", 0), 0u) << *text;  // members in ascending key order
}

TEST(ManagerTest, RunningSessionIsPolledUntilItEndsAndEachByteIsReportedOnce) {
  Manager m;
  // The yield runs out during the sleep, so the report comes from a live session: it has a number
  // and no exit_code, and ok is true although nothing has succeeded yet.
  Json first = Parse(m.Exec(Context::Background(), Cmd("echo one; sleep 1; echo two", 100ms)));
  ASSERT_EQ(first["running"], true);
  ASSERT_TRUE(first["session_id"].is_number());
  EXPECT_FALSE(first.contains("exit_code"));
  EXPECT_EQ(first["ok"], true);
  int32_t id = first["session_id"];

  // A session without a terminal refuses characters while it runs. The refusal is an error of this
  // call alone; the poll below still sees the command end normally.
  auto refused = m.Write(Context::Background(), id, "x", 0ns, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "stdin is closed for this session; rerun exec_command with tty=true to keep stdin open");

  // No yield: the five-second poll ends with the command.
  Json second = Parse(m.Write(Context::Background(), id, "", 0ns, 0));
  EXPECT_EQ(second["exit_code"], 0);
  EXPECT_EQ(second["running"], false);
  // Joining the two outputs leaves it open which report each line fell into, while still catching
  // a byte that is lost or reported twice.
  EXPECT_EQ(Output(first) + Output(second), "one\ntwo\n");

  // An ended session stays reportable, with nothing new; characters for it are not an error.
  Json third = Parse(m.Write(Context::Background(), id, "late", 0ns, 0));
  EXPECT_EQ(third["exit_code"], 0);
  EXPECT_EQ(third["ok"], true);
  EXPECT_EQ(Output(third), "");
}

TEST(ManagerTest, FailuresRecordNoSession) {
  Manager m;
  struct Case {
    ExecOptions opts;
    std::string want;
  } cases[] = {
      {Cmd(""), "missing required string argument: cmd"},
      {[] {
         auto o = Cmd("true");
         o.Shell = "/no/such/shell";
         return o;
       }(),
       "start /no/such/shell: no such file or directory"},
      {[] {
         auto o = Cmd("true");
         o.Workdir = "/no/such/dir";
         return o;
       }(),
       "chdir /no/such/dir: no such file or directory"},
  };
  for (const auto& c : cases) {
    // Each case has to fail inside Exec with an error rather than return a report. The empty List
    // and the zero from StopAll then show that no half-started session was left behind.
    auto r = m.Exec(Context::Background(), c.opts);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto unknown = m.Write(Context::Background(), 999, "", 0ns, 0);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown exec session 999");
  EXPECT_TRUE(m.List().empty());
  EXPECT_EQ(m.StopAll(), 0);
}

TEST(ManagerTest, ShellIsTheOptionElseShellVariableElseBinSh) {
  TempDir dir;
  // The stub prints its own path and each argument followed by '|', which shows the shell chosen
  // and the flags it got without running the command. Where /bin/sh is expected instead, the
  // command really runs and prints the shell's name from $0.
  std::string stub = dir.Write("stub-shell", "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\"\n");
  std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  struct Case {
    std::string shell;
    std::optional<std::string> shell_variable;
    bool login;
    std::string want;
  } cases[] = {
      {stub, std::nullopt, false, stub + "|-c|printf %s \"$0\"|"},
      {stub, "/bin/false", true, stub + "|-lc|printf %s \"$0\"|"},
      {"", stub, false, stub + "|-c|printf %s \"$0\"|"},
      {"", "", false, "/bin/sh"},
      {"", std::nullopt, false, "/bin/sh"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv shell_variable("SHELL", c.shell_variable);
    Manager m;
    auto o = Cmd("printf %s \"$0\"");
    o.Shell = c.shell;
    o.Login = c.login;
    EXPECT_EQ(Output(Parse(m.Exec(Context::Background(), o))), c.want);
  }
}

TEST(ManagerTest, EnvironmentIsTheWholeListAndTheDirectoryIsKept) {
  TempDir dir;
  Manager m;
  auto o = Cmd("echo \"$ONLY:$HOME\"; pwd -P");
  // The list replaces the inherited environment instead of adding to it: HOME is not in it, so
  // $HOME expands to nothing and the first line is "1:".
  o.Env = {"ONLY=1", "PATH=/usr/bin:/bin"};
  o.Workdir = dir.path();
  Json j = Parse(m.Exec(Context::Background(), o));
  // pwd -P prints the path with symbolic links resolved, so it is compared with the canonical
  // form. The report repeats the directory as it was given.
  EXPECT_EQ(Output(j), "1:\n" + std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(j["resolved_workdir"], dir.path());
}

TEST(ManagerTest, TerminalSessionIsAnsweredThroughWrite) {
  Manager m;
  auto o = Cmd("printf 'name? '; read n; echo \"hello $n\"", 100ms);
  o.TTY = true;
  Json j = Parse(m.Exec(Context::Background(), o));
  EXPECT_EQ(j["tty"], true);
  ASSERT_EQ(j["running"], true);
  int32_t id = j["session_id"];
  std::string gathered = Output(j);
  // The answer is sent only after the prompt has appeared, so its echo comes after the prompt. The
  // terminal turns each outgoing newline into "\r\n", which is why the expected text below
  // contains "\r".
  PollUntil(m, id, "name? ", gathered);
  ASSERT_NE(gathered.find("name? "), std::string::npos) << gathered;
  gathered += Output(Parse(m.Write(Context::Background(), id, "bob\n", 0ns, 0)));
  Json end = PollUntilEnded(m, id, gathered);
  EXPECT_EQ(end["exit_code"], 0);
  // The terminal echoes the answer, then the program greets.
  EXPECT_NE(gathered.find("bob\r\nhello bob\r\n"), std::string::npos) << gathered;
}

TEST(ManagerTest, PythonReadEvalLoopOnATerminal) {
  if (!platform::LookPath("python3")) GTEST_SKIP() << "python3 not on PATH";
  Manager m;
  auto o = Cmd("exec python3 -q", 100ms);
  o.TTY = true;
  // Env is the whole environment of the command, so PATH and HOME have to be copied over by hand.
  // A variable that is unset here is passed on as empty.
  auto variable = [](const char* name) {
    const char* v = std::getenv(name);
    return fmt::format("{}={}", name, v != nullptr ? v : "");
  };
  // The last two entries keep Python on its plain line-based prompt, without the escape sequences
  // that would break the text matches below.
  o.Env = {variable("PATH"), variable("HOME"), "TERM=dumb", "PYTHON_BASIC_REPL=1"};
  Json j = Parse(m.Exec(Context::Background(), o));
  ASSERT_EQ(j["running"], true);
  int32_t id = j["session_id"];
  std::string gathered = Output(j);
  PollUntil(m, id, ">>> ", gathered);
  ASSERT_NE(gathered.find(">>> "), std::string::npos) << gathered;
  // The terminal echoes "print(6 * 7)", which does not contain 42, so after this reset a match can
  // only come from the evaluated result.
  gathered.clear();
  gathered += Output(Parse(m.Write(Context::Background(), id, "print(6 * 7)\n", 0ns, 0)));
  PollUntil(m, id, "42\r\n", gathered);
  EXPECT_NE(gathered.find("42\r\n"), std::string::npos) << gathered;
  gathered += Output(Parse(m.Write(Context::Background(), id, "raise SystemExit(4)\n", 0ns, 0)));
  EXPECT_EQ(PollUntilEnded(m, id, gathered)["exit_code"], 4);
}

TEST(ManagerTest, SixtyFourLiveSessionsRefuseTheNextUntilOneEnds) {
  Manager m;
  // This session gets a terminal so that it can be ended later with an end-of-input character. The
  // loop below adds 63 more, which makes 64.
  auto cat = Cmd("cat", 1ms);
  cat.TTY = true;
  Json first = Parse(m.Exec(Context::Background(), cat));
  int32_t cat_id = first["session_id"];
  for (int i = 1; i < 64; ++i) {
    Json j = Parse(m.Exec(Context::Background(), Cmd("exec sleep 300", 1ms)));
    ASSERT_EQ(j["running"], true) << i;
  }
  auto rows = m.List();
  ASSERT_EQ(rows.size(), 64u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.TTY, row.ID == cat_id);
    EXPECT_EQ(row.Command, row.ID == cat_id ? "cat" : "exec sleep 300");
    // A session cannot have been idle for longer than it has been running.
    EXPECT_GE(row.RunningFor, row.IdleFor);
  }

  auto refused = m.Exec(Context::Background(), Cmd("true"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "too many background terminal sessions are still running");

  // End of input on the terminal ends cat; the next Exec prunes it and has room.
  std::string gathered = Output(Parse(m.Write(Context::Background(), cat_id, "\x04", 0ns, 0)));
  ASSERT_EQ(PollUntilEnded(m, cat_id, gathered)["exit_code"], 0);
  EXPECT_EQ(Parse(m.Exec(Context::Background(), Cmd("true")))["exit_code"], 0);
  // The count is the 63 sleeping sessions plus the finished "true", whose record stays until it is
  // pruned or stopped.
  EXPECT_EQ(m.StopAll(), 64);
}

TEST(ManagerTest, StopAllCountsEndedSessionsAndNumbersKeepGrowing) {
  Manager m;
  std::vector<pid_t> pids;
  for (int32_t want_id : {1, 2}) {
    Json j = Parse(m.Exec(Context::Background(), Cmd("echo $$; exec sleep 300", 1ms)));
    ASSERT_EQ(j["session_id"], want_id);
    std::string gathered = Output(j);
    // Waiting for the newline ensures the whole number has arrived before it is parsed. Because
    // exec replaces the shell, the printed $$ is also the process id of the sleep.
    PollUntil(m, want_id, "\n", gathered);
    pids.push_back(std::stoi(gathered));
  }
  EXPECT_EQ(Parse(m.Exec(Context::Background(), Cmd("true")))["exit_code"], 0);  // session 3, ended
  EXPECT_EQ(m.StopAll(), 3);
  for (pid_t pid : pids) EXPECT_TRUE(EndsSoon(pid)) << pid;

  EXPECT_EQ(Parse(m.Exec(Context::Background(), Cmd("true")))["exit_code"], 0);  // session 4, ended
  EXPECT_TRUE(m.Stop(4));
  // The first Stop removed the record, ended or not, so the number is now unknown. It is not
  // reused either: the next session is 5.
  EXPECT_FALSE(m.Stop(4));
  EXPECT_EQ(Parse(m.Exec(Context::Background(), Cmd("exec sleep 300", 1ms)))["session_id"], 5);
  EXPECT_EQ(m.StopAll(), 1);
}

TEST(ManagerTest, StopLeavesNoBackgroundGrandchild) {
  for (std::string command : {"sleep 300 & echo $!; wait",  // the shell still waits for it
                              "sleep 300 & echo $!"}) {     // the shell has ended, the grandchild holds the pipes
    Manager m;
    Json j = Parse(m.Exec(Context::Background(), Cmd(command, 100ms)));
    std::string gathered = Output(j);
    PollUntil(m, 1, "\n", gathered);
    // The number comes from $!, so it names the background sleep and not the shell. Ending the
    // shell alone would leave that process running and fail the check.
    pid_t grandchild = std::stoi(gathered);
    EXPECT_TRUE(m.Stop(1));
    EXPECT_TRUE(EndsSoon(grandchild)) << command;
  }
}

TEST(ManagerTest, SessionOutlivesTheContextOfTheCallThatStartedIt) {
  // A session that answered with its number belongs to the manager: the end of the turn that started it, or of a
  // later poll, leaves it running.
  Manager m;
  auto ctx = Context::WithCancel(Context::Background());
  auto o = Cmd("cat", 100ms);
  o.TTY = true;
  Json j = Parse(m.Exec(ctx, o));
  ASSERT_EQ(j["session_id"], 1);
  ctx.Cancel();
  auto poll = Context::WithCancel(Context::Background());
  poll.Cancel();
  // A poll under a canceled context fails as a call, but the session and its output must survive
  // it.
  EXPECT_FALSE(m.Write(poll, 1, "", 100ms, 0));
  std::string gathered = Output(Parse(m.Write(Context::Background(), 1, "still here\n", 100ms, 0)));
  // The line is expected twice, once as the terminal's echo and once as the copy cat prints.
  j = PollUntil(m, 1, "still here\r\nstill here", gathered);
  EXPECT_NE(gathered.find("still here\r\nstill here"), std::string::npos) << gathered;
  EXPECT_FALSE(j.contains("exit_code"));
  EXPECT_EQ(m.List().size(), 1u);
}

TEST(ManagerTest, EndOfTheContextWhileExecWaitsStopsTheNewCommand) {
  // The command the interrupted call was waiting on is killed with its group; the session stays reportable.
  TempDir dir;
  const std::string pidfile = dir.path() + "/pid";
  Manager m;
  auto ctx = Context::WithCancel(Context::Background());
  // The cancel waits for a complete line in the pid file, so the background sleep already exists
  // and Exec is still within its 30-second yield.
  std::jthread interrupt([&] {
    for (int i = 0; i < 1000 && testing::ReadFileOrEmpty(pidfile).find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ctx.Cancel();
  });
  auto r = m.Exec(ctx, Cmd("sleep 300 & echo $! > " + pidfile + "; wait"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  std::string gathered;
  // Exec returned an error instead of a session number, yet the session is still recorded as 1. A
  // killed command reports the exit code -1.
  EXPECT_EQ(PollUntilEnded(m, 1, gathered)["exit_code"], -1);
  std::string pid = testing::ReadFileOrEmpty(pidfile);
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(EndsSoon(std::stoi(pid)));
}

TEST(ManagerTest, StopFromAnotherTaskEndsAWaitingExec) {
  Manager m;
  std::optional<platform::Result<std::string>> report;
  // With the longest possible yield, Exec does not come back on its own while the sleep runs, so a
  // prompt return is the work of Stop.
  std::jthread tool([&] { report = m.Exec(Context::Background(), Cmd("exec sleep 300", Duration::max())); });
  // Stop would find nothing if it ran before the other thread had registered the session, so the
  // test waits up to five seconds for it to be listed.
  for (int i = 0; i < 500 && m.List().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(m.Stop(1));
  // The report is written by the other thread and may be read only after the join.
  tool.join();
  Json j = Parse(*report);
  EXPECT_EQ(j["exit_code"], -1);
  EXPECT_EQ(j["ok"], false);
}

TEST(ManagerTest, HundredSessionsLeaveNoDescriptorsAndNoUnreapedChildren) {
  const size_t before = OpenDescriptors();
  {
    Manager m;
    for (int i = 0; i < 100; ++i) {
      auto o = Cmd("echo x");
      // Every tenth session uses a terminal, so the descriptor count covers both pipes and
      // terminals.
      o.TTY = i % 10 == 0;
      ASSERT_EQ(Parse(m.Exec(Context::Background(), o))["exit_code"], 0) << i;
    }
    EXPECT_EQ(m.StopAll(), 1);  // the last one; every earlier one was pruned by the next Exec
  }
  EXPECT_EQ(OpenDescriptors(), before);
  siginfo_t info{};
  // waitid fails with ECHILD only if this process has no children at all; a zombie or a running
  // child would make it return 0. WNOHANG keeps it from blocking and WNOWAIT from reaping what it
  // finds.
  EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace skarnolith::process
