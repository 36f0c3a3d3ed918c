// Lookup-table adjustments, inversion, histograms and colour/index mapping.
#include "support/TestSupport.h"

#include <cmath>
#include <cstring>

using kxtest::Bitmap;

namespace {

// The colour arguments run blue, green, red, the order of the bytes in the pixel.
Bitmap rgb24(int w, int h, BYTE b, BYTE g, BYTE r) {
  Bitmap dib(Kestrix_Allocate(w, h, 24, 0xFF0000, 0x00FF00, 0x0000FF));
  for (int y = 0; y < h; ++y) {
    BYTE *p = Kestrix_GetScanLine(dib.get(), y);
    for (int x = 0; x < w; ++x, p += 3) p[0] = b, p[1] = g, p[2] = r;
  }
  return dib;
}

// One table request: steps is the expected return value, and expected is the table entry at input.
struct TableCase {
  double brightness, contrast, gamma;
  bool invert;
  int steps;
  int input, expected;
};

class LookupTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(LookupTable, MapsAsDocumented) {
  const TableCase &c = GetParam();
  BYTE lut[256];
  EXPECT_EQ(Kestrix_GetAdjustColorsLookupTable(lut, c.brightness, c.contrast, c.gamma, c.invert), c.steps);
  EXPECT_EQ(lut[c.input], c.expected);
}

// The return value counts the settings that differ from neutral, from 0 for none to 4 for all.
// Brightness 100 doubles, so 200 becomes 400 and is clamped to 255; contrast -100 flattens to the
// middle, 128; gamma 2 takes 64 to 255 x (64/255)^(1/2) = 127.7, rounded to 128; inverting takes
// 77 to 255 - 77 = 178.
INSTANTIATE_TEST_SUITE_P(Adjust, LookupTable,
                         ::testing::Values(TableCase{0, 0, 1, false, 0, 77, 77},
                                           TableCase{0, 0, 1, true, 1, 77, 178},
                                           TableCase{0, -100, 1, false, 1, 3, 128},
                                           TableCase{-100, 0, 1, false, 1, 200, 0},
                                           TableCase{100, 0, 1, false, 1, 200, 255},
                                           TableCase{0, 0, 2, false, 1, 64, 128},
                                           TableCase{10, 20, 0.5, true, 4, 0, 255}));

TEST(Adjust, IdentityAdjustmentChangesNothingAndSaysSo) {
  Bitmap dib = rgb24(4, 4, 10, 20, 30);
  // FALSE here means that there was nothing to do, while the gamma of 0 below is a refused value.
  EXPECT_FALSE(Kestrix_AdjustColors(dib.get(), 0, 0, 1, FALSE));
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 0)[2], 30);
  EXPECT_TRUE(Kestrix_AdjustGamma(dib.get(), 2));
  EXPECT_FALSE(Kestrix_AdjustGamma(dib.get(), 0));
}

TEST(Adjust, CurveChannelsAndDepths) {
  BYTE lut[256];
  // An inverting curve, so a byte that went through it is easy to tell: 20 becomes 235.
  for (int i = 0; i < 256; ++i) lut[i] = BYTE(255 - i);
  Bitmap dib = rgb24(3, 2, 10, 20, 30);
  EXPECT_TRUE(Kestrix_AdjustCurve(dib.get(), lut, KXCC_ALPHA));  // 24 bits: no alpha, no change
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 1)[0], 10);
  EXPECT_TRUE(Kestrix_AdjustCurve(dib.get(), lut, KXCC_GREEN));
  const BYTE *p = Kestrix_GetScanLine(dib.get(), 1);
  EXPECT_EQ(p[0], 10);
  EXPECT_EQ(p[1], 235);
  EXPECT_EQ(p[2], 30);
  // A 4-bit bitmap is refused by the curve.
  Bitmap bits4(Kestrix_Allocate(4, 4, 4, 0, 0, 0));
  EXPECT_FALSE(Kestrix_AdjustCurve(bits4.get(), lut, KXCC_RGB));
}

// Min-is-white pictures are adjusted through their palette: brightening
// must make them look brighter, not darker.
TEST(Adjust, MinIsWhiteBrightensThroughItsPalette) {
  Bitmap dib(Kestrix_Allocate(4, 1, 8, 0, 0, 0));
  RGBQUAD *pal = Kestrix_GetPalette(dib.get());
  // A falling grey ramp is what makes the colour type min-is-white; index 200 then shows grey 55.
  for (int i = 0; i < 256; ++i) pal[i].rgbRed = pal[i].rgbGreen = pal[i].rgbBlue = BYTE(255 - i);
  ASSERT_EQ(Kestrix_GetColorType(dib.get()), KXC_MINISWHITE);
  BYTE *p = Kestrix_GetScanLine(dib.get(), 0);
  p[0] = 200;  // looks like 55
  ASSERT_TRUE(Kestrix_AdjustBrightness(dib.get(), 50));
  // The pixel is read back through the palette, so the check is on the visible grey, whichever of
  // index or palette the adjustment changed.
  const RGBQUAD seen = Kestrix_GetPalette(dib.get())[Kestrix_GetScanLine(dib.get(), 0)[0]];
  EXPECT_EQ(seen.rgbRed, 83);  // 55 x 1.5 rounded
}

