// The output buffer of one exec session.
//
// It holds at most 1 MiB of what arrived since it was last drained. When more arrives, the first 512 KiB and the
// newest 512 KiB are kept, the bytes between are dropped and counted, and no marker is put where they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace skarnolith::process {

class Rolling {
 public:
  static constexpr size_t kCapacity = 1 << 20;
  static constexpr size_t kHead = 1 << 19;  // kept from the start of an overfull buffer
  static constexpr size_t kTail = kCapacity - kHead;  // kept from its end

  struct Drained {
    std::string Bytes;
    uint64_t Omitted = 0;
  };

  // Appends p; always takes all of it.
  size_t Write(std::string_view p);
  // The held bytes and the count dropped since the last drain; the buffer is empty afterwards.
  Drained Drain();
  // The held bytes from offset to the end, with the held length. An offset below 0 or beyond the length counts
  // as 0.
  std::pair<std::string, size_t> Since(int64_t offset) const;
  size_t size() const { return head_.size() + tail_.size(); }
  uint64_t omitted() const { return omitted_; }

 private:
  std::string Bytes() const;

  std::string head_;  // the first bytes, up to kHead
  // The bytes after head_: a plain string until it would pass kTail bytes, then a ring of exactly kTail bytes
  // whose oldest byte is at start_.
  std::string tail_;
  size_t start_ = 0;
  uint64_t omitted_ = 0;
};

}  // namespace skarnolith::process
