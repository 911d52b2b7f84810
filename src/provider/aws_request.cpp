/*
 * Sends signed POST requests to Bedrock and turns the answers into JSON objects or readable
 * errors. Request encodes the body once and hands requestOnce to WithRetries; each attempt goes
 * through SignedRequest, which builds the URL, makes sure credentials can be had, signs and sends.
 * The credentials source lives in BedrockCredentials behind a mutex and is shared by the calls
 * that hold it. Verify runs the whole path with a tiny prompt.
 */
#include "provider/aws_request.h"

#include "aws/endpoints.h"
#include "aws/sigv4.h"
#include "aws/sts.h"
#include "config/aws.h"
#include "config/config.h"
#include "platform/crypto.h"
#include "platform/strings.h"
#include "platform/url_escape.h"
#include "platform/utf8.h"
#include "provider/messages.h"

// The account that serves Bedrock; set at build time with -DSKARNOLITH_BEDROCK_ACCOUNT=\"<account number>\".
#ifndef SKARNOLITH_BEDROCK_ACCOUNT
#define SKARNOLITH_BEDROCK_ACCOUNT "123456789012"
#endif

namespace skarnolith::provider {

using platform::Error;
using platform::Fail;

// The three pieces are joined as adjacent string literals, so the account macro must expand to a
// quoted string, not a bare number.
const std::string kBedrockRoleARN = "arn:aws:iam::" SKARNOLITH_BEDROCK_ACCOUNT ":role/ValdraBedrockAccess";

namespace {

// A profile made only of white space counts as not set.
bool nonBlank(const std::optional<std::string>& v) { return v && !platform::TrimSpace(*v).empty(); }

std::shared_ptr<platform::HttpClient> clientOrDefault(const std::shared_ptr<platform::HttpClient>& c) {
  return c ? c : platform::HttpClient::Default();
}

// Signs req with the credentials for service and region; the body's SHA-256 is the payload hash.
Status Sign(platform::HttpRequest& req, const aws::Credentials& creds, std::string_view service,
            std::string_view region) {
  // The hash is taken from the body as it stands, so the body must be final before this call. The
  // current time goes into the signature, which is why every attempt signs afresh.
  auto res = aws::SignHTTP(req, creds, platform::Sha256Hex(req.Body), service, region,
                           std::chrono::system_clock::now());
  if (!res) return Fail(res.error());
  return {};
}

}  // namespace

aws::ProviderPtr BedrockRoleCredentials(std::shared_ptr<const aws::StsClient> sts) {
  aws::AssumeRoleInput in;
  in.RoleArn = kBedrockRoleARN;
  in.RoleSessionName = std::string(kRoleSessionName);
  return std::make_shared<aws::CredentialsCache>(std::make_shared<aws::AssumeRoleProvider>(std::move(sts), in));
}

Result<aws::ProviderPtr> BedrockCredentials::Source(const Context& ctx, const model::Config& cfg) {
  std::lock_guard lock(mu_);
  // cfg is read only while no source is held, so a changed profile or region has no effect on the
  // credentials until Reset. After a failed load source_ is still null and the next call tries
  // again.
  if (!source_) {
    auto ac = config::AWSConfig(ctx, cfg);
    if (!ac) return Fail(ac.error());
    // This stays the source when no profile is set. With a profile it is replaced below under the
    // same lock, so no other caller gets the profile's own credentials.
    source_ = ac->Credentials;
    if (nonBlank(cfg.AWSProfile)) {
      // The profile's own credentials only sign the AssumeRole call; Bedrock sees the role's credentials.
      source_ = BedrockRoleCredentials(std::make_shared<aws::StsClient>(ac->Region, ac->Credentials, ac->Client));
    }
  }
  return source_;
}

void BedrockCredentials::Reset() {
  std::lock_guard lock(mu_);
  source_.reset();
}

Status PrepareBedrock(const Context& ctx, const Bedrock& b) {
  if (b.Config == nullptr) return Fail("Bedrock provider without a configuration");
  auto source = b.Credentials->Source(ctx, *b.Config);
  if (!source) return Fail(source.error());
  // Only success matters here: the credentials are dropped, and a failure is reported together
  // with the role name.
  auto creds = (*source)->Retrieve(ctx);
  if (!creds) {
    return Fail(creds.error().Wrap(fmt::format(
        "could not prepare Bedrock credentials (profile-based access assumes the role `{}`)", kBedrockRoleARN)));
  }
  return {};
}

Result<std::string> BedrockURL(const model::Config& cfg, std::string_view operation) {
  auto ep = aws::ResolveEndpoint(kBedrockEndpointService, config::Region(cfg));
  if (!ep) return Fail(ep.error());
  // Escaping keeps a model id that contains a slash, as an ARN can, from splitting the path into
  // further segments.
  return fmt::format("{}/model/{}/{}", ep->URL, platform::PathSegmentEscape(config::BedrockModel(cfg)), operation);
}

Result<std::unique_ptr<platform::HttpResponse>> SignedRequest(const Bedrock& b, const Context& ctx, std::string body,
                                                              std::string_view operation) {
  if (b.Config == nullptr) return Fail("Bedrock provider without a configuration");
  auto url = BedrockURL(*b.Config, operation);
  if (!url) return Fail(url.error());
  platform::HttpRequest req;
  req.Method = "POST";
  req.URL = std::move(*url);
  req.Body = std::move(body);
  req.Headers.Set("Content-Type", std::string(kBedrockContentType));

  // Running this first gives credential failures the message that names the role. Source below
  // then normally returns the same prepared source, or prepares a new one if Reset came in
  // between.
  if (auto st = PrepareBedrock(ctx, b); !st) return Fail(st.error());
  auto source = b.Credentials->Source(ctx, *b.Config);
  if (!source) return Fail(source.error());
  auto creds = (*source)->Retrieve(ctx);
  if (!creds) return Fail(creds.error().Wrap("load AWS credentials"));
  // Signing comes last because the signature covers the method, URL and payload hash set above.
  // The signing name is "bedrock", although the endpoint is looked up as "bedrock-runtime", and
  // the region is the one BedrockURL used.
  if (auto st = Sign(req, *creds, kBedrockSigningService, config::Region(*b.Config)); !st) return Fail(st.error());
  return clientOrDefault(b.Client)->Send(ctx, req);
}

namespace {

Attempt requestOnce(const Bedrock& b, const Context& ctx, const std::string& body, std::string_view operation) {
  Attempt a;
  auto resp = SignedRequest(b, ctx, body, operation);
  if (!resp) {
    // The body is copied into each request, so another attempt can send the same text again.
    a.Retryable = ConnectionReset(resp.error());
    a.Answer = Fail(resp.error());
    return a;
  }
  auto data = (*resp)->ReadAll();
  int status = (*resp)->Status;
  platform::HttpHeaders headers = std::move((*resp)->Headers);
  // Frees the response itself, not the Result around it; status and headers had to be taken out
  // before this.
  resp->reset();
  if (!data) {
    a.Answer = Fail(data.error());
    return a;
  }
  if (status < 200 || status > 299) {
    std::string type = ErrorType(headers, *data);
    a.Retryable = RetryableAnswer(status, type);
    // Set only when the service sent the header; the delay is worked out relative to now.
    if (auto after = headers.Get("Retry-After")) a.RetryAfter = ParseRetryAfter(*after, std::chrono::system_clock::now());
    a.Answer = Fail(Error("Bedrock Converse failed: " + ServiceErrorText(status, type, *data)));
    return a;
  }
  auto json = platform::ParseJSON(*data);
  if (!json) {
    a.Answer = Fail(json.error());
  } else if (!json->is_object()) {
    // Callers look up members in the answer, so valid JSON of another kind, such as an array, is
    // an error too.
    a.Answer = Fail(platform::Errorf("json: cannot decode {} into an object", json->type_name()));
  } else {
    a.Answer = std::move(*json);
  }
  return a;
}

}  // namespace

Result<Json> Request(const Bedrock& b, const Context& ctx, const Json& body, std::string_view operation) {
  const std::string text = platform::WriteJSON(body);
  // Each attempt uses the context WithRetries passes in, and all of them share the one encoded
  // text.
  return WithRetries(ctx, b.Retry, [&](const Context& c) { return requestOnce(b, c, text, operation); });
}

std::string FormatHTTPError(std::string_view body) {
  if (auto json = platform::ParseJSON(body); json && json->is_object()) {
    // A nested error.message wins over a top-level "message", and that over "Message". An object
    // with none of them falls through to the raw text, as does a body that is not JSON.
    if (const Json* err = platform::JsonObject(*json, "error")) {
      if (auto msg = platform::JsonString(*err, "message")) return *msg;
    }
    for (const char* key : {"message", "Message"}) {
      if (auto msg = platform::JsonString(*json, key)) return *msg;
    }
  }
  std::string_view text = platform::TrimSpace(body);
  size_t pos = 0, runes = 0;
  // Counts characters but advances by bytes, so the cut never lands inside a multi-byte character.
  // With 1,200 two-byte characters the loop stops at byte 2,000 of 2,400 and the marker is added;
  // a text of exactly 1,000 characters is returned whole.
  while (pos < text.size() && runes < kErrorTextLimit) {
    pos += static_cast<size_t>(platform::DecodeRune(text, pos).Size);
    ++runes;
  }
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "...(truncated)";
}

Status Verify(const Bedrock& b, const Context& ctx) {
  Json body = {
      {"messages", Json::array({{{"role", "user"}, {"content", Json::array({{{"text", "Reply with exactly: opus-ok"}}})}}})},
      {"inferenceConfig", {{"maxTokens", 16}}},
  };
  auto answer = Request(b, ctx, body, "converse");
  if (!answer) return Fail(answer.error());
  auto message = BedrockMessage(*answer);
  if (!message) return Fail(message.error());
  // Any text that is not blank passes; the wording asked for is not compared.
  if (platform::TrimSpace(BedrockText(*message)).empty()) return Fail("AWS Bedrock Opus verification returned no text");
  return {};
}

}  // namespace skarnolith::provider
