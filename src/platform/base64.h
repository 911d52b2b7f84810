// Standard Base64 (RFC 4648 alphabet with "=" padding).
#pragma once

#include <string>
#include <string_view>

namespace skarnolith::platform {

std::string Base64Encode(std::string_view bytes);

// Decodes padded standard Base64, ignoring line breaks. Decoding goes four characters at a time; on the first bad
// group it stops, leaving in out the bytes of the groups before it, and returns false.
bool Base64DecodePrefix(std::string_view text, std::string& out);

}  // namespace skarnolith::platform
