// Conversions of whole bitmaps between the standard depths (1 to 32 bits) and
// from the 16-bit-per-sample types down to 8, 24 and 32 bits.
#include "convert/LineConvert.h"
#include "core/Bitmap.h"

#include <cstdlib>
#include <cstring>

using namespace kxconv;

namespace {

bool is565(KXBITMAP *dib) {
  return Kestrix_GetRedMask(dib) == KX16BIT_565_RED_MASK &&
         Kestrix_GetGreenMask(dib) == KX16BIT_565_GREEN_MASK &&
         Kestrix_GetBlueMask(dib) == KX16BIT_565_BLUE_MASK;
}

bool convertible(KXBITMAP *dib) { return dib && Kestrix_HasPixels(dib); }

// A full-length copy of the source palette: indices past biClrUsed read black
// instead of whatever follows a short colour table.
struct FullPalette {
  RGBQUAD entries[256];
  explicit FullPalette(KXBITMAP *dib) {
    std::memset(entries, 0, sizeof(entries));
    unsigned bpp = Kestrix_GetBPP(dib);
    const RGBQUAD *pal = Kestrix_GetPalette(dib);
    if (bpp > 8 || !pal) return;
    unsigned n = Kestrix_GetColorsUsed(dib);
    if (n > (1u << bpp)) n = 1u << bpp;
    std::memcpy(entries, pal, n * sizeof(RGBQUAD));
  }
};

// A new bitmap of the source's size carrying its metadata and resolution.
BitmapPtr allocateLike(KXBITMAP *src, int bpp, unsigned red, unsigned green, unsigned blue) {
  BitmapPtr dst(Kestrix_Allocate(static_cast<int>(Kestrix_GetWidth(src)),
                                 static_cast<int>(Kestrix_GetHeight(src)), bpp, red, green, blue));
  if (dst && !Kestrix_CloneMetadata(dst.get(), src)) dst.reset();
  return dst;
}

BitmapPtr allocateTrueColour(KXBITMAP *src, int bpp) {
  return allocateLike(src, bpp, 0x00FF0000, 0x0000FF00, 0x000000FF);
}

void setGreyRamp(RGBQUAD *pal, unsigned entries, unsigned step, bool reversed) {
  for (unsigned i = 0; i < entries; ++i) {
    BYTE v = static_cast<BYTE>(reversed ? 255 - step * i : step * i);
    pal[i].rgbRed = pal[i].rgbGreen = pal[i].rgbBlue = v;
    pal[i].rgbReserved = 0;
  }
}

// Runs fn(target row, source row) over every row.
template <class Row>
void eachRow(KXBITMAP *dst, KXBITMAP *src, Row row) {
  unsigned h = Kestrix_GetHeight(src);
  for (unsigned y = 0; y < h; ++y) {
    row(Kestrix_GetScanLine(dst, static_cast<int>(y)), Kestrix_GetScanLine(src, static_cast<int>(y)));
  }
}

inline BYTE highByte(WORD sample) { return static_cast<BYTE>(sample >> 8); }

// Row converter of a palette source, by depth.
using PaletteLine = void (*)(BYTE *, BYTE *, int, RGBQUAD *);

PaletteLine paletteLine(unsigned bpp, PaletteLine one, PaletteLine four, PaletteLine eight) {
  switch (bpp) {
    case 1: return one;
    case 4: return four;
    case 8: return eight;
    default: return nullptr;
  }
}

KXBITMAP *convertTo16(KXBITMAP *dib, bool to565) {
  if (!convertible(dib) || Kestrix_GetImageType(dib) != KXT_BITMAP) return nullptr;
  const unsigned bpp = Kestrix_GetBPP(dib);
  const int width = static_cast<int>(Kestrix_GetWidth(dib));
  // A 16-bit word is 5-6-5 only under the exact 5-6-5 masks and 5-5-5 under any
  // other masks, so a 5-6-5 request converts every source not already 5-6-5.
  if (bpp == 16 && is565(dib) == to565) return Kestrix_Clone(dib);
  BitmapPtr dst = to565 ? allocateLike(dib, 16, KX16BIT_565_RED_MASK, KX16BIT_565_GREEN_MASK,
                                       KX16BIT_565_BLUE_MASK)
                        : allocateLike(dib, 16, KX16BIT_555_RED_MASK, KX16BIT_555_GREEN_MASK,
                                       KX16BIT_555_BLUE_MASK);
  if (!dst) return nullptr;
  if (PaletteLine line = to565 ? paletteLine(bpp, Kestrix_ConvertLine1To16_565,
                                             Kestrix_ConvertLine4To16_565,
                                             Kestrix_ConvertLine8To16_565)
                               : paletteLine(bpp, Kestrix_ConvertLine1To16_555,
                                             Kestrix_ConvertLine4To16_555,
                                             Kestrix_ConvertLine8To16_555)) {
    FullPalette pal(dib);
    eachRow(dst.get(), dib, [&](BYTE *t, BYTE *s) { line(t, s, width, pal.entries); });
    return dst.release();
  }
  void (*line)(BYTE *, BYTE *, int) = nullptr;
  switch (bpp) {
    case 16: line = to565 ? Kestrix_ConvertLine16_555_To16_565 : Kestrix_ConvertLine16_565_To16_555; break;
    case 24: line = to565 ? Kestrix_ConvertLine24To16_565 : Kestrix_ConvertLine24To16_555; break;
    case 32: line = to565 ? Kestrix_ConvertLine32To16_565 : Kestrix_ConvertLine32To16_555; break;
    default: return nullptr;
  }
  eachRow(dst.get(), dib, [&](BYTE *t, BYTE *s) { line(t, s, width); });
  return dst.release();
}

}  // namespace

