// read_file, write_file, replace_in_file and list_files. Every path goes through resolvePath.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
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

Result<std::string> RequiredPath(const Json& args) {
  std::string path = stringArg(args, "path").value_or("");
  if (path.empty()) return Fail(Error("missing required string argument: path"));
  return path;
}

// Moves a cut back to the start of a character when it splits one.
size_t BackToCharStart(std::string_view data, size_t c) {
  while (c > 0 && c < data.size() && (static_cast<unsigned char>(data[c]) & 0xC0) == 0x80) --c;
  return c;
}

// Writes data over path (mode 0644 when created, an existing file keeps its mode), creating parents.
platform::Status WriteWhole(const std::string& path, std::string_view data) {
  if (auto s = platform::MkdirAll(platform::DirName(path), 0755); !s) return s;
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Fail(Error::Sys(errno, "open " + path));
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys(errno, "write " + path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd.Release()) != 0) return Fail(Error::Sys(errno, "close " + path));
  return {};
}

Json PathResult(const std::string& path, const std::string& resolved) {
  return Json{{"ok", true}, {"path", path}, {"resolved_path", resolved}};
}

}  // namespace

Result<std::string> Executor::readFile(const Context& ctx, const Json& args) {
  auto path = RequiredPath(args);
  if (!path) return path;
  auto resolved = resolvePath(ctx, *path, false);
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
  if (n > c) c = BackToCharStart(data, c);
  if (c == 0 && n > 0) c = static_cast<size_t>(platform::DecodeRune(data, 0).size);
  while (true) {
    Json out = PathResult(*path, *resolved);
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
    c = BackToCharStart(data, c * 3 / 4);
  }
}

Result<std::string> Executor::writeFile(const Context& ctx, const Json& args) {
  auto path = RequiredPath(args);
  if (!path) return path;
  std::optional<std::string> content;
  for (const char* key : {"content", "text", "body"}) {
    if ((content = stringArg(args, key))) break;
  }
  if (!content) return Fail(Error("missing required string argument: content or text or body"));
  auto resolved = resolvePath(ctx, *path, true);
  if (!resolved) return resolved;
  std::optional<std::string> old;
  if (auto r = platform::ReadFile(*resolved)) old = std::move(*r);
  if (auto s = WriteWhole(*resolved, *content); !s) return Fail(s.error());
  Json out = PathResult(*path, *resolved);
  out["edit"] = editSummary(*path, old, *content);
  return platform::WriteJSON(out);
}

Result<std::string> Executor::replace(const Context& ctx, const Json& args) {
  auto path = RequiredPath(args);
  if (!path) return path;
  auto resolved = resolvePath(ctx, *path, true);
  if (!resolved) return resolved;
  auto old = platform::ReadFile(*resolved);
  if (!old) return Fail(old.error());
  std::string find = stringArg(args, "find").value_or("");
  std::string replacement = stringArg(args, "replace").value_or("");
  if (find.empty()) return Fail(Error("missing required string argument: find"));
  bool all = boolArg(args, "all").value_or(false);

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
  if (auto s = WriteWhole(*resolved, updated); !s) return Fail(s.error());
  Json out = PathResult(*path, *resolved);
  out["replacements"] = count;
  out["edit"] = editSummary(*path, *old, updated);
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

Result<std::string> Executor::list(const Context& ctx, const Json& args) {
  std::string path = stringArg(args, "path").value_or("");
  if (path.empty()) path = ".";
  auto resolved = resolvePath(ctx, path, false);
  if (!resolved) return resolved;
  bool recursive = boolArg(args, "recursive").value_or(true);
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
  Json out = PathResult(path, *resolved);
  out["entries"] = entries;
  return platform::WriteJSON(out);
}

}  // namespace skarnolith::tools
