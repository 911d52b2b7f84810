#include "process/descendants.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/child_process.h"
#include "process/confine.h"
#include "process/manager.h"
#include "support/test_support.h"

namespace skarnolith::process {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until the file holds a line, and reads the number on it.
pid_t PidFrom(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    std::string text = testing::ReadFileOrEmpty(path);
    if (text.find('\n') != std::string::npos) return std::stoi(text);
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// Plays the program in a child process of its own (being a subreaper changes the whole process): detached commands
// stay its descendants, and ending them leaves none, the one that ignores SIGTERM included. The child's exit status
// names the step that failed.
int AdoptAndEnd(const testing::TempDir& dir) {
  if (!BecomeSubreaper()) return 2;
  platform::ChildOptions o;
  o.Program = "/bin/sh";
  o.Args = {"-c", "setsid sh -c 'echo $$ > a; exec sleep 300' < /dev/null > /dev/null 2>&1 &"
                  "setsid -f sh -c 'trap \"\" TERM; echo $$ > b; exec sleep 300' < /dev/null > /dev/null 2>&1"};
  o.Dir = dir.path();
  auto out = platform::RunChild(platform::Context::Background(), o);
  if (!out || !out->Status.Success()) return 3;
  std::vector<pid_t> pids = {PidFrom(dir.Join("a")), PidFrom(dir.Join("b"))};
  auto found = Descendants();
  for (pid_t p : pids) {
    if (p <= 0 || std::find(found.begin(), found.end(), p) == found.end()) return 4;
  }
  if (EndDescendants(100ms) < pids.size()) return 5;
  if (!Descendants().empty()) return 6;
  for (pid_t p : pids) {
    if (std::filesystem::exists("/proc/" + std::to_string(p))) return 7;
  }
  return 0;
}

TEST(DescendantsTest, DetachedCommandsAreAdoptedAndEndedAtExit) {
  testing::TempDir dir;
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(AdoptAndEnd(dir));
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DescendantsTest, ASessionShellDiesWithAKilledProgram) {
  // The program, played by a child process, is killed outright while its session's shell runs.
  testing::TempDir dir;
  pid_t program = ::fork();
  if (program == 0) {
    Manager m;
    ExecOptions o;
    o.Command = "echo $$ > " + dir.Join("shell") + "; exec sleep 300";
    o.Shell = "/bin/sh";
    o.Yield = 100ms;
    if (!m.Exec(platform::Context::Background(), o) || PidFrom(dir.Join("shell")) <= 0) ::_exit(2);
    ::raise(SIGKILL);
  }
  ASSERT_GT(program, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  pid_t shell = PidFrom(dir.Join("shell"));
  ASSERT_GT(shell, 0);
  auto running = [&] {
    std::string stat = testing::ReadFileOrEmpty("/proc/" + std::to_string(shell) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  for (int i = 0; i < 1000 && running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running());
}


// Whether a process runs `sleep <seconds>` anywhere on the machine (the durations below are used nowhere else).
bool SleepRuns(const char* seconds) {
  std::string want = std::string("sleep") + '\0' + seconds + '\0';
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string stat = testing::ReadFileOrEmpty(e.path().string() + "/stat");
    size_t close = stat.rfind(')');
    bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    if (!zombie && testing::ReadFileOrEmpty(e.path().string() + "/cmdline") == want) return true;
  }
  return false;
}

TEST(DescendantsTest, APrivateSessionTakesWhatItDetachedAlongWithAKilledProgram) {
  std::string why;
  if (!PrivateTempAvailable(&why)) GTEST_SKIP() << why;
  testing::TempDir dir;
  pid_t program = ::fork();
  if (program == 0) {
    Manager m;
    ExecOptions o;
    o.Command = "setsid sleep 317 < /dev/null > /dev/null 2>&1 & touch " + dir.Join("started") + "; exec sleep 318";
    o.Shell = "/bin/sh";
    o.Yield = 100ms;
    o.Confine.PrivateTemp = true;
    o.Confine.KeepPaths = {dir.path()};
    if (!m.Exec(platform::Context::Background(), o)) ::_exit(2);
    for (int i = 0; i < 500 && !std::filesystem::exists(dir.Join("started")); ++i) std::this_thread::sleep_for(10ms);
    ::raise(SIGKILL);
  }
  ASSERT_GT(program, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_TRUE(std::filesystem::exists(dir.Join("started")));
  for (int i = 0; i < 1000 && (SleepRuns("317") || SleepRuns("318")); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(SleepRuns("317"));
  EXPECT_FALSE(SleepRuns("318"));
}

// Plays the program as a subreaper, in a child process of its own: the orphans a command leaves and that end while
// it runs are reaped by the time its report comes back. The child's exit status names the step that failed.
int OrphansLeaveNoZombie() {
  if (!BecomeSubreaper()) return 2;
  {
    Manager m;
    ExecOptions o;
    o.Command = "for i in $(seq 60); do (sleep 0.01 &); done; sleep 0.5";
    o.Shell = "/bin/sh";
    o.Yield = 30s;
    if (!m.Exec(platform::Context::Background(), o)) return 3;
  }  // the session's own shell is reaped with it
  size_t zombies = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream list(testing::ReadFileOrEmpty(t.path().string() + "/children"));
    for (pid_t p; list >> p;) {
      std::string stat = testing::ReadFileOrEmpty("/proc/" + std::to_string(p) + "/stat");
      size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') ++zombies;
    }
  }
  return zombies == 0 ? 0 : 4;
}

TEST(DescendantsTest, ShortLivedOrphansLeaveNoZombie) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(OrphansLeaveNoZombie());
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace skarnolith::process
