// Cancellation and deadlines that reach every blocking wait.
//
// A Context is a cheap handle. Children end when their parent ends. Blocking code either polls Done(), sleeps with
// Sleep(), or registers an OnDone callback that interrupts its own wait (a transfer, a child process, a condition).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/error.h"

namespace skarnolith::platform {

class Context;

// Unregisters an OnDone callback when destroyed or reset; after that the callback never runs, and a run already
// under way on another thread has ended, so the callback may use what its registration's owner holds.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();
  void Reset();

 private:
  friend class Context;
  struct State;
  DoneRegistration(std::weak_ptr<void> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  std::weak_ptr<void> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline.
  static Context Background();
  static Context WithCancel(const Context& parent);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);

  // Ends this context and its children with "context canceled". No effect on Background or an ended context.
  void Cancel() const;

  bool Done() const;
  // "context canceled" or "context deadline exceeded" once ended, nothing before.
  std::optional<Error> Err() const;
  // Err() as a failed status, or success while the context is live.
  Status Check() const;

  // Waits up to d; true when the whole time passed, false when the context ended first.
  bool Sleep(Clock::duration d) const;
  // Waits until the context ends.
  void Wait() const;

  // Runs fn once when the context ends (at once, on this thread, when it already has). fn must not block long:
  // it runs on the thread that ends the context.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace skarnolith::platform
