// Pack indexes (version 2): the sorted ids of a pack and the offset of each object in it (internal).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morrowfen/repository/object_id.h"
#include "platform/error.h"

namespace morrowfen::repository {

struct PackIndex {
  std::string PackPath;          // objects/pack/NAME.pack
  std::string IDs;                // count raw 20-byte ids, in file (sorted) order
  std::vector<uint64_t> Offsets;  // offset of each id's entry
  std::vector<uint64_t> SortedOffsets;  // every entry's start, ascending: where each entry ends
  std::vector<uint32_t> SortedIds;      // the position in IDs of each of SortedOffsets

  size_t count() const { return Offsets.size(); }
  // The entry offset of an id.
  std::optional<uint64_t> Find(const ObjectId& id) const;
  // The id listed for the entry at offset (the zero id when none is).
  ObjectId IdAt(uint64_t offset) const;
  // Where the entry at offset ends (the next entry's start), or 0 for the last entry.
  uint64_t EntryEnd(uint64_t offset) const;
};

// One entry of a pack as its index lists it.
struct IndexEntry {
  ObjectId Id;
  uint64_t Offset = 0;
  uint32_t Crc32 = 0;  // of the entry's bytes in the pack, header included
};

// The version 2 index of a pack: entries in any order (sorted here), the pack's trailing checksum (20 raw bytes).
std::string EncodePackIndex(std::vector<IndexEntry> entries, std::string_view pack_checksum);

// CRC-32 (IEEE) of data, continuing from crc.
uint32_t Crc32(std::string_view data, uint32_t crc = 0);

// Errors: "unsupported or truncated pack index", "unsupported pack index version %d", "truncated pack index object
// ids", "truncated pack index CRC table", "truncated pack index offsets", "truncated pack index large offsets".
skarnolith::platform::Result<PackIndex> ParsePackIndex(std::string_view data);

}  // namespace morrowfen::repository
