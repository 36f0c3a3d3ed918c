/*
 * Checks the PNM reader and writer, first on small files built in memory and then against outside
 * tools. Reading tests join a header string and raw samples, load them through a format id and
 * compare with hand-worked values. Saving tests build or load a bitmap, save it, then compare
 * exact bytes or load it back. Scan lines run bottom-up, so the first row of a file is at y =
 * height - 1.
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

std::vector<BYTE> text(const std::string &s) { return std::vector<BYTE>(s.begin(), s.end()); }

std::vector<BYTE> withBytes(const std::string &head, const std::vector<BYTE> &samples) {
  std::vector<BYTE> f = text(head);
  f.insert(f.end(), samples.begin(), samples.end());
  return f;
}

// EXPECT is used because ASSERT returns without a value, which a function returning unsigned
// cannot do. After a failed lookup the caller simply goes on.
unsigned index1(KXBITMAP *dib, unsigned x, unsigned y) {
  BYTE v = 0;
  EXPECT_TRUE(Kestrix_GetPixelIndex(dib, x, y, &v));
  return v;
}

// Here x counts 16-bit samples, not pixels: in a 48-bit row, x = 3 is the first sample of the
// second pixel.
uint16_t sample16(KXBITMAP *dib, unsigned x, unsigned y) {
  return reinterpret_cast<const uint16_t *>(Kestrix_GetScanLine(dib, int(y)))[x];
}

// ---- Reading ---------------------------------------------------------------------------------

struct SampleCase {
  const char *name;
  std::vector<BYTE> file;
  KESTRIX_TYPE type;
  unsigned bpp;
  std::vector<unsigned> expected;  // first row, left to right
};

class PnmSamples : public ::testing::TestWithParam<SampleCase> {};

// Loads through KXF_PGM whatever the magic number is. Expected values are in memory order, so the
// 24-bit pixel 1 2 3 reads as 3, 2, 1 (blue first), while the 48-bit one stays red, green, blue.
TEST_P(PnmSamples, ScaleToTheResultDepthAndClampAboveMaxval) {
  const SampleCase &c = GetParam();
  Bitmap dib = loadBytes(KXF_PGM, c.file);
  ASSERT_TRUE(dib);
  ASSERT_EQ(Kestrix_GetImageType(dib.get()), c.type);
  ASSERT_EQ(Kestrix_GetBPP(dib.get()), c.bpp);
  const unsigned top = Kestrix_GetHeight(dib.get()) - 1;
  for (unsigned x = 0; x < c.expected.size(); ++x) {
    unsigned got = (c.bpp == 16 || c.bpp == 48) ? sample16(dib.get(), x, top) : Kestrix_GetScanLine(dib.get(), int(top))[x];
    EXPECT_EQ(got, c.expected[x]) << c.name << " sample " << x;
  }
}

// Results equal sample * top / maxval with the fraction dropped: 7 * 255 / 15 = 119, 50 * 255 /
// 100 = 127, 500 * 65535 / 1000 = 32767. A sample above maxval counts as maxval, so 20 of 15 gives
// 255. With a maxval over 255, raw samples take two bytes, high byte first.
INSTANTIATE_TEST_SUITE_P(
    Cases, PnmSamples,
    ::testing::Values(
        SampleCase{"P2 maxval 15", text("P2\n4 1\n15\n15 7 0 20\n"), KXT_BITMAP, 8, {255, 119, 0, 255}},
        SampleCase{"P5 maxval 1000", withBytes("P5\n3 1\n1000\n", {0x03, 0xE8, 0x01, 0xF4, 0x07, 0xD0}), KXT_UINT16, 16,
                   {65535, 32767, 65535}},
        SampleCase{"P5 maxval 255", withBytes("P5 3 1 255\n", {9, 200, 255}), KXT_BITMAP, 8, {9, 200, 255}},
        SampleCase{"P5 maxval 100", withBytes("P5 2 1 100\n", {50, 250}), KXT_BITMAP, 8, {127, 255}},
        SampleCase{"P3 comments", text("P3 # a comment 9 9\n2 # width\n1\n255\n1 2 3 4 5 6\n"), KXT_BITMAP, 24,
                   {3, 2, 1, 6, 5, 4}},
        SampleCase{"P6 16-bit", withBytes("P6\n1 1\n65535\n", {0x12, 0x34, 0, 1, 0xFF, 0xFF}), KXT_RGB16, 48,
                   {0x1234, 1, 0xFFFF}}),
    [](const auto &info) {
      // GoogleTest accepts letters, digits and underscores here, so "P2 maxval 15" becomes
      // P2_maxval_15. Names that differ in punctuation alone would collide.
      std::string n = info.param.name;
      for (char &ch : n) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// A 1 in the file is black, but black sits at palette index 0, so bits arrive flipped: 1 0 1 gives
// indices 0, 1, 0. The second row runs its ten digits together, so each digit must be taken as a
// pixel and not as part of a number.
TEST(PnmLoad, PlainBitmapOnesAreBlackAndDigitsMayTouch) {
  Bitmap dib = loadBytes(KXF_PBM, text("P1\n10 2\n1 0 1 0 0 0 0 0 0 1\n0110000000\n"));
  ASSERT_TRUE(dib);
  ASSERT_EQ(Kestrix_GetBPP(dib.get()), 1u);
  EXPECT_EQ(Kestrix_GetPalette(dib.get())[0].rgbRed, 0);
  EXPECT_EQ(Kestrix_GetPalette(dib.get())[1].rgbRed, 255);
  EXPECT_EQ(index1(dib.get(), 0, 1), 0u);
  EXPECT_EQ(index1(dib.get(), 1, 1), 1u);
  EXPECT_EQ(index1(dib.get(), 9, 1), 0u);
  EXPECT_EQ(index1(dib.get(), 0, 0), 1u);
  EXPECT_EQ(index1(dib.get(), 1, 0), 0u);
  EXPECT_EQ(index1(dib.get(), 2, 0), 0u);
}

// In order: a width too large for an integer, maxval 0, maxval above 65535, no raster, a pixel
// short of its last sample, zero height and an unsupported magic number. The log is created inside
// the loop, so the count of one belongs to a single file.
TEST(PnmLoad, HeaderFaultsFailWithOneMessage) {
  for (const char *bad : {"P5\n99999999999999999999 1\n255\n", "P5\n1 1\n0\n", "P5\n1 1\n70000\n", "P2\n2 2\n",
                          "P3\n1 1\n255\n1 2", "P5\n1 0\n255\n", "P7\n1 1\n255\n"}) {
    MessageLog log;
    EXPECT_FALSE(loadBytes(KXF_PGM, text(bad))) << bad;
    EXPECT_EQ(log.entries().size(), 1u) << bad;
  }
  MessageLog log;
  EXPECT_FALSE(loadBytes(KXF_PGM, text("P5\n1 1\n0\n")));
  EXPECT_TRUE(log.contains("Invalid max value : 0"));
}

// The six ids are interchangeable for loading. Detection by content answers KXF_PBM even for this
// P6 colour file, so callers cannot learn the flavour from it.
TEST(PnmLoad, EveryRegistrationReadsEveryFlavourAndContentSaysPbm) {
  std::vector<BYTE> f = withBytes("P6 1 1 255\n", {1, 2, 3});
  for (KESTRIX_FORMAT fif : {KXF_PBM, KXF_PBMRAW, KXF_PGM, KXF_PGMRAW, KXF_PPM, KXF_PPMRAW}) {
    EXPECT_TRUE(loadBytes(fif, f)) << fif;
  }
  kxtest::Memory mem(Kestrix_OpenMemory(f.data(), DWORD(f.size())));
  EXPECT_EQ(Kestrix_GetFileTypeFromMemory(mem.get(), 0), KXF_PBM);
}

// Six samples of two bytes make up the 12. With maxval 1000 the type is the 16-bit one, which a
// header-only load must work out from maxval alone.
TEST(PnmLoad, HeaderOnlyLoadMatchesTheFullHeader) {
  std::vector<BYTE> f = withBytes("P5\n3 2\n1000\n", std::vector<BYTE>(12, 1));
  Bitmap full = loadBytes(KXF_PGM, f), head = loadBytes(KXF_PGM, f, LOAD_NOPIXELS);
  ASSERT_TRUE(full && head);
  EXPECT_FALSE(Kestrix_HasPixels(head.get()));
  EXPECT_EQ(Kestrix_GetImageType(head.get()), Kestrix_GetImageType(full.get()));
  EXPECT_EQ(Kestrix_GetWidth(head.get()), 3u);
  EXPECT_EQ(Kestrix_GetHeight(head.get()), 2u);
}

// ---- Writing ---------------------------------------------------------------------------------

// A PBM loaded and saved again came back inverted.
TEST(PnmSave, BitmapsAreWrittenAsTheyLook) {
  // Ten pixels take two bytes a row and leave six padding bits, all 0 here. The comparison is byte
  // for byte, so the writer must keep the padding clear as well as undo the flip made on loading.
  const std::vector<BYTE> p4 = withBytes("P4\n10 2\n", {0xA0, 0x40, 0x0F, 0xC0});
  Bitmap dib = loadBytes(KXF_PBMRAW, p4);
  ASSERT_TRUE(dib);
  EXPECT_EQ(saveBytes(KXF_PBMRAW, dib.get()), p4);

  // Min-is-white: index 0 white. A set index bit is black, so a file 1.
  Bitmap white(Kestrix_Allocate(8, 1, 1, 0, 0, 0));
  RGBQUAD *pal = Kestrix_GetPalette(white.get());
  pal[0] = {255, 255, 255, 0};
  pal[1] = {0, 0, 0, 0};
  Kestrix_GetScanLine(white.get(), 0)[0] = 0xF0;
  EXPECT_EQ(saveBytes(KXF_PBMRAW, white.get()), withBytes("P4\n8 1\n", {0xF0}));
  EXPECT_EQ(saveBytes(KXF_PBM, white.get(), PNM_SAVE_AS_TEXT), text("P1\n8 1\n1 1 1 1 0 0 0 0 "));
}

struct RoundTripCase {
  KESTRIX_TYPE type;
  unsigned bpp;
  int flags;
};

class PnmRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// KXF_PPM serves for each type, so the writer must choose bitmap, grey or colour from the image
// and not from the id. A width of 23 leaves one spare bit at the end of a 1-bit row.
TEST_P(PnmRoundTrip, SavedImagesLoadBackTheSame) {
  const RoundTripCase c = GetParam();
  Bitmap dib(Kestrix_AllocateT(c.type, 23, 7, int(c.bpp), 0xFF0000, 0xFF00, 0xFF));
  if (c.bpp == 8) {
    // PGM stores no palette, so index and grey value must agree for the indices to come back
    // unchanged.
    for (unsigned i = 0; i < 256; ++i) Kestrix_GetPalette(dib.get())[i] = {BYTE(i), BYTE(i), BYTE(i), 0};
  } else if (c.bpp == 1) {
    // The check below compares indices, not colours, so white must sit at index 1 as it does after
    // loading.
    Kestrix_GetPalette(dib.get())[1] = {255, 255, 255, 0};
  }
  kxtest::fillPattern(dib.get(), 5);
  std::vector<BYTE> f = saveBytes(KXF_PPM, dib.get(), c.flags);
  ASSERT_FALSE(f.empty());
  Bitmap back = loadBytes(KXF_PPM, f);
  ASSERT_TRUE(back);
  ASSERT_EQ(Kestrix_GetImageType(back.get()), c.type);
  ASSERT_EQ(Kestrix_GetBPP(back.get()), c.bpp);
  if (c.bpp == 1) {
    // The last byte's padding bits are not part of the image.
    for (unsigned y = 0; y < 7; ++y) {
      for (unsigned x = 0; x < 23; ++x) EXPECT_EQ(index1(back.get(), x, y), index1(dib.get(), x, y));
    }
  } else {
    EXPECT_TRUE(kxtest::samePixels(dib.get(), back.get()));
  }
}

INSTANTIATE_TEST_SUITE_P(Types, PnmRoundTrip,
                         ::testing::Values(RoundTripCase{KXT_BITMAP, 1, 0}, RoundTripCase{KXT_BITMAP, 1, PNM_SAVE_AS_TEXT},
                                           RoundTripCase{KXT_BITMAP, 8, 0}, RoundTripCase{KXT_BITMAP, 8, PNM_SAVE_AS_TEXT},
                                           RoundTripCase{KXT_BITMAP, 24, 0}, RoundTripCase{KXT_BITMAP, 24, PNM_SAVE_AS_TEXT},
                                           RoundTripCase{KXT_UINT16, 16, 0}, RoundTripCase{KXT_UINT16, 16, PNM_SAVE_AS_TEXT},
                                           RoundTripCase{KXT_RGB16, 48, 0}, RoundTripCase{KXT_RGB16, 48, PNM_SAVE_AS_TEXT}));

TEST(PnmSave, TextLinesBreakByTheColumnCounter) {
  Bitmap dib(Kestrix_Allocate(20, 1, 8, 0, 0, 0));
  std::vector<BYTE> f = saveBytes(KXF_PGM, dib.get(), PNM_SAVE_AS_TEXT);
  const std::string s(f.begin(), f.end());
  // 4 columns per sample: the newline follows the 17th sample (68 > 66).
  std::string want = "P2\n20 1\n255\n";
  for (int i = 0; i < 20; ++i) want += i == 16 ? "  0 \n" : "  0 ";
  EXPECT_EQ(s, want);
}

// For 4-bit and float images no bytes come out and one message is logged per attempt.
TEST(PnmSave, RefusesOtherTypesAndReportsFailedWrites) {
  Bitmap four(Kestrix_Allocate(4, 4, 4, 0, 0, 0));
  Bitmap floats(Kestrix_AllocateT(KXT_FLOAT, 4, 4, 32, 0, 0, 0));
  for (KXBITMAP *dib : {four.get(), floats.get()}) {
    MessageLog log;
    EXPECT_TRUE(saveBytes(KXF_PPM, dib).empty());
    EXPECT_EQ(log.entries().size(), 1u);
  }
  Bitmap rgb(Kestrix_Allocate(30, 30, 24, 0xFF0000, 0xFF00, 0xFF));
  kxtest::fillPattern(rgb.get());
  rastertest::failedWritesReturnFalse(KXF_PPMRAW, rgb.get());
  rastertest::failedWritesReturnFalse(KXF_PPM, rgb.get(), PNM_SAVE_AS_TEXT);
}

// ---- Independent tools -----------------------------------------------------------------------

TEST(PnmTools, ToolsReadWhatWeWrite) {
  if (!rastertest::haveTool("pamtopnm")) GTEST_SKIP() << "netpbm not installed";
  kxtest::ScratchProcessDir dir("pnm-tools");
  struct Case { unsigned bpp; int flags; };
  for (Case c : {Case{1, 0}, Case{1, PNM_SAVE_AS_TEXT}, Case{8, 0}, Case{24, 0}, Case{24, PNM_SAVE_AS_TEXT}}) {
    Bitmap dib(Kestrix_Allocate(19, 9, int(c.bpp), 0xFF0000, 0xFF00, 0xFF));
    if (c.bpp == 8) {
      for (unsigned i = 0; i < 256; ++i) Kestrix_GetPalette(dib.get())[i] = {BYTE(i), BYTE(i), BYTE(i), 0};
    } else if (c.bpp == 1) {
      Kestrix_GetPalette(dib.get())[1] = {255, 255, 255, 0};
    }
    kxtest::fillPattern(dib.get(), 9);
    const std::string ours = dir.path() + "/ours.pnm";
    ASSERT_TRUE(Kestrix_Save(KXF_PPM, dib.get(), ours.c_str(), c.flags));
    // The reference comes from the bitmap in memory, not from reloading the file, so a mistake
    // shared by our reader and writer cannot cancel out.
    kxtest::Rgba want = kxtest::toRgba(dib.get()), pil, netpbm;
    ASSERT_TRUE(kxtest::pilRgba(ours, &pil));
    EXPECT_EQ(kxtest::firstDifference(pil, want), "") << c.bpp << "/" << c.flags;
    ASSERT_TRUE(rastertest::netpbmRgba("pamtopnm", ours, dir.path(), &netpbm));
    EXPECT_EQ(kxtest::firstDifference(netpbm, want), "") << c.bpp << "/" << c.flags;
  }
}

TEST(PnmTools, SoundTruncationsLoadOrFailWithOneMessage) {
  rastertest::truncationSweep(KXF_PPM, text("P3\n2 2\n255\n1 2 3 4 5 6 7 8 9 10 11 12\n"));
  rastertest::truncationSweep(KXF_PPM, withBytes("P6\n2 2\n255\n", std::vector<BYTE>(12, 7)));
}

class PnmCorpus : public ::testing::TestWithParam<std::pair<const char *, KESTRIX_FORMAT>> {};

// The load pass uses KXF_PPMRAW for each folder, relying on the ids being interchangeable, while
// the comparison uses the folder's own id. Requiring more than 0 keeps the test from passing when
// no file was compared.
TEST_P(PnmCorpus, RealFilesLoadOrFailOnceAndMatchTwoAgreeingTools) {
  const auto &folder = GetParam().first;
  if (kxtest::corpusFiles(folder).empty()) GTEST_SKIP() << "public " << folder << " corpus not present";
  rastertest::corpusLoadsOrFailsOnce(folder, KXF_PPMRAW);
  EXPECT_GT(rastertest::compareCorpus(folder, GetParam().second, "pamtopnm"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Folders, PnmCorpus,
                         ::testing::Values(std::make_pair("PBM", KXF_PBM), std::make_pair("PBMRAW", KXF_PBMRAW),
                                           std::make_pair("PGM", KXF_PGM), std::make_pair("PGMRAW", KXF_PGMRAW),
                                           std::make_pair("PPM", KXF_PPM), std::make_pair("PPMRAW", KXF_PPMRAW)),
                         [](const auto &info) { return std::string(info.param.first); });

}  // namespace
