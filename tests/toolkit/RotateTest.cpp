#include "PixelProbe.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

using kxtest::Bitmap;
using kxtest::Layout;
using kxtest::pixelAt;

namespace {

std::vector<Layout> rotatableLayouts() {
  std::vector<Layout> out;
  for (const Layout &l : kxtest::allLayouts()) {
    bool standard = l.type == KXT_BITMAP && (l.bpp == 1 || l.bpp == 8 || l.bpp == 24 || l.bpp == 32);
    bool other = l.type == KXT_UINT16 || l.type == KXT_FLOAT || l.type == KXT_RGB16 ||
                 l.type == KXT_RGBA16 || l.type == KXT_RGBF || l.type == KXT_RGBAF;
    if (standard || other) out.push_back(l);
  }
  return out;
}

std::vector<Layout> refusedLayouts() {
  std::vector<Layout> out;
  for (const Layout &l : kxtest::allLayouts()) {
    bool ok = false;
    for (const Layout &r : rotatableLayouts()) ok = ok || (r.type == l.type && r.bpp == l.bpp);
    if (!ok) out.push_back(l);
  }
  return out;
}

// Where a counter-clockwise turn sends pixels, as seen on screen: for a w x h
// source, result pixel (x, y) shows source pixel from(x, y).
enum class Turn { Ccw90, Half, Ccw270 };
struct TurnCase {
  double angle;
  Turn turn;
};

class QuarterTurns : public ::testing::TestWithParam<Layout> {};

// 13 x 7: 1-bit rows end inside a byte and the tiles of the 8/24/32-bit path are
// partial, so both the bit scatter and the tile edges are exercised.
TEST_P(QuarterTurns, PixelsLandWhereTheTurnSendsThem) {
  const Layout l = GetParam();
  const unsigned w = 13, h = 7;
  Bitmap src(Kestrix_AllocateT(l.type, w, h, l.bpp, 0, 0, 0));
  ASSERT_TRUE(src);
  kxtest::fillPattern(src.get(), 3);
  const TurnCase cases[] = {{90, Turn::Ccw90},  {450, Turn::Ccw90},   {-270, Turn::Ccw90},
                            {180, Turn::Half},  {-180, Turn::Half},   {270, Turn::Ccw270},
                            {-90, Turn::Ccw270}};
  for (const TurnCase &c : cases) {
    SCOPED_TRACE(c.angle);
    Bitmap out(Kestrix_Rotate(src.get(), c.angle, nullptr));
    ASSERT_TRUE(out);
    EXPECT_EQ(Kestrix_GetImageType(out.get()), l.type);
    EXPECT_EQ(Kestrix_GetBPP(out.get()), unsigned(l.bpp));
    const bool half = c.turn == Turn::Half;
    EXPECT_EQ(Kestrix_GetWidth(out.get()), half ? w : h);
    EXPECT_EQ(Kestrix_GetHeight(out.get()), half ? h : w);
    EXPECT_TRUE(kxtest::landsAt(src.get(), out.get(), [&](unsigned x, unsigned y) {
      switch (c.turn) {
        case Turn::Ccw90: return std::make_pair(w - 1 - y, x);  // right column becomes the top row
        case Turn::Half: return std::make_pair(w - 1 - x, h - 1 - y);
        default: return std::make_pair(y, h - 1 - x);
      }
    }));
  }
}

INSTANTIATE_TEST_SUITE_P(Rotatable, QuarterTurns, ::testing::ValuesIn(rotatableLayouts()),
                         kxtest::layoutName);

// ImageMagick turns clockwise for positive angles.
TEST(QuarterTurns, MatchImageMagick) {
  if (!kxtest::haveTool("convert")) GTEST_SKIP() << "ImageMagick convert is not installed";
  Bitmap src(Kestrix_Allocate(67, 29, 24, 0, 0, 0));  // more than one 64-pixel tile
  kxtest::fillPattern(src.get(), 8);
  for (auto c : {std::make_pair(90.0, "-rotate -90"), std::make_pair(180.0, "-rotate 180"), std::make_pair(-90.0, "-rotate 90")}) {
    SCOPED_TRACE(c.second);
    Bitmap out(Kestrix_Rotate(src.get(), c.first, nullptr));
    ASSERT_TRUE(out);
    const std::vector<BYTE> expect = kxtest::imageMagick(src.get(), c.second);
    ASSERT_FALSE(expect.empty());
    EXPECT_TRUE(expect == kxtest::rgbRaw(out.get()));
  }
}

class RefusedLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(RefusedLayouts, AngleZeroClonesAnyOtherAngleIsRefused) {
  const Layout l = GetParam();
  Bitmap src(Kestrix_AllocateT(l.type, 5, 3, l.bpp, 0, 0, 0));
  ASSERT_TRUE(src);
  kxtest::fillPattern(src.get());
  Bitmap same(Kestrix_Rotate(src.get(), 0, nullptr));
  ASSERT_TRUE(same);
  EXPECT_TRUE(kxtest::samePixels(src.get(), same.get()));
  EXPECT_EQ(Kestrix_GetImageType(same.get()), l.type);
  EXPECT_FALSE(Bitmap(Kestrix_Rotate(src.get(), 90, nullptr)));
  EXPECT_FALSE(Bitmap(Kestrix_RotateClassic(src.get(), 15)));
}

INSTANTIATE_TEST_SUITE_P(Unsupported, RefusedLayouts, ::testing::ValuesIn(refusedLayouts()),
                         kxtest::layoutName);

// ---- Shear rotation ----------------------------------------------------------

struct SizeCase {
  unsigned w, h;
  double angle;
  unsigned outW, outH;
};

TEST(ShearRotate, CanvasGrowsToHoldTheTurnedPicture) {
  // 45: 270 turn then 45 degrees; -45: shears only; 10 on 40 x 20 shears by 350:
  // W1 = 42, H2 = (int)(6.946 + 19.696 + 0.5) + 1 = 28, W3 = (int)(3.473 + 39.392 + 0.5) + 1 = 44.
  const SizeCase cases[] = {{100, 100, 45, 142, 142}, {100, 100, -45, 142, 142}, {40, 20, 10, 44, 28}};
  for (const SizeCase &c : cases) {
    SCOPED_TRACE(c.angle);
    Bitmap src(Kestrix_Allocate(c.w, c.h, 24, 0, 0, 0));
    Bitmap out(Kestrix_Rotate(src.get(), c.angle, nullptr));
    ASSERT_TRUE(out);
    EXPECT_EQ(Kestrix_GetWidth(out.get()), c.outW);
    EXPECT_EQ(Kestrix_GetHeight(out.get()), c.outH);
  }
}

TEST(ShearRotate, UncoveredCornersTakeTheBackgroundPixel) {
  Bitmap src(Kestrix_Allocate(100, 100, 24, 0, 0, 0));
  std::memset(Kestrix_GetBits(src.get()), 0xC8, Kestrix_GetPitch(src.get()) * 100);
  const BYTE bk[3] = {10, 20, 30};
  Bitmap out(Kestrix_Rotate(src.get(), 45, bk));
  ASSERT_TRUE(out);
  const unsigned W = Kestrix_GetWidth(out.get()), H = Kestrix_GetHeight(out.get());
  const std::vector<BYTE> bkv(bk, bk + 3), fg(3, 0xC8);
  for (auto p : {std::make_pair(0u, 0u), std::make_pair(W - 1, 0u), std::make_pair(0u, H - 1),
                 std::make_pair(W - 1, H - 1), std::make_pair(5u, 5u)})
    EXPECT_EQ(pixelAt(out.get(), p.first, p.second), bkv) << p.first << "," << p.second;
  // The uniform interior survives the three shears exactly.
  EXPECT_EQ(pixelAt(out.get(), W / 2, H / 2), fg);
  EXPECT_EQ(pixelAt(out.get(), W / 2, H / 2 - 40), fg);

  Bitmap zero(Kestrix_RotateClassic(src.get(), 45));
  EXPECT_EQ(pixelAt(zero.get(), 0, 0), std::vector<BYTE>(3, 0));
}

// Each shear spreads a pixel over two neighbours in proportions 1 - f and f, so
// with a zero background the sum of every channel is kept exactly (integers:
// the rounded parts telescope along each line). The picture has a zero margin:
// the canvas may cut the faint last blend of an edge pixel, but real content
// that is clipped or a misplaced weight shows up as a changed sum.
class ShearMass : public ::testing::TestWithParam<Layout> {};

template <typename T>
std::vector<double> channelSums(KXBITMAP *dib, unsigned channels) {
  std::vector<double> sums(channels, 0);
  for (unsigned y = 0; y < Kestrix_GetHeight(dib); ++y) {
    const T *row = reinterpret_cast<const T *>(Kestrix_GetScanLine(dib, int(y)));
    for (unsigned x = 0; x < Kestrix_GetWidth(dib) * channels; ++x) sums[x % channels] += double(row[x]);
  }
  return sums;
}

std::vector<double> sumsOf(KXBITMAP *dib) {
  switch (Kestrix_GetImageType(dib)) {
    case KXT_UINT16: return channelSums<WORD>(dib, 1);
    case KXT_RGB16: return channelSums<WORD>(dib, 3);
    case KXT_RGBA16: return channelSums<WORD>(dib, 4);
    case KXT_FLOAT: return channelSums<float>(dib, 1);
    case KXT_RGBF: return channelSums<float>(dib, 3);
    case KXT_RGBAF: return channelSums<float>(dib, 4);
    default: return channelSums<BYTE>(dib, Kestrix_GetBPP(dib) / 8);
  }
}

void fillSmooth(KXBITMAP *dib) {
  const KESTRIX_TYPE type = Kestrix_GetImageType(dib);
  const unsigned w = Kestrix_GetWidth(dib), h = Kestrix_GetHeight(dib);
  const unsigned bytes = Kestrix_GetBPP(dib) / 8;
  const unsigned sample = type == KXT_BITMAP ? 1 : (type == KXT_FLOAT || type == KXT_RGBF || type == KXT_RGBAF) ? 4 : 2;
  for (unsigned y = 0; y < h; ++y) {
    BYTE *row = Kestrix_GetScanLine(dib, int(y));
    for (unsigned i = 0; i < w * bytes / sample; ++i) {
      const unsigned x = i * sample / bytes;
      const bool margin = x < 2 || x + 2 >= w || y < 2 || y + 2 >= h;
      const double v = margin ? 0 : 0.5 + 0.5 * std::sin(0.37 * i + 0.91 * y);
      if (sample == 1) row[i] = BYTE(v * 255);
      if (sample == 2) reinterpret_cast<WORD *>(row)[i] = WORD(v * 65535);
      if (sample == 4) reinterpret_cast<float *>(row)[i] = float(v);
    }
  }
}

TEST_P(ShearMass, ChannelSumsSurviveArbitraryAngles) {
  const Layout l = GetParam();
  Bitmap src(Kestrix_AllocateT(l.type, 24, 17, l.bpp, 0, 0, 0));
  fillSmooth(src.get());
  const std::vector<double> before = sumsOf(src.get());
  for (double angle : {30.0, -17.0, 100.0, 205.0, 44.0}) {
    SCOPED_TRACE(angle);
    Bitmap out(Kestrix_Rotate(src.get(), angle, nullptr));
    ASSERT_TRUE(out);
    const std::vector<double> after = sumsOf(out.get());
    ASSERT_EQ(after.size(), before.size());
    const bool floats = l.type == KXT_FLOAT || l.type == KXT_RGBF || l.type == KXT_RGBAF;
    for (size_t c = 0; c < before.size(); ++c)
      EXPECT_NEAR(after[c], before[c], floats ? before[c] * 1e-5 : 0.0) << "channel " << c;
  }
}

std::vector<Layout> shearableLayouts() {
  std::vector<Layout> out = rotatableLayouts();
  out.erase(out.begin());  // 1-bit bitmaps turn by quarter turns only
  return out;
}

INSTANTIATE_TEST_SUITE_P(Shearable, ShearMass, ::testing::ValuesIn(shearableLayouts()),
                         kxtest::layoutName);

// A bright block turns about the picture centre, counter-clockwise on screen.
TEST(ShearRotate, ContentTurnsCounterClockwiseAboutTheCentre) {
  const int n = 41;
  Bitmap src(Kestrix_AllocateT(KXT_FLOAT, n, n, 32, 0, 0, 0));
  const int bx = 30, by = 10;  // picture coordinates, top-right quadrant
  for (int y = by - 1; y <= by + 1; ++y)
    for (int x = bx - 1; x <= bx + 1; ++x)
      *reinterpret_cast<float *>(kxtest::pixelPtr(src.get(), x, y)) = 1.0f;
  for (double angle : {30.0, 120.0, -60.0, 200.0, 44.0, -44.0}) {
    SCOPED_TRACE(angle);
    Bitmap out(Kestrix_Rotate(src.get(), angle, nullptr));
    ASSERT_TRUE(out);
    double sx = 0, sy = 0, sum = 0;
    const unsigned W = Kestrix_GetWidth(out.get()), H = Kestrix_GetHeight(out.get());
    for (unsigned y = 0; y < H; ++y)
      for (unsigned x = 0; x < W; ++x) {
        const float v = *reinterpret_cast<float *>(kxtest::pixelPtr(out.get(), x, y));
        sx += v * x, sy += v * y, sum += v;
      }
    ASSERT_GT(sum, 8.9);
    // Offset from the centre with y pointing up, turned counter-clockwise.
    const double r = angle * M_PI / 180, dx = bx - (n - 1) / 2.0, dy = (n - 1) / 2.0 - by;
    const double ex = (W - 1) / 2.0 + dx * std::cos(r) - dy * std::sin(r);
    const double ey = (H - 1) / 2.0 - (dx * std::sin(r) + dy * std::cos(r));
    // The canvas centre is placed to within a pixel; turning the wrong way
    // would miss by 2 x 14 x sin(angle).
    EXPECT_NEAR(sx / sum, ex, 1.5);
    EXPECT_NEAR(sy / sum, ey, 1.5);
  }
}

TEST(ShearRotate, PalettedImageKeepsPaletteTransparencyAndBackground) {
  Bitmap src(Kestrix_Allocate(20, 12, 8, 0, 0, 0));
  std::memset(Kestrix_GetBits(src.get()), 100, Kestrix_GetPitch(src.get()) * 12);
  RGBQUAD *pal = Kestrix_GetPalette(src.get());
  for (int i = 0; i < 256; ++i) pal[i].rgbRed = BYTE(255 - i), pal[i].rgbBlue = BYTE(i / 2);
  BYTE table[5] = {0, 10, 20, 30, 40};
  Kestrix_SetTransparencyTable(src.get(), table, 5);
  RGBQUAD bg = {1, 2, 3, 0};
  Kestrix_SetBackgroundColor(src.get(), &bg);
  const BYTE bkIndex = 20;
  Bitmap out(Kestrix_Rotate(src.get(), 10, &bkIndex));
  ASSERT_TRUE(out);
  EXPECT_EQ(0, std::memcmp(Kestrix_GetPalette(out.get()), pal, 256 * sizeof(RGBQUAD)));
  ASSERT_EQ(Kestrix_GetTransparencyCount(out.get()), 5u);
  EXPECT_EQ(0, std::memcmp(Kestrix_GetTransparencyTable(out.get()), table, 5));
  EXPECT_TRUE(Kestrix_IsTransparent(out.get()));
  RGBQUAD got;
  ASSERT_TRUE(Kestrix_GetBackgroundColor(out.get(), &got));
  EXPECT_EQ(got.rgbRed, 3);
  // Indices blend as numbers between the picture's 100 and the background's 20.
  bool sawBlend = false;
  for (unsigned y = 0; y < Kestrix_GetHeight(out.get()); ++y)
    for (unsigned x = 0; x < Kestrix_GetWidth(out.get()); ++x) {
      const BYTE v = pixelAt(out.get(), x, y)[0];
      ASSERT_GE(v, 20);
      ASSERT_LE(v, 100);
      sawBlend = sawBlend || (v > 20 && v < 100);
    }
  EXPECT_TRUE(sawBlend);
  EXPECT_EQ(pixelAt(out.get(), 0, 0)[0], 20);
}

// ---- 1-bit ----------------------------------------------------------------------

TEST(MonoRotate, QuarterTurnsOnlyWithANormalisedPalette) {
  Bitmap src(Kestrix_Allocate(11, 5, 1, 0, 0, 0));
  kxtest::fillPattern(src.get(), 9);
  EXPECT_FALSE(Bitmap(Kestrix_Rotate(src.get(), 30, nullptr)));
  EXPECT_FALSE(Bitmap(Kestrix_Rotate(src.get(), 90.5, nullptr)));

  struct PaletteCase {
    BYTE in0[3], in1[3];  // blue, green, red
    BYTE out0, out1;
  };
  const PaletteCase cases[] = {
      {{0, 0, 0}, {255, 255, 255}, 0, 255},      // min-is-black keeps black first
      {{255, 255, 255}, {0, 0, 0}, 255, 0},      // min-is-white keeps white first
      {{0, 0, 255}, {255, 0, 0}, 255, 0},        // red/blue comes back white/black
  };
  for (const PaletteCase &c : cases) {
    RGBQUAD *pal = Kestrix_GetPalette(src.get());
    pal[0] = {c.in0[0], c.in0[1], c.in0[2], 0};
    pal[1] = {c.in1[0], c.in1[1], c.in1[2], 0};
    for (double angle : {90.0, 180.0}) {
      Bitmap out(Kestrix_Rotate(src.get(), angle, nullptr));
      ASSERT_TRUE(out);
      const RGBQUAD *p = Kestrix_GetPalette(out.get());
      EXPECT_EQ(p[0].rgbRed, c.out0);
      EXPECT_EQ(p[0].rgbBlue, c.out0);
      EXPECT_EQ(p[1].rgbGreen, c.out1);
    }
  }
}

// ---- Header, profile and metadata -------------------------------------------------

TEST(Rotate, ResultKeepsCmykProfileAndMetadata) {
  Bitmap src(Kestrix_Allocate(9, 6, 32, 0, 0, 0));
  kxtest::fillPattern(src.get());
  BYTE profile[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Kestrix_CreateICCProfile(src.get(), profile, sizeof profile)->flags |= KXICC_COLOR_IS_CMYK;
  kxtest::addComment(src.get());
  Kestrix_SetDotsPerMeterX(src.get(), 5000);

  for (double angle : {90.0, 180.0, 25.0}) {
    SCOPED_TRACE(angle);
    Bitmap out(Kestrix_Rotate(src.get(), angle, nullptr));
    ASSERT_TRUE(out);
    // Regression: the CMYK marking and the profile were dropped.
    KXICCPROFILE *icc = Kestrix_GetICCProfile(out.get());
    EXPECT_TRUE(icc->flags & KXICC_COLOR_IS_CMYK);
    ASSERT_EQ(icc->size, sizeof profile);
    EXPECT_EQ(0, std::memcmp(icc->data, profile, sizeof profile));
    EXPECT_EQ(Kestrix_GetColorType(out.get()), KXC_CMYK);
    EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_COMMENTS, out.get()), 1u);
  }
}

