// Pixel-level helpers shared by the toolkit, the conversions and the codecs.
#pragma once

#include "Kestrix.h"

#include <cassert>
#include <cstdint>
#include <cstring>

// Copies one pixel of any supported layout (1 to 16 bytes). The sizes are
// spelled out so each copy compiles to a fixed-size move.
inline void AssignPixel(BYTE *dst, const BYTE *src, unsigned bytesperpixel) {
  switch (bytesperpixel) {
    case 1: *dst = *src; return;
    case 2: std::memcpy(dst, src, 2); return;
    case 3: std::memcpy(dst, src, 3); return;
    case 4: std::memcpy(dst, src, 4); return;
    case 6: std::memcpy(dst, src, 6); return;
    case 8: std::memcpy(dst, src, 8); return;
    case 12: std::memcpy(dst, src, 12); return;
    case 16: std::memcpy(dst, src, 16); return;
    default:
      assert(!"AssignPixel: unsupported pixel size");
      return;
  }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define KX_HAVE_SSSE3_REVERSE 1
#include <immintrin.h>

// Reverses 3-byte pixels five at a time with one byte shuffle; answers how
// many pixels it wrote (a multiple of five, leaving at least one).
__attribute__((target("ssse3"))) inline unsigned reverseRgbBlocks(BYTE *to, const BYTE *from,
                                                                    unsigned width) {
  // Each 16-byte load starts one byte before its five source pixels (so it never
  // reads past the row); each store's last byte is overwritten by the next.
  const __m128i order = _mm_setr_epi8(13, 14, 15, 10, 11, 12, 7, 8, 9, 4, 5, 6, 1, 2, 3, -128);
  unsigned x = 0;
  for (; x + 6 <= width; x += 5) {
    const BYTE *s = from + size_t(width - 5 - x) * 3 - 1;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to + size_t(x) * 3), _mm_shuffle_epi8(v, order));
  }
  return x;
}

inline bool haveSsse3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}
#endif

// Writes `width` pixels of B bytes from `from` to `to` in reverse order; the
// two must not overlap.
template <unsigned B>
inline void reversePixelsOf(BYTE *to, const BYTE *from, unsigned width) {
  if (width == 0) return;
  if constexpr (B == 3) {
    unsigned x = 0;
#ifdef KX_HAVE_SSSE3_REVERSE
    if (haveSsse3()) x = reverseRgbBlocks(to, from, width);
#endif
    // Four-byte moves: each load starts one byte early and each store's fourth
    // byte is overwritten by the next pixel; the last pixel is moved alone.
    const BYTE *s = from + size_t(width - 1 - x) * 3;
    for (; x + 1 < width; ++x, s -= 3) {
      uint32_t v;
      std::memcpy(&v, s - 1, 4);
      v >>= 8;  // little-endian: drop the byte before the pixel
      std::memcpy(to + size_t(x) * 3, &v, 4);
    }
    std::memcpy(to + size_t(width - 1) * 3, from, 3);
  } else {
    for (unsigned x = 0; x < width; ++x) std::memcpy(to + size_t(x) * B, from + size_t(width - 1 - x) * B, B);
  }
}

// The same for any whole-byte pixel size AssignPixel handles.
inline void reversePixels(BYTE *to, const BYTE *from, unsigned width, unsigned bytesperpixel) {
  switch (bytesperpixel) {
    case 1: reversePixelsOf<1>(to, from, width); return;
    case 2: reversePixelsOf<2>(to, from, width); return;
    case 3: reversePixelsOf<3>(to, from, width); return;
    case 4: reversePixelsOf<4>(to, from, width); return;
    case 6: reversePixelsOf<6>(to, from, width); return;
    case 8: reversePixelsOf<8>(to, from, width); return;
    case 12: reversePixelsOf<12>(to, from, width); return;
    case 16: reversePixelsOf<16>(to, from, width); return;
    default:
      assert(!"reversePixels: unsupported pixel size");
      return;
  }
}

// Gives dst the ICC profile of src (bytes and flags): results whose pixel
// layout equals the source's must keep e.g. the CMYK marking.
inline void copyIccProfile(KXBITMAP *dst, KXBITMAP *src) {
  KXICCPROFILE *from = Kestrix_GetICCProfile(src);
  if (!dst || !from) return;
  KXICCPROFILE *to = Kestrix_CreateICCProfile(dst, from->data, static_cast<long>(from->size));
  if (to) to->flags = from->flags;
}
