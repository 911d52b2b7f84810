/*
 * Turns a stored single sign-on login into temporary AWS credentials. Retrieve finds the token
 * cache through TokenCachePath, takes the bearer token from it, checks its expiry and exchanges it
 * at the portal for the keys of the configured account and role. The cache is only read here, not
 * renewed, so failures that call for a new login end with the command from LoginHint.
 */
#include "aws/endpoints.h"
#include "aws/providers.h"
#include "aws/shared_config.h"
#include "aws/sigv4.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/rfc3339.h"
#include "platform/strings.h"

namespace skarnolith::aws {

using platform::Fail;

namespace {

constexpr std::chrono::seconds kCallTimeout{30};
constexpr size_t kAnswerLimit = 1 << 20;

}  // namespace

// The file is named after the SHA-1 of the session name, or of the start URL when no session is
// configured. The AWS CLI names its cache the same way, so hashing any other text would miss the
// login.
std::string SsoCredentialsProvider::TokenCachePath() const {
  const std::string key = s_.Session.empty() ? s_.StartURL : s_.Session;
  return ExpandHome("~/.aws/sso/cache/" + platform::Sha1Hex(key) + ".json");
}

std::string SsoCredentialsProvider::LoginHint() const {
  if (!s_.Profile.empty()) return fmt::format("run `aws sso login --profile {}`", s_.Profile);
  return fmt::format("run `aws sso login --sso-session {}`", s_.Session);
}

Result<Credentials> SsoCredentialsProvider::Retrieve(const Context& ctx) {
  const std::string path = TokenCachePath();
  auto text = platform::ReadFile(path);
  if (!text) {
    if (text.error().IsNotExist()) {
      return Fail(platform::Errorf("no single sign-on login found for AWS profile `{}`: {}", s_.Profile,
                                   LoginHint()));
    }
    return Fail(text.error().Wrap("read the single sign-on token cache"));
  }
  auto cache = platform::ParseJSON(*text);
  std::optional<std::string> token, expires;
  if (cache && cache->is_object()) {
    token = platform::JsonString(*cache, "accessToken");
    expires = platform::JsonString(*cache, "expiresAt");
  }
  // Text that is not JSON, or is not an object, leaves both fields unset and so ends here too.
  if (!token || token->empty() || !expires) {
    return Fail(platform::Errorf("the single sign-on token cache `{}` is not usable: {}", path, LoginHint()));
  }
  auto until = platform::ParseRFC3339(*expires);
  // A date that cannot be parsed counts as expired, and so does a token that ends exactly now; no
  // request goes out with either.
  if (!until || *until <= std::chrono::system_clock::now()) {
    return Fail(platform::Errorf("the single sign-on session of AWS profile `{}` has expired: {}", s_.Profile,
                                 LoginHint()));
  }

  auto ep = ResolveEndpoint("sso", s_.SSORegion);
  if (!ep) return Fail(ep.error());
  platform::HttpRequest req;
  req.Method = "GET";
  // Both values are escaped, slashes included, so that a `/` or `&` in one cannot change the
  // query.
  req.URL = fmt::format("{}/federation/credentials?account_id={}&role_name={}", ep->URL, UriEncode(s_.AccountID, false),
                        UriEncode(s_.RoleName, false));
  req.Headers.Set("x-amz-sso_bearer_token", *token);
  auto client = client_ ? client_ : platform::HttpClient::Default();
  auto answer = client->Do(Context::WithTimeout(ctx, kCallTimeout), req, kAnswerLimit);
  if (!answer) return Fail(answer.error().Wrap("single sign-on GetRoleCredentials"));
  if (answer->Status == 401 || answer->Status == 403) {
    return Fail(platform::Errorf("the single sign-on portal refused the login of AWS profile `{}` (HTTP {}): {}",
                                 s_.Profile, answer->Status, LoginHint()));
  }
  auto json = platform::ParseJSON(answer->Body);
  // The body is parsed before this check because a failure may give its reason in `message`.
  // Without one the text simply ends after the status, as in `HTTP 500`.
  if (answer->Status < 200 || answer->Status > 299) {
    std::string msg = json ? platform::JsonString(*json, "message").value_or("") : "";
    return Fail(platform::Errorf("single sign-on GetRoleCredentials failed: HTTP {}{}{}", answer->Status,
                                 msg.empty() ? "" : ": ", msg));
  }
  const platform::Json* rc = json ? platform::JsonObject(*json, "roleCredentials") : nullptr;
  if (rc == nullptr) return Fail("single sign-on GetRoleCredentials: the answer holds no roleCredentials");
  Credentials c;
  c.AccessKeyID = platform::JsonString(*rc, "accessKeyId").value_or("");
  c.SecretAccessKey = platform::JsonString(*rc, "secretAccessKey").value_or("");
  c.SessionToken = platform::JsonString(*rc, "sessionToken").value_or("");
  c.Source = "single sign-on";
  if (!c.HasKeys()) return Fail("single sign-on GetRoleCredentials: the answer holds no keys");
  // The value is in milliseconds since the Unix epoch: 1700000000000 stands for 1700000000
  // seconds. Without the field, Expires keeps its default.
  if (auto ms = platform::JsonNumber(*rc, "expiration")) {
    c.Expires = std::chrono::system_clock::time_point(std::chrono::milliseconds(static_cast<int64_t>(*ms)));
  }
  return c;
}

}  // namespace skarnolith::aws
