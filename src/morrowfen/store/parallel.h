// Bounded parallel work for store requests: each request to S3 waits on the network, so several run at once.
#pragma once
#include <cstddef>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace morrowfen::store {

// Runs fn(0) .. fn(n - 1) on up to width threads; the first failure stops the remaining work and is returned.
skarnolith::platform::Status ParallelFor(size_t n, size_t width,
                                         const std::function<skarnolith::platform::Status(size_t)>& fn);

// How many store requests a service runs at once.
inline constexpr size_t kStoreParallelism = 16;


// Tasks run by a fixed set of threads as they are submitted; Submit waits while capacity tasks are pending, so a
// producer never runs far ahead. The first failure is kept: later submissions return it without running.
class WorkQueue {
 public:
  WorkQueue(size_t workers, size_t capacity);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  skarnolith::platform::Status Submit(std::function<skarnolith::platform::Status()> task);
  // Waits for every submitted task; the first failure, if any.
  skarnolith::platform::Status Wait();

 private:
  void Run();
  size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<skarnolith::platform::Status()>> tasks_;
  size_t running_ = 0;
  bool closing_ = false;
  std::optional<skarnolith::platform::Error> failure_;
  std::vector<std::jthread> threads_;
};

}  // namespace morrowfen::store
