/*
 * Checks how a path is made canonical and then judged against the roots of a policy, using real
 * directories and symbolic links in a temporary tree. CanonicalMissing follows links and tolerates
 * a missing tail, ResolveCandidate adds the workspace's own path forms, EnsureAllowed compares a
 * finished path with the roots, and ResolvePath joins these steps. Resolution has to come before
 * the check, because a link or `..` could otherwise make an outside path look like an inside one.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "security/paths.h"
#include "support/test_support.h"

namespace skarnolith::security {
namespace {

using skarnolith::testing::TempDir;
using namespace std::string_literals;

// tmp/
//   ws/            the workspace: src/a.txt, .git/config, sub/.git/x, out-link -> ../outside
//   ws-other/      a sibling whose name begins with the workspace's
//   outside/secret
//   link-ws -> ws
//   loop -> loop
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Write("ws/src/a.txt", "a");
    tmp_.Write("ws/.git/config", "");
    tmp_.Write("ws/sub/.git/x", "");
    tmp_.Write("ws-other/b.txt", "b");
    tmp_.Write("outside/secret", "s");
    // The target of a relative link is read from the directory that holds the link, so
    // `../outside` in `ws` leads to `outside` beside it.
    ASSERT_EQ(::symlink("../outside", J("ws/out-link").c_str()), 0);
    ASSERT_EQ(::symlink(J("ws").c_str(), J("link-ws").c_str()), 0);
    ASSERT_EQ(::symlink("loop", J("loop").c_str()), 0);
    ws_ = J("ws");
    policy_.WorkspaceRoot = ws_;
    // `outside/docs` is readable but not writable, which lets the tests tell the two lists apart.
    // It is never created, so a root need not exist.
    policy_.ReadRoots = {ws_, J("outside/docs")};
    policy_.WritableRoots = {ws_};
  }
  // Joins text only and resolves nothing. Expected values built with it equal canonical results
  // only while the temporary directory's own path contains no link.
  std::string J(const std::string& rel) const { return tmp_.Join(rel); }

  TempDir tmp_;
  std::string ws_;
  Policy policy_;
};

TEST_F(PathsTest, CanonicalMissingKeepsMissingTailUnderRealLocation) {
  struct Case {
    std::string path, want;
  };
  // The part that exists is resolved and the missing names are appended to it:
  // `link-ws/new/file.txt` becomes `ws/new/file.txt`. This gives a file that is yet to be created
  // a definite location.
  const Case cases[] = {
      {J("ws/new/dir/file.txt"), J("ws/new/dir/file.txt")},
      {J("link-ws/new/file.txt"), J("ws/new/file.txt")},
      {J("link-ws"), J("ws")},
      {J("link-ws/src/a.txt"), J("ws/src/a.txt")},
      {J("ws/src/..//src/./a.txt/"), J("ws/src/a.txt")},
      {J("ws/out-link/new.txt"), J("outside/new.txt")},
      {J("ws/../ws-other"), J("ws-other")},
      {"/", "/"},
      {"/skarnolith-missing-top/a/b", "/skarnolith-missing-top/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = CanonicalMissing(c.path);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(PathsTest, CanonicalMissingFollowsLinkChains) {
  ASSERT_EQ(::symlink("link-b", J("link-a").c_str()), 0);
  ASSERT_EQ(::symlink("ws/./src/", J("link-b").c_str()), 0);
  // From `ws/sub`, two steps up reach the top, then `ws/out-link` leads to `outside`, and `..`
  // from there is the top again, so the link ends at `ws-other`. Cancelling `out-link/..` as text
  // would give `ws/ws-other` instead.
  ASSERT_EQ(::symlink("../../ws/out-link/../ws-other", J("ws/sub/back").c_str()), 0);
  ASSERT_EQ(::symlink("src/a.txt", J("ws/file-link").c_str()), 0);
  ASSERT_EQ(::symlink("../nowhere/x", J("ws/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("mutual-b", J("mutual-a").c_str()), 0);
  ASSERT_EQ(::symlink("mutual-a", J("mutual-b").c_str()), 0);
  // Chains of links one after the other: the kernel follows up to 40 in one walk.
  ::mkdir(J("chain").c_str(), 0700);
  // Each link points to the one before it and the first points to `ws`, so `chain/30` takes 30
  // steps and stays within the limit, while `chain/50` takes 50 and exceeds it.
  for (int i = 1; i <= 50; ++i) {
    std::string prev = i == 1 ? J("ws") : J("chain/" + std::to_string(i - 1));
    ASSERT_EQ(::symlink(prev.c_str(), J("chain/" + std::to_string(i)).c_str()), 0);
  }

  struct Case {
    std::string path, want;  // want: the canonical path, or "error: <text>"
  };
  // A link whose target is missing is an error, unlike an ordinary missing name, which is kept as
  // part of the tail. Going below a link to a regular file fails as well.
  const Case cases[] = {
      {J("link-a/a.txt"), J("ws/src/a.txt")},
      {J("link-a/new/x"), J("ws/src/new/x")},
      {J("ws/sub/back/b.txt"), J("ws-other/b.txt")},
      {J("ws/file-link"), J("ws/src/a.txt")},
      {J("chain/30/src"), J("ws/src")},
      {J("ws/file-link/x"), "error: not a directory"},
      {J("ws/dangling"), "error: no such file or directory"},
      {J("ws/dangling/more"), "error: no such file or directory"},
      {J("mutual-a/x"), "error: too many levels of symbolic links"},
      {J("chain/50/src"), "error: too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = CanonicalMissing(c.path);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got.has_value()) << *got;
      // The prefix `error: ` has 7 characters. The rest is only searched for, so the message may
      // carry other text around it.
      EXPECT_NE(got.error().message().find(c.want.substr(7)), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(PathsTest, CanonicalMissingRelativeToCurrentDirectory) {
  auto cwd = platform::CurrentDir();
  ASSERT_TRUE(cwd.has_value());
  // The working directory belongs to the whole process. Both results are therefore collected first
  // and the old directory restored before any assertion on them can leave the test. The directory
  // is entered through a link, yet `..` must lead to the real parent, `ws`.
  ASSERT_EQ(::chdir(J("link-ws/src").c_str()), 0);
  auto got = CanonicalMissing("../new.txt");
  auto here = CanonicalMissing("");
  ASSERT_EQ(::chdir(cwd->c_str()), 0);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, J("ws/new.txt"));
  ASSERT_TRUE(here.has_value());
  EXPECT_EQ(*here, J("ws/src"));
}

TEST_F(PathsTest, CanonicalMissingReturnsSystemErrors) {
  struct Case {
    std::string path, want;
  };
  // These failures must not be taken for a missing tail. A name of 300 characters exceeds the
  // usual limit of 255, and a NUL would cut the path short in a system call, so the path is
  // refused as an invalid argument.
  const Case cases[] = {
      {J("loop"), "too many levels of symbolic links"},
      {J("loop/new.txt"), "too many levels of symbolic links"},
      {J("ws/src/a.txt/new.txt"), "not a directory"},
      {J("ws/") + std::string(300, 'n') + "/x", "file name too long"},
      {J("ws/a\0b"s), "invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = CanonicalMissing(c.path);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
  }
}

TEST_F(PathsTest, CanonicalMissingUnreadableDirectory) {
  tmp_.Write("locked/inner/f", "");
  // Mode 0711 lets other users pass through the temporary directory, which the unprivileged child
  // below needs. Without it the child could be refused here and never reach `locked`.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(J("locked").c_str(), 0), 0);
  // Success returns 0, so a path that resolves by mistake fails the comparison with EACCES as
  // well.
  auto errno_of = [&] {
    auto got = CanonicalMissing(J("locked/inner/new"));
    return got.has_value() ? 0 : got.error().Errno();
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(errno_of(), EACCES);
    return;
  }
  // Permission bits do not bind the superuser: look from a child process running as an unprivileged user.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group has to change first, since the process may no longer do so once it has given up
    // the superuser's identity. Exit code 2 marks a failed switch and 1 a wrong result. `_exit`
    // skips the exit handlers and destructors copied from the parent, which still needs its test
    // state.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(errno_of() == EACCES ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PathsTest, ResolveCandidate) {
  struct Case {
    std::string path, want;
  };
  // `/workspace` is an alias for the workspace root, but only as a whole component, so
  // `/workspacex` is left alone. Blank paths mean the root, and relative ones start there. Outside
  // results are returned without complaint, because judging them is left to EnsureAllowed.
  const Case cases[] = {
      {"", ws_},
      {" \t", ws_},
      {".", ws_},
      {"/workspace", ws_},
      {"/workspace/a/b.txt", ws_ + "/a/b.txt"},
      {"/workspace/../outside/secret", J("outside/secret")},
      {"src/../src/a.txt", ws_ + "/src/a.txt"},
      {"out-link/secret", J("outside/secret")},
      {J("link-ws/x"), ws_ + "/x"},
      {"/workspacex", "/workspacex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ResolveCandidate(c.path, policy_);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(PathsTest, EnsureAllowed) {
  const std::string outside = "is outside the allowed workspace roots";
  const std::string protect = "is inside a protected subpath and remains read-only";
  struct Case {
    std::string path;
    bool write;
    std::string error;  // empty: allowed
  };
  // Roots are compared by whole components, so neither `ws-other` nor `outside/docsx` falls under
  // a root whose name it begins with. `.git` and `.skarnolith` are protected only directly below a
  // writable root and only against writing: `sub/.git/x` and `.gitignore` may be written.
  const Case cases[] = {
      {ws_, false, ""},
      {ws_, true, ""},
      {ws_ + "/src/a.txt", true, ""},
      {J("ws-other"), false, outside},
      {J("ws-other/b.txt"), true, outside},
      {tmp_.path(), false, outside},
      {J("outside/docs/x"), false, ""},
      {J("outside/docs/x"), true, outside},
      {J("outside/docsx"), false, outside},
      {ws_ + "/.git", false, ""},
      {ws_ + "/.git", true, protect},
      {ws_ + "/.git/config", true, protect},
      {ws_ + "/.skarnolith/state", true, protect},
      {ws_ + "/.gitignore", true, ""},
      {ws_ + "/sub/.git/x", true, ""},
      {"ws", false, outside},  // not absolute
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.write ? " (write)" : " (read)"));
    auto got = EnsureAllowed(c.path, c.write, policy_);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.path);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "path `" + c.path + "` " + c.error);
    }
  }
}

TEST_F(PathsTest, RootsStoredThroughLinksAreCanonicalised) {
  Policy p = policy_;
  p.ReadRoots = {J("link-ws")};
  // The second root runs into a link loop and cannot be resolved; having it in the list must not
  // spoil the match with the first.
  p.WritableRoots = {J("link-ws"), J("loop/x")};
  EXPECT_TRUE(EnsureAllowed(ws_ + "/src/a.txt", false, p).has_value());
  EXPECT_TRUE(EnsureAllowed(ws_ + "/src/a.txt", true, p).has_value());
  // The protected names must be looked up below the resolved root. Compared with `link-ws/.git`,
  // this path would not be recognised as protected.
  auto git = EnsureAllowed(ws_ + "/.git/config", true, p);
  ASSERT_FALSE(git.has_value());
  EXPECT_NE(git.error().message().find("protected subpath"), std::string::npos);
}

TEST_F(PathsTest, YoloRootProtectsOnlyTopLevelNames) {
  Policy p = policy_;
  p.ReadRoots = {"/"};
  p.WritableRoots = {"/"};
  // Protection follows the writable root, not the workspace. With `/` as that root only `/.git`
  // and `/.skarnolith` are covered, so the workspace's own `.git` can be written.
  EXPECT_TRUE(EnsureAllowed(ws_ + "/.git/config", true, p).has_value());
  EXPECT_TRUE(EnsureAllowed(J("outside/secret"), true, p).has_value());
  EXPECT_FALSE(EnsureAllowed("/.git/x", true, p).has_value());
  EXPECT_FALSE(EnsureAllowed("/.skarnolith", true, p).has_value());
}

TEST_F(PathsTest, ResolvePathJudgesLinkTargets) {
  // A link inside the workspace that points outside is judged where it points.
  auto secret = ResolvePath("out-link/secret", false, policy_);
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error().message(), "path `" + J("outside/secret") + "` is outside the allowed workspace roots");

  auto write = ResolvePath("/workspace/src/new.txt", true, policy_);
  ASSERT_TRUE(write.has_value()) << write.error().message();
  EXPECT_EQ(*write, ws_ + "/src/new.txt");

  // The `..` is resolved before the check, so going through `src` does not hide that the path ends
  // up in `.git`.
  auto git = ResolvePath("src/../.git/hooks/pre-commit", true, policy_);
  ASSERT_FALSE(git.has_value());
  EXPECT_NE(git.error().message().find("protected subpath"), std::string::npos);

  auto loop = ResolvePath(J("loop"), false, policy_);
  ASSERT_FALSE(loop.has_value());
  // The system error number survives ResolvePath, so a caller can tell a path that failed to
  // resolve from one the policy refused.
  EXPECT_EQ(loop.error().Errno(), ELOOP);
}

}  // namespace
}  // namespace skarnolith::security
