// The goal manager: holds the conversation's goal, decides its status transitions, accounts the tokens and the
// working time spent on it, blocks it after repeated failures to start commands, writes every change through a
// persistence callback and produces the goal context added to model requests.
//
// Every public operation holds one lock for its whole duration (the persistence callback runs under it), so the
// interface's goal commands, a turn's token accounting and tool reports, and the status line may call from
// different threads. Every state handed out or persisted is a copy.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "goal/state.h"
#include "platform/error.h"

namespace skarnolith::goal {

// The manager's view of time: wall-clock seconds for `UpdatedAt`, a monotonic reading for working time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t UnixSeconds() = 0;
  virtual std::chrono::steady_clock::time_point Monotonic() = 0;
};
std::shared_ptr<Clock> SystemClock();

// Writes the goal (none when it has been cleared). The application binds it to the session's goal file.
using PersistFunc = std::function<platform::Status(const std::optional<State>&)>;

inline constexpr size_t kMaxObjectiveBytes = 4000;
// Consecutive turns with a failed command start and no successful tool that block the goal.
inline constexpr int kMaxFailedExecTurns = 2;

class Manager {
 public:
  // A manager holding initial (a restored goal, or none) with no open accounting interval.
  explicit Manager(PersistFunc persist, std::optional<State> initial = std::nullopt,
                   std::shared_ptr<Clock> clock = SystemClock());
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A copy of the goal; while an accounting interval is open its time includes the interval so far.
  std::optional<State> Get() const;
  // The last persistence failure, until the next successful save.
  platform::Status Err() const;

  // A new active goal; replace allows replacing an unfinished one. budget 0 means no limit.
  platform::Status Create(std::string_view objective, uint64_t budget, bool replace);
  // A non-empty objective replaces the old one; a given budget replaces the old one (0: no limit).
  platform::Status Edit(std::string_view objective, std::optional<uint64_t> budget);
  // The user's status change.
  platform::Status SetStatus(std::string_view status);
  // The model's status change: only "complete" or "blocked", and only of an active or budget-limited goal.
  platform::Status ModelStatus(std::string_view status);
  platform::Status Clear();

  // A turn starts: an active goal counts the turn and opens its accounting interval.
  platform::Status Begin();
  // Charges tokens to the goal while its accounting interval is open (saturating).
  platform::Status Account(uint64_t tokens);
  // A turn ends; stop_status ("paused", "blocked", "usage_limited" or empty) settles an active goal.
  platform::Status End(std::string_view stop_status);
  // A tool call ended: success, or a shell command that failed to start.
  void RecordToolOutcome(bool success, bool failed_command_start);

  // The goal context for the model (empty when there is no goal).
  std::string Context() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  std::optional<State> GetLocked() const;
  void Checkpoint(State& s);
  platform::Status Save(std::optional<State> next);
  platform::Status SetStatusLocked(std::string_view status);

  mutable std::mutex mu_;
  std::optional<State> state_;
  PersistFunc persist_;
  bool running_ = false;
  std::optional<TimePoint> accounted_at_;
  std::optional<platform::Error> err_;
  bool failed_exec_turn_ = false;
  bool successful_tool_ = false;
  int failed_exec_turns_ = 0;
  std::shared_ptr<Clock> clock_;
};

// The goal context text for a goal state (empty for none).
std::string ContextText(const std::optional<State>& s);

}  // namespace skarnolith::goal
