// Tone mapping: adaptive logarithmic (Drago), photoreceptor (Reinhard) and
// gradient-domain (Fattal) operators from any RGBF-convertible bitmap to 24 bits.
#include "Kestrix.h"
#include "core/Bitmap.h"
#include "tonemap/FloatImage.h"
#include "tonemap/GradientDomain.h"

#include <cmath>
#include <limits>

namespace {

using tonemap::row;

// Turns bitmaps with a wide brightness range into 24-bit ones through three operators that share
// one frame: toRgbf makes a float working copy, the operator rewrites that copy in place, and
// finish clamps it to bytes and carries the metadata over. Drago works on luminance, going through
// rgbToYxy and back, while Reinhard and Fattal stay in RGB and read a separate plane from
// luminanceOf. Kestrix_ToneMapping picks the operator and fills in defaults. A null or pixel-less
// source, or a failed allocation, ends in a null result.
struct Rgbf {
  float r, g, b;
};

Rgbf *rgbRow(KXBITMAP *dib, unsigned y) {
  return reinterpret_cast<Rgbf *>(Kestrix_GetScanLine(dib, static_cast<int>(y)));
}

template <typename F>
void forEachPixel(KXBITMAP *rgbf, F f) {
  const unsigned w = Kestrix_GetWidth(rgbf), h = Kestrix_GetHeight(rgbf);
  for (unsigned y = 0; y < h; ++y) {
    Rgbf *p = rgbRow(rgbf, y);
    for (unsigned x = 0; x < w; ++x) f(p[x]);
  }
}

// Reuses the three floats: afterwards r holds luminance Y, and g and b hold the chromaticities x
// and y. White (1, 1, 1) becomes about (1, 0.3127, 0.3290). Until yxyToRgb has run, the bitmap
// must not be read as RGB.
void rgbToYxy(KXBITMAP *rgbf) {
  forEachPixel(rgbf, [](Rgbf &p) {
    const float X = 0.4123908f * p.r + 0.3575843f * p.g + 0.18048078f * p.b;
    const float Y = 0.21263902f * p.r + 0.7151686f * p.g + 0.07219231f * p.b;
    const float Z = 0.019330818f * p.r + 0.11919472f * p.g + 0.95053214f * p.b;
    const float W = X + Y + Z;
    if (W > 0) {
      p = {Y, X / W, Y / W};
    } else {
      p = {0, 0, 0};
    }
  });
}

void yxyToRgb(KXBITMAP *rgbf) {
  const float eps = 1e-6f;
  forEachPixel(rgbf, [eps](Rgbf &p) {
    const float Y = p.r, x = p.g, y = p.b;
    float X, Z;
    // Both divisions below need x and y clear of zero; black pixels, stored as (0, 0, 0) by
    // rgbToYxy, take the other branch.
    if (Y > eps && x > eps && y > eps) {
      X = x * Y / y;
      // X / x restores the sum X + Y + Z, so subtracting X and Y leaves Z.
      Z = X / x - X - Y;
    } else {
      X = Z = eps;
    }
    p.r = 3.24097f * X - 1.5373831f * Y - 0.49861076f * Z;
    p.g = -0.9692437f * X + 1.8759677f * Y + 0.04155508f * Z;
    p.b = 0.055630025f * X - 0.20397687f * Y + 1.0569715f * Z;
  });
}

BitmapPtr luminanceOf(KXBITMAP *rgbf) {
  const unsigned w = Kestrix_GetWidth(rgbf), h = Kestrix_GetHeight(rgbf);
  BitmapPtr lum = tonemap::newFloat(w, h);
  if (!lum) return nullptr;
  for (unsigned y = 0; y < h; ++y) {
    const Rgbf *src = rgbRow(rgbf, y);
    float *dst = row(lum.get(), y);
    for (unsigned x = 0; x < w; ++x) {
      const float v = 0.2126f * src[x].r + 0.7152f * src[x].g + 0.0722f * src[x].b;
      dst[x] = v > 0 ? v : 0;  // NaN compares false and stores 0 too
    }
  }
  return lum;
}

struct LumStats {
  float max, min, mean, logAverage;
};

// Statistics over a channel visited by `each` (called with a per-value sink).
template <typename Each>
LumStats statistics(float maxStart, Each each) {
  // The minimum starts at the largest float so that the first value replaces it; with no values at
  // all it is reset to 0 below.
  LumStats s{maxStart, std::numeric_limits<float>::max(), 0, 0};
  double sum = 0, logSum = 0;
  uint64_t count = 0;
  each([&](float Y) {
    if (Y > s.max) s.max = Y;
    if (Y < s.min) s.min = Y;
    sum += Y;
    // The small offset keeps the logarithm finite for black pixels. The exponential of the mean
    // log is the geometric mean, which a few very bright pixels move far less than the plain mean.
    logSum += std::log(double(Y + 2.3e-5f));
    ++count;
  });
  if (count) {
    s.mean = float(sum / double(count));
    s.logAverage = float(std::exp(logSum / double(count)));
  } else {
    s.min = 0;
  }
  return s;
}

// Rounds to the nearest byte, so 0.5 gives int(127.5 + 0.5) = 128.
BYTE clampTo8(float v) {
  if (v > 1) return 255;
  if (!(v >= 0)) return 0;  // negative or NaN
  return static_cast<BYTE>(static_cast<int>(v * 255 + 0.5f));
}

BitmapPtr clampTo24(KXBITMAP *rgbf) {
  const unsigned w = Kestrix_GetWidth(rgbf), h = Kestrix_GetHeight(rgbf);
  BitmapPtr out(allocateBitmap(FALSE, KXT_BITMAP, int(w), int(h), 24, 0xFF0000, 0x00FF00, 0x0000FF, true));
  if (!out) return nullptr;
  for (unsigned y = 0; y < h; ++y) {
    const Rgbf *src = rgbRow(rgbf, y);
    BYTE *dst = Kestrix_GetScanLine(out.get(), int(y));
    for (unsigned x = 0; x < w; ++x, dst += 3) {
      dst[KX_RGBA_RED] = clampTo8(src[x].r);
      dst[KX_RGBA_GREEN] = clampTo8(src[x].g);
      dst[KX_RGBA_BLUE] = clampTo8(src[x].b);
    }
  }
  return out;
}

// Metadata comes from the caller's bitmap, not from the working copy. The caller owns the returned
// bitmap.
KXBITMAP *finish(KXBITMAP *source, KXBITMAP *rgbf) {
  BitmapPtr out = clampTo24(rgbf);
  if (out) Kestrix_CloneMetadata(out.get(), source);
  return out.release();
}

BitmapPtr toRgbf(KXBITMAP *dib) {
  if (!dib || !Kestrix_HasPixels(dib)) return nullptr;
  return BitmapPtr(Kestrix_ConvertToRGBF(dib));
}

// Applies the Rec.709 transfer curve, a straight line near black and a power above it, bent to the
// wanted gamma. At g = 2 it is the standard curve with exponent 0.45; at 2.2, d is 1.5, so the
// line ends at 0.012 with slope 6.75 and the exponent is about 0.409.
void applyRec709Gamma(KXBITMAP *rgbf, float g) {
  const double exponent = double(0.45f / g) * 2;
  float start, slope;
  if (g >= 2.1f) {
    const float d = (g - 2) * 7.5f;
    start = 0.018f / d;
    slope = 4.5f * d;
  } else if (g > 1.9f) {
    slope = 4.5f;
    start = 0.018f;
  } else {
    const float d = (2 - g) * 7.5f;
    start = 0.018f * d;
    slope = 4.5f / d;
  }
  auto curve = [&](float v) {
    // Negative values stay on the straight part, so pow never gets a negative base.
    return v <= start ? v * slope : float(1.099f * std::pow(double(v), exponent) - 0.099f);
  };
  forEachPixel(rgbf, [&](Rgbf &p) {
    p.r = curve(p.r);
    p.g = curve(p.g);
    p.b = curve(p.b);
  });
}

}  // namespace

