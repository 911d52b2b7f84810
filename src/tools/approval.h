// Approval of what the policy does not allow by itself: a network request of a shell command, a path outside the
// roots, an AWS command-line call. The terminal interface asks the user; the automatic reviewer asks a model.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "security/network_targets.h"

namespace skarnolith::tools {

enum class ApprovalDecision : int {
  AllowOnce = 0,    // run this time
  AllowAlways = 1,  // run, and remember
  AllowDomain = 2,  // network: run, and remember each host's parent domain as a wildcard
  DenyAlways = 3,   // network: refuse, and remember
  DenyOnce = 4,     // refuse this time
};

inline constexpr const char* kKindNetwork = "network access";
inline constexpr const char* kKindFilesystem = "filesystem access";
inline constexpr const char* kKindShell = "shell command";
inline constexpr const char* kKindMcpTool = "mcp tool";

struct ApprovalRequest {
  std::string Kind;
  std::string Command;
  std::string Workdir;
  std::string Reason;
  std::vector<std::string> SuggestedPrefix;
  std::vector<security::NetworkTarget> NetworkTargets;
  std::string SuggestedRoot;
  bool Write = false;
};

// Answers one request; may block as long as the user takes, and must return when the context ends.
using Approver = std::function<platform::Result<ApprovalDecision>(const platform::Context&, const ApprovalRequest&)>;

}  // namespace skarnolith::tools
