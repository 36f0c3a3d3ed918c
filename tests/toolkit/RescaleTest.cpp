/*
 * Checks the rescaler against weights computed independently here in double precision, then
 * against results small enough to work out by hand. The weight tests feed one-sample-thick float
 * images through the library, horizontally and vertically, and compare what comes back with
 * `referenceWeight`, which builds on `kernel` and `support`. The later tests cover refused input,
 * metadata, palettes, rounding, clamping and the wider sample types. They share no state, though
 * within a test the order of steps can matter, as where one source is changed between two calls.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <functional>
#include <vector>

using kxtest::Bitmap;

namespace {

// Kernels from their textbook definitions (Mitchell-Netravali through B and C).
double kernel(int filter, double x) {
  // The kernels are symmetric, so the distance alone decides the weight.
  const double t = std::fabs(x);
  switch (filter) {
    case KXFILTER_BOX: return t <= 0.5 ? 1 : 0;
    case KXFILTER_BILINEAR: return t < 1 ? 1 - t : 0;
    case KXFILTER_BSPLINE:
      // At whole distances this gives 4/6 at 0 and 1/6 at 1, so it smooths even when a destination
      // falls exactly on a source sample.
      return t < 1 ? (4 - 6 * t * t + 3 * t * t * t) / 6 : t < 2 ? std::pow(2 - t, 3) / 6 : 0;
    case KXFILTER_CATMULLROM:
      // Gives 1 at distance 0 and 0 at 1 and 2, so it passes through the samples. Between 1 and 2
      // it is negative, for example -0.0625 at 1.5, which is what makes sharp edges overshoot.
      return t < 1 ? 1.5 * t * t * t - 2.5 * t * t + 1
                   : t < 2 ? -0.5 * t * t * t + 2.5 * t * t - 4 * t + 2 : 0;
    case KXFILTER_BICUBIC: {
      // With these values the weight is 8/9 at distance 0 and 1/18 at 1, so samples are slightly
      // blurred rather than interpolated.
      const double B = 1.0 / 3, C = 1.0 / 3;
      if (t < 1) return ((12 - 9 * B - 6 * C) * t * t * t + (-18 + 12 * B + 6 * C) * t * t + (6 - 2 * B)) / 6;
      if (t < 2)
        return ((-B - 6 * C) * t * t * t + (6 * B + 30 * C) * t * t + (-12 * B - 48 * C) * t +
                (8 * B + 24 * C)) / 6;
      return 0;
    }
    case KXFILTER_LANCZOS3: {
      if (t >= 3) return 0;
      // The formula below would divide zero by zero here, so the limit value 1 is returned
      // directly.
      if (t == 0) return 1;
      const double a = M_PI * t;
      return 3 * std::sin(a) * std::sin(a / 3) / (a * a);
    }
  }
  return 0;
}

// Half-width of each kernel in source samples before any stretching for reduction. The default of
// 2 serves the three cubic kernels and must match the distance where `kernel` drops to zero.
double support(int filter) {
  switch (filter) {
    case KXFILTER_BOX: return 0.5;
    case KXFILTER_BILINEAR: return 1;
    case KXFILTER_LANCZOS3: return 3;
    default: return 2;
  }
}

// Normalised weight of source sample i in destination sample u (m -> n).
double referenceWeight(int filter, unsigned m, unsigned n, unsigned u, int i) {
  const double scale = double(n) / m;
  // When shrinking, the window widens so that every source sample contributes: bilinear 40 to 13
  // has scale 0.325 and reaches 1 / 0.325, about 3.08 samples, each way.
  const double sup = scale < 1 ? support(filter) / scale : support(filter);
  // Compresses distances by the same ratio, so the kernel's edge meets the edge of the widened
  // window. When enlarging, the kernel keeps its natural width.
  const double factor = scale < 1 ? scale : 1;
  // Pixel centres lie at half positions. Halving 8 samples to 4 puts destination 0 at 0.5 / 0.5 -
  // 0.5 = 0.5, midway between sources 0 and 1.
  const double center = (u + 0.5) / scale - 0.5;
  // The window is cut at the picture's border rather than mirrored or extended; the division by
  // the total makes up for the missing samples.
  int left = std::max(0, int(std::floor(center - sup)));
  const int right = std::min(int(m) - 1, int(std::ceil(center + sup)));
  // Rounding outwards can take in one sample more than the window size allows. For bilinear 7 to
  // 19, destination 4 is centred at about 1.158 and spans sources 0 to 3, one over the limit of 3.
  // Source 0 is dropped, which loses nothing because it lies beyond the kernel's reach of 1.
  if (right - left + 1 > 2 * int(std::ceil(sup)) + 1) ++left;
  if (i < left || i > right) return 0;
  double total = 0;
  for (int k = left; k <= right; ++k) total += kernel(filter, (center - k) * factor) * factor;
  const double w = kernel(filter, (center - i) * factor) * factor;
  // Dividing by the total makes the weights of one destination add up to 1, also at a border. A
  // zero total returns the raw weight to avoid dividing by it.
  return total > 0 ? w / total : w;
}

// Builds a one-row or one-column float image whose sample i is value(i). The column goes through
// the scan line call, so nothing is assumed about the distance between rows.
Bitmap floatLine(unsigned length, bool vertical, const std::function<float(unsigned)> &value) {
  Bitmap b(Kestrix_AllocateT(KXT_FLOAT, vertical ? 1 : int(length), vertical ? int(length) : 1, 32, 0, 0, 0));
  for (unsigned i = 0; i < length; ++i) {
    float *p = vertical ? reinterpret_cast<float *>(Kestrix_GetScanLine(b.get(), int(i)))
                        : reinterpret_cast<float *>(Kestrix_GetBits(b.get())) + i;
    *p = value(i);
  }
  return b;
}

// Uses the same addressing as `floatLine`, so index i means the same position in source and
// result, whichever way rows are stored.
float floatAt(KXBITMAP *b, unsigned i, bool vertical) {
  return vertical ? *reinterpret_cast<float *>(Kestrix_GetScanLine(b, int(i)))
                  : reinterpret_cast<float *>(Kestrix_GetBits(b))[i];
}

// One filter with source length m and destination length n.
struct WeightCase {
  int filter;
  unsigned m, n;
};

class RescaleWeights : public ::testing::TestWithParam<WeightCase> {};

// An impulse at i reads back column i of the weight matrix, in both directions;
// a ramp is reproduced wherever the window is not cut by the border.
TEST_P(RescaleWeights, ImpulsesGiveTheWeightsAndRampsStayLinear) {
  const WeightCase c = GetParam();
  // The weights depend only on the two lengths, so both directions are held to the same reference.
  for (bool vertical : {false, true}) {
    SCOPED_TRACE(vertical ? "vertical" : "horizontal");
    for (unsigned i = 0; i < c.m; ++i) {
      Bitmap src = floatLine(c.m, vertical, [i](unsigned k) { return k == i ? 1.0f : 0.0f; });
      Bitmap dst(Kestrix_Rescale(src.get(), vertical ? 1 : int(c.n), vertical ? int(c.n) : 1, c.filter));
      ASSERT_TRUE(dst);
      for (unsigned u = 0; u < c.n; ++u)
        ASSERT_NEAR(floatAt(dst.get(), u, vertical), referenceWeight(c.filter, c.m, c.n, u, int(i)), 1e-6)
            << "source " << i << " destination " << u;
    }
    // Interpolating kernels at unit spacing (enlarging) carry a ramp through.
    if (c.n < c.m || c.filter == KXFILTER_BOX || c.filter == KXFILTER_BSPLINE ||
        c.filter == KXFILTER_BICUBIC)
      continue;
    // Sample k holds the value k, so the correct result at any position is the position itself.
    Bitmap ramp = floatLine(c.m, vertical, [](unsigned k) { return float(k); });
    Bitmap dst(Kestrix_Rescale(ramp.get(), vertical ? 1 : int(c.n), vertical ? int(c.n) : 1, c.filter));
    // One sample is added to the support as a margin for the outward rounding of the window. For
    // bilinear 7 to 19 the reach is 2, so only centres from 2 to 4 are checked, which are
    // destinations 7 to 11.
    const double scale = double(c.n) / c.m, reach = support(c.filter) + 1;
    for (unsigned u = 0; u < c.n; ++u) {
      const double center = (u + 0.5) / scale - 0.5;
      if (center - reach < 0 || center + reach > c.m - 1) continue;
      EXPECT_NEAR(floatAt(dst.get(), u, vertical), center, 2e-3) << u;
    }
  }
}

// Each filter runs once shrinking and once enlarging, because the two take different branches in
// `referenceWeight`. The lengths share no common factor, so the centres fall at many different
// offsets between samples.
INSTANTIATE_TEST_SUITE_P(
    Filters, RescaleWeights,
    ::testing::Values(WeightCase{KXFILTER_BOX, 12, 5}, WeightCase{KXFILTER_BOX, 5, 12},
                      WeightCase{KXFILTER_BILINEAR, 40, 13}, WeightCase{KXFILTER_BILINEAR, 7, 19},
                      WeightCase{KXFILTER_BSPLINE, 40, 13}, WeightCase{KXFILTER_BSPLINE, 7, 19},
                      WeightCase{KXFILTER_BICUBIC, 40, 13}, WeightCase{KXFILTER_BICUBIC, 7, 19},
                      WeightCase{KXFILTER_CATMULLROM, 40, 13}, WeightCase{KXFILTER_CATMULLROM, 7, 19},
                      WeightCase{KXFILTER_LANCZOS3, 60, 11}, WeightCase{KXFILTER_LANCZOS3, 7, 19}));

TEST(Rescale, RefusesBadArguments) {
  Bitmap src(Kestrix_Allocate(8, 8, 24, 0, 0, 0));
  EXPECT_EQ(Kestrix_Rescale(src.get(), 4, 4, 6), nullptr);
  EXPECT_EQ(Kestrix_Rescale(src.get(), 4, 4, -1), nullptr);
  EXPECT_EQ(Kestrix_Rescale(src.get(), 0, 4, KXFILTER_BOX), nullptr);
  EXPECT_EQ(Kestrix_Rescale(src.get(), 4, -2, KXFILTER_BOX), nullptr);
  EXPECT_EQ(Kestrix_Rescale(nullptr, 4, 4, KXFILTER_BOX), nullptr);
  // Size and depth look valid here, but there are no pixels to resample.
  Bitmap header(Kestrix_AllocateHeader(TRUE, 8, 8, 24, 0, 0, 0));
  EXPECT_EQ(Kestrix_Rescale(header.get(), 4, 4, KXFILTER_BOX), nullptr);
}

// These types used to come back all zero as if rescaled.
TEST(Rescale, TypesWithoutArithmeticAnswerNullWithAMessage) {
  const struct { KESTRIX_TYPE type; int bpp; } types[] = {
      {KXT_INT16, 16}, {KXT_UINT32, 32}, {KXT_INT32, 32}, {KXT_DOUBLE, 64}, {KXT_COMPLEX, 128}};
  for (const auto &t : types) {
    SCOPED_TRACE(t.type);
    Bitmap src(Kestrix_AllocateT(t.type, 6, 6, t.bpp, 0, 0, 0));
    ASSERT_TRUE(src);
    // A new log for each type, so the single expected message cannot come from an earlier one.
    kxtest::MessageLog log;
    EXPECT_EQ(Kestrix_Rescale(src.get(), 3, 3, KXFILTER_BILINEAR), nullptr);
    EXPECT_EQ(log.entries().size(), 1u);
  }
}

TEST(Rescale, SameSizeCopiesPixelsMetadataResolutionAndCmykMarking) {
  Bitmap src(Kestrix_Allocate(13, 7, 32, 0, 0, 0));
  kxtest::fillPattern(src.get(), 3);
  Kestrix_SetDotsPerMeterX(src.get(), 3937);
  Kestrix_SetDotsPerMeterY(src.get(), 1000);
  Kestrix_GetICCProfile(src.get())->flags |= KXICC_COLOR_IS_CMYK;
  KXTAG *tag = Kestrix_CreateTag();
  Kestrix_SetTagKey(tag, "Comment");
  Kestrix_SetTagType(tag, KXDT_ASCII);
  // Three bytes: the two letters and the terminating zero.
  Kestrix_SetTagCount(tag, 3);
  Kestrix_SetTagLength(tag, 3);
  Kestrix_SetTagValue(tag, "hi");
  Kestrix_SetMetadata(KXMD_COMMENTS, src.get(), "Comment", tag);
  // The comment is looked up in the result after this, so it must not depend on this tag staying
  // alive.
  Kestrix_DeleteTag(tag);
  Bitmap same(Kestrix_Rescale(src.get(), 13, 7, KXFILTER_LANCZOS3));
  ASSERT_TRUE(same);
  EXPECT_TRUE(kxtest::samePixels(src.get(), same.get()));
  EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_COMMENTS, same.get()), 1u);
  // A real reduction, so resolution and CMYK marking are also checked where the result is not a
  // plain copy of the source.
  Bitmap half(Kestrix_Rescale(src.get(), 6, 3, KXFILTER_BILINEAR));
  ASSERT_TRUE(half);
  EXPECT_EQ(Kestrix_GetDotsPerMeterX(half.get()), 3937u);
  EXPECT_EQ(Kestrix_GetDotsPerMeterY(half.get()), 1000u);
  EXPECT_TRUE(Kestrix_GetICCProfile(half.get())->flags & KXICC_COLOR_IS_CMYK);
}

// Each destination is centred between two sources, and the box gives both a weight of one half;
// the next source lies at scaled distance 0.75, outside the box.
TEST(Rescale, BoxHalvingAveragesPairs) {
  Bitmap src(Kestrix_Allocate(8, 1, 8, 0, 0, 0));
  const BYTE values[8] = {0, 10, 20, 21, 100, 200, 255, 255};
  std::memcpy(Kestrix_GetBits(src.get()), values, 8);
  Bitmap dst(Kestrix_Rescale(src.get(), 4, 1, KXFILTER_BOX));
  ASSERT_TRUE(dst);
  const BYTE *p = Kestrix_GetBits(dst.get());
  EXPECT_EQ(p[0], 5);
  EXPECT_EQ(p[1], 21);  // 20.5 rounds up
  EXPECT_EQ(p[2], 150);
  EXPECT_EQ(p[3], 255);
}

TEST(Rescale, MinIsWhiteBitsBecomeInvertedGrey) {
  Bitmap src(Kestrix_Allocate(16, 4, 1, 0, 0, 0));
  RGBQUAD *pal = Kestrix_GetPalette(src.get());
  pal[0] = {255, 255, 255, 0};
  pal[1] = {0, 0, 0, 0};
  ASSERT_EQ(Kestrix_GetColorType(src.get()), KXC_MINISWHITE);
  // A row is two bytes. Setting the first makes pixels 0 to 7 index 1, which is black, and leaves
  // the right half at index 0, white.
  for (int y = 0; y < 4; ++y) Kestrix_GetScanLine(src.get(), y)[0] = 0xFF;  // left half black
  // The first size changes only the width and the second only the height, so each direction has to
  // read 1-bit pixels by itself.
  for (const auto &size : {std::make_pair(8, 4), std::make_pair(16, 2)}) {
    Bitmap dst(Kestrix_Rescale(src.get(), size.first, size.second, KXFILTER_BILINEAR));
    ASSERT_TRUE(dst);
    ASSERT_EQ(Kestrix_GetBPP(dst.get()), 8u);
    // The grey palette runs from white at 0 to black at 255, so a sample of 255 below means black.
    EXPECT_EQ(Kestrix_GetPalette(dst.get())[0].rgbRed, 255);
    EXPECT_EQ(Kestrix_GetPalette(dst.get())[255].rgbRed, 0);
    const BYTE *row = Kestrix_GetScanLine(dst.get(), 0);
    EXPECT_EQ(row[0], 255) << "dark stays dark";
    EXPECT_EQ(row[size.first - 1], 0);
  }
}

TEST(Rescale, PaletteSourcesAreQuantizedOrWidenedWhenTransparent) {
  Bitmap src(Kestrix_Allocate(20, 20, 8, 0, 0, 0));
  RGBQUAD *pal = Kestrix_GetPalette(src.get());
  // Unequal channels keep the palette from being taken for a grey ramp, which the colour type
  // check below confirms.
  for (int i = 0; i < 256; ++i) pal[i] = {BYTE(i), BYTE(255 - i), BYTE(i * 7), 0};
  kxtest::fillPattern(src.get(), 9);
  ASSERT_EQ(Kestrix_GetColorType(src.get()), KXC_PALETTE);
  Bitmap q(Kestrix_Rescale(src.get(), 10, 10, KXFILTER_BILINEAR));
  ASSERT_TRUE(q);
  EXPECT_EQ(Kestrix_GetBPP(q.get()), 8u);
  EXPECT_EQ(Kestrix_GetColorType(q.get()), KXC_PALETTE);
  // Makes index 0 fully transparent, so the result needs an alpha channel. This changes the
  // source, so the opaque case has to run first.
  BYTE table[1] = {0};
  Kestrix_SetTransparencyTable(src.get(), table, 1);
  Bitmap t(Kestrix_Rescale(src.get(), 10, 10, KXFILTER_BILINEAR));
  ASSERT_TRUE(t);
  EXPECT_EQ(Kestrix_GetBPP(t.get()), 32u);

  Bitmap grey4(Kestrix_Allocate(9, 9, 4, 0, 0, 0));
  kxtest::fillPattern(grey4.get(), 2);
  Bitmap g(Kestrix_Rescale(grey4.get(), 5, 5, KXFILTER_BOX));
  ASSERT_TRUE(g);
  EXPECT_EQ(Kestrix_GetBPP(g.get()), 8u);

  Bitmap w565(Kestrix_Allocate(9, 9, 16, KX16BIT_565_RED_MASK, KX16BIT_565_GREEN_MASK,
                               KX16BIT_565_BLUE_MASK));
  Bitmap r(Kestrix_Rescale(w565.get(), 5, 5, KXFILTER_BOX));
  ASSERT_TRUE(r);
  EXPECT_EQ(Kestrix_GetBPP(r.get()), 24u);
}

// Negative lobes survive in float samples and clamp in bytes and words.
TEST(Rescale, OvershootClampsOnlyIntegerSamples) {
  // Builds a 40-pixel step: the left half stays at zero and the right half takes `high`, stored in
  // the sample type given.
  auto edge = [](KESTRIX_TYPE type, int bpp, double high) {
    Bitmap b(Kestrix_AllocateT(type, 40, 1, bpp, 0, 0, 0));
    BYTE *p = Kestrix_GetBits(b.get());
    for (int x = 20; x < 40; ++x) {
      if (type == KXT_FLOAT) reinterpret_cast<float *>(p)[x] = float(high);
      else if (type == KXT_UINT16) reinterpret_cast<WORD *>(p)[x] = WORD(high);
      else p[x] = BYTE(high);
    }
    return b;
  };
  for (int filter : {KXFILTER_CATMULLROM, KXFILTER_LANCZOS3, KXFILTER_BICUBIC}) {
    SCOPED_TRACE(filter);
    // The temporary bitmap lives until the end of the full statement, so its pointer stays valid
    // throughout the call.
    Bitmap f(Kestrix_Rescale(edge(KXT_FLOAT, 32, 1.0).get(), 25, 1, filter));
    Bitmap b(Kestrix_Rescale(edge(KXT_BITMAP, 8, 255).get(), 25, 1, filter));
    Bitmap w(Kestrix_Rescale(edge(KXT_UINT16, 16, 65535).get(), 25, 1, filter));
    ASSERT_TRUE(f && b && w);
    const float *fs = reinterpret_cast<float *>(Kestrix_GetBits(f.get()));
    const BYTE *bs = Kestrix_GetBits(b.get());
    const WORD *ws = reinterpret_cast<WORD *>(Kestrix_GetBits(w.get()));
    float lo = 0, hi = 0;
    for (int x = 0; x < 25; ++x) {
      lo = std::min(lo, fs[x]);
      hi = std::max(hi, fs[x]);
      // The float result serves as the unclamped reference. A value of 1.05 becomes 268.25 and is
      // limited to 255, while -0.05 becomes -12.25 and is limited to 0. The tolerance of 1 absorbs
      // rounding differences.
      EXPECT_NEAR(bs[x], std::clamp(fs[x] * 255.0 + 0.5, 0.0, 255.0), 1.0) << x;
      EXPECT_NEAR(ws[x], std::clamp(fs[x] * 65535.0 + 0.5, 0.0, 65535.0), 1.0) << x;
    }
    if (filter != KXFILTER_BICUBIC) EXPECT_LT(lo, 0.0f);  // B = 1/3 keeps its lobes positive here
    EXPECT_GT(hi, 1.0f);
  }
}

// Every sample type the passes define, through both pass orders.
TEST(Rescale, HighRangeTypesKeepTypeAndFlatValue) {
  const struct { KESTRIX_TYPE type; int bpp; } types[] = {
      {KXT_UINT16, 16}, {KXT_RGB16, 48}, {KXT_RGBA16, 64}, {KXT_FLOAT, 32}, {KXT_RGBF, 96}, {KXT_RGBAF, 128}};
  for (const auto &t : types) {
    SCOPED_TRACE(t.type);
    Bitmap src(Kestrix_AllocateT(t.type, 9, 7, t.bpp, 0, 0, 0));
    const bool isFloat = t.type == KXT_FLOAT || t.type == KXT_RGBF || t.type == KXT_RGBAF;
    // Counts channels rather than pixels: nine RGB16 pixels take 54 bytes, giving 27 samples, so
    // the loop fills every channel.
    const unsigned samples = Kestrix_GetLine(src.get()) / (isFloat ? 4 : 2);
    for (unsigned y = 0; y < 7; ++y) {
      BYTE *row = Kestrix_GetScanLine(src.get(), int(y));
      for (unsigned k = 0; k < samples; ++k) {
        if (isFloat) reinterpret_cast<float *>(row)[k] = 0.25f;
        else reinterpret_cast<WORD *>(row)[k] = 40000;
      }
    }
    // The sizes shrink both ways, widen while lowering, and narrow while heightening.
    for (const auto &size : {std::make_pair(4, 3), std::make_pair(20, 3), std::make_pair(3, 16)}) {
      Bitmap dst(Kestrix_Rescale(src.get(), size.first, size.second, KXFILTER_LANCZOS3));
      ASSERT_TRUE(dst);
      EXPECT_EQ(Kestrix_GetImageType(dst.get()), t.type);
      // The last sample of the last row sits where the window is cut in both directions. The flat
      // value survives there only if the shortened weights still add up to 1.
      const BYTE *row = Kestrix_GetScanLine(dst.get(), size.second - 1);
      const unsigned last = Kestrix_GetLine(dst.get()) / (isFloat ? 4 : 2) - 1;
      if (isFloat) EXPECT_NEAR(reinterpret_cast<const float *>(row)[last], 0.25f, 1e-6);
      else EXPECT_EQ(reinterpret_cast<const WORD *>(row)[last], 40000);
    }
  }
}

}  // namespace
