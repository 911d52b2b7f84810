/*
 * Checks the goal manager's rules for status, token and time accounting, and persistence. A fake
 * clock moves only when a test advances it, and a recording store shows what was saved and can be
 * made to fail. Tokens and time count only between Begin and End while the goal is active or, for
 * time, its interval is open. Get shows the running interval, whereas the store holds what the
 * last successful save settled, so many tests compare the two.
 */
#include "goal/manager.h"

#include <gtest/gtest.h>

#include <limits>

#include "goal_test_support.h"
#include "platform/random.h"

namespace skarnolith::goal {
namespace {

using testing::FakeClock;
using testing::Store;

class GoalManager : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Store store;

  // Managers made in one test share the clock and the store, so store.saved mixes their saves. The
  // callback points at store, so a manager must not be used after the fixture is gone. Passing an
  // initial state does not save it.
  std::unique_ptr<Manager> Make(std::optional<State> initial = std::nullopt) {
    return std::make_unique<Manager>(store.Func(), std::move(initial), clock);
  }
  // Time used, turns and update time start at zero.
  static State Goal(std::string status, uint64_t budget = 0, uint64_t used = 0) {
    return State{"goal-id", "ship it", std::move(status), budget, used, 0, 0, 0};
  }
  // Success becomes an empty string, so tables can hold success and failure in one error column.
  static std::string ErrText(const platform::Status& st) { return st ? "" : st.error().message(); }
};

TEST_F(GoalManager, CreateChecksObjectiveAndUnfinishedGoal) {
  auto m = Make();
  struct Case {
    std::string objective;
    std::string error;
  } cases[] = {
      {"", "goal objective must contain 1–4000 bytes"},
      {" \t\n ", "goal objective must contain 1–4000 bytes"},
      {std::string(4001, 'x'), "goal objective must contain 1–4000 bytes"},
      {"  " + std::string(4000, 'x') + "  ", ""},  // trimmed to exactly 4000 bytes
  };
  // One manager serves all rows. The valid objective must stay last, because it creates the goal
  // that the checks below rely on and that would block further creates.
  for (const auto& c : cases) EXPECT_EQ(ErrText(m->Create(c.objective, 0, false)), c.error);

  auto g = m->Get();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Objective, std::string(4000, 'x'));
  EXPECT_EQ(g->Status, "active");
  EXPECT_TRUE(platform::IsUUIDText(g->ID));
  EXPECT_EQ(g->UpdatedAt, FakeClock::kStartUnix);
  // The three refused objectives saved nothing; only the successful create did.
  ASSERT_EQ(store.saved.size(), 1u);
  EXPECT_EQ(store.saved.back(), g);

  // The third argument allows replacing an unfinished goal. Without it the old goal stays
  // untouched; with it the new goal gets its own ID.
  EXPECT_EQ(ErrText(m->Create("other", 0, false)), "an unfinished goal exists; use /goal edit, or /goal clear first");
  EXPECT_EQ(m->Get()->Objective, std::string(4000, 'x'));
  EXPECT_EQ(ErrText(m->Create("  other  ", 500, true)), "");
  EXPECT_EQ(m->Get()->Objective, "other");
  EXPECT_EQ(m->Get()->TokenBudget, 500u);
  EXPECT_NE(m->Get()->ID, g->ID);

  // A complete goal may be followed without replacing.
  ASSERT_TRUE(m->SetStatus("complete"));
  EXPECT_EQ(ErrText(m->Create("next", 0, false)), "");
}

