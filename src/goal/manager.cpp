#include "goal/manager.h"

#include <ctime>
#include <limits>

#include "platform/random.h"
#include "platform/strings.h"

namespace skarnolith::goal {

using platform::Fail;
using platform::Status;

namespace {

class RealClock final : public Clock {
 public:
  int64_t UnixSeconds() override { return static_cast<int64_t>(std::time(nullptr)); }
  std::chrono::steady_clock::time_point Monotonic() override { return std::chrono::steady_clock::now(); }
};

uint64_t addSaturating(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

int64_t addSaturating(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

bool budgetReached(const State& s) { return s.TokenBudget != 0 && s.TokensUsed >= s.TokenBudget; }

bool settable(std::string_view status) {
  return status == kActive || status == kPaused || status == kComplete || status == kBlocked ||
         status == kUsageLimited;
}

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

Manager::Manager(PersistFunc persist, std::optional<State> initial, std::shared_ptr<Clock> clock)
    : state_(std::move(initial)), persist_(std::move(persist)), clock_(std::move(clock)) {}

std::optional<State> Manager::GetLocked() const {
  std::optional<State> s = state_;
  if (s && accounted_at_) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Monotonic() - *accounted_at_).count();
    s->TimeUsedMillis = addSaturating(s->TimeUsedMillis, static_cast<int64_t>(ms));
  }
  return s;
}

void Manager::Checkpoint(State& s) {
  if (!accounted_at_) return;
  TimePoint now = clock_->Monotonic();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *accounted_at_).count();
  s.TimeUsedMillis = addSaturating(s.TimeUsedMillis, static_cast<int64_t>(ms));
  accounted_at_ = now;
}

Status Manager::Save(std::optional<State> next) {
  if (next) next->UpdatedAt = clock_->UnixSeconds();
  Status st = persist_ ? persist_(next) : Status{};
  if (!st) {
    platform::Error err = platform::Wrapf(st.error(), "persist goal");
    err_ = err;
    // The goal that is still held no longer matches what is on disk; it stops until the user resumes it.
    if (state_) state_->Status = std::string(kPaused);
    accounted_at_.reset();
    return Fail(std::move(err));
  }
  state_ = std::move(next);
  err_.reset();
  return {};
}

std::optional<State> Manager::Get() const {
  std::lock_guard lock(mu_);
  return GetLocked();
}

Status Manager::Err() const {
  std::lock_guard lock(mu_);
  if (err_) return Fail(*err_);
  return {};
}

Status Manager::Create(std::string_view objective, uint64_t budget, bool replace) {
  std::lock_guard lock(mu_);
  std::string_view trimmed = platform::TrimSpace(objective);
  if (trimmed.empty() || trimmed.size() > kMaxObjectiveBytes) {
    return Fail("goal objective must contain 1–4000 bytes");
  }
  if (state_ && state_->Status != kComplete && !replace) {
    return Fail("an unfinished goal exists; use /goal edit, or /goal clear first");
  }
  State s;
  s.ID = platform::NewUUID();
  s.Objective = std::string(trimmed);
  s.Status = std::string(kActive);
  s.TokenBudget = budget;
  failed_exec_turns_ = 0;
  if (running_) s.Turns = 1;
  if (auto st = Save(std::move(s)); !st) return st;
  if (running_) accounted_at_ = clock_->Monotonic();
  return {};
}

Status Manager::Edit(std::string_view objective, std::optional<uint64_t> budget) {
  std::lock_guard lock(mu_);
  if (!state_) return Fail("no goal is set");
  State s = *state_;
  if (!objective.empty()) {
    if (objective.size() > kMaxObjectiveBytes) return Fail("goal objective exceeds 4000 bytes");
    s.Objective = std::string(objective);
  }
  if (budget) s.TokenBudget = *budget;
  Checkpoint(s);
  if (budgetReached(s) && s.Status == kActive) {
    s.Status = std::string(kBudgetLimited);
    accounted_at_.reset();
  }
  return Save(std::move(s));
}

Status Manager::SetStatusLocked(std::string_view status) {
  if (!state_) return Fail("no goal is set");
  if (!settable(status)) return Fail("invalid goal status");
  // The refusals come before the checkpoint so that a refused change loses none of the open interval.
  if (status == kActive) {
    if (budgetReached(*state_)) return Fail("goal budget exhausted; increase it with /goal budget <tokens> first");
    if (state_->Status == kComplete) return Fail("goal is complete; set a new objective");
  }
  State s = *state_;
  Checkpoint(s);
  if (status == kActive) failed_exec_turns_ = 0;
  s.Status = std::string(status);
  if (status != kActive) {
    accounted_at_.reset();
  } else if (running_) {
    accounted_at_ = clock_->Monotonic();
  }
  return Save(std::move(s));
}

Status Manager::SetStatus(std::string_view status) {
  std::lock_guard lock(mu_);
  return SetStatusLocked(status);
}

Status Manager::ModelStatus(std::string_view status) {
  std::lock_guard lock(mu_);
  if (status != kComplete && status != kBlocked) return Fail("model may only mark a goal complete or blocked");
  if (!state_) return Fail("no goal is set");
  if (state_->Status != kActive && state_->Status != kBudgetLimited) {
    return Fail("goal is not active; user controls take precedence");
  }
  return SetStatusLocked(status);
}

Status Manager::Clear() {
  std::lock_guard lock(mu_);
  accounted_at_.reset();
  return Save(std::nullopt);
}

Status Manager::Begin() {
  std::lock_guard lock(mu_);
  running_ = true;
  failed_exec_turn_ = false;
  successful_tool_ = false;
  if (!state_ || state_->Status != kActive) return {};
  State s = *state_;
  s.Turns = addSaturating(s.Turns, uint64_t{1});
  accounted_at_ = clock_->Monotonic();
  Status st = Save(std::move(s));
  // A turn whose start failed never runs and is never ended: nothing may stay counted as running.
  if (!st) running_ = false;
  return st;
}

Status Manager::Account(uint64_t tokens) {
  std::lock_guard lock(mu_);
  if (!state_ || !accounted_at_) {
    if (err_) return Fail(*err_);
    return {};
  }
  State s = *state_;
  Checkpoint(s);
  s.TokensUsed = addSaturating(s.TokensUsed, tokens);
  if (budgetReached(s)) s.Status = std::string(kBudgetLimited);
  return Save(std::move(s));
}

void Manager::RecordToolOutcome(bool success, bool failed_command_start) {
  std::lock_guard lock(mu_);
  if (!state_ || state_->Status != kActive) return;
  if (success) {
    successful_tool_ = true;
    failed_exec_turns_ = 0;
  }
  if (failed_command_start) failed_exec_turn_ = true;
}

Status Manager::End(std::string_view stop_status) {
  std::lock_guard lock(mu_);
  running_ = false;
  if (!state_) {
    if (err_) return Fail(*err_);
    return {};
  }
  State s = *state_;
  std::string stop(stop_status);
  if (s.Status == kActive && failed_exec_turn_ && !successful_tool_) {
    ++failed_exec_turns_;
    if (failed_exec_turns_ > kMaxFailedExecTurns) stop = std::string(kBlocked);
  }
  Checkpoint(s);
  accounted_at_.reset();
  if (!stop.empty()) {
    if (s.Status == kActive || (s.Status == kBudgetLimited && stop == kUsageLimited)) s.Status = stop;
  }
  if (err_) return Fail(*err_);
  return Save(std::move(s));
}

std::string Manager::Context() const {
  std::lock_guard lock(mu_);
  return ContextText(GetLocked());
}

}  // namespace skarnolith::goal
