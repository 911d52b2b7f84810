// zlib streams (RFC 1950) on the system library: bounded inflation that reports how many input bytes one stream
// occupied, and deflation at the default level.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace skarnolith::platform {

// Raised through Inflate when the output would pass its limit.
inline constexpr ErrorId kInflateLimit{"inflated data exceeds its limit"};

struct Inflated {
  std::string Data;
  size_t Consumed = 0;  // input bytes of the stream, its checksum included
};

// Inflates the one zlib stream at the start of input; bytes after its end are left alone (see consumed). More
// than limit bytes of output fail with kInflateLimit ("... exceeds N bytes" is the caller's to word); a stream that
// is corrupt or ends early fails with "zlib: <reason>". size_hint reserves the output buffer (clamped to limit).
Result<Inflated> Inflate(std::string_view input, size_t limit, size_t size_hint = 0);

// The data compressed as one zlib stream at the default level.
std::string Deflate(std::string_view data);

}  // namespace skarnolith::platform
