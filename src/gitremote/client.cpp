#include "gitremote/client.h"

#include <chrono>
#include <ctime>

#include "platform/base64.h"
#include "platform/http.h"
#include "platform/random.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace skarnolith::gitremote {

using platform::Error;
using platform::Fail;

namespace {

constexpr size_t kMaxAnswer = 6291456;

bool repoSegment(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '_' || c == '-'));
    if (!ok) return false;
  }
  return true;
}

bool accountSegment(std::string_view s) {
  constexpr std::string_view kPrefix = "valdra-user-";
  if (s.size() != kPrefix.size() + 3 || !s.starts_with(kPrefix)) return false;
  for (char c : s.substr(kPrefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string SigningMessage(std::string_view payload, std::string_view publicKey, int64_t timestamp,
                           std::string_view nonce) {
  Json message = Json::array({"skarnolith-git-v1", payload, publicKey, timestamp, nonce});
  return platform::WriteJSON(message);
}

Status Client::Call(const Context& ctx, const Json& action, Json* result) const {
  std::string payload = platform::WriteJSON(action);
  std::string nonce = platform::RandomHex(16);
  std::string publicKey = platform::Base64Encode(Key.PublicKey());
  int64_t timestamp = static_cast<int64_t>(std::time(nullptr));
  auto signature = Key.Sign(SigningMessage(payload, publicKey, timestamp, nonce));
  if (!signature) return Fail(signature.error());
  platform::OrderedJson request;
  request["payload"] = payload;
  request["publicKey"] = publicKey;
  request["timestamp"] = timestamp;
  request["nonce"] = nonce;
  request["signature"] = platform::Base64Encode(*signature);

  platform::HttpClientOptions opts;
  opts.Timeout = std::chrono::seconds(90);
  opts.RefuseRedirects = true;
  platform::HttpClient http(opts);
  platform::HttpRequest req;
  req.Method = "POST";
  req.URL = Endpoint;
  req.Headers.Set("Content-Type", "application/json");
  req.Body = platform::WriteJSON(request);
  auto answer = http.Do(ctx, req, kMaxAnswer);
  if (!answer) {
    if (answer.error().Is(platform::kRedirectRefused)) {
      return Fail(answer.error().WithMessage(
          fmt::format("POST {}: controller redirects are not allowed", platform::Quote(Endpoint))));
    }
    return Fail(answer.error());
  }
  if (answer->Status != 200) {
    std::string text;
    if (auto parsed = platform::ParseJSON(answer->Body); parsed) text = platform::JsonString(*parsed, "error").value_or("");
    return Fail(Error(fmt::format("Git controller: {} (HTTP {})", text, answer->Status)));
  }
  auto parsed = platform::ParseJSON(answer->Body);
  if (!parsed) return Fail(parsed.error());
  if (result) *result = std::move(*parsed);
  return {};
}

Result<std::string> Logical(std::string_view raw) {
  if (raw.starts_with("skarnolith::")) raw.remove_prefix(12);
  const Error expected("expected skarnolith://valdra/valdra-user-xxx/repository");
  auto u = platform::ParseURL(raw);
  if (!u || u->Scheme != "skarnolith" || u->Host != "valdra" || u->HasUser || !u->RawQuery.empty() ||
      !u->Fragment.empty() || raw.find_first_of("?#") != std::string_view::npos) {
    return Fail(expected);
  }
  std::string_view path = u->Path;
  if (path.starts_with("/")) path.remove_prefix(1);
  auto parts = platform::Split(path, "/");
  if (parts.size() != 2 || !accountSegment(parts[0]) || !repoSegment(parts[1])) {
    return Fail(Error("invalid repository URL"));
  }
  return "valdra/" + parts[0] + "/" + parts[1];
}

}  // namespace skarnolith::gitremote
