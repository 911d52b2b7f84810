/*
 * Runs fallible tasks on several threads and keeps the first failure, either over a fixed index
 * range or from a bounded queue. The queue's submitters, workers and waiter share one mutex and
 * one condition variable, so each state change wakes them all to recheck their own condition.
 * Submit must not follow Wait, which ends the workers.
 */
#include "morrowfen/store/parallel.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace morrowfen::store {

using skarnolith::platform::Error;
using skarnolith::platform::Status;

Status ParallelFor(size_t n, size_t width, const std::function<Status(size_t)>& fn) {
  if (n == 0) return {};
  // Between 1 and n threads: n = 3 with width 16 gives 3, and width 0 gives 1.
  width = std::max<size_t>(1, std::min(width, n));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<Error> first;
  auto work = [&] {
    while (!failed.load()) {
      // Each index is claimed by exactly one thread. Calls already running when another fails
      // still finish.
      size_t i = next.fetch_add(1);
      if (i >= n) return;
      auto st = fn(i);
      if (!st) {
        std::lock_guard lock(mu);
        if (!first) first = st.error();
        failed = true;
      }
    }
  };
  if (width == 1) {
    work();
  } else {
    std::vector<std::jthread> threads;
    threads.reserve(width - 1);
    // The calling thread is the last worker. The jthreads join at the end of this block, so first
    // can be read below without the lock.
    for (size_t t = 1; t < width; ++t) threads.emplace_back(work);
    work();
  }
  if (first) return std::unexpected(*first);
  return {};
}

}  // namespace morrowfen::store

namespace morrowfen::store {

WorkQueue::WorkQueue(size_t workers, size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {
  for (size_t i = 0; i < std::max<size_t>(workers, 1); ++i) threads_.emplace_back([this] { Run(); });
}

WorkQueue::~WorkQueue() { (void)Wait(); }

void WorkQueue::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    changed_.wait(lock, [&] { return closing_ || !tasks_.empty(); });
    // Reached with an empty queue only when closing, so queued tasks are drained before a worker
    // exits.
    if (tasks_.empty()) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // Counted under the same lock as the pop; otherwise Wait could see an empty queue and no
    // running task while this one is about to start.
    ++running_;
    changed_.notify_all();
    // After a failure, queued tasks are still removed but not run, which lets Wait finish.
    bool skip = failure_.has_value();
    lock.unlock();
    auto st = skip ? Status{} : task();
    lock.lock();
    --running_;
    if (!st && !failure_) failure_ = st.error();
    changed_.notify_all();
  }
}

Status WorkQueue::Submit(std::function<Status()> task) {
  std::unique_lock lock(mu_);
  // A failure also ends the wait, so a producer blocked on a full queue learns of it.
  changed_.wait(lock, [&] { return tasks_.size() < capacity_ || failure_; });
  if (failure_) return std::unexpected(*failure_);
  tasks_.push_back(std::move(task));
  changed_.notify_all();
  return {};
}

Status WorkQueue::Wait() {
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return tasks_.empty() && running_ == 0; });
    closing_ = true;
    changed_.notify_all();
  }
  // Done without the lock, because workers need it to see closing_ and return. A second call, such
  // as the destructor's, finds no threads and returns the same result.
  threads_.clear();  // joins
  std::lock_guard lock(mu_);
  if (failure_) return std::unexpected(*failure_);
  return {};
}

}  // namespace morrowfen::store
