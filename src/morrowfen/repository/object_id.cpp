/*
 * Converts object ids between hexadecimal text and raw bytes; parsing refuses anything but exactly
 * 40 digits after trimming, so a short id is an error.
 */
#include "morrowfen/repository/object_id.h"

#include "platform/hex.h"
#include "platform/strings.h"

namespace morrowfen::repository {

namespace sp = skarnolith::platform;

sp::Result<ObjectId> ObjectId::Parse(std::string_view text) {
  auto t = sp::TrimSpace(text);
  if (t.size() != kHexSize) return sp::Fail("invalid SHA-1 object id {}", sp::Quote(t));
  ObjectId id;
  for (size_t i = 0; i < kHexSize; ++i) {
    int d = sp::HexDigit(t[i]);
    if (d < 0) {
      auto cause = sp::Errorf("invalid hexadecimal byte {}", sp::Quote(t.substr(i, 1)));
      return sp::Fail(cause.Wrap(fmt::format("invalid SHA-1 object id {}", sp::Quote(t))));
    }
    // The even digit sets the high half and the odd one fills the low half: "a7" gives 0xa0, then
    // 0xa7.
    id.bytes_[i / 2] = static_cast<unsigned char>(i % 2 == 0 ? d << 4 : id.bytes_[i / 2] | d);
  }
  return id;
}

std::string ObjectId::Hex() const { return sp::HexEncode(Raw()); }

}  // namespace morrowfen::repository
