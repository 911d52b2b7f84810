#include "morrowfen/repository/pack_index.h"

#include <algorithm>
#include <cstring>

namespace morrowfen::repository {

namespace sp = skarnolith::platform;

namespace {

constexpr size_t kHeader = 8 + 256 * 4;  // magic, version, fan-out table

uint32_t be32(std::string_view d, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

}  // namespace

std::optional<uint64_t> PackIndex::Find(std::string_view raw_id) const {
  size_t lo = 0, hi = count();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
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
  idx.SortedOffsets = idx.Offsets;
  std::sort(idx.SortedOffsets.begin(), idx.SortedOffsets.end());
  return idx;
}

}  // namespace morrowfen::repository
