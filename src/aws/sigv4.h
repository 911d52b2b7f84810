// AWS Signature Version 4 in the header form.
#pragma once

#include <string>
#include <string_view>

#include "aws/credentials.h"
#include "platform/http.h"

namespace skarnolith::aws {

inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct SignerOptions {
  // S3 signs the path exactly as sent; every other service normalises it and escapes it once more.
  bool DisableURIPathEscaping = false;
  // Sets X-Amz-Content-Sha256 to the payload hash before signing (S3 requires it).
  bool AddPayloadHashHeader = false;
  // Adds X-Amz-Security-Token after signing, outside the signature (a few services want that); normally it is
  // signed.
  bool UnsignedSessionToken = false;
};

// The intermediate texts of one signature, for tests and diagnostics (no secret in them).
struct SigningResult {
  std::string CanonicalRequest;
  std::string StringToSign;
  std::string Signature;
  std::string Authorization;
};

// Signs req in place for service and region at time t: sets X-Amz-Date, X-Amz-Security-Token (when the
// credentials carry a session token), X-Amz-Content-Sha256 (with AddPayloadHashHeader) and Authorization.
// payload_hash is the lower-case hex SHA-256 of the body (or kUnsignedPayload). The Host comes from a Host header
// when present, else from the URL (with the port only when it is not the scheme's default).
Result<SigningResult> SignHTTP(platform::HttpRequest& req, const Credentials& creds, std::string_view payload_hash,
                               std::string_view service, std::string_view region, SystemTime t,
                               const SignerOptions& opts = {});

// The building blocks, exposed for tests.
// "20150830T123600Z".
std::string AmzDate(SystemTime t);
// The path part of the canonical request from the path as sent.
std::string CanonicalURI(std::string_view raw_path, bool escape);
// The query part of the canonical request from the raw query text.
std::string CanonicalQuery(std::string_view raw_query);
// RFC 3986 escaping of everything except A-Z a-z 0-9 - _ . ~ (and "/" when keep_slash), upper-case hex.
std::string UriEncode(std::string_view s, bool keep_slash);
// The signing key for a date ("20150830"), region and service.
std::string DeriveSigningKey(std::string_view secret, std::string_view date, std::string_view region,
                             std::string_view service);

}  // namespace skarnolith::aws
