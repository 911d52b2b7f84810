// Signed HTTPS calls to Bedrock: credentials prepared once per process, with the access role assumed through STS
// when an AWS profile is configured. HTTP failures become readable errors.
//
// Operations that the rest of the provider adds to Bedrock (Converse, ConverseStream, compaction, review) are free
// functions taking the Bedrock value first, like the ones here.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "aws/credentials.h"
#include "model/config.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/json.h"
#include "provider/retry.h"

namespace skarnolith::aws {
class StsClient;
}

namespace skarnolith::provider {

using platform::Context;
using platform::Json;
using platform::Result;
using platform::Status;

// The access role that profile-based Bedrock access assumes. The account is a build-time setting.
extern const std::string kBedrockRoleARN;

inline constexpr std::string_view kBedrockSigningService = "bedrock";
inline constexpr std::string_view kBedrockEndpointService = "bedrock-runtime";
inline constexpr std::string_view kBedrockContentType = "application/json";
inline constexpr std::string_view kRoleSessionName = "skarnolith";
inline constexpr size_t kErrorTextLimit = 1000;       // characters, then "...(truncated)"

// The credentials source prepared for Bedrock: made once from the configuration (assuming kBedrockRoleARN when a
// profile is configured) and shared by every call that holds it, from any thread, until it is reset.
class BedrockCredentials {
 public:
  // The prepared source, made from cfg first when there is none. A loader error is returned unchanged and leaves
  // nothing prepared.
  Result<aws::ProviderPtr> Source(const Context& ctx, const model::Config& cfg);
  // Drops the prepared source (logging out): the next call prepares one again from the configuration then.
  void Reset();

 private:
  std::mutex mu_;  // held while preparing, so concurrent first calls prepare once
  aws::ProviderPtr source_;
};

// The provider value.
struct Bedrock {
  // Shared with the rest of the program.
  model::Config* Config = nullptr;
  // Null: the process-wide default client.
  std::shared_ptr<platform::HttpClient> Client;
  // Prepared on first use and shared by every copy of this value.
  std::shared_ptr<BedrockCredentials> Credentials = std::make_shared<BedrockCredentials>();
  // Another attempt after a passing failure (retry.h), for Converse and ConverseStream alike.
  RetryPolicy Retry = RetryPolicy{};
};

// Makes sure b's credentials are prepared from its configuration and yields credentials once.
Status PrepareBedrock(const Context& ctx, const Bedrock& b);

// A caching provider around an STS assume-role provider for kBedrockRoleARN, session name "skarnolith".
aws::ProviderPtr BedrockRoleCredentials(std::shared_ptr<const aws::StsClient> sts);

// https://<bedrock-runtime endpoint of the region>/model/<model id as one path segment>/<operation>. The endpoint
// honours AWS_ENDPOINT_URL_BEDROCK_RUNTIME and AWS_ENDPOINT_URL.
Result<std::string> BedrockURL(const model::Config& cfg, std::string_view operation);

// POSTs body (already JSON) to the model's operation ("converse" or "converse-stream"), signed. The response's
// status and headers are known on return; its body streams through HttpResponse::Read / ReadChunk /
// ForEachChunk and follows the context given here. No time-out: cancellation comes from the context only.
Result<std::unique_ptr<platform::HttpResponse>> SignedRequest(const Bedrock& b, const Context& ctx, std::string body,
                                                              std::string_view operation);

// SignedRequest with the body encoded as JSON; a 2xx answer decoded as a JSON object, anything else
// "Bedrock Converse failed: " and ServiceErrorText of the answer ("HTTP 400 ValidationException: ..."). Throttling
// and passing failures are tried again under b.Retry.
Result<Json> Request(const Bedrock& b, const Context& ctx, const Json& body, std::string_view operation);

// The message of a JSON error body (its "message", "Message" or error.message), else the trimmed text cut at 1000
// characters plus "...(truncated)".
std::string FormatHTTPError(std::string_view body);

// One tiny model call proving that Bedrock access works.
Status Verify(const Bedrock& b, const Context& ctx);

}  // namespace skarnolith::provider
