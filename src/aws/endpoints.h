// Where an AWS service answers: the regional endpoint, or an override from AWS_ENDPOINT_URL_<SERVICE> or
// AWS_ENDPOINT_URL (plain HTTP allowed there, so that tests and local stand-ins can serve).
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace skarnolith::aws {

struct Endpoint {
  std::string URL;          // scheme and host (and a path, for an override), no trailing "/"
  bool Overridden = false;  // S3 then uses path-style addressing
};

// service: the endpoint service id in lower case ("bedrock-runtime", "sts", "s3", "sso", "sso-oidc").
// Errors: "invalid AWS region <quoted>" for a region that cannot be part of a host name; "invalid endpoint URL in
// <variable>: ..." for an override that is not an absolute http(s) URL.
platform::Result<Endpoint> ResolveEndpoint(std::string_view service, std::string_view region);

// "AWS_ENDPOINT_URL_" followed by the service id upper-cased with "-" and blanks as "_".
std::string EndpointVariable(std::string_view service);

}  // namespace skarnolith::aws
