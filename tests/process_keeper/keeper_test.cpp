// Commands started through the keeper, as the program starts them: this test program forks its keeper before any
// test runs, while it has one thread, the way main does.
#include "process/keeper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/json.h"
#include "process/manager.h"
#include "support/test_support.h"

namespace skarnolith::process {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Json;

class KeeperEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(StartKeeper()); }
  void TearDown() override { StopKeeper(); }
};
::testing::Environment* const kKeeper = ::testing::AddGlobalTestEnvironment(new KeeperEnvironment);

ExecOptions Command(const std::string& command, ConfineOptions confine = {}) {
  ExecOptions o;
  o.Command = command;
  o.Shell = "/bin/bash";
  o.Yield = 30s;
  o.Confine = confine;
  return o;
}

Json Exec(Manager& m, const ExecOptions& o) {
  auto r = m.Exec(Context::Background(), o);
  if (!r) return Json{{"error", r.error().message()}};
  return *platform::ParseJSON(*r);
}

// The keeper's process id: the parent of an unconfined command.
pid_t KeeperPid(Manager& m) {
  Json j = Exec(m, Command("echo $PPID"));
  return std::stoi(j["output"].get<std::string>());
}

// The children of pid that have ended and wait to be reaped.
int ZombieChildren(pid_t pid) {
  int zombies = 0;
  std::string children = testing::ReadFileOrEmpty(fmt::format("/proc/{}/task/{}/children", pid, pid));
  for (size_t at = 0; at < children.size();) {
    size_t end = children.find(' ', at);
    if (end == std::string::npos) end = children.size();
    std::string stat = testing::ReadFileOrEmpty(fmt::format("/proc/{}/stat", children.substr(at, end - at)));
    auto close = stat.rfind(')');
    if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z') ++zombies;
    at = end + 1;
  }
  return zombies;
}

TEST(KeeperTest, CommandsRunUnderTheKeeperAndReportAsTheyEndInEveryConfinement) {
  struct Case {
    const char* name;
    ConfineOptions confine;
  };
  const Case cases[] = {{"none", {}}, {"read-only", {.ReadOnly = true}}, {"offline", {.Offline = true, .PrivateTemp = true}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager m;
    Json j = Exec(m, Command("cat /proc/$PPID/comm; echo err >&2; exit 3", c.confine));
    EXPECT_EQ(j["exit_code"], 3) << j;
    std::string out = j["output"].get<std::string>();
    // Under a process namespace the parent is the namespace's first process instead.
    if (c.name == std::string("none")) {
      EXPECT_NE(out.find("skarnolith-keep\n"), std::string::npos) << out;
    }
    EXPECT_NE(out.find("err\n"), std::string::npos) << out;
    // A command that a signal ends has no exit status.
    j = Exec(m, Command("kill -KILL $$", c.confine));
    EXPECT_EQ(j["exit_code"], -1) << j;
  }
}

TEST(KeeperTest, ATerminalSessionIsFedAndReadThroughTheKeeper) {
  Manager m;
  ExecOptions o = Command("read line; echo got:$line");
  o.TTY = true;
  o.Yield = 200ms;
  Json j = Exec(m, o);
  ASSERT_EQ(j["running"], true) << j;
  auto w = m.Write(Context::Background(), j["session_id"].get<int32_t>(), "hello\n", 10s, 0);
  ASSERT_TRUE(w) << w.error().message();
  Json r = *platform::ParseJSON(*w);
  EXPECT_NE(r["output"].get<std::string>().find("got:hello"), std::string::npos) << r;
}

TEST(KeeperTest, AStartFailureIsReportedAsWithoutTheKeeper) {
  Manager m;
  ExecOptions o = Command("true");
  o.Shell = "/nonexistent/shell";
  Json j = Exec(m, o);
  EXPECT_EQ(j["error"], "start /nonexistent/shell: no such file or directory") << j;
}

TEST(KeeperTest, OrphansAreReapedAsTheyEnd) {
  pid_t keeper = 0;
  {
    Manager m;
    keeper = KeeperPid(m);
    Json j = Exec(m, Command("for i in $(seq 50); do (true &); done; echo made"));
    ASSERT_EQ(j["output"], "made\n") << j;
  }  // the manager lets its ended commands go: the keeper held them for it until now
  int zombies = 0;
  for (int i = 0; i < 200 && (zombies = ZombieChildren(keeper)) != 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(zombies, 0);
}

}  // namespace
}  // namespace skarnolith::process
