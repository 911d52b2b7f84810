// The generic signed AWS request of aws_tool and of the Python tools' AWS bridge: any AWS request, signed with the
// configuration's own credentials.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "model/config.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/json.h"

namespace skarnolith::tools {

inline constexpr size_t kSignedRequestBodyLimit = 4194304;  // 4 MiB

// Signs and sends any AWS request with the configuration's own credentials (never an assumed role). The result
// object has "ok", "status", "body", "text", "headers" and, when the body parses, "json"; at most
// kSignedRequestBodyLimit bytes of the body are read. A non-2xx status is a result, not an error. region empty:
// config::Region. client null: the process-wide default client.
platform::Result<platform::Json> SignedAWSRequest(const platform::Context& ctx, const model::Config& cfg,
                                                  std::string_view service, std::string_view method,
                                                  std::string_view url, std::string body,
                                                  const std::map<std::string, std::string>& headers,
                                                  std::string_view region,
                                                  std::shared_ptr<platform::HttpClient> client = nullptr);

}  // namespace skarnolith::tools