// Regression: normalising by repeated subtraction never ends for huge or
// infinite angles.
TEST(Rotate, NonFiniteAndHugeAnglesAnswerPromptly) {
  Bitmap src(Kestrix_Allocate(8, 8, 24, 0, 0, 0));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Bitmap(Kestrix_Rotate(src.get(), INFINITY, nullptr)));
  EXPECT_FALSE(Bitmap(Kestrix_Rotate(src.get(), -INFINITY, nullptr)));
  EXPECT_FALSE(Bitmap(Kestrix_Rotate(src.get(), NAN, nullptr)));
  EXPECT_TRUE(Bitmap(Kestrix_Rotate(src.get(), 1e300, nullptr)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Rotate, RefusesMissingAndHeaderOnlyBitmaps) {
  EXPECT_FALSE(Kestrix_Rotate(nullptr, 90, nullptr));
  Bitmap header(Kestrix_AllocateHeader(TRUE, 4, 4, 24, 0, 0, 0));
  EXPECT_FALSE(Kestrix_Rotate(header.get(), 0, nullptr));
  EXPECT_FALSE(Kestrix_RotateEx(header.get(), 0, 0, 0, 0, 0, FALSE));
  EXPECT_FALSE(Kestrix_RotateEx(nullptr, 0, 0, 0, 0, 0, FALSE));
}

// ---- B-spline resampling -------------------------------------------------------------

Bitmap greyRamp(unsigned w, unsigned h, unsigned bpp = 8) {
  Bitmap dib(Kestrix_Allocate(w, h, bpp, 0, 0, 0));
  kxtest::fillPattern(dib.get(), 5);
  return dib;
}

TEST(RotateEx, IdentityReproducesTheImage) {
  for (unsigned bpp : {8u, 24u, 32u}) {
    SCOPED_TRACE(bpp);
    Bitmap src = greyRamp(17, 9, bpp);
    Bitmap out(Kestrix_RotateEx(src.get(), 0, 0, 0, 0, 0, FALSE));
    ASSERT_TRUE(out);
    EXPECT_TRUE(kxtest::samePixels(src.get(), out.get()));
  }
}

// Integer shifts move content right and down; with the mask the uncovered strip
// is 0, without it the picture is mirrored about its edge pixel.
TEST(RotateEx, TranslationMasksOrMirrorsUncoveredPixels) {
  Bitmap src = greyRamp(12, 10);
  Bitmap masked(Kestrix_RotateEx(src.get(), 0, 3, 2, 0, 0, TRUE));
  Bitmap mirrored(Kestrix_RotateEx(src.get(), 0, 3, 2, 0, 0, FALSE));
  ASSERT_TRUE(masked);
  ASSERT_TRUE(mirrored);
  for (unsigned y = 0; y < 10; ++y)
    for (unsigned x = 0; x < 12; ++x) {
      const int sx = int(x) - 3, sy = int(y) - 2;
      const BYTE m = pixelAt(masked.get(), x, y)[0];
      if (sx < 0 || sy < 0) {
        EXPECT_EQ(m, 0) << x << "," << y;
        EXPECT_EQ(pixelAt(mirrored.get(), x, y), pixelAt(src.get(), unsigned(std::abs(sx)), unsigned(std::abs(sy))))
            << x << "," << y;
      } else {
        EXPECT_EQ(m, pixelAt(src.get(), sx, sy)[0]) << x << "," << y;
      }
    }
}

TEST(RotateEx, QuarterTurnAboutTheCentreMatchesRotate) {
  for (unsigned bpp : {8u, 24u, 32u}) {
    SCOPED_TRACE(bpp);
    Bitmap src = greyRamp(15, 15, bpp);
    Bitmap ex(Kestrix_RotateEx(src.get(), 90, 0, 0, 7, 7, TRUE));
    Bitmap exact(Kestrix_Rotate(src.get(), 90, nullptr));
    ASSERT_TRUE(ex);
    EXPECT_TRUE(kxtest::samePixels(ex.get(), exact.get()));
  }
}

// Halfway between two samples of a linear ramp the cubic B-spline gives the mean.
TEST(RotateEx, HalfPixelShiftInterpolatesALinearRamp) {
  Bitmap src(Kestrix_Allocate(16, 4, 8, 0, 0, 0));
  for (unsigned y = 0; y < 4; ++y)
    for (unsigned x = 0; x < 16; ++x) kxtest::pixelPtr(src.get(), x, y)[0] = BYTE(10 * x + 20);
  Bitmap out(Kestrix_RotateEx(src.get(), 0, 0.5, 0, 0, 0, TRUE));
  ASSERT_TRUE(out);
  // Away from the mirrored edges: (10 (x - 0.5) + 20) rounded up from .5 -> 10 x + 15.
  for (unsigned x = 4; x < 12; ++x) EXPECT_EQ(pixelAt(out.get(), x, 1)[0], 10 * x + 15) << x;
}

TEST(RotateEx, PalettedInputComesBackGreyAndOtherLayoutsAreRefused) {
  Bitmap src = greyRamp(6, 6);
  Kestrix_GetPalette(src.get())[3] = {9, 9, 200, 0};
  Bitmap out(Kestrix_RotateEx(src.get(), 0, 0, 0, 0, 0, FALSE));
  ASSERT_TRUE(out);
  EXPECT_EQ(Kestrix_GetColorType(out.get()), KXC_MINISBLACK);
  EXPECT_TRUE(kxtest::samePixels(src.get(), out.get()));

  Bitmap words(Kestrix_AllocateT(KXT_UINT16, 4, 4, 16, 0, 0, 0));
  Bitmap floats(Kestrix_AllocateT(KXT_FLOAT, 4, 4, 32, 0, 0, 0));
  Bitmap mono(Kestrix_Allocate(4, 4, 1, 0, 0, 0));
  for (KXBITMAP *dib : {words.get(), floats.get(), mono.get()})
    EXPECT_FALSE(Bitmap(Kestrix_RotateEx(dib, 10, 0, 0, 2, 2, TRUE)));
  EXPECT_FALSE(Bitmap(Kestrix_RotateEx(src.get(), NAN, 0, 0, 2, 2, TRUE)));
}

// Far-off sample positions mirror back into the picture instead of indexing
// outside it.
TEST(RotateEx, HugeShiftsStayInsideThePlane) {
  Bitmap src = greyRamp(5, 4, 24);
  Bitmap out(Kestrix_RotateEx(src.get(), 33, 1e12, -3e15, 1e9, 7, FALSE));
  EXPECT_TRUE(out);
  Bitmap overflow(Kestrix_RotateEx(src.get(), 0, 1.7e308, 1.7e308, 1.7e308, 0, FALSE));
  EXPECT_TRUE(overflow);
}

}  // namespace
