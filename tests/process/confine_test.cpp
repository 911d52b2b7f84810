#include "process/confine.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/child_process.h"
#include "platform/json.h"
#include "process/manager.h"
#include "support/confine_support.h"
#include "support/test_support.h"

namespace skarnolith::process {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Json;

Json RunConfined(Manager& m, const std::string& command, ConfineOptions confine, const std::string& dir = "") {
  ExecOptions o;
  o.Command = command;
  o.Shell = "/bin/bash";
  o.Yield = 30s;
  o.Workdir = dir;
  o.Confine = confine;
  auto r = m.Exec(Context::Background(), o);
  if (!r) return Json{{"error", r.error().message()}};
  return *platform::ParseJSON(*r);
}

TEST(ConfineTest, ReadOnlyLeavesEverythingButTemporaryAndDevicesUnchanged) {
  if (LandlockABI() == 0) {
    // Without Landlock a read-only command is refused, never run unconfined.
    Manager m;
    testing::OutsideTemp dir;
    Json j = RunConfined(m, "touch made", {.ReadOnly = true}, dir.path());
    EXPECT_NE(j.value("error", "").find("read-only confinement is unavailable"), std::string::npos) << j;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/made"));
    return;
  }
  testing::OutsideTemp dir;
  testing::TempDir tmp;
  testing::ScopedEnv tmpdir{"TMPDIR", std::nullopt};
  std::filesystem::create_directory(dir.path() + "/sub");
  std::filesystem::create_symlink(dir.path() + "/sub", tmp.Join("link"));
  {
    std::ofstream(dir.path() + "/keep") << "kept";
  }
  // Each of these gets past a text analysis; the kernel stops every one.
  const std::string attempts[] = {
      "touch made",
      "true & touch made; wait",
      "echo x > made",
      "echo x >> keep",
      ": > keep",
      "mkdir newdir",
      "rm keep",
      "mv keep moved",
      "ln -s keep made",
      "sed -i s/kept/gone/ keep",
      "python3 -c 'open(\"made\", \"w\").write(\"x\")'",
      "sh <<'EOF'\ntouch made\nEOF",
      "setsid -w sh -c 'touch made' < /dev/null",
      "touch " + tmp.Join("link") + "/made",  // a link from the temporary directory does not open a way out
  };
  Manager m;
  for (const auto& cmd : attempts) {
    Json j = RunConfined(m, cmd, {.ReadOnly = true}, dir.path());
    EXPECT_FALSE(j.contains("error")) << j;
    std::string out = j.value("output", "");
    EXPECT_TRUE(out.find("Permission denied") != std::string::npos || out.find("Read-only") != std::string::npos ||
                out.find("PermissionError") != std::string::npos || out.find("Operation not permitted") != std::string::npos)
        << cmd << ": " << out;
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    names.push_back(e.path().string().substr(dir.path().size()));
  }
  EXPECT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_EQ(testing::ReadFileOrEmpty(dir.path() + "/keep"), "kept");

  // Reading, running programs, the null device and the temporary directory still work.
  Json ok = RunConfined(m, "cat keep > /dev/null && echo hi > " + tmp.Join("scratch") + " && cat " + tmp.Join("scratch"),
                {.ReadOnly = true}, dir.path());
  EXPECT_EQ(ok["exit_code"], 0) << ok;
  EXPECT_EQ(ok["output"], "hi\n");
  // Unconfined, the same kind of command writes.
  EXPECT_EQ(RunConfined(m, "touch made", {}, dir.path())["exit_code"], 0);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/made"));
}

TEST(ConfineTest, OfflineCommandsReachOnlyTheirOwnLoopback) {
  testing::Listener outside;
  const std::string connect = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(outside.port());
  Manager m;
  std::string why;
  if (!NetworkIsolationAvailable(&why)) {
    Json j = RunConfined(m, connect, {.Offline = true});
    EXPECT_NE(j.value("error", "").find("network isolation is unavailable"), std::string::npos) << j;
    EXPECT_EQ(outside.Accepted(), 0);
    return;
  }
  for (const std::string& cmd : {connect, "setsid -w bash -c '" + connect + "'", "(" + connect + ") & wait $!"}) {
    Json j = RunConfined(m, cmd, {.Offline = true});
    EXPECT_NE(j.value("exit_code", 0), 0) << cmd << ": " << j;
    EXPECT_EQ(outside.Accepted(), 0) << cmd;
  }
  // Only a loopback interface, and it is up: a server inside the namespace answers its own client.
  Json dev = RunConfined(m, "tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '", {.Offline = true});
  EXPECT_EQ(dev["output"], "lo\n") << dev;
  if (platform::LookPath("python3")) {
    Json inner = RunConfined(m,
                     "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); s.listen(); "
                     "c=socket.create_connection(s.getsockname()); print(\"inside\")'",
                     {.Offline = true});
    EXPECT_EQ(inner["output"], "inside\n") << inner;
  }
  // Not confined: the connection arrives.
  EXPECT_EQ(RunConfined(m, connect, {})["exit_code"], 0);
  EXPECT_EQ(outside.Accepted(), 1);
}

TEST(ConfineTest, AFailedPreparationStartsNothing) {
  // The step runs in the child with its streams in place; its failure is the start's error, and nothing is left.
  testing::TempDir dir;
  platform::ChildOptions o;
  o.Program = "/bin/sh";
  o.Args = {"-c", "touch ran"};
  o.Dir = dir.path();
  o.Prepare = [] { return EACCES; };
  auto child = platform::Child::Start(o);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), "start /bin/sh: permission denied");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("ran")));
  o.Prepare = [] { return 0; };
  auto out = platform::RunChild(Context::Background(), o);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->Status.Success());
  EXPECT_TRUE(std::filesystem::exists(dir.Join("ran")));
}

}  // namespace
}  // namespace skarnolith::process
