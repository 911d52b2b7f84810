// A Git object id: the 20 raw bytes of a SHA-1, compared and hashed as bytes, printed as 40 lower-case
// hexadecimal digits. The zero id stands for "none" where Git's protocol writes forty "0".
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace morrowfen::repository {

class ObjectId {
 public:
  static constexpr size_t kRawSize = 20;
  static constexpr size_t kHexSize = 40;

  constexpr ObjectId() = default;

  // The id of 20 raw bytes; a shorter or longer text gives the zero id.
  static ObjectId FromRaw(std::string_view raw) {
    ObjectId id;
    if (raw.size() == kRawSize) std::memcpy(id.bytes_.data(), raw.data(), kRawSize);
    return id;
  }
  // Trimmed, 40 hexadecimal digits of either case. Errors: "invalid SHA-1 object id %q" (wrong length) and
  // "invalid SHA-1 object id %q: invalid hexadecimal byte %q".
  static skarnolith::platform::Result<ObjectId> Parse(std::string_view text);

  std::string_view Raw() const { return {reinterpret_cast<const char*>(bytes_.data()), kRawSize}; }
  std::string Hex() const;
  bool IsZero() const { return *this == ObjectId(); }
  unsigned char FirstByte() const { return bytes_[0]; }

  // Byte order, which is also the order of the hexadecimal texts.
  friend auto operator<=>(const ObjectId&, const ObjectId&) = default;
  friend bool operator==(const ObjectId&, const ObjectId&) = default;

  // Ids are uniformly distributed already: a word of the bytes is a good hash.
  size_t Hash() const {
    size_t h;
    std::memcpy(&h, bytes_.data(), sizeof h);
    return h;
  }

 private:
  std::array<unsigned char, kRawSize> bytes_{};
};

struct ObjectIdHash {
  size_t operator()(const ObjectId& id) const { return id.Hash(); }
};

}  // namespace morrowfen::repository

template <>
struct std::hash<morrowfen::repository::ObjectId> {
  size_t operator()(const morrowfen::repository::ObjectId& id) const { return id.Hash(); }
};

template <>
struct fmt::formatter<morrowfen::repository::ObjectId> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const morrowfen::repository::ObjectId& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.Hex(), ctx);
  }
};
