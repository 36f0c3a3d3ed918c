#include "support/Rgba.h"

#include <cstdlib>

namespace kxtest {

namespace {

// A mask field scaled to 8 bits, rounding to nearest.
BYTE maskField(unsigned pixel, unsigned mask) {
  if (mask == 0) return 0;
  unsigned shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  unsigned max = mask >> shift;
  unsigned v = (pixel & mask) >> shift;
  return static_cast<BYTE>((v * 255u + max / 2) / max);
}

}  // namespace

std::vector<BYTE> toRgba8(KXBITMAP *dib) {
  std::vector<BYTE> out;
  if (!dib || Kestrix_GetImageType(dib) != KXT_BITMAP || !Kestrix_HasPixels(dib)) return out;
  unsigned w = Kestrix_GetWidth(dib), h = Kestrix_GetHeight(dib), bpp = Kestrix_GetBPP(dib);
  const RGBQUAD *pal = Kestrix_GetPalette(dib);
  out.reserve(size_t(w) * h * 4);
  for (unsigned top = 0; top < h; ++top) {
    const BYTE *row = Kestrix_GetScanLine(dib, static_cast<int>(h - 1 - top));
    for (unsigned x = 0; x < w; ++x) {
      BYTE r, g, b, a = 255;
      if (bpp <= 8) {
        unsigned index = bpp == 8   ? row[x]
                         : bpp == 4 ? (row[x / 2] >> ((x & 1) ? 0 : 4)) & 0x0F
                                    : (row[x / 8] >> (7 - x % 8)) & 1;
        r = pal[index].rgbRed;
        g = pal[index].rgbGreen;
        b = pal[index].rgbBlue;
      } else if (bpp == 16) {
        unsigned pixel = row[2 * x] | (row[2 * x + 1] << 8);
        r = maskField(pixel, Kestrix_GetRedMask(dib));
        g = maskField(pixel, Kestrix_GetGreenMask(dib));
        b = maskField(pixel, Kestrix_GetBlueMask(dib));
      } else {
        const BYTE *p = row + x * (bpp / 8);
        b = p[KX_RGBA_BLUE];
        g = p[KX_RGBA_GREEN];
        r = p[KX_RGBA_RED];
        if (bpp == 32) a = p[KX_RGBA_ALPHA];
      }
      out.insert(out.end(), {r, g, b, a});
    }
  }
  return out;
}

int maxRgbaDifference(const std::vector<BYTE> &a, const std::vector<BYTE> &b, bool withAlpha) {
  if (a.size() != b.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!withAlpha && i % 4 == 3) continue;
    int d = std::abs(int(a[i]) - int(b[i]));
    if (d > worst) worst = d;
  }
  return worst;
}

}  // namespace kxtest
