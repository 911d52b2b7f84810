#include "security/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <vector>

#include "platform/files.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"

namespace skarnolith::security {

namespace {

using platform::Error;
using platform::Fail;
using platform::Result;

constexpr std::string_view kProtectedNames[] = {".git", ".skarnolith"};

// The kernel's own limit on symbolic links followed in one path walk.
constexpr int kMaxLinks = 40;

Result<std::string> readLinkAt(int dir, const std::string& name, const std::string& shown, off_t hint) {
  std::string buf(static_cast<size_t>(std::max<off_t>(hint, 64)) + 1, '\0');
  while (true) {
    ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(Error::Sys(errno, "readlink " + shown));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Pushes the components of a '/'-separated path so that the first one is popped first.
void pushComponents(std::vector<std::string>& stack, std::string_view path) {
  size_t first = stack.size();
  for (size_t i = 0; i <= path.size();) {
    size_t j = std::min(path.find('/', i), path.size());
    if (j > i) stack.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
}

platform::UniqueFd openRoot() { return platform::UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }

}  // namespace

bool PathWithin(std::string_view root, std::string_view path) {
  if (!platform::IsAbsPath(root) || !platform::IsAbsPath(path)) return false;
  std::string r = platform::CleanPath(root);
  std::string p = platform::CleanPath(path);
  if (r == "/" || p == r) return true;
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

Result<std::string> CanonicalMissing(std::string_view path) {
  // The system calls would see a path cut at a NUL byte, so such a path names nothing.
  if (path.find('\0') != std::string_view::npos) return Fail(Error::Sys(EINVAL, "lstat " + std::string(path)));
  std::string abs;
  if (platform::IsAbsPath(path)) {
    abs = platform::CleanPath(path);
  } else {
    auto cwd = platform::CurrentDir();
    if (!cwd) return Fail(cwd.error());
    abs = platform::JoinPath(*cwd, path);
  }

  // One walk from the top, one component per system call relative to the directory reached so far, so the cost
  // stays linear in the depth. Links are expanded in place. The first component of the path that does not exist
  // ends the walk: it and the rest are kept below the real location reached. A missing component inside a link's
  // target is an error like any other, since the link itself exists.
  std::vector<std::string> pending;
  pushComponents(pending, abs);
  size_t own_left = pending.size();  // the bottom entries are the path's own components, the rest come from links
  platform::UniqueFd dir = openRoot();
  if (!dir) {
    if (errno == ENOENT) return Fail(platform::Errorf("unable to resolve path `{}`", path));
    return Fail(Error::Sys(errno, "open /"));
  }
  std::string resolved;  // empty for the root
  int links = 0;
  while (!pending.empty()) {
    bool own = pending.size() == own_left;
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (own) --own_left;
    if (name == ".") continue;
    if (name == "..") {
      size_t slash = resolved.rfind('/');
      resolved.resize(slash == std::string::npos ? 0 : slash);
      dir.Reset(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!dir) return Fail(Error::Sys(errno, "open " + resolved + "/.."));
      continue;
    }
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      resolved += "/" + name;
      if (err != ENOENT || !own) return Fail(Error::Sys(err, "lstat " + resolved));
      while (!pending.empty()) {
        resolved += "/" + pending.back();
        pending.pop_back();
      }
      return resolved;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string shown = resolved + "/" + name;
      if (++links > kMaxLinks) return Fail(Error::Sys(ELOOP, "lstat " + shown));
      auto target = readLinkAt(dir.get(), name, shown, st.st_size);
      if (!target) return Fail(target.error());
      if (platform::IsAbsPath(*target)) {
        resolved.clear();
        dir = openRoot();
        if (!dir) return Fail(Error::Sys(errno, "open /"));
      }
      pushComponents(pending, *target);
      continue;
    }
    resolved += "/" + name;
    if (pending.empty()) break;
    if (!S_ISDIR(st.st_mode)) return Fail(Error::Sys(ENOTDIR, "lstat " + resolved));
    dir.Reset(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return Fail(Error::Sys(errno, "open " + resolved));
  }
  return resolved.empty() ? "/" : resolved;
}

Result<std::string> ResolveCandidate(std::string_view path, const Policy& policy) {
  std::string candidate;
  if (platform::TrimSpace(path).empty() || path == "." || path == "/workspace") {
    candidate = policy.WorkspaceRoot;
  } else if (path.starts_with("/workspace/")) {
    candidate = platform::JoinPath(policy.WorkspaceRoot, path.substr(std::string_view("/workspace/").size()));
  } else if (platform::IsAbsPath(path)) {
    candidate = std::string(path);
  } else {
    candidate = platform::JoinPath(policy.WorkspaceRoot, path);
  }
  return CanonicalMissing(candidate);
}

Result<std::string> EnsureAllowed(const std::string& path, bool write, const Policy& policy) {
  const std::vector<std::string>& roots = write ? policy.WritableRoots : policy.ReadRoots;
  bool inside = false;
  for (const std::string& root : roots) {
    auto canonical = CanonicalMissing(root);
    if (canonical && PathWithin(*canonical, path)) {
      inside = true;
      break;
    }
  }
  if (!inside) return Fail(Error(fmt::format("path `{}` is outside the allowed workspace roots", path), &kOutsideRoots));
  if (!write) return path;
  for (const std::string& root : policy.WritableRoots) {
    auto canonical = CanonicalMissing(root);
    std::string base = canonical ? *canonical : root;
    for (std::string_view name : kProtectedNames) {
      if (PathWithin(platform::JoinPath(base, name), path)) {
        return Fail(Error(fmt::format("path `{}` is inside a protected subpath and remains read-only", path), &kRefused));
      }
    }
  }
  return path;
}

Result<std::string> ResolvePath(std::string_view path, bool write, const Policy& policy) {
  auto candidate = ResolveCandidate(path, policy);
  if (!candidate) return candidate;
  return EnsureAllowed(*candidate, write, policy);
}

}  // namespace skarnolith::security
