/*
 * Puts CredentialsCache in front of providers that count their calls, and checks when it reuses
 * credentials, when it fetches new ones and what callers see if that fails. The expiry tests drive
 * a clock held in a local variable, so hours pass without waiting. The two threaded tests use real
 * time and check that one refresh serves all callers, and that a waiting caller can still leave.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "aws/credentials.h"

namespace skarnolith::aws {
namespace {

using namespace std::chrono_literals;
using platform::Context;

// Hands out numbered credentials that live for `life`, counting the calls.
struct Issuer {
  // Keeps a pointer to the test's clock, so the clock must outlive the issuer and expiry times
  // follow its current value.
  explicit Issuer(SystemTime* n, std::chrono::seconds l = std::chrono::seconds(3600)) : life(l), now(n) {}
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::chrono::seconds life;
  SystemTime* now;

  // The provider refers back to this object, so the issuer must outlive every cache that uses it.
  ProviderPtr Provider() {
    return std::make_shared<FunctionCredentialsProvider>([this](const Context&) -> Result<Credentials> {
      // Failed calls use up a number too, so the number in a key tells how many calls came before
      // it.
      int n = ++calls;
      if (fail) return platform::Fail("issuer down");
      Credentials c;
      c.AccessKeyID = "AKID" + std::to_string(n);
      c.SecretAccessKey = "secret";
      c.Expires = *now + life;
      return c;
    });
  }
};

TEST(CredentialsCacheTest, RefreshesShortlyBeforeExpiry) {
  SystemTime now = std::chrono::system_clock::now();
  Issuer issuer(&now);
  CredentialsCache cache(issuer.Provider(), 300s, [&] { return now; });
  auto ctx = Context::Background();
  EXPECT_EQ(cache.Retrieve(ctx)->AccessKeyID, "AKID1");
  // Credentials live 3600 s, so with a 300 s window a refresh is due from 3300 s on: 3000 s is too
  // early, 3310 s is not.
  now += 3000s;  // ten minutes left: still good
  EXPECT_EQ(cache.Retrieve(ctx)->AccessKeyID, "AKID1");
  now += 310s;  // inside the five-minute window
  EXPECT_EQ(cache.Retrieve(ctx)->AccessKeyID, "AKID2");
  EXPECT_EQ(issuer.calls, 2);
}

TEST(CredentialsCacheTest, FailedRefreshKeepsUnexpiredCredentialsButNotExpiredOnes) {
  SystemTime now = std::chrono::system_clock::now();
  Issuer issuer(&now);
  CredentialsCache cache(issuer.Provider(), 300s, [&] { return now; });
  auto ctx = Context::Background();
  ASSERT_TRUE(cache.Retrieve(ctx).has_value());
  issuer.fail = true;
  now += 3500s;  // in the window, not expired
  auto kept = cache.Retrieve(ctx);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->AccessKeyID, "AKID1");
  now += 200s;  // expired
  auto gone = cache.Retrieve(ctx);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "issuer down");
  issuer.fail = false;
  // Call 1 succeeded, calls 2 and 3 failed, at 3500 s and 3700 s, so the next key is AKID4.
  EXPECT_EQ(cache.Retrieve(ctx)->AccessKeyID, "AKID4");
}

TEST(CredentialsCacheTest, ShortLivedCredentialsAreNotFetchedOnEveryCall) {
  SystemTime now = std::chrono::system_clock::now();
  Issuer issuer(&now, 120s);  // shorter than the window
  CredentialsCache cache(issuer.Provider(), 300s, [&] { return now; });
  auto ctx = Context::Background();
  ASSERT_TRUE(cache.Retrieve(ctx));
  // A life of 120 s is always inside the 300 s window. The cache waits for half the life instead:
  // it reuses at 30 s and fetches at 70 s.
  now += 30s;
  ASSERT_TRUE(cache.Retrieve(ctx));
  EXPECT_EQ(issuer.calls, 1);
  now += 40s;  // past half of the life
  ASSERT_TRUE(cache.Retrieve(ctx));
  EXPECT_EQ(issuer.calls, 2);
}

TEST(CredentialsCacheTest, ConcurrentCallersShareOneRefresh) {
  std::atomic<int> calls{0};
  auto slow = std::make_shared<FunctionCredentialsProvider>([&](const Context&) -> Result<Credentials> {
    ++calls;
    // Keeps the refresh open long enough for the other threads to arrive while it is still
    // running.
    std::this_thread::sleep_for(50ms);
    Credentials c;
    c.AccessKeyID = "AKID";
    c.SecretAccessKey = "secret";
    c.Expires = std::chrono::system_clock::now() + 1h;
    return c;
  });
  CredentialsCache cache(slow);
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (cache.Retrieve(Context::Background())) ++ok;
    });
  }
  // Destroying a jthread joins it, so the counts below are read after all eight callers have
  // finished.
  threads.clear();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(calls, 1);
}

TEST(CredentialsCacheTest, WaiterLeavesWhenItsContextEnds) {
  std::latch refreshing(1);
  std::atomic<bool> release{false};
  auto stuck = std::make_shared<FunctionCredentialsProvider>([&](const Context&) -> Result<Credentials> {
    refreshing.count_down();
    release.wait(false);
    return platform::Fail("late");
  });
  CredentialsCache cache(stuck);
  std::jthread first([&] { (void)cache.Retrieve(Context::Background()); });
  refreshing.wait();  // the first caller holds the refresh: this one can only wait for it
  auto ctx = Context::WithCancel(Context::Background());
  // The cancel may come before or while this caller waits; it must leave either way.
  std::jthread canceller([ctx] {
    // The copied context shares its state with the original, so cancelling it here ends the wait
    // in the main thread.
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto r = cache.Retrieve(ctx);
  // Must come before the assertion: an early return would join `first` while its provider was
  // still blocked, and the test would hang.
  release = true;
  release.notify_all();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(platform::kCanceled)) << r.error().message();
}

TEST(StaticCredentialsTest, EmptyKeysAreAnError) {
  StaticCredentialsProvider empty{Credentials{}};
  auto r = empty.Retrieve(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "static credentials are empty");
}

}  // namespace
}  // namespace skarnolith::aws
