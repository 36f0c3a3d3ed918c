// Copying rectangles out of bitmaps, pasting bitmaps into others with constant
// alpha, flattening transparent images over a background, premultiplied alpha.
// Rectangles and positions are in picture coordinates (row 0 at the top).
#include "Kestrix.h"
#include "core/Bitmap.h"
#include "toolkit/Pixels.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

inline BYTE *pictureRow(KXBITMAP *dib, int64_t y) {
  return Kestrix_GetScanLine(dib, static_cast<int>(int64_t(Kestrix_GetHeight(dib)) - 1 - y));
}

// Pixel 0 is the highest bit of its byte: x = 10 reads byte 1 shifted right by 5.
inline unsigned getBit(const BYTE *row, unsigned x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }
inline void putBit(BYTE *row, unsigned x, unsigned v) {
  const BYTE mask = static_cast<BYTE>(0x80 >> (x & 7));
  row[x >> 3] = v ? (row[x >> 3] | mask) : (row[x >> 3] & static_cast<BYTE>(~mask));
}
inline unsigned getNibble(const BYTE *row, unsigned x) { return (x & 1) ? row[x >> 1] & 0x0F : row[x >> 1] >> 4; }
// Even pixels use the high half of the byte and odd ones the low half. The other half is kept,
// since it belongs to a neighbour: x = 5 changes only the low half of byte 2.
inline void putNibble(BYTE *row, unsigned x, unsigned v) {
  BYTE &b = row[x >> 1];
  b = (x & 1) ? static_cast<BYTE>((b & 0xF0) | (v & 0x0F)) : static_cast<BYTE>((b & 0x0F) | (v << 4));
}

// The source brought to the destination's depth (and 16-bit field layout), or
// null when it already matches.
BitmapPtr convertForPaste(KXBITMAP *src, KXBITMAP *dst, bool *failed) {
  // A null result has two meanings, so the caller must test failed first: false with null means
  // the source can be used as it is.
  const unsigned sbpp = Kestrix_GetBPP(src), dbpp = Kestrix_GetBPP(dst);
  *failed = false;
  // A 5-5-5 source pasted as is into a 5-6-5 destination (or back) would
  // scramble its colour fields.
  const bool fieldsDiffer = sbpp == 16 && dbpp == 16 && hasMasks565(src) != hasMasks565(dst);
  if (sbpp == dbpp && !fieldsDiffer) return nullptr;
  // Depth is only ever raised here: 8 into 24 bits converts, 24 into 8 is refused. Two 1-bit
  // bitmaps have already left through the equal-depth return.
  if (!fieldsDiffer && (sbpp > dbpp || dbpp < 4 || dbpp > 32)) {
    *failed = true;
    return nullptr;
  }
  KXBITMAP *converted = nullptr;
  switch (dbpp) {
    case 4: converted = Kestrix_ConvertTo4Bits(src); break;
    case 8: converted = Kestrix_ConvertTo8Bits(src); break;
    // The destination's field layout decides the conversion, so the 16-bit blend can later read
    // both pixels with the same shifts.
    case 16: converted = hasMasks565(dst) ? Kestrix_ConvertTo16Bits565(src) : Kestrix_ConvertTo16Bits555(src); break;
    case 24: converted = Kestrix_ConvertTo24Bits(src); break;
    case 32: converted = Kestrix_ConvertTo32Bits(src); break;
    default: break;
  }
  if (!converted) *failed = true;
  return BitmapPtr(converted);
}

// Index of the destination palette entry nearest to c (sum of absolute
// differences; the lowest index wins ties).
unsigned nearestEntry(const RGBQUAD &c, const RGBQUAD *pal, unsigned count) {
  // The largest possible distance is 3 * 255 = 765, so the first entry always replaces the
  // starting value. The strict comparison below is what lets the lowest index win ties.
  unsigned best = 0, bestDist = ~0u;
  for (unsigned i = 0; i < count; ++i) {
    const unsigned d = unsigned(std::abs(int(c.rgbRed) - pal[i].rgbRed)) +
                       unsigned(std::abs(int(c.rgbGreen) - pal[i].rgbGreen)) +
                       unsigned(std::abs(int(c.rgbBlue) - pal[i].rgbBlue));
    if (d < bestDist) bestDist = d, best = i;
  }
  return best;
}

