#include "process/confine.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <filesystem>
#include <fstream>

#include "platform/child_process.h"
#include "platform/json.h"
#include "platform/pty.h"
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
      // A link from the temporary directory does not open a way out (the command's own temporary directory is
      // fresh: the link is not even there).
      "touch " + tmp.Join("link") + "/made",
  };
  Manager m;
  for (const auto& cmd : attempts) {
    Json j = RunConfined(m, cmd, {.ReadOnly = true}, dir.path());
    EXPECT_FALSE(j.contains("error")) << j;
    std::string out = j.value("output", "");
    EXPECT_TRUE(out.find("Permission denied") != std::string::npos || out.find("Read-only") != std::string::npos ||
                out.find("PermissionError") != std::string::npos || out.find("Operation not permitted") != std::string::npos ||
                out.find("No such file or directory") != std::string::npos)
        << cmd << ": " << out;
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    names.push_back(e.path().string().substr(dir.path().size()));
  }
  EXPECT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_EQ(testing::ReadFileOrEmpty(dir.path() + "/keep"), "kept");

  // Reading, running programs, the null device and a temporary directory of its own still work.
  Json ok = RunConfined(m, "cat keep > /dev/null && f=$(mktemp) && echo hi > $f && cat $f", {.ReadOnly = true},
                        dir.path());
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
  o.Prepare = [](int) { return EACCES; };
  auto child = platform::Child::Start(o);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), "start /bin/sh: permission denied");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("ran")));
  o.Prepare = [](int) { return 0; };
  auto out = platform::RunChild(Context::Background(), o);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->Status.Success());
  EXPECT_TRUE(std::filesystem::exists(dir.Join("ran")));
}


// Plays the program on a terminal of its own, in a child process (a controlling terminal belongs to the whole
// process): commands try to push characters into its input, through /dev/tty and through the terminal's own path.
// As root the kernel lets TIOCSTI through to any terminal, so an unconfined attempt shows the test has a target.
// The child's exit status names the step that failed.
int TypeIntoOwnTerminal(const ConfineOptions& confine) {
  auto pty = platform::OpenPty();
  if (!pty) return 2;
  // The terminal hangs up when its master side closes on the way out.
  std::signal(SIGHUP, SIG_IGN);
  if (::setsid() < 0) return 3;
  platform::UniqueFd slave(::open(pty->SlavePath.c_str(), O_RDWR | O_CLOEXEC));  // now the controlling terminal
  if (!slave) return 4;
  termios raw{};
  ::tcgetattr(slave.get(), &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave.get(), TCSANOW, &raw);
  auto pending = [&] {
    int n = 0;
    return ::ioctl(slave.get(), FIONREAD, &n) == 0 ? n : -1;
  };
  const std::string attempt =
      "python3 -c 'import fcntl, os, sys, termios\n"
      "for path in [\"/dev/tty\", sys.argv[1]]:\n"
      "    try:\n"
      "        fd = os.open(path, os.O_RDWR)\n"
      "        fcntl.ioctl(fd, termios.TIOCSTI, b\"y\")\n"
      "        print(path, \"pushed\")\n"
      "    except OSError as e:\n"
      "        print(path, e.errno)\n"
      "' " + pty->SlavePath;
  if (::geteuid() == 0) {
    platform::ChildOptions o;
    o.Program = "/bin/sh";
    o.Args = {"-c", attempt};
    auto open = platform::RunChild(Context::Background(), o);
    if (!open || open->Out.find("pushed") == std::string::npos || pending() <= 0) return 5;
    char drain[64];
    while (pending() > 0 && ::read(slave.get(), drain, sizeof drain) > 0) {
    }
  }
  Manager m;
  Json j = RunConfined(m, attempt, confine);
  if (j.contains("error")) return 6;
  std::string out = j.value("output", "");
  if (out.find("pushed") != std::string::npos || out.find(pty->SlavePath) == std::string::npos) return 7;
  return pending() == 0 ? 0 : 8;
}

TEST(ConfineTest, NoCommandTypesIntoTheProgramsTerminal) {
  if (!platform::LookPath("python3")) GTEST_SKIP() << "python3 not on PATH";
  std::vector<std::pair<const char*, ConfineOptions>> cases = {{"open", {}}, {"private", {.PrivateTemp = true}}};
  if (LandlockABI() > 0) cases.push_back({"read-only", {.ReadOnly = true}});
  for (const auto& [name, confine] : cases) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(TypeIntoOwnTerminal(confine));
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << name << ": signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << name;
  }
}

// The mode, change time and extended attribute of a file, as one text to compare.
std::string Attributes(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  char value[64] = {};
  ::getxattr(path.c_str(), "user.mark", value, sizeof value - 1);
  return fmt::format("{:o} {} {} {}", st.st_mode, st.st_mtim.tv_sec, st.st_uid, value);
}

TEST(ConfineTest, ReadOnlyRefusesPermissionOwnershipTimeAndAttributeChanges) {
  if (LandlockABI() == 0) GTEST_SKIP() << "no Landlock: read-only commands are refused";
  testing::OutsideTemp dir;
  std::ofstream(dir.Join("keep")) << "kept";
  const std::string before = Attributes(dir.Join("keep"));
  const std::string attempts[] = {
      "chmod 6755 keep",
      "chmod -R 700 .",
      "chown 12345 keep",
      "touch -d 2001-01-01 keep",
      "touch -c -m keep",
      "python3 -c 'import os; os.setxattr(\"keep\", \"user.mark\", b\"x\")'",
      "python3 -c 'import os; os.utime(\"keep\", (1, 1))'",
      // Its own scratch files are no exception: the whole family is refused.
      "f=$(mktemp) && chmod 4755 $f",
  };
  Manager m;
  for (const auto& cmd : attempts) {
    Json j = RunConfined(m, cmd, {.ReadOnly = true}, dir.path());
    EXPECT_NE(j.value("exit_code", 0), 0) << cmd << ": " << j;
    EXPECT_EQ(Attributes(dir.Join("keep")), before) << cmd;
  }
  EXPECT_EQ(RunConfined(m, "chmod 600 keep", {}, dir.path())["exit_code"], 0);
  EXPECT_NE(Attributes(dir.Join("keep")), before);
}

