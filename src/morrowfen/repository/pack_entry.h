// The header of one pack entry: its kind, the size it states, and for deltas where the base is. The one reader of
// entry headers, for stored packs and received ones alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "morrowfen/repository/object_id.h"
#include "platform/error.h"

namespace morrowfen::repository {

// Git's pack type codes of the two delta kinds.
inline constexpr unsigned kOfsDelta = 6;
inline constexpr unsigned kRefDelta = 7;

struct PackEntryHeader {
  unsigned Kind = 0;        // 1-4 whole objects (the object type codes), kOfsDelta, kRefDelta
  uint64_t Size = 0;        // the inflated size the header states (of the object or of the delta)
  size_t DataAt = 0;        // where the zlib stream starts, from the entry's start
  uint64_t BaseOffset = 0;  // kOfsDelta: the pack offset of the base entry
  ObjectId BaseId;          // kRefDelta: the id of the base
  bool IsDelta() const { return Kind == kOfsDelta || Kind == kRefDelta; }
};

// Reads the header of the entry at pack offset `offset`; bytes begin at the entry and may end anywhere after its
// header. Errors: "truncated pack object header", "truncated ofs delta", "invalid ofs delta base" (a distance of
// 0 or reaching before the pack), "truncated ref delta", "unsupported pack object type %d".
skarnolith::platform::Result<PackEntryHeader> ParsePackEntryHeader(std::string_view bytes, uint64_t offset);

// The header of a whole object or delta of the stated size: the type code in bits 4 to 6 of the first byte, the
// size low bits first. "negative pack object size" for a negative size.
skarnolith::platform::Result<std::string> PackObjectHeader(int typeCode, int64_t size);
// Git's offset encoding of an offset delta's distance to its base.
std::string OfsDeltaDistance(uint64_t distance);

}  // namespace morrowfen::repository
