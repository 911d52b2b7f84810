/*
 * Fills a head once, then a tail that turns into a ring overwritten in place when full. Reading
 * unrolls the ring into arrival order, and draining resets everything. Nothing here locks, so
 * callers must serialise access.
 */
#include "process/rolling.h"

#include <algorithm>
#include <cstring>

namespace skarnolith::process {

size_t Rolling::Write(std::string_view p) {
  const size_t written = p.size();
  size_t to_head = std::min(p.size(), kHead - head_.size());
  head_.append(p.substr(0, to_head));
  p.remove_prefix(to_head);
  if (p.empty()) return written;

  if (tail_.size() < kTail) {
    if (tail_.size() + p.size() <= kTail) {
      tail_.append(p);
      return written;
    }
    // The tail passes its share for the first time: keep its newest kTail bytes, as a ring from now on.
    size_t drop = tail_.size() + p.size() - kTail;
    omitted_ += drop;
    // With 500,000 bytes in the tail and 600,000 arriving, drop is 575,712: the old tail goes
    // entirely and p loses its first 75,712, leaving kTail.
    if (drop >= tail_.size()) {
      tail_.assign(p.substr(drop - tail_.size()));
    } else {
      tail_.erase(0, drop);
      tail_.append(p);
    }
    start_ = 0;
    return written;
  }

  // Full ring: every new byte replaces the oldest one.
  omitted_ += p.size();
  if (p.size() >= kTail) p = p.substr(p.size() - kTail);
  while (!p.empty()) {
    // Stops at the ring's physical end, so a wrapping write takes two passes.
    size_t n = std::min(p.size(), kTail - start_);
    std::memcpy(tail_.data() + start_, p.data(), n);
    start_ = (start_ + n) % kTail;
    p.remove_prefix(n);
  }
  return written;
}

std::string Rolling::Bytes() const {
  std::string out;
  out.reserve(size());
  out.append(head_);
  out.append(std::string_view(tail_).substr(start_));
  out.append(std::string_view(tail_).substr(0, start_));
  return out;
}

Rolling::Drained Rolling::Drain() {
  Drained d{Bytes(), omitted_};
  head_.clear();
  tail_.clear();
  // Left nonzero, start_ would lie past the emptied tail and make substr in Bytes throw.
  start_ = 0;
  omitted_ = 0;
  return d;
}

std::pair<std::string, size_t> Rolling::Since(int64_t offset) const {
  std::string all = Bytes();
  size_t len = all.size();
  // An offset equal to the length stays valid and yields an empty string.
  if (offset < 0 || static_cast<uint64_t>(offset) > len) offset = 0;
  return {all.substr(static_cast<size_t>(offset)), len};
}

}  // namespace skarnolith::process
