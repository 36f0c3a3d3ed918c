// Colour adjustment through 256-entry lookup tables (curves, gamma, brightness,
// contrast, inversion), histograms, and exact colour or palette-index mapping.
#include "Kestrix.h"
#include "core/Bitmap.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Changes colours in place and counts them. The tone functions each build a 256-entry table and
// hand it to Kestrix_AdjustCurve, which applies it to palette entries, grey bytes or colour
// channels according to the bitmap's layout. The mapping functions instead look up each palette
// entry or pixel with mapped and return how many matched, and the two swap functions are mappings
// with a single pair. Kestrix_Invert complements the stored values directly and so also reaches
// 16-bit channels. Input that a function does not support gives FALSE or 0 and leaves the bitmap
// as it was.
bool isStandardWithPixels(KXBITMAP *dib) {
  return dib && Kestrix_HasPixels(dib) && Kestrix_GetImageType(dib) == KXT_BITMAP;
}

// Rounds halves up and limits the result to a byte; the range tests come before the cast because
// converting an out-of-range double is undefined.
BYTE tableEntry(double v) {
  if (v >= 255) return 255;
  if (!(v >= 0)) return 0;  // negative or NaN
  return static_cast<BYTE>(std::floor(v + 0.5));
}

// 8-bit bitmaps whose look comes from their palette take tables through it,
// so a min-is-white picture brightens instead of darkening.
bool adjustsThroughPalette(KXBITMAP *dib) {
  const KESTRIX_COLOR_TYPE type = Kestrix_GetColorType(dib);
  return type == KXC_PALETTE || type == KXC_MINISWHITE;
}

template <typename F>
void forEachLine(KXBITMAP *dib, F f) {
  const unsigned h = Kestrix_GetHeight(dib);
  for (unsigned y = 0; y < h; ++y) f(Kestrix_GetScanLine(dib, int(y)));
}

// Alpha takes part only on request, since palette entries and 24-bit pixels have none to compare.
bool sameColour(const RGBQUAD &a, const RGBQUAD &b, bool withAlpha) {
  return a.rgbBlue == b.rgbBlue && a.rgbGreen == b.rgbGreen && a.rgbRed == b.rgbRed &&
         (!withAlpha || a.rgbReserved == b.rgbReserved);
}

// First-match lookup over parallel tables, in both directions with swap.
template <typename T, typename Eq>
const T *mapped(const T &value, const T *src, const T *dst, unsigned count, bool swap, Eq eq) {
  // The earliest pair wins, and within a pair the source is tested before the destination. A
  // result is not looked up again: with A to B and B to C, an A becomes B and stays B. The
  // returned pointer refers to one of the caller's tables.
  for (unsigned i = 0; i < count; ++i) {
    if (eq(value, src[i])) return &dst[i];
    if (swap && eq(value, dst[i])) return &src[i];
  }
  return nullptr;
}

}  // namespace

