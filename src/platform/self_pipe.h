// The self-pipe: a signal handler or another thread writes a byte, and a poll(2) loop wakes on the read end.
#pragma once

#include <optional>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace skarnolith::platform {

class SelfPipe {
 public:
  // A pipe whose two ends are non-blocking and closed on exec.
  static Result<SelfPipe> Open();

  SelfPipe() = default;

  // The end to poll for POLLIN.
  int ReadFd() const { return read_.get(); }
  // The end to write into, for a signal handler that reaches it through a plain int.
  int WriteFd() const { return write_.get(); }

  // Writes one byte into the pipe behind writeFd (nothing for -1). Async-signal-safe and leaves errno as it was;
  // when the pipe is full a wake-up is pending already, so nothing is lost but the byte's value. (Not an overload
  // of Notify: a byte given as an int would pick it and write to that descriptor.)
  static void NotifyFd(int writeFd, unsigned char byte = 0);
  void Notify(unsigned char byte = 0) const { NotifyFd(WriteFd(), byte); }

  // The next byte written, or nothing when none is pending.
  std::optional<unsigned char> Next() const;
  // Reads every pending byte, so that the next poll waits again; true when there was one.
  bool Drain() const;

 private:
  UniqueFd read_;
  UniqueFd write_;
};

}  // namespace skarnolith::platform
