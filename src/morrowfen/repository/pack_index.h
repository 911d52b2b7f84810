// Pack indexes (version 2): the sorted ids of a pack and the offset of each object in it (internal).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace morrowfen::repository {

struct PackIndex {
  std::string PackPath;          // objects/pack/NAME.pack
  std::string IDs;                // count raw 20-byte ids, in file (sorted) order
  std::vector<uint64_t> Offsets;  // offset of each id's entry
  std::vector<uint64_t> SortedOffsets;  // every entry's start, ascending: where each entry ends

  size_t count() const { return Offsets.size(); }
  // The entry offset of a raw 20-byte id.
  std::optional<uint64_t> Find(std::string_view raw_id) const;
  // Where the entry at offset ends (the next entry's start), or 0 for the last entry.
  uint64_t EntryEnd(uint64_t offset) const;
};

// Errors: "unsupported or truncated pack index", "unsupported pack index version %d", "truncated pack index object
// ids", "truncated pack index CRC table", "truncated pack index offsets", "truncated pack index large offsets".
skarnolith::platform::Result<PackIndex> ParsePackIndex(std::string_view data);

}  // namespace morrowfen::repository
