/*
 * Exercises rectangle copy, paste with a constant blend factor, compositing over a background and
 * premultiplication by alpha on small in-memory bitmaps. Layout-driven cases fill a bitmap from a
 * seed, run the operation and compare pixels with the source or with a clone taken beforehand; the
 * others write chosen bytes and compare with worked-out results. The pixel helpers address rows in
 * picture order, while direct scan line access counts rows from the opposite end. The two
 * edge-alpha tests share one generated table and check the integer formulas before PIL, so that
 * part still runs where PIL is absent.
 */
#include "PixelProbe.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using kxtest::Bitmap;
using kxtest::Layout;
using kxtest::pixelAt;
using kxtest::pixelPtr;

namespace {

// Sizes are unsigned to suit the pixel loops and are cast for the allocator. The trailing zeros
// sit where other tests pass the 16-bit field masks, so a 16-bit layout made here names no masks
// of its own.
Bitmap make(const Layout &l, unsigned w, unsigned h, unsigned seed) {
  Bitmap dib(Kestrix_AllocateT(l.type, int(w), int(h), l.bpp, 0, 0, 0));
  kxtest::fillPattern(dib.get(), seed);
  return dib;
}

// ---- Copy ---------------------------------------------------------------------

class CopyLayouts : public ::testing::TestWithParam<Layout> {};

// Left 3 starts mid-byte for 1- and 4-bit rows; picture row 1 is scan line h - 2.
TEST_P(CopyLayouts, CutsTheHalfOpenRectangleInPictureCoordinates) {
  const Layout l = GetParam();
  Bitmap src = make(l, 13, 6, 7);
  // The second tuple is the first with opposite corners exchanged, so both must give the same cut.
  // Right and bottom are exclusive: 10 - 3 = 7 columns and 4 - 1 = 3 rows.
  for (auto r : {std::make_tuple(3, 1, 10, 4), std::make_tuple(10, 4, 3, 1)}) {
    Bitmap out(Kestrix_Copy(src.get(), std::get<0>(r), std::get<1>(r), std::get<2>(r), std::get<3>(r)));
    ASSERT_TRUE(out);
    EXPECT_EQ(Kestrix_GetImageType(out.get()), l.type);
    EXPECT_EQ(Kestrix_GetWidth(out.get()), 7u);
    EXPECT_EQ(Kestrix_GetHeight(out.get()), 3u);
    // The lambda turns an output position into the source position it came from: output (0, 0) is
    // source (3, 1), and the last pixel (6, 2) is source (9, 3).
    EXPECT_TRUE(kxtest::landsAt(src.get(), out.get(), [](unsigned x, unsigned y) {
      return std::make_pair(x + 3, y + 1);
    }));
  }
  // Right and bottom equal to the width and height are still inside the bitmap, so this is the
  // largest rectangle that may succeed.
  Bitmap whole(Kestrix_Copy(src.get(), 0, 0, 13, 6));
  ASSERT_TRUE(whole);
  EXPECT_TRUE(kxtest::landsAt(src.get(), whole.get(), [](unsigned x, unsigned y) { return std::make_pair(x, y); }));
}

INSTANTIATE_TEST_SUITE_P(AllLayouts, CopyLayouts, ::testing::ValuesIn(kxtest::allLayouts()),
                         kxtest::layoutName);

TEST(Copy, RectanglesReachingOutsideOrEmptyAreRefused) {
  Bitmap src(Kestrix_Allocate(20, 10, 24, 0, 0, 0));
  // The first two reach one pixel past the 20 by 10 bitmap. The INT_MIN and INT_MAX corners would
  // overflow an int if a width were computed before the range check, also when given in swapped
  // order. The empty ones lie within bounds, even 20,10,20,10, so they must be refused for having
  // no area.
  const int bad[][4] = {{0, 0, 21, 10},  {0, 0, 20, 11},        {-1, 0, 5, 5},          {0, -1, 5, 5},
                        {INT_MIN, 0, 5, 5}, {0, 0, INT_MAX, 5}, {INT_MAX, INT_MAX, INT_MIN, INT_MIN},
                        // empty: no width, no height, neither
                        {3, 2, 3, 8}, {3, 2, 9, 2}, {20, 10, 20, 10}};
  for (const auto &r : bad)
    EXPECT_FALSE(Bitmap(Kestrix_Copy(src.get(), r[0], r[1], r[2], r[3]))) << r[0] << "," << r[1] << "," << r[2] << "," << r[3];
  Bitmap header(Kestrix_AllocateHeader(TRUE, 20, 10, 24, 0, 0, 0));
  // The rectangle is valid for 20 by 10, so the refusal has to come from the bitmap having a
  // header but no pixels.
  EXPECT_FALSE(Bitmap(Kestrix_Copy(header.get(), 0, 0, 5, 5)));
  EXPECT_FALSE(Kestrix_Copy(nullptr, 0, 0, 1, 1));
}

TEST(Copy, CarriesPaletteTransparencyBackgroundResolutionProfileAndMetadata) {
  Bitmap src(Kestrix_Allocate(8, 8, 8, 0, 0, 0));
  // RGBQUAD is initialised in the order blue, green, red, so the 3 is the red value expected from
  // the copy. Three different values make an exchange of red and blue visible.
  Kestrix_GetPalette(src.get())[9] = {1, 2, 3, 0};
  BYTE table[4] = {255, 0, 7, 9};
  Kestrix_SetTransparencyTable(src.get(), table, 4);
  RGBQUAD bg = {4, 5, 6, 0};
  Kestrix_SetBackgroundColor(src.get(), &bg);
  Kestrix_SetDotsPerMeterX(src.get(), 1000);
  Kestrix_SetDotsPerMeterY(src.get(), 2000);
  BYTE profile[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  // The flags live in the profile structure that the create call returns, so they can be set only
  // once the profile exists. The copy must carry them along with the eight data bytes.
  Kestrix_CreateICCProfile(src.get(), profile, 8)->flags = KXICC_COLOR_IS_CMYK;
  kxtest::addComment(src.get());

  // A 3 by 3 cut from the interior, so the attributes have to survive a real crop and not just a
  // duplicate of the whole bitmap.
  Bitmap out(Kestrix_Copy(src.get(), 1, 1, 4, 4));
  ASSERT_TRUE(out);
  EXPECT_EQ(Kestrix_GetPalette(out.get())[9].rgbRed, 3);
  // Asserted rather than expected, because the next comparison reads four table bytes; the profile
  // size is asserted before its comparison for the same reason.
  ASSERT_EQ(Kestrix_GetTransparencyCount(out.get()), 4u);
  EXPECT_EQ(0, std::memcmp(Kestrix_GetTransparencyTable(out.get()), table, 4));
  EXPECT_TRUE(Kestrix_IsTransparent(out.get()));
  RGBQUAD got;
  ASSERT_TRUE(Kestrix_GetBackgroundColor(out.get(), &got));
  EXPECT_EQ(got.rgbRed, 6);
  EXPECT_EQ(Kestrix_GetDotsPerMeterX(out.get()), 1000u);
  EXPECT_EQ(Kestrix_GetDotsPerMeterY(out.get()), 2000u);
  KXICCPROFILE *icc = Kestrix_GetICCProfile(out.get());
  ASSERT_EQ(icc->size, 8u);
  EXPECT_EQ(0, std::memcmp(icc->data, profile, 8));
  EXPECT_EQ(icc->flags, KXICC_COLOR_IS_CMYK);
  EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_COMMENTS, out.get()), 1u);
}

