/*
 * Fetches temporary credentials over HTTP from either the container credentials endpoint or the
 * EC2 instance metadata service. Both providers take their settings from the environment at each
 * Retrieve, share one HTTP client with short timeouts, and hand the final answer to
 * parseMetadataCredentials. The container path needs a single request, while the instance path
 * needs three in order: session token, role name, then the keys of that role. Neither provider
 * stores the credentials, so reuse is left to a wrapper such as CredentialsCache.
 */
#include "aws/providers.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "platform/files.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/rfc3339.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace skarnolith::aws {

using platform::Fail;
using platform::HttpRequest;

namespace {

// 1 << 20 bytes is 1 MiB, far above the size of a credentials document.
constexpr size_t kAnswerLimit = 1 << 20;
constexpr const char* kContainerHost = "http://169.254.170.2";
constexpr const char* kImdsEndpoint = "http://169.254.169.254";

// Unset and blank variables both come back as an empty string, so callers need only one test.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : platform::TrimSpaceCopy(v);
}

// Metadata services answer at once or not at all: short limits keep a machine without them from waiting.
std::shared_ptr<platform::HttpClient> metadataClient() {
  // Initialised once, even with concurrent first callers, and then shared by both providers.
  static std::shared_ptr<platform::HttpClient> client = [] {
    platform::HttpClientOptions o;
    o.Timeout = std::chrono::seconds(5);
    o.ConnectTimeout = std::chrono::seconds(1);
    // The host check on a plain http URL covers only the address that was configured; a redirect
    // could lead to a different host.
    o.RefuseRedirects = true;
    return std::make_shared<platform::HttpClient>(o);
  }();
  return client;
}

// Hosts that may be reached over plain http. Names are not resolved: apart from "localhost", only
// literal addresses match.
bool allowedPlainHost(const std::string& host) {
  if (host == "localhost" || host == "169.254.170.2" || host == "169.254.170.23" || host == "fd00:ec2::23") {
    return true;
  }
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  return host == "::1";
}

// AccessKeyId, SecretAccessKey, Token and Expiration, as both metadata services answer.
Result<Credentials> parseMetadataCredentials(const std::string& body, std::string_view source) {
  auto json = platform::ParseJSON(body);
  if (!json || !json->is_object()) return Fail(platform::Errorf("{}: the answer is not a JSON object", source));
  // An answer without "Code" is accepted; only a value other than "Success" is an error.
  if (auto code = platform::JsonString(*json, "Code"); code && *code != "Success") {
    return Fail(platform::Errorf("{}: the answer reports {}", source, platform::Quote(*code)));
  }
  Credentials c;
  c.AccessKeyID = platform::JsonString(*json, "AccessKeyId").value_or("");
  c.SecretAccessKey = platform::JsonString(*json, "SecretAccessKey").value_or("");
  c.SessionToken = platform::JsonString(*json, "Token").value_or("");
  c.Source = std::string(source);
  if (!c.HasKeys()) return Fail(platform::Errorf("{}: the answer holds no keys", source));
  // Without an expiration, Expires stays unset and CredentialsCache keeps the credentials until
  // Invalidate. A date that does not parse is therefore an error, not a missing one.
  if (auto exp = platform::JsonString(*json, "Expiration"); exp && !exp->empty()) {
    auto t = platform::ParseRFC3339(*exp);
    if (!t) return Fail(t.error().Wrap(std::string(source)));
    c.Expires = *t;
  }
  return c;
}

}  // namespace

bool ContainerCredentialsProvider::Configured() {
  return !env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI").empty() || !env("AWS_CONTAINER_CREDENTIALS_FULL_URI").empty();
}