TEST_F(GoalManager, AccountsTokensAndTimeOnlyDuringTurns) {
  auto m = Make();
  ASSERT_TRUE(m->Create("goal", 0, false));
  clock->Advance(5000);

  // No turn is running: nothing is charged and no time passes on the goal.
  ASSERT_TRUE(m->Account(100));
  EXPECT_EQ(m->Get()->TokensUsed, 0u);
  EXPECT_EQ(m->Get()->TimeUsedMillis, 0);
  // Taken after the charge outside a turn, so that the count below covers just Begin, Account and
  // End, with one save each.
  size_t saves = store.saved.size();

  ASSERT_TRUE(m->Begin());
  EXPECT_EQ(m->Get()->Turns, 1u);
  clock->Advance(1500);
  EXPECT_EQ(m->Get()->TimeUsedMillis, 1500);  // the open interval shows in Get
  // Reading the goal does not settle the interval: the last save is still the one made by Begin.
  EXPECT_EQ(store.saved.back()->TimeUsedMillis, 0);

  ASSERT_TRUE(m->Account(1350));
  EXPECT_EQ(store.saved.back()->TokensUsed, 1350u);
  EXPECT_EQ(store.saved.back()->TimeUsedMillis, 1500);
  clock->Advance(250);
  ASSERT_TRUE(m->End(""));
  // Account settled 1500 ms and reopened the interval, and End adds the 250 ms since then.
  EXPECT_EQ(store.saved.back()->TimeUsedMillis, 1750);
  EXPECT_EQ(store.saved.back()->Status, "active");
  EXPECT_EQ(store.saved.size(), saves + 3);

  clock->Advance(10000);
  // After End neither the 10000 ms nor the 7 tokens are charged, and the call still succeeds.
  ASSERT_TRUE(m->Account(7));
  EXPECT_EQ(m->Get()->TimeUsedMillis, 1750);
  EXPECT_EQ(m->Get()->TokensUsed, 1350u);
}

TEST_F(GoalManager, TokenChargeSaturates) {
  auto m = Make(Goal("active"));
  ASSERT_TRUE(m->Begin());
  // The next charge of 5 would wrap an unsigned 64-bit count around to 3; it has to stop at the
  // maximum. The goal has no budget, so no limit interferes.
  ASSERT_TRUE(m->Account(std::numeric_limits<uint64_t>::max() - 1));
  ASSERT_TRUE(m->Account(5));
  EXPECT_EQ(m->Get()->TokensUsed, std::numeric_limits<uint64_t>::max());
}

TEST_F(GoalManager, BudgetReachedLimitsGoalAndContextWrapsUp) {
  auto m = Make(Goal("active", 1000, 990));
  ASSERT_TRUE(m->Begin());
  // 990 + 20 passes the budget of 1000. The overrun is kept in the count, so 1010 is stored and
  // not 1000.
  ASSERT_TRUE(m->Account(20));
  auto g = m->Get();
  EXPECT_EQ(g->Status, "budget_limited");
  EXPECT_EQ(g->TokensUsed, 1010u);
  std::string ctx = m->Context();
  EXPECT_NE(ctx.find("\nTokens remaining: 0.\nThe goal budget is exhausted."), std::string::npos) << ctx;

  // Reactivating fails until the budget is raised.
  ASSERT_TRUE(m->End(""));
  EXPECT_EQ(ErrText(m->SetStatus("active")), "goal budget exhausted; increase it with /goal budget <tokens> first");
  // An empty objective keeps the old one. Raising the budget to 2000 only makes reactivation
  // possible; the status changes when SetStatus is called.
  ASSERT_TRUE(m->Edit("", 2000));
  EXPECT_EQ(m->Get()->Status, "budget_limited");
  EXPECT_EQ(ErrText(m->SetStatus("active")), "");
  EXPECT_EQ(m->Get()->Status, "active");
}

