// The assertion must exist in every build type of this test.
#undef NDEBUG
#include "toolkit/Pixels.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(AssignPixel, CopiesExactlyOnePixelOfEverySupportedSize) {
  for (unsigned size : {1u, 2u, 3u, 4u, 6u, 8u, 12u, 16u}) {
    // The 17th byte leaves room for a guard after the largest pixel of 16 bytes. Source bytes run
    // from 1 to 17 and so never equal the 0xEE fill, which makes a one-byte overrun visible.
    BYTE src[17], dst[17];
    for (unsigned i = 0; i < 17; ++i) src[i] = BYTE(i + 1);
    std::memset(dst, 0xEE, sizeof dst);
    AssignPixel(dst, src, size);
    EXPECT_EQ(0, std::memcmp(dst, src, size)) << size;
    EXPECT_EQ(dst[size], 0xEE) << "wrote past a pixel of " << size << " bytes";
  }
}

TEST(AssignPixelDeathTest, OtherSizesStopNamingTheFunction) {
  BYTE src[16] = {}, dst[16] = {};
  // Each call must end its process with AssignPixel in the error output. Size 32 exceeds both
  // arrays, so it has to stop before copying.
  for (unsigned size : {0u, 5u, 7u, 32u}) EXPECT_DEATH(AssignPixel(dst, src, size), "AssignPixel") << size;
}

TEST(CopyIccProfile, CopiesBytesAndFlags) {
  KXBITMAP *src = Kestrix_Allocate(2, 2, 32, 0, 0, 0), *dst = Kestrix_Allocate(2, 2, 32, 0, 0, 0);
  BYTE profile[5] = {1, 2, 3, 4, 5};
  Kestrix_CreateICCProfile(src, profile, 5)->flags = KXICC_COLOR_IS_CMYK;
  copyIccProfile(dst, src);
  KXICCPROFILE *icc = Kestrix_GetICCProfile(dst);
  ASSERT_EQ(icc->size, 5u);
  // The destination must hold its own copy of the bytes, not share the source's pointer.
  EXPECT_NE(icc->data, Kestrix_GetICCProfile(src)->data);
  EXPECT_EQ(0, std::memcmp(icc->data, profile, 5));
  EXPECT_EQ(icc->flags, KXICC_COLOR_IS_CMYK);
  Kestrix_Unload(src);
  Kestrix_Unload(dst);
}

}  // namespace