Result<Credentials> ContainerCredentialsProvider::Retrieve(const Context& ctx) {
  constexpr std::string_view kSource = "container credentials";
  std::string url;
  // The relative variable wins when both are set. Its host is fixed, so the scheme and host check
  // applies only to the full URL.
  if (std::string rel = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    url = kContainerHost + (rel.starts_with("/") ? rel : "/" + rel);
  } else {
    url = env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
    auto u = platform::ParseURL(url);
    std::string scheme = u ? platform::AsciiLower(u->Scheme) : "";
    if (!u || (scheme != "https" && !(scheme == "http" && allowedPlainHost(u->Hostname())))) {
      return Fail(
          "AWS_CONTAINER_CREDENTIALS_FULL_URI must be an https URL, or http to a loopback address or the container "
          "credentials host");
    }
  }
  HttpRequest req;
  req.URL = url;
  std::string auth;
  // The file takes precedence over the variable and is read on each call, so a replaced token is
  // picked up. An unreadable file is an error, with no fallback to the variable.
  if (std::string file = env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    auto t = platform::ReadFile(file);
    if (!t) return Fail(t.error().Wrap("read the container authorization token"));
    auth = platform::TrimSpaceCopy(*t);
  } else {
    auth = env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  // The ends are already trimmed, so this catches breaks inside the token, which would split the
  // header line.
  if (auth.find_first_of("\r\n") != std::string::npos) {
    return Fail("the container authorization token holds a line break");
  }
  if (!auth.empty()) req.Headers.Set("Authorization", auth);
  auto answer = metadataClient()->Do(ctx, req, kAnswerLimit);
  if (!answer) return Fail(answer.error().Wrap(std::string(kSource)));
  if (answer->Status != 200) return Fail(platform::Errorf("{}: HTTP {}", kSource, answer->Status));
  return parseMetadataCredentials(answer->Body, kSource);
}

bool InstanceMetadataProvider::Disabled() {
  return platform::AsciiLower(env("AWS_EC2_METADATA_DISABLED")) == "true";
}

Result<Credentials> InstanceMetadataProvider::Retrieve(const Context& ctx) {
  constexpr std::string_view kSource = "EC2 instance metadata";
  if (Disabled()) return Fail("EC2 instance metadata is disabled (AWS_EC2_METADATA_DISABLED)");
  std::string base = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (base.empty()) base = kImdsEndpoint;
  while (base.ends_with("/")) base.pop_back();
  auto client = metadataClient();

  HttpRequest token_req;
  token_req.Method = "PUT";
  token_req.URL = base + "/latest/api/token";
  // The lifetime asked for is 21600 seconds, or six hours, though the token is used only within
  // this call.
  token_req.Headers.Set("X-aws-ec2-metadata-token-ttl-seconds", "21600");
  auto token = client->Do(ctx, token_req, 4096);
  if (!token) return Fail(token.error().Wrap(std::string(kSource)));
  std::string session;
  // On 404 or 405 session stays empty and get then leaves the token header out; other statuses end
  // the call.
  if (token->Status == 200) {
    session = platform::TrimSpaceCopy(token->Body);
  } else if (token->Status != 404 && token->Status != 405) {  // those mean: no session tokens here (IMDSv1)
    return Fail(platform::Errorf("{}: session token refused (HTTP {})", kSource, token->Status));
  }
  auto get = [&](const std::string& path) -> Result<std::string> {
    HttpRequest r;
    r.URL = base + path;
    if (!session.empty()) r.Headers.Set("X-aws-ec2-metadata-token", session);
    auto a = client->Do(ctx, r, kAnswerLimit);
    if (!a) return Fail(a.error().Wrap(std::string(kSource)));
    // A 404 gets its own message because the service answers so when no role is attached.
    if (a->Status == 404) return Fail(platform::Errorf("{}: the instance has no IAM role", kSource));
    if (a->Status != 200) return Fail(platform::Errorf("{}: HTTP {}", kSource, a->Status));
    return std::move(a->Body);
  };
  auto roles = get("/latest/meta-data/iam/security-credentials/");
  if (!roles) return Fail(roles.error());
  // Only the first line counts: "app-role\nother" gives "app-role". With no newline, find returns
  // npos and substr takes the whole answer.
  std::string role = platform::TrimSpaceCopy(roles->substr(0, roles->find('\n')));
  // An empty name would make the next request ask for the role list again instead of keys.
  if (role.empty()) return Fail(platform::Errorf("{}: the instance has no IAM role", kSource));
  auto creds = get("/latest/meta-data/iam/security-credentials/" + role);
  if (!creds) return Fail(creds.error());
  return parseMetadataCredentials(*creds, kSource);
}

}  // namespace skarnolith::aws
