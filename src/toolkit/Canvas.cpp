// Background fill, allocation of a filled bitmap, and canvas enlargement or
// cropping by per-side borders.
#include "Kestrix.h"
#include "core/Bitmap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Fills bitmaps with one colour, allocates them already filled, and adds or removes borders around
// a picture. Kestrix_FillBackground prepares the first scan line and copies it to the rest,
// resolving colours to palette indices through paletteIndexFor at low depths. Kestrix_AllocateExT
// first builds or copies a palette that suits the colour and then calls that fill.
// Kestrix_EnlargeCanvas in turn allocates its filled target that way and moves the kept part of
// the picture into it. Bitmaps returned by the allocating functions belong to the caller.
int greyLevel(const RGBQUAD &c) {
  return int(0.2126f * c.rgbRed + 0.7152f * c.rgbGreen + 0.0722f * c.rgbBlue);
}

bool paletteIsGrey(KXBITMAP *dib) {
  const RGBQUAD *pal = Kestrix_GetPalette(dib);
  if (Kestrix_GetColorsUsed(dib) == 0 || !pal) return true;
  return pal[0].rgbRed == pal[0].rgbGreen && pal[0].rgbGreen == pal[0].rgbBlue;
}

// Palette index for a colour, or -1 when the bitmap has no palette to search.
int paletteIndexFor(KXBITMAP *dib, const RGBQUAD &colour, int options) {
  const unsigned bpp = Kestrix_GetBPP(dib);
  // Keeps an index taken from rgbReserved within the pixel's bit depth.
  const BYTE mask = bpp == 1 ? 0x01 : bpp == 4 ? 0x0F : 0xFF;
  if (options & KXFILL_ALPHA_IS_INDEX) return colour.rgbReserved & mask;
  const KESTRIX_COLOR_TYPE type = Kestrix_GetColorType(dib);
  if (bpp == 8 && type == KXC_MINISBLACK) return greyLevel(colour);
  // Here index 0 is white, so the level is reversed: pure red has grey level 54 and gets index
  // 201.
  if (bpp == 8 && type == KXC_MINISWHITE) return 255 - greyLevel(colour);
  RGBQUAD target = colour;
  if (paletteIsGrey(dib)) {
    const BYTE g = BYTE(greyLevel(colour));
    target.rgbRed = target.rgbGreen = target.rgbBlue = g;
  }
  const RGBQUAD *pal = Kestrix_GetPalette(dib);
  const unsigned n = Kestrix_GetColorsUsed(dib);
  // An exact search that finds nothing falls back on the index in rgbReserved, not on the nearest
  // colour.
  if (options & KXFILL_EXACT_PALETTE_MATCH) {
    for (unsigned i = 0; i < n; ++i) {
      if (pal[i].rgbRed == target.rgbRed && pal[i].rgbGreen == target.rgbGreen &&
          pal[i].rgbBlue == target.rgbBlue) {
        return int(i);
      }
    }
    return colour.rgbReserved & mask;
  }
  if (n == 0 || !pal) return -1;
  // The distance is the sum of the three channel differences, at most 765, so the first entry
  // always beats the starting value. On a tie the lower index stays.
  int best = 0, bestDistance = 1 << 30;
  for (unsigned i = 0; i < n; ++i) {
    const int d = std::abs(pal[i].rgbBlue - target.rgbBlue) +
                  std::abs(pal[i].rgbGreen - target.rgbGreen) + std::abs(pal[i].rgbRed - target.rgbRed);
    if (d < bestDistance) {
      best = int(i);
      bestDistance = d;
      if (d == 0) break;
    }
  }
  return best;
}

void copyLineToAll(KXBITMAP *dib, unsigned bytes) {
  const unsigned h = Kestrix_GetHeight(dib);
  const BYTE *first = Kestrix_GetScanLine(dib, 0);
  for (unsigned y = 1; y < h; ++y) std::memcpy(Kestrix_GetScanLine(dib, int(y)), first, bytes);
}

}  // namespace