// ---- Paste ----------------------------------------------------------------------

class PasteLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(PasteLayouts, WritesTheSourceAtItsPositionAndNothingElse) {
  const Layout l = GetParam();
  // The 5 by 4 source placed at (3, 2) covers columns 3 to 7 and rows 2 to 5, which leaves
  // destination pixels on all four sides to check. An odd left also starts mid-byte in 1- and
  // 4-bit rows.
  Bitmap dst = make(l, 14, 9, 1), src = make(l, 5, 4, 2);
  if (l.bpp == 4) {  // same palette on both sides keeps indices
    for (unsigned i = 0; i < 16; ++i) {
      const BYTE v = BYTE(i * 17);
      // The greys are 17 apart, from 0 to 255, so the nearest match for source entry i is
      // destination entry i. With differing palettes a 4-bit paste would remap the indices, and
      // comparing raw pixel values would fail.
      Kestrix_GetPalette(dst.get())[i] = Kestrix_GetPalette(src.get())[i] = {v, v, v, 0};
    }
  }
  // Cloned before the paste, this supplies the expected value for each pixel outside the pasted
  // rectangle.
  Bitmap before(Kestrix_Clone(dst.get()));
  // An alpha of 256 lies above the blending range and asks for a plain copy, so the source values
  // must arrive unchanged.
  ASSERT_TRUE(Kestrix_Paste(dst.get(), src.get(), 3, 2, 256));
  for (unsigned y = 0; y < 9; ++y)
    for (unsigned x = 0; x < 14; ++x) {
      const bool inside = x >= 3 && x < 8 && y >= 2 && y < 6;
      EXPECT_EQ(pixelAt(dst.get(), x, y), inside ? pixelAt(src.get(), x - 3, y - 2) : pixelAt(before.get(), x, y))
          << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(AllLayouts, PasteLayouts, ::testing::ValuesIn(kxtest::allLayouts()),
                         kxtest::layoutName);

TEST(Paste, OverhangsAndBadPositionsFailWithoutTouchingTheDestination) {
  Bitmap dst(Kestrix_Allocate(40, 30, 24, 0, 0, 0));
  kxtest::fillPattern(dst.get(), 3);
  Bitmap before(Kestrix_Clone(dst.get()));
  Bitmap tile(Kestrix_Allocate(16, 16, 24, 0, 0, 0));
  // The uniform fill makes the one accepted paste easy to recognise at its corners. Pitch times 16
  // rows includes any padding bytes at the row ends.
  std::memset(Kestrix_GetBits(tile.get()), 0xAB, Kestrix_GetPitch(tile.get()) * 16);
  // With a 16-pixel tile, left 25 ends at 41 in a 40-wide bitmap and top 15 ends at 31 in a
  // 30-high one, each one pixel too far. At INT_MAX, adding the tile size would overflow, so the
  // range test must not depend on that sum.
  const int bad[][2] = {{40 - 15, 0}, {0, 30 - 15}, {-1, 0}, {0, -1}, {INT_MAX, 0}, {0, INT_MAX}, {INT_MIN, INT_MIN}};
  for (const auto &p : bad) EXPECT_FALSE(Kestrix_Paste(dst.get(), tile.get(), p[0], p[1], 256)) << p[0] << "," << p[1];
  Bitmap big(Kestrix_Allocate(41, 2, 24, 0, 0, 0));
  EXPECT_FALSE(Kestrix_Paste(dst.get(), big.get(), 0, 0, 256));
  // Both bitmaps have 32 bits per pixel, so comparing depths would not tell them apart and only
  // the type can cause the refusal.
  Bitmap floats(Kestrix_AllocateT(KXT_FLOAT, 4, 4, 32, 0, 0, 0));
  Bitmap bits32(Kestrix_Allocate(4, 4, 32, 0, 0, 0));
  EXPECT_FALSE(Kestrix_Paste(bits32.get(), floats.get(), 0, 0, 256));  // types differ
  Bitmap deeper(Kestrix_Allocate(4, 4, 32, 0, 0, 0));
  EXPECT_FALSE(Kestrix_Paste(dst.get(), deeper.get(), 0, 0, 256));  // 32 into 24
  Bitmap header(Kestrix_AllocateHeader(TRUE, 4, 4, 24, 0, 0, 0));
  EXPECT_FALSE(Kestrix_Paste(dst.get(), header.get(), 0, 0, 256));
  EXPECT_FALSE(Kestrix_Paste(dst.get(), nullptr, 0, 0, 256));
  // One comparison after the whole series covers the refused pastes into dst; a partial write by
  // any of them would remain visible here.
  EXPECT_TRUE(kxtest::samePixels(dst.get(), before.get()));

  // 24 + 16 = 40 and 14 + 16 = 30, so the tile ends exactly at the right and bottom edges, which
  // must still be accepted.
  ASSERT_TRUE(Kestrix_Paste(dst.get(), tile.get(), 40 - 16, 30 - 16, 256));
  EXPECT_EQ(pixelAt(dst.get(), 39, 29), std::vector<BYTE>(3, 0xAB));
  EXPECT_EQ(pixelAt(dst.get(), 24, 14), std::vector<BYTE>(3, 0xAB));
  // These two pixels lie just left of and just above the pasted square, where an off-by-one
  // position would show.
  EXPECT_EQ(pixelAt(dst.get(), 23, 29), pixelAt(before.get(), 23, 29));
  EXPECT_EQ(pixelAt(dst.get(), 39, 13), pixelAt(before.get(), 39, 13));
}

// One blend of a single source byte value s over a destination byte value d; expect is the result
// for each byte of the pixel.
struct AlphaCase {
  int bpp;
  BYTE d, s;
  int alpha;
  BYTE expect;
};

// 8 bits: d - ((alpha (d - s) + 255) >> 8) with a flooring shift; 24/32 bits:
// (alpha (s - d) + 256 d) >> 8 on every byte, alpha included.
TEST(Paste, ConstantAlphaArithmetic) {
  // For 8 bits, d=100, s=200, alpha=64 gives (-6400 + 255) >> 8 = -25 and so 125; a shift rounding
  // toward zero would give 124. Alpha 300 yields the source value 77 where the blend formula would
  // give 88, so values above 255 copy. For 24 bits, d=10, s=250, alpha=64 gives (15360 + 2560) >>
  // 8 = 70.
  const AlphaCase cases[] = {
      {8, 200, 100, 128, 150}, {8, 100, 200, 64, 125}, {8, 0, 255, 255, 254}, {8, 9, 77, 0, 9},
      {8, 9, 77, 300, 77},     {24, 0, 255, 128, 127}, {24, 255, 0, 128, 127}, {24, 10, 250, 64, 70},
      {32, 0, 255, 128, 127},  {32, 40, 40, 200, 40},  {32, 1, 2, 256, 2},
  };
  for (const AlphaCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.bpp << " bits d=" << int(c.d) << " s=" << int(c.s) << " alpha=" << c.alpha);
    Bitmap dst(Kestrix_Allocate(3, 2, c.bpp, 0, 0, 0)), src(Kestrix_Allocate(1, 1, c.bpp, 0, 0, 0));
    // Each byte of the row gets the same value, so a single expected byte serves for all channels
    // of the pixel.
    std::memset(Kestrix_GetBits(dst.get()), c.d, Kestrix_GetPitch(dst.get()) * 2);
    std::memset(Kestrix_GetBits(src.get()), c.s, Kestrix_GetPitch(src.get()));
    ASSERT_TRUE(Kestrix_Paste(dst.get(), src.get(), 1, 1, c.alpha));
    EXPECT_EQ(pixelAt(dst.get(), 1, 1), std::vector<BYTE>(unsigned(c.bpp / 8), c.expect));
    // The left neighbour in the same row must keep d, which shows that the blend stays within the
    // one source pixel.
    EXPECT_EQ(pixelAt(dst.get(), 0, 1), std::vector<BYTE>(unsigned(c.bpp / 8), c.d));
  }
  // Any alpha is defined arithmetic, even far out of range.
  Bitmap dst(Kestrix_Allocate(2, 2, 24, 0, 0, 0)), src(Kestrix_Allocate(2, 2, 24, 0, 0, 0));
  EXPECT_TRUE(Kestrix_Paste(dst.get(), src.get(), 0, 0, INT_MIN));
}

// Copies the two bytes out, so the read makes no assumption about the alignment of the pixel
// address.
WORD word(KXBITMAP *dib, unsigned x, unsigned y) {
  WORD v;
  std::memcpy(&v, pixelPtr(dib, x, y), 2);
  return v;
}

// Half red over pure blue keeps each half in its own field.
TEST(Paste, SixteenBitBlendsFieldByField) {
  struct Case {
    unsigned r, g, b;
    WORD red, blue, expect;
  };
  // Each 5-bit field goes from 31 to 31 x 128 >> 8 = 15. Averaging the whole 5-6-5 words 0xF800
  // and 0x001F would instead give 0x7C0F, which leaks 32 into the green field.
  const Case cases[] = {{KX16BIT_565_RED_MASK, KX16BIT_565_GREEN_MASK, KX16BIT_565_BLUE_MASK, 0xF800, 0x001F, (15 << 11) | 15},
                        {KX16BIT_555_RED_MASK, KX16BIT_555_GREEN_MASK, KX16BIT_555_BLUE_MASK, 0x7C00, 0x001F, (15 << 10) | 15}};
  for (const Case &c : cases) {
    Bitmap dst(Kestrix_Allocate(2, 1, 16, c.r, c.g, c.b)), src(Kestrix_Allocate(1, 1, 16, c.r, c.g, c.b));
    reinterpret_cast<WORD *>(Kestrix_GetBits(dst.get()))[0] = c.blue;
    reinterpret_cast<WORD *>(Kestrix_GetBits(dst.get()))[1] = c.blue;
    reinterpret_cast<WORD *>(Kestrix_GetBits(src.get()))[0] = c.red;
    ASSERT_TRUE(Kestrix_Paste(dst.get(), src.get(), 1, 0, 128));
    EXPECT_EQ(word(dst.get(), 1, 0), c.expect) << std::hex << c.r;
    // Pixel 0 lies left of the paste position and must still be pure blue.
    EXPECT_EQ(word(dst.get(), 0, 0), c.blue);
  }
}

// Regression: a 5-5-5 source pasted into a 5-6-5 destination was copied as raw
// words, turning red into a mix of red and green.
TEST(Paste, SixteenBitSourceOfTheOtherFieldLayoutIsConverted) {
  Bitmap dst(Kestrix_Allocate(2, 1, 16, KX16BIT_565_RED_MASK, KX16BIT_565_GREEN_MASK, KX16BIT_565_BLUE_MASK));
  Bitmap src(Kestrix_Allocate(1, 1, 16, KX16BIT_555_RED_MASK, KX16BIT_555_GREEN_MASK, KX16BIT_555_BLUE_MASK));
  reinterpret_cast<WORD *>(Kestrix_GetBits(src.get()))[0] = 0x7C00;  // pure red
  ASSERT_TRUE(Kestrix_Paste(dst.get(), src.get(), 0, 0, 256));
  // Read as 5-6-5, the raw word 0x7C00 has red 15 and green 32. After conversion green must be
  // empty and red must fill its whole field.
  EXPECT_EQ(word(dst.get(), 0, 0) & KX16BIT_565_GREEN_MASK, 0);
  EXPECT_EQ(word(dst.get(), 0, 0) & KX16BIT_565_RED_MASK, KX16BIT_565_RED_MASK);
}

TEST(Paste, ShallowerSourceIsConvertedDeeperIsRefused) {
  // The expected values below rely on the palette of a fresh 8-bit bitmap mapping index 77 to grey
  // 77 and index 200 to grey 200.
  Bitmap grey(Kestrix_Allocate(2, 2, 8, 0, 0, 0));
  pixelPtr(grey.get(), 0, 0)[0] = 77;
  pixelPtr(grey.get(), 1, 1)[0] = 200;
  Bitmap rgb(Kestrix_Allocate(4, 4, 24, 0, 0, 0));
  // Pasting at (1, 1) moves source (0, 0) to (1, 1) and source (1, 1) to (2, 2), while (0, 0)
  // stays black.
  ASSERT_TRUE(Kestrix_Paste(rgb.get(), grey.get(), 1, 1, 256));
  EXPECT_EQ(pixelAt(rgb.get(), 1, 1), std::vector<BYTE>(3, 77));
  EXPECT_EQ(pixelAt(rgb.get(), 2, 2), std::vector<BYTE>(3, 200));
  EXPECT_EQ(pixelAt(rgb.get(), 0, 0), std::vector<BYTE>(3, 0));
  EXPECT_FALSE(Kestrix_Paste(grey.get(), rgb.get(), 0, 0, 256));
  Bitmap mono(Kestrix_Allocate(2, 2, 1, 0, 0, 0)), monoDst(Kestrix_Allocate(3, 3, 1, 0, 0, 0));
  // Equal 1-bit depths are accepted even with a blending alpha of 128; only the return value is
  // checked here.
  EXPECT_TRUE(Kestrix_Paste(monoDst.get(), mono.get(), 1, 0, 128));
  Bitmap nibbles(Kestrix_Allocate(2, 2, 4, 0, 0, 0));
  EXPECT_FALSE(Kestrix_Paste(monoDst.get(), nibbles.get(), 0, 0, 256));
}

// Source colours map to the nearest destination entry; nibbles are written one
// by one, so an odd left leaves the neighbouring column alone.
TEST(Paste, FourBitMapsPaletteAndKeepsNeighbouringNibbles) {
  Bitmap dst(Kestrix_Allocate(8, 1, 4, 0, 0, 0)), src(Kestrix_Allocate(3, 1, 4, 0, 0, 0));
  for (unsigned i = 0; i < 16; ++i) {
    const BYTE v = BYTE(i * 17);
    Kestrix_GetPalette(dst.get())[i] = {v, v, v, 0};            // ascending greys
    Kestrix_GetPalette(src.get())[i] = {BYTE(255 - v), BYTE(255 - v), BYTE(255 - v), 0};  // descending
  }
  Kestrix_GetPalette(src.get())[3] = {16, 18, 17, 0};  // nearest to entry 1 (17, 17, 17)
  // Four bytes hold all eight destination nibbles, so each pixel starts as index 10.
  std::memset(Kestrix_GetBits(dst.get()), 0xAA, 4);
  BYTE *s = Kestrix_GetScanLine(src.get(), 0);
  s[0] = 0x03;  // pixels 0, 3
  s[1] = 0xF0;  // pixel 15
  // The source colours are 255, roughly 17 and 0, which map to destination entries 15, 1 and 0.
  // They land in columns 3 to 5. Column 3 is the low nibble of byte 1, so column 2 in its high
  // nibble must remain 10.
  ASSERT_TRUE(Kestrix_Paste(dst.get(), src.get(), 3, 0, 256));
  const BYTE expect[8] = {0xA, 0xA, 0xA, 15, 1, 0, 0xA, 0xA};
  for (unsigned x = 0; x < 8; ++x) EXPECT_EQ(pixelAt(dst.get(), x, 0)[0], expect[x]) << x;
}

// ---- Composite ------------------------------------------------------------------------

Bitmap rgba(unsigned w, unsigned h, BYTE b, BYTE g, BYTE r, BYTE a) {
  Bitmap dib(Kestrix_Allocate(int(w), int(h), 32, 0, 0, 0));
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      BYTE *p = pixelPtr(dib.get(), x, y);
      p[0] = b, p[1] = g, p[2] = r, p[3] = a;
    }
  return dib;
}

