// Trust in a checkout's code: workspace Python tools run their marker function whenever the catalogue is built, so
// a freshly cloned repository (or a branch in CI) would run its own code without a question. Their discovery and
// calls happen only in a workspace whose tool files the user trusted, as they stand: a new or edited file asks
// again.
#pragma once

#include <string>
#include <vector>

#include "model/config.h"
#include "tools/approval.h"

namespace skarnolith::tools {

struct WorkspaceTools {
  std::vector<std::string> Files;  // <root>/tools/*.py, sorted
  std::string Digest;              // SHA-256 over their names and contents; empty without files
};

WorkspaceTools ListWorkspaceTools(const std::string& root);

enum class ToolTrust { NoTools, Trusted, Declined, Unanswered };

// The answer that holds for these files: the run's --trust-workspace-tools, this process's answer, then the one
// stored in the workspace's profile.
ToolTrust WorkspaceToolTrust(const model::Config& cfg, const std::string& root, const WorkspaceTools& tools);

// Whether the workspace's Python tools may be discovered and called now.
bool WorkspaceToolsTrusted(const model::Config* cfg, const std::string& root);

// The question the chat asks: "This workspace provides N Python tools: run them?" and the files, one a line,
// relative to root.
std::string WorkspaceToolsQuestion(const std::string& root, const WorkspaceTools& tools);

// Remembers an answer: Allow Always in the profile (the caller saves the configuration), Allow Once and Deny Once
// for this process. Returns whether the profile changed.
bool RememberWorkspaceToolTrust(model::Config& cfg, const std::string& root, const WorkspaceTools& tools,
                                ApprovalDecision decision);

inline constexpr const char* kKindWorkspaceTools = "workspace Python tools";

}  // namespace skarnolith::tools
