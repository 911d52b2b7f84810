// Pack files: writing whole-object packs as they are built, and decoding received packs with both delta kinds.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "morrowfen/transport/io.h"
#include "morrowfen/repository/object.h"
#include "morrowfen/repository/pack_entry.h"
#include "platform/sha1.h"

namespace morrowfen::transport {

using repository::ObjectId;
using repository::ObjectType;
using repository::PackObjectHeader;

// Writes a version 2 pack to out as objects are added: the header at construction, each object deflated, and the
// SHA-1 trailer at Finish. Adding more or fewer objects than announced is an error at Finish.
class PackWriter {
 public:
  PackWriter(Writer& out, uint64_t count) : out_(out), count_(count) {}
  Status Start();
  Status Add(ObjectType type, std::string_view data);
  // An entry as another pack holds it (header and zlib stream), copied unchanged.
  Status AddRaw(std::string_view entry);
  // The same in pieces: StartRaw counts the entry, AppendRaw writes its bytes in order.
  void StartRaw() { ++added_; }
  Status AppendRaw(std::string_view bytes) { return Emit(bytes); }
  // A delta copied from another pack (its zlib stream unchanged) against a base written here before, at offset
  // baseOffset, or against a base named by id (in this pack or, in a thin pack, held by the receiver).
  Status AddOfsDelta(uint64_t deltaSize, uint64_t baseOffset, std::string_view zdata);
  Status AddRefDelta(uint64_t deltaSize, const ObjectId& base, std::string_view zdata);
  Status Finish();
  // Where the next entry starts.
  uint64_t Offset() const { return offset_; }

 private:
  Status Emit(std::string_view bytes);
  Writer& out_;
  uint64_t count_;
  uint64_t added_ = 0;
  uint64_t offset_ = 0;
  skarnolith::platform::Sha1Hasher hash_;
};

struct ReceiveLimits {
  uint64_t MaxObject = repository::kDefaultMaxObjectSize;
  // Every inflated entry and delta result together: a pack of small entries that inflate enormously is refused.
  uint64_t MaxInflatedTotal = 4ull << 30;
  // Resolved delta bases kept for later deltas; evicted ones are resolved again when needed.
  size_t BaseCacheBytes = 64u << 20;
  // A whole blob stated to hold this many bytes or more is hashed as it inflates and reaches the sink with empty
  // Data, so that it is never held whole (a delta resting on it inflates it again).
  uint64_t StreamBlobsFrom = UINT64_MAX;
  // Called after about every ReleaseEvery bytes of the pack read: the pack lies in a mapped file whose pages the
  // callee lets go, so that reading it does not keep it in memory.
  std::function<void()> Release;
  uint64_t ReleaseEvery = uint64_t{32} << 20;
};

struct PackedObject {
  ObjectId OID;
  ObjectType Type;
  std::string_view Data;
  uint64_t Offset = 0;  // where the object's entry starts in the pack
};

struct BaseObject {
  ObjectType Type;
  std::string Data;
};

// Finds a thin pack's base outside the pack; nothing when the repository lacks it.
using BaseLookup = std::function<Result<std::optional<BaseObject>>(const ObjectId& oid)>;
// Receives every object once, whole objects in pack order while scanning, then delta results as they resolve.
using ObjectSink = std::function<Status(const PackedObject&)>;

// Checks and decodes a received pack. Nothing but offsets and ids is kept per entry: each object goes to sink as
// soon as it is known, and delta chains are resolved without recursion through a bounded cache of bases.
Status DecodeReceivedPack(std::string_view pack, const BaseLookup& lookup, const ObjectSink& sink,
                          const ReceiveLimits& limits = {});

}  // namespace morrowfen::transport
