// read_file, write_file, replace_in_file and list_files. Every path goes through ResolvePath.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/files.h"
#include "platform/strings.h"
#include "security/paths.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"
#include "tools/args.h"
#include "tools/diff.h"
#include "tools/executor.h"

namespace skarnolith::tools {

using platform::Error;
using platform::Fail;

namespace {

constexpr int64_t kMaxReadBytes = 32000;
constexpr size_t kReadSlack = 4;
constexpr size_t kMaxReadResult = 40000;
constexpr size_t kMinShrinkBytes = 5;
constexpr int64_t kDefaultEntries = 500;
constexpr int64_t kMaxEntries = 5000;

Result<std::string> requiredPath(const Json& args) {
  std::string path = StringArg(args, "path").value_or("");
  if (path.empty()) return Fail(Error("missing required string argument: path"));
  return path;
}

// Moves a cut back to the start of a character when it splits one.
size_t backToCharStart(std::string_view data, size_t c) {
  while (c > 0 && c < data.size() && (static_cast<unsigned char>(data[c]) & 0xC0) == 0x80) --c;
  return c;
}

// Opens name in dirfd without following any link and without leaving dirfd: openat2 says so to the kernel where it
// can; elsewhere a walk of single components with O_NOFOLLOW gives the same.
int openBeneath(int dirfd, const char* name, int flags, mode_t mode) {
  static std::atomic<bool> no_openat2{false};
  if (!no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, dirfd, name, &how, sizeof how));
    if (fd >= 0 || errno != ENOSYS) return fd;
    no_openat2.store(true, std::memory_order_relaxed);
  }
  return ::openat(dirfd, name, flags | O_CLOEXEC | O_NOFOLLOW, mode);
}

// The writable root that path was checked against: the longest one holding it.
std::string checkedRoot(const security::Policy& policy, const std::string& path) {
  std::string best = "/";
  for (const auto& root : policy.WritableRoots) {
    if (root.size() > best.size() && security::PathWithin(root, path)) best = root;
  }
  return best;
}

// The file at a checked path, reached from its writable root one directory at a time so that a directory swapped
// for a link after the check cannot send the write elsewhere.
struct WriteTarget {
  platform::UniqueFd Dir;   // the file's directory, open for reading
  std::string Name;         // the file's name in it
  platform::UniqueFd File;  // the file as it is, open for reading and writing; invalid when it does not exist yet
  mode_t Mode = 0644;       // its permission bits, kept by the rewrite
};

// Missing directories are made on the way when create is set; an existing entry that is not a regular file is
// refused before anything is read or written.
Result<WriteTarget> openForWrite(const security::Policy& policy, const std::string& path, bool create) {
  std::string root = checkedRoot(policy, path);
  // A file approved on its own is its own root: the walk starts at its directory.
  if (root == path) root = platform::DirName(path);
  platform::UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(Error::Sys(errno, "open " + root));
  std::string_view rest = std::string_view(path).substr(root.size());
  auto parts = platform::Split(rest, "/");
  std::erase(parts, std::string());
  if (parts.empty()) return Fail(Error::Sys(EISDIR, "open " + path));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    int fd = openBeneath(dir.get(), name, O_PATH | O_DIRECTORY, 0);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), name, 0755) != 0 && errno != EEXIST) return Fail(Error::Sys(errno, "mkdir " + path));
      fd = openBeneath(dir.get(), name, O_PATH | O_DIRECTORY, 0);
    }
    if (fd < 0) return Fail(Error::Sys(errno, "open " + path));
    dir.Reset(fd);
  }
  WriteTarget t;
  t.Name = parts.back();
  t.Dir.Reset(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!t.Dir) return Fail(Error::Sys(errno, "open " + platform::DirName(path)));
  // Opened for writing as well, so that a file this process may not write is refused as before.
  t.File.Reset(openBeneath(t.Dir.get(), t.Name.c_str(), O_RDWR | O_NONBLOCK, 0));
  if (!t.File) {
    if (errno != ENOENT || !create) return Fail(Error::Sys(errno, "open " + path));
    return t;
  }
  struct stat st {};
  if (::fstat(t.File.get(), &st) != 0) return Fail(Error::Sys(errno, "stat " + path));
  if (!S_ISREG(st.st_mode)) return Fail(Error(fmt::format("write {}: not a regular file", path)));
  t.Mode = st.st_mode & 07777;
  return t;
}

Result<std::string> readAll(int fd, const std::string& path) {
  std::string data;
  char buf[64 * 1024];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Sys(errno, "read " + path));
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// Replaces the file with one holding data, in one rename in its directory: another link to the old file (a hard
// link from outside the workspace) keeps the old content, and a crash leaves the old file or the new one whole.
platform::Status writeWhole(const WriteTarget& t, const std::string& path, std::string_view data) {
  return platform::AtomicWriteFileAt(t.Dir.get(), t.Name, data, {.Mode = t.Mode, .TempPrefix = ".skarnolith-write-"},
                                     path);
}

Json pathResult(const std::string& path, const std::string& resolved) {
  return Json{{"ok", true}, {"path", path}, {"resolved_path", resolved}};
}

}  // namespace

