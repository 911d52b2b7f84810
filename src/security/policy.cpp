/*
 * Builds a workspace's policy in layers: the root itself, then the roots of its project profile or
 * of the global configuration, then those named in the environment. Configured and environment
 * entries pass through ResolveRoots before Append merges them, so the lists hold canonical paths
 * in order of first appearance. Yolo mode skips the layers, since "/" already covers them.
 */
#include "security/policy.h"

#include <algorithm>
#include <cstdlib>
#include <span>

#include "platform/files.h"
#include "platform/strings.h"
#include "security/paths.h"

namespace skarnolith::security {

namespace {

constexpr std::string_view kWorkspaceAlias = "/workspace";
constexpr char kPathListSeparator = ':';

// The first variable of the group with a non-empty value, if any.
std::optional<std::string> firstEnv(std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    const char* v = std::getenv(std::string(name).c_str());
    // A variable set to an empty value counts as unset, and the next name is tried.
    if (v != nullptr && *v != '\0') return std::string(v);
  }
  return std::nullopt;
}

// Adds each root at the end unless an equal string is already in the list.
void Append(std::vector<std::string>& list, const std::vector<std::string>& roots) {
  for (const std::string& r : roots) {
    // Only equal strings are merged: "/a" and "/a/b" both stay, although the first covers the
    // second.
    if (std::find(list.begin(), list.end(), r) == list.end()) list.push_back(r);
  }
}

}  // namespace

std::string_view ModeName(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Gapped: return "gapped";
    case PermissionMode::AutomaticArbitrage: return "automatic-arbitrage";
    case PermissionMode::Yolo: return "yolo";
    case PermissionMode::Default: break;
  }
  return "default";
}

PermissionMode ParseMode(std::string_view text) {
  std::string mode = platform::AsciiLower(platform::TrimSpace(text));
  if (mode == "full" || mode == "yolo" || mode == "full-access") return PermissionMode::Yolo;
  if (mode == "gapped") return PermissionMode::Gapped;
  if (mode == "arbitrage" || mode == "automatic-arbitrage" || mode == "automatic_arbitrage") {
    return PermissionMode::AutomaticArbitrage;
  }
  return PermissionMode::Default;
}

std::vector<std::string> ResolveRoots(const std::string& root, const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& entry : entries) {
    std::string_view e = platform::TrimSpace(entry);
    if (e.empty()) continue;
    std::string candidate;
    if (e == kWorkspaceAlias) {
      candidate = root;
    } else if (e.starts_with("/workspace/")) {
      // The extra 1 skips the slash, so "/workspace/src" leaves the relative "src"; with a leading
      // slash the rest would read as an absolute path.
      candidate = platform::JoinPath(root, e.substr(kWorkspaceAlias.size() + 1));
    } else if (!platform::IsAbsPath(e)) {
      candidate = platform::JoinPath(root, e);
    } else {
      candidate = std::string(e);
    }
    // A directory that does not exist yet is still kept, because CanonicalMissing accepts missing
    // components; a symbolic-link loop, for example, drops the entry.
    if (auto canonical = CanonicalMissing(candidate)) out.push_back(std::move(*canonical));
  }
  return out;
}

Policy BuildPolicy(const model::Config& config, const std::string& root) {
  const model::ProjectTrustProfile* profile = nullptr;
  if (auto it = config.ProjectProfiles.find(root); it != config.ProjectProfiles.end()) profile = &it->second;

  // The environment outranks the profile even when its text is unknown: ParseMode then gives
  // Default, and the profile's mode is not consulted.
  std::optional<std::string> mode_text = firstEnv(kPermissionModeEnv);
  if (!mode_text && profile != nullptr) mode_text = profile->PermissionMode;

  Policy p;
  p.WorkspaceRoot = root;
  p.ReadRoots = {root};
  p.WritableRoots = {root};
  p.PermissionMode = ParseMode(mode_text.value_or(""));
  p.NetworkPolicy = "allow";
  if (p.PermissionMode == PermissionMode::Gapped || p.PermissionMode == PermissionMode::AutomaticArbitrage) {
    p.NetworkPolicy = "approve";
  }
  if (p.PermissionMode == PermissionMode::Yolo) {
    p.ReadRoots = {"/"};
    p.WritableRoots = {"/"};
    return p;
  }

  // A profile replaces the global writable roots, even when its own list is empty.
  std::vector<std::string> writable =
      ResolveRoots(root, profile != nullptr ? profile->WritableRoots : config.WritableRoots);
  Append(p.WritableRoots, writable);
  // EnsureAllowed checks a read against ReadRoots alone, so each writable root has to be listed
  // there too.
  Append(p.ReadRoots, writable);
  if (profile != nullptr) Append(p.ReadRoots, ResolveRoots(root, profile->ReadRoots));
  // With a profile the global writable roots stay readable but not writable.
  Append(p.ReadRoots, ResolveRoots(root, config.WritableRoots));

  // These roots add to the configured ones, with or without a profile; blank pieces, as in "a::b",
  // are dropped by ResolveRoots.
  if (std::optional<std::string> extra = firstEnv(kWritableRootsEnv)) {
    std::vector<std::string> roots =
        ResolveRoots(root, platform::Split(*extra, std::string_view(&kPathListSeparator, 1)));
    Append(p.WritableRoots, roots);
    Append(p.ReadRoots, roots);
  }
  return p;
}

}  // namespace skarnolith::security
