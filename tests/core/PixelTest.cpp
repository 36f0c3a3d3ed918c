/*
 * Exercises pixel access and colour classification on small bitmaps built in memory. The pixel
 * tests write through a setter and then check the raw scanline bytes, or read back through the
 * matching getter, which pins down both addressing and packing. The classification tests change
 * the palette, alpha bytes or ICC flags of a live bitmap and ask for its type again, so the answer
 * has to follow the current contents and not a value fixed at allocation.
 */
#include "support/TestSupport.h"

using kxtest::Bitmap;

namespace {

TEST(PixelIndex, BitAndNibbleAddressing) {
  Bitmap mono(Kestrix_Allocate(16, 2, 1, 0, 0, 0));
  BYTE one = 1, v = 0;
  ASSERT_TRUE(Kestrix_SetPixelIndex(mono.get(), 0, 0, &one));
  EXPECT_EQ(Kestrix_GetScanLine(mono.get(), 0)[0], 0x80);
  // Bits count from the top of each byte: pixel 9 is the second bit of byte 1, so its mask is 0x80
  // >> 1 = 0x40.
  ASSERT_TRUE(Kestrix_SetPixelIndex(mono.get(), 9, 0, &one));
  EXPECT_EQ(Kestrix_GetScanLine(mono.get(), 0)[1], 0x40);
  ASSERT_TRUE(Kestrix_GetPixelIndex(mono.get(), 9, 0, &v));
  EXPECT_EQ(v, 1);
  BYTE zero = 0;
  Kestrix_SetPixelIndex(mono.get(), 9, 0, &zero);
  EXPECT_EQ(Kestrix_GetScanLine(mono.get(), 0)[1], 0x00);

  Bitmap nib(Kestrix_Allocate(6, 1, 4, 0, 0, 0));
  Kestrix_GetScanLine(nib.get(), 0)[1] = 0x05;
  BYTE value = 0x1A;
  // Pixel 2 is the high nibble of byte 1. Only the low four bits of 0x1A are stored, and the 5
  // already in the low nibble must survive, which gives 0xA5.
  ASSERT_TRUE(Kestrix_SetPixelIndex(nib.get(), 2, 0, &value));
  EXPECT_EQ(Kestrix_GetScanLine(nib.get(), 0)[1], 0xA5);
  ASSERT_TRUE(Kestrix_GetPixelIndex(nib.get(), 3, 0, &v));
  EXPECT_EQ(v, 5);
}

TEST(PixelIndex, RefusesOutOfRangeAndWrongDepth) {
  Bitmap grey(Kestrix_Allocate(4, 3, 8, 0, 0, 0));
  BYTE v = 0;
  // Valid x runs from 0 to 3 and y from 0 to 2, so 4 and 3 are the first values refused. The -1
  // below becomes the largest unsigned number.
  EXPECT_FALSE(Kestrix_GetPixelIndex(grey.get(), 4, 0, &v));
  EXPECT_FALSE(Kestrix_GetPixelIndex(grey.get(), 0, 3, &v));
  EXPECT_FALSE(Kestrix_GetPixelIndex(grey.get(), static_cast<unsigned>(-1), 0, &v));
  Bitmap rgb(Kestrix_Allocate(4, 3, 24, 0, 0, 0));
  EXPECT_FALSE(Kestrix_GetPixelIndex(rgb.get(), 0, 0, &v));
  Bitmap flt(Kestrix_AllocateT(KXT_FLOAT, 4, 3, 0, 0, 0, 0));
  EXPECT_FALSE(Kestrix_GetPixelIndex(flt.get(), 0, 0, &v));
  RGBQUAD c;
  // An 8-bit bitmap holds indices, so asking it for a colour is refused just as asking a 24-bit
  // one for an index is.
  EXPECT_FALSE(Kestrix_GetPixelColor(grey.get(), 0, 0, &c));
  Bitmap header(Kestrix_AllocateHeader(TRUE, 4, 3, 8, 0, 0, 0));
  EXPECT_FALSE(Kestrix_SetPixelIndex(header.get(), 0, 0, &v));
}

// RGBQUAD is filled in the order blue, green, red, reserved, so {7, 128, 255, 0} is full red with
// half green. In 5-6-5 it packs to 31 << 11 | 32 << 5 | 0 = 0xFC00. In 5-5-5 green has only five
// bits, giving 31 << 10 | 16 << 5 | 0 = 0x7E00.
struct Word16Case {
  unsigned r, g, b;  // masks
  WORD word;
  RGBQUAD expectRead;
  RGBQUAD write;
  WORD expectWritten;
};

class Pixel16 : public ::testing::TestWithParam<Word16Case> {};

TEST_P(Pixel16, ReadsAndWritesPacking) {
  const Word16Case c = GetParam();
  Bitmap dib(Kestrix_Allocate(2, 1, 16, c.r, c.g, c.b));
  BYTE *row = Kestrix_GetScanLine(dib.get(), 0);
  // The word is laid down low byte first. Pixel 0 is used for reading and pixel 1, in bytes 2 and
  // 3, for writing.
  row[0] = static_cast<BYTE>(c.word);
  row[1] = static_cast<BYTE>(c.word >> 8);
  RGBQUAD got;
  ASSERT_TRUE(Kestrix_GetPixelColor(dib.get(), 0, 0, &got));
  // Full five-bit and six-bit fields must widen to 255; a plain shift of 31 << 3 would give 248.
  EXPECT_EQ(got.rgbRed, c.expectRead.rgbRed);
  EXPECT_EQ(got.rgbGreen, c.expectRead.rgbGreen);
  EXPECT_EQ(got.rgbBlue, c.expectRead.rgbBlue);
  EXPECT_EQ(got.rgbReserved, 0);
  RGBQUAD w = c.write;
  ASSERT_TRUE(Kestrix_SetPixelColor(dib.get(), 1, 0, &w));
  EXPECT_EQ(row[2] | (row[3] << 8), c.expectWritten);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Pixel16,
    ::testing::Values(
        Word16Case{0xF800, 0x07E0, 0x001F, 0xFFFF, {255, 255, 255, 0}, {7, 128, 255, 0}, 0xFC00},
        Word16Case{0x7C00, 0x03E0, 0x001F, 0x7C00, {0, 0, 255, 0}, {7, 128, 255, 0}, 0x7E00},
        // All-zero masks mean 5-5-5.
        Word16Case{0, 0, 0, 0x7C00, {0, 0, 255, 0}, {7, 128, 255, 0}, 0x7E00}));

TEST(PixelColor, TrueColourKeepsAlphaOnlyAt32Bits) {
  Bitmap rgb(Kestrix_Allocate(3, 3, 24, 0, 0, 0));
  RGBQUAD c = {10, 20, 30, 40}, got = {};
  ASSERT_TRUE(Kestrix_SetPixelColor(rgb.get(), 2, 2, &c));
  ASSERT_TRUE(Kestrix_GetPixelColor(rgb.get(), 2, 2, &got));
  EXPECT_EQ(got.rgbRed, 30);
  EXPECT_EQ(got.rgbReserved, 0);
  Bitmap rgba(Kestrix_Allocate(3, 3, 32, 0, 0, 0));
  ASSERT_TRUE(Kestrix_SetPixelColor(rgba.get(), 2, 2, &c));
  ASSERT_TRUE(Kestrix_GetPixelColor(rgba.get(), 2, 2, &got));
  EXPECT_EQ(got.rgbReserved, 40);
}

TEST(ColorType, PaletteClassification) {
  Bitmap grey(Kestrix_Allocate(2, 2, 8, 0, 0, 0));
  EXPECT_EQ(Kestrix_GetColorType(grey.get()), KXC_MINISBLACK);
  RGBQUAD *pal = Kestrix_GetPalette(grey.get());
  for (int i = 0; i < 256; ++i) pal[i].rgbRed = pal[i].rgbGreen = pal[i].rgbBlue = static_cast<BYTE>(255 - i);
  EXPECT_EQ(Kestrix_GetColorType(grey.get()), KXC_MINISWHITE);
  // A single entry off the grey ramp is enough to make the whole palette a colour one.
  pal[9] = RGBQUAD{3, 2, 1, 0};
  EXPECT_EQ(Kestrix_GetColorType(grey.get()), KXC_PALETTE);

  Bitmap mono(Kestrix_Allocate(2, 2, 1, 0, 0, 0));
  EXPECT_EQ(Kestrix_GetColorType(mono.get()), KXC_PALETTE);  // all black
  pal = Kestrix_GetPalette(mono.get());
  // The 17 in the reserved byte must not disturb the black-to-white match.
  pal[1] = RGBQUAD{255, 255, 255, 17};
  EXPECT_EQ(Kestrix_GetColorType(mono.get()), KXC_MINISBLACK);
  pal[0] = RGBQUAD{255, 255, 255, 0};
  pal[1] = RGBQUAD{0, 0, 0, 0};
  EXPECT_EQ(Kestrix_GetColorType(mono.get()), KXC_MINISWHITE);

  // A 16-entry ramp counts as grey only with values 0..15.
  Bitmap nib(Kestrix_Allocate(2, 2, 4, 0, 0, 0));
  pal = Kestrix_GetPalette(nib.get());
  for (int i = 0; i < 16; ++i) pal[i].rgbRed = pal[i].rgbGreen = pal[i].rgbBlue = static_cast<BYTE>(i * 17);
  EXPECT_EQ(Kestrix_GetColorType(nib.get()), KXC_PALETTE);
  for (int i = 0; i < 16; ++i) pal[i].rgbRed = pal[i].rgbGreen = pal[i].rgbBlue = static_cast<BYTE>(i);
  EXPECT_EQ(Kestrix_GetColorType(nib.get()), KXC_MINISBLACK);
}

TEST(ColorType, AlphaCmykAndHighRangeTypes) {
  Bitmap rgba(Kestrix_Allocate(4, 4, 32, 0, 0, 0));
  for (unsigned y = 0; y < 4; ++y)
    for (unsigned x = 0; x < 4; ++x) Kestrix_GetScanLine(rgba.get(), static_cast<int>(y))[4 * x + 3] = 255;
  EXPECT_EQ(Kestrix_GetColorType(rgba.get()), KXC_RGB);
  EXPECT_FALSE(Kestrix_IsTransparent(rgba.get()));
  // Byte 15 is the alpha of the last pixel in the last row (4 * 3 + 3), so the check has to scan
  // the whole bitmap, and one value below 255 is enough.
  Kestrix_GetScanLine(rgba.get(), 3)[15] = 254;
  EXPECT_EQ(Kestrix_GetColorType(rgba.get()), KXC_RGBALPHA);
  EXPECT_TRUE(Kestrix_IsTransparent(rgba.get()));
  // The flag outranks the alpha scan: byte 15 is still 254, yet the bitmap no longer counts as
  // transparent.
  Kestrix_GetICCProfile(rgba.get())->flags |= KXICC_COLOR_IS_CMYK;
  EXPECT_EQ(Kestrix_GetColorType(rgba.get()), KXC_CMYK);
  EXPECT_FALSE(Kestrix_IsTransparent(rgba.get()));

  Bitmap header(Kestrix_AllocateHeader(TRUE, 4, 4, 32, 0, 0, 0));
  // With no pixels there is no alpha to look at, so 32 bits alone count as plain RGB.
  EXPECT_EQ(Kestrix_GetColorType(header.get()), KXC_RGB);

  // The test writes no pixels here, so the data type decides: RGBA16 and RGBAF count as
  // transparent whatever their alpha holds.
  struct { KESTRIX_TYPE t; KESTRIX_COLOR_TYPE c; BOOL transparent; } cases[] = {
      {KXT_RGB16, KXC_RGB, FALSE},         {KXT_RGBF, KXC_RGB, FALSE},
      {KXT_RGBA16, KXC_RGBALPHA, TRUE},    {KXT_RGBAF, KXC_RGBALPHA, TRUE},
      {KXT_FLOAT, KXC_MINISBLACK, FALSE},  {KXT_COMPLEX, KXC_MINISBLACK, FALSE}};
  for (const auto &c : cases) {
    Bitmap dib(Kestrix_AllocateT(c.t, 2, 2, 0, 0, 0, 0));
    EXPECT_EQ(Kestrix_GetColorType(dib.get()), c.c) << c.t;
    EXPECT_EQ(Kestrix_IsTransparent(dib.get()), c.transparent) << c.t;
  }
  EXPECT_EQ(Kestrix_GetColorType(nullptr), KXC_MINISBLACK);
}

}  // namespace
