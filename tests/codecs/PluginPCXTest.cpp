#include "RasterTestKit.h"

#include <cstring>
#include <string>
#include <vector>

using kxtest::Bitmap;
using kxtest::MessageLog;
using rastertest::loadBytes;

namespace {

// The header stores the last column and row, not the size, low byte first: a width of 5 gives h[8]
// = 4. The minimum corner stays 0. Width and height must be at least 1, or the subtraction wraps.
std::vector<BYTE> pcxHeader(unsigned width, unsigned height, BYTE bitsPerPlane, BYTE planes, unsigned bytesPerLine,
                            BYTE encoding = 1, unsigned paletteInfo = 1) {
  std::vector<BYTE> h(128, 0);
  h[0] = 10;
  h[1] = 5;
  h[2] = encoding;
  h[3] = bitsPerPlane;
  h[8] = BYTE(width - 1);
  h[9] = BYTE((width - 1) >> 8);
  h[10] = BYTE(height - 1);
  h[11] = BYTE((height - 1) >> 8);
  h[12] = 72;
  h[14] = 72;
  h[65] = planes;
  h[66] = BYTE(bytesPerLine);
  h[67] = BYTE(bytesPerLine >> 8);
  h[68] = BYTE(paletteInfo);
  return h;
}

void append(std::vector<BYTE> &f, const std::vector<BYTE> &more) { f.insert(f.end(), more.begin(), more.end()); }

TEST(PcxLoad, SixteenColourPlanesPackTwoPixelsPerByte) {
  std::vector<BYTE> f = pcxHeader(5, 1, 1, 4, 2, 0);
  for (unsigned i = 0; i < 16; ++i) f[16 + 3 * i] = BYTE(i * 16);
  // Pixel values 1, 2, 4, 8, 15 across the four planes.
  append(f, {0x88, 0, 0x48, 0, 0x28, 0, 0x18, 0});
  Bitmap dib = loadBytes(KXF_PCX, f);
  ASSERT_TRUE(dib);
  ASSERT_EQ(Kestrix_GetBPP(dib.get()), 4u);
  const BYTE *row = Kestrix_GetScanLine(dib.get(), 0);
  // The first pixel takes the high nibble, so 1 and 2 give 0x12; the fifth has no partner and
  // leaves the low nibble 0.
  EXPECT_EQ(row[0], 0x12);
  EXPECT_EQ(row[1], 0x48);
  EXPECT_EQ(row[2], 0xF0);
  EXPECT_EQ(Kestrix_GetPalette(dib.get())[15].rgbRed, 240);
}

TEST(PcxLoad, RunsAreCutAtTheLineEndAndTheNextLineStartsFresh) {
  std::vector<BYTE> f = pcxHeader(4, 2, 8, 1, 4);
  // 0xC6 has its top two bits set, which marks a run of 0xC6 - 0xC0 = 6. Four 7s fill the first
  // line and two are dropped; the 9s are below 0xC0 and stand for themselves.
  append(f, {0xC6, 7, 9, 9, 9, 9});  // a run of 6 for a line of 4, then the second line
  append(f, std::vector<BYTE>(769 - 4, 0));  // too short for a palette: keep the grey ramp
  Bitmap dib = loadBytes(KXF_PCX, f);
  ASSERT_TRUE(dib);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 1)[3], 7);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 0)[0], 9);
}

TEST(PcxLoad, PaletteTailOrGreyRamp) {
  std::vector<BYTE> f = pcxHeader(2, 1, 8, 1, 2, 0, 2);
  append(f, {1, 2});
  std::vector<BYTE> tail(769, 0);
  tail[0] = 0x0C;
  tail[1 + 3] = 200;  // entry 1 red
  std::vector<BYTE> withTail = f;
  append(withTail, tail);
  Bitmap dib = loadBytes(KXF_PCX, withTail);
  ASSERT_TRUE(dib);
  EXPECT_EQ(Kestrix_GetPalette(dib.get())[1].rgbRed, 200);
  // Without the 0x0C marker the 769 bytes are no palette, so entry 100 comes from the grey ramp.
  tail[0] = 0x0B;
  append(f, tail);
  dib = loadBytes(KXF_PCX, f);
  ASSERT_TRUE(dib);
  EXPECT_EQ(Kestrix_GetPalette(dib.get())[100].rgbGreen, 100);
}

