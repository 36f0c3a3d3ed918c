/*
 * Tests the IFF loader with files assembled in memory, with pictures written by netpbm and with a
 * corpus. chunk appends one chunk to a list, bmhd makes the picture header, and form wraps the
 * list into a file for loadBytes. Broken files must give no bitmap and one message.
 */
#include "RasterTestKit.h"

#include <cstring>
#include <string>
#include <vector>

using kxtest::Bitmap;
using kxtest::MessageLog;
using rastertest::loadBytes;

namespace {

// Highest byte first, the order IFF uses for its numbers.
void put32(std::vector<BYTE> &f, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) f.push_back(BYTE(v >> s));
}

// The stored length leaves out the pad byte that brings odd data to an even size: three bytes are
// stored as length 3 and take four.
void chunk(std::vector<BYTE> &f, const char *id, const std::vector<BYTE> &data) {
  f.insert(f.end(), id, id + 4);
  put32(f, uint32_t(data.size()));
  f.insert(f.end(), data.begin(), data.end());
  if (data.size() % 2) f.push_back(0);
}

std::vector<BYTE> form(const char *type, const std::vector<BYTE> &chunks) {
  std::vector<BYTE> f = {'F', 'O', 'R', 'M'};
  // The size counts the four-letter type as well as the chunks.
  put32(f, uint32_t(chunks.size() + 4));
  f.insert(f.end(), type, type + 4);
  f.insert(f.end(), chunks.begin(), chunks.end());
  return f;
}

std::vector<BYTE> bmhd(unsigned w, unsigned h, BYTE planes, BYTE masking, BYTE compression) {
  return {BYTE(w >> 8), BYTE(w), BYTE(h >> 8), BYTE(h), 0, 0, 0, 0, planes, masking, compression, 0, 0, 0, 1, 1, 0, 0, 0, 0};
}

TEST(IffLoad, FourPlanesAndAMaskGiveIndicesOfFourBits) {
  std::vector<BYTE> c;
  chunk(c, "BMHD", bmhd(3, 1, 4, 1, 0));
  chunk(c, "CMAP", {0, 0, 0, 10, 20, 30, 40, 50, 60});
  // Planes 0-3 then the mask plane, 2 bytes each: pixel 0 = 0b0101, 1 = 0b1010, 2 = 0b1111.
  chunk(c, "BODY", {0xA0, 0, 0x60, 0, 0xA0, 0, 0x60, 0, 0xFF, 0});
  Bitmap dib = loadBytes(KXF_IFF, form("ILBM", c));
  ASSERT_TRUE(dib);
  // Four planes still load as 8 bits per pixel, so each index fills a byte of its own.
  ASSERT_EQ(Kestrix_GetBPP(dib.get()), 8u);
  const BYTE *row = Kestrix_GetScanLine(dib.get(), 0);
  EXPECT_EQ(row[0], 5);
  EXPECT_EQ(row[1], 10);
  EXPECT_EQ(row[2], 15);
  EXPECT_EQ(Kestrix_GetPalette(dib.get())[2].rgbBlue, 60);
}

TEST(IffLoad, ByteRunBodiesAndChunkyRows) {
  std::vector<BYTE> c;
  chunk(c, "BMHD", bmhd(3, 2, 8, 0, 1));
  // 0xFD repeats the next byte 257 - 253 = 4 times: three pixels and the byte that pads the row to
  // an even length. 0x01 copies two bytes, 0x80 does nothing and 0x00 copies one.
  chunk(c, "BODY", {0xFD, 7, 0x01, 1, 2, 0x80, 0x00, 9});  // 4 x 7 | 1 2 nop 9
  Bitmap dib = loadBytes(KXF_IFF, form("PBM ", c));
  ASSERT_TRUE(dib);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 1)[2], 7);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 0)[0], 1);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 0)[2], 9);
}

TEST(IffLoad, HostileChunksFailWithOneMessage) {
  std::vector<BYTE> longChunk;
  chunk(longChunk, "BMHD", bmhd(3, 2, 8, 0, 1));
  // A colour map that claims 0x7FFFFFFF bytes with nothing behind it.
  longChunk.insert(longChunk.end(), {'C', 'M', 'A', 'P', 0x7F, 0xFF, 0xFF, 0xFF});
  std::vector<BYTE> noBody;
  chunk(noBody, "BMHD", bmhd(3, 2, 8, 0, 0));
  std::vector<BYTE> bodyFirst;
  chunk(bodyFirst, "BODY", {1, 2, 3});
  std::vector<BYTE> deep;
  chunk(deep, "BMHD", bmhd(3, 2, 12, 0, 0));
  chunk(deep, "BODY", {1, 2, 3});
  std::vector<BYTE> empty;
  chunk(empty, "BMHD", bmhd(0, 2, 8, 0, 0));
  // Besides the lists above, a form without chunks and one of another type are tried.
  for (const std::vector<BYTE> &f : {form("ILBM", longChunk), form("ILBM", noBody), form("ILBM", bodyFirst),
                                     form("ILBM", deep), form("ILBM", empty), form("ILBM", {}), form("ACBM", noBody)}) {
    MessageLog log;
    EXPECT_FALSE(loadBytes(KXF_IFF, f));
    EXPECT_EQ(log.entries().size(), 1u);
  }
}

TEST(IffTools, ReadsWhatNetpbmWrites) {
  if (!rastertest::haveTool("ppmtoilbm")) GTEST_SKIP() << "netpbm not installed";
  kxtest::ScratchProcessDir dir("iff-tools");
  const std::string ppm = dir.path() + "/source.ppm";
  // 35 pixels do not fill whole 16-bit words, so rows in bit planes carry padding.
  std::string head = "P6\n35 7\n255\n";
  std::vector<BYTE> src(head.begin(), head.end());
  // Four reds, two greens and two blues make at most 16 colours, few enough for a palette.
  for (unsigned i = 0; i < 35 * 7; ++i) {
    src.push_back(BYTE((i % 4) * 85));
    src.push_back(BYTE((i / 35 % 2) * 255));
    src.push_back(BYTE(i % 5 ? 17 : 230));
  }
  kxtest::writeFile(ppm, src);
  kxtest::Rgba want;
  ASSERT_TRUE(kxtest::pilRgba(ppm, &want));
  for (const char *options : {"", "-compress", "-nocompress", "-24force"}) {
    const std::string iff = dir.path() + "/netpbm.iff";
    ASSERT_TRUE(rastertest::runTool(std::string("ppmtoilbm ") + options + " {in} > {out}", ppm, iff)) << options;
    Bitmap dib = rastertest::loadFile(KXF_IFF, iff);
    ASSERT_TRUE(dib) << options;
    EXPECT_EQ(kxtest::firstDifference(kxtest::toRgba(dib.get()), want), "") << options;
    rastertest::truncationSweep(KXF_IFF, kxtest::readFile(iff), 9);
  }
}

TEST(IffCorpus, RealFilesLoadOrFailOnceAndMatchTwoAgreeingTools) {
  if (kxtest::corpusFiles("IFF").empty()) GTEST_SKIP() << "public IFF corpus not present";
  rastertest::corpusLoadsOrFailsOnce("IFF", KXF_IFF);
  // HAM, EHB and per-line palette changes (PCHG) are not interpreted.
  EXPECT_GT(rastertest::compareCorpus("IFF", KXF_IFF, "ilbmtoppm", 1, kxtest::toRgba,
                                      {"tm__iff-iff-A4000T_HAM8.IFF", "kimg__read-iff-ocs_pchg_amiga_64cl.iff"}),
            0u);
}

}  // namespace
