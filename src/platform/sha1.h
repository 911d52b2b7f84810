// Incremental SHA-1 for data hashed in pieces (Git object ids: a header, then the content), on a digest fetched
// once per process: OpenSSL's one-shot calls look the algorithm up again on every call, which costs more than
// hashing a small object.
#pragma once

#include <string>
#include <string_view>

namespace skarnolith::platform {

class Sha1Hasher {
 public:
  Sha1Hasher();
  ~Sha1Hasher();
  Sha1Hasher(const Sha1Hasher&) = delete;
  Sha1Hasher& operator=(const Sha1Hasher&) = delete;
  void Update(std::string_view data);
  // The raw 20-byte digest; the hasher starts over afterwards.
  std::string Final();

 private:
  void* ctx_;
};

}  // namespace skarnolith::platform
