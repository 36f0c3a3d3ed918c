/*
 * Checks thumbnail creation from three sides: the resulting size, the inputs that yield no
 * thumbnail, and the pixel type with conversion on or off. Each test allocates a source, passes it
 * to Kestrix_MakeThumbnail with a limit for the longer side, and inspects the result. Bitmap holds
 * the returned pointers, and get() lends them to the library calls.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using kxtest::Bitmap;

namespace {

struct SizeCase {
  int w, h, max, wantW, wantH;
};

class ThumbnailSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ThumbnailSizes, FitsTheSquareKeepingTheAspect) {
  const SizeCase c = GetParam();
  Bitmap src(Kestrix_Allocate(c.w, c.h, 24, 0, 0, 0));
  kxtest::fillPattern(src.get(), 4);
  Bitmap t(Kestrix_MakeThumbnail(src.get(), c.max, TRUE));
  ASSERT_TRUE(t);
  EXPECT_EQ(Kestrix_GetWidth(t.get()), unsigned(c.wantW));
  EXPECT_EQ(Kestrix_GetHeight(t.get()), unsigned(c.wantH));
  // Only 40x30 under a limit of 50 gets here, where the pixels must come through unchanged. 50x30
  // touches the limit, so just its size is checked.
  if (c.w < c.max && c.h < c.max) EXPECT_TRUE(kxtest::samePixels(t.get(), src.get()));
}

// The longer side becomes max and the other scales with it: 400x300 at 100 gives 100x75. 1000x1 at
// 50 would give a height of 0.05, so the expected 1 pins a minimum of one pixel. 1001x999 at 10
// gives 9.98, so the expected 10 rules out truncation.
INSTANTIATE_TEST_SUITE_P(Sizes, ThumbnailSizes,
                         ::testing::Values(SizeCase{1000, 1, 50, 50, 1}, SizeCase{1, 1000, 50, 1, 50},
                                           SizeCase{40, 30, 50, 40, 30}, SizeCase{50, 30, 50, 50, 30},
                                           SizeCase{400, 300, 100, 100, 75},
                                           SizeCase{300, 400, 100, 75, 100},
                                           SizeCase{333, 333, 64, 64, 64},
                                           SizeCase{1001, 999, 10, 10, 10}));

TEST(Thumbnail, RefusesBadArgumentsAndUnthumbnailedTypes) {
  Bitmap src(Kestrix_Allocate(100, 100, 24, 0, 0, 0));
  EXPECT_EQ(Kestrix_MakeThumbnail(src.get(), 0, TRUE), nullptr);
  EXPECT_EQ(Kestrix_MakeThumbnail(src.get(), -3, TRUE), nullptr);
  EXPECT_EQ(Kestrix_MakeThumbnail(nullptr, 10, TRUE), nullptr);
  Bitmap complex(Kestrix_AllocateT(KXT_COMPLEX, 100, 100, 128, 0, 0, 0));
  Bitmap dbl(Kestrix_AllocateT(KXT_DOUBLE, 100, 100, 64, 0, 0, 0));
  EXPECT_EQ(Kestrix_MakeThumbnail(complex.get(), 10, TRUE), nullptr);
  EXPECT_EQ(Kestrix_MakeThumbnail(dbl.get(), 10, TRUE), nullptr);
}

TEST(Thumbnail, ConvertsHighRangeTypesOnlyWhenAsked) {
  const struct {
    KESTRIX_TYPE type;
    int bpp;
    unsigned convertedBpp;
  } cases[] = {{KXT_UINT16, 16, 8}, {KXT_FLOAT, 32, 8}, {KXT_RGB16, 48, 24}, {KXT_RGBA16, 64, 32}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    Bitmap src(Kestrix_AllocateT(c.type, 60, 30, c.bpp, 0, 0, 0));
    // A known resolution, so the check on the converted thumbnail can tell that it was carried
    // over.
    Kestrix_SetDotsPerMeterX(src.get(), 4000);
    Bitmap kept(Kestrix_MakeThumbnail(src.get(), 20, FALSE));
    ASSERT_TRUE(kept);
    EXPECT_EQ(Kestrix_GetImageType(kept.get()), c.type);
    EXPECT_EQ(Kestrix_GetWidth(kept.get()), 20u);
    EXPECT_EQ(Kestrix_GetHeight(kept.get()), 10u);
    Bitmap shown(Kestrix_MakeThumbnail(src.get(), 20, TRUE));
    ASSERT_TRUE(shown);
    EXPECT_EQ(Kestrix_GetImageType(shown.get()), KXT_BITMAP);
    EXPECT_EQ(Kestrix_GetBPP(shown.get()), c.convertedBpp);
    EXPECT_EQ(Kestrix_GetDotsPerMeterX(shown.get()), 4000u);
  }
  // Both float colour types must convert to 24 bits, so RGBAF does not end up with 32 as RGBA16
  // does.
  for (const auto &hdr : {std::make_pair(KXT_RGBF, 96), std::make_pair(KXT_RGBAF, 128)}) {
    Bitmap src(Kestrix_AllocateT(hdr.first, 60, 30, hdr.second, 0, 0, 0));
    float *p = reinterpret_cast<float *>(Kestrix_GetBits(src.get()));
    // Pitch is in bytes, hence the division by 4 to count floats. Values run from 0.1 to 6.1, so
    // many lie above 1.
    for (unsigned k = 0; k < Kestrix_GetPitch(src.get()) * 30 / 4; ++k) p[k] = 0.1f + float(k % 7);
    Bitmap kept(Kestrix_MakeThumbnail(src.get(), 20, FALSE));
    ASSERT_TRUE(kept);
    EXPECT_EQ(Kestrix_GetImageType(kept.get()), hdr.first);
    Bitmap shown(Kestrix_MakeThumbnail(src.get(), 20, TRUE));
    ASSERT_TRUE(shown);
    EXPECT_EQ(Kestrix_GetImageType(shown.get()), KXT_BITMAP);
    EXPECT_EQ(Kestrix_GetBPP(shown.get()), 24u);
  }
}

}  // namespace