TEST_F(GoalManager, EditReplacesObjectiveAndBudget) {
  auto m = Make();
  EXPECT_EQ(ErrText(m->Edit("x", std::nullopt)), "no goal is set");
  ASSERT_TRUE(m->Create("first", 100, false));
  EXPECT_EQ(ErrText(m->Edit(std::string(4001, 'y'), std::nullopt)), "goal objective exceeds 4000 bytes");
  // An empty objective and a missing budget both mean "leave as it is". A budget of 0 is a real
  // value, unlimited, which is why the budget is optional.
  ASSERT_TRUE(m->Edit("", std::nullopt));
  EXPECT_EQ(m->Get()->Objective, "first");
  EXPECT_EQ(m->Get()->TokenBudget, 100u);
  ASSERT_TRUE(m->Edit(" second ", 0));
  EXPECT_EQ(m->Get()->Objective, " second ");  // edits are taken as written
  EXPECT_EQ(m->Get()->TokenBudget, 0u);

  // Lowering the budget to what was already used limits an active goal and closes its interval.
  auto used = Make(Goal("active", 0, 300));
  ASSERT_TRUE(used->Begin());
  clock->Advance(400);
  // Use equal to the budget already counts as exhausted. The 400 ms before the edit are kept and
  // the 1000 ms after it are not.
  ASSERT_TRUE(used->Edit("", 300));
  EXPECT_EQ(used->Get()->Status, "budget_limited");
  clock->Advance(1000);
  EXPECT_EQ(used->Get()->TimeUsedMillis, 400);
}

TEST_F(GoalManager, UserAndModelStatusChanges) {
  EXPECT_EQ(ErrText(Make()->SetStatus("paused")), "no goal is set");
  EXPECT_EQ(ErrText(Make()->ModelStatus("complete")), "no goal is set");

  enum By { kUser, kModel };
  // Users may set any of the statuses tried here except "budget_limited", and may not reactivate a
  // complete goal. The model may only choose complete or blocked, and only from active or
  // budget_limited, so it cannot override a user's pause. Names are case-sensitive.
  struct Case {
    By by;
    std::string from;
    std::string to;
    std::string error;  // empty: the change is made
  } cases[] = {
      {kUser, "active", "paused", ""},
      {kUser, "paused", "active", ""},
      {kUser, "blocked", "active", ""},
      {kUser, "usage_limited", "active", ""},
      {kUser, "active", "usage_limited", ""},
      {kUser, "complete", "blocked", ""},
      {kUser, "complete", "active", "goal is complete; set a new objective"},
      {kUser, "active", "budget_limited", "invalid goal status"},
      {kUser, "active", "Active", "invalid goal status"},
      {kUser, "active", "", "invalid goal status"},
      {kModel, "active", "complete", ""},
      {kModel, "active", "blocked", ""},
      {kModel, "budget_limited", "complete", ""},
      {kModel, "budget_limited", "blocked", ""},
      {kModel, "active", "paused", "model may only mark a goal complete or blocked"},
      {kModel, "active", "active", "model may only mark a goal complete or blocked"},
      {kModel, "paused", "complete", "goal is not active; user controls take precedence"},
      {kModel, "complete", "blocked", "goal is not active; user controls take precedence"},
  };
  for (const auto& c : cases) {
    auto m = Make(Goal(c.from));
    auto st = c.by == kUser ? m->SetStatus(c.to) : m->ModelStatus(c.to);
    std::string label = (c.by == kUser ? "user " : "model ") + c.from + " -> " + c.to;
    EXPECT_EQ(ErrText(st), c.error) << label;
    // A refused change must leave the status as it was, so the starting status is expected
    // whenever an error is.
    EXPECT_EQ(m->Get()->Status, c.error.empty() ? c.to : c.from) << label;
  }
}

TEST_F(GoalManager, PausingClosesTheIntervalAndResumingInATurnReopensIt) {
  auto m = Make(Goal("active"));
  ASSERT_TRUE(m->Begin());
  clock->Advance(100);
  // Pausing settles 100 ms. The 1000 ms of pause are skipped, and since the turn is still running,
  // reactivating opens a new interval that adds 50 for 150 in all.
  ASSERT_TRUE(m->SetStatus("paused"));
  clock->Advance(1000);
  EXPECT_EQ(m->Get()->TimeUsedMillis, 100);
  ASSERT_TRUE(m->SetStatus("active"));
  clock->Advance(50);
  EXPECT_EQ(m->Get()->TimeUsedMillis, 150);
  ASSERT_TRUE(m->End(""));
  EXPECT_EQ(m->Get()->TimeUsedMillis, 150);
}

