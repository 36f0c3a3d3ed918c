#include "support/TestSupport.h"

#include <cstring>
#include <string>
#include <vector>

using kxtest::Bitmap;
using kxtest::Memory;
using kxtest::MessageLog;

namespace {

#define REQUIRE_LIBTIFF() \
  if (!Kestrix_KXFSupportsReading(KXF_FAXG3)) GTEST_SKIP() << "built without libtiff"

// One-dimensional Group 3 rows written bit by bit, most significant first.
struct FaxBits {
  std::vector<BYTE> bytes;
  int used = 8;
  void put(const char *bits) {
    for (const char *b = bits; *b; ++b) {
      if (used == 8) {
        bytes.push_back(0);
        used = 0;
      }
      if (*b == '1') bytes.back() |= BYTE(0x80 >> used);
      ++used;
    }
  }
  void eol() { put("000000000001"); }
  void whiteRow() { put("010011011" "00110101"); }            // white 1728, white 0
  void blackRow() { put("00110101" "0000001100101" "0000110111"); }  // white 0, black 1728, black 0
  void badRow() { put("000000001"); }  // no code of the white table starts so
};

Bitmap loadFax(std::vector<BYTE> &bytes, int flags = 0) {
  Memory mem(Kestrix_OpenMemory(bytes.empty() ? nullptr : bytes.data(), DWORD(bytes.size())));
  return Bitmap(Kestrix_LoadFromMemory(KXF_FAXG3, mem.get(), flags));
}

// Row r from the top, 216 bytes.
std::vector<BYTE> row(KXBITMAP *dib, unsigned r) {
  const BYTE *line = Kestrix_GetScanLine(dib, int(Kestrix_GetHeight(dib) - 1 - r));
  return std::vector<BYTE>(line, line + 216);
}

const std::vector<BYTE> kWhite(216, 0x00), kBlack(216, 0xFF);

}  // namespace

TEST(PluginG3, RowsDecodeTopDownAtFaxGeometry) {
  REQUIRE_LIBTIFF();
  FaxBits f;
  f.eol();
  f.blackRow();
  f.eol();
  f.whiteRow();
  f.eol();
  f.blackRow();
  f.eol();
  for (int flags : {0, LOAD_NOPIXELS}) {  // the flag is not honoured
    Bitmap dib = loadFax(f.bytes, flags);
    ASSERT_TRUE(dib);
    EXPECT_TRUE(Kestrix_HasPixels(dib.get()));
    EXPECT_EQ(Kestrix_GetWidth(dib.get()), 1728u);
    EXPECT_EQ(Kestrix_GetHeight(dib.get()), 3u);
    EXPECT_EQ(Kestrix_GetBPP(dib.get()), 1u);
    EXPECT_EQ(Kestrix_GetDotsPerMeterX(dib.get()), 8031u);
    EXPECT_EQ(Kestrix_GetDotsPerMeterY(dib.get()), 7717u);
    EXPECT_EQ(Kestrix_GetPalette(dib.get())[0].rgbRed, 255);  // index 0 is white
    EXPECT_EQ(Kestrix_GetPalette(dib.get())[1].rgbRed, 0);
    EXPECT_EQ(row(dib.get(), 0), kBlack);
    EXPECT_EQ(row(dib.get(), 1), kWhite);
    EXPECT_EQ(row(dib.get(), 2), kBlack);
  }
}

TEST(PluginG3, DamagedRowRepeatsTheRowAbove) {
  REQUIRE_LIBTIFF();
  FaxBits f;
  f.eol();
  f.badRow();  // a damaged first row is white
  f.eol();
  f.blackRow();
  f.eol();
  f.badRow();
  f.eol();
  f.whiteRow();
  f.eol();
  MessageLog log;
  Bitmap dib = loadFax(f.bytes);
  ASSERT_TRUE(dib);
  EXPECT_TRUE(log.entries().empty());
  ASSERT_EQ(Kestrix_GetHeight(dib.get()), 4u);
  EXPECT_EQ(row(dib.get(), 0), kWhite);
  EXPECT_EQ(row(dib.get(), 1), kBlack);
  EXPECT_EQ(row(dib.get(), 2), kBlack);
  EXPECT_EQ(row(dib.get(), 3), kWhite);
}

TEST(PluginG3, EmptyOrUndecodableInputFailsWithOneMessage) {
  REQUIRE_LIBTIFF();
  for (std::vector<BYTE> bytes : {std::vector<BYTE>{}, std::vector<BYTE>{0x12, 0x34}}) {
    MessageLog log;
    EXPECT_FALSE(loadFax(bytes));
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].text, "Error when decoding raw fax file : check the decoder options");
    EXPECT_EQ(log.entries()[0].fif, KXF_FAXG3);
  }
}

TEST(PluginG3, OnlyTheFileNameIdentifiesFax) {
  REQUIRE_LIBTIFF();
  FaxBits f;
  f.eol();
  f.whiteRow();
  Memory mem(Kestrix_OpenMemory(f.bytes.data(), DWORD(f.bytes.size())));
  EXPECT_NE(Kestrix_GetFileTypeFromMemory(mem.get(), 0), KXF_FAXG3);
  EXPECT_EQ(Kestrix_GetKXFFromFilename("page.g3"), KXF_FAXG3);
  EXPECT_FALSE(Kestrix_KXFSupportsWriting(KXF_FAXG3));
}

// The corpus page decodes as fax2tiff reads it (most significant bit first),
// but for the rows where libtiff reports bad code words: fax2tiff keeps their
// partial decode, we repeat the row above.
TEST(PluginG3, CorpusPageMatchesFax2tiff) {
  REQUIRE_LIBTIFF();
  const std::string path = std::string(KX_CORPUS_DIR) + "/G3/oiioimg__libtiffpic-g3test.g3";
  if (!kxtest::fileExists(path)) GTEST_SKIP() << "shared corpus not present";
  if (!kxtest::haveTool("fax2tiff")) GTEST_SKIP() << "fax2tiff missing";
  const std::string ref = kxtest::scratchDir() + "/g3.tif";
  ASSERT_EQ(kxtest::run("fax2tiff -M -o " + ref + " " + path + " 2>/dev/null"), 0);
  Bitmap ours(Kestrix_Load(KXF_FAXG3, path.c_str(), 0));
  Bitmap theirs(Kestrix_Load(KXF_TIFF, ref.c_str(), 0));
  ASSERT_TRUE(ours && theirs);
  const unsigned h = Kestrix_GetHeight(ours.get());
  // fax2tiff also keeps the two rows decoded from the codes and padding that
  // end the page.
  EXPECT_EQ(h + 2, Kestrix_GetHeight(theirs.get()));
  unsigned differing = 0;
  for (unsigned r = 0; r < h; ++r) {
    const BYTE *a = Kestrix_GetScanLine(ours.get(), int(h - 1 - r));
    const BYTE *b = Kestrix_GetScanLine(theirs.get(), int(Kestrix_GetHeight(theirs.get()) - 1 - r));
    // Their min-is-white page loads with white as index 0 as well.
    differing += std::memcmp(a, b, 216) != 0;
  }
  EXPECT_LE(differing, 8u);
  EXPECT_GT(h, 1000u);
}
