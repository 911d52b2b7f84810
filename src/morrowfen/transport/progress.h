// Progress of a long step on side-band channel 2, in git's own form: "Title: 45% (450/1000)" redrawn with a
// carriage return, then ", done." and a line feed. Git prints these lines as "remote: ...".
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "morrowfen/transport/io.h"

namespace morrowfen::transport {

class Progress {
 public:
  // out null: nothing is written. total 0: a count without a percentage.
  Progress(Writer* out, std::string title, uint64_t total = 0) : out_(out), title_(std::move(title)), total_(total) {}
  // Draws the count when a tenth of a second has passed since the last drawing.
  void Update(uint64_t n);
  // The last drawing with ", done.".
  void Done();

 private:
  void draw(const char* end);
  Writer* out_;
  std::string title_;
  uint64_t total_;
  uint64_t n_ = 0;
  std::chrono::steady_clock::time_point last_{};
  bool done_ = false;
};

// Text on side-band channel 2, flushed at once.
Status WriteProgressText(Writer& out, std::string_view text);

}  // namespace morrowfen::transport
