/*
 * Checks the in-place CMYK, Lab and red-blue conversions and the alpha-dropping copy against
 * pixels worked out by hand. Tests build bitmaps one pixel wide with bytePixels or wordPixels, run
 * a helper on them and read rows back with bytesAt or wordsAt, so an expected list is just the
 * samples of one pixel. RGB results are blue first in 8-bit samples but red first in 16-bit ones,
 * so the order of the expected lists depends on the sample size. The in-place helpers overwrite
 * their input, so results are read from the same bitmap that was passed in.
 */
#include "convert/ColorSpace.h"
#include "support/TestSupport.h"

#include <cstring>
#include <vector>

using kxtest::Bitmap;

namespace {

// One-pixel-wide bitmaps: row y holds pixel y.
Bitmap bytePixels(unsigned bpp, const std::vector<std::vector<BYTE>> &pixels) {
  Bitmap dib(Kestrix_Allocate(1, static_cast<int>(pixels.size()), static_cast<int>(bpp), 0, 0, 0));
  for (size_t y = 0; y < pixels.size(); ++y) {
    // Copies bpp / 8 bytes without looking at the vector's size, so a 24-bit pixel needs at least
    // 3 values and a 32-bit one 4. Row padding is not written.
    std::memcpy(Kestrix_GetScanLine(dib.get(), static_cast<int>(y)), pixels[y].data(), bpp / 8);
  }
  return dib;
}

Bitmap wordPixels(KESTRIX_TYPE type, const std::vector<std::vector<WORD>> &pixels) {
  // The depth argument is 0 because the type alone fixes it: 48 bits for KXT_RGB16, 64 for
  // KXT_RGBA16.
  Bitmap dib(Kestrix_AllocateT(type, 1, static_cast<int>(pixels.size()), 0, 0, 0, 0));
  // A type other than KXT_RGBA16 is filled with three samples per pixel.
  unsigned samples = type == KXT_RGBA16 ? 4 : 3;
  for (size_t y = 0; y < pixels.size(); ++y) {
    std::memcpy(Kestrix_GetScanLine(dib.get(), static_cast<int>(y)), pixels[y].data(),
                samples * sizeof(WORD));
  }
  return dib;
}

// Returns the first pixel of the row: 3 bytes at 24 bits, 4 at 32. Padding stays out, so its
// content cannot upset a comparison.
std::vector<BYTE> bytesAt(KXBITMAP *dib, int y) {
  BYTE *p = Kestrix_GetScanLine(dib, y);
  return std::vector<BYTE>(p, p + Kestrix_GetBPP(dib) / 8);
}

// Dividing the depth by 16 gives the sample count: 48 / 16 = 3, 64 / 16 = 4.
std::vector<WORD> wordsAt(KXBITMAP *dib, int y) {
  WORD *p = reinterpret_cast<WORD *>(Kestrix_GetScanLine(dib, y));
  return std::vector<WORD>(p, p + Kestrix_GetBPP(dib) / 16);
}

using Bytes = std::vector<BYTE>;
using Words = std::vector<WORD>;

TEST(CmykToRgb, BytePixelsBecomeBgrWithOpaqueAlpha) {
  // Memory order in: C, M, Y, K; out: B, G, R, A.
  Bitmap dib = bytePixels(32, {{0, 255, 255, 0},     // pure red
                               {10, 20, 30, 255},    // K full: black
                               {100, 50, 0, 51},     // mixed
                               {255, 255, 255, 0}}); // no ink left: black
  ASSERT_TRUE(CmykToRgbInPlace(dib.get()));
  EXPECT_EQ(bytesAt(dib.get(), 0), (Bytes{0, 0, 255, 255}));
  EXPECT_EQ(bytesAt(dib.get(), 1), (Bytes{0, 0, 0, 255}));
  // red 155 x 204 / 255 = 124, green 205 x 204 / 255 = 164, blue 255 x 204 / 255 = 204
  EXPECT_EQ(bytesAt(dib.get(), 2), (Bytes{204, 164, 124, 255}));
  EXPECT_EQ(bytesAt(dib.get(), 3), (Bytes{0, 0, 0, 255}));

  // Without a fourth byte there is no K to apply, so a channel is just the inverted ink: yellow
  // 128 gives blue 255 - 128 = 127, stored first.
  Bitmap rgb = bytePixels(24, {{0, 0, 0}, {255, 0, 128}});
  ASSERT_TRUE(CmykToRgbInPlace(rgb.get()));
  EXPECT_EQ(bytesAt(rgb.get(), 0), (Bytes{255, 255, 255}));
  EXPECT_EQ(bytesAt(rgb.get(), 1), (Bytes{127, 255, 0}));
}

TEST(CmykToRgb, WideSamplesStayRedFirstWithoutOverflow) {
  // 65535 x 65535 would overflow a signed 32-bit product.
  Bitmap dib = wordPixels(KXT_RGBA16, {{0, 0, 0, 0}, {0, 65535, 32768, 16384}});
  ASSERT_TRUE(CmykToRgbInPlace(dib.get()));
  EXPECT_EQ(wordsAt(dib.get(), 0), (Words{65535, 65535, 65535, 65535}));
  // (65535 - 16384) = 49151; red 65535 x 49151 / 65535, blue 32767 x 49151 / 65535 = 24575
  EXPECT_EQ(wordsAt(dib.get(), 1), (Words{49151, 0, 24575, 65535}));

  // Three samples again mean no K: 65535 - 1000 = 64535, with red still first.
  Bitmap rgb = wordPixels(KXT_RGB16, {{65535, 0, 1000}});
  ASSERT_TRUE(CmykToRgbInPlace(rgb.get()));
  EXPECT_EQ(wordsAt(rgb.get(), 0), (Words{0, 65535, 64535}));
}

TEST(LabToRgb, NeutralAxisAndPrimaryRed) {
  // In bytes L runs over 0 to 255, so 136 is 136 x 100 / 255 = 53.3, and 128 is the zero point of
  // a and b. The fourth bytes are alpha, which this conversion leaves alone while the CMYK one
  // overwrites it.
  Bitmap dib = bytePixels(32, {{255, 128, 128, 7}, {0, 128, 128, 9}, {136, 207, 194, 11}});
  ASSERT_TRUE(LabToRgbInPlace(dib.get()));
  Bytes white = bytesAt(dib.get(), 0), black = bytesAt(dib.get(), 1);
  // The limits leave one step for rounding in the floating-point path.
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(white[i], 254) << i;
    EXPECT_LE(black[i], 1) << i;
  }
  EXPECT_EQ(white[3], 7) << "alpha is kept";
  // L 53.3, a 79.8, b 66.8 is sRGB red: the result must land in byte 2.
  Bytes red = bytesAt(dib.get(), 2);
  EXPECT_GE(red[KX_RGBA_RED], 250);
  EXPECT_LE(red[KX_RGBA_GREEN], 20);
  EXPECT_LE(red[KX_RGBA_BLUE], 20);
  EXPECT_EQ(red[3], 11);
}

