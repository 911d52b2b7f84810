/*
 * Picks the base URL for a service by trying the environment overrides first and building a
 * regional host name only when none applies. ResolveEndpoint drives the helpers; Override returns
 * an Endpoint with Overridden false to mean that nothing is set, which keeps that case apart from
 * an invalid value. The environment is read again on each call and no result is kept.
 */
#include "aws/endpoints.h"

#include <cstdlib>

#include "platform/strings.h"
#include "platform/url.h"

namespace skarnolith::aws {

using platform::Fail;
using platform::Result;

namespace {

// The region becomes one DNS label, hence the limit of 63; a dot or slash would change the host or
// path, so it is refused.
bool validRegion(std::string_view r) {
  if (r.empty() || r.size() > 63 || r.front() == '-' || r.back() == '-') return false;
  for (char c : r) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string dnsSuffix(std::string_view region) {
  if (region.starts_with("cn-")) return "amazonaws.com.cn";
  if (region.starts_with("us-isob-")) return "sc2s.sgov.gov";
  if (region.starts_with("us-iso-")) return "c2s.ic.gov";
  return "amazonaws.com";
}

std::string hostPrefix(std::string_view service) {
  if (service == "sso") return "portal.sso";
  if (service == "sso-oidc") return "oidc";
  return std::string(service);
}

bool envTrue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && platform::AsciiLower(platform::TrimSpace(v)) == "true";
}

Result<Endpoint> Override(const std::string& variable) {
  const char* v = std::getenv(variable.c_str());
  if (v == nullptr) return Endpoint{};
  std::string raw = platform::TrimSpaceCopy(v);
  if (raw.empty()) return Endpoint{};
  auto u = platform::ParseURL(raw);
  std::string scheme = u ? platform::AsciiLower(u->Scheme) : "";
  if (!u || (scheme != "http" && scheme != "https") || u->Hostname().empty() || !u->RawQuery.empty()) {
    return Fail(platform::Errorf("invalid endpoint URL in {}: must be an absolute http or https URL", variable));
  }
  while (!raw.empty() && raw.back() == '/') raw.pop_back();
  return Endpoint{raw, true};
}

}  // namespace

std::string EndpointVariable(std::string_view service) {
  std::string out = "AWS_ENDPOINT_URL_" + platform::AsciiUpper(service);
  for (char& c : out) {
    if (c == '-' || c == ' ') c = '_';
  }
  return out;
}

Result<Endpoint> ResolveEndpoint(std::string_view service, std::string_view region) {
  if (!envTrue("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) {
    // The service's own variable wins; when it is malformed the call fails instead of trying the
    // general one.
    for (const std::string& var : {EndpointVariable(service), std::string("AWS_ENDPOINT_URL")}) {
      auto e = Override(var);
      if (!e) return Fail(e.error());
      if (e->Overridden) return e;
    }
  }
  // Reached only without an override, so an overridden endpoint works even with an empty region.
  if (!validRegion(region)) return Fail(platform::Errorf("invalid AWS region {}", platform::Quote(region)));
  return Endpoint{fmt::format("https://{}.{}.{}", hostPrefix(service), region, dnsSuffix(region)), false};
}

}  // namespace skarnolith::aws
