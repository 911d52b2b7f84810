/*
 * Reads whole files, replaces files through a temporary one, creates directories and handles paths
 * as text. System-call failures come back as Error values that keep the errno. AtomicWriteFile
 * opens the parent directory and passes its descriptor to AtomicWriteFileAt, which does the work
 * relative to it. JoinPath and DirName normalise their results through CleanPath, which does not
 * touch the file system.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/random.h"
#include "platform/unique_fd.h"

namespace skarnolith::platform {

namespace {

Result<std::string> readFd(int fd, const std::string& path, size_t limit) {
  std::string out;
  struct stat st {};
  // The size is just a hint for the reservation; the loop below still reads to the end when a file
  // grows or reports size 0.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), limit));
  }
  char buf[65536];
  while (out.size() < limit) {
    // Keeps out within limit: with a limit of 70000, a full first read of 65536 bytes leaves 4464
    // for the next.
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal arrived before any data was transferred, so repeating the read loses nothing.
      if (errno == EINTR) continue;
      return Fail(Error::Sys(errno, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> readLimited(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::Sys(errno, "open " + path));
  return readFd(fd.get(), path, limit);
}

Status writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys(errno, "write " + name));
    }
    // write may accept fewer bytes than offered; the next round continues with the remainder.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) { return readLimited(path, SIZE_MAX); }

Status ReadFileInto(const std::string& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::Sys(errno, "open " + path));
  size_t want = 65536;
  struct stat st {};
  // One byte beyond the size lets the first read see the end of a file that did not change.
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) want = static_cast<size_t>(st.st_size) + 1;
  size_t used = 0;
  // Grows without zero-filling: every byte kept below comes from read().
  auto grow = [&out](size_t size) { out.resize_and_overwrite(size, [](char*, size_t n) { return n; }); };
  // Storage left from an earlier file is used at its full capacity, which saves an allocation.
  if (out.capacity() >= want) {
    grow(out.capacity());
  } else {
    grow(want);
  }
  for (;;) {
    // Needed before each read: a read of length 0 returns 0 and would pass for the end of the
    // file. The size is at least 1 here, so doubling does enlarge it.
    if (used == out.size()) grow(out.size() * 2);
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return Fail(Error::Sys(errno, "read " + path));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  // Drops the part of the buffer that no read has filled.
  out.resize(used);
  return {};
}

Status AtomicWriteFile(const std::string& path, std::string_view data, const AtomicWriteOptions& opts) {
  std::string dir = DirName(path);
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return Fail(Error::Sys(errno, "open " + dir));
  return AtomicWriteFileAt(dfd.get(), BaseName(path), data, opts, path);
}

Status AtomicWriteFileAt(int dirfd, const std::string& name, std::string_view data, const AtomicWriteOptions& opts,
                         const std::string& path) {
  const std::string dir = DirName(path);
  std::string tmp_name, tmp;
  int raw = -1;
  // O_EXCL refuses a name that already exists. Only that case draws a new random name, up to 100
  // times; other errors end the attempt at once.
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    tmp_name = opts.TempPrefix + RandomHex(8);
    tmp = JoinPath(dir, tmp_name);
    raw = ::openat(dirfd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, opts.Mode);
    if (raw < 0 && errno != EEXIST) return Fail(Error::Sys(errno, "open " + tmp));
  }
  if (raw < 0) return Fail(Error::Sys(EEXIST, "open " + tmp));
  UniqueFd fd(raw);
  bool renamed = false;
  // Removes the temporary file on each early return below. It holds a reference to renamed, so it
  // sees the flag change after the rename, when the temporary name is gone.
  struct Cleanup {
    int dirfd;
    const std::string& name;
    bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlinkat(dirfd, name.c_str(), 0);
    }
  } cleanup{dirfd, tmp_name, renamed};

  // The open mode is filtered by the umask; the file must carry exactly the requested bits.
  if (::fchmod(fd.get(), opts.Mode) != 0) return Fail(Error::Sys(errno, "chmod " + tmp));
  if (auto st = writeAll(fd.get(), data, tmp); !st) return st;
  // The contents must be on storage before the rename, or a crash could leave the target name on
  // an incomplete file.
  if (::fsync(fd.get()) != 0) return Fail(Error::Sys(errno, "sync " + tmp));
  // close can report a delayed write error, which has to be known before the old file is replaced.
  if (fd.Close() != 0) return Fail(Error::Sys(errno, "close " + tmp));
  if (::renameat(dirfd, tmp_name.c_str(), dirfd, name.c_str()) != 0) {
    return Fail(Error::Sys(errno, "rename " + tmp + " " + path));
  }
  // Set before the directory flush: if that flush fails, the caller gets an error although the new
  // contents are already in place.
  renamed = true;
  if (::fsync(dirfd) != 0) return Fail(Error::Sys(errno, "sync " + dir));
  return {};
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::Sys(ENOTDIR, "mkdir " + path));
  }
  std::string parent = DirName(path);
  // The recursion ends at a directory that exists, such as "/" or ".", which DirName gives for
  // "/a" and "a".
  if (parent != path && !parent.empty()) {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  // EEXIST is accepted because another process may have created the directory since the stat
  // above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(Error::Sys(errno, "mkdir " + path));
  return {};
}

Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  if (struct passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
    return std::string(pw->pw_dir);
  }
  return Fail(Error("$HOME is not defined"));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Joining an empty first part would turn the relative "b" into the absolute "/b".
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return CleanPath(s);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut so that "/a" gives "/"; for "a/b", CleanPath removes it again and
  // gives "a".
  return CleanPath(path.substr(0, slash + 1));
}

// Trailing slashes are dropped but one character is kept, so "a/b/" gives "b" and "//" gives "/".
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Keeps a stack of elements: "/a/./b/../c" pushes a and b, pops b, pushes c and gives "/a/c".
// Symbolic links are not consulted, so ".." cancels the name before it, wherever that name leads.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool abs = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." with nothing to cancel is dropped in an absolute path, so "/../a" gives "/a", and
      // kept in a relative one, so "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Reached by relative paths that cancel out, such as "a/..".
  if (out.empty()) return ".";
  return out;
}

bool IsAbsPath(std::string_view p) { return !p.empty() && p.front() == '/'; }

Result<std::string> CurrentDir() {
  std::vector<char> buf(4096);
  // ERANGE means the buffer is too small for the path, so it doubles and tries again.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail(Error::Sys(errno, "getwd"));
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

}  // namespace skarnolith::platform
