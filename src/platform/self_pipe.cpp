/*
 * Carries wake-ups as bytes through a non-blocking pipe: NotifyFd puts one in, Next takes out the
 * oldest, and Drain discards them all.
 */
#include "platform/self_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace skarnolith::platform {

Result<SelfPipe> SelfPipe::Open() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe"));
  SelfPipe p;
  p.read_.Reset(fds[0]);
  p.write_.Reset(fds[1]);
  return p;
}

void SelfPipe::NotifyFd(int writeFd, unsigned char byte) {
  if (writeFd < 0) return;
  // A signal handler may interrupt code that is about to look at errno, so a failing write must
  // leave no trace there.
  int saved = errno;
  (void)!::write(writeFd, &byte, 1);
  errno = saved;
}

std::optional<unsigned char> SelfPipe::Next() const {
  unsigned char b = 0;
  if (read_.get() < 0 || ::read(read_.get(), &b, 1) != 1) return std::nullopt;
  return b;
}

bool SelfPipe::Drain() const {
  // On an empty pipe the non-blocking read returns -1 instead of waiting, which ends the loop.
  bool any = false;
  char buf[256];
  while (read_.get() >= 0 && ::read(read_.get(), buf, sizeof buf) > 0) any = true;
  return any;
}

}  // namespace skarnolith::platform
