#include "process/descendants.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/child_process.h"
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

}  // namespace
}  // namespace skarnolith::process
