// Pixel addressing of standard bitmaps and colour-model classification.
#include "core/Bitmap.h"

#include <cstdint>
#include <cstring>

namespace {

// Shared gate of the four pixel accessors: null for a missing or header-only bitmap, for a type
// other than KXT_BITMAP, or for a position outside the image. Callers can then index the row by x
// without further range checks.
BYTE *pixelRowOf(KXBITMAP *dib, unsigned x, unsigned y) {
  if (!dib || !Kestrix_HasPixels(dib) || Kestrix_GetImageType(dib) != KXT_BITMAP) return nullptr;
  if (x >= Kestrix_GetWidth(dib) || y >= Kestrix_GetHeight(dib)) return nullptr;
  return Kestrix_GetScanLine(dib, static_cast<int>(y));
}

bool isGrey(const RGBQUAD &c) { return c.rgbRed == c.rgbGreen && c.rgbGreen == c.rgbBlue; }

}  // namespace

extern "C" {

BYTE *Kestrix_GetBits(KXBITMAP *dib) {
  if (!dib || !Kestrix_HasPixels(dib)) return nullptr;
  // The pixels follow the info header and the palette in one block, so their address depends on
  // the number of colours used.
  uintptr_t p = reinterpret_cast<uintptr_t>(Kestrix_GetInfoHeader(dib)) + sizeof(BITMAPINFOHEADER) +
                sizeof(RGBQUAD) * Kestrix_GetColorsUsed(dib);
  // Rounds up to the next multiple and leaves an aligned address alone. With an alignment of 16,
  // 1064 becomes 1072 and 1072 stays.
  p = (p + KXBITMAP_ALIGNMENT - 1) / KXBITMAP_ALIGNMENT * KXBITMAP_ALIGNMENT;
  return reinterpret_cast<BYTE *>(p);
}

BYTE *Kestrix_GetScanLine(KXBITMAP *dib, int scanline) {
  BYTE *bits = Kestrix_GetBits(dib);
  if (!bits) return nullptr;
  // The scanline is not checked against the height, so the caller keeps it in range. The cast
  // makes the product signed and pointer-sized.
  return bits + static_cast<ptrdiff_t>(scanline) * Kestrix_GetPitch(dib);
}

BOOL Kestrix_GetPixelIndex(KXBITMAP *dib, unsigned x, unsigned y, BYTE *value) {
  BYTE *row = pixelRowOf(dib, x, y);
  if (!row || !value) return FALSE;
  switch (Kestrix_GetBPP(dib)) {
    // The leftmost pixel is the top bit: x = 10 reads byte 1 with mask 0x20.
    case 1: *value = (row[x >> 3] & (0x80 >> (x & 7))) ? 1 : 0; return TRUE;
    // An even x takes the high nibble, an odd one the low: x = 5 is the low half of byte 2.
    case 4: *value = (x & 1) ? (row[x >> 1] & 0x0F) : (row[x >> 1] >> 4); return TRUE;
    case 8: *value = row[x]; return TRUE;
    default: return FALSE;
  }
}

BOOL Kestrix_SetPixelIndex(KXBITMAP *dib, unsigned x, unsigned y, BYTE *value) {
  BYTE *row = pixelRowOf(dib, x, y);
  if (!row || !value) return FALSE;
  switch (Kestrix_GetBPP(dib)) {
    case 1:
      // Any nonzero value sets the bit; the other seven pixels in the byte are kept.
      if (*value) row[x >> 3] |= static_cast<BYTE>(0x80 >> (x & 7));
      else row[x >> 3] &= static_cast<BYTE>(~(0x80 >> (x & 7)));
      return TRUE;
    case 4: {
      BYTE &b = row[x >> 1];
      // Only the low four bits are stored, so 0x1F becomes 0x0F and cannot spill into the
      // neighbouring pixel.
      BYTE v = *value & 0x0F;
      b = (x & 1) ? static_cast<BYTE>((b & 0xF0) | v) : static_cast<BYTE>((b & 0x0F) | (v << 4));
      return TRUE;
    }
    case 8: row[x] = *value; return TRUE;
    default: return FALSE;
  }
}

BOOL Kestrix_GetPixelColor(KXBITMAP *dib, unsigned x, unsigned y, RGBQUAD *value) {
  BYTE *row = pixelRowOf(dib, x, y);
  if (!row || !value) return FALSE;
  switch (Kestrix_GetBPP(dib)) {
    case 16: {
      // Built from single bytes, low byte first, so the result does not depend on the machine's
      // byte order.
      WORD w = static_cast<WORD>(row[2 * x] | (row[2 * x + 1] << 8));
      // Scales 0..31 to 0..255 and rounds down: 31 gives 255, 16 gives 131.
      value->rgbBlue = static_cast<BYTE>((w & 0x1F) * 255 / 31);
      // The masks decide whether green has six bits, with red starting at bit 11, or five bits,
      // with red starting at bit 10.
      if (hasMasks565(dib)) {
        value->rgbGreen = static_cast<BYTE>(((w >> 5) & 0x3F) * 255 / 63);
        value->rgbRed = static_cast<BYTE>((w >> 11) * 255 / 31);
      } else {
        value->rgbGreen = static_cast<BYTE>(((w >> 5) & 0x1F) * 255 / 31);
        value->rgbRed = static_cast<BYTE>(((w >> 10) & 0x1F) * 255 / 31);
      }
      value->rgbReserved = 0;
      return TRUE;
    }
    case 24:
      value->rgbBlue = row[3 * x];
      value->rgbGreen = row[3 * x + 1];
      value->rgbRed = row[3 * x + 2];
      value->rgbReserved = 0;
      return TRUE;
    // All four bytes are copied, so rgbReserved carries the fourth channel here instead of 0.
    case 32: std::memcpy(value, row + 4 * x, 4); return TRUE;
    default: return FALSE;
  }
}

BOOL Kestrix_SetPixelColor(KXBITMAP *dib, unsigned x, unsigned y, RGBQUAD *value) {
  BYTE *row = pixelRowOf(dib, x, y);
  if (!row || !value) return FALSE;
  switch (Kestrix_GetBPP(dib)) {
    case 16: {
      // The packing needs the bitmap as well as the colour. The word is then stored low byte
      // first, as Kestrix_GetPixelColor reads it.
      const WORD w = packColour16(dib, *value);
      row[2 * x] = static_cast<BYTE>(w);
      row[2 * x + 1] = static_cast<BYTE>(w >> 8);
      return TRUE;
    }
    case 24:
      row[3 * x] = value->rgbBlue;
      row[3 * x + 1] = value->rgbGreen;
      row[3 * x + 2] = value->rgbRed;
      return TRUE;
    case 32: std::memcpy(row + 4 * x, value, 4); return TRUE;
    default: return FALSE;
  }
}

// Decides by image type first; only standard bitmaps go on to the palette or pixel tests. A null
// bitmap or an unlisted type answers KXC_MINISBLACK.
KESTRIX_COLOR_TYPE Kestrix_GetColorType(KXBITMAP *dib) {
  if (!dib) return KXC_MINISBLACK;
  switch (Kestrix_GetImageType(dib)) {
    case KXT_BITMAP: break;
    case KXT_RGB16: case KXT_RGBF: return KXC_RGB;
    case KXT_RGBA16: case KXT_RGBAF: return KXC_RGBALPHA;
    default: return KXC_MINISBLACK;
  }
  const RGBQUAD *pal = Kestrix_GetPalette(dib);
  switch (Kestrix_GetBPP(dib)) {
    case 1: {
      auto is = [](const RGBQUAD &c, BYTE v) { return c.rgbRed == v && c.rgbGreen == v && c.rgbBlue == v; };
      // Only exact black and white pairs count as greyscale; two other greys make a palette image.
      if (is(pal[0], 0) && is(pal[1], 255)) return KXC_MINISBLACK;
      if (is(pal[0], 255) && is(pal[1], 0)) return KXC_MINISWHITE;
      return KXC_PALETTE;
    }
    case 4:
    case 8: {
      unsigned n = Kestrix_GetColorsUsed(dib);
      if (n == 0) return KXC_MINISBLACK;
      bool descendingSeen = false;
      for (unsigned i = 0; i < n; ++i) {
        if (!isGrey(pal[i])) return KXC_PALETTE;
        unsigned v = pal[i].rgbRed;
        if (v == i) continue;
        // In a reversed ramp entry i holds n - 1 - i: with 256 colours, entry 0 is 255 and entry
        // 255 is 0. A grey that fits neither this nor its own index makes the image KXC_PALETTE.
        if (v == n - 1 - i) {
          descendingSeen = true;
          continue;
        }
        return KXC_PALETTE;
      }
      return descendingSeen ? KXC_MINISWHITE : KXC_MINISBLACK;
    }
    case 16:
    case 24: return KXC_RGB;
    case 32: {
      // Tested before the pixels, because in CMYK data the fourth byte is ink, not alpha.
      if (Kestrix_GetICCProfile(dib)->flags & KXICC_COLOR_IS_CMYK) return KXC_CMYK;
      // A header-only bitmap has no alpha to look at.
      if (!Kestrix_HasPixels(dib)) return KXC_RGB;
      unsigned w = Kestrix_GetWidth(dib), h = Kestrix_GetHeight(dib);
      if (w == 0) return KXC_RGB;  // no pixels, however many empty rows
      for (unsigned y = 0; y < h; ++y) {
        const BYTE *row = Kestrix_GetScanLine(dib, static_cast<int>(y));
        for (unsigned x = 0; x < w; ++x) {
          // One pixel that is not fully opaque settles it. An opaque image is scanned to its end,
          // so this call can cost a full pass.
          if (row[4 * x + KX_RGBA_ALPHA] != 255) return KXC_RGBALPHA;
        }
      }
      return KXC_RGB;
    }
    default: return KXC_MINISBLACK;
  }
}

BOOL Kestrix_IsTransparent(KXBITMAP *dib) {
  if (!dib) return FALSE;
  switch (Kestrix_GetImageType(dib)) {
    case KXT_BITMAP:
      // Goes through the colour type, so CMYK and fully opaque 32-bit images answer FALSE.
      if (Kestrix_GetBPP(dib) == 32) return Kestrix_GetColorType(dib) == KXC_RGBALPHA;
      return bitmapHeader(dib)->transparentFlag;
    // These types count as transparent by their layout alone; their alpha values are not examined.
    case KXT_RGBA16:
    case KXT_RGBAF: return TRUE;
    default: return FALSE;
  }
}

}  // extern "C"
