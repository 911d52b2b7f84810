/*
 * Runs the base store's compare-and-swap under a file lock and publishes an object by hard-linking
 * a finished temporary file to its final name, so processes sharing one root swap refs in turn and
 * find an object complete or not at all.
 */
#include "morrowfen/transport/dir_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace morrowfen::transport::testing {

namespace sp = skarnolith::platform;

Status SharedDirStore::CompareAndSwapRef(const Context& ctx, std::string_view ref, std::string_view old_id,
                                         std::string_view new_id) {
  // Each call opens its own descriptor, so the lock also holds between threads, and closing it
  // lets the next caller in.
  int fd = ::open((root() + "/.refs.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(sp::Error::FromErrno("open ref lock"));
  ::flock(fd, LOCK_EX);
  auto st = store::DirStore::CompareAndSwapRef(ctx, ref, old_id, new_id);
  ::close(fd);
  return st;
}

Status SharedDirStore::Create(const Context&, std::string_view path, std::string_view data) {
  auto clean = store::ValidatePath(path, false);
  if (!clean) return std::unexpected(clean.error());
  std::string file = root() + "/" + *clean;
  if (auto st = sp::MkdirAll(sp::DirName(file), 0755); !st) return st;
  std::string tmp = file + ".tmp" + std::to_string(::getpid());
  if (auto st = sp::AtomicWriteFile(tmp, data); !st) return st;
  int rc = ::link(tmp.c_str(), file.c_str());  // an existing object is kept
  // Kept before unlink runs, since that call may overwrite errno.
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && err != EEXIST) return std::unexpected(sp::Error::Sys(err, "link " + file));
  return {};
}

}  // namespace morrowfen::transport::testing
