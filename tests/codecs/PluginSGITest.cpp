#include "RasterTestKit.h"

#include <cstring>
#include <string>
#include <vector>

using kxtest::Bitmap;
using kxtest::MessageLog;
using rastertest::loadBytes;

namespace {

// Storage 0 is verbatim and 1 run-length. Bytes 16 to 19 hold the largest sample value, 255.
std::vector<BYTE> sgiHeader(unsigned width, unsigned height, unsigned channels, BYTE storage, BYTE bpc = 1,
                            unsigned dimension = 3) {
  std::vector<BYTE> h(512, 0);
  h[0] = 0x01;
  h[1] = 0xDA;
  h[2] = storage;
  h[3] = bpc;
  h[5] = BYTE(dimension);
  h[6] = BYTE(width >> 8);
  h[7] = BYTE(width);
  h[8] = BYTE(height >> 8);
  h[9] = BYTE(height);
  h[10] = BYTE(channels >> 8);
  h[11] = BYTE(channels);
  h[19] = 255;
  return h;
}

void put32(std::vector<BYTE> &f, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) f.push_back(BYTE(v >> s));
}

TEST(SgiLoad, TwoChannelsAreGreyWithAlpha) {
  std::vector<BYTE> f = sgiHeader(2, 1, 2, 0);
  // Channels are stored as whole planes, so the first pixel is 10 with alpha 100 and the second 20
  // with alpha 200. Grey is repeated in the three colour bytes.
  f.insert(f.end(), {10, 20, 100, 200});  // grey plane, then alpha
  Bitmap dib = loadBytes(KXF_SGI, f);
  ASSERT_TRUE(dib);
  ASSERT_EQ(Kestrix_GetBPP(dib.get()), 32u);
  const BYTE *p = Kestrix_GetScanLine(dib.get(), 0);
  EXPECT_EQ(p[0], 10);
  EXPECT_EQ(p[1], 10);
  EXPECT_EQ(p[2], 10);
  EXPECT_EQ(p[3], 100);
  EXPECT_EQ(p[7], 200);
}

TEST(SgiLoad, RunLengthRowsFollowTheTableAndStayWithinTheWidth) {
  // 3x2 grey: row 0 (bottom) is a run of 5 cut to 3; row 1 three literals.
  std::vector<BYTE> f = sgiHeader(3, 2, 1, 1);
  // Two rows of one channel need two offsets and two lengths, 4 x 4 = 16 bytes, so packets begin
  // at 528. Row 0 takes 3 bytes there and row 1 the next 5.
  const uint32_t data = 512 + 16;
  put32(f, data);
  put32(f, data + 3);
  put32(f, 3);
  put32(f, 5);
  // A count with the high bit clear is a run, with it set a number of literals: 0x05 7 repeats 7,
  // 0x83 copies three bytes. A zero count ends the row.
  f.insert(f.end(), {0x05, 7, 0, 0x83, 1, 2, 3, 0});
  Bitmap dib = loadBytes(KXF_SGI, f);
  ASSERT_TRUE(dib);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 0)[2], 7);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 1)[0], 1);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 1)[2], 3);
}

TEST(SgiLoad, HostileHeadersFailWithOneMessage) {
  struct Case { const char *name; std::vector<BYTE> file; const char *message; };
  std::vector<BYTE> offsetOutside = sgiHeader(3, 1, 1, 1);
  put32(offsetOutside, 0x7FFFFFFF);
  put32(offsetOutside, 4);
  // 60000 rows x 4 channels x 8 table bytes is 1,920,000 bytes, yet the file ends after its
  // header.
  std::vector<BYTE> shortTable = sgiHeader(3, 60000, 4, 1);
  std::vector<BYTE> fiveChannels = sgiHeader(3, 1, 5, 0);
  // 3 x 1 x 5 = 15 sample bytes are present, so the channel count is the one thing out of order.
  fiveChannels.resize(512 + 15);
  std::vector<BYTE> sixteen = sgiHeader(3, 1, 1, 0, 2);
  std::vector<BYTE> tiny(100, 0);
  tiny[0] = 1;
  tiny[1] = 0xDA;
  for (const Case &c : {Case{"row offset outside the file", offsetOutside, "EOF in image data"},
                        Case{"row table longer than the file", shortTable, "EOF in run length encoding"},
                        Case{"five channels", fiveChannels, "Invalid channel count"},
                        Case{"16-bit channels", sixteen, "No 16 bit support"},
                        Case{"short header", tiny, "Incorrect header size"}}) {
    MessageLog log;
    EXPECT_FALSE(loadBytes(KXF_SGI, c.file)) << c.name;
    // This must be an ASSERT: the failure text of the next check reads entries()[0], which needs
    // an entry to exist.
    ASSERT_EQ(log.entries().size(), 1u) << c.name;
    EXPECT_TRUE(log.contains(c.message)) << c.name << ": " << log.entries()[0].text;
  }
}

TEST(SgiTools, ReadsWhatNetpbmWrites) {
  if (!rastertest::haveTool("pnmtosgi")) GTEST_SKIP() << "netpbm not installed";
  kxtest::ScratchProcessDir dir("sgi-tools");
  for (const char *kind : {"P6", "P5"}) {
    const bool rgb = kind[1] == '6';
    const std::string pnm = dir.path() + "/source.pnm";
    std::string head = std::string(kind) + "\n31 9\n255\n";
    std::vector<BYTE> src(head.begin(), head.end());
    // Every seventh byte is 50 and the others vary, so the tool's encoder gets data with few long
    // runs.
    for (unsigned i = 0; i < 31 * 9 * (rgb ? 3 : 1); ++i) src.push_back(BYTE(i % 7 == 0 ? 50 : i * 13));
    kxtest::writeFile(pnm, src);
    kxtest::Rgba want;
    ASSERT_TRUE(kxtest::pilRgba(pnm, &want));
    for (const char *options : {"-rle", "-verbatim"}) {
      const std::string sgi = dir.path() + "/netpbm.sgi";
      ASSERT_TRUE(rastertest::runTool(std::string("pnmtosgi ") + options + " {in} > {out}", pnm, sgi));
      Bitmap dib = rastertest::loadFile(KXF_SGI, sgi);
      ASSERT_TRUE(dib) << kind << options;
      EXPECT_EQ(kxtest::firstDifference(kxtest::toRgba(dib.get()), want), "") << kind << options;
      rastertest::truncationSweep(KXF_SGI, kxtest::readFile(sgi), 13);
    }
  }
}

TEST(SgiCorpus, RealFilesLoadOrFailOnceAndMatchTwoAgreeingTools) {
  if (kxtest::corpusFiles("SGI").empty()) GTEST_SKIP() << "public SGI corpus not present";
  rastertest::corpusLoadsOrFailsOnce("SGI", KXF_SGI);
  EXPECT_GT(rastertest::compareCorpus("SGI", KXF_SGI, "sgitopnm"), 0u);
}

}  // namespace