std::vector<BYTE> bgr(BYTE b, BYTE g, BYTE r) { return {b, g, r}; }

TEST(Composite, FullyTransparentImageShowsTheCheckerboard) {
  Bitmap fg = rgba(20, 20, 9, 9, 9, 0);
  // With no file colour requested, no application colour and no image, the checkerboard is what
  // remains as background.
  Bitmap out(Kestrix_Composite(fg.get(), FALSE, nullptr, nullptr));
  ASSERT_TRUE(out);
  EXPECT_EQ(Kestrix_GetBPP(out.get()), 24u);
  // Squares of 8 counted from scan line 0: grey where bit 3 of x and y differ.
  for (unsigned y = 0; y < 20; ++y)
    for (unsigned x = 0; x < 20; ++x) {
      const BYTE v = ((x / 8) % 2 != (y / 8) % 2) ? 192 : 255;
      ASSERT_EQ(std::vector<BYTE>(Kestrix_GetScanLine(out.get(), int(y)) + 3 * x, Kestrix_GetScanLine(out.get(), int(y)) + 3 * x + 3),
                std::vector<BYTE>(3, v))
          << x << "," << y;
    }
}

TEST(Composite, BlendsOverTheChosenBackground) {
  Bitmap fg = rgba(4, 2, 200, 50, 0, 128);
  // Two pixels in the first row get the extreme alphas: the opaque one must show the foreground
  // exactly, the transparent one the background exactly, with no loss from the shift.
  pixelPtr(fg.get(), 1, 0)[3] = 255;
  pixelPtr(fg.get(), 2, 0)[3] = 0;
  RGBQUAD app = {0, 100, 200, 0};
  RGBQUAD file = {10, 20, 30, 0};
  Bitmap back(Kestrix_Allocate(4, 2, 24, 0, 0, 0));
  for (unsigned y = 0; y < 2; ++y)
    for (unsigned x = 0; x < 4; ++x) std::memcpy(pixelPtr(back.get(), x, y), bgr(60, 70, 80).data(), 3);

  // (background x 127 + foreground x 128) >> 8 per channel.
  Bitmap overApp(Kestrix_Composite(fg.get(), TRUE, &app, back.get()));  // no file colour yet
  ASSERT_TRUE(overApp);
  EXPECT_EQ(pixelAt(overApp.get(), 0, 0), bgr(100, 74, 99));
  EXPECT_EQ(pixelAt(overApp.get(), 1, 0), bgr(200, 50, 0));
  EXPECT_EQ(pixelAt(overApp.get(), 2, 0), bgr(0, 100, 200));

  Kestrix_SetBackgroundColor(fg.get(), &file);
  // Once the file colour exists and is requested it wins over the application colour; the next
  // call passes FALSE and gets the application colour again.
  Bitmap overFile(Kestrix_Composite(fg.get(), TRUE, &app, nullptr));
  EXPECT_EQ(pixelAt(overFile.get(), 2, 0), bgr(10, 20, 30));
  Bitmap ignoreFile(Kestrix_Composite(fg.get(), FALSE, &app, nullptr));
  EXPECT_EQ(pixelAt(ignoreFile.get(), 2, 0), bgr(0, 100, 200));

  Bitmap overImage(Kestrix_Composite(fg.get(), FALSE, nullptr, back.get()));
  ASSERT_TRUE(overImage);
  EXPECT_EQ(pixelAt(overImage.get(), 2, 0), bgr(60, 70, 80));
  // In numbers this is (129, 59, 39). The red foreground is 0, so its term drops out.
  EXPECT_EQ(pixelAt(overImage.get(), 0, 1), bgr((60 * 127 + 200 * 128) >> 8, (70 * 127 + 50 * 128) >> 8, (80 * 127) >> 8));
}

