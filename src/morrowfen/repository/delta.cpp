// Git's delta encoding: two sizes, then copy instructions (ranges of the base) and insert instructions (literal
// bytes). Every size and range is checked before it is used, so a hostile delta fails cleanly.
#include <algorithm>

#include "morrowfen/repository/object.h"

namespace morrowfen::repository {

namespace sp = skarnolith::platform;

namespace {

// Reads a little-endian base-128 number and moves pos past it: bytes 0x90 0x03 give 16 + (3 << 7)
// = 400.
Result<uint64_t> readDeltaVarint(std::string_view delta, size_t& pos) {
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    // Shifts stop at 56, so at most nine bytes or 63 bits are read and no bit is shifted out.
    if (shift > 56) return sp::Fail("delta varint overflow");
    if (pos >= delta.size()) return sp::Fail("truncated delta varint");
    auto b = static_cast<unsigned char>(delta[pos++]);
    value |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return value;
  }
}

}  // namespace

Result<std::string> ApplyDelta(std::string_view base, std::string_view delta, size_t max_size) {
  size_t pos = 0;
  auto base_size = readDeltaVarint(delta, pos);
  if (!base_size) return sp::Fail(base_size.error());
  if (*base_size != base.size()) return sp::Fail("delta base size mismatch");
  auto result_size = readDeltaVarint(delta, pos);
  if (!result_size) return sp::Fail(result_size.error());
  if (*result_size > max_size) return sp::Fail("delta result exceeds {} bytes", max_size);
  const size_t declared = *result_size;
  std::string out;
  // The declared size comes from the delta, so at most 1 MiB is reserved on its word; the string
  // grows further only as real bytes arrive.
  out.reserve(std::min({declared, base.size() + delta.size(), size_t{1} << 20}));
  while (pos < delta.size()) {
    auto op = static_cast<unsigned char>(delta[pos++]);
    // Bits 0-3 tell which offset bytes follow and bits 4-6 which size bytes; absent ones are zero.
    // So 0x91 0x05 0x0A copies 10 bytes from offset 5.
    if (op & 0x80) {
      uint64_t offset = 0, size = 0;
      for (int i = 0; i < 4; ++i) {
        if ((op & (1 << i)) == 0) continue;
        if (pos >= delta.size()) return sp::Fail("truncated delta copy offset");
        offset |= static_cast<uint64_t>(static_cast<unsigned char>(delta[pos++])) << (8 * i);
      }
      for (int i = 0; i < 3; ++i) {
        if ((op & (0x10 << i)) == 0) continue;
        if (pos >= delta.size()) return sp::Fail("truncated delta copy size");
        size |= static_cast<uint64_t>(static_cast<unsigned char>(delta[pos++])) << (8 * i);
      }
      if (size == 0) size = 0x10000;
      // Comparing with the remainder, after the offset itself is checked, avoids the overflow
      // offset + size could have.
      if (offset > base.size() || size > base.size() - offset) return sp::Fail("delta copy exceeds base object");
      // Both kinds of instruction keep out.size() at or below declared, so this difference never
      // wraps.
      if (size > declared - out.size()) return sp::Fail("delta copy exceeds declared result size");
      out.append(base.substr(offset, size));
      continue;
    }
    // A clear top bit makes the opcode itself the literal length, 1 to 127; zero is no valid
    // instruction.
    if (op == 0 || op > delta.size() - pos) return sp::Fail("invalid delta insert");
    if (op > declared - out.size()) return sp::Fail("delta insert exceeds declared result size");
    out.append(delta.substr(pos, op));
    pos += op;
  }
  if (out.size() != declared) return sp::Fail("delta result size mismatch");
  return out;
}

}  // namespace morrowfen::repository