TEST(PcxLoad, ThreePlanesGiveRedGreenBlue) {
  std::vector<BYTE> f = pcxHeader(1, 1, 8, 3, 2, 0);
  // Each plane line is 2 bytes for 1 pixel, so the zeros are padding.
  append(f, {10, 0, 20, 0, 30, 0});
  Bitmap dib = loadBytes(KXF_PCX, f);
  ASSERT_TRUE(dib);
  RGBQUAD c{};
  ASSERT_TRUE(Kestrix_GetPixelColor(dib.get(), 0, 0, &c));
  EXPECT_EQ(c.rgbRed, 10);
  EXPECT_EQ(c.rgbGreen, 20);
  EXPECT_EQ(c.rgbBlue, 30);
}

// Stale bytes of the previous line once filled what a short read left.
TEST(PcxLoad, ShortDataLeavesZerosNotThePreviousLine) {
  std::vector<BYTE> f = pcxHeader(3, 2, 8, 1, 4);
  // The run fills line one with 5s; line two gets the 6 and then the data ends, so its second
  // pixel must be 0 rather than 5.
  append(f, {0xC4, 5, 6});
  Bitmap dib = loadBytes(KXF_PCX, f);
  ASSERT_TRUE(dib);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 0)[0], 6);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 0)[1], 0);
}

TEST(PcxLoad, BadHeadersFailWithOneMessage) {
  struct Case { const char *name; std::vector<BYTE> file; };
  std::vector<BYTE> narrow = pcxHeader(20, 2, 8, 1, 10);
  std::vector<BYTE> backwards = pcxHeader(4, 4, 8, 1, 4);
  // Byte 8 is the low byte of x max, byte 4 that of x min.
  backwards[8] = 0;
  backwards[4] = 5;
  std::vector<BYTE> twoPlanes = pcxHeader(4, 4, 8, 2, 4);
  std::vector<BYTE> shortHeader = pcxHeader(4, 4, 8, 1, 4);
  shortHeader.resize(60);
  for (const Case &c : {Case{"bytes per line below the width", narrow}, Case{"x max below x min", backwards},
                        Case{"two planes", twoPlanes}, Case{"short header", shortHeader}}) {
    std::vector<BYTE> f = c.file;
    append(f, std::vector<BYTE>(64, 0));
    if (c.file.size() < 128) f = c.file;
    MessageLog log;
    EXPECT_FALSE(loadBytes(KXF_PCX, f)) << c.name;
    EXPECT_EQ(log.entries().size(), 1u) << c.name;
  }
  MessageLog log;
  loadBytes(KXF_PCX, twoPlanes);
  EXPECT_TRUE(log.contains("Unsupported format"));
}

TEST(PcxTools, ReadsWhatNetpbmWrites) {
  if (!rastertest::haveTool("ppmtopcx")) GTEST_SKIP() << "netpbm not installed";
  kxtest::ScratchProcessDir dir("pcx-tools");
  const std::string ppm = dir.path() + "/source.ppm";
  std::string head = "P6\n29 13\n255\n";
  std::vector<BYTE> src(head.begin(), head.end());
  // Four reds, four greens and two blues give at most 32 colours, which fit a 256-entry palette
  // without loss.
  for (unsigned i = 0; i < 29 * 13; ++i) {
    src.push_back(BYTE((i % 4) * 80));
    src.push_back(BYTE((i / 29 % 4) * 80));
    src.push_back(BYTE(i % 3 ? 0 : 255));
  }
  kxtest::writeFile(ppm, src);
  kxtest::Rgba want;
  ASSERT_TRUE(kxtest::pilRgba(ppm, &want));
  for (const char *options : {"", "-24bit", "-8bit", "-packed", "-planes=4"}) {
    const std::string pcx = dir.path() + "/netpbm.pcx";
    ASSERT_TRUE(rastertest::runTool(std::string("ppmtopcx ") + options + " {in} > {out}", ppm, pcx)) << options;
    Bitmap dib = rastertest::loadFile(KXF_PCX, pcx);
    ASSERT_TRUE(dib) << options;
    EXPECT_EQ(kxtest::firstDifference(kxtest::toRgba(dib.get()), want), "") << options;
    rastertest::truncationSweep(KXF_PCX, kxtest::readFile(pcx), 7);
  }
}

TEST(PcxCorpus, RealFilesLoadOrFailOnceAndMatchTwoAgreeingTools) {
  if (kxtest::corpusFiles("PCX").empty()) GTEST_SKIP() << "public PCX corpus not present";
  rastertest::corpusLoadsOrFailsOnce("PCX", KXF_PCX);
  // CGA files (2 bits in one plane, palette from the header's CGA bytes) are not read.
  EXPECT_GT(rastertest::compareCorpus("PCX", KXF_PCX, "pcxtoppm", 1, kxtest::toRgba, {"tm__pcx-pcx-CGA_TST1.PCX"}), 0u);
}

}  // namespace