TEST(LabToRgb, WideSamplesRedFirst) {
  // L 53.3, a 79.8, b 66.8 again, as 16-bit samples.
  Bitmap dib = wordPixels(KXT_RGB16, {{34939, 53228, 49873}, {65535, 32768, 32768}});
  ASSERT_TRUE(LabToRgbInPlace(dib.get()));
  Words red = wordsAt(dib.get(), 0);
  EXPECT_GE(red[0], 64000);
  EXPECT_LE(red[1], 5000);
  EXPECT_LE(red[2], 5000);
  // Full L with a and b at their midpoint is white; the slack of 256 is about one 8-bit step.
  for (WORD v : wordsAt(dib.get(), 1)) EXPECT_GE(v, 65535 - 256);
}

TEST(LabToRgb, ColourFormulas) {
  float X, Y, Z, r, g, b;
  LabToXyz(100.0f, 0.0f, 0.0f, &X, &Y, &Z);
  // L 100 with no colour must give the D65 white point, on a scale where Y is 100.
  EXPECT_NEAR(X, 95.047f, 1e-3);
  EXPECT_NEAR(Y, 100.0f, 1e-3);
  EXPECT_NEAR(Z, 108.883f, 1e-3);
  // Below the cube threshold the linear segment applies: L 8 gives Y 8 / 903.3.
  LabToXyz(8.0f, 0.0f, 0.0f, &X, &Y, &Z);
  EXPECT_NEAR(Y, 0.8856f, 2e-3);
  XyzToRgb(95.047f, 100.0f, 108.883f, &r, &g, &b);
  EXPECT_NEAR(r, 1.0f, 2e-3);
  EXPECT_NEAR(g, 1.0f, 2e-3);
  EXPECT_NEAR(b, 1.0f, 2e-3);
  // The linear toe of the transfer curve.
  XyzToRgb(0.0f, 0.1f, 0.0f, &r, &g, &b);
  // Y 0.1 on the 0 to 100 scale is 0.001, so linear green is 0.0018758. That is below 0.0031308,
  // where the curve is a plain factor of 12.92, giving about 0.0242.
  EXPECT_NEAR(g, 12.92f * 1.8758f * 0.001f, 1e-5);
}

TEST(SwapRedBlue, FirstAndThirdBytesOnly) {
  Bitmap dib = bytePixels(32, {{1, 2, 3, 4}, {5, 6, 7, 8}});
  ASSERT_TRUE(SwapRedBlueInPlace(dib.get()));
  EXPECT_EQ(bytesAt(dib.get(), 0), (Bytes{3, 2, 1, 4}));
  EXPECT_EQ(bytesAt(dib.get(), 1), (Bytes{7, 6, 5, 8}));
  Bitmap rgb = bytePixels(24, {{1, 2, 3}});
  ASSERT_TRUE(SwapRedBlueInPlace(rgb.get()));
  EXPECT_EQ(bytesAt(rgb.get(), 0), (Bytes{3, 2, 1}));
}

