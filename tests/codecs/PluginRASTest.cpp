#include "RasterTestKit.h"

#include <cstring>
#include <string>
#include <vector>

using kxtest::Bitmap;
using kxtest::MessageLog;
using rastertest::loadBytes;

namespace {

void put32(std::vector<BYTE> &f, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) f.push_back(BYTE(v >> s));
}

// The fifth word, the data length, is written as 0; the loads below succeed from the dimensions
// alone.
std::vector<BYTE> rasHeader(uint32_t width, uint32_t height, uint32_t depth, uint32_t type, uint32_t maptype,
                            uint32_t maplength) {
  std::vector<BYTE> f;
  for (uint32_t v : {0x59A66A95u, width, height, depth, 0u, type, maptype, maplength}) put32(f, v);
  return f;
}

TEST(RasLoad, ColourMapUpToThreeTimesTheDepthsEntries) {
  // At 8 bits the map may hold 3 x 256 = 768 bytes, stored as a red, a green and a blue plane
  // rather than as triples.
  std::vector<BYTE> f = rasHeader(2, 1, 8, 1, 1, 768);
  std::vector<BYTE> map(768, 0);
  map[1] = 11;        // red of entry 1
  map[256 + 1] = 22;  // green
  map[512 + 1] = 33;  // blue
  f.insert(f.end(), map.begin(), map.end());
  f.insert(f.end(), {1, 0});
  Bitmap dib = loadBytes(KXF_RAS, f);
  ASSERT_TRUE(dib);
  const RGBQUAD c = Kestrix_GetPalette(dib.get())[1];
  EXPECT_EQ(c.rgbRed, 11);
  EXPECT_EQ(c.rgbGreen, 22);
  EXPECT_EQ(c.rgbBlue, 33);

  // 771 bytes is one entry more per plane. The 773 bytes appended cover that map and both pixels,
  // so missing data cannot be the reason for the failure.
  std::vector<BYTE> over = rasHeader(2, 1, 8, 1, 1, 771);
  over.insert(over.end(), 773, 0);
  MessageLog log;
  EXPECT_FALSE(loadBytes(KXF_RAS, over));
  EXPECT_TRUE(log.contains("Invalid palette"));
}

// 3 x 2^32 would once have been allocated for a 32-bit image's map.
TEST(RasLoad, DeepImagesPassOverTheirMap) {
  std::vector<BYTE> f = rasHeader(1, 1, 32, 1, 1, 6);
  // Six map bytes to pass over, then one pixel stored as alpha, blue, green, red.
  f.insert(f.end(), {9, 9, 9, 9, 9, 9, 0xAA, 1, 2, 3});
  Bitmap dib = loadBytes(KXF_RAS, f);
  ASSERT_TRUE(dib);
  const BYTE *p = Kestrix_GetScanLine(dib.get(), 0);
  EXPECT_EQ(p[KX_RGBA_ALPHA], 0xAA);
  EXPECT_EQ(p[KX_RGBA_BLUE], 1);
  EXPECT_EQ(p[KX_RGBA_RED], 3);
  std::vector<BYTE> huge = rasHeader(1, 1, 32, 1, 1, 0xFFFFFFF0u);
  huge.insert(huge.end(), 8, 0);
  MessageLog log;
  EXPECT_FALSE(loadBytes(KXF_RAS, huge));
  EXPECT_EQ(log.entries().size(), 1u);
}

TEST(RasLoad, RowPaddingByDepth) {
  // Odd width: 24-bit rows carry a pad byte, 32-bit rows none.
  std::vector<BYTE> f24 = rasHeader(1, 2, 24, 1, 0, 0);
  // A 3-byte row is padded to 4. If the pad were taken as a pixel byte, the second row would begin
  // with 0xEE instead of 4.
  f24.insert(f24.end(), {1, 2, 3, 0xEE, 4, 5, 6, 0xEE});
  Bitmap dib = loadBytes(KXF_RAS, f24);
  ASSERT_TRUE(dib);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 0)[0], 4);
  // Type 3 stores red before blue, so the second row is a filler byte and then red 4, green 5,
  // blue 6.
  std::vector<BYTE> f32 = rasHeader(1, 2, 32, 3, 0, 0);
  f32.insert(f32.end(), {0, 1, 2, 3, 0, 4, 5, 6});
  dib = loadBytes(KXF_RAS, f32);
  ASSERT_TRUE(dib);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 0)[KX_RGBA_RED], 4);
}

TEST(RasLoad, RunsCarryAcrossRowsAndStopAtTheImageEnd) {
  std::vector<BYTE> f = rasHeader(2, 2, 8, 2, 0, 0);
  // The top row takes 7 7 and the bottom row 7 0x80, so the image is full before the last run
  // starts.
  f.insert(f.end(), {0x80, 2, 7, 0x80, 0, 0x80, 0xFF, 9});  // 7 7 7 | 0x80, then a run of 256
  Bitmap dib = loadBytes(KXF_RAS, f);
  ASSERT_TRUE(dib);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 1)[1], 7);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 0)[0], 7);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 0)[1], 0x80);
}

TEST(RasLoad, UnknownTypesAndDepthsFailWithOneMessage) {
  // An unknown type, an unsupported depth and a zero width; the 16 bytes added below keep missing
  // pixels from being the cause.
  for (auto f : {rasHeader(2, 2, 8, 9, 0, 0), rasHeader(2, 2, 16, 1, 0, 0), rasHeader(0, 2, 8, 1, 0, 0)}) {
    f.insert(f.end(), 16, 0);
    MessageLog log;
    EXPECT_FALSE(loadBytes(KXF_RAS, f));
    EXPECT_EQ(log.entries().size(), 1u);
  }
}

TEST(RasTools, ReadsWhatNetpbmWrites) {
  if (!rastertest::haveTool("pnmtorast")) GTEST_SKIP() << "netpbm not installed";
  kxtest::ScratchProcessDir dir("ras-tools");
  for (const char *kind : {"P6", "P5"}) {
    const bool rgb = kind[1] == '6';
    const std::string pnm = dir.path() + "/source.pnm";
    std::string head = std::string(kind) + "\n31 9\n255\n";
    std::vector<BYTE> src(head.begin(), head.end());
    for (unsigned i = 0; i < 31 * 9 * (rgb ? 3 : 1); ++i) src.push_back(BYTE(i % 5 == 0 ? 70 : i * 11));
    kxtest::writeFile(pnm, src);
    kxtest::Rgba want;
    ASSERT_TRUE(kxtest::pilRgba(pnm, &want));
    for (const char *options : {"-standard", "-rle"}) {
      const std::string ras = dir.path() + "/netpbm.ras";
      ASSERT_TRUE(rastertest::runTool(std::string("pnmtorast ") + options + " {in} > {out}", pnm, ras));
      Bitmap dib = rastertest::loadFile(KXF_RAS, ras);
      ASSERT_TRUE(dib) << kind << options;
      EXPECT_EQ(kxtest::firstDifference(kxtest::toRgba(dib.get()), want), "") << kind << options;
      rastertest::truncationSweep(KXF_RAS, kxtest::readFile(ras), 11);
    }
  }
}

TEST(RasCorpus, RealFilesLoadOrFailOnceAndMatchTwoAgreeingTools) {
  if (kxtest::corpusFiles("RAS").empty()) GTEST_SKIP() << "public RAS corpus not present";
  rastertest::corpusLoadsOrFailsOnce("RAS", KXF_RAS);
  EXPECT_GT(rastertest::compareCorpus("RAS", KXF_RAS, "rasttopnm"), 0u);
}

}  // namespace