TEST_F(GoalManager, EndSettlesStatusWithStopStatus) {
  // A stop status applies to an active goal. A budget_limited goal gives way to usage_limited but
  // not to paused or blocked, and a paused or complete goal keeps its status.
  struct Case {
    std::string from;
    std::string stop;
    std::string want;
  } cases[] = {
      {"active", "", "active"},
      {"active", "paused", "paused"},
      {"active", "blocked", "blocked"},
      {"active", "usage_limited", "usage_limited"},
      {"budget_limited", "usage_limited", "usage_limited"},
      {"budget_limited", "paused", "budget_limited"},
      {"budget_limited", "blocked", "budget_limited"},
      {"paused", "blocked", "paused"},
      {"complete", "usage_limited", "complete"},
  };
  for (const auto& c : cases) {
    auto m = Make(Goal(c.from));
    ASSERT_TRUE(m->Begin());
    ASSERT_TRUE(m->End(c.stop));
    EXPECT_EQ(m->Get()->Status, c.want) << c.from << " + " << c.stop;
  }
  // A turn may run with no goal at all; Begin and End succeed and must not create one.
  auto none = Make();
  ASSERT_TRUE(none->Begin());
  EXPECT_TRUE(none->End("blocked"));
  EXPECT_FALSE(none->Get());
}

TEST_F(GoalManager, ThirdTurnWithFailedCommandStartsBlocks) {
  // Plays one whole turn. RecordToolOutcome takes success first and failed start second, and when
  // both happen the failure is reported before the success. The status is read after End, once the
  // turn has been settled.
  auto turn = [](Manager& m, bool failed_start, bool success) {
    EXPECT_TRUE(m.Begin());
    if (failed_start) m.RecordToolOutcome(false, true);
    if (success) m.RecordToolOutcome(true, false);
    EXPECT_TRUE(m.End(""));
    return m.Get()->Status;
  };
  auto m = Make(Goal("active"));
  EXPECT_EQ(turn(*m, true, false), "active");
  EXPECT_EQ(turn(*m, true, false), "active");
  EXPECT_EQ(turn(*m, true, false), "blocked");

  // A successful tool in between starts the count again; so does a turn whose failure came with a success.
  auto r = Make(Goal("active"));
  // The count of failed turns runs 1, 2, then back to 0 on the success, 1, back to 0 on the mixed
  // turn, then 1, 2, 3, which blocks the goal.
  EXPECT_EQ(turn(*r, true, false), "active");
  EXPECT_EQ(turn(*r, true, false), "active");
  EXPECT_EQ(turn(*r, false, true), "active");
  EXPECT_EQ(turn(*r, true, false), "active");
  EXPECT_EQ(turn(*r, true, true), "active");
  EXPECT_EQ(turn(*r, true, false), "active");
  EXPECT_EQ(turn(*r, true, false), "active");
  EXPECT_EQ(turn(*r, true, false), "blocked");
}

TEST_F(GoalManager, PersistenceFailurePausesGoalUntilNextGoodSave) {
  auto m = Make();
  ASSERT_TRUE(m->Create("goal", 0, false));
  ASSERT_TRUE(m->Begin());
  clock->Advance(300);
  // Set after Create and Begin have saved, so the charge below is the first save to fail.
  store.failing = true;
  auto st = m->Account(10);
  EXPECT_EQ(ErrText(st), "persist goal: disk full");
  EXPECT_EQ(ErrText(m->Err()), "persist goal: disk full");
  auto g = m->Get();
  EXPECT_EQ(g->Status, "paused");
  EXPECT_EQ(g->TokensUsed, 0u);  // the change that failed to persist is dropped
  clock->Advance(1000);
  EXPECT_EQ(m->Get()->TimeUsedMillis, 0);  // the interval is closed

  // Until a save succeeds, charging and ending the turn report the stored error and write nothing.
  size_t saves = store.saved.size();
  // The store works again, but the manager still holds the error. Account and End do not try to
  // save; the status change below does, and its success clears the error.
  store.failing = false;
  EXPECT_EQ(ErrText(m->Account(5)), "persist goal: disk full");
  EXPECT_EQ(ErrText(m->End("")), "persist goal: disk full");
  EXPECT_EQ(store.saved.size(), saves);

  ASSERT_TRUE(m->SetStatus("active"));
  EXPECT_TRUE(m->Err());
  EXPECT_EQ(m->Get()->Status, "active");
}

