/*
 * Opens the master side of a pseudo-terminal and readies its slave in the order the system needs:
 * grant, unlock, then look up the name and set the size.
 */
#include "platform/pty.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>

namespace skarnolith::platform {

Result<Pty> OpenPty(PtySize size) {
  int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // No /dev/ptmx, or no devpts behind it: this system has no pseudo-terminals to offer.
    if (e == ENOENT || e == ENODEV || e == ENXIO) return Fail(Error("unsupported", &kUnsupported, e));
    return Fail(Error::Sys(e, "open pseudo-terminal"));
  }
  // The descriptor has its owner from here on, so each failure return below closes it.
  Pty pty{UniqueFd(fd), {}};
  if (grantpt(fd) != 0) return Fail(Error::FromErrno("grantpt"));
  if (unlockpt(fd) != 0) return Fail(Error::FromErrno("unlockpt"));
  char name[128];
  // ptsname_r returns the error number itself, hence Sys with e here and not FromErrno.
  if (int e = ptsname_r(fd, name, sizeof name); e != 0) return Fail(Error::Sys(e, "ptsname"));
  pty.SlavePath = name;
  struct winsize ws {};
  ws.ws_row = size.Rows;
  ws.ws_col = size.Cols;
  if (ioctl(fd, TIOCSWINSZ, &ws) != 0) return Fail(Error::FromErrno("set pseudo-terminal size"));
  return pty;
}

}  // namespace skarnolith::platform
