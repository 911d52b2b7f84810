// Hexadecimal of object ids (internal).
#pragma once

#include <string>
#include <string_view>

#include "platform/hex.h"
#include "platform/random.h"

namespace morrowfen::repository {

using skarnolith::platform::HexDigit;

// Lower-case hexadecimal of raw bytes.
using skarnolith::platform::HexEncode;

// Raw bytes of an even-length hexadecimal text that HexDigit accepts throughout.
inline std::string HexDecode(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(HexDigit(hex[2 * i]) * 16 + HexDigit(hex[2 * i + 1]));
  }
  return out;
}

}  // namespace morrowfen::repository
