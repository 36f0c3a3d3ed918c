// Gradient-domain compression: attenuate large log-luminance gradients over a
// Gaussian pyramid, then reintegrate the attenuated field.
#include "Kestrix.h"
#include "core/Bitmap.h"
#include "tonemap/FloatImage.h"
#include "tonemap/GradientDomain.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tonemap {
namespace {

// Separable (1 4 6 4 1)/16 blur of one line of n >= 4 samples.
void blurLine(const float *p, float *out, unsigned n) {
  // The border formulas are the same kernel with outside samples folded back in. Here p[-1] takes
  // p[1] and p[-2] takes p[2], so 4 + 4 gives the 8 and 1 + 1 the 2. The weights of each formula
  // sum to 16, so a constant line passes through unchanged.
  out[0] = (6 * p[0] + 8 * p[1] + 2 * p[2]) / 16;
  out[1] = (7 * p[1] + 4 * p[0] + 4 * p[2] + p[3]) / 16;
  for (unsigned i = 2; i + 2 < n; ++i) {
    out[i] = (p[i - 2] + 4 * p[i - 1] + 6 * p[i] + 4 * p[i + 1] + p[i + 2]) / 16;
  }
  // At this end the fold repeats the last sample: p[n] takes p[n - 1], raising its weight to 4 + 1
  // = 5.
  out[n - 2] = (6 * p[n - 2] + 4 * p[n - 3] + p[n - 4] + 5 * p[n - 1]) / 16;
  out[n - 1] = (10 * p[n - 1] + 5 * p[n - 2] + p[n - 3]) / 16;
}

// Blurs rows into one image and columns into a second, leaving src untouched. Both sides must be
// at least 4; compressGradients calls it on levels whose sides are 64 or more.
BitmapPtr blur(KXBITMAP *src) {
  const unsigned w = Kestrix_GetWidth(src), h = Kestrix_GetHeight(src);
  BitmapPtr rows = newFloat(w, h), out = newFloat(w, h);
  if (!rows || !out) return nullptr;
  for (unsigned y = 0; y < h; ++y) blurLine(row(src, y), row(rows.get(), y), w);
  // Columns a whole row at a time: the same sums as blurLine, in the same order.
  std::vector<const float *> r(h);
  for (unsigned y = 0; y < h; ++y) r[y] = row(rows.get(), y);
  for (unsigned y = 0; y < h; ++y) {
    float *q = row(out.get(), y);
    const unsigned n = h;
    for (unsigned x = 0; x < w; ++x) {
      auto P = [&](unsigned i) { return r[i][x]; };
      float v;
      if (y == 0) {
        v = (6 * P(0) + 8 * P(1) + 2 * P(2)) / 16;
      } else if (y == 1) {
        v = (7 * P(1) + 4 * P(0) + 4 * P(2) + P(3)) / 16;
      } else if (y == n - 2) {
        v = (6 * P(n - 2) + 4 * P(n - 3) + P(n - 4) + 5 * P(n - 1)) / 16;
      } else if (y == n - 1) {
        v = (10 * P(n - 1) + 5 * P(n - 2) + P(n - 3)) / 16;
      } else {
        v = (P(y - 2) + 4 * P(y - 1) + 6 * P(y) + 4 * P(y + 1) + P(y + 2)) / 16;
      }
      q[x] = v;
    }
  }
  return out;
}

BitmapPtr rescale(KXBITMAP *src, unsigned w, unsigned h) {
  return BitmapPtr(Kestrix_Rescale(src, int(w), int(h), KXFILTER_BILINEAR));
}

}  // namespace

