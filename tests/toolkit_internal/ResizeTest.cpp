// The vectorised byte passes against plain double loops over the same tables.
#include "core/Bitmap.h"
#include "support/TestSupport.h"
#include "toolkit/Resize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

using kxtest::Bitmap;

namespace {

int roundClamp(double s) {
  s += 0.5;
  return s <= 0 ? 0 : s >= 255 ? 255 : int(s);
}

// One pass of C-channel bytes along x (horizontal) or y, straight from the table.
Bitmap referencePass(KXBITMAP *src, unsigned w, unsigned h, bool horizontal,
                     const CGenericFilter &f) {
  const unsigned sw = Kestrix_GetWidth(src), sh = Kestrix_GetHeight(src);
  const unsigned C = Kestrix_GetBPP(src) / 8;
  Bitmap dst(Kestrix_Allocate(int(w), int(h), int(C * 8), 0, 0, 0));
  const unsigned m = horizontal ? sw : sh, n = horizontal ? w : h;
  if (m == n) {
    std::memcpy(Kestrix_GetBits(dst.get()), Kestrix_GetBits(src), size_t(Kestrix_GetPitch(src)) * sh);
    return dst;
  }
  CContributionTable t(f, m, n);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x)
      for (unsigned ch = 0; ch < C; ++ch) {
        const Contribution &c = t[horizontal ? x : y];
        double sum = 0;
        for (int i = c.left; i <= c.right; ++i) {
          const BYTE v = horizontal ? Kestrix_GetScanLine(src, int(y))[unsigned(i) * C + ch]
                                    : Kestrix_GetScanLine(src, i)[x * C + ch];
          sum += c.weights[i - c.left] * v;
        }
        Kestrix_GetScanLine(dst.get(), int(y))[x * C + ch] = BYTE(roundClamp(sum));
      }
  return dst;
}

struct Case {
  int bpp;
  unsigned sw, sh, dw, dh;
  int filter;
};

class ResizeBytes : public ::testing::TestWithParam<Case> {};

// Shrinking runs the horizontal pass first, growing width the vertical pass.
// Sizes leave tails after the 16-sample blocks, the output pairs, the groups
// of four rows and the segments of outputs, and cycle the ring of rows.
TEST_P(ResizeBytes, MatchesPlainDoubleLoops) {
  const Case c = GetParam();
  Bitmap src(Kestrix_Allocate(int(c.sw), int(c.sh), c.bpp, 0, 0, 0));
  std::mt19937 rng(c.sw * 31 + c.dh);
  for (unsigned y = 0; y < c.sh; ++y) {
    BYTE *row = Kestrix_GetScanLine(src.get(), int(y));
    for (unsigned k = 0; k < Kestrix_GetLine(src.get()); ++k) row[k] = BYTE(rng() & 0xFF);
  }
  std::unique_ptr<CGenericFilter> f = makeFilter(c.filter);
  Bitmap got(Kestrix_Rescale(src.get(), int(c.dw), int(c.dh), c.filter));
  ASSERT_TRUE(got);
  Bitmap want;
  if (c.sw < c.dw) {
    Bitmap mid = referencePass(src.get(), c.sw, c.dh, false, *f);
    want = referencePass(mid.get(), c.dw, c.dh, true, *f);
  } else {
    Bitmap mid = referencePass(src.get(), c.dw, c.sh, true, *f);
    want = referencePass(mid.get(), c.dw, c.dh, false, *f);
  }
  EXPECT_TRUE(kxtest::samePixels(got.get(), want.get()));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ResizeBytes,
    ::testing::Values(Case{24, 97, 41, 23, 17, KXFILTER_LANCZOS3},
                      Case{24, 31, 29, 70, 66, KXFILTER_CATMULLROM},
                      Case{32, 97, 41, 23, 17, KXFILTER_BICUBIC},
                      Case{32, 13, 50, 37, 9, KXFILTER_BSPLINE},
                      Case{8, 97, 41, 23, 17, KXFILTER_LANCZOS3},
                      Case{8, 10, 10, 33, 7, KXFILTER_BILINEAR},
                      Case{24, 64, 64, 32, 32, KXFILTER_BOX},
                      Case{24, 5, 300, 3, 1, KXFILTER_LANCZOS3},
                      Case{24, 301, 243, 70, 21, KXFILTER_LANCZOS3},
                      Case{32, 300, 43, 70, 61, KXFILTER_CATMULLROM},
                      Case{24, 40, 30, 39, 31, KXFILTER_BILINEAR}));

// Extreme reductions keep the window within the source instead of sizing it
// by the support alone.
TEST(ContributionTable, WindowNeverExceedsTheSource) {
  CLanczos3Filter f;
  CContributionTable t(f, 1000000, 1);
  EXPECT_LE(t.windowSize(), 1000000u);
  EXPECT_EQ(t[0].left, 0);
  EXPECT_EQ(t[0].right, 999999);
  double total = 0;
  for (int i = t[0].left; i <= t[0].right; ++i) total += t[0].weights[i];
  EXPECT_NEAR(total, 1.0, 1e-9);
}

}  // namespace
