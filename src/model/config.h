// The configuration record shared by the front end, the application, the tool executor and the interface.
// The file format belongs to the configuration store; this is only the in-memory shape.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/mcp_server.h"

namespace skarnolith::model {

struct NetworkApprovalRule {
  std::string Action;    // "Allow" or "Deny"
  std::string Protocol;  // URL scheme, compared without regard to case
  std::string Host;      // host name, or "*." + domain
  bool operator==(const NetworkApprovalRule&) const = default;
};

struct CommandApprovalRule {
  std::vector<std::string> Prefix;
  std::optional<std::string> Effect;  // "auto_review" sends matching approvals to the reviewer
  bool operator==(const CommandApprovalRule&) const = default;
};

// Per-workspace trust settings. Empty lists count as absent (they are not written).
struct ProjectTrustProfile {
  std::optional<std::string> PermissionMode;
  std::vector<std::string> ReadRoots;
  std::vector<std::string> WritableRoots;
  std::optional<std::string> ShellApprovalMode;
  std::optional<std::string> ShellNetworkPolicy;
  std::optional<std::string> SandboxMode;
  std::vector<NetworkApprovalRule> NetworkApprovalRules;
  // The answer about the workspace's Python tools, for the tool files it was given for: "trusted <digest>".
  std::optional<std::string> PythonTools;
  // MCP tools the user allowed for good ("server/tool"), asked no more in this workspace.
  std::vector<std::string> McpAllowedTools;
  bool operator==(const ProjectTrustProfile&) const = default;
};

// Threads: one Config is shared by the chat and the turns it starts, and no lock guards it; instead the two take
// turns. While no turn runs, the chat's update loop alone reads and changes it (the settings commands and the
// permission prompt are refused while a turn runs). While a turn runs, that turn's thread alone reads and changes it
// (the executor's remembered approvals and trusted roots, each saved at once), and the chat leaves it alone. A new
// reader or writer keeps to this alternation, or the record gains a lock.
struct Config {
  std::string APIKey;
  std::optional<std::string> BaseURL;
  std::optional<std::string> AWSProfile;
  std::optional<std::string> AWSAccessKeyID;
  std::optional<std::string> AWSSecretAccessKey;
  std::optional<std::string> AWSSessionToken;
  std::optional<std::string> AWSRegion;
  std::optional<std::string> BedrockModel;
  std::optional<std::string> InstallationID;
  std::vector<std::string> WritableRoots;
  std::optional<std::string> ShellApprovalMode;
  std::optional<std::string> ShellNetworkPolicy;
  std::optional<std::string> SandboxMode;
  // Keyed by the canonical workspace root. Always present (possibly empty) after loading.
  std::map<std::string, ProjectTrustProfile> ProjectProfiles;
  std::vector<CommandApprovalRule> CommandApprovalRules;
  std::vector<NetworkApprovalRule> NetworkApprovalRules;
  std::optional<std::string> ModelProvider;
  std::optional<std::string> ApprovalsReviewer;

  // Not stored: answers that hold for this process only. Workspace Python tools by workspace root, "trusted
  // <digest>" or "declined <digest>" ("Allow Once" and "Deny Once" in the chat), and `run --trust-workspace-tools`.
  std::map<std::string, std::string> SessionToolTrust;
  bool TrustWorkspaceTools = false;
  // Keyed by the server's name, which its tools carry as mcp__NAME__TOOL.
  std::map<std::string, McpServerConfig> McpServers;
};

}  // namespace skarnolith::model
