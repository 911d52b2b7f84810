/*
 * Signs HTTP requests with AWS Signature Version 4. SignHTTP adds its headers to the request,
 * reduces method, path, query, headers and payload hash to one canonical text, and puts a keyed
 * hash derived from it in the Authorization header. The service repeats these steps on what it
 * receives, so the helpers must match its rules byte for byte. Headers to be signed must be set
 * before the call, and changing a signed part afterwards invalidates the signature.
 */
#include "aws/sigv4.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/crypto.h"
#include "platform/hex.h"
#include "platform/strings.h"
#include "platform/rfc3339.h"
#include "platform/url.h"
#include "platform/url_escape.h"

namespace skarnolith::aws {

using platform::Fail;
using platform::HexEncode;
using platform::HmacSha256;

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

bool unreservedOrSlash(unsigned char c) { return c == '/' || unreserved(c); }

// Percent-decodes a query component; "+" reads as a blank, a broken escape stays as written.
std::string queryUnescape(std::string_view s) {
  return *platform::PercentDecode(s, {.PlusIsSpace = true, .KeepBrokenEscapes = true});
}

// Removes "." and ".." segments and empty segments, keeping a trailing slash.
std::string normalizePath(std::string_view path) {
  // "/a/./b/../c/" keeps a and c and gives "/a/c/". A ".." with nothing before it is dropped, so
  // "/.." ends as "/".
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string res;
  for (auto seg : out) {
    res.push_back('/');
    res.append(seg);
  }
  // A final "." or ".." names a directory and also leaves a slash: "/a/b/.." gives "/a/".
  bool trailing = !path.empty() && (path.back() == '/' || path.ends_with("/.") || path.ends_with("/.."));
  if (res.empty() || trailing) res.push_back('/');
  return res;
}

// SigV4 signs header values trimmed, with each inner run of blanks as one, so "a   b " is signed
// as "a b". The header itself is sent unchanged.
std::string collapseSpaces(std::string_view v) {
  std::string out;
  std::string_view t = platform::TrimSpace(v);
  bool space = false;
  for (char c : t) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Headers that a client or proxy may add or change on the way, which would break a signature
// covering them. Skipping "authorization" also keeps the result of an earlier signing out of a new
// one.
bool ignored(std::string_view lower) {
  return lower == "authorization" || lower == "user-agent" || lower == "x-amzn-trace-id" || lower == "expect" ||
         lower == "transfer-encoding" || lower == "connection";
}

std::string defaultPort(std::string_view scheme) {
  std::string s = platform::AsciiLower(scheme);
  if (s == "https") return "443";
  if (s == "http") return "80";
  return "";
}

}  // namespace

std::string UriEncode(std::string_view s, bool keep_slash) {
  return platform::PercentEscape(s, keep_slash ? unreservedOrSlash : unreserved);
}

// With escape, a percent sign already in the path is escaped again, as services other than S3
// expect. Without it, dot segments and double slashes stay, since they can be part of an S3 key.
std::string CanonicalURI(std::string_view raw_path, bool escape) {
  if (raw_path.empty()) return "/";
  if (!escape) return std::string(raw_path);
  return UriEncode(normalizePath(raw_path), true);
}

std::string CanonicalQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& part : platform::Split(raw_query, "&")) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = std::string_view(part).substr(0, eq);
    std::string_view v = eq == std::string::npos ? std::string_view() : std::string_view(part).substr(eq + 1);
    // Decoding before encoding gives each value one spelling: "a+b" and "a%20b" both become
    // "a%20b".
    pairs.emplace_back(UriEncode(queryUnescape(k), false), UriEncode(queryUnescape(v), false));
  }
  // SigV4 orders by the encoded name, then the encoded value, so sorting comes after encoding. A
  // bare "uploads" is written as "uploads=".
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

std::string AmzDate(SystemTime t) { return platform::FormatUTC(t, "%Y%m%dT%H%M%SZ"); }

std::string DeriveSigningKey(std::string_view secret, std::string_view date, std::string_view region,
                             std::string_view service) {
  // Each digest keys the next HMAC, which ties the result to one day, region and service. The date
  // must equal the one in the credential scope.
  std::string k = HmacSha256(std::string("AWS4").append(secret), date);
  k = HmacSha256(k, region);
  k = HmacSha256(k, service);
  return HmacSha256(k, "aws4_request");
}

Result<SigningResult> SignHTTP(platform::HttpRequest& req, const Credentials& creds, std::string_view payload_hash,
                               std::string_view service, std::string_view region, SystemTime t,
                               const SignerOptions& opts) {
  auto url = platform::ParseURL(req.URL);
  if (!url) return Fail(url.error());
  if (url->Host.empty()) return Fail("sign request: URL has no host");

  const std::string amz_date = AmzDate(t);
  // The first eight characters are the day. Cutting it from amz_date keeps timestamp and scope on
  // the same day even around midnight.
  const std::string date = amz_date.substr(0, 8);
  req.Headers.Set("X-Amz-Date", amz_date);
  if (!creds.SessionToken.empty() && !opts.UnsignedSessionToken) {
    req.Headers.Set("X-Amz-Security-Token", creds.SessionToken);
  }
  if (opts.AddPayloadHashHeader) req.Headers.Set("X-Amz-Content-Sha256", std::string(payload_hash));

  std::string host;
  if (auto h = req.Headers.Get("Host")) {
    host = *h;
  } else {
    host = url->Host;
    std::string port = url->Port();
    // Clients leave a default port out of the Host header, so "host:443" under https is signed as
    // "host", while "host:8443" keeps its port.
    if (!port.empty() && port == defaultPort(url->Scheme)) host = host.substr(0, host.size() - port.size() - 1);
  }

  // Lower-case names with their values joined by "," in order of appearance, sorted by name.
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("host", collapseSpaces(host));
  for (const auto& [name, value] : req.Headers.entries()) {
    std::string lower = platform::AsciiLower(name);
    if (lower == "host" || ignored(lower)) continue;
    auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower; });
    if (it == headers.end()) {
      headers.emplace_back(lower, collapseSpaces(value));
    } else {
      it->second.push_back(',');
      it->second += collapseSpaces(value);
    }
  }
  std::sort(headers.begin(), headers.end());
  std::string canonical_headers, signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name;
    canonical_headers.push_back(':');
    canonical_headers += value;
    canonical_headers.push_back('\n');
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers += name;
  }

  SigningResult r;
  // canonical_headers already ends in a newline; the one in the format adds the blank line SigV4
  // requires before the signed names.
  r.CanonicalRequest = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.Method,
                                   CanonicalURI(url->Path, !opts.DisableURIPathEscaping),
                                   CanonicalQuery(url->RawQuery), canonical_headers, signed_headers, payload_hash);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  r.StringToSign =
      fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amz_date, scope, platform::Sha256Hex(r.CanonicalRequest));
  r.Signature = HexEncode(HmacSha256(DeriveSigningKey(creds.SecretAccessKey, date, region, service), r.StringToSign));
  r.Authorization = fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm, creds.AccessKeyID,
                                scope, signed_headers, r.Signature);
  req.Headers.Set("Authorization", r.Authorization);
  // Set after signing, so the token is sent but the signature does not cover it.
  if (!creds.SessionToken.empty() && opts.UnsignedSessionToken) {
    req.Headers.Set("X-Amz-Security-Token", creds.SessionToken);
  }
  return r;
}

}  // namespace skarnolith::aws