extern "C" {

KXBITMAP *Kestrix_TmoDrago03(KXBITMAP *dib, double gamma, double exposure) {
  try {
    BitmapPtr rgbf = toRgbf(dib);
    if (!rgbf) return nullptr;
    // Exposure counts in stops: 1 doubles the scaled luminance, -1 halves it.
    const float E = float(std::pow(2.0, exposure));
    rgbToYxy(rgbf.get());
    const LumStats s = statistics(0.0f, [&](auto sink) {
      forEachPixel(rgbf.get(), [&](Rgbf &p) { sink(p.r); });
    });
    // Luminance is measured relative to the log average. P and n leave out E, so exposure shifts
    // the result instead of being normalised away.
    const float Ya = s.logAverage, P = s.max / Ya;
    const float n = float(std::log10(double(P + 1)));
    const double b = std::log(double(0.85f)) / double(-0.693147f);
    forEachPixel(rgbf.get(), [&](Rgbf &p) {
      const float Yw = p.r / Ya * E;
      // The logarithm's argument runs from 2 for black to 10 at Yw = P, which compresses bright
      // areas harder than dark ones.
      const double q = std::log(2 + 8 * std::pow(double(Yw / P), b));
      double L;
      // The two fractions approximate ln(1 + Yw) without a log call: at Yw = 1.5 the second gives
      // 0.921 against 0.916.
      if (Yw < 1) {
        L = Yw * (6 + Yw) / (6 + 4 * Yw);
      } else if (Yw < 2) {
        L = Yw * (6 + 0.7662 * Yw) / (5.9897 + 3.7658 * Yw);
      } else {
        L = std::log(1 + double(Yw));
      }
      // With exposure 0 and P of at least 2, the brightest pixel gets ln(1 + P) / ln 10 / log10(1
      // + P) = 1, so the range ends at display white.
      p.r = float(L / q / n);
    });
    yxyToRgb(rgbf.get());
    if (gamma != 1) applyRec709Gamma(rgbf.get(), float(gamma));
    return finish(dib, rgbf.get());
  }
  KX_CATCH_ALL(nullptr)
}

KXBITMAP *Kestrix_TmoReinhard05Ex(KXBITMAP *dib, double intensity, double contrast,
                                  double adaptation, double color_correction) {
  try {
    BitmapPtr rgbf = toRgbf(dib);
    if (!rgbf) return nullptr;
    BitmapPtr lum = luminanceOf(rgbf.get());
    if (!lum) return nullptr;
    const unsigned w = Kestrix_GetWidth(dib), h = Kestrix_GetHeight(dib);
    auto clamp = [](double v, double lo, double hi) { return float(v < lo ? lo : v > hi ? hi : v); };
    const float f = float(std::exp(-double(clamp(intensity, -8, 8))));
    float m = clamp(contrast, 0, 1);
    const float a = clamp(adaptation, 0, 1), c = clamp(color_correction, 0, 1);

    // Skipped statistics stay 0 so that 0 x mean cannot become NaN.
    LumStats s{0, 0, 0, 0};
    bool keyed = true;
    // The statistics are needed to derive a contrast of 0, or when the global mean luminance has a
    // weight above 0 in the loop below.
    if (m == 0 || (a != 1 && c != 1)) {
      s = statistics(-1e20f, [&](auto sink) {
        for (unsigned y = 0; y < h; ++y) {
          const float *p = row(lum.get(), y);
          for (unsigned x = 0; x < w; ++x) sink(p[x]);
        }
      });
      const double lmax = std::log(double(s.max)), lmin = std::log(double(s.min));
      double k = (lmax - double(s.logAverage)) / (lmax - lmin);
      if (k < 0) {
        k = (lmax - std::log(double(s.logAverage))) / (lmax - lmin);
        // A negative k has no real power of 1.4, so m takes a fixed value instead.
        if (k < 0) {
          m = 0.3f;
          keyed = false;
        }
      }
      // Derives the contrast from the key: k = 0.5 gives about 0.57. If a black pixel makes lmin
      // minus infinity, k is 0 and m is 0.3.
      if (keyed && m <= 0) m = float(0.3 + 0.7 * std::pow(k, double(1.4f)));
    }
    float mean[3] = {0, 0, 0};
    if (a != 1 && c != 0) {
      double sum[3] = {0, 0, 0};
      forEachPixel(rgbf.get(), [&](Rgbf &p) {
        sum[0] += p.r;
        sum[1] += p.g;
        sum[2] += p.b;
      });
      for (int i = 0; i < 3; ++i) mean[i] = float(sum[i] / (double(w) * h));
    }
    float largest = -1e6f, smallest = 1e6f;
    const bool simple = a == 1 && c == 0;
    for (unsigned y = 0; y < h; ++y) {
      float *px = reinterpret_cast<float *>(rgbRow(rgbf.get(), y));
      const float *L = row(lum.get(), y);
      for (unsigned x = 0; x < w; ++x) {
        // The simple mapping adapts all three channels to the same value.
        const double adapted = simple ? std::pow(double(f * L[x]), double(m)) : 0;
        for (int i = 0; i < 3; ++i) {
          const double C = px[3 * x + i];
          double I;
          if (simple) {
            I = adapted;
          } else {
            // c blends the pixel's luminance with the channel's own value, and a blends this local
            // level with the picture-wide means.
            const double local = c * C + (1 - c) * L[x];
            const double global = double(c) * mean[i] + (1 - c) * double(s.mean);
            I = std::pow((a * local + (1 - a) * global) * f, double(m));
          }
          const float v = float(C / (C + I));
          px[3 * x + i] = v;
          if (v > largest) largest = v;
          if (v < smallest) smallest = v;
        }
      }
    }
    // A flat result has no range to stretch, and the test avoids dividing by zero.
    if (largest != smallest) {
      const float range = largest - smallest;
      forEachPixel(rgbf.get(), [&](Rgbf &p) {
        p.r = (p.r - smallest) / range;
        p.g = (p.g - smallest) / range;
        p.b = (p.b - smallest) / range;
      });
    }
    // Frees the luminance plane before finish allocates the output, which lowers peak memory.
    lum.reset();
    return finish(dib, rgbf.get());
  }
  KX_CATCH_ALL(nullptr)
}

// Adaptation 1 with colour correction 0 selects the simple mapping, which needs one pow per pixel
// instead of three.
KXBITMAP *Kestrix_TmoReinhard05(KXBITMAP *dib, double intensity, double contrast) {
  return Kestrix_TmoReinhard05Ex(dib, intensity, contrast, 1, 0);
}

KXBITMAP *Kestrix_TmoFattal02(KXBITMAP *dib, double color_saturation, double attenuation) {
  try {
    const double s = color_saturation < 0.4 ? 0.4 : color_saturation > 0.6 ? 0.6 : color_saturation;
    const float beta = float(attenuation < 0.8 ? 0.8 : attenuation > 0.9 ? 0.9 : attenuation);
    BitmapPtr rgbf = toRgbf(dib);
    if (!rgbf) return nullptr;
    BitmapPtr Y = luminanceOf(rgbf.get());
    if (!Y) return nullptr;
    BitmapPtr Yc = tonemap::compressGradients(Y.get(), 0.1f, beta);
    if (!Yc) return nullptr;
    tonemap::normalise(Yc.get());
    const unsigned w = Kestrix_GetWidth(dib), h = Kestrix_GetHeight(dib);
    for (unsigned y = 0; y < h; ++y) {
      float *px = reinterpret_cast<float *>(rgbRow(rgbf.get(), y));
      const float *lum = row(Y.get(), y), *lc = row(Yc.get(), y);
      for (unsigned x = 0; x < w; ++x) {
        for (int i = 0; i < 3; ++i) {
          float &C = px[3 * x + i];
          // Keeps each channel's ratio to the old luminance, softened by s, and applies it to the
          // new one. With C = 0.8, old luminance 0.2, s = 0.5 and new luminance 0.3 the result is
          // 0.3 * 2 = 0.6. Y must therefore still hold the uncompressed values here.
          C = lum[x] > 0 ? float(lc[x] * std::pow(double(C / lum[x]), s)) : 0.0f;
        }
      }
    }
    return finish(dib, rgbf.get());
  }
  KX_CATCH_ALL(nullptr)
}

KXBITMAP *Kestrix_ToneMapping(KXBITMAP *dib, KESTRIX_TMO tmo, double first_param,
                              double second_param) {
  if (!dib || !Kestrix_HasPixels(dib)) return nullptr;
  // Defaults apply only when both parameters are 0. Fattal with 0 and 0.9 passes both on, and the
  // saturation is then raised to 0.4.
  const bool defaults = first_param == 0 && second_param == 0;
  switch (tmo) {
    case KXTMO_DRAGO03:
      return defaults ? Kestrix_TmoDrago03(dib, 2.2, 0)
                      : Kestrix_TmoDrago03(dib, first_param, second_param);
    case KXTMO_REINHARD05:
      // Needs no substitution: intensity 0 is neutral and contrast 0 asks for a derived value.
      return Kestrix_TmoReinhard05(dib, first_param, second_param);
    case KXTMO_FATTAL02:
      return defaults ? Kestrix_TmoFattal02(dib, 0.5, 0.85)
                      : Kestrix_TmoFattal02(dib, first_param, second_param);
    default:
      return nullptr;
  }
}

}  // extern "C"
