// Conversions of whole bitmaps between the standard depths (1 to 32 bits) and
// from the 16-bit-per-sample types down to 8, 24 and 32 bits.
#include "convert/LineConvert.h"
#include "core/Bitmap.h"

#include <cstring>

using namespace kxconv;

namespace {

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

// A new bitmap of the source's size carrying its metadata. Its rows are left
// unwritten: eachRow fills every byte of them, padding included.
BitmapPtr allocateLike(KXBITMAP *src, int bpp, unsigned red, unsigned green, unsigned blue) {
  BitmapPtr dst(allocateBitmap(FALSE, KXT_BITMAP, static_cast<int>(Kestrix_GetWidth(src)),
                               static_cast<int>(Kestrix_GetHeight(src)), bpp, red, green, blue,
                               false));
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

// Adjusts the ascending ramp of a 4- or 8-bit result for a 1-bit source: a
// colour pair goes to the two ends (all four bytes), an inverted pair reverses it.
void rampForMono(RGBQUAD *pal, unsigned entries, KXBITMAP *mono, const FullPalette &src) {
  switch (Kestrix_GetColorType(mono)) {
    case KXC_PALETTE:
      pal[0] = src.entries[0];
      pal[entries - 1] = src.entries[1];
      break;
    case KXC_MINISWHITE: setGreyRamp(pal, entries, 255 / (entries - 1), true); break;
    default: break;
  }
}

// Runs row(target row, source row) over every row; row writes every pixel byte
// of its target and the padding after them is zeroed here.
template <class Row>
void eachRow(KXBITMAP *dst, KXBITMAP *src, Row row) {
  const unsigned h = Kestrix_GetHeight(src);
  const unsigned line = Kestrix_GetLine(dst), pad = Kestrix_GetPitch(dst) - line;
  for (unsigned y = 0; y < h; ++y) {
    BYTE *t = Kestrix_GetScanLine(dst, static_cast<int>(y));
    row(t, Kestrix_GetScanLine(src, static_cast<int>(y)));
    if (pad) std::memset(t + line, 0, pad);
  }
}

inline BYTE highByte(WORD sample) { return static_cast<BYTE>(sample >> 8); }

using Line = void (*)(BYTE *, BYTE *, int);
using PaletteLine = void (*)(BYTE *, BYTE *, int, RGBQUAD *);

// Row converters of one target from the 16-, 24- and 32-bit sources.
struct TrueColourLines {
  Line from555, from565, from24, from32;
};

// The converter for this source's depth (and 16-bit layout), or null.
Line trueColourLine(KXBITMAP *dib, const TrueColourLines &lines) {
  switch (Kestrix_GetBPP(dib)) {
    case 16: return hasMasks565(dib) ? lines.from565 : lines.from555;
    case 24: return lines.from24;
    case 32: return lines.from32;
    default: return nullptr;
  }
}

void convertRows(KXBITMAP *dst, KXBITMAP *src, Line line) {
  const int width = static_cast<int>(Kestrix_GetWidth(src));
  eachRow(dst, src, [&](BYTE *t, BYTE *s) { line(t, s, width); });
}

void convertRows(KXBITMAP *dst, KXBITMAP *src, PaletteLine line, FullPalette &pal) {
  const int width = static_cast<int>(Kestrix_GetWidth(src));
  eachRow(dst, src, [&](BYTE *t, BYTE *s) { line(t, s, width, pal.entries); });
}

// Row converter of a palette source, by depth.
PaletteLine paletteLine(unsigned bpp, PaletteLine one, PaletteLine four, PaletteLine eight) {
  switch (bpp) {
    case 1: return one;
    case 4: return four;
    case 8: return eight;
    default: return nullptr;
  }
}

// KXT_RGB16 / KXT_RGBA16 to 24 or 32 bits: the high byte of every sample,
// alpha 255 unless the source has its own.
KXBITMAP *fromSixteenBitSamples(KXBITMAP *dib, int bpp) {
  BitmapPtr dst = allocateTrueColour(dib, bpp);
  if (!dst) return nullptr;
  const int width = static_cast<int>(Kestrix_GetWidth(dib));
  const int samples = Kestrix_GetImageType(dib) == KXT_RGBA16 ? 4 : 3;
  const int step = bpp / 8;
  eachRow(dst.get(), dib, [&](BYTE *t, BYTE *s) {
    for (int x = 0; x < width; ++x) {
      const BYTE *p = s + 2 * samples * x;  // red, green, blue[, alpha] words
      BYTE *q = t + step * x;
      q[KX_RGBA_RED] = highByte(readWord(p));
      q[KX_RGBA_GREEN] = highByte(readWord(p + 2));
      q[KX_RGBA_BLUE] = highByte(readWord(p + 4));
      if (step == 4) q[KX_RGBA_ALPHA] = samples == 4 ? highByte(readWord(p + 6)) : 0xFF;
    }
  });
  return dst.release();
}

KXBITMAP *convertTo16(KXBITMAP *dib, bool to565) {
  const char *operation = to565 ? "Kestrix_ConvertTo16Bits565" : "Kestrix_ConvertTo16Bits555";
  if (!convertible(dib)) return nullptr;
  if (Kestrix_GetImageType(dib) != KXT_BITMAP) {
    refuseConversion(operation, dib);
    return nullptr;
  }
  const unsigned bpp = Kestrix_GetBPP(dib);
  // A 16-bit word is 5-6-5 only under the exact 5-6-5 masks and 5-5-5 under any
  // other masks, so a 5-6-5 request converts every source not already 5-6-5.
  if (bpp == 16 && hasMasks565(dib) == to565) return Kestrix_Clone(dib);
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
    convertRows(dst.get(), dib, line, pal);
    return dst.release();
  }
  Line line = trueColourLine(
      dib, to565 ? TrueColourLines{Kestrix_ConvertLine16_555_To16_565, nullptr,
                                   Kestrix_ConvertLine24To16_565, Kestrix_ConvertLine32To16_565}
                 : TrueColourLines{nullptr, Kestrix_ConvertLine16_565_To16_555,
                                   Kestrix_ConvertLine24To16_555, Kestrix_ConvertLine32To16_555});
  if (!line) {
    refuseConversion(operation, dib);
    return nullptr;
  }
  convertRows(dst.get(), dib, line);
  return dst.release();
}

// The sources an 8-bit result can be made from: standard depths and 16-bit grey.
bool eightBitSource(KXBITMAP *dib) {
  const KESTRIX_TYPE type = Kestrix_GetImageType(dib);
  const unsigned bpp = Kestrix_GetBPP(dib);
  if (type == KXT_UINT16) return true;
  return type == KXT_BITMAP && (bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 ||
                                bpp == 32);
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
  if (type != KXT_BITMAP && (bpp == 16 || bpp == 32)) {
    refuseConversion("Kestrix_ConvertTo4Bits", dib);
    return nullptr;
  }
  if (bpp != 1 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return Kestrix_Clone(dib);

  BitmapPtr dst = allocateLike(dib, 4, 0, 0, 0);
  if (!dst) return nullptr;
  RGBQUAD *pal = Kestrix_GetPalette(dst.get());
  setGreyRamp(pal, 16, 17, false);
  FullPalette src(dib);
  switch (bpp) {
    case 1:
      rampForMono(pal, 16, dib, src);
      convertRows(dst.get(), dib, Kestrix_ConvertLine1To4);
      break;
    case 8: convertRows(dst.get(), dib, Kestrix_ConvertLine8To4, src); break;
    default:
      convertRows(dst.get(), dib,
                  trueColourLine(dib, {Kestrix_ConvertLine16To4_555, Kestrix_ConvertLine16To4_565,
                                       Kestrix_ConvertLine24To4, Kestrix_ConvertLine32To4}));
  }
  return dst.release();
}

KXBITMAP *Kestrix_ConvertTo8Bits(KXBITMAP *dib) {
  if (!convertible(dib)) return nullptr;
  if (!eightBitSource(dib)) {
    refuseConversion("Kestrix_ConvertTo8Bits", dib);
    return nullptr;
  }
  const KESTRIX_TYPE type = Kestrix_GetImageType(dib);
  const unsigned bpp = Kestrix_GetBPP(dib);
  if (type == KXT_BITMAP && bpp == 8) return Kestrix_Clone(dib);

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
  FullPalette src(dib);
  switch (bpp) {
    case 1:
      rampForMono(pal, 256, dib, src);
      convertRows(dst.get(), dib, Kestrix_ConvertLine1To8);
      break;
    case 4:
      // Indices are kept, so the first 16 entries take the source colours. An
      // ascending 4-bit grey palette (0..15) equals the ramp already; copying it
      // always also keeps an inverted grey palette looking the same.
      for (int i = 0; i < 16; ++i) {
        pal[i].rgbBlue = src.entries[i].rgbBlue;
        pal[i].rgbGreen = src.entries[i].rgbGreen;
        pal[i].rgbRed = src.entries[i].rgbRed;
        pal[i].rgbReserved = 0;
      }
      convertRows(dst.get(), dib, Kestrix_ConvertLine4To8);
      break;
    default:
      convertRows(dst.get(), dib,
                  trueColourLine(dib, {Kestrix_ConvertLine16To8_555, Kestrix_ConvertLine16To8_565,
                                       Kestrix_ConvertLine24To8, Kestrix_ConvertLine32To8}));
  }
  return dst.release();
}

KXBITMAP *Kestrix_ConvertToGreyscale(KXBITMAP *dib) {
  if (!convertible(dib)) return nullptr;
  if (!eightBitSource(dib)) {
    refuseConversion("Kestrix_ConvertToGreyscale", dib);
    return nullptr;
  }
  const KESTRIX_COLOR_TYPE colour = Kestrix_GetColorType(dib);
  if (colour != KXC_PALETTE && colour != KXC_MINISWHITE) return Kestrix_ConvertTo8Bits(dib);

  const unsigned bpp = Kestrix_GetBPP(dib);
  if (bpp != 1 && bpp != 4 && bpp != 8) return nullptr;
  BitmapPtr dst = allocateLike(dib, 8, 0, 0, 0);
  if (!dst) return nullptr;
  setGreyRamp(Kestrix_GetPalette(dst.get()), 256, 1, false);

  // Every pixel's grey is the luminance of its palette entry: work it out once
  // per entry and look it up per pixel.
  FullPalette pal(dib);
  BYTE grey[256];
  for (int i = 0; i < 256; ++i) {
    const RGBQUAD &c = pal.entries[i];
    grey[i] = luminance(c.rgbRed, c.rgbGreen, c.rgbBlue);
  }
  const int width = static_cast<int>(Kestrix_GetWidth(dib));
  eachRow(dst.get(), dib, [&](BYTE *t, BYTE *s) {
    switch (bpp) {
      case 1:
        for (int x = 0; x < width; ++x) t[x] = grey[index1(s, x)];
        break;
      case 4:
        for (int x = 0; x < width; ++x) t[x] = grey[index4(s, x)];
        break;
      default:
        for (int x = 0; x < width; ++x) t[x] = grey[s[x]];
    }
  });
  return dst.release();
}

KXBITMAP *Kestrix_ConvertTo16Bits555(KXBITMAP *dib) { return convertTo16(dib, false); }

KXBITMAP *Kestrix_ConvertTo16Bits565(KXBITMAP *dib) { return convertTo16(dib, true); }

KXBITMAP *Kestrix_ConvertTo24Bits(KXBITMAP *dib) {
  if (!convertible(dib)) return nullptr;
  const KESTRIX_TYPE type = Kestrix_GetImageType(dib);
  if (type == KXT_RGB16) return fromSixteenBitSamples(dib, 24);
  if (type != KXT_BITMAP) {
    refuseConversion("Kestrix_ConvertTo24Bits", dib);
    return nullptr;
  }
  const unsigned bpp = Kestrix_GetBPP(dib);
  if (bpp == 24) return Kestrix_Clone(dib);

  PaletteLine palLine = paletteLine(bpp, Kestrix_ConvertLine1To24, Kestrix_ConvertLine4To24,
                                    Kestrix_ConvertLine8To24);
  Line line = trueColourLine(dib, {Kestrix_ConvertLine16To24_555, Kestrix_ConvertLine16To24_565,
                                   nullptr, Kestrix_ConvertLine32To24});
  if (!palLine && !line) {
    refuseConversion("Kestrix_ConvertTo24Bits", dib);
    return nullptr;
  }
  BitmapPtr dst = allocateTrueColour(dib, 24);
  if (!dst) return nullptr;
  if (palLine) {
    FullPalette pal(dib);
    convertRows(dst.get(), dib, palLine, pal);
  } else {
    convertRows(dst.get(), dib, line);
  }
  return dst.release();
}

KXBITMAP *Kestrix_ConvertTo32Bits(KXBITMAP *dib) {
  if (!convertible(dib)) return nullptr;
  const KESTRIX_TYPE type = Kestrix_GetImageType(dib);
  if (type == KXT_RGB16 || type == KXT_RGBA16) return fromSixteenBitSamples(dib, 32);
  if (type != KXT_BITMAP) {
    refuseConversion("Kestrix_ConvertTo32Bits", dib);
    return nullptr;
  }
  const unsigned bpp = Kestrix_GetBPP(dib);
  if (bpp == 32) return Kestrix_Clone(dib);

  PaletteLine palLine = paletteLine(bpp, Kestrix_ConvertLine1To32, Kestrix_ConvertLine4To32,
                                    Kestrix_ConvertLine8To32);
  Line line = trueColourLine(dib, {Kestrix_ConvertLine16To32_555, Kestrix_ConvertLine16To32_565,
                                   Kestrix_ConvertLine24To32, nullptr});
  if (!palLine && !line) {
    refuseConversion("Kestrix_ConvertTo32Bits", dib);
    return nullptr;
  }
  BitmapPtr dst = allocateTrueColour(dib, 32);
  if (!dst) return nullptr;
  if (!palLine) {
    convertRows(dst.get(), dib, line);
    return dst.release();
  }
  FullPalette pal(dib);
  const unsigned count = Kestrix_IsTransparent(dib) ? Kestrix_GetTransparencyCount(dib) : 0;
  if (!count) {
    convertRows(dst.get(), dib, palLine, pal);
    return dst.release();
  }
  // Indices below the table's length take their alpha from it; the rest stay opaque.
  const BYTE *table = Kestrix_GetTransparencyTable(dib);
  const int width = static_cast<int>(Kestrix_GetWidth(dib));
  eachRow(dst.get(), dib, [&](BYTE *t, BYTE *s) {
    palLine(t, s, width, pal.entries);
    for (int x = 0; x < width; ++x) {
      unsigned index = bpp == 8 ? s[x] : bpp == 4 ? index4(s, x) : index1(s, x);
      if (index < count) t[4 * x + KX_RGBA_ALPHA] = table[index];
    }
  });
  return dst.release();
}

}  // extern "C"
