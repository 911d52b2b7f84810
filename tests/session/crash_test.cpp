#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "session_test_support.h"

namespace skarnolith::session {
namespace {

using testing::SessionHome;

// Version i of the session: its history holds i, and it carries i % 5 extra messages, so a file mixing two
// versions shows.
SessionSnapshot Version(uint64_t i) {
  SessionSnapshot s = testing::Snapshot("crash", "/w", i);
  s.History = {std::to_string(i)};
  std::string body(64 * 1024, 'm');
  for (uint64_t k = 0; k < 4 + i % 5; ++k) {
    s.BedrockMessages.push_back(fmt::format(R"({{"role":"user","content":[{{"text":"{} {}"}}]}})", k, body));
  }
  return s;
}

void ExpectWholeVersion(const platform::Result<SessionSnapshot>& s) {
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->History.size(), 1u);
  uint64_t i = std::stoull(s->History[0]);
  EXPECT_EQ(s->UpdatedAtUnix, i);
  EXPECT_EQ(s->BedrockMessages.size(), 2 + 4 + i % 5);
}

// Kills the saving child on every way out of the test.
struct Child {
  pid_t pid = -1;
  ~Child() { Stop(); }
  int Stop() {
    if (pid <= 0) return -1;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
};

TEST(SessionCrashSafety, SaverKilledMidWriteLeavesAWholeFile) {
  SessionHome home;
  ASSERT_TRUE(Write(Version(0)));
  for (int round = 0; round < 4; ++round) {
    Child child;
    child.pid = ::fork();
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Saves versions back to back until killed (bounded in case nobody does).
      for (uint64_t i = 1; i < 100000; ++i) {
        if (!Write(Version(i))) ::_exit(2);
      }
      ::_exit(0);
    }
    // Every file observed while the child saves is one whole version.
    for (int look = 0; look < 20 + round * 7; ++look) ExpectWholeVersion(Load("crash"));
    int status = child.Stop();
    EXPECT_TRUE(WIFSIGNALED(status)) << "the saver ended before it was killed: " << status;
    ExpectWholeVersion(Load("crash"));
  }
  // Temporary files of interrupted saves may remain; they never show in a listing.
  auto rows = List(true, "");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].SessionID, "crash");
}

}  // namespace
}  // namespace skarnolith::session
