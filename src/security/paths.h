// Path resolution against the workspace policy: canonical candidates, and the check against the roots and the
// protected subpaths.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "security/policy.h"

namespace skarnolith::security {

// The canonical absolute form of path, which need not exist: the nearest existing ancestor's real location
// (symbolic links resolved) with the missing components kept below it. File-system errors other than "does not
// exist" (a symbolic-link loop, an unreadable directory, a file used as a directory) are returned unchanged.
platform::Result<std::string> CanonicalMissing(std::string_view path);

// The canonical path the model's path names: blank, "." and "/workspace" name the workspace root,
// "/workspace/rest" a path below it, other relative paths are taken below it.
platform::Result<std::string> ResolveCandidate(std::string_view path, const Policy& policy);

// A path outside the read or writable roots: a refusal the user may still lift by approving the path.
inline constexpr platform::ErrorId kOutsideRoots{"path outside the allowed workspace roots"};

// The path when it lies under one of the roots for the access (the root itself included) and, for a write, not
// inside ".git" or ".skarnolith" of a writable root; else an error (kOutsideRoots, or kRefused for a protected
// path).
platform::Result<std::string> EnsureAllowed(const std::string& path, bool write, const Policy& policy);

// ResolveCandidate followed by EnsureAllowed.
platform::Result<std::string> ResolvePath(std::string_view path, bool write, const Policy& policy);

// True when path equals root or lies below it; both must be absolute.
bool PathWithin(std::string_view root, std::string_view path);

}  // namespace skarnolith::security