extern "C" {

KXBITMAP *Kestrix_ConvertTo4Bits(KXBITMAP *dib) {
  if (!convertible(dib)) return nullptr;
  const unsigned bpp = Kestrix_GetBPP(dib);
  const KESTRIX_TYPE type = Kestrix_GetImageType(dib);
  if (bpp == 4) return Kestrix_Clone(dib);
  // Non-standard 16- and 32-bit samples are not colours: refuse them rather
  // than read them as 5-5-5 words or B-G-R-A bytes.
  if (type != KXT_BITMAP && (bpp == 16 || bpp == 32)) return nullptr;
  if (bpp != 1 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return Kestrix_Clone(dib);

  BitmapPtr dst = allocateLike(dib, 4, 0, 0, 0);
  if (!dst) return nullptr;
  RGBQUAD *pal = Kestrix_GetPalette(dst.get());
  setGreyRamp(pal, 16, 17, false);
  const int width = static_cast<int>(Kestrix_GetWidth(dib));
  switch (bpp) {
    case 1: {
      FullPalette src(dib);
      switch (Kestrix_GetColorType(dib)) {
        case KXC_PALETTE:
          pal[0] = src.entries[0];
          pal[15] = src.entries[1];
          break;
        case KXC_MINISWHITE: setGreyRamp(pal, 16, 17, true); break;
        default: break;
      }
      eachRow(dst.get(), dib, [&](BYTE *t, BYTE *s) { Kestrix_ConvertLine1To4(t, s, width); });
      break;
    }
    case 8: {
      FullPalette src(dib);
      eachRow(dst.get(), dib,
              [&](BYTE *t, BYTE *s) { Kestrix_ConvertLine8To4(t, s, width, src.entries); });
      break;
    }
    case 16: {
      auto line = is565(dib) ? Kestrix_ConvertLine16To4_565 : Kestrix_ConvertLine16To4_555;
      eachRow(dst.get(), dib, [&](BYTE *t, BYTE *s) { line(t, s, width); });
      break;
    }
    case 24:
      eachRow(dst.get(), dib, [&](BYTE *t, BYTE *s) { Kestrix_ConvertLine24To4(t, s, width); });
      break;
    case 32:
      eachRow(dst.get(), dib, [&](BYTE *t, BYTE *s) { Kestrix_ConvertLine32To4(t, s, width); });
      break;
  }
  return dst.release();
}

KXBITMAP *Kestrix_ConvertTo8Bits(KXBITMAP *dib) {
  if (!convertible(dib)) return nullptr;
  const KESTRIX_TYPE type = Kestrix_GetImageType(dib);
  if (type != KXT_BITMAP && type != KXT_UINT16) return nullptr;
  const unsigned bpp = Kestrix_GetBPP(dib);
  if (type == KXT_BITMAP && bpp == 8) return Kestrix_Clone(dib);
  if (type == KXT_BITMAP && bpp != 1 && bpp != 4 && bpp != 16 && bpp != 24 && bpp != 32) {
    return nullptr;
  }

  BitmapPtr dst = allocateLike(dib, 8, 0, 0, 0);
  if (!dst) return nullptr;
  RGBQUAD *pal = Kestrix_GetPalette(dst.get());
  setGreyRamp(pal, 256, 1, false);
  const int width = static_cast<int>(Kestrix_GetWidth(dib));

  if (type == KXT_UINT16) {
    eachRow(dst.get(), dib, [&](BYTE *t, BYTE *s) {
      for (int x = 0; x < width; ++x) t[x] = highByte(readWord(s + 2 * x));
    });
    return dst.release();
  }
  switch (bpp) {
    case 1: {
      FullPalette src(dib);
      switch (Kestrix_GetColorType(dib)) {
        case KXC_PALETTE:
          pal[0] = src.entries[0];
          pal[255] = src.entries[1];
          break;
        case KXC_MINISWHITE: setGreyRamp(pal, 256, 1, true); break;
        default: break;
      }
      eachRow(dst.get(), dib, [&](BYTE *t, BYTE *s) { Kestrix_ConvertLine1To8(t, s, width); });
      break;
    }
    case 4: {
      // Indices are kept, so the first 16 entries take the source colours. An
      // ascending 4-bit grey palette (0..15) equals the ramp already; copying it
      // always also keeps an inverted grey palette looking the same.
      FullPalette src(dib);
      for (int i = 0; i < 16; ++i) {
        pal[i].rgbBlue = src.entries[i].rgbBlue;
        pal[i].rgbGreen = src.entries[i].rgbGreen;
        pal[i].rgbRed = src.entries[i].rgbRed;
        pal[i].rgbReserved = 0;
      }
      eachRow(dst.get(), dib, [&](BYTE *t, BYTE *s) { Kestrix_ConvertLine4To8(t, s, width); });
      break;
    }
    case 16: {
      auto line = is565(dib) ? Kestrix_ConvertLine16To8_565 : Kestrix_ConvertLine16To8_555;
      eachRow(dst.get(), dib, [&](BYTE *t, BYTE *s) { line(t, s, width); });
      break;
    }
    case 24:
      eachRow(dst.get(), dib, [&](BYTE *t, BYTE *s) { Kestrix_ConvertLine24To8(t, s, width); });
      break;
    case 32:
      eachRow(dst.get(), dib, [&](BYTE *t, BYTE *s) { Kestrix_ConvertLine32To8(t, s, width); });
      break;
  }
  return dst.release();
}

KXBITMAP *Kestrix_ConvertToGreyscale(KXBITMAP *dib) {
  if (!convertible(dib)) return nullptr;
  const KESTRIX_COLOR_TYPE colour = Kestrix_GetColorType(dib);
  if (colour != KXC_PALETTE && colour != KXC_MINISWHITE) return Kestrix_ConvertTo8Bits(dib);

  const unsigned bpp = Kestrix_GetBPP(dib);
  PaletteLine expand = paletteLine(bpp, Kestrix_ConvertLine1To24, Kestrix_ConvertLine4To24,
                                   Kestrix_ConvertLine8To24);
  if (!expand) return nullptr;
  BitmapPtr dst = allocateLike(dib, 8, 0, 0, 0);
  if (!dst) return nullptr;
  setGreyRamp(Kestrix_GetPalette(dst.get()), 256, 1, false);

  const int width = static_cast<int>(Kestrix_GetWidth(dib));
  const size_t rowBytes = (static_cast<size_t>(width) * 3 + 3) & ~size_t(3);
  BYTE *buffer = static_cast<BYTE *>(std::malloc(rowBytes ? rowBytes : 4));
  if (!buffer) return nullptr;
  FullPalette pal(dib);
  eachRow(dst.get(), dib, [&](BYTE *t, BYTE *s) {
    expand(buffer, s, width, pal.entries);
    Kestrix_ConvertLine24To8(t, buffer, width);
  });
  std::free(buffer);
  return dst.release();
}

KXBITMAP *Kestrix_ConvertTo16Bits555(KXBITMAP *dib) { return convertTo16(dib, false); }

KXBITMAP *Kestrix_ConvertTo16Bits565(KXBITMAP *dib) { return convertTo16(dib, true); }

KXBITMAP *Kestrix_ConvertTo24Bits(KXBITMAP *dib) {
  if (!convertible(dib)) return nullptr;
  const KESTRIX_TYPE type = Kestrix_GetImageType(dib);
  if (type != KXT_BITMAP && type != KXT_RGB16) return nullptr;
  const unsigned bpp = Kestrix_GetBPP(dib);
  if (type == KXT_BITMAP && bpp == 24) return Kestrix_Clone(dib);

  void (*line)(BYTE *, BYTE *, int) = nullptr;
  PaletteLine palLine = nullptr;
  if (type == KXT_BITMAP) {
    palLine = paletteLine(bpp, Kestrix_ConvertLine1To24, Kestrix_ConvertLine4To24,
                          Kestrix_ConvertLine8To24);
    if (bpp == 16) line = is565(dib) ? Kestrix_ConvertLine16To24_565 : Kestrix_ConvertLine16To24_555;
    if (bpp == 32) line = Kestrix_ConvertLine32To24;
    if (!palLine && !line) return nullptr;
  }
  BitmapPtr dst = allocateTrueColour(dib, 24);
  if (!dst) return nullptr;
  const int width = static_cast<int>(Kestrix_GetWidth(dib));
  if (type == KXT_RGB16) {
    eachRow(dst.get(), dib, [&](BYTE *t, BYTE *s) {
      for (int x = 0; x < width; ++x) {
        const BYTE *p = s + 6 * x;  // red, green, blue words
        t[3 * x + KX_RGBA_RED] = highByte(readWord(p));
        t[3 * x + KX_RGBA_GREEN] = highByte(readWord(p + 2));
        t[3 * x + KX_RGBA_BLUE] = highByte(readWord(p + 4));
      }
    });
  } else if (palLine) {
    FullPalette pal(dib);
    eachRow(dst.get(), dib, [&](BYTE *t, BYTE *s) { palLine(t, s, width, pal.entries); });
  } else {
    eachRow(dst.get(), dib, [&](BYTE *t, BYTE *s) { line(t, s, width); });
  }
  return dst.release();
}

KXBITMAP *Kestrix_ConvertTo32Bits(KXBITMAP *dib) {
  if (!convertible(dib)) return nullptr;
  const KESTRIX_TYPE type = Kestrix_GetImageType(dib);
  if (type != KXT_BITMAP && type != KXT_RGB16 && type != KXT_RGBA16) return nullptr;
  const unsigned bpp = Kestrix_GetBPP(dib);
  if (type == KXT_BITMAP && bpp == 32) return Kestrix_Clone(dib);

  void (*line)(BYTE *, BYTE *, int) = nullptr;
  PaletteLine palLine = nullptr;
  if (type == KXT_BITMAP) {
    palLine = paletteLine(bpp, Kestrix_ConvertLine1To32, Kestrix_ConvertLine4To32,
                          Kestrix_ConvertLine8To32);
    if (bpp == 16) line = is565(dib) ? Kestrix_ConvertLine16To32_565 : Kestrix_ConvertLine16To32_555;
    if (bpp == 24) line = Kestrix_ConvertLine24To32;
    if (!palLine && !line) return nullptr;
  }
  BitmapPtr dst = allocateTrueColour(dib, 32);
  if (!dst) return nullptr;
  const int width = static_cast<int>(Kestrix_GetWidth(dib));
  if (type == KXT_RGB16 || type == KXT_RGBA16) {
    const int samples = type == KXT_RGBA16 ? 4 : 3;
    eachRow(dst.get(), dib, [&](BYTE *t, BYTE *s) {
      for (int x = 0; x < width; ++x) {
        const BYTE *p = s + 2 * samples * x;  // red, green, blue[, alpha] words
        BYTE *q = t + 4 * x;
        q[KX_RGBA_RED] = highByte(readWord(p));
        q[KX_RGBA_GREEN] = highByte(readWord(p + 2));
        q[KX_RGBA_BLUE] = highByte(readWord(p + 4));
        q[KX_RGBA_ALPHA] = samples == 4 ? highByte(readWord(p + 6)) : 0xFF;
      }
    });
  } else if (palLine) {
    FullPalette pal(dib);
    const bool transparent = Kestrix_IsTransparent(dib);
    const unsigned count = transparent ? Kestrix_GetTransparencyCount(dib) : 0;
    const BYTE *table = Kestrix_GetTransparencyTable(dib);
    eachRow(dst.get(), dib, [&](BYTE *t, BYTE *s) {
      palLine(t, s, width, pal.entries);
      if (!count) return;
      for (int x = 0; x < width; ++x) {
        unsigned index = bpp == 8 ? s[x] : bpp == 4 ? index4(s, x) : index1(s, x);
        if (index < count) t[4 * x + KX_RGBA_ALPHA] = table[index];
      }
    });
  } else {
    eachRow(dst.get(), dib, [&](BYTE *t, BYTE *s) { line(t, s, width); });
  }
  return dst.release();
}

}  // extern "C"