// Regression: indices past the transparency table's end took whatever followed
// in the table instead of being opaque.
TEST(Composite, PalettedImageUsesItsTransparencyTable) {
  Bitmap fg(Kestrix_Allocate(3, 1, 8, 0, 0, 0));
  RGBQUAD *pal = Kestrix_GetPalette(fg.get());
  pal[1] = {11, 12, 13, 0};
  pal[5] = {50, 60, 70, 0};
  BYTE table[2] = {255, 0};
  // The count is 2: index 0 is opaque, index 1 is fully transparent, and anything from 2 upwards
  // must be treated as opaque.
  Kestrix_SetTransparencyTable(fg.get(), table, 2);
  Kestrix_GetTransparencyTable(fg.get())[5] = 0;  // stale byte past the count
  BYTE *row = Kestrix_GetScanLine(fg.get(), 0);
  // Index 1 must give the background, index 5 its own palette colour despite the zero byte stored
  // for it, and index 0 its palette entry, black.
  row[0] = 1, row[1] = 5, row[2] = 0;
  RGBQUAD app = {1, 2, 3, 0};
  Bitmap out(Kestrix_Composite(fg.get(), FALSE, &app, nullptr));
  ASSERT_TRUE(out);
  EXPECT_EQ(pixelAt(out.get(), 0, 0), bgr(1, 2, 3));
  EXPECT_EQ(pixelAt(out.get(), 1, 0), bgr(50, 60, 70));
  EXPECT_EQ(pixelAt(out.get(), 2, 0), bgr(0, 0, 0));
}