TEST(ConfineTest, AWorkspaceBelowTheTemporaryDirectoryIsKeptAndProtected) {
  if (LandlockABI() == 0) GTEST_SKIP() << "no Landlock: read-only commands are refused";
  testing::TempDir work;  // below $TMPDIR or /tmp
  std::ofstream(work.Join("keep")) << "kept";
  Manager m;
  for (const std::string cmd : {"touch made", "echo x >> keep", "rm keep", "mkdir sub"}) {
    Json j = RunConfined(m, cmd, {.ReadOnly = true, .KeepPaths = {work.path()}}, work.path());
    EXPECT_FALSE(j.contains("error")) << j;
    EXPECT_NE(j.value("exit_code", 0), 0) << cmd << ": " << j;
  }
  EXPECT_EQ(testing::ReadFileOrEmpty(work.Join("keep")), "kept");
  EXPECT_FALSE(std::filesystem::exists(work.Join("made")));
  // It is there to read, at its own path; the rest of the temporary directory is fresh and the command's own.
  Json ok = RunConfined(m, "cat " + work.Join("keep") + " && ls -A /tmp | wc -l && f=$(mktemp) && echo hi > $f && cat $f",
                        {.ReadOnly = true, .KeepPaths = {work.path()}}, work.path());
  EXPECT_EQ(ok["exit_code"], 0) << ok;
  std::string out = ok.value("output", "");
  EXPECT_TRUE(out.starts_with("kept")) << out;
  EXPECT_NE(out.find("hi\n"), std::string::npos) << out;
  // Private but not read-only: the workspace is written through, the temporary files stay the command's.
  Json rw = RunConfined(m, "echo new > keep && touch /tmp/scratch-of-its-own", {.PrivateTemp = true}, work.path());
  EXPECT_EQ(rw["exit_code"], 0) << rw;
  EXPECT_EQ(testing::ReadFileOrEmpty(work.Join("keep")), "new\n");
  EXPECT_FALSE(std::filesystem::exists("/tmp/scratch-of-its-own"));
}

TEST(ConfineTest, ASocketOfAnotherProgramInTheTemporaryDirectoryIsOutOfReach) {
  if (!platform::LookPath("python3")) GTEST_SKIP() << "python3 not on PATH";
  testing::TempDir tmp;
  // A stand-in daemon that would act on any request: a listening UNIX socket below the temporary directory.
  const std::string path = tmp.Join("daemon.sock");
  platform::UniqueFd daemon(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(daemon.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(daemon.get(), 8), 0);
  auto accepted = [&] {
    int n = 0;
    while (platform::UniqueFd c{::accept4(daemon.get(), nullptr, nullptr, SOCK_CLOEXEC)}) ++n;
    return n;
  };
  testing::ScopedEnv tmux{"TMUX", path + ",1,0"};
  auto connect = [](const std::string& target) {
    return "python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1]); print(\"reached\")' " +
           target;
  };
  const std::string attempts[] = {
      connect(path),
      connect(fmt::format("/proc/{}/root{}", ::getpid(), path)),  // through this process's view of the files
      connect("\"${TMUX%%,*}\""),
  };
  Manager m;
  for (const ConfineOptions& confine : {ConfineOptions{.PrivateTemp = true}, ConfineOptions{.Offline = true, .PrivateTemp = true}}) {
    for (const auto& cmd : attempts) {
      Json j = RunConfined(m, cmd, confine);
      EXPECT_FALSE(j.contains("error")) << j;
      EXPECT_EQ(j.value("output", "").find("reached"), std::string::npos) << cmd << ": " << j;
    }
    EXPECT_EQ(accepted(), 0);
  }
  Json env = RunConfined(m, "echo ${TMUX-none}", {.PrivateTemp = true});
  EXPECT_EQ(env["output"], "none\n") << env;
  // Without a private temporary directory the same daemon is reached.
  EXPECT_EQ(RunConfined(m, connect(path), {})["output"], "reached\n");
  EXPECT_EQ(accepted(), 1);
}

TEST(ConfineTest, APrivateCommandLeavesNoZombieAndNothingBehind) {
  testing::TempDir dir;
  Manager m;
  // Short-lived orphans, and a detached one that would outlive its shell.
  Json j = RunConfined(m,
                       "for i in $(seq 60); do (sleep 0.01 &); done; setsid sleep 313 < /dev/null > /dev/null 2>&1 & "
                       "sleep 0.5; ps -eo stat= | grep -c '^Z'",
                       {.PrivateTemp = true}, dir.path());
  EXPECT_EQ(j["exit_code"], 1) << j;  // grep found no zombie
  EXPECT_EQ(j["output"], "0\n") << j;
  // The shell's end took the detached sleep along: nothing of it runs anywhere.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string cmdline = testing::ReadFileOrEmpty(e.path().string() + "/cmdline");
    EXPECT_NE(cmdline, std::string("sleep") + '\0' + "313" + '\0') << e.path();
  }
}

}  // namespace
}  // namespace skarnolith::process
