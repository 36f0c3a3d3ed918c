// Float working images of the tone-mapping operators: owned bitmaps with row access.
#pragma once

#include "Kestrix.h"
#include "core/Bitmap.h"

#include <algorithm>
#include <cstddef>

namespace tonemap {

inline float *row(KXBITMAP *dib, unsigned y) {
  return reinterpret_cast<float *>(Kestrix_GetScanLine(dib, static_cast<int>(y)));
}

// A new FLOAT image; pixels uninitialised unless zero is asked for.
inline BitmapPtr newFloat(unsigned w, unsigned h, bool zero = false) {
  return BitmapPtr(allocateBitmap(FALSE, KXT_FLOAT, int(w), int(h), 32, 0, 0, 0, zero));
}

// Rescales every pixel to 0..1 by the image's extremes; values at or below 0
// become 1e-6 and above 1 become 1. A constant image is left as it is.
inline void normalise(KXBITMAP *dib) {
  const unsigned w = Kestrix_GetWidth(dib), h = Kestrix_GetHeight(dib);
  float lo = 0, hi = 0;
  bool first = true;
  for (unsigned y = 0; y < h; ++y) {
    const float *p = row(dib, y);
    for (unsigned x = 0; x < w; ++x) {
      if (first) {
        lo = hi = p[x];
        first = false;
      }
      lo = std::min(lo, p[x]);
      hi = std::max(hi, p[x]);
    }
  }
  if (first || lo == hi) return;
  const float range = hi - lo;
  for (unsigned y = 0; y < h; ++y) {
    float *p = row(dib, y);
    for (unsigned x = 0; x < w; ++x) {
      float v = (p[x] - lo) / range;
      p[x] = v <= 0 ? 1e-6f : v > 1 ? 1.0f : v;
    }
  }
}

}  // namespace tonemap