TEST(Composite, RefusesOtherDepthsTypesAndMismatchedBackgrounds) {
  Bitmap fg = rgba(4, 4, 1, 2, 3, 4);
  // The foreground is an acceptable 32-bit bitmap, so each refusal is due to the background alone:
  // one is a row too high, the other has the right size but 32 bits instead of 24.
  Bitmap wrongSize(Kestrix_Allocate(4, 5, 24, 0, 0, 0)), wrongDepth(Kestrix_Allocate(4, 4, 32, 0, 0, 0));
  EXPECT_FALSE(Bitmap(Kestrix_Composite(fg.get(), FALSE, nullptr, wrongSize.get())));
  EXPECT_FALSE(Bitmap(Kestrix_Composite(fg.get(), FALSE, nullptr, wrongDepth.get())));
  Bitmap rgb(Kestrix_Allocate(4, 4, 24, 0, 0, 0)), floats(Kestrix_AllocateT(KXT_FLOAT, 4, 4, 32, 0, 0, 0));
  EXPECT_FALSE(Bitmap(Kestrix_Composite(rgb.get(), FALSE, nullptr, nullptr)));
  EXPECT_FALSE(Bitmap(Kestrix_Composite(floats.get(), FALSE, nullptr, nullptr)));
  EXPECT_FALSE(Kestrix_Composite(nullptr, FALSE, nullptr, nullptr));
}

