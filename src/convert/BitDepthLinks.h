// Bit-depth conversions and complex channels are built in their own units.
// Until those are linked in, the references stay weak and the paths that need
// them answer null.
#pragma once

#include "Kestrix.h"

extern "C" {
// A weak function that no linked unit defines resolves to address zero instead of failing the
// link, so a direct call would jump to null. A unit that includes this header and then defines one
// of these functions gives its own definition weak linkage too.
KXBITMAP *Kestrix_ConvertTo24Bits(KXBITMAP *dib) __attribute__((weak));
KXBITMAP *Kestrix_ConvertTo32Bits(KXBITMAP *dib) __attribute__((weak));
KXBITMAP *Kestrix_ConvertToGreyscale(KXBITMAP *dib) __attribute__((weak));
KXBITMAP *Kestrix_GetComplexChannel(KXBITMAP *dib, int32_t channel) __attribute__((weak));

// The semicolon is part of the macro, so the list below carries none. A misspelt name in that list
// would still link and simply stay null.
#define KX_WEAK_LINE(name) \
  void name(BYTE *target, BYTE *source, int width_in_pixels) __attribute__((weak));
// For 1-, 4- and 8-bit sources going to 16, 24 or 32 bits, where a pixel is an index whose colour
// must be looked up.
#define KX_WEAK_PALETTE_LINE(name)                                             \
  void name(BYTE *target, BYTE *source, int width_in_pixels, RGBQUAD *palette) \
      __attribute__((weak));
KX_WEAK_PALETTE_LINE(Kestrix_ConvertLine1To16_555)
KX_WEAK_PALETTE_LINE(Kestrix_ConvertLine1To16_565)
KX_WEAK_PALETTE_LINE(Kestrix_ConvertLine1To24)
KX_WEAK_PALETTE_LINE(Kestrix_ConvertLine1To32)
KX_WEAK_PALETTE_LINE(Kestrix_ConvertLine4To16_555)
KX_WEAK_PALETTE_LINE(Kestrix_ConvertLine4To16_565)
KX_WEAK_PALETTE_LINE(Kestrix_ConvertLine4To24)
KX_WEAK_PALETTE_LINE(Kestrix_ConvertLine4To32)
KX_WEAK_PALETTE_LINE(Kestrix_ConvertLine8To16_555)
KX_WEAK_PALETTE_LINE(Kestrix_ConvertLine8To16_565)
KX_WEAK_PALETTE_LINE(Kestrix_ConvertLine8To24)
KX_WEAK_PALETTE_LINE(Kestrix_ConvertLine8To32)
KX_WEAK_LINE(Kestrix_ConvertLine1To8)
KX_WEAK_LINE(Kestrix_ConvertLine4To8)
KX_WEAK_LINE(Kestrix_ConvertLine16_565_To16_555)
KX_WEAK_LINE(Kestrix_ConvertLine16_555_To16_565)
KX_WEAK_LINE(Kestrix_ConvertLine24To8)
KX_WEAK_LINE(Kestrix_ConvertLine24To16_555)
KX_WEAK_LINE(Kestrix_ConvertLine24To16_565)
KX_WEAK_LINE(Kestrix_ConvertLine24To32)
KX_WEAK_LINE(Kestrix_ConvertLine32To8)
KX_WEAK_LINE(Kestrix_ConvertLine32To16_555)
KX_WEAK_LINE(Kestrix_ConvertLine32To16_565)
KX_WEAK_LINE(Kestrix_ConvertLine32To24)
#undef KX_WEAK_LINE
#undef KX_WEAK_PALETTE_LINE
}

namespace kxlinks {
inline KXBITMAP *to24(KXBITMAP *dib) {
  // The condition tests the function's address, not a result. Callers get null both when the
  // converter is absent and when it ran and returned null itself.
  return Kestrix_ConvertTo24Bits ? Kestrix_ConvertTo24Bits(dib) : nullptr;
}
inline KXBITMAP *to32(KXBITMAP *dib) {
  return Kestrix_ConvertTo32Bits ? Kestrix_ConvertTo32Bits(dib) : nullptr;
}
inline KXBITMAP *toGreyscale(KXBITMAP *dib) {
  return Kestrix_ConvertToGreyscale ? Kestrix_ConvertToGreyscale(dib) : nullptr;
}
constexpr int32_t kChannelMagnitude = 8;
inline KXBITMAP *magnitude(KXBITMAP *dib) {
  return Kestrix_GetComplexChannel ? Kestrix_GetComplexChannel(dib, kChannelMagnitude) : nullptr;
}
}  // namespace kxlinks