extern "C" {

BOOL Kestrix_FillBackground(KXBITMAP *dib, const void *color, int options) {
  if (!dib || !Kestrix_HasPixels(dib) || !color) return FALSE;
  const unsigned w = Kestrix_GetWidth(dib), bpp = Kestrix_GetBPP(dib);
  BYTE *line = Kestrix_GetScanLine(dib, 0);
  // For these types color points to one raw pixel of bpp / 8 bytes, not to an RGBQUAD, and the
  // options have no effect.
  if (Kestrix_GetImageType(dib) != KXT_BITMAP) {
    const unsigned bytes = bpp / 8;
    for (unsigned x = 0; x < w; ++x) std::memcpy(line + size_t(x) * bytes, color, bytes);
    copyLineToAll(dib, w * bytes);
    return TRUE;
  }
  // A local copy, so blending does not alter the caller's colour.
  RGBQUAD c = *static_cast<const RGBQUAD *>(color);
  const KESTRIX_COLOR_TYPE colourType = Kestrix_GetColorType(dib);
  // Palette bitmaps are left out because a blended colour need not exist in their palette.
  const bool blends = (options & KXFILL_RGBA) &&
                      (bpp == 24 || bpp == 32 || (bpp == 8 && colourType != KXC_PALETTE));
  if (blends) {
    const unsigned a = c.rgbReserved;
    // A fully transparent fill changes nothing and still succeeds.
    if (a == 0) return TRUE;
    if (a != 255) {
      RGBQUAD under;
      if (bpp == 8) {
        // The colour underneath is read from the first pixel alone, so the whole bitmap receives a
        // single blended colour.
        under = Kestrix_GetPalette(dib)[line[0]];
      } else {
        under = {line[KX_RGBA_BLUE], line[KX_RGBA_GREEN], line[KX_RGBA_RED], 255};
      }
      // Weights add up to 255 and the shift divides by 256: 200 at alpha 128 over 0 gives 25600 >>
      // 8 = 100.
      c.rgbBlue = BYTE((under.rgbBlue * (255 - a) + c.rgbBlue * a) >> 8);
      c.rgbGreen = BYTE((under.rgbGreen * (255 - a) + c.rgbGreen * a) >> 8);
      c.rgbRed = BYTE((under.rgbRed * (255 - a) + c.rgbRed * a) >> 8);
      c.rgbReserved = 255;
    }
  }
  switch (bpp) {
    case 1:
    case 4:
    case 8: {
      const int index = paletteIndexFor(dib, c, options);
      if (index < 0) return FALSE;
      if (bpp == 8) {
        std::memset(line, index, w);
      } else if (bpp == 4) {
        // Puts the index in both halves of each byte, so 5 becomes 0x55. An odd width leaves one
        // pixel, whose high half is set separately so the unused low half survives.
        std::memset(line, (index << 4) | index, w / 2);
        if (w & 1) line[w / 2] = BYTE((line[w / 2] & 0x0F) | (index << 4));
      } else {
        std::memset(line, index ? 0xFF : 0x00, w / 8);
        if (w & 7) {
          // For a width of 13, one full byte is set and five pixels remain, giving the mask 0xF8.
          const BYTE bits = BYTE(0xFF << (8 - (w & 7)));  // the picture's bits of the last byte
          line[w / 8] = index ? BYTE(line[w / 8] | bits) : BYTE(line[w / 8] & ~bits);
        }
      }
      copyLineToAll(dib, Kestrix_GetLine(dib));
      return TRUE;
    }
    case 16: {
      const WORD v = packColour16(dib, c);
      WORD *p = reinterpret_cast<WORD *>(line);
      for (unsigned x = 0; x < w; ++x) p[x] = v;
      copyLineToAll(dib, w * 2);
      return TRUE;
    }
    case 24:
    case 32: {
      const unsigned step = bpp / 8;
      for (unsigned x = 0; x < w; ++x) {
        BYTE *p = line + size_t(x) * step;
        p[KX_RGBA_BLUE] = c.rgbBlue;
        p[KX_RGBA_GREEN] = c.rgbGreen;
        p[KX_RGBA_RED] = c.rgbRed;
        // The stored alpha is 255 whatever rgbReserved holds, as that field serves as blend weight
        // or index.
        if (step == 4) p[KX_RGBA_ALPHA] = 255;
      }
      copyLineToAll(dib, w * step);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Without a colour the bitmap is returned unfilled, with the palette copied if one was given. A
// given palette must have as many entries as the new bitmap uses.
KXBITMAP *Kestrix_AllocateExT(KESTRIX_TYPE type, int width, int height, int bpp,
                              const void *color, int options, const RGBQUAD *palette,
                              unsigned red_mask, unsigned green_mask, unsigned blue_mask) {
  KXBITMAP *dib = Kestrix_AllocateT(type, width, height, bpp, red_mask, green_mask, blue_mask);
  if (!dib) return nullptr;
  const unsigned depth = Kestrix_GetBPP(dib);
  const bool paletted = type == KXT_BITMAP && depth <= 8;
  RGBQUAD *pal = paletted ? Kestrix_GetPalette(dib) : nullptr;
  const unsigned colours = paletted ? Kestrix_GetColorsUsed(dib) : 0;
  if (!color) {
    if (palette && pal) std::memcpy(pal, palette, colours * sizeof(RGBQUAD));
    return dib;
  }
  if (paletted) {
    RGBQUAD c = *static_cast<const RGBQUAD *>(color);
    if (palette) {
      std::memcpy(pal, palette, colours * sizeof(RGBQUAD));
    } else {
      const bool grey = c.rgbRed == c.rgbGreen && c.rgbGreen == c.rgbBlue;
      auto greyRamp = [&] {
        // Spreads the entries evenly from 0 to 255: the step is 255 for 2 colours, 17 for 16 and 1
        // for 256.
        const unsigned step = 255 / (colours - 1);
        for (unsigned i = 0; i < colours; ++i) pal[i].rgbRed = pal[i].rgbGreen = pal[i].rgbBlue = BYTE(i * step);
      };
      std::memset(pal, 0, colours * sizeof(RGBQUAD));
      if (options & KXFILL_ALPHA_IS_INDEX) {
        greyRamp();
      } else {
        // From here on the index is worked out in this function and passed in rgbReserved; the
        // flag makes the fill take it directly instead of searching the palette.
        options |= KXFILL_ALPHA_IS_INDEX;
        const bool black = c.rgbRed == 0 && grey, white = c.rgbRed == 255 && grey;
        // A two-entry ramp holds only black and white, so other greys at 1 bit take the last
        // branch.
        if (depth == 1 && (black || white)) {
          greyRamp();
          c.rgbReserved = white ? 1 : 0;
        } else if (depth > 1 && grey) {
          greyRamp();
          // At 4 bits the top half of the level is the index: 128 gives 8, whose ramp entry is
          // 136. At 8 bits the level is its own index.
          c.rgbReserved = depth == 4 ? BYTE(c.rgbRed >> 4) : c.rgbRed;
        } else {
          // The colour goes into the entry named by rgbReserved, and the rest of the palette stays
          // black. colours - 1 serves as a bit mask, 15 for 16 colours.
          const BYTE index = BYTE(c.rgbReserved & (colours - 1));
          pal[index].rgbRed = c.rgbRed;
          pal[index].rgbGreen = c.rgbGreen;
          pal[index].rgbBlue = c.rgbBlue;
          c.rgbReserved = index;
        }
      }
    }
    Kestrix_FillBackground(dib, &c, options);
    return dib;
  }
  // Deeper layouts start zeroed: a zero colour needs no fill.
  bool zero = true;
  if (type == KXT_BITMAP && depth == 16) {
    // Compares the packed word, because a dark colour can pack to 0 although its bytes are not all
    // zero.
    zero = packColour16(dib, *static_cast<const RGBQUAD *>(color)) == 0;
  } else {
    const unsigned bytes = depth / 8;
    const BYTE *p = static_cast<const BYTE *>(color);
    // At 32 bits the alpha byte counts too, so black with alpha 255 is still filled in.
    for (unsigned i = 0; i < bytes; ++i) zero = zero && p[i] == 0;
  }
  if (!zero) Kestrix_FillBackground(dib, color, options);
  return dib;
}

KXBITMAP *Kestrix_AllocateEx(int width, int height, int bpp, const RGBQUAD *color, int options,
                             const RGBQUAD *palette, unsigned red_mask, unsigned green_mask,
                             unsigned blue_mask) {
  return Kestrix_AllocateExT(KXT_BITMAP, width, height, bpp, color, options, palette, red_mask,
                             green_mask, blue_mask);
}

// Positive borders add space and negative ones cut it away; both kinds can be mixed in one call.
// The source is left as it is and the result is a new bitmap.
KXBITMAP *Kestrix_EnlargeCanvas(KXBITMAP *dib, int left, int top, int right, int bottom,
                                const void *color, int options) {
  try {
    if (!dib || !Kestrix_HasPixels(dib)) return nullptr;
    // 64-bit arithmetic keeps the sums below from overflowing for any int borders.
    const long long w = Kestrix_GetWidth(dib), h = Kestrix_GetHeight(dib);
    if (left == 0 && top == 0 && right == 0 && bottom == 0) return Kestrix_Clone(dib);
    // Borders together must leave a picture; each removal alone is not enough.
    const long long nw = w + left + right, nh = h + top + bottom;
    if (nw <= 0 || nh <= 0 || nw > INT32_MAX || nh > INT32_MAX) return nullptr;
    if (left <= 0 && top <= 0 && right <= 0 && bottom <= 0) {
      // With no side growing this is a plain crop, so no colour is needed. The arguments are
      // corner positions: left -10 starts at column 10, right -10 ends at w - 10.
      return Kestrix_Copy(dib, -left, -top, int(w + right), int(h + bottom));
    }
    if (!color) return nullptr;
    // Rejects a cut that removes the whole picture even though the other side grows: width 100
    // with left -100 and right 50 would leave only background.
    if ((left < 0 && -(long long)left >= w) || (right < 0 && -(long long)right >= w) ||
        (top < 0 && -(long long)top >= h) || (bottom < 0 && -(long long)bottom >= h)) {
      return nullptr;
    }
    const KESTRIX_TYPE type = Kestrix_GetImageType(dib);
    const unsigned bpp = Kestrix_GetBPP(dib);
    // The source palette and masks go along because pixels are copied raw below and must keep
    // their meaning.
    BitmapPtr out(Kestrix_AllocateExT(type, int(nw), int(nh), int(bpp), color, options,
                                      Kestrix_GetPalette(dib), Kestrix_GetRedMask(dib),
                                      Kestrix_GetGreenMask(dib), Kestrix_GetBlueMask(dib)));
    if (!out) return nullptr;
    const int srcLeft = std::max(0, -left), srcTop = std::max(0, -top);
    // Width 100 with left -10 and right 20 gives srcLeft 10, keptW 90 and dstLeft 0 in a target of
    // 110, leaving 20 filled columns on the right. The checks above ensure that keptW and keptH
    // are at least 1.
    const int keptW = int(w) - srcLeft - std::max(0, -right);
    const int keptH = int(h) - srcTop - std::max(0, -bottom);
    const int dstLeft = std::max(0, left), dstTop = std::max(0, top);
    // Pixels of 1 or 4 bits share bytes, so a shifted column cannot be moved with memcpy; the kept
    // part is cut out and pasted instead.
    if (type == KXT_BITMAP && (bpp == 1 || bpp == 4)) {
      BitmapPtr part(Kestrix_Copy(dib, srcLeft, srcTop, srcLeft + keptW, srcTop + keptH));
      if (!part || !Kestrix_Paste(out.get(), part.get(), dstLeft, dstTop, 256)) return nullptr;
    } else {
      const size_t pixelBytes = bpp / 8;
      for (int r = 0; r < keptH; ++r) {
        // Picture rows run top-down; scan lines bottom-up.
        const BYTE *src = Kestrix_GetScanLine(dib, int(h) - 1 - (srcTop + r));
        BYTE *dst = Kestrix_GetScanLine(out.get(), int(nh) - 1 - (dstTop + r));
        std::memcpy(dst + dstLeft * pixelBytes, src + srcLeft * pixelBytes, keptW * pixelBytes);
      }
    }
    Kestrix_CloneMetadata(out.get(), dib);
    if (Kestrix_GetTransparencyCount(dib)) {
      Kestrix_SetTransparencyTable(out.get(), Kestrix_GetTransparencyTable(dib),
                                   int(Kestrix_GetTransparencyCount(dib)));
    }
    RGBQUAD bg;
    if (Kestrix_GetBackgroundColor(dib, &bg)) Kestrix_SetBackgroundColor(out.get(), &bg);
    Kestrix_SetDotsPerMeterX(out.get(), Kestrix_GetDotsPerMeterX(dib));
    Kestrix_SetDotsPerMeterY(out.get(), Kestrix_GetDotsPerMeterY(dib));
    if (KXICCPROFILE *icc = Kestrix_GetICCProfile(dib); icc && icc->data && icc->size) {
      if (KXICCPROFILE *copy = Kestrix_CreateICCProfile(out.get(), icc->data, long(icc->size))) {
        // The create call takes only data and size, so the flags are carried over separately.
        copy->flags = icc->flags;
      }
    }
    return out.release();
  }
  KX_CATCH_ALL(nullptr)
}

}  // extern "C"
