/*
 * Reads and writes the variable-length header before each pack entry's compressed data. The reader
 * takes kind and size first, then, for deltas, where the base is, and ends with the position where
 * the data starts. The two writers produce the matching size and distance encodings.
 */
#include "morrowfen/repository/pack_entry.h"

namespace morrowfen::repository {

namespace sp = skarnolith::platform;

sp::Result<PackEntryHeader> ParsePackEntryHeader(std::string_view b, uint64_t offset) {
  PackEntryHeader h;
  if (b.empty()) return sp::Fail("truncated pack object header");
  auto c = static_cast<unsigned char>(b[0]);
  h.Kind = (c >> 4) & 7;
  // The first byte holds four size bits and later bytes seven each, low bits first: 0x95 0x0A is
  // kind 1, size 5 + (10 << 4) = 165.
  uint64_t size = c & 15;
  size_t i = 1;
  int shift = 4;
  while (c & 0x80) {
    if (i >= b.size()) return sp::Fail("truncated pack object header");
    c = static_cast<unsigned char>(b[i++]);
    if (shift < 57) size |= static_cast<uint64_t>(c & 0x7f) << shift;
    shift += 7;
  }
  h.Size = size;
  if (h.Kind == kOfsDelta) {
    if (i >= b.size()) return sp::Fail("truncated ofs delta");
    c = static_cast<unsigned char>(b[i++]);
    uint64_t distance = c & 0x7f;
    while (c & 0x80) {
      if (i >= b.size()) return sp::Fail("truncated ofs delta");
      // Keeps the shift below from overflowing 64 bits.
      if (distance > (UINT64_MAX >> 8)) return sp::Fail("invalid ofs delta base");
      c = static_cast<unsigned char>(b[i++]);
      // Adding one per continuation byte gives each distance a single encoding: 0x80 0x00 means
      // 128, not 0.
      distance = ((distance + 1) << 7) | (c & 0x7f);
    }
    if (distance == 0 || distance > offset) return sp::Fail("invalid ofs delta base");
    h.BaseOffset = offset - distance;
  } else if (h.Kind == kRefDelta) {
    if (b.size() - i < ObjectId::kRawSize) return sp::Fail("truncated ref delta");
    h.BaseId = ObjectId::FromRaw(b.substr(i, ObjectId::kRawSize));
    i += ObjectId::kRawSize;
  } else if (h.Kind < 1 || h.Kind > 4) {
    return sp::Fail("unsupported pack object type {}", h.Kind);
  }
  h.DataAt = i;
  return h;
}

sp::Result<std::string> PackObjectHeader(int typeCode, int64_t size) {
  if (size < 0) return sp::Fail("negative pack object size");
  auto n = static_cast<uint64_t>(size);
  std::string h;
  auto b = static_cast<uint8_t>(((typeCode & 7) << 4) | (n & 0x0f));
  n >>= 4;
  while (n != 0) {
    h.push_back(static_cast<char>(b | 0x80));
    b = static_cast<uint8_t>(n & 0x7f);
    n >>= 7;
  }
  h.push_back(static_cast<char>(b));
  return h;
}

// Built from the last byte backwards; the decrement undoes the reader's added one, so 128 becomes
// 0x80 0x00.
std::string OfsDeltaDistance(uint64_t distance) {
  std::string enc(1, static_cast<char>(distance & 127));
  while (distance >>= 7) enc.insert(enc.begin(), static_cast<char>(128 | (--distance & 127)));
  return enc;
}

}  // namespace morrowfen::repository
