// The configuration record shared by the front end, the application, the tool executor and the interface.
// The file format belongs to the configuration store; this is only the in-memory shape.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace skarnolith::model {

struct NetworkApprovalRule {
  std::string action;    // "Allow" or "Deny"
  std::string protocol;  // URL scheme, compared without regard to case
  std::string host;      // host name, or "*." + domain
  bool operator==(const NetworkApprovalRule&) const = default;
};

struct CommandApprovalRule {
  std::vector<std::string> prefix;
  std::optional<std::string> effect;  // "auto_review" sends matching approvals to the reviewer
  bool operator==(const CommandApprovalRule&) const = default;
};

// Per-workspace trust settings. Empty lists count as absent (they are not written).
struct ProjectTrustProfile {
  std::optional<std::string> permission_mode;
  std::vector<std::string> read_roots;
  std::vector<std::string> writable_roots;
  std::optional<std::string> shell_approval_mode;
  std::optional<std::string> shell_network_policy;
  std::optional<std::string> sandbox_mode;
  std::vector<NetworkApprovalRule> network_approval_rules;
  bool operator==(const ProjectTrustProfile&) const = default;
};

struct Config {
  std::string api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> aws_profile;
  std::optional<std::string> aws_access_key_id;
  std::optional<std::string> aws_secret_access_key;
  std::optional<std::string> aws_session_token;
  std::optional<std::string> aws_region;
  std::optional<std::string> bedrock_model;
  std::optional<std::string> installation_id;
  std::vector<std::string> writable_roots;
  std::optional<std::string> shell_approval_mode;
  std::optional<std::string> shell_network_policy;
  std::optional<std::string> sandbox_mode;
  // Keyed by the canonical workspace root. Always present (possibly empty) after loading.
  std::map<std::string, ProjectTrustProfile> project_profiles;
  std::vector<CommandApprovalRule> command_approval_rules;
  std::vector<NetworkApprovalRule> network_approval_rules;
  std::optional<std::string> model_provider;
  std::optional<std::string> approvals_reviewer;
};

}  // namespace skarnolith::model
