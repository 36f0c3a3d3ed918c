// Background fill, filled allocation and canvas borders.
#include "support/TestSupport.h"

using kxtest::Bitmap;

namespace {

Bitmap white24(int w, int h) {
  Bitmap dib(Kestrix_Allocate(w, h, 24, 0xFF0000, 0x00FF00, 0x0000FF));
  for (int y = 0; y < h; ++y) memset(Kestrix_GetScanLine(dib.get(), y), 255, size_t(w) * 3);
  return dib;
}

TEST(Canvas, FillBlendsAlphaOverTheFirstPixel) {
  Bitmap dib = white24(3, 2);
  RGBQUAD c{0, 0, 255, 128};
  ASSERT_TRUE(Kestrix_FillBackground(dib.get(), &c, KXFILL_RGBA));
  // Third and last pixel of its line, 2 x 3 bytes in, so the fill is checked away from the first
  // pixel it blends over.
  const BYTE *p = Kestrix_GetScanLine(dib.get(), 1) + 6;
  // The values fit a blend divided by 256 and cut off: 255 x 127 / 256 = 126 for blue and green,
  // and 255 x (128 + 127) / 256 = 254 for red.
  EXPECT_EQ(p[0], 126);
  EXPECT_EQ(p[1], 126);
  EXPECT_EQ(p[2], 254);
  RGBQUAD clear{0, 0, 0, 0};
  // A fully transparent fill succeeds and leaves 126 as it was; one more division by 256 would
  // give 125.
  ASSERT_TRUE(Kestrix_FillBackground(dib.get(), &clear, KXFILL_RGBA));
  EXPECT_EQ(p[0], 126);
}

TEST(Canvas, FillPalettedAndGreyLayouts) {
  Bitmap nibbles(Kestrix_Allocate(5, 1, 4, 0, 0, 0));
  // With KXFILL_ALPHA_IS_INDEX the fourth member is the palette index to fill with, not an
  // opacity.
  RGBQUAD idx{0, 0, 0, 7};
  ASSERT_TRUE(Kestrix_FillBackground(nibbles.get(), &idx, KXFILL_ALPHA_IS_INDEX));
  const BYTE *n = Kestrix_GetScanLine(nibbles.get(), 0);
  EXPECT_EQ(n[0], 0x77);
  EXPECT_EQ(n[1], 0x77);
  // Five 4-bit pixels take two and a half bytes, so only the high nibble of the third byte is a
  // pixel.
  EXPECT_EQ(n[2] >> 4, 7);
  Bitmap grey(Kestrix_Allocate(4, 2, 8, 0, 0, 0));
  RGBQUAD red{0, 0, 255, 0};
  ASSERT_TRUE(Kestrix_FillBackground(grey.get(), &red, 0));
  // On a grey bitmap red is filled as its luminance, 255 x 0.2126 = 54.2.
  EXPECT_EQ(Kestrix_GetScanLine(grey.get(), 1)[3], 54);
}

TEST(Canvas, AllocateExBuildsPaletteAndIndex) {
  RGBQUAD white{255, 255, 255, 0};
  Bitmap dib(Kestrix_AllocateEx(16, 16, 1, &white, 0, nullptr, 0, 0, 0));
  ASSERT_TRUE(dib);
  EXPECT_EQ(Kestrix_GetPalette(dib.get())[1].rgbRed, 255);
  // The pixels are set to index 1, the white entry, so eight of them fill a byte with ones.
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 15)[1], 0xFF);
}

TEST(Canvas, EnlargeAddsAndRemovesBorders) {
  Bitmap src = white24(10, 6);
  RGBQUAD black{0, 0, 0, 0};
  // Four zero borders still give a new bitmap, and no colour is needed.
  Bitmap clone(Kestrix_EnlargeCanvas(src.get(), 0, 0, 0, 0, nullptr, 0));
  ASSERT_TRUE(clone);
  // Negative borders cut: 10 - 2 - 2 = 6 wide and 6 - 2 - 2 = 2 high.
  Bitmap crop(Kestrix_EnlargeCanvas(src.get(), -2, -2, -2, -2, nullptr, 0));
  ASSERT_TRUE(crop);
  EXPECT_EQ(Kestrix_GetWidth(crop.get()), 6u);
  EXPECT_EQ(Kestrix_GetHeight(crop.get()), 2u);
  // Borders are given left, top, right, bottom, so this adds 10 columns on the left and one row
  // below.
  Bitmap wider(Kestrix_EnlargeCanvas(src.get(), 10, 0, 0, 1, &black, 0));
  ASSERT_TRUE(wider);
  EXPECT_EQ(Kestrix_GetWidth(wider.get()), 20u);
  EXPECT_EQ(Kestrix_GetHeight(wider.get()), 7u);
  const BYTE *top = Kestrix_GetScanLine(wider.get(), 6);
  EXPECT_EQ(top[9 * 3], 0);
  EXPECT_EQ(top[10 * 3], 255);
  EXPECT_EQ(Kestrix_GetScanLine(wider.get(), 0)[10 * 3], 0);  // the added bottom row
}

// Borders that together leave no picture are refused, whatever each alone says.
TEST(Canvas, EnlargeRefusesBordersThatRemoveThePicture) {
  Bitmap hundred = white24(100, 4), five = white24(5, 4);
  RGBQUAD black{0, 0, 0, 0};
  // The result would be 10 wide, but all 100 old columns are cut away first.
  EXPECT_EQ(Kestrix_EnlargeCanvas(hundred.get(), -100, 0, 10, 0, &black, 0), nullptr);
  EXPECT_EQ(Kestrix_EnlargeCanvas(hundred.get(), -60, 0, -50, 0, &black, 0), nullptr);
  EXPECT_EQ(Kestrix_EnlargeCanvas(hundred.get(), -60, 1, -50, 0, &black, 0), nullptr);
  // Each cut alone fits into 5 columns; together they take 6, and in the next call exactly 5.
  EXPECT_EQ(Kestrix_EnlargeCanvas(five.get(), -3, 0, -3, 0, nullptr, 0), nullptr);
  EXPECT_EQ(Kestrix_EnlargeCanvas(five.get(), -3, -1, -2, 0, nullptr, 0), nullptr);
}

}  // namespace
