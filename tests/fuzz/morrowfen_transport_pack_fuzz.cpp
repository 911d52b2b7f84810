// Received pack decoding on arbitrary bytes (the checksum is fixed up first so the decoder gets past it): every
// delivered object hashes to its id, and a damaged pack ends with an error rather than a fault.
#include <cstdlib>
#include <string>

#include "morrowfen/repository/object.h"
#include "morrowfen/transport/pack.h"
#include "platform/sha1.h"

using namespace morrowfen::transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string pack = "PACK";
  pack.append(reinterpret_cast<const char*>(data), size);
  skarnolith::platform::Sha1Hasher h;
  h.Update(pack);
  pack += h.Final();
  ReceiveLimits limits;
  limits.MaxObject = 1 << 20;
  limits.MaxInflatedTotal = 8 << 20;
  limits.BaseCacheBytes = 4096;
  BaseLookup lookup = [](const morrowfen::repository::ObjectId& oid) -> skarnolith::platform::Result<std::optional<BaseObject>> {
    if (oid.FirstByte() < 16) return BaseObject{morrowfen::repository::ObjectType::Blob, "base object of the fuzzer\n"};
    return std::nullopt;
  };
  (void)DecodeReceivedPack(pack, lookup, [](const PackedObject& o) -> Status {
    if (morrowfen::repository::HashObject(o.Type, o.Data) != o.OID) std::abort();
    return {};
  }, limits);
  return 0;
}
