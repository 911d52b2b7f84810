// The per-turn workspace policy: permission mode, read and writable roots, network policy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/config.h"
#include "platform/error.h"

namespace skarnolith::security {

enum class PermissionMode { Default, Gapped, AutomaticArbitrage, Yolo };

// Carried by every refusal of the workspace policy or of the user (a denied command or connection, a protected
// path): final for the same request, so a tool's answer offers no hint to retry it.
inline constexpr platform::ErrorId kRefused{"refused by the workspace policy"};

// "default", "gapped", "automatic-arbitrage" or "yolo".
std::string_view ModeName(PermissionMode mode);

struct Policy {
  std::string WorkspaceRoot;               // canonical path of the workspace
  std::vector<std::string> ReadRoots;      // canonical directories under which reading is allowed
  std::vector<std::string> WritableRoots;  // canonical directories under which writing is allowed
  security::PermissionMode PermissionMode = PermissionMode::Default;
  std::string NetworkPolicy = "allow";  // "allow" or "approve" ("deny" is also understood by the executor)
};

// Environment variables, each group read in this order; the first non-empty value wins.
inline constexpr std::string_view kPermissionModeEnv[] = {"skarnolith_permission_mode", "SKARNOLITH_PERMISSION_MODE",
                                                          "QUILLFEN_CLI_PERMISSION_MODE"};
inline constexpr std::string_view kWritableRootsEnv[] = {"skarnolith_writable_roots", "SKARNOLITH_WRITABLE_ROOTS",
                                                         "QUILLFEN_CLI_WRITABLE_ROOTS"};

// Trimmed and lower-cased: "full", "yolo", "full-access" give Yolo; "gapped" Gapped; "arbitrage",
// "automatic-arbitrage", "automatic_arbitrage" AutomaticArbitrage; anything else Default.
PermissionMode ParseMode(std::string_view text);

// The policy of the workspace at the canonical path root, from the configuration and the environment. Never
// fails: roots that cannot be resolved are left out.
Policy BuildPolicy(const model::Config& config, const std::string& root);

// Each non-blank entry made canonical: "/workspace" and "/workspace/..." name the workspace, other relative
// entries are taken below it. Entries that cannot be canonicalised are dropped; order and duplicates are kept.
std::vector<std::string> ResolveRoots(const std::string& root, const std::vector<std::string>& entries);

}  // namespace skarnolith::security
