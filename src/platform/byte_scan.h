// Finding the next byte of interest sixteen bytes at a time, for the JSON reader and writer's hot loops.
#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace skarnolith::platform::bytescan {

#if defined(__SSE2__)
using Block = __m128i;
inline Block Load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline Block Splat(char c) { return _mm_set1_epi8(c); }
inline Block Eq(Block v, char c) { return _mm_cmpeq_epi8(v, Splat(c)); }
inline Block Or(Block a, Block b) { return _mm_or_si128(a, b); }
// Bytes below 0x20.
inline Block Control(Block v) {
  Block ctl = _mm_set1_epi8(0x1f);
  return _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl);
}
// Bit k set when byte k of the block is marked (its sign bit set).
inline unsigned Bits(Block v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
#endif

// Finds, in order, the bytes of p[0, n) that satisfy Stop; Mask gives the same bytes of a sixteen-byte block as bits.
// A block's bits serve every stop found in it, so text with a stop every few bytes is not masked again after each.
template <bool (*Stop)(unsigned char), unsigned (*Mask)(const char*)>
class StopFinder {
 public:
  StopFinder(const char* p, size_t n) : p_(p), n_(n) {}

  // The first index at or after i whose byte is a stop, n when there is none.
  size_t Next(size_t i) {
#if defined(__SSE2__)
    if (size_t off = i - base_; off < 16) {
      if (unsigned m = bits_ & (~0u << off); m != 0) return base_ + static_cast<size_t>(__builtin_ctz(m));
      i = base_ + 16;
    }
    for (; i + 16 <= n_; i += 16) {
      if (unsigned m = Mask(p_ + i); m != 0) {
        base_ = i;
        bits_ = m;
        return i + static_cast<size_t>(__builtin_ctz(m));
      }
    }
#endif
    for (; i < n_; ++i) {
      if (Stop(static_cast<unsigned char>(p_[i]))) return i;
    }
    return n_;
  }

 private:
  const char* p_;
  size_t n_;
  size_t base_ = static_cast<size_t>(-16);  // the block whose bits_ are known (none yet)
  unsigned bits_ = 0;
};

}  // namespace skarnolith::platform::bytescan