TEST(PreMultiplyWithAlpha, ScalesColoursByAlpha) {
  // At alpha 128 the value 7 becomes (896 + 127) / 255 = 4, where plain truncation would give 3.
  // The alpha byte itself must not be scaled.
  Bitmap dib = rgba(3, 1, 255, 100, 7, 128);
  pixelPtr(dib.get(), 1, 0)[3] = 0;
  pixelPtr(dib.get(), 2, 0)[3] = 255;
  ASSERT_TRUE(Kestrix_PreMultiplyWithAlpha(dib.get()));
  EXPECT_EQ(pixelAt(dib.get(), 0, 0), (std::vector<BYTE>{128, 50, 4, 128}));  // (c x 128 + 127) / 255
  EXPECT_EQ(pixelAt(dib.get(), 1, 0), (std::vector<BYTE>{0, 0, 0, 0}));
  EXPECT_EQ(pixelAt(dib.get(), 2, 0), (std::vector<BYTE>{255, 100, 7, 255}));
  Bitmap rgb(Kestrix_Allocate(2, 2, 24, 0, 0, 0)), floats(Kestrix_AllocateT(KXT_FLOAT, 2, 2, 32, 0, 0, 0));
  EXPECT_FALSE(Kestrix_PreMultiplyWithAlpha(rgb.get()));
  EXPECT_FALSE(Kestrix_PreMultiplyWithAlpha(floats.get()));
  EXPECT_FALSE(Kestrix_PreMultiplyWithAlpha(nullptr));
}

