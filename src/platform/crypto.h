// Hashes and message authentication on OpenSSL, and lower-case hexadecimal.
#pragma once

#include <string>
#include <string_view>

namespace skarnolith::platform {

// Raw digests (32 and 20 bytes).
std::string Sha256(std::string_view data);
std::string Sha1(std::string_view data);
// Raw HMAC-SHA256 of data under key (32 bytes).
std::string HmacSha256(std::string_view key, std::string_view data);

// Lower-case hexadecimal of the digests.
std::string Sha256Hex(std::string_view data);
std::string Sha1Hex(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::string_view data);
  // The raw digest; the hasher starts over afterwards.
  std::string Final();

 private:
  void* ctx_;
};

}  // namespace skarnolith::platform
