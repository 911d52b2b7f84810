/*
 * Writes and reads the binary index that maps each object id in a pack to the offset of its entry.
 * EncodePackIndex lays the tables out one after another; ParsePackIndex reads the same layout
 * back, checking sizes first and adding a second ordering by offset. Find then searches by id,
 * while IdAt and EntryEnd search by offset, so a PackIndex is ready for lookups only once
 * ParsePackIndex has returned it. Integers in the format are big-endian.
 */
#include "morrowfen/repository/pack_index.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "platform/sha1.h"

namespace morrowfen::repository {

namespace sp = skarnolith::platform;

namespace {

constexpr size_t kHeader = 8 + 256 * 4;  // magic, version, fan-out table

uint32_t be32(std::string_view d, size_t at) {
  // The step through unsigned char stops sign extension: where char is signed, 0xff would
  // otherwise widen to 0xffffffff and spoil the bytes above it.
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

void putBe32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

}  // namespace

uint32_t Crc32(std::string_view data, uint32_t crc) {
  while (!data.empty()) {
    // zlib takes the length as a uInt, so longer data goes through in slices of at most 1 GiB,
    // each continuing the crc of the one before.
    const auto n = static_cast<uInt>(std::min<size_t>(data.size(), 1u << 30));
    crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(data.data()), n));
    data.remove_prefix(n);
  }
  return crc;
}

std::string EncodePackIndex(std::vector<IndexEntry> entries, std::string_view pack_checksum) {
  std::sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) { return a.Id < b.Id; });
  std::string out("\xff\x74\x4f\x63", 4);
  putBe32(out, 2);
  size_t k = 0;
  // Slot i counts the ids whose first byte is at most i: first bytes 00, 00, 02 give 2, 2, 3 and
  // then 3 up to slot 255, which is where ParsePackIndex finds the total.
  for (unsigned i = 0; i < 256; ++i) {
    while (k < entries.size() && entries[k].Id.FirstByte() <= i) ++k;
    putBe32(out, static_cast<uint32_t>(k));
  }
  out.reserve(out.size() + entries.size() * 28 + 40);
  for (const auto& e : entries) out.append(e.Id.Raw());
  for (const auto& e : entries) putBe32(out, e.Crc32);
  std::string large;
  for (const auto& e : entries) {
    if (e.Offset < 0x80000000u) {
      putBe32(out, static_cast<uint32_t>(e.Offset));
      continue;
    }
    // Bit 31 says that the other bits are a position in the table of 8-byte offsets: the first
    // offset of 2 GiB or more is stored as 0x80000000, the second as 0x80000001.
    putBe32(out, 0x80000000u | static_cast<uint32_t>(large.size() / 8));
    putBe32(large, static_cast<uint32_t>(e.Offset >> 32));
    putBe32(large, static_cast<uint32_t>(e.Offset));
  }
  out += large;
  out.append(pack_checksum);
  skarnolith::platform::Sha1Hasher h;
  h.Update(out);
  out += h.Final();
  return out;
}

std::optional<uint64_t> PackIndex::Find(const ObjectId& id) const {
  std::string_view raw_id = id.Raw();
  size_t lo = 0, hi = count();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    // The halving works only while IDs ascends in this same unsigned byte order.
    int c = std::memcmp(IDs.data() + mid * 20, raw_id.data(), 20);
    if (c == 0) return Offsets[mid];
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

ObjectId PackIndex::IdAt(uint64_t offset) const {
  auto it = std::lower_bound(SortedOffsets.begin(), SortedOffsets.end(), offset);
  if (it == SortedOffsets.end() || *it != offset) return ObjectId();
  size_t k = SortedIds[static_cast<size_t>(it - SortedOffsets.begin())];
  return ObjectId::FromRaw(std::string_view(IDs).substr(k * 20, 20));
}

uint64_t PackIndex::EntryEnd(uint64_t offset) const {
  auto it = std::upper_bound(SortedOffsets.begin(), SortedOffsets.end(), offset);
  return it == SortedOffsets.end() ? 0 : *it;
}

sp::Result<PackIndex> ParsePackIndex(std::string_view data) {
  if (data.size() < kHeader || data.substr(0, 4) != std::string_view("\xff\x74\x4f\x63", 4)) {
    return sp::Fail("unsupported or truncated pack index");
  }
  if (uint32_t v = be32(data, 4); v != 2) return sp::Fail("unsupported pack index version {}", v);
  const uint64_t n = be32(data, kHeader - 4);
  // Sizes are checked against the file before anything is allocated.
  const uint64_t avail = data.size() - kHeader;
  // n is 64 bits wide, so these products cannot wrap even for the largest 32-bit count.
  if (n * 20 > avail) return sp::Fail("truncated pack index object ids");
  if (n * 24 > avail) return sp::Fail("truncated pack index CRC table");
  if (n * 28 > avail) return sp::Fail("truncated pack index offsets");
  PackIndex idx;
  idx.IDs.assign(data.substr(kHeader, n * 20));
  idx.Offsets.resize(n);
  const size_t offsets_at = kHeader + n * 24;
  const size_t large_at = kHeader + n * 28;
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t o = be32(data, offsets_at + i * 4);
    if ((o & 0x80000000u) == 0) {
      idx.Offsets[i] = o;
      continue;
    }
    uint64_t at = large_at + static_cast<uint64_t>(o & 0x7fffffffu) * 8;
    if (at + 8 > data.size()) return sp::Fail("truncated pack index large offsets");
    idx.Offsets[i] = static_cast<uint64_t>(be32(data, at)) << 32 | be32(data, at + 4);
  }
  idx.SortedIds.resize(n);
  for (uint32_t i = 0; i < n; ++i) idx.SortedIds[i] = i;
  // With Offsets {500, 12, 90}, SortedIds becomes {1, 2, 0} and SortedOffsets {12, 90, 500};
  // EntryEnd(12) is then 90, and IdAt(90) takes the id at position 2.
  std::sort(idx.SortedIds.begin(), idx.SortedIds.end(),
            [&](uint32_t a, uint32_t b) { return idx.Offsets[a] < idx.Offsets[b]; });
  idx.SortedOffsets.resize(n);
  for (uint32_t i = 0; i < n; ++i) idx.SortedOffsets[i] = idx.Offsets[idx.SortedIds[i]];
  return idx;
}

}  // namespace morrowfen::repository
