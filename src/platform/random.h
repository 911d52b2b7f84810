// Cryptographic randomness and version-4 UUIDs.
#pragma once

#include <string>
#include <string_view>

#include "platform/hex.h"  // HexEncode, which callers used to find here

namespace skarnolith::platform {

// n bytes from the system's cryptographic source.
std::string RandomBytes(size_t n);
// 2n lower-case hexadecimal characters.
std::string RandomHex(size_t n);
// A random version-4 UUID in canonical lower-case 36-character form.
std::string NewUUID();
// True for the canonical 8-4-4-4-12 hexadecimal form (either case).
bool IsUUIDText(std::string_view s);

}  // namespace skarnolith::platform
