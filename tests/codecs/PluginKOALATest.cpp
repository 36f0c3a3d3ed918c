#include "RasterTestKit.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using kxtest::Bitmap;
using kxtest::MessageLog;
using rastertest::loadBytes;

namespace {

// A picture built from the documented layout: bitmap, screen, colour RAM, background.
std::vector<BYTE> koala(bool loadAddress) {
  std::vector<BYTE> data(10001, 0);
  BYTE *bitmap = data.data(), *screen = bitmap + 8000, *colour = screen + 1000;
  bitmap[0] = 0x1B;        // cell 0, row 0: double pixels 0, 1, 2, 3
  bitmap[41 * 8 + 3] = 0xC0;  // cell 41 (second cell row, x 4-7), row 3: value 3 at the left
  screen[0] = 0x52;        // value 1 -> 5, value 2 -> 2
  colour[0] = 0xF7;        // value 3 -> 7 (high nibble ignored)
  colour[41] = 0x0E;
  data[10000] = 0x16;      // background 6
  std::vector<BYTE> f;
  if (loadAddress) f = {0x00, 0x60};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

unsigned colourAt(KXBITMAP *dib, unsigned x, unsigned yFromTop) {
  BYTE index = 0;
  EXPECT_TRUE(Kestrix_GetPixelIndex(dib, x, Kestrix_GetHeight(dib) - 1 - yFromTop, &index));
  return index;
}

TEST(KoalaLoad, CellsMapTheirFourColourSourcesOntoDoubleWidthPixels) {
  Bitmap dib = loadBytes(KXF_KOALA, koala(true));
  ASSERT_TRUE(dib);
  ASSERT_EQ(Kestrix_GetWidth(dib.get()), 320u);
  ASSERT_EQ(Kestrix_GetBPP(dib.get()), 4u);
  // 0x1B = 00 01 10 11: background, screen high, screen low, colour RAM.
  const unsigned expected[4] = {6, 5, 2, 7};
  for (unsigned x = 0; x < 4; ++x) {
    EXPECT_EQ(colourAt(dib.get(), 2 * x, 0), expected[x]) << x;
    EXPECT_EQ(colourAt(dib.get(), 2 * x + 1, 0), expected[x]) << x;
  }
  EXPECT_EQ(colourAt(dib.get(), 8, 11), 14u);  // cell 41: double pixel 4 (pixel 8), row 8 + 3
  const RGBQUAD c = Kestrix_GetPalette(dib.get())[2];
  EXPECT_EQ(c.rgbRed, 170);
  EXPECT_EQ(c.rgbGreen, 17);
}

TEST(KoalaLoad, LoadAddressIsOptional) {
  Bitmap with = loadBytes(KXF_KOALA, koala(true)), without = loadBytes(KXF_KOALA, koala(false));
  ASSERT_TRUE(with && without);
  EXPECT_TRUE(kxtest::samePixels(with.get(), without.get()));
}

TEST(KoalaLoad, TruncatedFilesFailWithOneMessage) {
  std::vector<BYTE> f = koala(true);
  for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(5000), f.size() - 1}) {
    MessageLog log;
    EXPECT_FALSE(loadBytes(KXF_KOALA, std::vector<BYTE>(f.begin(), f.begin() + long(n)))) << n;
    EXPECT_EQ(log.entries().size(), 1u) << n;
  }
}

TEST(KoalaCorpus, RealFilesLoad) {
  std::vector<std::string> files = kxtest::corpusFiles("KOALA");
  if (files.empty()) GTEST_SKIP() << "public KOALA corpus not present";
  rastertest::corpusLoadsOrFailsOnce("KOALA", KXF_KOALA);
  for (const std::string &path : files) {
    Bitmap dib = rastertest::loadFile(KXF_KOALA, path);
    ASSERT_TRUE(dib) << path;
    // A real painting uses more than one colour.
    const BYTE *row = Kestrix_GetScanLine(dib.get(), 100);
    EXPECT_NE(std::count(row, row + 160, row[0]), 160) << path;
  }
}

}  // namespace