TEST(Adjust, InvertByLayout) {
  Bitmap dib(Kestrix_Allocate(2, 1, 32, 0xFF0000, 0x00FF00, 0x0000FF));
  BYTE *p = Kestrix_GetScanLine(dib.get(), 0);
  p[3] = 200;
  ASSERT_TRUE(Kestrix_Invert(dib.get()));
  EXPECT_EQ(p[3], 55);  // alpha too
  Bitmap words(Kestrix_AllocateT(KXT_UINT16, 2, 1, 16, 0, 0, 0));
  reinterpret_cast<WORD *>(Kestrix_GetScanLine(words.get(), 0))[1] = 0x1234;
  ASSERT_TRUE(Kestrix_Invert(words.get()));
  // All 16 bits are inverted: 0xFFFF - 0x1234 = 0xEDCB.
  EXPECT_EQ(reinterpret_cast<WORD *>(Kestrix_GetScanLine(words.get(), 0))[1], 0xEDCB);
  Bitmap rgb565(Kestrix_Allocate(2, 1, 16, 0xF800, 0x07E0, 0x001F));
  // Packed 5-6-5 pixels are refused, although they are 16 bits wide like the words above.
  EXPECT_FALSE(Kestrix_Invert(rgb565.get()));
}

TEST(Adjust, HistogramsStartFromZero) {
  DWORD histogram[256];
  // Filled with junk so that counts added without clearing first would show.
  std::memset(histogram, 0xAB, sizeof histogram);
  Bitmap grey(Kestrix_Allocate(5, 2, 8, 0, 0, 0));
  Kestrix_GetScanLine(grey.get(), 0)[0] = 9;
  ASSERT_TRUE(Kestrix_GetHistogram(grey.get(), histogram, KXCC_RGB));
  // Of the 5 x 2 pixels one was set to 9, and the other nine keep the zero they were allocated
  // with.
  EXPECT_EQ(histogram[0], 9u);
  EXPECT_EQ(histogram[9], 1u);
  EXPECT_EQ(histogram[200], 0u);
  Bitmap rgb = rgb24(4, 4, 0, 0, 255);
  ASSERT_TRUE(Kestrix_GetHistogram(rgb.get(), histogram, KXCC_BLACK));
  // Pure red counts at its luminance, 255 x 0.2126 = 54.2, so all 16 pixels land in entry 54.
  EXPECT_EQ(histogram[54], 16u);
  Bitmap rgba(Kestrix_Allocate(2, 2, 32, 0, 0, 0));
  EXPECT_FALSE(Kestrix_GetHistogram(rgba.get(), histogram, KXCC_ALPHA));
}

TEST(Adjust, SwapColorsExchangesBothWaysInOnePass) {
  Bitmap dib = rgb24(4, 1, 0, 0, 255);
  BYTE *p = Kestrix_GetScanLine(dib.get(), 0);
  p[3] = 255, p[5] = 0;  // second pixel blue
  // RGBQUAD starts with blue, then green and red, so 255 in third place is red.
  RGBQUAD red{0, 0, 255, 0}, blue{255, 0, 0, 0};
  // Three red pixels and one blue make 4 changes. Two passes, red to blue and then blue to red,
  // would leave the whole row red.
  EXPECT_EQ(Kestrix_SwapColors(dib.get(), &red, &blue, TRUE), 4u);
  EXPECT_EQ(p[0], 255);
  EXPECT_EQ(p[2], 0);
  EXPECT_EQ(p[3], 0);
  EXPECT_EQ(p[5], 255);
}

TEST(Adjust, SwapPaletteIndicesLeavesTheFourBitPadding) {
  Bitmap dib(Kestrix_Allocate(3, 1, 4, 0, 0, 0));
  BYTE *p = Kestrix_GetScanLine(dib.get(), 0);
  p[0] = 0x12;
  // The first pixel of a byte is its high nibble, so the row holds indices 1, 2, 1 and then half a
  // byte of padding.
  p[1] = 0x11;  // third pixel 1, padding nibble 1
  BYTE a = 1, b = 5;
  // Only the two real pixels with index 1 count. The padding nibble also holds 1 and must stay,
  // hence 0x51 and not 0x55.
  EXPECT_EQ(Kestrix_SwapPaletteIndices(dib.get(), &a, &b), 2u);
  EXPECT_EQ(p[0], 0x52);
  EXPECT_EQ(p[1], 0x51);
}

}  // namespace

namespace {

// Parameters that are not numbers give defined tables, not undefined casts.
TEST(Adjust, NotANumberParametersGiveDefinedTables) {
  BYTE lut[256];
  const double nan = std::nan("");
  // A NaN brightness still counts as one step, and the entry checked is 0.
  EXPECT_EQ(Kestrix_GetAdjustColorsLookupTable(lut, nan, 0, 1, FALSE), 1);
  EXPECT_EQ(lut[100], 0);
  Bitmap dib = rgb24(2, 2, 50, 60, 70);
  EXPECT_TRUE(Kestrix_AdjustContrast(dib.get(), nan));
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 0)[0], 0);
}

}  // namespace