// Both bitmaps are standard, of the same depth; the area fits the destination.
bool pasteStandard(KXBITMAP *dst, KXBITMAP *src, unsigned left, unsigned top, int alpha) {
  const unsigned w = Kestrix_GetWidth(src), h = Kestrix_GetHeight(src);
  const unsigned bpp = Kestrix_GetBPP(dst);
  // Full opacity is 256, not 255: at 255 a source byte of 255 over 0 still gives 255 * 255 >> 8 =
  // 254. The 1-bit and 4-bit cases do not look at alpha, because mixing palette indices would give
  // unrelated colours.
  const bool blend = alpha < 256;
  const int64_t a64 = alpha;  // wide products: any int alpha is defined
  BYTE map[16] = {};
  if (bpp == 4) {
    // Both palettes need 16 entries here. Matching them once up front reduces each 4-bit pixel to
    // a table lookup.
    const RGBQUAD *sp = Kestrix_GetPalette(src), *dp = Kestrix_GetPalette(dst);
    for (unsigned i = 0; i < 16; ++i) map[i] = static_cast<BYTE>(nearestEntry(sp[i], dp, 16));
  }
  for (unsigned y = 0; y < h; ++y) {
    const BYTE *s = pictureRow(src, y);
    BYTE *d = pictureRow(dst, int64_t(top) + y);
    switch (bpp) {
      case 1:
        // Pixels go one by one because left need not be a multiple of 8, so source and destination
        // bits may not line up.
        for (unsigned x = 0; x < w; ++x) putBit(d, left + x, getBit(s, x));
        break;
      case 4:
        for (unsigned x = 0; x < w; ++x) putNibble(d, left + x, map[getNibble(s, x)]);
        break;
      case 8:
        d += left;
        if (!blend) {
          std::memcpy(d, s, w);
        } else {
          // With d = 200, s = 100 and alpha 128 this is 200 - ((12800 + 255) >> 8) = 200 - 50 =
          // 150. At alpha 0 the added 255 shifts out to 0 and the destination stays as it was.
          for (unsigned x = 0; x < w; ++x)
            d[x] = static_cast<BYTE>(d[x] - ((a64 * (int(d[x]) - int(s[x])) + 255) >> 8));
        }
        break;
      case 16: {
        // The offset is added after the cast, so left counts 2-byte pixels, not bytes.
        WORD *dw = reinterpret_cast<WORD *>(d) + left;
        const WORD *sw = reinterpret_cast<const WORD *>(s);
        if (!blend) {
          std::memcpy(dw, sw, size_t(w) * 2);
          break;
        }
        // Reading the layout from the destination alone is enough, since the source has been
        // converted to match it.
        const bool six = hasMasks565(dst);
        const unsigned greenBits = six ? 6 : 5, redShift = six ? 11 : 10;
        const unsigned greenMask = (1u << greenBits) - 1;
        // Fields are widened to the 8-bit scale before mixing and narrowed again afterwards. Red
        // 31 over 0 at alpha 128 becomes 248 * 128 >> 8 = 124, which packs back as 124 >> 3 = 15.
        auto mix = [a64](int s8, int d8) { return int(((s8 - d8) * a64 + d8 * 256) >> 8); };
        for (unsigned x = 0; x < w; ++x) {
          const unsigned sv = sw[x], dv = dw[x];
          const int r = mix(int((sv >> redShift) & 0x1F) << 3, int((dv >> redShift) & 0x1F) << 3);
          const int g = mix(int((sv >> 5) & greenMask) << (8 - greenBits), int((dv >> 5) & greenMask) << (8 - greenBits));
          const int b = mix(int(sv & 0x1F) << 3, int(dv & 0x1F) << 3);
          dw[x] = static_cast<WORD>((unsigned((r >> 3) & 0x1F) << redShift) |
                                    (unsigned((g >> (8 - greenBits)) & greenMask) << 5) | unsigned((b >> 3) & 0x1F));
        }
        break;
      }
      case 24:
      case 32: {
        const unsigned bytes = w * (bpp / 8);
        d += size_t(left) * (bpp / 8);
        if (!blend) {
          std::memcpy(d, s, bytes);
        } else {
          // In 32-bit pixels the alpha byte is blended like the colours. With s = 200, d = 100 and
          // alpha 128 the result is (12800 + 25600) >> 8 = 150.
          for (unsigned i = 0; i < bytes; ++i)
            d[i] = static_cast<BYTE>((a64 * (int(s[i]) - int(d[i])) + int(d[i]) * 256) >> 8);
        }
        break;
      }
      default: return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

// The right and bottom edges are exclusive and the corners may come in either order: left 10 and
// right 4 select columns 4 to 9. A rectangle reaching outside the picture is refused, not clipped.
KXBITMAP *Kestrix_Copy(KXBITMAP *dib, int left, int top, int right, int bottom) {
  if (!Kestrix_HasPixels(dib)) return nullptr;
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
  const int64_t width = Kestrix_GetWidth(dib), height = Kestrix_GetHeight(dib);
  // After the swaps left and top are the smaller values, so testing them for negatives covers
  // right and bottom too.
  if (left < 0 || top < 0 || right > width || bottom > height) return nullptr;
  // An empty rectangle holds no pixels to copy, and a bitmap of zero width or height is none.
  if (left == right || top == bottom) return nullptr;
  try {
    const unsigned w = unsigned(right - left), h = unsigned(bottom - top);
    const unsigned bpp = Kestrix_GetBPP(dib);
    // Passing the source's masks keeps a 16-bit copy in the same field layout, which the raw row
    // copy below depends on.
    BitmapPtr out(Kestrix_AllocateT(Kestrix_GetImageType(dib), int(w), int(h), int(bpp), Kestrix_GetRedMask(dib),
                                    Kestrix_GetGreenMask(dib), Kestrix_GetBlueMask(dib)));
    if (!out) return nullptr;
    // The smaller of the two counts keeps the copy inside both palettes, and zero skips it for
    // bitmaps without one.
    const unsigned colors = std::min(Kestrix_GetColorsUsed(dib), Kestrix_GetColorsUsed(out.get()));
    if (colors) std::memcpy(Kestrix_GetPalette(out.get()), Kestrix_GetPalette(dib), colors * sizeof(RGBQUAD));

    for (unsigned y = 0; y < h; ++y) {
      const BYTE *s = pictureRow(dib, int64_t(top) + y);
      BYTE *d = pictureRow(out.get(), y);
      if (bpp == 1) {
        // The rectangle may start in the middle of a byte, so each bit is moved to its new
        // position; a byte copy would keep the wrong alignment.
        for (unsigned x = 0; x < w; ++x) putBit(d, x, getBit(s, unsigned(left) + x));
      } else if (bpp == 4) {
        for (unsigned x = 0; x < w; ++x) putNibble(d, x, getNibble(s, unsigned(left) + x));
      } else {
        std::memcpy(d, s + size_t(left) * (bpp / 8), size_t(w) * (bpp / 8));
      }
    }

    if (!Kestrix_CloneMetadata(out.get(), dib)) return nullptr;
    BitmapHeader *from = bitmapHeader(dib);
    Kestrix_SetTransparencyTable(out.get(), from->transparencyTable, from->transparencyCount);
    // The flag is taken from the source separately from the table, so a source that holds a table
    // but has transparency switched off passes on both facts.
    Kestrix_SetTransparent(out.get(), from->transparentFlag);
    RGBQUAD bg;
    if (Kestrix_GetBackgroundColor(dib, &bg)) Kestrix_SetBackgroundColor(out.get(), &bg);
    Kestrix_SetDotsPerMeterX(out.get(), Kestrix_GetDotsPerMeterX(dib));
    Kestrix_SetDotsPerMeterY(out.get(), Kestrix_GetDotsPerMeterY(dib));
    copyIccProfile(out.get(), dib);
    return out.release();
  }
  KX_CATCH_ALL(nullptr)
}

// The source must fit entirely inside the destination, as nothing is clipped. Both must have the
// same pixel type; only standard bitmaps may differ in depth.
BOOL Kestrix_Paste(KXBITMAP *dst, KXBITMAP *src, int left, int top, int alpha) {
  if (!Kestrix_HasPixels(dst) || !Kestrix_HasPixels(src) || left < 0 || top < 0) return FALSE;
  const unsigned sw = Kestrix_GetWidth(src), sh = Kestrix_GetHeight(src);
  // 64-bit sums: a position near INT_MAX must not wrap into range.
  if (int64_t(left) + sw > Kestrix_GetWidth(dst) || int64_t(top) + sh > Kestrix_GetHeight(dst)) return FALSE;
  const KESTRIX_TYPE type = Kestrix_GetImageType(dst);
  if (Kestrix_GetImageType(src) != type) return FALSE;
  try {
    if (type != KXT_BITMAP) {
      // Neither conversion nor blending happens for these types, so alpha has no effect. The
      // length comes from the source line, while the left offset is scaled by the destination's
      // pixel size.
      const unsigned line = Kestrix_GetLine(src), bytes = Kestrix_GetBPP(dst) / 8;
      for (unsigned y = 0; y < sh; ++y)
        std::memcpy(pictureRow(dst, int64_t(top) + y) + size_t(left) * bytes, pictureRow(src, y), line);
      return TRUE;
    }
    bool failed = false;
    BitmapPtr converted = convertForPaste(src, dst, &failed);
    if (failed) return FALSE;
    return pasteStandard(dst, converted ? converted.get() : src, unsigned(left), unsigned(top), alpha) ? TRUE : FALSE;
  }
  KX_CATCH_ALL(FALSE)
}

// The background is chosen in a fixed order: the file's own colour if requested and present, then
// app_bkcolor, then bg, then a checkerboard. A single colour therefore wins over bg, yet an
// unsuitable bg still makes the call fail.
KXBITMAP *Kestrix_Composite(KXBITMAP *fg, BOOL use_file_bkg, RGBQUAD *app_bkcolor, KXBITMAP *bg) {
  if (!Kestrix_HasPixels(fg)) return nullptr;
  const unsigned bpp = Kestrix_GetBPP(fg);
  // 32-bit float or integer samples are no blue-green-red-alpha bytes.
  if (Kestrix_GetImageType(fg) != KXT_BITMAP || (bpp != 8 && bpp != 32)) return nullptr;
  const unsigned w = Kestrix_GetWidth(fg), h = Kestrix_GetHeight(fg);
  if (bg && (!Kestrix_HasPixels(bg) || Kestrix_GetImageType(bg) != KXT_BITMAP || Kestrix_GetBPP(bg) != 24 ||
             Kestrix_GetWidth(bg) != w || Kestrix_GetHeight(bg) != h))
    return nullptr;
  try {
    BitmapPtr out(Kestrix_Allocate(int(w), int(h), 24, 0xFF0000, 0x00FF00, 0x0000FF));
    if (!out) return nullptr;

    RGBQUAD single;
    bool haveSingle = false;
    if (use_file_bkg && Kestrix_GetBackgroundColor(fg, &single)) {
      haveSingle = true;
    } else if (app_bkcolor) {
      single = *app_bkcolor;
      haveSingle = true;
    }

    const RGBQUAD *pal = Kestrix_GetPalette(fg);
    // Indices past the table's end are opaque, as everywhere else.
    BYTE alphaOf[256];
    std::memset(alphaOf, 255, sizeof alphaOf);
    if (bpp == 8 && Kestrix_IsTransparent(fg)) {
      // The cap keeps a longer table from writing past the 256 entries of alphaOf.
      const unsigned count = std::min(Kestrix_GetTransparencyCount(fg), 256u);
      std::memcpy(alphaOf, Kestrix_GetTransparencyTable(fg), count);
    }

    for (unsigned y = 0; y < h; ++y) {
      const BYTE *f = Kestrix_GetScanLine(fg, int(y));
      const BYTE *b = bg ? Kestrix_GetScanLine(bg, int(y)) : nullptr;
      BYTE *d = Kestrix_GetScanLine(out.get(), int(y));
      for (unsigned x = 0; x < w; ++x, d += 3) {
        BYTE fc[3], a;
        if (bpp == 8) {
          const RGBQUAD &c = pal[f[x]];
          fc[0] = c.rgbBlue, fc[1] = c.rgbGreen, fc[2] = c.rgbRed;
          a = alphaOf[f[x]];
        } else {
          const BYTE *p = f + 4 * size_t(x);
          fc[0] = p[0], fc[1] = p[1], fc[2] = p[2];
          a = p[3];
        }
        BYTE bc[3];
        if (haveSingle) {
          bc[0] = single.rgbBlue, bc[1] = single.rgbGreen, bc[2] = single.rgbRed;
        } else if (b) {
          bc[0] = b[3 * x], bc[1] = b[3 * x + 1], bc[2] = b[3 * x + 2];
        } else {
          // Squares of 8 by 8 pixels: x = 8, y = 0 gives grey 192, while x = 8, y = 8 cancels out
          // and gives white.
          bc[0] = bc[1] = bc[2] = ((x ^ y) & 8) ? 192 : 255;
        }
        for (int c = 0; c < 3; ++c) {
          // The two ends are copied exactly because the shift divides by 256: an opaque 255 would
          // otherwise come out as 254.
          if (a == 0) d[c] = bc[c];
          else if (a == 255) d[c] = fc[c];
          else d[c] = static_cast<BYTE>((bc[c] * (255 - a) + fc[c] * a) >> 8);
        }
      }
    }
    if (!Kestrix_CloneMetadata(out.get(), fg)) return nullptr;
    return out.release();
  }
  KX_CATCH_ALL(nullptr)
}

// Works in place and leaves no mark on the bitmap, so a second call scales partly transparent
// pixels again.
BOOL Kestrix_PreMultiplyWithAlpha(KXBITMAP *dib) {
  if (!Kestrix_HasPixels(dib) || Kestrix_GetImageType(dib) != KXT_BITMAP || Kestrix_GetBPP(dib) != 32) return FALSE;
  const unsigned w = Kestrix_GetWidth(dib), h = Kestrix_GetHeight(dib);
  for (unsigned y = 0; y < h; ++y) {
    BYTE *p = Kestrix_GetScanLine(dib, int(y));
    for (unsigned x = 0; x < w; ++x, p += 4) {
      const unsigned a = p[KX_RGBA_ALPHA];
      if (a == 255) continue;
      // Adding 127 rounds to nearest: 201 at alpha 128 is (25728 + 127) / 255 = 101, where plain
      // division gives 100. Alpha itself is not changed.
      for (int c = 0; c < 3; ++c) p[c] = a == 0 ? 0 : static_cast<BYTE>((p[c] * a + 127) / 255);
    }
  }
  return TRUE;
}

}  // extern "C"
