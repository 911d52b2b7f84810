/*
 * Parses network approval rules, widens a host to a wildcard rule and decides whether a rule
 * covers a target. RuleMatches compares protocol and host as text; RuleMatchesByAddress tries that
 * first and falls back to the given resolver when one side is a name and the other an address.
 * Hosts go through MatchingHost before they are compared, so both sides have the same form.
 */
#include "security/network_rules.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <libpsl.h>

#include <algorithm>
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
  // The wildcard is read from the authority and put back if the parsed host name came without it.
  if (url->Authority().starts_with("*.") && !host.starts_with("*.")) host = "*." + host;
  return ParsedNetworkRule{LowerText(url->Scheme), std::move(host)};
}

namespace {

// The system's public suffix list when it can be read, else the one compiled into the library; loaded once.
const psl_ctx_t* suffixList() {
  // A function-local static is initialised once even with concurrent callers, and the list is kept
  // for the life of the process.
  static const psl_ctx_t* list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return list;
}

}  // namespace

std::string DomainRuleHost(std::string_view host) {
  std::string h = LowerText(host);
  // Addresses and hosts containing a colon have no parent domain to widen to, so they stay exact.
  if (h.empty() || IsAddress(h) || h.find(':') != std::string::npos) return h;
  size_t dot = h.find('.');
  if (dot == std::string::npos) return h;
  std::string_view parent = std::string_view(h).substr(dot + 1);
  // The result points into h, so h must stay unchanged while it is used.
  const char* registrable = suffixList() != nullptr ? psl_registrable_domain(suffixList(), h.c_str()) : nullptr;
  // Without a registrable domain (the host is a suffix itself) or with a parent shorter than it, the parent is a
  // public suffix or lies above one: a wildcard there would cover unrelated owners.
  if (registrable == nullptr || parent.size() < std::strlen(registrable)) return h;
  return "*." + std::string(parent);
}

bool RuleMatches(const model::NetworkApprovalRule& rule, const NetworkTarget& target) {
  if (LowerText(rule.Protocol) != LowerText(target.Protocol)) return false;
  std::string rule_host = MatchingHost(rule.Host);
  std::string host = MatchingHost(target.Host);
  if (!rule_host.starts_with("*.")) return rule_host == host;
  // Dropping only the star keeps the dot, so "*.example.com" covers api.example.com but neither
  // example.com nor myexample.com.
  return host.ends_with(std::string_view(rule_host).substr(1));
}

std::vector<std::string> ResolveHostAddresses(std::string_view host) {
  std::string h = MatchingHost(host);
  if (IsAddress(h)) return {h};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // A failed lookup looks the same to the caller as a name without addresses.
  if (::getaddrinfo(h.c_str(), nullptr, &hints, &list) != 0) return {};
  std::vector<std::string> out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* raw = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (::inet_ntop(a->ai_family, raw, buf, sizeof buf) == nullptr) continue;
    std::string addr = MatchingHost(buf);
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(std::move(addr));
  }
  ::freeaddrinfo(list);
  return out;
}

bool RuleMatchesByAddress(const model::NetworkApprovalRule& rule, const NetworkTarget& target,
                          const HostResolver& resolve) {
  if (RuleMatches(rule, target)) return true;
  if (LowerText(rule.Protocol) != LowerText(target.Protocol)) return false;
  std::string rule_host = MatchingHost(rule.Host);
  std::string host = MatchingHost(target.Host);
  // Two names or two addresses were already settled by RuleMatches; only a mixed pair is worth a
  // lookup, and a wildcard names no single host to resolve.
  if (rule_host.starts_with("*.") || IsAddress(rule_host) == IsAddress(host)) return false;
  const std::string& address = IsAddress(rule_host) ? rule_host : host;
  auto reached = resolve(IsAddress(rule_host) ? host : rule_host);
  return std::find(reached.begin(), reached.end(), address) != reached.end();
}

}  // namespace skarnolith::security
