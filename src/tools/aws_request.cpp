/*
 * Builds one HTTP request from the caller's parts, signs it with AWS Signature Version 4, sends it
 * and turns the answer into a JSON object. URL, service and method are checked before credentials
 * are retrieved, so malformed input fails without touching them. Method, URL, body and headers
 * must all be set before signing, because the signature is computed over the request. Failures up
 * to the arrival of a response become errors; after that a result object is returned.
 */
#include "tools/aws_request.h"

#include "aws/sigv4.h"
#include "config/aws.h"
#include "config/config.h"
#include "platform/crypto.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace skarnolith::tools {

using platform::Fail;
using platform::Json;
using platform::Result;

namespace {

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

Result<Json> SignedAWSRequest(const platform::Context& ctx, const model::Config& cfg, std::string_view service,
                              std::string_view method, std::string_view url, std::string body,
                              const std::map<std::string, std::string>& headers, std::string_view region,
                              std::shared_ptr<platform::HttpClient> client) {
  auto parsed = platform::ParseURL(url);
  if (!parsed || platform::AsciiLower(parsed->Scheme) != "https" || parsed->Hostname().empty()) {
    return Fail("AWS request URL must be an absolute https URL");
  }
  if (platform::TrimSpace(service).empty()) return Fail("missing required string argument: service");
  const std::string chosen_region = region.empty() ? config::Region(cfg) : std::string(region);

  platform::HttpRequest req;
  req.Method = method.empty() ? "GET" : upperAscii(method);
  if (!platform::ValidHTTPToken(req.Method)) return Fail(platform::Errorf("invalid method {}", platform::Quote(method)));
  req.URL = std::string(url);
  req.Body = std::move(body);
  for (const auto& [name, value] : headers) req.Headers.Set(platform::CanonicalHeaderKey(name), value);

  auto ac = config::AWSConfig(ctx, cfg);
  if (!ac) return Fail(ac.error());
  auto creds = ac->Credentials->Retrieve(ctx);
  if (!creds) return Fail(creds.error());
  // The payload hash is taken from req.Body and the signature carries the current time, so the
  // body must not change afterwards and the request is sent straight away.
  auto signed_req = aws::SignHTTP(req, *creds, platform::Sha256Hex(req.Body), service, chosen_region,
                                  std::chrono::system_clock::now());
  if (!signed_req) return Fail(signed_req.error());

  auto resp = (client ? client : platform::HttpClient::Default())->Send(ctx, req);
  if (!resp) return Fail(resp.error());
  // At most the limit is read; the rest stays unread, and a failure while reading keeps what arrived.
  std::string data;
  char buf[65536];
  while (data.size() < kSignedRequestBodyLimit) {
    // Asking only for the room left keeps data within the limit: with 4,190,000 bytes held, the
    // next read asks for at most 4,304.
    auto n = (*resp)->Read(buf, std::min(sizeof buf, kSignedRequestBodyLimit - data.size()));
    if (!n || *n == 0) break;
    data.append(buf, *n);
  }
  const int status = (*resp)->Status;
  Json out_headers = Json::object();
  for (const auto& [name, value] : (*resp)->Headers.entries()) {
    std::string key = platform::CanonicalHeaderKey(name);
    auto it = out_headers.find(key);
    if (it == out_headers.end()) {
      out_headers[key] = value;
    } else {
      *it = it->get<std::string>() + ", " + value;
    }
  }
  // Status and headers have to be copied out before this releases the response.
  resp->reset();

  Json result = {
      {"ok", status >= 200 && status <= 299},
      {"status", status},
      {"body", data},
      {"text", data},
      {"headers", std::move(out_headers)},
  };
  // A body that does not parse, for instance one cut off at the limit, simply leaves "json" out.
  if (auto json = platform::ParseJSON(data)) result["json"] = std::move(*json);
  return result;
}

}  // namespace skarnolith::tools
