#include "PixelProbe.h"

#include <cstring>

using kxtest::Bitmap;
using kxtest::Layout;

namespace {

class FlipLayouts : public ::testing::TestWithParam<Layout> {};

// Odd sizes: a 4-bit row of odd width ends in half a byte, 1-bit rows in part of
// one, and the middle row of an odd height must stay where it is. 24-bit rows
// move in blocks of five pixels and a tail of one to five.
TEST_P(FlipLayouts, MirrorsEveryPixelAndTwiceRestores) {
  const Layout l = GetParam();
  for (unsigned w : {1u, 6u, 7u, 13u, 16u}) {
    SCOPED_TRACE(w);
    Bitmap src(Kestrix_AllocateT(l.type, static_cast<int>(w), 5, l.bpp, 0, 0, 0));
    ASSERT_TRUE(src);
    kxtest::fillPattern(src.get(), w);
    Bitmap h(Kestrix_Clone(src.get())), v(Kestrix_Clone(src.get()));
    ASSERT_TRUE(Kestrix_FlipHorizontal(h.get()));
    ASSERT_TRUE(Kestrix_FlipVertical(v.get()));
    EXPECT_TRUE(kxtest::landsAt(src.get(), h.get(), [&](unsigned x, unsigned y) {
      return std::make_pair(w - 1 - x, y);
    }));
    EXPECT_TRUE(kxtest::landsAt(src.get(), v.get(), [&](unsigned x, unsigned y) {
      return std::make_pair(x, 4 - y);
    }));
    ASSERT_TRUE(Kestrix_FlipHorizontal(h.get()));
    ASSERT_TRUE(Kestrix_FlipVertical(v.get()));
    EXPECT_TRUE(kxtest::samePixels(src.get(), h.get()));
    EXPECT_TRUE(kxtest::samePixels(src.get(), v.get()));
  }
}

INSTANTIATE_TEST_SUITE_P(AllLayouts, FlipLayouts, ::testing::ValuesIn(kxtest::allLayouts()),
                         kxtest::layoutName);

TEST(Flip, MatchesImageMagick) {
  if (!kxtest::haveTool("convert")) GTEST_SKIP() << "ImageMagick convert is not installed";
  Bitmap src(Kestrix_Allocate(67, 6, 24, 0, 0, 0));  // thirteen blocks of five pixels and a tail
  kxtest::fillPattern(src.get(), 6);
  Bitmap h(Kestrix_Clone(src.get())), v(Kestrix_Clone(src.get()));
  ASSERT_TRUE(Kestrix_FlipHorizontal(h.get()));
  ASSERT_TRUE(Kestrix_FlipVertical(v.get()));
  const std::vector<BYTE> flop = kxtest::imageMagick(src.get(), "-flop"), flip = kxtest::imageMagick(src.get(), "-flip");
  ASSERT_FALSE(flop.empty());
  EXPECT_TRUE(flop == kxtest::rgbRaw(h.get()));
  EXPECT_TRUE(flip == kxtest::rgbRaw(v.get()));
}

TEST(Flip, KeepsHeaderPaletteAndTransparency) {
  Bitmap dib(Kestrix_Allocate(3, 2, 8, 0, 0, 0));
  RGBQUAD *pal = Kestrix_GetPalette(dib.get());
  pal[7].rgbRed = 200;
  BYTE table[3] = {0, 128, 255};
  Kestrix_SetTransparencyTable(dib.get(), table, 3);
  ASSERT_TRUE(Kestrix_FlipHorizontal(dib.get()));
  ASSERT_TRUE(Kestrix_FlipVertical(dib.get()));
  EXPECT_EQ(Kestrix_GetPalette(dib.get())[7].rgbRed, 200);
  EXPECT_EQ(Kestrix_GetTransparencyCount(dib.get()), 3u);
  EXPECT_EQ(Kestrix_GetTransparencyTable(dib.get())[1], 128);
  EXPECT_EQ(Kestrix_GetWidth(dib.get()), 3u);
}

TEST(Flip, RefusesMissingAndHeaderOnlyBitmaps) {
  EXPECT_FALSE(Kestrix_FlipHorizontal(nullptr));
  EXPECT_FALSE(Kestrix_FlipVertical(nullptr));
  Bitmap header(Kestrix_AllocateHeader(TRUE, 4, 4, 24, 0, 0, 0));
  EXPECT_FALSE(Kestrix_FlipHorizontal(header.get()));
  EXPECT_FALSE(Kestrix_FlipVertical(header.get()));
}

}  // namespace
