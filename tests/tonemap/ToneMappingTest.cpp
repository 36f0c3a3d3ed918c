// Tone-mapping operators and the exported Poisson solver.
#include "support/TestSupport.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

using kxtest::Bitmap;

namespace {

struct Rgbf {
  float r, g, b;
};

// Scan line y of an RGBF bitmap (bottom-up like every bitmap).
Rgbf *rgbRow(KXBITMAP *dib, int y) { return reinterpret_cast<Rgbf *>(Kestrix_GetScanLine(dib, y)); }

// A deterministic HDR scene spanning about four decades.
Bitmap hdrScene(int w = 48, int h = 40) {
  Bitmap dib(Kestrix_AllocateT(KXT_RGBF, w, h, 96, 0, 0, 0));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float base = std::pow(10.0f, -2.0f + 4.0f * float(x) / float(w - 1));
      rgbRow(dib.get(), y)[x] = {base * (0.5f + 0.5f * float(y) / float(h)), base * 0.8f,
                                 base * (1.0f - 0.5f * float(y) / float(h))};
    }
  }
  return dib;
}

std::vector<BYTE> bytesOf(KXBITMAP *dib) {
  std::vector<BYTE> out;
  const unsigned line = Kestrix_GetLine(dib);
  for (unsigned y = 0; y < Kestrix_GetHeight(dib); ++y) {
    const BYTE *p = Kestrix_GetScanLine(dib, int(y));
    out.insert(out.end(), p, p + line);
  }
  return out;
}

TEST(ToneMapping, DispatchesWithDefaultsAndRefusesUnknownOperators) {
  Bitmap hdr = hdrScene();
  Bitmap viaDispatch(Kestrix_ToneMapping(hdr.get(), KXTMO_DRAGO03, 0, 0));
  Bitmap direct(Kestrix_TmoDrago03(hdr.get(), 2.2, 0));
  ASSERT_TRUE(viaDispatch && direct);
  EXPECT_EQ(bytesOf(viaDispatch.get()), bytesOf(direct.get()));
  Bitmap noGamma(Kestrix_ToneMapping(hdr.get(), KXTMO_DRAGO03, 1, 0));
  ASSERT_TRUE(noGamma);
  EXPECT_NE(bytesOf(noGamma.get()), bytesOf(direct.get()));
  EXPECT_EQ(Kestrix_ToneMapping(hdr.get(), 3, 0, 0), nullptr);
  Bitmap header(Kestrix_AllocateHeaderT(TRUE, KXT_RGBF, 8, 8, 96, 0, 0, 0));
  EXPECT_EQ(Kestrix_ToneMapping(header.get(), KXTMO_REINHARD05, 0, 0), nullptr);
}

TEST(ToneMapping, EveryOperatorGivesA24BitPictureFromStandardPixels) {
  Bitmap rgb(Kestrix_Allocate(64, 48, 24, 0xFF0000, 0x00FF00, 0x0000FF));
  for (int y = 0; y < 48; ++y) {
    BYTE *p = Kestrix_GetScanLine(rgb.get(), y);
    for (int x = 0; x < 64 * 3; ++x) p[x] = BYTE((x * 7 + y * 5) & 0xFF);
  }
  for (KESTRIX_TMO tmo : {KXTMO_DRAGO03, KXTMO_REINHARD05, KXTMO_FATTAL02}) {
    Bitmap out(Kestrix_ToneMapping(rgb.get(), tmo, 0, 0));
    ASSERT_TRUE(out) << tmo;
    EXPECT_EQ(Kestrix_GetBPP(out.get()), 24u);
    EXPECT_EQ(Kestrix_GetWidth(out.get()), 64u);
    EXPECT_EQ(Kestrix_GetRedMask(out.get()), 0xFF0000u);
  }
}

// Pixels no operator may turn into NaN bytes or a failure: black, negative,
// NaN and infinite samples, and a constant picture.
TEST(ToneMapping, HostileSamplesGiveDefinedPictures) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  Bitmap odd = hdrScene(40, 36);
  rgbRow(odd.get(), 3)[4] = {nan, nan, nan};
  rgbRow(odd.get(), 5)[6] = {inf, 1, 1};
  rgbRow(odd.get(), 7)[8] = {-5, -1, 0};
  rgbRow(odd.get(), 9)[9] = {1e30f, 1e30f, 1e30f};
  Bitmap black(Kestrix_AllocateT(KXT_RGBF, 40, 36, 96, 0, 0, 0));
  for (KXBITMAP *src : {odd.get(), black.get()}) {
    Bitmap drago(Kestrix_TmoDrago03(src, 2.2, 0));
    Bitmap reinhard(Kestrix_TmoReinhard05Ex(src, 0, 0, 0.5, 0.5));
    ASSERT_TRUE(drago);
    ASSERT_TRUE(reinhard);
    Bitmap fattal(Kestrix_TmoFattal02(src, 0.5, 0.85));
    if (src == black.get()) {
      // All black: Reinhard's key takes ln 0 and still answers black.
      for (BYTE b : bytesOf(reinhard.get())) ASSERT_EQ(b, 0);
      EXPECT_EQ(fattal, nullptr);  // constant luminance has no gradients to compress
    }
  }
}