extern "C" {

// The table must hold 256 entries. For 8-bit bitmaps the channel argument is ignored; for deeper
// ones it selects the bytes that go through the table.
BOOL Kestrix_AdjustCurve(KXBITMAP *dib, BYTE *lut, KESTRIX_COLOR_CHANNEL channel) {
  if (!isStandardWithPixels(dib) || !lut) return FALSE;
  const unsigned bpp = Kestrix_GetBPP(dib), w = Kestrix_GetWidth(dib);
  if (bpp == 8) {
    if (adjustsThroughPalette(dib)) {
      RGBQUAD *pal = Kestrix_GetPalette(dib);
      // Changing the palette recolours every pixel that uses it, so the pixel indices stay
      // untouched.
      for (unsigned i = 0, n = Kestrix_GetColorsUsed(dib); i < n; ++i) {
        pal[i].rgbRed = lut[pal[i].rgbRed];
        pal[i].rgbGreen = lut[pal[i].rgbGreen];
        pal[i].rgbBlue = lut[pal[i].rgbBlue];
      }
    } else {
      forEachLine(dib, [&](BYTE *p) {
        for (unsigned x = 0; x < w; ++x) p[x] = lut[p[x]];
      });
    }
    return TRUE;
  }
  if (bpp != 24 && bpp != 32) return FALSE;
  const unsigned step = bpp / 8;
  int offsets[3], n = 0;
  switch (channel) {
    case KXCC_RGB:
      // Alpha is left out here; it changes only when KXCC_ALPHA is asked for.
      offsets[n++] = KX_RGBA_BLUE, offsets[n++] = KX_RGBA_GREEN, offsets[n++] = KX_RGBA_RED;
      break;
    case KXCC_RED: offsets[n++] = KX_RGBA_RED; break;
    case KXCC_GREEN: offsets[n++] = KX_RGBA_GREEN; break;
    case KXCC_BLUE: offsets[n++] = KX_RGBA_BLUE; break;
    case KXCC_ALPHA:
      if (bpp == 32) offsets[n++] = KX_RGBA_ALPHA;
      break;
    default: break;
  }
  // A channel with no bytes to change, such as alpha at 24 bits, counts as success and leaves the
  // pixels alone.
  if (n == 0) return TRUE;
  forEachLine(dib, [&](BYTE *p) {
    for (unsigned x = 0; x < w; ++x, p += step)
      for (int i = 0; i < n; ++i) p[offsets[i]] = lut[p[offsets[i]]];
  });
  return TRUE;
}

// Gamma above 1 brightens the middle tones and below 1 darkens them. The negated test also turns
// away NaN.
BOOL Kestrix_AdjustGamma(KXBITMAP *dib, double gamma) {
  if (!dib || !Kestrix_HasPixels(dib) || !(gamma > 0)) return FALSE;
  BYTE lut[256];
  // v0 scales the curve so that 255 maps to itself. With gamma 2, entry 64 becomes 255 * sqrt(64 /
  // 255) = 127.7, stored as 128.
  const double exponent = 1 / gamma, v0 = 255 * std::pow(255.0, -exponent);
  for (int i = 0; i < 256; ++i) {
    const double v = v0 * std::pow(double(i), exponent);
    // Rounding error in pow can push the last entry just above 255, hence the limit.
    lut[i] = v > 255 ? 255 : BYTE(std::floor(v + 0.5));
  }
  return Kestrix_AdjustCurve(dib, lut, KXCC_RGB);
}

BOOL Kestrix_AdjustBrightness(KXBITMAP *dib, double percentage) {
  if (!dib || !Kestrix_HasPixels(dib)) return FALSE;
  BYTE lut[256];
  // A percentage of 20 gives the factor 1.2: 100 becomes 120, and 220 would be 264 and stops at
  // 255. At -100 the whole table is 0.
  const double scale = (100 + percentage) / 100;
  for (int i = 0; i < 256; ++i) lut[i] = tableEntry(scale * i);
  return Kestrix_AdjustCurve(dib, lut, KXCC_RGB);
}

BOOL Kestrix_AdjustContrast(KXBITMAP *dib, double percentage) {
  if (!dib || !Kestrix_HasPixels(dib)) return FALSE;
  BYTE lut[256];
  const double scale = (100 + percentage) / 100;
  // Scaling around 128 leaves the middle grey fixed. At 50 percent, 100 becomes 86 and 156 becomes
  // 170.
  for (int i = 0; i < 256; ++i) lut[i] = tableEntry(scale * (i - 128) + 128);
  return Kestrix_AdjustCurve(dib, lut, KXCC_RGB);
}

// Folds all adjustments into one table and returns how many steps went into it; 0 means an
// identity table, or a null lut that was not written. The order is fixed as contrast, brightness,
// gamma, inversion, and it matters: with contrast 100 and brightness 50, entry 100 goes to 72 and
// then 108, while the reverse order would give 172.
int Kestrix_GetAdjustColorsLookupTable(BYTE *lut, double brightness, double contrast,
                                       double gamma, BOOL invert) {
  if (!lut) return 0;
  if (brightness == 0 && contrast == 0 && gamma == 1 && !invert) {
    for (int i = 0; i < 256; ++i) lut[i] = BYTE(i);
    return 0;
  }
  // Working in doubles keeps fractions between steps, so rounding happens just once, at the end.
  double v[256];
  for (int i = 0; i < 256; ++i) v[i] = i;
  auto clampAll = [&] {
    // Runs after each step, which also keeps negative bases away from the pow in the gamma step.
    for (double &x : v) x = !(x >= 0) ? 0 : x > 255 ? 255 : x;  // NaN parameters end at 0
  };
  int steps = 0;
  if (contrast != 0) {
    const double s = (contrast + 100) / 100;
    for (double &x : v) x = s * (x - 128) + 128;
    clampAll();
    ++steps;
  }
  if (brightness != 0) {
    const double s = (brightness + 100) / 100;
    for (double &x : v) x = s * x;
    clampAll();
    ++steps;
  }
  // A gamma of 0 or less, or NaN, is skipped without counting as a step.
  if (gamma > 0 && gamma != 1) {
    const double e = 1 / gamma, s = std::pow(255.0, -e) * 255;
    for (double &x : v) x = s * std::pow(x, e);
    clampAll();
    ++steps;
  }
  for (int i = 0; i < 256; ++i) {
    const BYTE e = BYTE(std::floor(v[i] + 0.5));
    lut[i] = invert ? BYTE(255 - e) : e;
  }
  if (invert) ++steps;
  return steps;
}

BOOL Kestrix_AdjustColors(KXBITMAP *dib, double brightness, double contrast, double gamma,
                          BOOL invert) {
  if (!isStandardWithPixels(dib)) return FALSE;
  const unsigned bpp = Kestrix_GetBPP(dib);
  if (bpp != 8 && bpp != 24 && bpp != 32) return FALSE;
  BYTE lut[256];
  // Zero steps means there is nothing to change, and this is reported as FALSE.
  if (Kestrix_GetAdjustColorsLookupTable(lut, brightness, contrast, gamma, invert) == 0) {
    return FALSE;
  }
  return Kestrix_AdjustCurve(dib, lut, KXCC_RGB);
}

BOOL Kestrix_Invert(KXBITMAP *dib) {
  if (!dib || !Kestrix_HasPixels(dib)) return FALSE;
  const KESTRIX_TYPE type = Kestrix_GetImageType(dib);
  const unsigned bpp = Kestrix_GetBPP(dib), w = Kestrix_GetWidth(dib);
  if (type == KXT_BITMAP && bpp <= 8) {
    // With a colour palette the entries are complemented, because a complemented index would point
    // at an unrelated colour. Without one the stored value is itself the grey level, so its bits
    // can be flipped.
    if (Kestrix_GetColorType(dib) == KXC_PALETTE) {
      RGBQUAD *pal = Kestrix_GetPalette(dib);
      for (unsigned i = 0, n = Kestrix_GetColorsUsed(dib); i < n; ++i) {
        pal[i].rgbRed = BYTE(~pal[i].rgbRed);
        pal[i].rgbGreen = BYTE(~pal[i].rgbGreen);
        pal[i].rgbBlue = BYTE(~pal[i].rgbBlue);
      }
    } else {
      const unsigned line = Kestrix_GetLine(dib);
      forEachLine(dib, [&](BYTE *p) {
        // Works on whole bytes, so at 1 or 4 bits all pixels in a byte flip at once, together with
        // unused bits at the line's end.
        for (unsigned i = 0; i < line; ++i) p[i] = BYTE(~p[i]);
      });
    }
    return TRUE;
  }
  if (type == KXT_BITMAP && (bpp == 24 || bpp == 32)) {
    // Covers every byte of the pixel, so 32-bit alpha is inverted too.
    const unsigned bytes = w * (bpp / 8);
    forEachLine(dib, [&](BYTE *p) {
      for (unsigned i = 0; i < bytes; ++i) p[i] = BYTE(~p[i]);
    });
    return TRUE;
  }
  if (type == KXT_UINT16 || type == KXT_RGB16 || type == KXT_RGBA16) {
    // The division gives the channels per pixel: 1, 3 or 4, the last including alpha.
    const unsigned words = w * (bpp / 16);
    forEachLine(dib, [&](BYTE *p) {
      WORD *q = reinterpret_cast<WORD *>(p);
      for (unsigned i = 0; i < words; ++i) q[i] = WORD(~q[i]);
    });
    return TRUE;
  }
  return FALSE;
}

// The caller's array must hold 256 counters. For 8-bit bitmaps the raw pixel bytes are counted,
// whatever the palette or the channel argument.
BOOL Kestrix_GetHistogram(KXBITMAP *dib, DWORD *histogram, KESTRIX_COLOR_CHANNEL channel) {
  if (!dib || !Kestrix_HasPixels(dib) || !histogram) return FALSE;
  if (Kestrix_GetImageType(dib) != KXT_BITMAP) return FALSE;
  const unsigned bpp = Kestrix_GetBPP(dib), w = Kestrix_GetWidth(dib);
  if (bpp == 8) {
    // Counters start at zero here too, so a reused array is not added to.
    std::memset(histogram, 0, 256 * sizeof(DWORD));
    forEachLine(dib, [&](BYTE *p) {
      for (unsigned x = 0; x < w; ++x) ++histogram[p[x]];
    });
    return TRUE;
  }
  if (bpp != 24 && bpp != 32) return FALSE;
  std::memset(histogram, 0, 256 * sizeof(DWORD));
  const unsigned step = bpp / 8;
  int offset;
  switch (channel) {
    case KXCC_RGB:
    // -1 marks the luminance case, as no single byte offset stands for it.
    case KXCC_BLACK: offset = -1; break;
    case KXCC_RED: offset = KX_RGBA_RED; break;
    case KXCC_GREEN: offset = KX_RGBA_GREEN; break;
    case KXCC_BLUE: offset = KX_RGBA_BLUE; break;
    default: return FALSE;
  }
  forEachLine(dib, [&](BYTE *p) {
    for (unsigned x = 0; x < w; ++x, p += step) {
      if (offset >= 0) {
        ++histogram[p[offset]];
      } else {
        // The weighted sum is truncated: pure red, 0.2126 * 255 = 54.2, counts in bin 54.
        const int grey = int(0.2126f * p[KX_RGBA_RED] + 0.7152f * p[KX_RGBA_GREEN] +
                             0.0722f * p[KX_RGBA_BLUE]);
        ++histogram[grey > 255 ? 255 : grey];
      }
    }
  });
  return TRUE;
}

// Returns changed palette entries for depths up to 8 bits and changed pixels above that. A match
// counts even if the new colour equals the old one.
unsigned Kestrix_ApplyColorMapping(KXBITMAP *dib, RGBQUAD *src_colors, RGBQUAD *dst_colors,
                                   unsigned count, BOOL ignore_alpha, BOOL swap) {
  if (!isStandardWithPixels(dib) || !src_colors || !dst_colors || count < 1) return 0;
  const unsigned bpp = Kestrix_GetBPP(dib), w = Kestrix_GetWidth(dib);
  unsigned changed = 0;
  if (bpp <= 8) {
    RGBQUAD *pal = Kestrix_GetPalette(dib);
    for (unsigned i = 0, n = Kestrix_GetColorsUsed(dib); i < n; ++i) {
      if (const RGBQUAD *to = mapped(pal[i], src_colors, dst_colors, count, swap != FALSE,
                                     [](const RGBQUAD &a, const RGBQUAD &b) { return sameColour(a, b, false); })) {
        pal[i].rgbBlue = to->rgbBlue, pal[i].rgbGreen = to->rgbGreen, pal[i].rgbRed = to->rgbRed;
        ++changed;
      }
    }
    return changed;
  }
  if (bpp == 16) {
    // Packing the tables once lets pixels be compared as plain words. Colours that pack to the
    // same word cannot be told apart here, and the first such pair wins.
    std::vector<WORD> src(count), dst(count);
    for (unsigned i = 0; i < count; ++i) src[i] = packColour16(dib, src_colors[i]), dst[i] = packColour16(dib, dst_colors[i]);
    forEachLine(dib, [&](BYTE *line) {
      WORD *p = reinterpret_cast<WORD *>(line);
      for (unsigned x = 0; x < w; ++x) {
        if (const WORD *to = mapped(p[x], src.data(), dst.data(), count, swap != FALSE,
                                    [](WORD a, WORD b) { return a == b; })) {
          p[x] = *to;
          ++changed;
        }
      }
    });
    return changed;
  }
  if (bpp != 24 && bpp != 32) return 0;
  const unsigned step = bpp / 8;
  // When alpha is ignored it is neither compared nor written, so a matched pixel keeps its own.
  const bool withAlpha = bpp == 32 && !ignore_alpha;
  forEachLine(dib, [&](BYTE *p) {
    for (unsigned x = 0; x < w; ++x, p += step) {
      RGBQUAD c{p[KX_RGBA_BLUE], p[KX_RGBA_GREEN], p[KX_RGBA_RED], BYTE(bpp == 32 ? p[KX_RGBA_ALPHA] : 0)};
      if (const RGBQUAD *to = mapped(c, src_colors, dst_colors, count, swap != FALSE,
                                     [&](const RGBQUAD &a, const RGBQUAD &b) { return sameColour(a, b, withAlpha); })) {
        p[KX_RGBA_BLUE] = to->rgbBlue, p[KX_RGBA_GREEN] = to->rgbGreen, p[KX_RGBA_RED] = to->rgbRed;
        if (withAlpha) p[KX_RGBA_ALPHA] = to->rgbReserved;
        ++changed;
      }
    }
  });
  return changed;
}

unsigned Kestrix_SwapColors(KXBITMAP *dib, RGBQUAD *color_a, RGBQUAD *color_b, BOOL ignore_alpha) {
  return Kestrix_ApplyColorMapping(dib, color_a, color_b, 1, ignore_alpha, TRUE);
}

// Rewrites pixel indices and leaves the palette alone, so matched pixels take on the colour of
// another entry.
unsigned Kestrix_ApplyPaletteIndexMapping(KXBITMAP *dib, BYTE *src_indices, BYTE *dst_indices,
                                          unsigned count, BOOL swap) {
  if (!isStandardWithPixels(dib) || !src_indices || !dst_indices || count < 1) return 0;
  const unsigned bpp = Kestrix_GetBPP(dib), w = Kestrix_GetWidth(dib);
  if (bpp != 4 && bpp != 8) return 0;
  unsigned changed = 0;
  if (bpp == 8) {
    forEachLine(dib, [&](BYTE *p) {
      for (unsigned x = 0; x < w; ++x) {
        if (const BYTE *to = mapped(p[x], src_indices, dst_indices, count, swap != FALSE,
                                    [](BYTE a, BYTE b) { return a == b; })) {
          p[x] = *to;
          ++changed;
        }
      }
    });
    return changed;
  }
  // Only the low four bits of the caller's indices count, so 0x13 matches pixel value 3.
  auto nibbleEq = [](BYTE a, BYTE b) { return (a & 0x0F) == (b & 0x0F); };
  forEachLine(dib, [&](BYTE *p) {
    for (unsigned x = 0; x < w; ++x) {
      BYTE &byte = p[x / 2];
      // Even columns sit in the high half of the byte.
      const bool high = (x & 1) == 0;
      const BYTE index = high ? BYTE(byte >> 4) : BYTE(byte & 0x0F);
      if (const BYTE *to = mapped(index, src_indices, dst_indices, count, swap != FALSE, nibbleEq)) {
        const BYTE v = BYTE(*to & 0x0F);
        // Replaces one half and keeps its neighbour: mapping 3 to 7 at an even column turns 0x3A
        // into 0x7A.
        byte = high ? BYTE((byte & 0x0F) | (v << 4)) : BYTE((byte & 0xF0) | v);
        ++changed;
      }
    }
  });
  return changed;
}

// Each pointer is read as a table of one index.
unsigned Kestrix_SwapPaletteIndices(KXBITMAP *dib, BYTE *index_a, BYTE *index_b) {
  return Kestrix_ApplyPaletteIndexMapping(dib, index_a, index_b, 1, TRUE);
}

}  // extern "C"
