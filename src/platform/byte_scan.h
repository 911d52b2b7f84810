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
inline Block Eq(Block v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
inline Block Or(Block a, Block b) { return _mm_or_si128(a, b); }
// Bytes below 0x20.
inline Block Control(Block v) {
  Block ctl = _mm_set1_epi8(0x1f);
  return _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl);
}
// Bit k set when byte k of the block is marked (its sign bit set).
inline unsigned Bits(Block v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
#endif

// The first index at or after i whose byte satisfies Stop; Mask gives the same bytes of a sixteen-byte block as bits.
template <bool (*Stop)(unsigned char), unsigned (*Mask)(const char*)>
inline size_t FindStop(const char* p, size_t n, size_t i) {
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    if (unsigned m = Mask(p + i); m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
  }
#endif
  for (; i < n; ++i) {
    if (Stop(static_cast<unsigned char>(p[i]))) return i;
  }
  return n;
}

}  // namespace skarnolith::platform::bytescan