// Reference values computed independently in double precision by
// scripts/tonemap_reference.py (numpy); the output differs by at most one
// level from single-precision rounding.
TEST(ToneMapping, DragoAndReinhardMatchTheNumpyReference) {
  const char *script = KX_SOURCE_DIR "/scripts/tonemap_reference.py";
  std::string out = ::testing::TempDir() + "/tonemap_reference.bin";
  std::string cmd = std::string("/usr/bin/python3 ") + script + " " + out + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "python3 with numpy not available";
  std::ifstream in(out, std::ios::binary);
  std::vector<BYTE> reference((std::istreambuf_iterator<char>(in)), {});
  Bitmap hdr = hdrScene();
  Bitmap drago(Kestrix_TmoDrago03(hdr.get(), 2.2, 0.5));
  Bitmap reinhard(Kestrix_TmoReinhard05Ex(hdr.get(), 0.5, 0, 0.7, 0.3));
  ASSERT_TRUE(drago && reinhard);
  std::vector<BYTE> ours;
  for (KXBITMAP *dib : {drago.get(), reinhard.get()}) {
    // Top row first, red-green-blue, as the script writes.
    for (int y = int(Kestrix_GetHeight(dib)) - 1; y >= 0; --y) {
      const BYTE *p = Kestrix_GetScanLine(dib, y);
      for (unsigned x = 0; x < Kestrix_GetWidth(dib); ++x, p += 3) {
        ours.insert(ours.end(), {p[KX_RGBA_RED], p[KX_RGBA_GREEN], p[KX_RGBA_BLUE]});
      }
    }
  }
  ASSERT_EQ(ours.size(), reference.size());
  int worst = 0;
  for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::abs(int(ours[i]) - int(reference[i])));
  EXPECT_LE(worst, 1);
}

// A brightness ramp over three decades must come back as a ramp: brightest
// at the bright end, never reversed by the reintegration's borders.
TEST(ToneMapping, FattalKeepsAMonotonicRampMonotonic) {
  const int w = 128, h = 48;
  Bitmap ramp(Kestrix_AllocateT(KXT_RGBF, w, h, 96, 0, 0, 0));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float v = std::pow(10.0f, -1.5f + 3.0f * float(x) / float(w - 1));
      rgbRow(ramp.get(), y)[x] = {v, v, v};
    }
  Bitmap out(Kestrix_TmoFattal02(ramp.get(), 0.5, 0.85));
  ASSERT_TRUE(out);
  for (int y = 0; y < h; ++y) {
    const BYTE *p = Kestrix_GetScanLine(out.get(), y);
    for (int x = 1; x < w; ++x) ASSERT_GE(p[3 * x + 1], p[3 * (x - 1) + 1]) << "row " << y << " col " << x;
    EXPECT_LT(p[1], 40);
    EXPECT_GT(p[3 * (w - 1) + 1], 215);
  }
  Bitmap small = hdrScene(31, 64);
  EXPECT_EQ(Kestrix_TmoFattal02(small.get(), 0.5, 0.85), nullptr);
}

TEST(ToneMapping, FattalClampsItsParameters) {
  Bitmap hdr = hdrScene(64, 64);
  Bitmap a(Kestrix_TmoFattal02(hdr.get(), 1.0, 0.5)), b(Kestrix_TmoFattal02(hdr.get(), 0.6, 0.8));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(bytesOf(a.get()), bytesOf(b.get()));
}

Bitmap floatImage(int w, int h, float value) {
  Bitmap dib(Kestrix_AllocateT(KXT_FLOAT, w, h, 32, 0, 0, 0));
  for (int y = 0; y < h; ++y) {
    float *p = reinterpret_cast<float *>(Kestrix_GetScanLine(dib.get(), y));
    for (int x = 0; x < w; ++x) p[x] = value;
  }
  return dib;
}

float at(KXBITMAP *dib, int x, int y) {
  return reinterpret_cast<float *>(Kestrix_GetScanLine(dib, y))[x];
}

TEST(PoissonSolver, SolvesSmallAndPowerOfTwoSizesInsideTheBorder) {
  kxtest::MessageLog log;
  Bitmap one = floatImage(1, 1, 1);
  Bitmap u1(Kestrix_MultigridPoissonSolver(one.get(), 3));
  ASSERT_TRUE(u1);
  EXPECT_EQ(Kestrix_GetWidth(u1.get()), 1u);
  EXPECT_TRUE(log.entries().empty());

  // A 64-wide picture is solved on a grid that leaves its last row and
  // column inside, so they are not pinned to the border's zero.
  Bitmap rhs = floatImage(64, 64, -1);
  Bitmap u(Kestrix_MultigridPoissonSolver(rhs.get(), 3));
  ASSERT_TRUE(u);
  float lo = 2, hi = -1;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) lo = std::min(lo, at(u.get(), x, y)), hi = std::max(hi, at(u.get(), x, y));
  EXPECT_GE(lo, 1e-6f);
  EXPECT_LE(hi, 1.0f);
  EXPECT_GT(at(u.get(), 63, 0), 10 * lo);  // picture's bottom-right corner, scan line 0
}

TEST(PoissonSolver, RefusesOtherPixelTypesWithAMessage) {
  kxtest::MessageLog log;
  Bitmap rgb(Kestrix_Allocate(8, 8, 24, 0, 0, 0));
  EXPECT_EQ(Kestrix_MultigridPoissonSolver(rgb.get(), 3), nullptr);
  EXPECT_EQ(log.entries().size(), 1u);
}

}  // namespace
