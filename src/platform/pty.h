// Pseudo-terminals: a master side for this process and a slave side for a child to run on.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace skarnolith::platform {

// Where the system offers no pseudo-terminal, opening one fails with this identity and the message "unsupported".
inline constexpr ErrorId kUnsupported{"unsupported"};

struct PtySize {
  uint16_t Rows = 24;
  uint16_t Cols = 80;
};

struct Pty {
  UniqueFd Master;         // close-on-exec; reads give what the child writes, writes reach its input
  std::string SlavePath;  // e.g. /dev/pts/3, opened by the child so that it becomes its controlling terminal
};

// Opens a new pseudo-terminal pair with the given window size; the slave side is unlocked and not opened here.
Result<Pty> OpenPty(PtySize size = {});

}  // namespace skarnolith::platform
