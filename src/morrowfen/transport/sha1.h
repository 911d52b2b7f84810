// SHA-1 over data that arrives in pieces (pack checksums).
#pragma once
#include <string>
#include <string_view>

namespace morrowfen::transport {

class Sha1Hasher {
 public:
  Sha1Hasher();
  ~Sha1Hasher();
  Sha1Hasher(const Sha1Hasher&) = delete;
  Sha1Hasher& operator=(const Sha1Hasher&) = delete;
  void Update(std::string_view data);
  std::string Final();  // 20 raw bytes; the hasher starts over afterwards

 private:
  void* ctx_;
};

}  // namespace morrowfen::transport
