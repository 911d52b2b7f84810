// A settable clock and a recording persistence callback for goal manager tests.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "goal/manager.h"

namespace skarnolith::goal::testing {

// Wall time starts at kStartUnix; both readings move only when the test advances them.
class FakeClock final : public Clock {
 public:
  static constexpr int64_t kStartUnix = 1'700'000'000;
  int64_t UnixSeconds() override { return kStartUnix + ms_.load() / 1000; }
  std::chrono::steady_clock::time_point Monotonic() override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms_.load()));
  }
  void Advance(int64_t ms) { ms_ += ms; }

 private:
  std::atomic<int64_t> ms_{0};
};

// Records every persisted state; fails with "disk full" while failing is set. Called under the manager's lock.
struct Store {
  std::vector<std::optional<State>> saved;
  bool failing = false;

  PersistFunc Func() {
    return [this](const std::optional<State>& s) -> platform::Status {
      if (failing) return platform::Fail("disk full");
      saved.push_back(s);
      return {};
    };
  }
};

}  // namespace skarnolith::goal::testing