// ---- Edge alphas against PIL ----------------------------------------------------

// Every combination of the edge alphas 0, 1, 254, 255 with edge colour values,
// one pixel each: foreground 32-bit, opaque 24-bit background.
struct EdgeTable {
  Bitmap fg, bg;
  unsigned count = 0;
};

EdgeTable edgeTable() {
  const BYTE alphas[] = {0, 1, 254, 255}, values[] = {0, 1, 128, 254, 255}, backs[] = {0, 77, 255};
  EdgeTable t;
  // sizeof counts elements here because BYTE is one byte wide: 4 x 5 x 3 = 60 pixels. Arrays of a
  // wider type would need dividing by the element size.
  t.count = sizeof alphas * sizeof values * sizeof backs;
  t.fg.reset(Kestrix_Allocate(int(t.count), 1, 32, 0, 0, 0));
  t.bg.reset(Kestrix_Allocate(int(t.count), 1, 24, 0, 0, 0));
  unsigned i = 0;
  for (BYTE a : alphas)
    for (BYTE v : values)
      for (BYTE b : backs) {
        BYTE *f = pixelPtr(t.fg.get(), i, 0), *g = pixelPtr(t.bg.get(), i, 0);
        // The channels are derived differently from v and b so that swapped channels change the
        // result. Alpha is the outermost loop, so pixels 0 to 14 have alpha 0, the next 15 alpha
        // 1, and so on.
        f[0] = v, f[1] = BYTE(255 - v), f[2] = BYTE(v / 2), f[3] = a;  // blue, green, red, alpha
        g[0] = b, g[1] = BYTE(255 - b), g[2] = BYTE(b ^ 0x55);
        ++i;
      }
  return t;
}

// Top-down RGBA bytes of a 32-bit bitmap, for PIL.
std::vector<BYTE> rgbaRaw(KXBITMAP *dib) {
  std::vector<BYTE> out;
  for (unsigned y = 0; y < Kestrix_GetHeight(dib); ++y)
    for (unsigned x = 0; x < Kestrix_GetWidth(dib); ++x) {
      const BYTE *p = pixelPtr(dib, x, y);
      out.insert(out.end(), {p[2], p[1], p[0], p[3]});
    }
  return out;
}

