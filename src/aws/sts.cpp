/*
 * Obtains temporary credentials by assuming a role through the STS query protocol. Each of the two
 * StsClient operations builds a map of form fields, formEncode turns it into the request body,
 * Call posts it and parseCredentials reads the XML answer. AssumeRole is signed with the client's
 * own credentials, while AssumeRoleWithWebIdentity goes unsigned because its token is the proof of
 * identity. The providers at the end hold the parameters of one role and add its name to the
 * errors.
 */
#include "aws/sts.h"

#include <map>

#include "aws/endpoints.h"
#include "aws/sigv4.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/rfc3339.h"
#include "platform/strings.h"
#include "platform/xml.h"

namespace skarnolith::aws {

using platform::Error;
using platform::Fail;

namespace {

constexpr size_t kAnswerLimit = 1 << 20;
constexpr const char* kVersion = "2011-06-15";

// The map yields its keys in sorted order, so equal fields give equal text. Slashes are escaped
// too: Action `AssumeRole` with RoleArn `a/b` becomes `Action=AssumeRole&RoleArn=a%2Fb`.
std::string formEncode(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += UriEncode(k, false);
    out.push_back('=');
    out += UriEncode(v, false);
  }
  return out;
}

// "AccessDenied: User ... is not authorized" from an STS error answer, else the start of the body.
std::string errorText(const std::string& body) {
  if (auto doc = platform::ParseXml(body)) {
    auto code = doc->TextAt({"Error", "Code"});
    auto msg = doc->TextAt({"Error", "Message"});
    if (!code.empty()) return !msg.empty() ? fmt::format("{}: {}", code, msg) : std::string(code);
  }
  // An answer that is not XML or has no error code, such as a proxy's HTML page, is quoted up to
  // 300 bytes, so that it cannot flood the message.
  std::string text = platform::TrimSpaceCopy(body);
  if (text.size() > 300) text = text.substr(0, 300) + "...";
  return text;
}

// result names the element that wraps the credentials, which differs by action (AssumeRoleResult
// for AssumeRole); action only labels the errors and Source.
Result<Credentials> parseCredentials(const std::string& body, const char* result, const std::string& action) {
  auto doc = platform::ParseXml(body);
  if (!doc) return Fail(platform::Errorf("STS {}: the answer is not XML", action));
  auto akid = doc->TextAt({result, "Credentials", "AccessKeyId"});
  auto secret = doc->TextAt({result, "Credentials", "SecretAccessKey"});
  auto token = doc->TextAt({result, "Credentials", "SessionToken"});
  auto expiration = doc->TextAt({result, "Credentials", "Expiration"});
  // Temporary credentials do not work without their session token, so its absence is as fatal as
  // that of a key.
  if (akid.empty() || secret.empty() || token.empty()) {
    return Fail(platform::Errorf("STS {}: the answer holds no credentials", action));
  }
  Credentials c;
  c.AccessKeyID = akid;
  c.SecretAccessKey = secret;
  c.SessionToken = token;
  c.Source = "STS " + action;
  if (!expiration.empty()) {
    // A missing expiration is accepted and leaves Expires at its default, but one that cannot be
    // parsed fails the call instead of being dropped.
    auto t = platform::ParseRFC3339(expiration);
    if (!t) return Fail(t.error().Wrap("STS " + action));
    c.Expires = *t;
  }
  return c;
}

}  // namespace

StsClient::StsClient(std::string region, ProviderPtr credentials, std::shared_ptr<platform::HttpClient> client)
    : region_(std::move(region)), credentials_(std::move(credentials)), client_(std::move(client)) {}

