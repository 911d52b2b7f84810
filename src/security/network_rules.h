// Network rule syntax (what `/allow-net` accepts) and the matching of a remembered rule against a target.
#pragma once

#include <string>
#include <string_view>

#include "model/config.h"
#include "platform/error.h"
#include "security/network_targets.h"

namespace skarnolith::security {

// The protocol and host a rule text names; the host may be a "*." wildcard.
struct ParsedNetworkRule {
  std::string Protocol;
  std::string Host;
  bool operator==(const ParsedNetworkRule&) const = default;
};

// Reads protocol://host (a path, query or port is ignored). Errors are texts for the user's screen.
platform::Result<ParsedNetworkRule> ParseNetworkRule(std::string_view text);

// The host an "allow this domain" answer remembers for a target host: "*." and its parent domain, unless that parent
// is a public suffix (or above one), in which case the host itself; an IP address is always kept exactly.
std::string DomainRuleHost(std::string_view host);

// True when the rule's protocol equals the target's (ignoring case) and its host equals the target's, or is
// "*.rest" and the target's host ends with ".rest". The rule's action plays no part.
bool RuleMatches(const model::NetworkApprovalRule& rule, const NetworkTarget& target);

}  // namespace skarnolith::security