TEST(Composite, EdgeAlphasFollowTheIntegerFormulaAndStayCloseToPil) {
  EdgeTable t = edgeTable();
  Bitmap out(Kestrix_Composite(t.fg.get(), FALSE, nullptr, t.bg.get()));
  ASSERT_TRUE(out);
  for (unsigned i = 0; i < t.count; ++i) {
    const BYTE *f = pixelPtr(t.fg.get(), i, 0), *b = pixelPtr(t.bg.get(), i, 0), *d = pixelPtr(out.get(), i, 0);
    const unsigned a = f[3];
    for (int c = 0; c < 3; ++c) {
      // The end cases are separate because the shift loses one there: with alpha 0 and background
      // 255 the formula would give 65025 >> 8 = 254.
      const unsigned expect = a == 0 ? b[c] : a == 255 ? f[c] : (b[c] * (255 - a) + f[c] * a) >> 8;
      EXPECT_EQ(d[c], expect) << "pixel " << i << " channel " << c << " alpha " << a;
    }
  }

  // The formula has already been verified at this point, so skipping here gives up only the
  // comparison with PIL.
  if (!kxtest::havePil()) GTEST_SKIP() << "PIL is not installed";
  const std::string dir = kxtest::scratchDir();
  kxtest::writeFile(dir + "/fg.rgba", rgbaRaw(t.fg.get()));
  kxtest::writeFile(dir + "/bg.rgb", kxtest::rgbRaw(t.bg.get()));
  const std::string size = "(" + std::to_string(t.count) + ", 1)";
  ASSERT_TRUE(kxtest::runPython(dir, "from PIL import Image\n"
                                     "fg = Image.frombytes('RGBA', " + size + ", open('fg.rgba', 'rb').read())\n"
                                     "bg = Image.frombytes('RGB', " + size + ", open('bg.rgb', 'rb').read())\n"
                                     "out = Image.alpha_composite(bg.convert('RGBA'), fg).convert('RGB')\n"
                                     "open('out.rgb', 'wb').write(out.tobytes())\n"));
  const std::vector<BYTE> pil = kxtest::readFile(dir + "/out.rgb"), ours = kxtest::rgbRaw(out.get());
  ASSERT_EQ(pil.size(), ours.size());
  int worst = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    const int diff = std::abs(int(ours[i]) - int(pil[i]));
    worst = std::max(worst, diff);
    // Alpha 0 and 255 are exact; in between the >> 8 runs at most two below /255.
    const BYTE a = pixelPtr(t.fg.get(), unsigned(i / 3), 0)[3];
    if (a == 0 || a == 255) EXPECT_EQ(diff, 0) << "byte " << i;
    else EXPECT_LE(diff, 2) << "byte " << i;
  }
  std::printf("composite: largest difference from PIL %d\n", worst);
}

// Premultiplication rounds c x alpha / 255 to nearest, as PIL's RGBa mode does.
TEST(PreMultiplyWithAlpha, EdgeAlphasMatchPil) {
  EdgeTable t = edgeTable();
  // The operation works in place, so it runs on a clone and the table keeps the original values
  // for the checks below.
  Bitmap dib(Kestrix_Clone(t.fg.get()));
  ASSERT_TRUE(Kestrix_PreMultiplyWithAlpha(dib.get()));
  for (unsigned i = 0; i < t.count; ++i) {
    const BYTE *f = pixelPtr(t.fg.get(), i, 0), *d = pixelPtr(dib.get(), i, 0);
    for (int c = 0; c < 3; ++c) {
      // Adding 127 before dividing by 255 rounds to nearest. The two end cases agree with the
      // formula, since (f x 255 + 127) / 255 is f again.
      const unsigned expect = f[3] == 0 ? 0 : f[3] == 255 ? f[c] : (f[c] * f[3] + 127) / 255;
      EXPECT_EQ(d[c], expect) << "pixel " << i << " channel " << c;
    }
    EXPECT_EQ(d[3], f[3]) << "alpha of pixel " << i;
  }

  if (!kxtest::havePil()) GTEST_SKIP() << "PIL is not installed";
  const std::string dir = kxtest::scratchDir();
  kxtest::writeFile(dir + "/in.rgba", rgbaRaw(t.fg.get()));
  ASSERT_TRUE(kxtest::runPython(dir, "from PIL import Image\n"
                                     "im = Image.frombytes('RGBA', (" + std::to_string(t.count) +
                                     ", 1), open('in.rgba', 'rb').read())\n"
                                     "open('out.rgba', 'wb').write(im.convert('RGBa').tobytes())\n"));
  // Compares all four channels byte for byte with no tolerance, unlike the compositing test.
  EXPECT_TRUE(kxtest::readFile(dir + "/out.rgba") == rgbaRaw(dib.get()));
}

}  // namespace
