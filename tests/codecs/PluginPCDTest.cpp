#include "RasterTestKit.h"

#include <cstring>
#include <string>
#include <vector>

using kxtest::Bitmap;
using kxtest::MessageLog;
using rastertest::loadBytes;

namespace {

// An image pack whose three base images are flat luma/chroma values.
std::vector<BYTE> pack(BYTE orientation, BYTE luma, BYTE c1, BYTE c2) {
  std::vector<BYTE> f(0x30000 + 768 * 512 * 3 / 2, 0);
  f[72] = orientation;
  struct Image { size_t offset; unsigned w, h; };
  for (Image im : {Image{0x2000, 192, 128}, Image{0xB800, 384, 256}, Image{0x30000, 768, 512}}) {
    for (unsigned pair = 0; pair < im.h / 2; ++pair) {
      BYTE *p = &f[im.offset + size_t(pair) * im.w * 3];
      std::memset(p, pair == 0 ? 200 : luma, 2 * im.w);  // the first row pair brighter
      std::memset(p + 2 * im.w, c1, im.w / 2);
      std::memset(p + 2 * im.w + im.w / 2, c2, im.w / 2);
    }
  }
  return f;
}

TEST(PcdLoad, SizeFlagsPickTheResolution) {
  const std::vector<BYTE> f = pack(8, 100, 156, 137);
  struct Case { int flags; unsigned w, h; };
  for (Case c : {Case{PCD_LOAD_BASE_DIV16, 192, 128}, Case{PCD_LOAD_BASE_DIV4, 384, 256}, Case{0, 768, 512},
                 Case{PCD_LOAD_BASE_DIV16 | LOAD_NOPIXELS, 192, 128}}) {
    Bitmap dib = loadBytes(KXF_PCD, f, c.flags);
    ASSERT_TRUE(dib) << c.flags;
    EXPECT_EQ(Kestrix_GetWidth(dib.get()), c.w) << c.flags;
    EXPECT_EQ(Kestrix_GetHeight(dib.get()), c.h) << c.flags;
  }
}

TEST(PcdLoad, LumaAndChromaBecomeRgbAndOrientationPicksTheFirstRow) {
  Bitmap dib = loadBytes(KXF_PCD, pack(8, 100, 156, 137), PCD_LOAD_BASE_DIV16);
  ASSERT_TRUE(dib);
  RGBQUAD c{};
  ASSERT_TRUE(Kestrix_GetPixelColor(dib.get(), 5, 50, &c));
  EXPECT_EQ(c.rgbRed, 141);  // 100 x 1.407488, neutral chroma
  EXPECT_EQ(c.rgbGreen, 141);
  EXPECT_EQ(c.rgbBlue, 141);
  ASSERT_TRUE(Kestrix_GetPixelColor(dib.get(), 5, 127, &c));
  EXPECT_EQ(c.rgbRed, 255);  // the first pair on top, clamped
  Bitmap flipped = loadBytes(KXF_PCD, pack(0, 100, 156, 137), PCD_LOAD_BASE_DIV16);
  ASSERT_TRUE(flipped);
  ASSERT_TRUE(Kestrix_GetPixelColor(flipped.get(), 5, 0, &c));
  EXPECT_EQ(c.rgbRed, 255);
  Bitmap tinted = loadBytes(KXF_PCD, pack(8, 100, 156, 187), PCD_LOAD_BASE_DIV16);
  ASSERT_TRUE(tinted);
  ASSERT_TRUE(Kestrix_GetPixelColor(tinted.get(), 5, 50, &c));
  EXPECT_EQ(c.rgbRed, 207);   // 140.7488 + 1.3230336 x 50
  EXPECT_EQ(c.rgbGreen, 107);  // 140.7488 - 0.67392 x 50
}

TEST(PcdLoad, ShortFilesFailWithOneMessage) {
  std::vector<BYTE> f = pack(8, 100, 156, 137);
  for (size_t n : {size_t(10), size_t(0x2000 + 100), size_t(0x30000 + 5000)}) {
    MessageLog log;
    EXPECT_FALSE(loadBytes(KXF_PCD, std::vector<BYTE>(f.begin(), f.begin() + long(n))));
    EXPECT_EQ(log.entries().size(), 1u) << n;
  }
}

// PIL and ImageMagick convert Photo CD colour with different matrices and
// disagree by tens of levels, so no corpus file has an agreed reference: the
// corpus only has to load.
TEST(PcdCorpus, RealFilesLoadOrFailOnce) {
  if (kxtest::corpusFiles("PCD").empty()) GTEST_SKIP() << "public PCD corpus not present";
  rastertest::corpusLoadsOrFailsOnce("PCD", KXF_PCD);
}

}  // namespace
