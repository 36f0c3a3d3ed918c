// Depth conversions of arbitrary small bitmaps: the input picks the pixel type,
// depth, 16-bit masks, size, colour-table length, transparency table, palette
// and pixel bytes. Every conversion of a standard bitmap must succeed with the
// promised depth, and the paths that should agree must agree.
#include "Kestrix.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Reader {
  const uint8_t *data;
  size_t size, pos = 0;
  uint8_t next() { return pos < size ? data[pos++] : 0; }
};

struct Kind {
  KESTRIX_TYPE type;
  int bpp;
  unsigned red, green, blue;
};

const Kind kKinds[] = {
    {KXT_BITMAP, 1, 0, 0, 0},          {KXT_BITMAP, 4, 0, 0, 0},
    {KXT_BITMAP, 8, 0, 0, 0},          {KXT_BITMAP, 16, 0x7C00, 0x03E0, 0x001F},
    {KXT_BITMAP, 16, 0xF800, 0x07E0, 0x001F}, {KXT_BITMAP, 16, 0x0F00, 0x00F0, 0x000F},
    {KXT_BITMAP, 24, 0xFF0000, 0xFF00, 0xFF}, {KXT_BITMAP, 32, 0xFF0000, 0xFF00, 0xFF},
    {KXT_UINT16, 16, 0, 0, 0},         {KXT_RGB16, 48, 0, 0, 0},
    {KXT_RGBA16, 64, 0, 0, 0},         {KXT_FLOAT, 32, 0, 0, 0},
};

void check(bool ok) {
  if (!ok) std::abort();
}

bool sameRows(KXBITMAP *a, KXBITMAP *b, unsigned bytesPerPixelA, unsigned bytesPerPixelB,
              unsigned compare) {
  const unsigned w = Kestrix_GetWidth(a), h = Kestrix_GetHeight(a);
  for (unsigned y = 0; y < h; ++y) {
    const BYTE *ra = Kestrix_GetScanLine(a, int(y)), *rb = Kestrix_GetScanLine(b, int(y));
    for (unsigned x = 0; x < w; ++x)
      if (std::memcmp(ra + bytesPerPixelA * x, rb + bytesPerPixelB * x, compare) != 0) return false;
  }
  return true;
}

void touchRows(KXBITMAP *dib) {
  volatile BYTE sink = 0;
  const unsigned line = Kestrix_GetLine(dib);
  for (unsigned y = 0; y < Kestrix_GetHeight(dib); ++y) {
    const BYTE *row = Kestrix_GetScanLine(dib, int(y));
    sink = static_cast<BYTE>(sink + row[0] + row[line - 1]);
  }
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in{data, size};
  const Kind &kind = kKinds[in.next() % (sizeof(kKinds) / sizeof(kKinds[0]))];
  const int width = 1 + in.next() % 40, height = 1 + in.next() % 6;
  KXBITMAP *dib = Kestrix_AllocateT(kind.type, width, height, kind.bpp, kind.red, kind.green,
                                    kind.blue);
  if (!dib) return 0;
  if (kind.bpp <= 8) {
    const unsigned full = 1u << kind.bpp;
    RGBQUAD *pal = Kestrix_GetPalette(dib);
    for (unsigned i = 0; i < full; ++i) {
      pal[i] = RGBQUAD{in.next(), in.next(), in.next(), in.next()};
    }
    // A short colour table, as some files declare.
    const uint8_t used = in.next();
    if (used & 0x80) Kestrix_GetInfoHeader(dib)->biClrUsed = 1 + (used & 0x7F) % full;
    const uint8_t count = in.next();
    if (count) {
      BYTE table[256];
      for (unsigned i = 0; i < count; ++i) table[i] = in.next();
      Kestrix_SetTransparencyTable(dib, table, count);
    }
  }
  for (int y = 0; y < height; ++y) {
    BYTE *row = Kestrix_GetScanLine(dib, y);
    for (unsigned x = 0; x < Kestrix_GetLine(dib); ++x) row[x] = in.next();
  }

  const bool standard = kind.type == KXT_BITMAP;
  struct Target {
    KXBITMAP *(*convert)(KXBITMAP *);
    unsigned bpp;
  } targets[] = {{Kestrix_ConvertTo4Bits, 4},     {Kestrix_ConvertTo8Bits, 8},
                 {Kestrix_ConvertToGreyscale, 8}, {Kestrix_ConvertTo16Bits555, 16},
                 {Kestrix_ConvertTo16Bits565, 16}, {Kestrix_ConvertTo24Bits, 24},
                 {Kestrix_ConvertTo32Bits, 32}};
  KXBITMAP *results[7] = {};
  for (int i = 0; i < 7; ++i) {
    results[i] = targets[i].convert(dib);
    if (!results[i]) {
      check(!standard);
      continue;
    }
    check(Kestrix_GetWidth(results[i]) == unsigned(width));
    check(Kestrix_GetHeight(results[i]) == unsigned(height));
    if (standard) check(Kestrix_GetBPP(results[i]) == targets[i].bpp);
    touchRows(results[i]);
  }
  if (standard) {
    // 32 bits carries the colours of 24 bits, whatever the source.
    check(sameRows(results[6], results[5], 4, 3, 3));
    // Greyscale is the luminance of the true-colour pixels, a palette read
    // through its colours. Not for ascending grey (kept as it is) nor 16 bits
    // (luminance scaled per channel, not from the expanded bytes).
    const KESTRIX_COLOR_TYPE colour = Kestrix_GetColorType(dib);
    if ((kind.bpp <= 8 && colour != KXC_MINISBLACK) || kind.bpp == 24 || kind.bpp == 32) {
      KXBITMAP *grey = Kestrix_ConvertTo8Bits(results[5]);
      check(grey && sameRows(results[2], grey, 1, 1, 1));
      Kestrix_Unload(grey);
    }
  }
  for (KXBITMAP *r : results) Kestrix_Unload(r);
  Kestrix_Unload(dib);
  return 0;
}
