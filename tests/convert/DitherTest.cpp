/*
 * Checks how grey, colour and 1-bit pictures are reduced to black and white by a fixed level, by
 * ordered matrices and by error diffusion. The tests build a small source whose answer can be
 * worked out by hand, convert it, then count or compare single bits. whiteCount counts set bits,
 * which equals white pixels once expectBlackWhitePalette has shown that entry 1 is white. The
 * error diffusion tests also need the noise to be the same on each call, since one of them replays
 * the generator step by step.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

using kxtest::Bitmap;

namespace {

Bitmap uniformGrey(unsigned w, unsigned h, BYTE v) {
  Bitmap b(Kestrix_Allocate(int(w), int(h), 8, 0, 0, 0));
  for (unsigned y = 0; y < h; ++y) std::memset(Kestrix_GetScanLine(b.get(), int(y)), v, w);
  return b;
}

// The leftmost pixel sits in the highest bit: x = 10 reads byte 1, shifted right by 5.
bool bitAt(KXBITMAP *b, unsigned x, unsigned y) {
  return (Kestrix_GetScanLine(b, int(y))[x >> 3] >> (7 - (x & 7))) & 1;
}

unsigned whiteCount(KXBITMAP *b) {
  unsigned n = 0;
  for (unsigned y = 0; y < Kestrix_GetHeight(b); ++y)
    for (unsigned x = 0; x < Kestrix_GetWidth(b); ++x) n += bitAt(b, x, y);
  return n;
}

// A failed ASSERT leaves just this helper, and the calling test goes on. Byte sums of 0 and 765 (3
// x 255) can each be reached in one way, so a tinted entry fails.
void expectBlackWhitePalette(KXBITMAP *b) {
  ASSERT_EQ(Kestrix_GetBPP(b), 1u);
  const RGBQUAD *pal = Kestrix_GetPalette(b);
  EXPECT_EQ(pal[0].rgbRed + pal[0].rgbGreen + pal[0].rgbBlue, 0);
  EXPECT_EQ(pal[1].rgbRed + pal[1].rgbGreen + pal[1].rgbBlue, 765);
}

TEST(Threshold, SplitsAtTheGivenLevel) {
  Bitmap ramp(Kestrix_Allocate(256, 1, 8, 0, 0, 0));
  for (unsigned x = 0; x < 256; ++x) Kestrix_GetBits(ramp.get())[x] = BYTE(x);
  // The level itself counts as white: level 0 makes the whole ramp white, 1 leaves pixel 0 black,
  // and 255 lights the last pixel alone.
  for (int t : {0, 1, 128, 255}) {
    Bitmap b(Kestrix_Threshold(ramp.get(), BYTE(t)));
    ASSERT_TRUE(b);
    expectBlackWhitePalette(b.get());
    for (unsigned x = 0; x < 256; ++x) ASSERT_EQ(bitAt(b.get(), x, 0), int(x) >= t) << t << " " << x;
  }
  // Colour goes through the grey reduction first.
  Bitmap rgb(Kestrix_Allocate(3, 1, 24, 0, 0, 0));
  std::memset(Kestrix_GetBits(rgb.get()), 200, 9);
  Bitmap b(Kestrix_Threshold(rgb.get(), 150));
  ASSERT_TRUE(b);
  EXPECT_EQ(whiteCount(b.get()), 3u);
}

TEST(Dither, BinarySourcesComeBackAsClones) {
  Bitmap miniswhite(Kestrix_Allocate(10, 3, 1, 0, 0, 0));
  RGBQUAD *pal = Kestrix_GetPalette(miniswhite.get());
  pal[0] = {255, 255, 255, 0};
  pal[1] = {0, 0, 0, 0};
  Kestrix_GetScanLine(miniswhite.get(), 1)[0] = 0xA5;
  Bitmap colours(Kestrix_Clone(miniswhite.get()));
  Kestrix_GetPalette(colours.get())[0] = {10, 200, 30, 0};
  Kestrix_GetPalette(colours.get())[1] = {90, 20, 0, 0};
  // The unary plus turns each lambda into a plain function pointer; without it the two would have
  // different types and the braced list could not be deduced.
  for (auto op : {+[](KXBITMAP *d) { return Kestrix_Dither(d, KXD_FS); },
                  +[](KXBITMAP *d) { return Kestrix_Threshold(d, 77); }}) {
    Bitmap same(op(miniswhite.get()));
    ASSERT_TRUE(same);
    EXPECT_TRUE(kxtest::samePixels(same.get(), miniswhite.get()));
    EXPECT_EQ(Kestrix_GetColorType(same.get()), KXC_MINISWHITE);
    Bitmap bw(op(colours.get()));
    ASSERT_TRUE(bw);
    EXPECT_TRUE(kxtest::samePixels(bw.get(), colours.get()));
    expectBlackWhitePalette(bw.get());
  }
}

TEST(Dither, RefusesUnknownAlgorithmsAndHighRangeTypes) {
  Bitmap grey = uniformGrey(8, 8, 100);
  EXPECT_EQ(Kestrix_Dither(grey.get(), 7), nullptr);
  EXPECT_EQ(Kestrix_Dither(grey.get(), -1), nullptr);
  EXPECT_EQ(Kestrix_Dither(nullptr, KXD_FS), nullptr);
  Bitmap rgb16(Kestrix_AllocateT(KXT_RGB16, 4, 4, 48, 0, 0, 0));
  Bitmap rgbf(Kestrix_AllocateT(KXT_RGBF, 4, 4, 96, 0, 0, 0));
  EXPECT_EQ(Kestrix_Dither(rgb16.get(), KXD_BAYER4x4), nullptr);
  EXPECT_EQ(Kestrix_Threshold(rgbf.get(), 128), nullptr);
}

// Uniform grey turns on exactly the matrix cells below it; counts per tile.
TEST(Dither, OrderedMatricesOnUniformGrey) {
  struct Case {
    KESTRIX_DITHER algorithm;
    BYTE grey;
    // The clustered matrices have two cells that light up even at grey 0, hence 2 rather than 0 in
    // those rows.
    unsigned tile, whitePerTile;
  } cases[] = {
      {KXD_BAYER4x4, 128, 4, 8},   {KXD_BAYER8x8, 128, 8, 32},      {KXD_BAYER16x16, 128, 16, 129},
      {KXD_BAYER4x4, 0, 4, 0},     {KXD_BAYER4x4, 255, 4, 16},      {KXD_CLUSTER6x6, 0, 6, 2},
      {KXD_CLUSTER8x8, 0, 8, 2},   {KXD_CLUSTER16x16, 0, 16, 2},    {KXD_CLUSTER6x6, 255, 6, 36},
      {KXD_CLUSTER8x8, 128, 8, 34}, {KXD_CLUSTER16x16, 128, 16, 130}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.algorithm << " grey " << int(c.grey));
    // Six whole tiles, three across and two down, show that the matrix repeats both ways; a
    // partial tile would spoil the count of six times whitePerTile.
    Bitmap src = uniformGrey(c.tile * 3, c.tile * 2, c.grey);
    Bitmap b(Kestrix_Dither(src.get(), c.algorithm));
    ASSERT_TRUE(b);
    expectBlackWhitePalette(b.get());
    EXPECT_EQ(whiteCount(b.get()), c.whitePerTile * 6);
  }
  // Bayer 4x4 thresholds by rows of scan lines: 7 199 55 247 / 135 71 183 119 / ...
  Bitmap src = uniformGrey(4, 4, 100);
  Bitmap b(Kestrix_Dither(src.get(), KXD_BAYER4x4));
  // Grey 100 beats 7 and 55 in the first row and 71 in the second, which gives 1 0 1 0 and 0 1 0
  // 0.
  const int want[4][4] = {{1, 0, 1, 0}, {0, 1, 0, 0}, {1, 0, 1, 0}, {0, 0, 0, 1}};
  for (unsigned y = 0; y < 4; ++y)
    for (unsigned x = 0; x < 4; ++x)
      EXPECT_EQ(int((Kestrix_GetScanLine(b.get(), int(y))[0] >> (7 - x)) & 1), want[y][x]) << x << "," << y;
}

TEST(Dither, FloydSteinbergKeepsTheMeanAndRepeats) {
  for (BYTE level : {BYTE(128), BYTE(64), BYTE(200)}) {
    SCOPED_TRACE(int(level));
    Bitmap src = uniformGrey(100, 100, level);
    Bitmap a(Kestrix_Dither(src.get(), KXD_FS)), b(Kestrix_Dither(src.get(), KXD_FS));
    ASSERT_TRUE(a && b);
    // Equal results mean that the noise restarts from the same seed on each call.
    EXPECT_TRUE(kxtest::samePixels(a.get(), b.get()));
    EXPECT_NEAR(whiteCount(a.get()) / 10000.0, level / 255.0, 0.02);
  }
  // Narrow pictures run only the border passes; they must still answer.
  for (unsigned w : {1u, 2u, 3u}) {
    Bitmap src = uniformGrey(w, 50, 128);
    Bitmap d(Kestrix_Dither(src.get(), KXD_FS));
    ASSERT_TRUE(d);
    EXPECT_GT(whiteCount(d.get()), 0u);
    EXPECT_LT(whiteCount(d.get()), w * 50);
  }
}

// The border noise is a signed draw: thresholds below 63 occur, so a dark
// left column still lights up. An unsigned seed never went below 63.
TEST(Dither, FloydSteinbergBorderNoiseIsSigned) {
  Bitmap src = uniformGrey(1, 400, 40);
  Bitmap d(Kestrix_Dither(src.get(), KXD_FS));
  ASSERT_TRUE(d);
  // Replay of the border draw: seed = seed * 1103515245 + 12345, threshold 63 + (seed >> 12) % 129.
  int32_t seed = 0;
  // Both border passes cover this single column, so the first 400 draws are used up before the
  // ones that decide the final bits. The step runs in uint32_t because signed overflow is
  // undefined.
  for (int y = 0; y < 400; ++y) seed = int32_t(uint32_t(seed) * 1103515245u + 12345u);  // left pass
  int e = 0, whites = 0;
  for (int y = 0; y < 400; ++y) {  // the right border pass writes the same column last
    seed = int32_t(uint32_t(seed) * 1103515245u + 12345u);
    // The remainder keeps the sign of the seed, so t lies between -65 and 191.
    const int t = 63 + (seed >> 12) % 129;
    e += 40;
    const bool out = e > t;
    // The error e carries down the column: with e = 80 and t = 70 the pixel turns white and e
    // drops to -175, which takes five more rows to become positive again.
    e -= out ? 255 : 0;
    // Row 0 still advances the seed and the error but is not compared.
    if (y > 0) {
      EXPECT_EQ(bitAt(d.get(), 0, unsigned(y)), out) << y;
      whites += out;
    }
  }
  EXPECT_NEAR(whites / 399.0, 40 / 255.0, 0.05);
}

TEST(Dither, MetadataAndResolutionFollow) {
  Bitmap src = uniformGrey(9, 9, 90);
  Kestrix_SetDotsPerMeterX(src.get(), 5000);
  Bitmap d(Kestrix_Dither(src.get(), KXD_CLUSTER8x8)), t(Kestrix_Threshold(src.get(), 9));
  ASSERT_TRUE(d && t);
  EXPECT_EQ(Kestrix_GetDotsPerMeterX(d.get()), 5000u);
  EXPECT_EQ(Kestrix_GetDotsPerMeterX(t.get()), 5000u);
}

}  // namespace
