/*
 * Keeps each context as a shared state, where ending it runs the callbacks registered on it; a
 * child hangs on its parent through one such callback. Cancellation and expiry both go through
 * State::End, which records a reason and then runs the callbacks. Deadlines wait in one queue
 * served by a single thread, but queries also compare the clock, so an expired context reads as
 * ended before that thread reaches it. No callback runs with its state's mutex held.
 */
#include "platform/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace skarnolith::platform {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  const ErrorId* ended = nullptr;  // kCanceled or kDeadlineExceeded once done
  std::optional<Clock::time_point> deadline;
  // Starts at 1 because 0 stands for an empty registration and for no running callback.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  DoneRegistration parent_link;  // unregisters from the parent when this state goes away
  bool cancellable = true;

  // The callback running now (0 for none) and its thread, so that unregistering it can wait for its end.
  uint64_t running = 0;
  std::thread::id runner;

  void End(const ErrorId* why) {
    std::unique_lock lock(mu);
    // The first reason stays: expiry after a Cancel leaves kCanceled. One call at most gets past
    // here, so a single thread runs all the queued callbacks.
    if (ended != nullptr) return;
    ended = why;
    cv.notify_all();
    // One callback at a time, each taken out under the lock: one unregistered before its turn never runs.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      std::function<void()> fn = std::move(it->second);
      running = it->first;
      runner = std::this_thread::get_id();
      callbacks.erase(it);
      // fn may query this context or reset registrations, which lock mu. It may also erase
      // entries, so the loop takes begin() afresh each time.
      lock.unlock();
      fn();
      lock.lock();
      running = 0;
      cv.notify_all();
    }
  }

  // The caller holds mu. A passed deadline counts here without setting ended or running callbacks;
  // that is left to End.
  const ErrorId* EndedLocked() {
    if (ended == nullptr && deadline && Clock::now() >= *deadline) return &kDeadlineExceeded;
    return ended;
  }
};

namespace {

// One thread ends contexts at their deadlines; it starts with the first deadline and stops with the program.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  // The queue holds weak references, so a pending deadline does not keep its context alive.
  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lock(mu_);
      pending_.emplace(when, std::move(s));
      if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
      }
    }
    cv_.notify_all();
  }

  ~DeadlineTimer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
      thread_.join();
    }
  }

 private:
  void Loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (pending_.empty()) {
        cv_.wait(lock, st, [&] { return !pending_.empty(); });
        continue;
      }
      auto it = pending_.begin();
      if (Context::Clock::now() < it->first) {
        // Wakes early when a sooner deadline becomes the first entry, such as 2 s added while
        // waiting for 5 s. The iterator stays valid because only this thread erases entries.
        cv_.wait_until(lock, st, it->first, [&] { return pending_.begin() != it; });
        continue;
      }
      auto s = it->second.lock();
      pending_.erase(it);
      // End runs callbacks, and one that creates a context with a deadline calls Add, which needs
      // mu_.
      lock.unlock();
      if (s) s->End(&kDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> pending_;
  std::jthread thread_;
};

}  // namespace

struct DoneRegistration::State {};

DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    // Without this, the callback held so far could still run with no registration left to stop it.
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Reset(); }

void DoneRegistration::Reset() {
  if (id_ == 0) return;
  if (auto s = std::static_pointer_cast<Context::State>(state_.lock())) {
    std::unique_lock lock(s->mu);
    // A callback already running is waited for, unless it is the one resetting its own registration.
    if (s->callbacks.erase(id_) == 0 && s->runner != std::this_thread::get_id()) {
      s->cv.wait(lock, [&] { return s->running != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(root);
}

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  {
    std::lock_guard lock(parent.state_->mu);
    s->deadline = parent.state_->deadline;
  }
  std::weak_ptr<State> weak = s;
  // The callback is stored in the parent's state, so a strong reference to that state would keep
  // it alive through itself.
  s->parent_link = parent.OnDone([weak, parent_state = std::weak_ptr<State>(parent.state_)] {
    auto child = weak.lock();
    auto p = parent_state.lock();
    if (!child) return;
    const ErrorId* why = &kCanceled;
    if (p) {
      // The parent may have passed its deadline before its timer marked it ended.
      std::lock_guard lock(p->mu);
      if (const ErrorId* ended = p->EndedLocked()) why = ended;
    }
    child->End(why);
  });
  if (s->deadline) DeadlineTimer::Get().Add(*s->deadline, s);
  return Context(s);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = WithCancel(parent);
  bool earlier = false;
  {
    std::lock_guard lock(c.state_->mu);
    // The earlier deadline wins: with 5 s inherited, asking for 10 s changes nothing, while 2 s
    // replaces it and adds a second timer entry. When the 5 s entry comes due, End finds the
    // context already ended.
    if (!c.state_->deadline || deadline < *c.state_->deadline) {
      c.state_->deadline = deadline;
      earlier = true;
    }
  }
  if (earlier) {
    // A zero or negative timeout lands here, so the context is returned already ended.
    if (Clock::now() >= deadline) {
      c.state_->End(&kDeadlineExceeded);
    } else {
      DeadlineTimer::Get().Add(deadline, c.state_);
    }
  }
  return c;
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::Cancel() const {
  if (state_->cancellable) state_->End(&kCanceled);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->EndedLocked() != nullptr;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  const ErrorId* why = state_->EndedLocked();
  if (why == nullptr) return std::nullopt;
  return Error(std::string(why->Name), why);
}

Status Context::Check() const {
  if (auto e = Err()) return Fail(*e);
  return {};
}

bool Context::Sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lock(state_->mu);
  while (state_->EndedLocked() == nullptr) {
    auto wake = until;
    if (state_->deadline && *state_->deadline < wake) wake = *state_->deadline;
    // With d of 10 s and a deadline in 3 s, the wait times out at 3 s, before until, and the loop
    // condition then ends the sleep with false.
    if (state_->cv.wait_until(lock, wake) == std::cv_status::timeout && Clock::now() >= until) {
      return state_->EndedLocked() == nullptr;
    }
  }
  return false;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  while (state_->EndedLocked() == nullptr) {
    if (state_->deadline) {
      state_->cv.wait_until(lock, *state_->deadline);
    } else {
      state_->cv.wait(lock);
    }
  }
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  {
    // Checking and inserting under one lock leaves no gap in which End could miss the new
    // callback.
    std::lock_guard lock(state_->mu);
    if (state_->EndedLocked() == nullptr) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return DoneRegistration(std::static_pointer_cast<void>(state_), id);
    }
  }
  // Reached with the lock released; the empty registration returned has id 0, so resetting it does
  // nothing.
  fn();
  return {};
}

}  // namespace skarnolith::platform