// Returns the raw body of a 2xx answer; any other status becomes an error that carries the text
// from errorText.
Result<std::string> StsClient::Call(const Context& ctx, const std::string& action, const std::string& form,
                                    bool sign) const {
  auto ep = ResolveEndpoint("sts", region_);
  if (!ep) return Fail(ep.error());
  platform::HttpRequest req;
  req.Method = "POST";
  req.URL = ep->URL + "/";
  req.Body = form;
  req.Headers.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  if (sign) {
    // A client built without credentials works as long as it makes unsigned calls only; a signed
    // one stops here, before the null pointer is used.
    if (!credentials_) return Fail(platform::Errorf("STS {}: no credentials to sign with", action));
    auto creds = credentials_->Retrieve(ctx);
    if (!creds) return Fail(creds.error());
    // Signing comes after the body is set because the payload hash covers it. SignHTTP adds its
    // headers to req itself, so signed_req serves only to report a failure.
    auto signed_req = SignHTTP(req, *creds, platform::Sha256Hex(req.Body), "sts", region_,
                               std::chrono::system_clock::now());
    if (!signed_req) return Fail(signed_req.error());
  }
  auto client = client_ ? client_ : platform::HttpClient::Default();
  auto answer = client->Do(ctx, req, kAnswerLimit);
  if (!answer) return Fail(answer.error());
  if (answer->Status < 200 || answer->Status > 299) {
    return Fail(platform::Errorf("STS {} failed: HTTP {}: {}", action, answer->Status, errorText(answer->Body)));
  }
  return std::move(answer->Body);
}

Result<Credentials> StsClient::AssumeRole(const Context& ctx, const AssumeRoleInput& in) const {
  std::map<std::string, std::string> form{{"Action", "AssumeRole"},
                                          {"Version", kVersion},
                                          {"RoleArn", in.RoleArn},
                                          {"RoleSessionName", in.RoleSessionName}};
  // Optional fields are left out of the form when unset, not sent with an empty value.
  if (in.DurationSeconds) form["DurationSeconds"] = std::to_string(*in.DurationSeconds);
  if (!in.ExternalId.empty()) form["ExternalId"] = in.ExternalId;
  if (!in.SerialNumber.empty()) form["SerialNumber"] = in.SerialNumber;
  if (!in.TokenCode.empty()) form["TokenCode"] = in.TokenCode;
  auto body = Call(ctx, "AssumeRole", formEncode(form), true);
  if (!body) return Fail(body.error());
  return parseCredentials(*body, "AssumeRoleResult", "AssumeRole");
}

Result<Credentials> StsClient::AssumeRoleWithWebIdentity(const Context& ctx, const std::string& role_arn,
                                                         const std::string& session_name,
                                                         const std::string& token) const {
  std::map<std::string, std::string> form{{"Action", "AssumeRoleWithWebIdentity"},
                                          {"Version", kVersion},
                                          {"RoleArn", role_arn},
                                          {"RoleSessionName", session_name},
                                          {"WebIdentityToken", token}};
  auto body = Call(ctx, "AssumeRoleWithWebIdentity", formEncode(form), false);
  if (!body) return Fail(body.error());
  return parseCredentials(*body, "AssumeRoleWithWebIdentityResult", "AssumeRoleWithWebIdentity");
}

Result<Credentials> AssumeRoleProvider::Retrieve(const Context& ctx) {
  auto c = sts_->AssumeRole(ctx, in_);
  if (!c) return Fail(c.error().Wrap(fmt::format("assume role `{}`", in_.RoleArn)));
  return c;
}

Result<Credentials> WebIdentityProvider::Retrieve(const Context& ctx) {
  auto token = platform::ReadFile(token_file_);
  if (!token) return Fail(token.error().Wrap("read web identity token"));
  // A token file often ends in a line feed, which formEncode would otherwise carry into the token
  // as `%0A`.
  auto c = sts_->AssumeRoleWithWebIdentity(ctx, role_arn_, session_name_, platform::TrimSpaceCopy(*token));
  if (!c) return Fail(c.error().Wrap(fmt::format("assume role `{}` with web identity", role_arn_)));
  return c;
}

}  // namespace skarnolith::aws
