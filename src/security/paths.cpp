#include "security/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/files.h"
#include "platform/strings.h"

namespace skarnolith::security {

namespace {

using platform::Error;
using platform::Fail;
using platform::Result;

constexpr std::string_view kProtectedNames[] = {".git", ".skarnolith"};

Result<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return Fail(Error::Sys(errno, "realpath " + path));
  return std::string(real.get());
}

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

  // Walk up to the nearest existing ancestor. The cleaned path has no "." or ".." elements, so every parent is
  // a prefix of it and the missing tail is the rest of the text.
  std::string existing = abs;
  while (true) {
    struct stat st {};
    if (::lstat(existing.c_str(), &st) == 0) break;
    int err = errno;
    if (err != ENOENT) return Fail(Error::Sys(err, "lstat " + existing));
    if (existing == "/") return Fail(platform::Errorf("unable to resolve path `{}`", path));
    size_t slash = existing.rfind('/');
    existing.resize(slash == 0 ? 1 : slash);
  }
  auto real = RealPath(existing);
  if (!real) return real;
  if (existing.size() == abs.size()) return real;
  return platform::JoinPath(*real, std::string_view(abs).substr(existing.size()));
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
  if (!inside) return Fail("path `{}` is outside the allowed workspace roots", path);
  if (!write) return path;
  for (const std::string& root : policy.WritableRoots) {
    auto canonical = CanonicalMissing(root);
    std::string base = canonical ? *canonical : root;
    for (std::string_view name : kProtectedNames) {
      if (PathWithin(platform::JoinPath(base, name), path)) {
        return Fail("path `{}` is inside a protected subpath and remains read-only", path);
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