TEST(InPlaceHelpers, RefuseOtherLayoutsAndLeavePixels) {
  // KXT_FLOAT has the same 32 bits as a BGRA bitmap, so the helpers must look at the type as well
  // as the depth.
  struct Case {
    KESTRIX_TYPE type;
    int bpp;
  } cases[] = {{KXT_BITMAP, 8}, {KXT_BITMAP, 16}, {KXT_FLOAT, 32}, {KXT_RGBF, 96}, {KXT_UINT16, 16}};
  for (const Case &c : cases) {
    Bitmap dib(Kestrix_AllocateT(c.type, 3, 2, c.bpp, 0, 0, 0));
    kxtest::fillPattern(dib.get(), 3);
    // The clone is taken before the calls, so a helper that writes first and refuses afterwards is
    // caught.
    Bitmap before(Kestrix_Clone(dib.get()));
    EXPECT_FALSE(CmykToRgbInPlace(dib.get())) << c.type << "/" << c.bpp;
    EXPECT_FALSE(LabToRgbInPlace(dib.get())) << c.type << "/" << c.bpp;
    EXPECT_FALSE(SwapRedBlueInPlace(dib.get())) << c.type << "/" << c.bpp;
    EXPECT_TRUE(kxtest::samePixels(dib.get(), before.get()));
  }
  // The CMYK and Lab helpers accept this 48-bit type; the swap works on bytes and must refuse it.
  Bitmap wide = wordPixels(KXT_RGB16, {{1, 2, 3}});
  EXPECT_FALSE(SwapRedBlueInPlace(wide.get()));
  // Type and depth are acceptable here, but there are no rows to convert, so the helpers have to
  // test for pixels too.
  Bitmap header(Kestrix_AllocateHeader(TRUE, 4, 4, 24, 0, 0, 0));
  EXPECT_FALSE(CmykToRgbInPlace(header.get()));
  EXPECT_FALSE(LabToRgbInPlace(header.get()));
  EXPECT_FALSE(SwapRedBlueInPlace(header.get()));
  EXPECT_EQ(CopyWithoutAlpha(header.get()), nullptr);
  EXPECT_FALSE(CmykToRgbInPlace(nullptr));
}

TEST(CopyWithoutAlpha, HighRangeTypesDropAlpha) {
  Bitmap rgba16 = wordPixels(KXT_RGBA16, {{1, 2, 3, 4}, {65535, 0, 40000, 9}});
  Bitmap rgb16(CopyWithoutAlpha(rgba16.get()));
  ASSERT_TRUE(rgb16);
  EXPECT_EQ(Kestrix_GetImageType(rgb16.get()), KXT_RGB16);
  EXPECT_EQ(wordsAt(rgb16.get(), 0), (Words{1, 2, 3}));
  EXPECT_EQ(wordsAt(rgb16.get(), 1), (Words{65535, 0, 40000}));

  Bitmap rgbaf(Kestrix_AllocateT(KXT_RGBAF, 1, 1, 0, 0, 0, 0));
  *reinterpret_cast<KXRGBAF *>(Kestrix_GetBits(rgbaf.get())) = {0.25f, 2.0f, -1.0f, 0.5f};
  Bitmap rgbf(CopyWithoutAlpha(rgbaf.get()));
  ASSERT_TRUE(rgbf);
  EXPECT_EQ(Kestrix_GetImageType(rgbf.get()), KXT_RGBF);
  KXRGBF p = *reinterpret_cast<KXRGBF *>(Kestrix_GetBits(rgbf.get()));
  // Values above 1 and below 0 must pass through unclamped. Exact comparison works because these
  // floats are representable and merely copied.
  EXPECT_EQ(p.red, 0.25f);
  EXPECT_EQ(p.green, 2.0f);
  EXPECT_EQ(p.blue, -1.0f);

  // The second pixel has alpha 0 yet keeps its colours: alpha is dropped, not blended in.
  Bitmap bgra = bytePixels(32, {{1, 2, 3, 4}, {250, 0, 9, 0}});
  Bitmap bgr(CopyWithoutAlpha(bgra.get()));
  ASSERT_TRUE(bgr);
  EXPECT_EQ(Kestrix_GetBPP(bgr.get()), 24u);
  EXPECT_EQ(bytesAt(bgr.get(), 0), (Bytes{1, 2, 3}));
  EXPECT_EQ(bytesAt(bgr.get(), 1), (Bytes{250, 0, 9}));

  // With no alpha to remove the result is null rather than a plain copy, so a caller must be ready
  // to go on with its source.
  Bitmap rgb = bytePixels(24, {{1, 2, 3}});
  EXPECT_EQ(CopyWithoutAlpha(rgb.get()), nullptr);
  Bitmap grey(Kestrix_AllocateT(KXT_FLOAT, 2, 2, 0, 0, 0, 0));
  EXPECT_EQ(CopyWithoutAlpha(grey.get()), nullptr);
}

}  // namespace
