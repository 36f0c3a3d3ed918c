// Extraction and insertion of one channel: red, green, blue and alpha of the
// colour layouts, real, imaginary, magnitude and phase of complex pixels.
#include "Kestrix.h"
#include "core/Bitmap.h"

#include <cmath>
#include <cstring>

namespace {

// Where a channel sits in a multi-channel layout, and the single-channel
// layout it travels in.
struct ChannelSlot {
  KESTRIX_TYPE planeType;
  unsigned planeBpp;
  unsigned pixelBytes;   // of the multi-channel pixel
  unsigned sampleBytes;  // of one channel
  unsigned offset;       // byte offset of the channel inside the pixel
};

// False for a layout without channels, or a channel the layout lacks.
bool findSlot(KXBITMAP *dib, KESTRIX_COLOR_CHANNEL channel, ChannelSlot *slot) {
  const KESTRIX_TYPE type = Kestrix_GetImageType(dib);
  const unsigned bpp = Kestrix_GetBPP(dib);
  unsigned index;  // position in red-green-blue-alpha order
  switch (channel) {
    case KXCC_RED: index = 0; break;
    case KXCC_GREEN: index = 1; break;
    case KXCC_BLUE: index = 2; break;
    case KXCC_ALPHA: index = 3; break;
    default: return false;
  }
  bool hasAlpha;
  switch (type) {
    case KXT_BITMAP:
      if (bpp != 24 && bpp != 32) return false;
      hasAlpha = bpp == 32;
      *slot = {KXT_BITMAP, 8, bpp / 8, 1, 0};
      // Standard pixels are blue, green, red, alpha in memory.
      slot->offset = index == 3 ? KX_RGBA_ALPHA : index == 0 ? KX_RGBA_RED : index == 1 ? KX_RGBA_GREEN : KX_RGBA_BLUE;
      break;
    case KXT_RGB16: case KXT_RGBA16:
      hasAlpha = type == KXT_RGBA16;
      *slot = {KXT_UINT16, 16, hasAlpha ? 8u : 6u, 2, 2 * index};
      break;
    case KXT_RGBF: case KXT_RGBAF:
      hasAlpha = type == KXT_RGBAF;
      *slot = {KXT_FLOAT, 32, hasAlpha ? 16u : 12u, 4, 4 * index};
      break;
    default: return false;
  }
  return index < 3 || hasAlpha;
}

bool sameSize(KXBITMAP *a, KXBITMAP *b) {
  return Kestrix_GetWidth(a) == Kestrix_GetWidth(b) && Kestrix_GetHeight(a) == Kestrix_GetHeight(b);
}

}  // namespace