BitmapPtr compressGradients(KXBITMAP *Y, float alpha, float beta) {
  const unsigned w = Kestrix_GetWidth(Y), h = Kestrix_GetHeight(Y);
  unsigned levels = 0;
  // Counts the sizes whose shorter side is still 32 or above: 100 gives 100 and 50, so 2 levels.
  for (unsigned side = std::min(w, h); side >= 32; side /= 2) ++levels;
  if (levels == 0) return nullptr;

  // Log luminance.
  BitmapPtr H = newFloat(w, h);
  if (!H) return nullptr;
  float lo = row(Y, 0)[0], hi = lo;
  for (unsigned y = 0; y < h; ++y) {
    const float *p = row(Y, y);
    for (unsigned x = 0; x < w; ++x) lo = std::min(lo, p[x]), hi = std::max(hi, p[x]);
  }
  // The negated test also catches a NaN in the first pixel, which std::min and std::max carry
  // along. A constant image would divide by zero below.
  if (!(lo < hi)) return nullptr;
  const float scale = 100 / (hi - lo);
  for (unsigned y = 0; y < h; ++y) {
    const float *p = row(Y, y);
    float *q = row(H.get(), y);
    // The offset puts the darkest pixel at log(0.0001), about -9.2, instead of minus infinity.
    for (unsigned x = 0; x < w; ++x) q[x] = std::log((p[x] - lo) * scale + 0.0001f);
  }

  // Gaussian pyramid, then the gradient magnitude pyramid and its means.
  std::vector<BitmapPtr> gradients(levels);
  std::vector<float> average(levels);
  {
    // A copy, because level is replaced by ever smaller images while H is needed again for the
    // forward differences.
    BitmapPtr level(Kestrix_Clone(H.get()));
    if (!level) return nullptr;
    for (unsigned k = 0; k < levels; ++k) {
      const unsigned lw = Kestrix_GetWidth(level.get()), lh = Kestrix_GetHeight(level.get());
      BitmapPtr g = newFloat(lw, lh);
      if (!g) return nullptr;
      // A central difference spans two samples, each 2^k original pixels apart, hence 2 at level 0
      // and 4 at level 1. On a border the pixel itself replaces the missing neighbour.
      const float divisor = float(1u << (k + 1));
      float sum = 0;
      for (unsigned y = 0; y < lh; ++y) {
        const float *p = row(level.get(), y);
        const float *up = row(level.get(), y + 1 < lh ? y + 1 : y);
        const float *down = row(level.get(), y > 0 ? y - 1 : y);
        float *q = row(g.get(), y);
        for (unsigned x = 0; x < lw; ++x) {
          const float gx = (p[x + 1 < lw ? x + 1 : x] - p[x > 0 ? x - 1 : x]) / divisor;
          const float gy = (up[x] - down[x]) / divisor;
          q[x] = std::sqrt(gx * gx + gy * gy);
          sum += q[x];
        }
      }
      average[k] = sum / float(lw * lh);
      gradients[k] = std::move(g);
      if (k + 1 < levels) {
        // Blurring before halving keeps fine detail from aliasing into the next level.
        BitmapPtr blurred = blur(level.get());
        if (!blurred) return nullptr;
        level = rescale(blurred.get(), lw / 2, lh / 2);
        if (!level) return nullptr;
      }
    }
  }

  // Attenuation map, coarsest level first.
  BitmapPtr phi;
  // Each level's factors overwrite its magnitudes and are multiplied by the enlarged map of the
  // next coarser level, so phi ends at full size as the product over the levels.
  for (unsigned k = levels; k-- > 0;) {
    KXBITMAP *g = gradients[k].get();
    const unsigned lw = Kestrix_GetWidth(g), lh = Kestrix_GetHeight(g);
    float t = float(1u << k) * alpha * average[k];
    // A flat level has mean 0; the small substitute avoids 0 / 0 below.
    if (t == 0) t = 0.0001f;
    BitmapPtr coarser;
    if (phi) {
      coarser = rescale(phi.get(), lw, lh);
      if (!coarser) return nullptr;
    }
    for (unsigned y = 0; y < lh; ++y) {
      float *p = row(g, y);
      const float *c = coarser ? row(coarser.get(), y) : nullptr;
      for (unsigned x = 0; x < lw; ++x) {
        // With beta below 1, magnitudes above t shrink and the rest are capped at factor 1: for
        // beta = 0.8, p / t = 32 gives 32^-0.2 = 0.5, while 0.5 gives 1.
        float v = float(std::min(1.0, std::pow(double(p[x] / t), double(beta - 1))));
        p[x] = c ? v * c[x] : v;
      }
    }
    phi = std::move(gradients[k]);
  }

  // Attenuated forward differences and their backward-difference divergence.
  BitmapPtr div = newFloat(w, h);
  if (!div) return nullptr;
  {
    std::vector<float> gxRow(w), gyPrev(w, 0.0f), gyRow(w);
    for (unsigned y = 0; y < h; ++y) {
      const float *Hp = row(H.get(), y), *ph = row(phi.get(), y);
      const float *Hn = y + 1 < h ? row(H.get(), y + 1) : nullptr;
      float *d = row(div.get(), y);
      for (unsigned x = 0; x < w; ++x) {
        // The zeros in the last column and last row make the differences telescope, so the
        // divergence sums to zero as solvePoissonNeumann requires: gx of 3, 5, 0 yields 3, 2, -5.
        gxRow[x] = x + 1 < w ? (Hp[x + 1] - Hp[x]) * ph[x] : 0.0f;
        gyRow[x] = Hn ? (Hn[x] - Hp[x]) * ph[x] : 0.0f;
      }
      for (unsigned x = 0; x < w; ++x) {
        float v = gxRow[x] + gyRow[x];
        if (x > 0) v -= gxRow[x - 1];
        if (y > 0) v -= gyPrev[x];
        d[x] = v;
      }
      // The next row subtracts this row's gy; the buffer swapped into gyRow is refilled before it
      // is read.
      std::swap(gyPrev, gyRow);
    }
  }
  // Neither image is read again, so their memory is freed before the solver allocates its planes.
  H.reset();
  phi.reset();

  // Reflecting borders keep the picture's edges free, so a monotonic ramp
  // stays monotonic; the solution is then spread over 0..1 before exp.
  BitmapPtr U = solvePoissonNeumann(div.get());
  if (!U) return nullptr;
  normalise(U.get());
  for (unsigned y = 0; y < h; ++y) {
    float *p = row(U.get(), y);
    // Subtracts the offset that was added before the logarithm; normalised values give about
    // 0.9999 to 2.7182.
    for (unsigned x = 0; x < w; ++x) p[x] = std::exp(p[x]) - 0.0001f;
  }
  return U;
}

}  // namespace tonemap
