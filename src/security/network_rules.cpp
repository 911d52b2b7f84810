#include "security/network_rules.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <cstring>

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
  if (!url || url->Scheme.empty() || host.empty()) return platform::Fail("invalid network rule `{}`", trimmed);
  host = LowerText(host);
  if (url->Authority().starts_with("*.") && !host.starts_with("*.")) host = "*." + host;
  return ParsedNetworkRule{LowerText(url->Scheme), std::move(host)};
}

namespace {

bool isAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1 ||
         host.find(':') != std::string::npos;
}

// The system's public suffix list when it can be read, else the one compiled into the library; loaded once.
const psl_ctx_t* suffixList() {
  static const psl_ctx_t* list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return list;
}

}  // namespace

std::string DomainRuleHost(std::string_view host) {
  std::string h = LowerText(host);
  if (h.empty() || isAddress(h)) return h;
  size_t dot = h.find('.');
  if (dot == std::string::npos) return h;
  std::string_view parent = std::string_view(h).substr(dot + 1);
  const char* registrable = suffixList() != nullptr ? psl_registrable_domain(suffixList(), h.c_str()) : nullptr;
  // Without a registrable domain (the host is a suffix itself) or with a parent shorter than it, the parent is a
  // public suffix or lies above one: a wildcard there would cover unrelated owners.
  if (registrable == nullptr || parent.size() < std::strlen(registrable)) return h;
  return "*." + std::string(parent);
}

bool RuleMatches(const model::NetworkApprovalRule& rule, const NetworkTarget& target) {
  if (LowerText(rule.Protocol) != LowerText(target.Protocol)) return false;
  std::string rule_host = NormalizeHost(rule.Host);
  std::string host = NormalizeHost(target.Host);
  if (!rule_host.starts_with("*.")) return rule_host == host;
  return host.ends_with(std::string_view(rule_host).substr(1));
}

}  // namespace skarnolith::security
