/*
 * Checks that reducing 24-bit bitmaps to 8-bit palette images gives bounded, repeatable and, for
 * simple inputs, exact colours with both algorithms. Sources are built in memory, either as a
 * noisy gradient from a fixed seed or from hand-placed colours, and results are read back through
 * their index bytes and palette. Where two results are compared, pixels and the whole palette must
 * match, so entries that no pixel uses count too.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

using kxtest::Bitmap;

namespace {

// Works on 24-bit bitmaps only: three bytes per pixel, stored blue, green, red. Nothing checks x
// or y, so callers stay inside the bitmap.
void setPixel(KXBITMAP *dib, unsigned x, unsigned y, BYTE r, BYTE g, BYTE b) {
  BYTE *p = Kestrix_GetScanLine(dib, int(y)) + x * 3;
  p[0] = b;
  p[1] = g;
  p[2] = r;
}

// Smooth colour field with some noise: thousands of colours over many cells.
Bitmap photoLike(unsigned w, unsigned h) {
  Bitmap b(Kestrix_Allocate(int(w), int(h), 24, 0, 0, 0));
  // The fixed seed and wrapping unsigned arithmetic give the same picture on each call, which the
  // repeatability checks rely on.
  unsigned seed = 7;
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      // The top four bits give 0 to 15, so the noise runs from -8 to 7. One value shifts all three
      // channels of a pixel, and the clamp keeps sums such as 0 - 8 from wrapping to a bright
      // byte.
      const int n = int(seed >> 28) - 8;
      setPixel(b.get(), x, y, BYTE(std::clamp(int(x * 255 / w) + n, 0, 255)),
               BYTE(std::clamp(int(y * 255 / h) + n, 0, 255)),
               BYTE(std::clamp(int((x + y) * 127 / (w + h)) + 64 + n, 0, 255)));
    }
  return b;
}

// Reads one byte per pixel, so the bitmap must be 8-bit. The set is ordered, which lets callers
// take its last element as the highest index.
std::set<unsigned> indicesUsed(KXBITMAP *q) {
  std::set<unsigned> used;
  for (unsigned y = 0; y < Kestrix_GetHeight(q); ++y)
    for (unsigned x = 0; x < Kestrix_GetWidth(q); ++x) used.insert(Kestrix_GetScanLine(q, int(y))[x]);
  return used;
}

bool sameIndices(KXBITMAP *a, KXBITMAP *b) {
  // Compares all 256 palette entries, so both bitmaps need a full 8-bit palette.
  return kxtest::samePixels(a, b) &&
         std::memcmp(Kestrix_GetPalette(a), Kestrix_GetPalette(b), 256 * sizeof(RGBQUAD)) == 0;
}

struct SizeCase {
  KESTRIX_QUANTIZE algorithm;
  int paletteSize;
};

class QuantizeSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(QuantizeSizes, UsesAtMostTheAskedColoursAndIsRepeatable) {
  const SizeCase c = GetParam();
  Bitmap src = photoLike(97, 61);
  Bitmap q(Kestrix_ColorQuantizeEx(src.get(), c.algorithm, c.paletteSize, 0, nullptr));
  ASSERT_TRUE(q);
  EXPECT_EQ(Kestrix_GetBPP(q.get()), 8u);
  EXPECT_EQ(Kestrix_GetWidth(q.get()), 97u);
  const std::set<unsigned> used = indicesUsed(q.get());
  EXPECT_LE(used.size(), size_t(c.paletteSize));
  // A count within the limit is not enough: two colours at indices 0 and 200 would pass it with a
  // palette size of 2, but fail here.
  EXPECT_LT(*used.rbegin(), unsigned(c.paletteSize));
  // The lower bound is half the request: 1 of 2, 8 of 16 or 128 of 256 entries.
  EXPECT_GE(used.size(), size_t(c.paletteSize) / 2) << "a smooth field should use most entries";
  Bitmap again(Kestrix_ColorQuantizeEx(src.get(), c.algorithm, c.paletteSize, 0, nullptr));
  EXPECT_TRUE(sameIndices(q.get(), again.get()));
}

INSTANTIATE_TEST_SUITE_P(Both, QuantizeSizes,
                         ::testing::Values(SizeCase{KXQ_WUQUANT, 2}, SizeCase{KXQ_WUQUANT, 16},
                                           SizeCase{KXQ_WUQUANT, 256}, SizeCase{KXQ_NNQUANT, 2},
                                           SizeCase{KXQ_NNQUANT, 16}, SizeCase{KXQ_NNQUANT, 256}));

TEST(Quantize, RefusesWhatItCannotQuantizeAndNormalisesSizes) {
  Bitmap rgba(Kestrix_Allocate(4, 4, 32, 0, 0, 0)), grey(Kestrix_Allocate(4, 4, 8, 0, 0, 0));
  EXPECT_EQ(Kestrix_ColorQuantize(rgba.get(), KXQ_WUQUANT), nullptr);
  EXPECT_EQ(Kestrix_ColorQuantize(grey.get(), KXQ_NNQUANT), nullptr);
  EXPECT_EQ(Kestrix_ColorQuantize(nullptr, KXQ_WUQUANT), nullptr);
  Bitmap src = photoLike(40, 30);
  // 2 is passed as the algorithm here, not as a palette size, and must be refused.
  EXPECT_EQ(Kestrix_ColorQuantize(src.get(), 2), nullptr);
  for (KESTRIX_QUANTIZE a : {KXQ_WUQUANT, KXQ_NNQUANT}) {
    SCOPED_TRACE(a);
    Bitmap two(Kestrix_ColorQuantizeEx(src.get(), a, 2, 0, nullptr));
    // A request for one colour is raised to two, so it must match the result above.
    Bitmap one(Kestrix_ColorQuantizeEx(src.get(), a, 1, 0, nullptr));
    EXPECT_TRUE(sameIndices(one.get(), two.get()));
    Bitmap full(Kestrix_ColorQuantize(src.get(), a));
    // An oversized palette and a negative reserve count act like the defaults: 1000 falls to 256
    // and -5 reserves nothing.
    Bitmap many(Kestrix_ColorQuantizeEx(src.get(), a, 1000, -5, nullptr));
    EXPECT_TRUE(sameIndices(full.get(), many.get()));
    // A reserve size without colours reserves nothing (it used to read through null).
    Bitmap nullReserve(Kestrix_ColorQuantizeEx(src.get(), a, 256, 16, nullptr));
    ASSERT_TRUE(nullReserve);
    EXPECT_TRUE(sameIndices(full.get(), nullReserve.get()));
  }
}

// Colours alone in their histogram cells come back exactly; the unused
// entries keep the grey ramp.
TEST(Quantize, FewColoursAreReproduced) {
  const BYTE colours[4][3] = {{255, 0, 0}, {16, 200, 96}, {0, 0, 0}, {248, 248, 248}};
  Bitmap src(Kestrix_Allocate(16, 8, 24, 0, 0, 0));
  for (unsigned y = 0; y < 8; ++y)
    for (unsigned x = 0; x < 16; ++x) {
      // Blocks of four pixels take one colour each and shift by one block per row. At x = 5, y = 2
      // the index is (1 + 2) % 4 = 3. Each colour covers 32 of the 128 pixels.
      const BYTE *c = colours[(x / 4 + y) % 4];
      setPixel(src.get(), x, y, c[0], c[1], c[2]);
    }
  for (KESTRIX_QUANTIZE a : {KXQ_WUQUANT, KXQ_NNQUANT}) {
    SCOPED_TRACE(a);
    // Wu gets 256 entries so that 252 stay unused for the ramp check below, while NeuQuant gets
    // exactly one entry per colour.
    Bitmap q(Kestrix_ColorQuantizeEx(src.get(), a, a == KXQ_WUQUANT ? 256 : 4, 0, nullptr));
    ASSERT_TRUE(q);
    const RGBQUAD *pal = Kestrix_GetPalette(q.get());
    for (unsigned y = 0; y < 8; ++y)
      for (unsigned x = 0; x < 16; ++x) {
        const RGBQUAD p = pal[Kestrix_GetScanLine(q.get(), int(y))[x]];
        const BYTE *c = colours[(x / 4 + y) % 4];
        ASSERT_EQ(p.rgbRed, c[0]) << x << "," << y;
        ASSERT_EQ(p.rgbGreen, c[1]);
        ASSERT_EQ(p.rgbBlue, c[2]);
      }
    // The four colours must fill entries 0 to 3, because the ramp is expected from entry 4 on.
    if (a == KXQ_WUQUANT)
      for (int i = 4; i < 256; ++i) EXPECT_EQ(pal[i].rgbGreen, i);
  }
}

// Two occupied cells holding two shades each: both boxes have variance but
// neither splits. A failed split once counted an unmade box, adding a black
// entry where the grey ramp belongs.
TEST(Quantize, WuFailedSplitsAddNoEntry) {
  Bitmap src(Kestrix_Allocate(4, 4, 24, 0, 0, 0));
  // 0 and 7 share one cell, 200 and 207 the other. Their means, 3.5 and 203.5, are expected as 4
  // and 204.
  const BYTE shades[4] = {0, 7, 200, 207};
  for (unsigned y = 0; y < 4; ++y)
    for (unsigned x = 0; x < 4; ++x) {
      const BYTE v = shades[x];
      setPixel(src.get(), x, y, v, v, v);
    }
  Bitmap q(Kestrix_ColorQuantize(src.get(), KXQ_WUQUANT));
  ASSERT_TRUE(q);
  const RGBQUAD *pal = Kestrix_GetPalette(q.get());
  EXPECT_EQ(indicesUsed(q.get()).size(), 2u);
  // A set is used because either box may come first in the palette.
  std::set<int> means = {pal[0].rgbRed, pal[1].rgbRed};
  EXPECT_EQ(means, (std::set<int>{4, 204}));
  EXPECT_EQ(pal[2].rgbRed, 2);
  EXPECT_EQ(pal[2].rgbBlue, 2);
}

// Nine megapixels of white: the cell's colour sums pass 2^31, and a reserved
// colour's weight times 255 as well.
TEST(Quantize, WuSumsDoNotOverflowOnLargeBrightImages) {
  Bitmap src(Kestrix_Allocate(3000, 3000, 24, 0, 0, 0));
  // Fills whole rows, padding included. 9,000,000 pixels times 255 is 2,295,000,000, above the
  // signed 32-bit limit of 2,147,483,647.
  std::memset(Kestrix_GetBits(src.get()), 255, size_t(Kestrix_GetPitch(src.get())) * 3000);
  // A short navy run in row 0 gives the quantizer a second colour that must survive beside the
  // huge white sum.
  for (unsigned x = 0; x < 100; ++x) setPixel(src.get(), x, 0, 0, 0, 128);
  RGBQUAD reserve[1] = {{255, 255, 255, 0}};  // white again, as blue, green, red
  for (int reserved : {0, 1}) {
    SCOPED_TRACE(reserved);
    Bitmap q(Kestrix_ColorQuantizeEx(src.get(), KXQ_WUQUANT, 8, reserved, reserve));
    ASSERT_TRUE(q);
    const RGBQUAD white = Kestrix_GetPalette(q.get())[Kestrix_GetScanLine(q.get(), 2999)[2999]];
    EXPECT_EQ(white.rgbRed, 255);
    EXPECT_EQ(white.rgbGreen, 255);
    EXPECT_EQ(white.rgbBlue, 255);
    const RGBQUAD navy = Kestrix_GetPalette(q.get())[Kestrix_GetScanLine(q.get(), 0)[0]];
    EXPECT_EQ(navy.rgbBlue, 128);
    EXPECT_EQ(navy.rgbRed, 0);
  }
}

TEST(Quantize, NeuQuantPlacesReservedColoursLast) {
  Bitmap src = photoLike(64, 48);
  RGBQUAD reserve[16];
  for (int k = 0; k < 16; ++k) reserve[k] = {BYTE(k * 16), BYTE(255 - k), BYTE(k * 3), 0};
  Bitmap q(Kestrix_ColorQuantizeEx(src.get(), KXQ_NNQUANT, 256, 16, reserve));
  ASSERT_TRUE(q);
  const RGBQUAD *pal = Kestrix_GetPalette(q.get());
  for (int k = 0; k < 16; ++k) {
    // Reserved colours take the tail of the palette: 256 - 16 = 240 is the first slot.
    EXPECT_EQ(pal[240 + k].rgbBlue, reserve[k].rgbBlue);
    EXPECT_EQ(pal[240 + k].rgbGreen, reserve[k].rgbGreen);
    EXPECT_EQ(pal[240 + k].rgbRed, reserve[k].rgbRed);
  }
  // All reserved: no learning, every pixel takes its nearest reserved colour.
  RGBQUAD four[4] = {{0, 0, 0, 0}, {0, 0, 255, 0}, {0, 255, 0, 0}, {255, 0, 0, 0}};
  Bitmap r(Kestrix_ColorQuantizeEx(src.get(), KXQ_NNQUANT, 4, 4, four));
  ASSERT_TRUE(r);
  // Three bytes are compared, leaving out the fourth member of RGBQUAD.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(std::memcmp(&Kestrix_GetPalette(r.get())[k], &four[k], 3), 0);
  for (unsigned y = 0; y < 48; y += 7)
    for (unsigned x = 0; x < 64; x += 5) {
      const BYTE *p = Kestrix_GetScanLine(src.get(), int(y)) + x * 3;
      // The starting distance exceeds the largest possible one, 3 * 255 = 765, so the first colour
      // is always accepted.
      int best = 0, bestd = 1 << 30;
      for (int k = 0; k < 4; ++k) {
        const int d = std::abs(p[0] - four[k].rgbBlue) + std::abs(p[1] - four[k].rgbGreen) +
                      std::abs(p[2] - four[k].rgbRed);
        if (d < bestd) bestd = d, best = k;
      }
      const RGBQUAD got = Kestrix_GetPalette(r.get())[Kestrix_GetScanLine(r.get(), int(y))[x]];
      const int gotd = std::abs(p[0] - got.rgbBlue) + std::abs(p[1] - got.rgbGreen) + std::abs(p[2] - got.rgbRed);
      // Compares distances rather than indices, so a pixel equally near two reserved colours may
      // take either.
      EXPECT_EQ(gotd, bestd) << x << "," << y << " nearest " << best;
    }
}

}  // namespace