extern "C" {

KXBITMAP *Kestrix_GetChannel(KXBITMAP *dib, KESTRIX_COLOR_CHANNEL channel) {
  if (!Kestrix_HasPixels(dib)) return nullptr;
  ChannelSlot slot;
  if (!findSlot(dib, channel, &slot)) return nullptr;
  const unsigned w = Kestrix_GetWidth(dib), h = Kestrix_GetHeight(dib);
  // The 8-bit plane comes with the grey palette of a new bitmap.
  BitmapPtr plane(Kestrix_AllocateT(slot.planeType, static_cast<int>(w), static_cast<int>(h),
                                    static_cast<int>(slot.planeBpp), 0, 0, 0));
  if (!plane) return nullptr;
  for (unsigned y = 0; y < h; ++y) {
    const BYTE *s = Kestrix_GetScanLine(dib, static_cast<int>(y)) + slot.offset;
    BYTE *d = Kestrix_GetScanLine(plane.get(), static_cast<int>(y));
    for (unsigned x = 0; x < w; ++x, s += slot.pixelBytes, d += slot.sampleBytes)
      std::memcpy(d, s, slot.sampleBytes);
  }
  if (!Kestrix_CloneMetadata(plane.get(), dib)) return nullptr;
  return plane.release();
}

BOOL Kestrix_SetChannel(KXBITMAP *dst, KXBITMAP *src, KESTRIX_COLOR_CHANNEL channel) {
  if (!Kestrix_HasPixels(dst) || !Kestrix_HasPixels(src) || !sameSize(dst, src)) return FALSE;
  const KESTRIX_COLOR_TYPE dstColor = Kestrix_GetColorType(dst);
  if ((dstColor != KXC_RGB && dstColor != KXC_RGBALPHA) || Kestrix_GetColorType(src) != KXC_MINISBLACK)
    return FALSE;
  ChannelSlot slot;
  if (!findSlot(dst, channel, &slot)) return FALSE;
  if (Kestrix_GetImageType(src) != slot.planeType || Kestrix_GetBPP(src) != slot.planeBpp) return FALSE;
  const unsigned w = Kestrix_GetWidth(dst), h = Kestrix_GetHeight(dst);
  for (unsigned y = 0; y < h; ++y) {
    const BYTE *s = Kestrix_GetScanLine(src, static_cast<int>(y));
    BYTE *d = Kestrix_GetScanLine(dst, static_cast<int>(y)) + slot.offset;
    for (unsigned x = 0; x < w; ++x, d += slot.pixelBytes, s += slot.sampleBytes)
      std::memcpy(d, s, slot.sampleBytes);
  }
  return TRUE;
}

KXBITMAP *Kestrix_GetComplexChannel(KXBITMAP *dib, KESTRIX_COLOR_CHANNEL channel) {
  if (!Kestrix_HasPixels(dib) || Kestrix_GetImageType(dib) != KXT_COMPLEX) return nullptr;
  // Any other channel has no meaning for complex pixels.
  if (channel != KXCC_REAL && channel != KXCC_IMAG && channel != KXCC_MAG && channel != KXCC_PHASE)
    return nullptr;
  const unsigned w = Kestrix_GetWidth(dib), h = Kestrix_GetHeight(dib);
  BitmapPtr plane(Kestrix_AllocateT(KXT_DOUBLE, static_cast<int>(w), static_cast<int>(h), 64, 0, 0, 0));
  if (!plane) return nullptr;
  for (unsigned y = 0; y < h; ++y) {
    const KXCOMPLEX *s = reinterpret_cast<const KXCOMPLEX *>(Kestrix_GetScanLine(dib, static_cast<int>(y)));
    double *d = reinterpret_cast<double *>(Kestrix_GetScanLine(plane.get(), static_cast<int>(y)));
    for (unsigned x = 0; x < w; ++x) {
      const double re = s[x].r, im = s[x].i;
      switch (channel) {
        case KXCC_REAL: d[x] = re; break;
        case KXCC_IMAG: d[x] = im; break;
        case KXCC_MAG: d[x] = std::sqrt(re * re + im * im); break;
        default: d[x] = (re == 0 && im == 0) ? 0 : std::atan2(im, re); break;
      }
    }
  }
  if (!Kestrix_CloneMetadata(plane.get(), dib)) return nullptr;
  return plane.release();
}

BOOL Kestrix_SetComplexChannel(KXBITMAP *dst, KXBITMAP *src, KESTRIX_COLOR_CHANNEL channel) {
  if (!Kestrix_HasPixels(dst) || !Kestrix_HasPixels(src) || Kestrix_GetImageType(dst) != KXT_COMPLEX ||
      Kestrix_GetImageType(src) != KXT_DOUBLE || !sameSize(dst, src))
    return FALSE;
  if (channel != KXCC_REAL && channel != KXCC_IMAG) return TRUE;  // magnitude and phase are derived
  const unsigned w = Kestrix_GetWidth(dst), h = Kestrix_GetHeight(dst);
  for (unsigned y = 0; y < h; ++y) {
    const double *s = reinterpret_cast<const double *>(Kestrix_GetScanLine(src, static_cast<int>(y)));
    KXCOMPLEX *d = reinterpret_cast<KXCOMPLEX *>(Kestrix_GetScanLine(dst, static_cast<int>(y)));
    for (unsigned x = 0; x < w; ++x) (channel == KXCC_REAL ? d[x].r : d[x].i) = s[x];
  }
  return TRUE;
}

}  // extern "C"
