/*
 * Checks the base layer that other code builds on: errors, contexts, files, identifiers, flags and
 * libraries loaded at run time. Errors gain text in front as they are wrapped but keep their
 * identity and system code. Contexts pass their end down to the contexts made from them and run
 * registered callbacks, whose registration object decides how long they stay attached. The file,
 * flag and library tests look at failures as closely as at success, since callers rely on the
 * exact message or on nothing being left behind.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/context.h"
#include "platform/crypto.h"
#include "platform/dynamic_library.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/flags.h"
#include "platform/random.h"
#include "support/test_support.h"

namespace skarnolith::platform {
namespace {

using testing::TempDir;

// Errors are given its address, so it has static storage and outlives each of them.
constexpr ErrorId kConflict{"conflict"};

TEST(Error, WrapKeepsIdentityAndErrno) {
  Error base("ref changed", &kConflict);
  // The innermost text stays last: "ref changed" first gains "update refs/heads/main: " and then
  // "push origin: " in front.
  Error wrapped = Wrapf(base.Wrap("update refs/heads/main"), "push {}", "origin");
  EXPECT_EQ(wrapped.message(), "push origin: update refs/heads/main: ref changed");
  EXPECT_TRUE(wrapped.Is(kConflict));
  EXPECT_FALSE(Error("other").Is(kConflict));
  Error sys = Error::Sys(ENOENT, "open /x").Wrap("load");
  EXPECT_EQ(sys.message(), "load: open /x: no such file or directory");
  EXPECT_TRUE(sys.IsNotExist());
  EXPECT_EQ(fmt::format("{}", sys), sys.message());
}

TEST(Context, CancelPropagatesAndDeadlinesExpire) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  bool fired = false;
  // The registration must be kept in a variable, because dropping it unregisters the callback.
  auto reg = child.OnDone([&] { fired = true; });
  EXPECT_FALSE(child.Done());
  parent.Cancel();
  // No wait is needed: the callback has run by the time Cancel on the parent returns.
  EXPECT_TRUE(fired);
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->message(), "context canceled");
  EXPECT_TRUE(child.Err()->Is(kCanceled));

  Context timed = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  EXPECT_FALSE(timed.Sleep(std::chrono::seconds(30)));  // the deadline ends the sleep
  ASSERT_TRUE(timed.Err());
  EXPECT_EQ(timed.Err()->message(), "context deadline exceeded");
  // A context made from one that has already ended is ended from the start, and it carries the
  // parent's reason, not "context canceled".
  Context under = Context::WithCancel(timed);
  EXPECT_EQ(under.Err()->message(), "context deadline exceeded");

  // A deadline wakes a thread blocked in Wait, and an unregistered callback never runs.
  Context waited = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(10));
  bool late = false;
  {
    auto r = waited.OnDone([&] { late = true; });
  }
  std::thread t([&] { waited.Wait(); });
  t.join();
  EXPECT_FALSE(late);
  EXPECT_FALSE(Context::Background().Done());
  // The background context is shared by all callers, so cancelling it must have no effect.
  Context::Background().Cancel();
  EXPECT_FALSE(Context::Background().Done());
}

// Unregistering waits for a callback already running on another thread, so that it cannot outlive what it uses;
// a callback may unregister itself without waiting for itself.
TEST(Context, ResetWaitsForARunningCallback) {
  Context ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> started = false;
  std::atomic<bool> finished = false;
  auto reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  // Cancel needs its own thread, so that Reset below can be called while the callback is still
  // running.
  std::thread canceller([&] { ctx.Cancel(); });
  while (!started) std::this_thread::yield();
  // The callback has started and is in its 50 ms sleep. If Reset did not wait for it, finished
  // would still be false on the next line.
  reg.Reset();
  EXPECT_TRUE(finished);
  canceller.join();

  Context self = Context::WithCancel(Context::Background());
  // Declared ahead of the assignment so that the callback can capture it by reference and reset
  // it.
  DoneRegistration own;
  bool ran = false;
  own = self.OnDone([&] {
    // Waiting here would block for good, since the callback would be waiting for its own end.
    own.Reset();
    ran = true;
  });
  self.Cancel();
  EXPECT_TRUE(ran);
}

TEST(Files, AtomicWriteReplacesAndCleansUp) {
  TempDir dir;
  std::string target = dir.Join("f.json");
  ASSERT_TRUE(AtomicWriteFile(target, "one", {.Mode = 0600}));
  ASSERT_TRUE(AtomicWriteFile(target, "two", {.Mode = 0600}));
  EXPECT_EQ(*ReadFile(target), "two");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A failed rename (the target is a directory) leaves no temporary file behind.
  std::filesystem::create_directory(dir.Join("d"));
  // The target d/x is made a directory with an entry of its own, so a file cannot be renamed over
  // it.
  std::filesystem::create_directory(dir.Join("d/x"));
  std::filesystem::create_directory(dir.Join("d/x/y"));
  EXPECT_FALSE(AtomicWriteFile(dir.Join("d/x"), "data"));
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.Join("d"))) {
    (void)e;
    ++entries;
  }
  // Just x itself; a temporary file left next to the target would make it 2.
  EXPECT_EQ(entries, 1u);
  auto missing = ReadFile(dir.Join("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST(Files, PathHelpers) {
  // Doubled slashes and "." drop out, and ".." takes "c" away with it.
  EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  // The first ".." cancels "a"; the second has nothing left to cancel and must stay in a relative
  // path. At the root, as above, it is dropped instead.
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  testing::ScopedEnv home("HOME", "/home/tester");
  EXPECT_EQ(*HomeDir(), "/home/tester");
}

TEST(Random, UuidV4Form) {
  std::string a = NewUUID(), b = NewUUID();
  EXPECT_NE(a, b);
  ASSERT_TRUE(IsUUIDText(a));
  // Index 14 is the first digit of the third group, which holds the version; index 19 opens the
  // fourth group, whose top bits 10 allow only 8, 9, a or b.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_EQ(a, [&] { std::string l = a; for (char& c : l) c = static_cast<char>(std::tolower(c)); return l; }());
  EXPECT_FALSE(IsUUIDText("not-a-uuid"));
}

TEST(Flags, ConventionalOptionSyntax) {
  // Parsing stops at the first argument that is no flag, so "-name b" after "x" stays in the rest.
  // "--" also stops it and is dropped, while a lone "-" is an ordinary argument and is kept. A
  // string flag takes the next argument even if that looks like a flag; a boolean takes a value
  // only after "=".
  struct Case {
    std::vector<std::string> args;
    std::string name, region;
    bool force;
    std::vector<std::string> rest;
    std::string err;
  } cases[] = {
      {{"-name", "a", "--region=eu", "-force", "x", "-name", "b"}, "a", "eu", true, {"x", "-name", "b"}, ""},
      {{"--name=", "--", "-force"}, "", "", false, {"-force"}, ""},
      {{"-force=false", "-name", "-force"}, "-force", "", false, {}, ""},
      {{"-force=maybe"}, "", "", false, {}, "invalid boolean value \"maybe\" for -force: parse error"},
      {{"-name"}, "", "", false, {}, "flag needs an argument: -name"},
      {{"-nope"}, "", "", false, {}, "flag provided but not defined: -nope"},
      {{"---x"}, "", "", false, {}, "bad flag syntax: ---x"},
      {{"-", "-force"}, "", "", false, {"-", "-force"}, ""},
  };
  for (const auto& c : cases) {
    std::string name, region;
    bool force = false;
    FlagSet fs("login");
    fs.SetOutput(nullptr);
    fs.String("name", &name, "the `NAME`");
    fs.String("region", &region, "region");
    fs.Bool("force", &force, "force it");
    auto st = fs.Parse(c.args);
    if (!c.err.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
      // After an error the values are not compared, as a failed parse promises nothing about them.
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(region, c.region);
    EXPECT_EQ(force, c.force);
    EXPECT_EQ(fs.Args(), c.rest);
  }
  std::string def = "us-east-1";
  bool b = false;
  int64_t n = 0;
  FlagSet fs("board");
  fs.SetOutput(nullptr);
  fs.String("region", &def, "AWS region");
  fs.Bool("v", &b, "verbose");
  fs.Int("limit", &n, "how many");
  // The listing is sorted by name and not by order of registration. A default is the value the
  // variable held beforehand, and the zero of limit and the false of v are not shown.
  EXPECT_EQ(fs.Defaults(),
            "  -limit int\n    \thow many\n  -region string\n    \tAWS region (default \"us-east-1\")\n  -v\tverbose\n");
  // Asking for help is reported as an error with an identity of its own, so a caller can tell it
  // from a mistyped flag.
  auto help = fs.Parse({"-h"});
  ASSERT_FALSE(help);
  EXPECT_TRUE(help.error().Is(kFlagHelp));
}

// libcurl and libcrypto are loaded on first use: what could not be loaded or bound is named.
TEST(DynamicLibrary, NamesWhatCouldNotBeLoadedOrBound) {
  auto absent = OpenLibrary("libskarnolith-absent.so.9", "libabsent");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().message().starts_with("load libabsent: ")) << absent.error().message();
  EXPECT_NE(absent.error().message().find("libskarnolith-absent.so.9"), std::string::npos);

  auto libc = OpenLibrary("libc.so.6", "the C library");
  ASSERT_TRUE(libc) << libc.error().message();
  size_t (*length)(const char*) = nullptr;
  int (*first)() = nullptr;
  int (*second)() = nullptr;
  std::string missing;
  // A found symbol sets the pointer and leaves missing alone, so one string can serve a whole
  // series of bindings and be checked once at the end.
  BindSymbol(*libc, "strlen", length, missing);
  BindSymbol(*libc, "skarnolith_absent_first", first, missing);
  BindSymbol(*libc, "skarnolith_absent_second", second, missing);
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
  EXPECT_EQ(first, nullptr);
  // The first failure is kept and the second does not overwrite it.
  EXPECT_EQ(missing, "skarnolith_absent_first");
  // The loaded libcrypto hashes as it should (known answers).
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace skarnolith::platform
