#include "security/network_rules.h"

#include "platform/strings.h"
#include "platform/url.h"
#include "security/text.h"

namespace skarnolith::security {

platform::Result<ParsedNetworkRule> ParseNetworkRule(std::string_view text) {
  std::string_view trimmed = platform::TrimSpace(text);
  if (trimmed.empty()) return platform::Fail("usage: /allow-net <url-or-host>");
  if (trimmed.find("://") == std::string_view::npos) {
    return platform::Fail("network rule must look like protocol://host");
  }
  auto url = platform::ParseURL(trimmed);
  std::string host = url ? url->Hostname() : std::string();
  if (!url || url->scheme.empty() || host.empty()) return platform::Fail("invalid network rule `{}`", trimmed);
  host = LowerText(host);
  if (url->Authority().starts_with("*.") && !host.starts_with("*.")) host = "*." + host;
  return ParsedNetworkRule{LowerText(url->scheme), std::move(host)};
}

bool RuleMatches(const model::NetworkApprovalRule& rule, const NetworkTarget& target) {
  if (LowerText(rule.protocol) != LowerText(target.Protocol)) return false;
  std::string rule_host = LowerText(rule.host);
  std::string host = LowerText(target.Host);
  if (!rule_host.starts_with("*.")) return rule_host == host;
  return host.ends_with(std::string_view(rule_host).substr(1));
}

}  // namespace skarnolith::security