Result<std::string> Executor::ReadFile(const Context& ctx, const Json& args) {
  auto path = requiredPath(args);
  if (!path) return path;
  auto resolved = ResolvePath(ctx, *path, false);
  if (!resolved) return resolved;
  platform::UniqueFd fd(::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Fail(Error::Sys(errno, "open " + *resolved));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::Sys(errno, "stat " + *resolved));
  if (!S_ISREG(st.st_mode)) return Fail(Error("read_file requires a regular file"));
  int64_t offset = integer(args, "offset_bytes", 0);
  if (offset < 0) return Fail(Error("offset_bytes must be nonnegative"));
  int64_t limit = std::clamp<int64_t>(integer(args, "max_bytes", kMaxReadBytes), 1, kMaxReadBytes);

  std::string data(static_cast<size_t>(limit) + kReadSlack, '\0');
  size_t n = 0;
  while (n < data.size()) {
    ssize_t r = ::pread(fd.get(), data.data() + n, data.size() - n, static_cast<off_t>(offset) + static_cast<off_t>(n));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys(errno, "read " + *resolved));
    }
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }
  data.resize(n);
  auto size = static_cast<int64_t>(st.st_size);

  size_t c = std::min(static_cast<size_t>(limit), n);
  if (n > c) c = backToCharStart(data, c);
  if (c == 0 && n > 0) c = static_cast<size_t>(platform::DecodeRune(data, 0).Size);
  while (true) {
    Json out = pathResult(*path, *resolved);
    out["content"] = data.substr(0, c);
    auto end = offset + static_cast<int64_t>(c);
    if (offset > 0 || end < size) {
      out["offset_bytes"] = offset;
      out["next_offset_bytes"] = end;
      out["total_bytes"] = size;
      out["truncated"] = end < size;
    }
    std::string text = platform::WriteJSON(out);
    if (text.size() <= kMaxReadResult || c < kMinShrinkBytes) return text;
    c = backToCharStart(data, c * 3 / 4);
  }
}

Result<std::string> Executor::WriteFile(const Context& ctx, const Json& args) {
  auto path = requiredPath(args);
  if (!path) return path;
  std::optional<std::string> content;
  for (const char* key : {"content", "text", "body"}) {
    if ((content = StringArg(args, key))) break;
  }
  if (!content) return Fail(Error("missing required string argument: content or text or body"));
  auto resolved = ResolvePath(ctx, *path, true);
  if (!resolved) return resolved;
  auto target = openForWrite(policy_, *resolved, true);
  if (!target) return Fail(target.error());
  std::optional<std::string> old;
  if (target->File) {
    auto r = readAll(target->File.get(), *resolved);
    if (!r) return Fail(r.error());
    old = std::move(*r);
  }
  if (auto s = writeWhole(*target, *resolved, *content); !s) return Fail(s.error());
  Json out = pathResult(*path, *resolved);
  out["edit"] = EditSummary(*path, old, *content);
  return platform::WriteJSON(out);
}

Result<std::string> Executor::Replace(const Context& ctx, const Json& args) {
  auto path = requiredPath(args);
  if (!path) return path;
  auto resolved = ResolvePath(ctx, *path, true);
  if (!resolved) return resolved;
  auto target = openForWrite(policy_, *resolved, false);
  if (!target) return Fail(target.error());
  auto old = readAll(target->File.get(), *resolved);
  if (!old) return Fail(old.error());
  std::string find = StringArg(args, "find").value_or("");
  std::string replacement = StringArg(args, "replace").value_or("");
  if (find.empty()) return Fail(Error("missing required string argument: find"));
  bool all = BoolArg(args, "all").value_or(false);

  // Count every non-overlapping occurrence; replace the first one, or all of them.
  std::string updated;
  int64_t count = 0;
  size_t pos = 0;
  for (size_t at; (at = old->find(find, pos)) != std::string::npos; pos = at + find.size()) {
    ++count;
    updated.append(*old, pos, at - pos);
    updated.append(all || count == 1 ? replacement : find);
  }
  updated.append(*old, pos, std::string::npos);
  if (!all) count = count > 0 ? 1 : 0;
  if (auto s = writeWhole(*target, *resolved, updated); !s) return Fail(s.error());
  Json out = pathResult(*path, *resolved);
  out["replacements"] = count;
  out["edit"] = EditSummary(*path, *old, updated);
  return platform::WriteJSON(out);
}

namespace {

// Depth-first, each directory's entries in lexical order, links not followed; stops at the limit.
platform::Status Walk(const std::string& dir, size_t limit, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::Sys(errno, "open " + dir));
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory (not through a link)
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::move(name), is_dir);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::Sys(err, "readdir " + dir));
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, is_dir] : entries) {
    if (out.size() >= limit) return {};
    std::string full = dir == "/" ? "/" + name : dir + "/" + name;
    out.push_back(full);
    if (is_dir) {
      if (auto s = Walk(full, limit, out); !s) return s;
    }
  }
  return {};
}

}  // namespace

Result<std::string> Executor::List(const Context& ctx, const Json& args) {
  std::string path = StringArg(args, "path").value_or("");
  if (path.empty()) path = ".";
  auto resolved = ResolvePath(ctx, path, false);
  if (!resolved) return resolved;
  bool recursive = BoolArg(args, "recursive").value_or(true);
  int64_t limit = integer(args, "max_entries", kDefaultEntries);
  limit = limit <= 0 ? 1 : std::min(limit, kMaxEntries);

  std::vector<std::string> entries;
  if (recursive) {
    if (auto s = Walk(*resolved, static_cast<size_t>(limit), entries); !s) return Fail(s.error());
  } else {
    DIR* d = ::opendir(resolved->c_str());
    if (d == nullptr) return Fail(Error::Sys(errno, "open " + *resolved));
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (entries.size() >= static_cast<size_t>(limit)) break;
      entries.push_back(platform::JoinPath(*resolved, name));
    }
  }
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  Json out = pathResult(path, *resolved);
  out["entries"] = entries;
  return platform::WriteJSON(out);
}

}  // namespace skarnolith::tools
