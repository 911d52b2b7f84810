// The one read loop for non-blocking descriptors whose output is collected: pipes and terminals of children.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string_view>

namespace skarnolith::platform {

// False when fd could not be made non-blocking; a blocking read would then stall the loop that reads it. A closed
// descriptor (-1) needs nothing.
inline bool SetNonBlocking(int fd) {
  if (fd < 0) return true;
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

enum class ReadEnd {
  Later,  // nothing more for now (EAGAIN), or the limit was reached
  Ended,  // end of file, or a read error (a terminal whose every other side closed answers EIO)
};

// Reads what fd has now, at most limit bytes, handing each chunk to take(std::string_view).
template <typename Take>
ReadEnd ReadAvailable(int fd, size_t limit, Take&& take) {
  char buf[64 * 1024];
  for (size_t total = 0; total < limit;) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - total));
    if (n > 0) {
      total += static_cast<size_t>(n);
      take(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN ? ReadEnd::Later : ReadEnd::Ended;
  }
  return ReadEnd::Later;
}

}  // namespace skarnolith::platform
