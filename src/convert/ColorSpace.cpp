// In-place colour-space repairs for decoded pixels (CMYK, CIELab, BGR/RGB)
// and the alpha-free copy codecs write from.
#include "convert/ColorSpace.h"

#include <cmath>
#include <cstdint>
#include <utility>

namespace {

// Where the samples of one pixel sit, for the layouts the repairs accept.
struct SampleLayout {
  unsigned samples;  // 3 or 4 per pixel
  bool wide;         // 16-bit samples, red first; else bytes, blue first
  unsigned max;
};

bool layoutOf(KXBITMAP *dib, SampleLayout *layout) {
  if (!dib || !Kestrix_HasPixels(dib)) return false;
  switch (Kestrix_GetImageType(dib)) {
    case KXT_RGB16: *layout = {3, true, 65535}; return true;
    case KXT_RGBA16: *layout = {4, true, 65535}; return true;
    case KXT_BITMAP:
      if (Kestrix_GetBPP(dib) == 24) { *layout = {3, false, 255}; return true; }
      if (Kestrix_GetBPP(dib) == 32) { *layout = {4, false, 255}; return true; }
      return false;
    default: return false;
  }
}

// Calls fn(s) for every pixel, s holding the pixel's samples widened to 32 bits
// in memory order; what fn leaves in s is stored back.
template <typename Fn>
void forEachPixel(KXBITMAP *dib, const SampleLayout &layout, Fn fn) {
  unsigned width = Kestrix_GetWidth(dib), height = Kestrix_GetHeight(dib);
  uint32_t s[4];
  for (unsigned y = 0; y < height; ++y) {
    BYTE *row = Kestrix_GetScanLine(dib, static_cast<int>(y));
    for (unsigned x = 0; x < width; ++x) {
      if (layout.wide) {
        WORD *p = reinterpret_cast<WORD *>(row) + size_t(x) * layout.samples;
        for (unsigned i = 0; i < layout.samples; ++i) s[i] = p[i];
        fn(s);
        for (unsigned i = 0; i < layout.samples; ++i) p[i] = static_cast<WORD>(s[i]);
      } else {
        BYTE *p = row + size_t(x) * layout.samples;
        for (unsigned i = 0; i < layout.samples; ++i) s[i] = p[i];
        fn(s);
        for (unsigned i = 0; i < layout.samples; ++i) p[i] = static_cast<BYTE>(s[i]);
      }
    }
  }
}

// Memory positions of red, green and blue within a pixel.
struct ChannelSlots {
  unsigned red, green, blue;
};
ChannelSlots slotsOf(const SampleLayout &layout) {
  if (layout.wide) return {0, 1, 2};
  return {KX_RGBA_RED, KX_RGBA_GREEN, KX_RGBA_BLUE};
}

}  // namespace

BOOL CmykToRgbInPlace(KXBITMAP *dib) {
  SampleLayout layout;
  if (!layoutOf(dib, &layout)) return FALSE;
  const uint32_t max = layout.max;
  const ChannelSlots out = slotsOf(layout);
  const bool hasK = layout.samples == 4;
  forEachPixel(dib, layout, [&](uint32_t *s) {
    uint32_t c = s[0], m = s[1], y = s[2], k = hasK ? s[3] : 0;
    // (max - C) x (max - K) stays below 2^32 for 16-bit samples.
    auto channel = [&](uint32_t v) {
      uint32_t r = (max - v) * (max - k) / max;
      return r > max ? max : r;
    };
    uint32_t red = channel(c), green = channel(m), blue = channel(y);
    s[out.red] = red;
    s[out.green] = green;
    s[out.blue] = blue;
    if (hasK) s[3] = max;
  });
  return TRUE;
}

void LabToXyz(float L, float a, float b, float *X, float *Y, float *Z) {
  float fy = (L + 16.0f) / 116.0f;
  float fx = a / 500.0f + fy;
  float fz = fy - b / 200.0f;
  auto inverse = [](float f) {
    float cube = f * f * f;
    return cube > 0.008856f ? cube : (f - 0.13793103f) / 7.787f;
  };
  *X = inverse(fx) * 95.047f;
  *Y = inverse(fy) * 100.0f;
  *Z = inverse(fz) * 108.883f;
}

void XyzToRgb(float X, float Y, float Z, float *r, float *g, float *b) {
  float x = X / 100.0f, y = Y / 100.0f, z = Z / 100.0f;
  auto gamma = [](float c) {
    return c > 0.0031308f ? 1.055f * std::pow(c, 0.41666666f) - 0.055f : 12.92f * c;
  };
  *r = gamma(3.2406f * x - 1.5372f * y - 0.4986f * z);
  *g = gamma(-0.9689f * x + 1.8758f * y + 0.0415f * z);
  *b = gamma(0.0557f * x - 0.2040f * y + 1.0570f * z);
}

BOOL LabToRgbInPlace(KXBITMAP *dib) {
  SampleLayout layout;
  if (!layoutOf(dib, &layout)) return FALSE;
  // Samples scale to L 0..100 and a, b -128..128.
  const float lScale = layout.wide ? 0.0015259022f : 0.39215687f;
  const float abScale = layout.wide ? 0.0039063096f : 1.0039216f;
  const float max = static_cast<float>(layout.max);
  const ChannelSlots out = slotsOf(layout);
  forEachPixel(dib, layout, [&](uint32_t *s) {
    float X, Y, Z, r, g, b;
    LabToXyz(s[0] * lScale, s[1] * abScale - 128.0f, s[2] * abScale - 128.0f, &X, &Y, &Z);
    XyzToRgb(X, Y, Z, &r, &g, &b);
    auto store = [&](float v) {
      v *= max;
      if (!(v > 0.0f)) return uint32_t(0);  // also NaN
      return v >= max ? layout.max : static_cast<uint32_t>(v);
    };
    uint32_t red = store(r), green = store(g), blue = store(b);
    s[out.red] = red;
    s[out.green] = green;
    s[out.blue] = blue;
  });
  return TRUE;
}

BOOL SwapRedBlueInPlace(KXBITMAP *dib) {
  SampleLayout layout;
  if (!layoutOf(dib, &layout) || layout.wide) return FALSE;
  forEachPixel(dib, layout, [](uint32_t *s) { std::swap(s[0], s[2]); });
  return TRUE;
}

KXBITMAP *CopyWithoutAlpha(KXBITMAP *dib) {
  if (!dib || !Kestrix_HasPixels(dib)) return nullptr;
  switch (Kestrix_GetImageType(dib)) {
    case KXT_RGBA16: return Kestrix_ConvertToRGB16(dib);
    case KXT_RGBAF: return Kestrix_ConvertToRGBF(dib);
    case KXT_BITMAP: return Kestrix_GetBPP(dib) == 32 ? Kestrix_ConvertTo24Bits(dib) : nullptr;
    default: return nullptr;
  }
}
