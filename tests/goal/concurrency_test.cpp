#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "goal/manager.h"
#include "goal_test_support.h"

namespace skarnolith::goal {
namespace {

// Threads charge tokens, report tools and change the status while others read; every reading must be a state
// that was (or is being) accounted, and the counters may only grow.
TEST(GoalManagerConcurrency, ChargesStatusChangesAndReadsInterleaveSafely) {
  auto clock = std::make_shared<testing::FakeClock>();
  testing::Store store;
  Manager m(store.Func(), std::nullopt, clock);
  ASSERT_TRUE(m.Create("parallel", 0, false));
  ASSERT_TRUE(m.Begin());

  constexpr int kCharges = 2000;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> charged_attempts{0};
  std::vector<std::jthread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kCharges; ++i) {
        EXPECT_TRUE(m.Account(1));
        charged_attempts.fetch_add(1);
        clock->Advance(1);
        m.RecordToolOutcome(i % 2 == 0, i % 3 == 0);
      }
    });
  }
  writers.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      EXPECT_TRUE(m.SetStatus(i % 2 == 0 ? "paused" : "active"));
    }
  });

  std::vector<std::jthread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      uint64_t last_tokens = 0;
      int64_t last_time = 0;
      while (!done.load()) {
        auto g = m.Get();
        ASSERT_TRUE(g);
        EXPECT_GE(g->TokensUsed, last_tokens);
        EXPECT_GE(g->TimeUsedMillis, last_time);
        EXPECT_TRUE(g->Status == "active" || g->Status == "paused") << g->Status;
        last_tokens = g->TokensUsed;
        last_time = g->TimeUsedMillis;
        EXPECT_FALSE(m.Context().empty());
        EXPECT_TRUE(m.Err());
      }
    });
  }
  writers.clear();  // joins
  done = true;
  readers.clear();

  ASSERT_TRUE(m.End(""));
  auto g = m.Get();
  ASSERT_TRUE(g);
  EXPECT_LE(g->TokensUsed, charged_attempts.load());
  EXPECT_EQ(store.saved.back(), g);  // what is held is exactly what was last persisted
}

}  // namespace
}  // namespace skarnolith::goal
