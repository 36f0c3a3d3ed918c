/*
 * Checks reading and writing of floating-point PFM pictures. pfm joins a text header with raw
 * samples in either byte order, and the loaded bitmaps are read through at or compared as a whole.
 * clampedRgba turns a float bitmap into 8-bit pixels, which makes it comparable with what netpbm
 * and PIL deliver. Rows run from the bottom in the file and in the bitmap alike, so only
 * clampedRgba has to turn them round.
 */
#include "RasterTestKit.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using kxtest::Bitmap;
using kxtest::MessageLog;
using rastertest::loadBytes;
using rastertest::saveBytes;

namespace {

// Appends the four bytes of each float as the host holds them and reverses them for bigEndian,
// which presumes a little-endian host. The sign of the scale in head has to agree with the flag:
// positive for big-endian, negative for little-endian.
std::vector<BYTE> pfm(const std::string &head, const std::vector<float> &values, bool bigEndian) {
  std::vector<BYTE> f(head.begin(), head.end());
  for (float v : values) {
    BYTE b[4];
    std::memcpy(b, &v, 4);
    if (bigEndian) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
    f.insert(f.end(), b, b + 4);
  }
  return f;
}

// y counts from the bottom. Samples of an RGB row are interleaved, so sample c of pixel x is at x
// * 3 + c; a grey row has one sample per pixel and c must stay 0.
float at(KXBITMAP *dib, unsigned x, unsigned y, unsigned c = 0) {
  const unsigned channels = Kestrix_GetImageType(dib) == KXT_RGBF ? 3 : 1;
  return reinterpret_cast<const float *>(Kestrix_GetScanLine(dib, int(y)))[x * channels + c];
}

// Both byte orders give the same bitmap; the first stored row is the bottom one.
TEST(PfmLoad, ScaleSignPicksTheByteOrderAndRowsRunFromTheBottom) {
  const std::vector<float> values = {1.5f, -2.0f, 0.25f, 1e10f};
  Bitmap big = loadBytes(KXF_PFM, pfm("Pf\n2 2\n1.0\n", values, true));
  Bitmap little = loadBytes(KXF_PFM, pfm("Pf\n2 2\n-1.0\n", values, false));
  ASSERT_TRUE(big && little);
  EXPECT_EQ(Kestrix_GetImageType(big.get()), KXT_FLOAT);
  EXPECT_TRUE(kxtest::samePixels(big.get(), little.get()));
  EXPECT_EQ(at(big.get(), 0, 0), 1.5f);
  EXPECT_EQ(at(big.get(), 1, 0), -2.0f);
  EXPECT_EQ(at(big.get(), 1, 1), 1e10f);
}

TEST(PfmLoad, BadHeadersAndShortDataFailWithOneMessage) {
  struct Case { std::vector<BYTE> file; const char *message; };
  std::string longScale = "PF\n1 1\n" + std::string(300, '1') + "\n";
  // Two RGB pixels need 6 floats and only 3 follow, so the header passes and reading the data
  // fails.
  for (const Case &c : {Case{pfm("PF\n2 1\n-1\n", {1, 2, 3}, false), "Read error"},
                        Case{pfm("PF\n1 1\nscale\n", {1, 2, 3}, false), "invalid PFM header"},
                        Case{pfm(longScale, {1, 2, 3}, false), "invalid PFM header"},
                        Case{pfm("PX\n1 1\n-1\n", {1}, false), "Invalid magic number"},
                        Case{pfm("PF\n1 99999999999\n-1\n", {1}, false), "Parsing error"}}) {
    MessageLog log;
    EXPECT_FALSE(loadBytes(KXF_PFM, c.file)) << c.message;
    ASSERT_EQ(log.entries().size(), 1u) << c.message;
    EXPECT_TRUE(log.contains(c.message)) << log.entries()[0].text;
  }
}

TEST(PfmSave, LittleEndianWithTheScaleLineAndRowsBack) {
  Bitmap dib(Kestrix_AllocateT(KXT_RGBF, 3, 2, 96, 0, 0, 0));
  // The bottom row is written first.
  auto *bottom = reinterpret_cast<float *>(Kestrix_GetScanLine(dib.get(), 0));
  bottom[0] = 0.5f;
  // Index 8 is the third sample of the last pixel, 2 * 3 + 2, so the far end of the row is tested
  // too.
  bottom[8] = -7.25f;
  std::vector<BYTE> f = saveBytes(KXF_PFM, dib.get());
  const std::string head = "PF\n3 2\n-1.000000\n";
  ASSERT_GT(f.size(), head.size());
  EXPECT_EQ(std::string(f.begin(), f.begin() + long(head.size())), head);
  EXPECT_EQ(f.size(), head.size() + 3 * 2 * 12);
  float first;
  std::memcpy(&first, &f[head.size()], 4);
  EXPECT_EQ(first, 0.5f);
  Bitmap back = loadBytes(KXF_PFM, f);
  ASSERT_TRUE(back);
  EXPECT_TRUE(kxtest::samePixels(dib.get(), back.get()));
  Bitmap grey(Kestrix_AllocateT(KXT_FLOAT, 5, 1, 32, 0, 0, 0));
  // Five grey samples of 4 bytes make the 20.
  EXPECT_EQ(saveBytes(KXF_PFM, grey.get()).size(), std::string("Pf\n5 1\n-1.000000\n").size() + 20);
}

TEST(PfmSave, RefusesOtherTypesAndReportsFailedWrites) {
  Bitmap rgb(Kestrix_Allocate(4, 4, 24, 0, 0, 0));
  MessageLog log;
  EXPECT_TRUE(saveBytes(KXF_PFM, rgb.get()).empty());
  EXPECT_EQ(log.entries().size(), 1u);
  Bitmap dib(Kestrix_AllocateT(KXT_RGBF, 20, 20, 96, 0, 0, 0));
  rastertest::failedWritesReturnFalse(KXF_PFM, dib.get());
}

// Samples clamped to 0..1 as 8-bit RGBA, top row first, to compare with netpbm.
kxtest::Rgba clampedRgba(KXBITMAP *dib) {
  kxtest::Rgba out;
  out.width = Kestrix_GetWidth(dib);
  out.height = Kestrix_GetHeight(dib);
  const unsigned channels = Kestrix_GetImageType(dib) == KXT_RGBF ? 3 : 1;
  // Testing before the decrement lets the unsigned y reach row 0 and then stop.
  for (unsigned y = out.height; y-- > 0;) {
    const auto *row = reinterpret_cast<const float *>(Kestrix_GetScanLine(dib, int(y)));
    for (unsigned x = 0; x < out.width; ++x) {
      for (unsigned c = 0; c < 3; ++c) {
        // A grey sample is repeated for red, green and blue.
        float v = row[x * channels + (channels == 3 ? c : 0)];
        v = v < 0 ? 0 : v > 1 ? 1 : v;
        out.pixels.push_back(BYTE(std::lround(v * 255)));
      }
      out.pixels.push_back(255);
    }
  }
  return out;
}

TEST(PfmTools, NetpbmAndWeReadEachOthersFiles) {
  if (!rastertest::haveTool("pamtopfm") || !rastertest::haveTool("pfmtopam")) GTEST_SKIP() << "netpbm not installed";
  kxtest::ScratchProcessDir dir("pfm-tools");
  const std::string ppm = dir.path() + "/source.ppm";
  std::string head = "P6\n17 6\n255\n";
  std::vector<BYTE> src(head.begin(), head.end());
  // BYTE wraps the ramp: i = 51 gives 255 and i = 52 gives 4.
  for (unsigned i = 0; i < 17 * 6 * 3; ++i) src.push_back(BYTE(i * 5));
  kxtest::writeFile(ppm, src);
  kxtest::Rgba want;
  ASSERT_TRUE(kxtest::pilRgba(ppm, &want));
  const std::string theirs = dir.path() + "/netpbm.pfm";
  ASSERT_TRUE(rastertest::runTool("pamtopfm {in} > {out}", ppm, theirs));
  Bitmap dib = rastertest::loadFile(KXF_PFM, theirs);
  ASSERT_TRUE(dib);
  // One level of slack covers rounding on the way through floats.
  EXPECT_EQ(kxtest::firstDifference(clampedRgba(dib.get()), want, 1), "");

  const std::string ours = dir.path() + "/ours.pfm";
  // The bitmap read from netpbm's file is written again, so this leg checks the writer against the
  // same source picture.
  ASSERT_TRUE(Kestrix_Save(KXF_PFM, dib.get(), ours.c_str(), 0));
  kxtest::Rgba back;
  ASSERT_TRUE(rastertest::netpbmRgba("pfmtopam", ours, dir.path(), &back));
  EXPECT_EQ(kxtest::firstDifference(back, want, 1), "");
  rastertest::truncationSweep(KXF_PFM, kxtest::readFile(theirs), 17);
}

TEST(PfmCorpus, RealFilesLoadOrFailOnceAndMatchTwoAgreeingTools) {
  if (kxtest::corpusFiles("PFM").empty()) GTEST_SKIP() << "public PFM corpus not present";
  rastertest::corpusLoadsOrFailsOnce("PFM", KXF_PFM);
  EXPECT_GT(rastertest::compareCorpus("PFM", KXF_PFM, "pfmtopam", 1, clampedRgba), 0u);
}

}  // namespace