TEST_F(GoalManager, FailedCreateKeepsOldGoalPausedAndFailedBeginEndsTheTurn) {
  auto m = Make(Goal("active"));
  store.failing = true;
  // The failed replacement must not lose the old goal: its objective survives, but it is paused
  // because its state could not be saved.
  EXPECT_EQ(ErrText(m->Create("new", 0, true)), "persist goal: disk full");
  EXPECT_EQ(m->Get()->Objective, "ship it");
  EXPECT_EQ(m->Get()->Status, "paused");

  // The store is still failing here, so the save made by Begin is the one that fails.
  auto b = Make(Goal("active"));
  EXPECT_EQ(ErrText(b->Begin()), "persist goal: disk full");
  // The turn never ran: a goal created afterwards starts without a turn and without an open interval.
  store.failing = false;
  ASSERT_TRUE(b->Create("fresh", 0, true));
  clock->Advance(500);
  // Had the failed Begin left a turn running, the new goal would show 1 turn and 500 ms, as a goal
  // created during a turn does.
  EXPECT_EQ(b->Get()->Turns, 0u);
  EXPECT_EQ(b->Get()->TimeUsedMillis, 0);
}

TEST_F(GoalManager, CreateDuringTurnCountsTheTurn) {
  auto m = Make();
  ASSERT_TRUE(m->Begin());
  // A goal created while a turn is running joins it: the turn is counted at once and time runs
  // from the creation, so the charge settles 200 ms.
  ASSERT_TRUE(m->Create("goal", 0, false));
  EXPECT_EQ(m->Get()->Turns, 1u);
  clock->Advance(200);
  ASSERT_TRUE(m->Account(3));
  EXPECT_EQ(m->Get()->TokensUsed, 3u);
  EXPECT_EQ(m->Get()->TimeUsedMillis, 200);
}

TEST_F(GoalManager, ClearPersistsNoGoal) {
  auto m = Make(Goal("active"));
  ASSERT_TRUE(m->Begin());
  ASSERT_TRUE(m->Clear());
  EXPECT_FALSE(m->Get());
  ASSERT_FALSE(store.saved.empty());
  // Clearing saves an empty state instead of skipping the save, so the persisted record no longer
  // holds the old goal.
  EXPECT_FALSE(store.saved.back().has_value());
  EXPECT_EQ(m->Context(), "");
  // The turn is still open after the goal is gone, so charging and ending it must succeed as
  // no-ops.
  ASSERT_TRUE(m->Account(10));
  ASSERT_TRUE(m->End(""));
}

TEST_F(GoalManager, BeginCountsOnlyActiveGoals) {
  auto paused = Make(Goal("paused"));
  ASSERT_TRUE(paused->Begin());
  EXPECT_EQ(paused->Get()->Turns, 0u);
  // Nothing changed on the paused goal, so Begin did not save.
  EXPECT_TRUE(store.saved.empty());
  auto active = Make(Goal("active"));
  ASSERT_TRUE(active->Begin());
  EXPECT_EQ(active->Get()->Turns, 1u);
  // Both managers write to this store, so the single save belongs to the active goal.
  EXPECT_EQ(store.saved.size(), 1u);
}

}  // namespace
}  // namespace skarnolith::goal
