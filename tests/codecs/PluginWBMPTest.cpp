/*
 * Checks WBMP loading and saving through hand-built byte streams, exchange with the netpbm tools
 * and a corpus of real files. The hand-built cases go through memory and need nothing outside the
 * program, while the tool and corpus tests skip themselves when their programs or files are
 * absent. Refused loads and broken saves must leave exactly one message, counted in a log opened
 * just before the call.
 */
#include "RasterTestKit.h"

#include <cstring>
#include <string>
#include <vector>

using kxtest::Bitmap;
using kxtest::MessageLog;
using rastertest::loadBytes;
using rastertest::saveBytes;

namespace {

TEST(WbmpLoad, ExtensionHeadersArePassedOverAndOnesAreWhite) {
  // Fixed header with bit 7, a parameter extension (bits 4-6: a 6-byte id,
  // bits 0-3: a 1-byte value), a multi-byte field extension, then the image.
  std::vector<BYTE> f = {0, 0x80, 0x80 | 0x60 | 1, 'a', 'b', 'c', 'd', 'e', 'f', 'v', 0x00, 0x81, 0x05,
                         9, 2, 0xC0, 0x40, 0x00, 0x00};
  Bitmap dib = loadBytes(KXF_WBMP, f);
  ASSERT_TRUE(dib);
  ASSERT_EQ(Kestrix_GetWidth(dib.get()), 9u);
  EXPECT_EQ(Kestrix_GetPalette(dib.get())[1].rgbRed, 255);
  // Nine pixels take two bytes per row. Scanline 1 of 2 is the top row, since scanlines count from
  // the bottom, so it holds the first pair in the file.
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 1)[0], 0xC0);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 1)[1], 0x40);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 0)[0], 0x00);
}

TEST(WbmpLoad, HostileFieldsFailWithOneMessage) {
  // In turn: a non-zero type; a five-byte width of 270549121; both sides 268435455; a zero width;
  // and an end right after a header that announces an extension.
  for (const std::vector<BYTE> &f : {std::vector<BYTE>{1, 0, 1, 1, 0}, std::vector<BYTE>{0, 0, 0x81, 0x81, 0x81, 0x81, 0x01, 1},
                                     std::vector<BYTE>{0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F},
                                     std::vector<BYTE>{0, 0, 0, 5}, std::vector<BYTE>{0, 0x80}}) {
    MessageLog log;
    EXPECT_FALSE(loadBytes(KXF_WBMP, f));
    EXPECT_EQ(log.entries().size(), 1u);
  }
}

TEST(WbmpSave, WidthsAndRowsAsTheyLook) {
  Bitmap dib(Kestrix_Allocate(200, 1, 1, 0, 0, 0));
  Kestrix_GetPalette(dib.get())[1] = {255, 255, 255, 0};
  Kestrix_GetScanLine(dib.get(), 0)[0] = 0xA5;
  std::vector<BYTE> f = saveBytes(KXF_WBMP, dib.get());
  // 200 is 1 * 128 + 72, so the width takes two bytes, 0x81 0x48, and the header five; 200 pixels
  // fill 25 bytes.
  ASSERT_EQ(f.size(), 5u + 25u);
  EXPECT_EQ(f[2], 0x81);
  EXPECT_EQ(f[3], 0x48);
  EXPECT_EQ(f[5], 0xA5);

  // Min-is-white: index 0 is white, and white is written as 1.
  Bitmap nine(Kestrix_Allocate(9, 1, 1, 0, 0, 0));
  Kestrix_GetPalette(nine.get())[0] = {255, 255, 255, 0};
  Kestrix_GetPalette(nine.get())[1] = {0, 0, 0, 0};
  Kestrix_GetScanLine(nine.get(), 0)[0] = 0x0F;
  Kestrix_GetScanLine(nine.get(), 0)[1] = 0x80;
  // Inverting 0x0F 0x80 gives 0xF0 0x7F; the seven bits past the ninth pixel must be written as 0,
  // which leaves 0x00.
  EXPECT_EQ(saveBytes(KXF_WBMP, nine.get()), (std::vector<BYTE>{0, 0, 9, 1, 0xF0, 0x00}));
  Bitmap back = loadBytes(KXF_WBMP, saveBytes(KXF_WBMP, nine.get()));
  ASSERT_TRUE(back);
  RGBQUAD c{};
  BYTE index = 0;
  Kestrix_GetPixelIndex(back.get(), 0, 0, &index);
  // Compare the colour, not the index: the stored bits were inverted, so white may come back under
  // another index.
  c = Kestrix_GetPalette(back.get())[index];
  EXPECT_EQ(c.rgbRed, 255);
}

TEST(WbmpSave, RefusesDeeperBitmapsAndReportsFailedWrites) {
  Bitmap grey(Kestrix_Allocate(4, 4, 8, 0, 0, 0));
  MessageLog log;
  EXPECT_TRUE(saveBytes(KXF_WBMP, grey.get()).empty());
  EXPECT_TRUE(log.contains("Only 1-bit depth bitmaps can be saved as WBMP"));
  Bitmap dib(Kestrix_Allocate(40, 40, 1, 0, 0, 0));
  kxtest::fillPattern(dib.get());
  rastertest::failedWritesReturnFalse(KXF_WBMP, dib.get());
}

TEST(WbmpTools, NetpbmAndWeReadEachOther) {
  if (!rastertest::haveTool("pbmtowbmp") || !rastertest::haveTool("wbmptopbm")) GTEST_SKIP() << "netpbm not installed";
  kxtest::ScratchProcessDir dir("wbmp-tools");
  const std::string pbm = dir.path() + "/source.pbm";
  std::string head = "P4\n21 12\n";
  std::vector<BYTE> src(head.begin(), head.end());
  for (unsigned i = 0; i < 3 * 12; ++i) src.push_back(BYTE(i * 37 + 1));
  kxtest::writeFile(pbm, src);
  // The reference comes from the PBM source, so neither WBMP codec is judged by its own output.
  kxtest::Rgba want;
  ASSERT_TRUE(kxtest::pilRgba(pbm, &want));
  const std::string wbmp = dir.path() + "/netpbm.wbmp";
  ASSERT_TRUE(rastertest::runTool("pbmtowbmp {in} > {out}", pbm, wbmp));
  Bitmap dib = rastertest::loadFile(KXF_WBMP, wbmp);
  ASSERT_TRUE(dib);
  EXPECT_EQ(kxtest::firstDifference(kxtest::toRgba(dib.get()), want), "");
  const std::string ours = dir.path() + "/ours.wbmp";
  ASSERT_TRUE(Kestrix_Save(KXF_WBMP, dib.get(), ours.c_str(), 0));
  kxtest::Rgba theirs;
  ASSERT_TRUE(rastertest::netpbmRgba("wbmptopbm", ours, dir.path(), &theirs));
  EXPECT_EQ(kxtest::firstDifference(theirs, want), "");
  rastertest::truncationSweep(KXF_WBMP, kxtest::readFile(wbmp));
}

TEST(WbmpCorpus, RealFilesLoadOrFailOnceAndMatchTwoAgreeingTools) {
  if (kxtest::corpusFiles("WBMP").empty()) GTEST_SKIP() << "public WBMP corpus not present";
  rastertest::corpusLoadsOrFailsOnce("WBMP", KXF_WBMP);
  // compareCorpus passes over files without two agreeing decoders, so a count of 0 would mean
  // nothing was checked.
  EXPECT_GT(rastertest::compareCorpus("WBMP", KXF_WBMP, "wbmptopbm"), 0u);
}

}  // namespace
