// Network rule syntax (what `/allow-net` accepts) and the matching of a remembered rule against a target.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
// "*.rest" and the target's host ends with ".rest". Hosts are compared in MatchingHost's form, so every spelling of
// an address, and of this machine, matches. The rule's action plays no part.
bool RuleMatches(const model::NetworkApprovalRule& rule, const NetworkTarget& target);

// The addresses a host resolves to, each in MatchingHost's form; empty when it does not resolve. An address is
// its own single answer, without a lookup.
using HostResolver = std::function<std::vector<std::string>(std::string_view host)>;
std::vector<std::string> ResolveHostAddresses(std::string_view host);

// RuleMatches, or else, for a rule host without a wildcard, a common address: when one side names an address and
// the other a name, the name is resolved and matches when it reaches that address (so a rule naming a host also
// holds for its addresses, and a rule naming an address for the names that lead to it). Two names are compared by
// name only; nothing is resolved for them.
bool RuleMatchesByAddress(const model::NetworkApprovalRule& rule, const NetworkTarget& target,
                          const HostResolver& resolve);

}  // namespace skarnolith::security
