#include "RasterTestKit.h"

#include <cstring>
#include <string>
#include <vector>

using kxtest::Bitmap;
using kxtest::MessageLog;
using rastertest::loadBytes;
using rastertest::saveBytes;

namespace {

// The defaults give an uncompressed 2 x 2 image of 24 bits with no colour map. Nothing ties the
// fields together: a test that fills colorMap must also set cmType, cmLength and cmEntry, and one
// that changes depth or size must supply matching pixels.
struct Tga {
  BYTE type = 2, depth = 24, descriptor = 0, cmType = 0, cmEntry = 0;
  uint16_t cmFirst = 0, cmLength = 0, width = 2, height = 2;
  std::vector<BYTE> id, colorMap, pixels, tail;

  // Writes the 18-byte header with 16-bit values low byte first and both origin fields 0, then id,
  // map, pixels and tail. The id length is a single byte, so id may hold at most 255 bytes.
  std::vector<BYTE> bytes() const {
    std::vector<BYTE> f = {BYTE(id.size()), cmType, type, BYTE(cmFirst), BYTE(cmFirst >> 8),
                           BYTE(cmLength), BYTE(cmLength >> 8), cmEntry, 0, 0, 0, 0,
                           BYTE(width), BYTE(width >> 8), BYTE(height), BYTE(height >> 8), depth, descriptor};
    f.insert(f.end(), id.begin(), id.end());
    f.insert(f.end(), colorMap.begin(), colorMap.end());
    f.insert(f.end(), pixels.begin(), pixels.end());
    f.insert(f.end(), tail.begin(), tail.end());
    return f;
  }
};

// Overwrites four bytes in place, low byte first; the vector must already reach at + 4.
void put32(std::vector<BYTE> &v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = BYTE(x >> (8 * i));
}

// Appends an extension area whose stamp offset is `stampOffset` and the footer.
void addFooter(std::vector<BYTE> &f, uint32_t stampOffset, const std::vector<BYTE> &stamp = {}) {
  // Taken before anything is appended, since the footer has to point at the start of the extension
  // area.
  const uint32_t ext = uint32_t(f.size());
  // The area is 495 bytes long and says so in its first two bytes, 0x01EF. Its stamp offset sits
  // at byte 486.
  std::vector<BYTE> area(495, 0);
  area[0] = 0xEF;
  area[1] = 0x01;
  put32(area, 486, stampOffset);
  f.insert(f.end(), area.begin(), area.end());
  f.insert(f.end(), stamp.begin(), stamp.end());
  // Two offsets of four bytes, the extension area and a developer area of 0 for none. With the 18
  // signature bytes, which include the closing NUL, the footer is 26 bytes and must end the file.
  std::vector<BYTE> footer(8, 0);
  put32(footer, 0, ext);
  const char sig[] = "TRUEVISION-XFILE.";
  footer.insert(footer.end(), sig, sig + 18);
  f.insert(f.end(), footer.begin(), footer.end());
}

// Gives the colour at x, y whether the bitmap is indexed or not, with y counted from the bottom. A
// failed read is reported as a test failure and the caller still gets a value.
RGBQUAD colorAt(KXBITMAP *dib, unsigned x, unsigned y) {
  RGBQUAD c{};
  if (Kestrix_GetBPP(dib) <= 8) {
    BYTE index = 0;
    EXPECT_TRUE(Kestrix_GetPixelIndex(dib, x, y, &index));
    return Kestrix_GetPalette(dib)[index];
  }
  EXPECT_TRUE(Kestrix_GetPixelColor(dib, x, y, &c));
  return c;
}

// ---- Reading ---------------------------------------------------------------------------------

TEST(TargaLoad, OrientationBitsPlaceTheFirstRowAndColumn) {
  // Bit 0x20 means the first stored row is the top one, bit 0x10 that rows run from right to left.
  // With 0x30 the bottom row is (3 4) mirrored, so 4 stands at the bottom left.
  Tga t;
  t.pixels = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};  // file rows: (1 2) then (3 4)
  struct Case { BYTE descriptor; BYTE bottomLeft; };
  for (Case c : {Case{0x00, 1}, Case{0x20, 3}, Case{0x10, 2}, Case{0x30, 4}}) {
    t.descriptor = c.descriptor;
    Bitmap dib = loadBytes(KXF_TARGA, t.bytes());
    ASSERT_TRUE(dib);
    EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 0)[0], c.bottomLeft) << int(c.descriptor);
  }
}

TEST(TargaLoad, SixteenBitsExpandTo24WhenAsked) {
  Tga t;
  t.depth = 16;
  t.width = 2;
  t.height = 1;
  // red 31, green 16, blue 0; then the attribute bit set over blue 1.
  uint16_t a = (31 << 10) | (16 << 5), b = 0x8000 | 1;
  t.pixels = {BYTE(a), BYTE(a >> 8), BYTE(b), BYTE(b >> 8)};
  Bitmap wide = loadBytes(KXF_TARGA, t.bytes(), TARGA_LOAD_AS_24BIT);
  ASSERT_TRUE(wide);
  ASSERT_EQ(Kestrix_GetBPP(wide.get()), 24u);
  RGBQUAD c = colorAt(wide.get(), 0, 0);
  EXPECT_EQ(c.rgbRed, 255);
  // Five bits are scaled by 255/31 and cut down: 16 gives 131.6, so 131, and a blue of 1 gives 8.
  EXPECT_EQ(c.rgbGreen, 131);
  EXPECT_EQ(c.rgbBlue, 0);
  Bitmap stored = loadBytes(KXF_TARGA, t.bytes());
  ASSERT_TRUE(stored);
  ASSERT_EQ(Kestrix_GetBPP(stored.get()), 16u);
  EXPECT_EQ(Kestrix_GetRedMask(stored.get()), unsigned(KX16BIT_555_RED_MASK));
  const BYTE *row = Kestrix_GetScanLine(stored.get(), 0);
  EXPECT_EQ(row[2] | (row[3] << 8), 0x8001) << "the attribute bit is kept as stored";
  EXPECT_EQ(colorAt(stored.get(), 1, 0).rgbBlue, 8);
}

TEST(TargaLoad, ColourMapFillsFromTheFirstEntryIndex) {
  Tga t;
  t.type = 1;
  t.depth = 8;
  t.cmType = 1;
  t.cmFirst = 2;
  t.cmLength = 3;
  t.cmEntry = 32;
  // Entries are blue, green, red, alpha. With a first index of 2 they land in palette slots 2, 3
  // and 4, so slot 3 has red 31 and alpha 41; slot 5 is not in the file and stays opaque.
  t.colorMap = {10, 20, 30, 40, 11, 21, 31, 41, 12, 22, 32, 42};
  t.width = 1;
  t.height = 1;
  t.pixels = {3};
  Bitmap dib = loadBytes(KXF_TARGA, t.bytes());
  ASSERT_TRUE(dib);
  RGBQUAD *pal = Kestrix_GetPalette(dib.get());
  EXPECT_EQ(pal[2].rgbBlue, 10);
  EXPECT_EQ(pal[3].rgbRed, 31);
  EXPECT_EQ(pal[4].rgbGreen, 22);
  ASSERT_TRUE(Kestrix_IsTransparent(dib.get()));
  EXPECT_EQ(Kestrix_GetTransparencyTable(dib.get())[3], 41);
  EXPECT_EQ(Kestrix_GetTransparencyTable(dib.get())[5], 255);
}

// A 15-bit colour map takes 2 bytes per entry, both where it is read and where
// an 8-bit reader would pass over it; the pixels start right after.
TEST(TargaLoad, FifteenBitColourMapIsTwoBytesPerEntry) {
  Tga t;
  t.type = 1;
  t.depth = 8;
  t.cmType = 1;
  t.cmLength = 3;
  t.cmEntry = 15;
  uint16_t red = 31 << 10, green = 31 << 5, blue = 31;
  // The bytes are 00 7C, E0 03, 1F 00. A reader that took 15 / 8 = 1 byte per entry would start
  // the pixels at the fourth of them and find 3 where 7 is expected below.
  t.colorMap = {BYTE(red), BYTE(red >> 8), BYTE(green), BYTE(green >> 8), BYTE(blue), BYTE(blue >> 8)};
  t.width = 3;
  t.height = 1;
  t.pixels = {2, 1, 0};
  Bitmap dib = loadBytes(KXF_TARGA, t.bytes());
  ASSERT_TRUE(dib);
  EXPECT_EQ(colorAt(dib.get(), 0, 0).rgbBlue, 255);
  EXPECT_EQ(colorAt(dib.get(), 1, 0).rgbGreen, 255);
  EXPECT_EQ(colorAt(dib.get(), 2, 0).rgbRed, 255);
  // A true-colour image passes over the same map by the same size.
  Tga rgb = t;
  rgb.type = 2;
  rgb.depth = 24;
  rgb.pixels = {7, 8, 9, 7, 8, 9, 7, 8, 9};
  Bitmap wide = loadBytes(KXF_TARGA, rgb.bytes());
  ASSERT_TRUE(wide);
  EXPECT_EQ(Kestrix_GetScanLine(wide.get(), 0)[0], 7);
}

TEST(TargaLoad, RunsSpanRowsAndAnOverlongPacketKeepsWhatWasDecoded) {
  Tga t;
  t.type = 10;
  t.width = 3;
  t.height = 2;
  // The bottom row becomes 5 5 5 and the top row 5 6 7, so a decoder that restarted its packet at
  // a row end would fail here.
  t.pixels = {0x83, 5, 5, 5, 0x01, 6, 6, 6, 7, 7, 7};  // a run of 4 crossing the row end, 2 raw
  Bitmap dib = loadBytes(KXF_TARGA, t.bytes());
  ASSERT_TRUE(dib);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 1)[0], 5);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 1)[3], 6);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 1)[6], 7);

  // Only one pixel is free when the second packet asks for two. The packet is dropped whole rather
  // than clipped, so the last pixel stays 0, and the image is still returned with a message.
  t.pixels = {0x84, 5, 5, 5, 0x81, 9, 9, 9};  // 5 pixels, then 2 more than fit
  MessageLog log;
  dib = loadBytes(KXF_TARGA, t.bytes());
  ASSERT_TRUE(dib);
  EXPECT_TRUE(log.contains("Image data corrupted"));
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 1)[3], 5);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 1)[6], 0);
}

// A zero height gave the old buffer size remaining/height a division by zero;
// a tiny remainder gave a buffer smaller than one packet.
TEST(TargaLoad, HostileRleHeadersFailOrLoadWithoutCrashing) {
  Tga t;
  t.type = 10;
  t.width = 40;
  t.height = 0;
  t.pixels = {0x80, 1, 2, 3};
  MessageLog log;
  EXPECT_FALSE(loadBytes(KXF_TARGA, t.bytes()));
  EXPECT_EQ(log.entries().size(), 1u);
  t.height = 60;
  t.width = 1;
  // As above, a packet that does not fit writes nothing: the bitmap loads, but its pixels stay 0.
  t.pixels = {0xFF, 1, 2, 3};  // 128 pixels declared against 60
  Bitmap dib = loadBytes(KXF_TARGA, t.bytes());
  ASSERT_TRUE(dib);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 0)[0], 0);
}

TEST(TargaLoad, UnsupportedDepthsAndTypesFailWithOneMessage) {
  struct Case { BYTE type, depth; };
  // True colour at 8 and 12 bits, indexed at 24, grey at 16 and the unknown type 7. The 32 pixel
  // bytes are more than a 2 x 2 image needs at these depths, so a short file is not what fails.
  for (Case c : {Case{2, 8}, Case{1, 24}, Case{2, 12}, Case{3, 16}, Case{7, 24}}) {
    Tga t;
    t.type = c.type;
    t.depth = c.depth;
    t.pixels.assign(32, 0);
    MessageLog log;
    EXPECT_FALSE(loadBytes(KXF_TARGA, t.bytes())) << int(c.type) << "/" << int(c.depth);
    EXPECT_EQ(log.entries().size(), 1u);
  }
}

TEST(TargaLoad, PostageStampBecomesTheThumbnail) {
  Tga t;
  t.depth = 16;
  t.width = 4;
  t.height = 4;
  t.pixels.assign(32, 0);
  std::vector<BYTE> f = t.bytes();
  // The stamp follows the 495-byte extension area: 18 header bytes + 32 pixel bytes + 495 = 545.
  const uint32_t stampAt = uint32_t(f.size() + 495);
  uint16_t top = 31 << 10, bottom = 31;
  // A stamp starts with one byte of width and one of height, here 2 x 2, and its pixels use the
  // depth of the main image. Changing the depth byte at offset 16 to 15 afterwards moves nothing,
  // as 15 and 16 bits both take two bytes.
  std::vector<BYTE> stamp = {2, 2, BYTE(top), BYTE(top >> 8), BYTE(top), BYTE(top >> 8),
                             BYTE(bottom), BYTE(bottom >> 8), BYTE(bottom), BYTE(bottom >> 8)};
  addFooter(f, stampAt, stamp);
  // A 15-bit stamp is a 16-bit bitmap with 2-byte pixels, first stored row on top.
  f[16] = 15;
  Bitmap dib = loadBytes(KXF_TARGA, f);
  ASSERT_TRUE(dib);
  KXBITMAP *thumb = Kestrix_GetThumbnail(dib.get());
  ASSERT_NE(thumb, nullptr);
  EXPECT_EQ(Kestrix_GetBPP(thumb), 16u);
  EXPECT_EQ(colorAt(thumb, 1, 1).rgbRed, 255);
  EXPECT_EQ(colorAt(thumb, 1, 0).rgbBlue, 255);
  // The load flag reaches the stamp too, which comes back at 24 bits.
  Bitmap wide = loadBytes(KXF_TARGA, f, TARGA_LOAD_AS_24BIT);
  ASSERT_TRUE(wide);
  ASSERT_NE(Kestrix_GetThumbnail(wide.get()), nullptr);
  EXPECT_EQ(Kestrix_GetBPP(Kestrix_GetThumbnail(wide.get())), 24u);
  // A header-only load still carries the thumbnail, though the main image has no pixels.
  Bitmap head = loadBytes(KXF_TARGA, f, LOAD_NOPIXELS);
  ASSERT_TRUE(head);
  EXPECT_FALSE(Kestrix_HasPixels(head.get()));
  EXPECT_NE(Kestrix_GetThumbnail(head.get()), nullptr);
}

// Stamp offsets past the footer once made the stamp size negative.
TEST(TargaLoad, StampOffsetsOutsideTheFileAreIgnored) {
  Tga t;
  t.pixels.assign(12, 9);
  // The file is 18 + 12 + 495 + 4 + 26 = 555 bytes. The offsets are far beyond it, one byte into
  // the stamp, and exactly at the end. The middle one reads as 200 x 1, whose 600 bytes do not fit
  // in the 27 that remain.
  for (uint32_t offset : {0xFFFFFFF0u, 0u + 18 + 12 + 495 + 1, 0u + 18 + 12 + 495 + 30}) {
    std::vector<BYTE> f = t.bytes();
    addFooter(f, offset, {200, 200, 1, 2});
    MessageLog log;
    Bitmap dib = loadBytes(KXF_TARGA, f);
    // A bad stamp costs the thumbnail but neither the image nor a message.
    ASSERT_TRUE(dib) << offset;
    EXPECT_EQ(Kestrix_GetThumbnail(dib.get()), nullptr);
    EXPECT_TRUE(log.entries().empty());
  }
}

TEST(TargaValidate, FifteenBitFilesNeedTheFooter) {
  Tga t;
  t.depth = 15;
  t.pixels.assign(8, 0);
  std::vector<BYTE> plain = t.bytes();
  std::vector<BYTE> copy(plain);
  kxtest::Memory mem(Kestrix_OpenMemory(copy.data(), DWORD(copy.size())));
  // Detection refuses the file without a footer, yet the load below succeeds because the caller
  // names the format.
  EXPECT_NE(Kestrix_GetFileTypeFromMemory(mem.get(), 0), KXF_TARGA);
  EXPECT_TRUE(loadBytes(KXF_TARGA, plain));
  std::vector<BYTE> footed = plain;
  addFooter(footed, 0);
  kxtest::Memory mem2(Kestrix_OpenMemory(footed.data(), DWORD(footed.size())));
  EXPECT_EQ(Kestrix_GetFileTypeFromMemory(mem2.get(), 0), KXF_TARGA);
}

// ---- Writing ---------------------------------------------------------------------------------

// Pixels start after the 18-byte header (no colour map at 24 bits).
std::vector<BYTE> rlePacketsOf(const std::vector<BYTE> &row) {
  // One row of 24-bit pixels, each with three equal bytes, so a packet can be written down in a
  // test as its head and one byte per pixel.
  Bitmap dib(Kestrix_Allocate(int(row.size()), 1, 24, 0xFF0000, 0xFF00, 0xFF));
  for (size_t x = 0; x < row.size(); ++x) std::memset(Kestrix_GetScanLine(dib.get(), 0) + 3 * x, row[x], 3);
  std::vector<BYTE> f = saveBytes(KXF_TARGA, dib.get(), TARGA_SAVE_COMPRESSED);
  EXPECT_GT(f.size(), 18u + 26u);
  std::vector<BYTE> packets;
  // Walks from the end of the header to the 26-byte footer, so it holds for files with nothing
  // between pixels and footer, as for this bitmap without a thumbnail.
  for (size_t i = 18; i < f.size() - 26;) {  // one byte per pixel value is enough to compare
    BYTE head = f[i++];
    packets.push_back(head);
    // A run packet stores one pixel whatever its length, a raw packet its low seven bits plus one.
    size_t n = head & 0x80 ? 1 : (head & 0x7F) + 1u;
    for (size_t k = 0; k < n; ++k, i += 3) packets.push_back(f[i]);
  }
  return packets;
}

TEST(TargaSave, RunLengthPacketsNeedTwoEqualNeighbours) {
  EXPECT_EQ(rlePacketsOf({'A', 'A', 'A', 'B'}), (std::vector<BYTE>{0x82, 'A', 0x00, 'B'}));
  EXPECT_EQ(rlePacketsOf({'A', 'B', 'C', 'C'}), (std::vector<BYTE>{0x01, 'A', 'B', 0x81, 'C'}));
  std::vector<BYTE> long_(300, 'Z');
  // A packet covers at most 128 pixels, so 300 splits into 128 + 128 + 44, and 0xAB is 0x80 + 43.
  EXPECT_EQ(rlePacketsOf(long_), (std::vector<BYTE>{0xFF, 'Z', 0xFF, 'Z', 0xAB, 'Z'}));
}

class TargaRoundTrip : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(TargaRoundTrip, SavedPixelsLoadBack) {
  const int bpp = std::get<0>(GetParam()), flags = std::get<1>(GetParam());
  // 16-bit sources use 5-5-5 masks because that is the layout the codec writes; a 5-6-5 source
  // would not compare equal after loading.
  Bitmap dib(Kestrix_Allocate(37, 11, bpp, bpp == 16 ? KX16BIT_555_RED_MASK : 0xFF0000,
                              bpp == 16 ? KX16BIT_555_GREEN_MASK : 0xFF00, bpp == 16 ? KX16BIT_555_BLUE_MASK : 0xFF));
  kxtest::fillPattern(dib.get(), 7);
  // Runs too, so the RLE path sees both packet kinds.
  std::memset(Kestrix_GetScanLine(dib.get(), 3), 0x55, Kestrix_GetLine(dib.get()));
  std::vector<BYTE> f = saveBytes(KXF_TARGA, dib.get(), flags);
  ASSERT_FALSE(f.empty());
  Bitmap back = loadBytes(KXF_TARGA, f);
  ASSERT_TRUE(back);
  EXPECT_TRUE(kxtest::samePixels(dib.get(), back.get()));
  if (bpp == 8) {
    EXPECT_EQ(0, std::memcmp(Kestrix_GetPalette(dib.get()), Kestrix_GetPalette(back.get()), 256 * 4));
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, TargaRoundTrip,
                         ::testing::Combine(::testing::Values(8, 16, 24, 32),
                                            ::testing::Values(0, TARGA_SAVE_COMPRESSED)));

TEST(TargaSave, FiveSixFiveIsWrittenAsFiveFiveFive) {
  Bitmap dib(Kestrix_Allocate(1, 1, 16, KX16BIT_565_RED_MASK, KX16BIT_565_GREEN_MASK, KX16BIT_565_BLUE_MASK));
  // Green loses its lowest bit on the way from six to five bits: 62 becomes 31, while red and blue
  // keep their values.
  const uint16_t v = (31 << 11) | (62 << 5) | 1;  // red 31, green 62 of 63, blue 1
  Kestrix_GetScanLine(dib.get(), 0)[0] = BYTE(v);
  Kestrix_GetScanLine(dib.get(), 0)[1] = BYTE(v >> 8);
  std::vector<BYTE> f = saveBytes(KXF_TARGA, dib.get());
  ASSERT_GE(f.size(), 20u);
  EXPECT_EQ(f[18] | (f[19] << 8), (31 << 10) | (31 << 5) | 1);
}

TEST(TargaSave, RefusesWhatItCannotWrite) {
  // One bitmap has an unsupported depth, the other an unsupported type. Both must give an empty
  // result and one message, and the export queries below must agree.
  Bitmap four(Kestrix_Allocate(4, 4, 4, 0, 0, 0));
  Bitmap wide(Kestrix_AllocateT(KXT_RGB16, 4, 4, 48, 0, 0, 0));
  for (KXBITMAP *dib : {four.get(), wide.get()}) {
    MessageLog log;
    EXPECT_TRUE(saveBytes(KXF_TARGA, dib).empty());
    EXPECT_EQ(log.entries().size(), 1u);
  }
  EXPECT_FALSE(Kestrix_KXFSupportsExportBPP(KXF_TARGA, 4));
  EXPECT_TRUE(Kestrix_KXFSupportsExportBPP(KXF_TARGA, 16));
  EXPECT_FALSE(Kestrix_KXFSupportsExportType(KXF_TARGA, KXT_RGB16));
}

TEST(TargaSave, FailedWritesAnswerFalse) {
  Bitmap dib(Kestrix_Allocate(20, 20, 24, 0xFF0000, 0xFF00, 0xFF));
  kxtest::fillPattern(dib.get());
  rastertest::failedWritesReturnFalse(KXF_TARGA, dib.get());
  rastertest::failedWritesReturnFalse(KXF_TARGA, dib.get(), TARGA_SAVE_COMPRESSED);
}

TEST(TargaSave, ThumbnailOfTheSameDepthBecomesThePostageStamp) {
  Bitmap dib(Kestrix_Allocate(100, 80, 24, 0xFF0000, 0xFF00, 0xFF));
  Bitmap thumb(Kestrix_Allocate(64, 64, 24, 0xFF0000, 0xFF00, 0xFF));
  kxtest::fillPattern(thumb.get(), 3);
  ASSERT_TRUE(Kestrix_SetThumbnail(dib.get(), thumb.get()));
  Bitmap back = loadBytes(KXF_TARGA, saveBytes(KXF_TARGA, dib.get()));
  ASSERT_TRUE(back);
  ASSERT_NE(Kestrix_GetThumbnail(back.get()), nullptr);
  EXPECT_TRUE(kxtest::samePixels(thumb.get(), Kestrix_GetThumbnail(back.get())));

  // Stamp sizes are single bytes, so a width of 300 cannot be stored. The save still succeeds and
  // simply carries no stamp.
  Bitmap wideThumb(Kestrix_Allocate(300, 10, 24, 0xFF0000, 0xFF00, 0xFF));
  ASSERT_TRUE(Kestrix_SetThumbnail(dib.get(), wideThumb.get()));
  back = loadBytes(KXF_TARGA, saveBytes(KXF_TARGA, dib.get()));
  ASSERT_TRUE(back);
  EXPECT_EQ(Kestrix_GetThumbnail(back.get()), nullptr);
}

// ---- Independent tools -----------------------------------------------------------------------

// A 37x23 PPM of at most 256 colours, so it can be colour-mapped too.
std::vector<BYTE> sourcePpm() {
  std::string head = "P6\n37 23\n255\n";
  std::vector<BYTE> f(head.begin(), head.end());
  // The first eight rows are one flat colour, which gives long runs. Below them red and green take
  // at most 8 values and blue 3 (64, 128, 192), so there are at most 8 x 8 x 3 + 1 = 193 colours.
  for (unsigned i = 0; i < 37 * 23; ++i) {
    unsigned y = i / 37;
    f.push_back(BYTE(y < 8 ? 200 : (i * 7) & 0xE0));
    f.push_back(BYTE(y < 8 ? 10 : (i * 3) & 0xE0));
    f.push_back(BYTE(y < 8 ? 90 : (i >> 2) & 0xC0));
  }
  return f;
}

TEST(TargaTools, ReadsWhatNetpbmWritesAndTheToolsReadWhatWeWrite) {
  if (!rastertest::haveTool("pamtotga") || !rastertest::haveTool("tgatoppm")) GTEST_SKIP() << "netpbm not installed";
  kxtest::ScratchProcessDir dir("tga-tools");
  const std::string ppm = dir.path() + "/source.ppm";
  kxtest::writeFile(ppm, sourcePpm());
  kxtest::Rgba want;
  ASSERT_TRUE(kxtest::pilRgba(ppm, &want));
  // Without -norle the tool writes run-length data, so this covers true colour and colour-mapped
  // files, packed and plain.
  for (const char *options : {"-rgb -norle", "-rgb", "-cmap", "-cmap -norle"}) {
    const std::string tga = dir.path() + "/netpbm.tga";
    ASSERT_TRUE(rastertest::runTool(std::string("pamtotga ") + options + " {in} > {out}", ppm, tga));
    Bitmap dib = rastertest::loadFile(KXF_TARGA, tga);
    ASSERT_TRUE(dib) << options;
    EXPECT_EQ(kxtest::firstDifference(kxtest::toRgba(dib.get()), want), "") << options;
  }
  Bitmap source = rastertest::loadFile(KXF_PPMRAW, ppm);
  ASSERT_TRUE(source);
  // The other direction: our files must be read alike by two separate decoders, so an error shared
  // by our reader and writer would still show.
  for (int flags : {0, TARGA_SAVE_COMPRESSED}) {
    const std::string ours = dir.path() + "/ours.tga";
    ASSERT_TRUE(Kestrix_Save(KXF_TARGA, source.get(), ours.c_str(), flags));
    kxtest::Rgba theirs;
    ASSERT_TRUE(rastertest::netpbmRgba("tgatoppm", ours, dir.path(), &theirs));
    EXPECT_EQ(kxtest::firstDifference(theirs, want), "") << "tgatoppm, flags " << flags;
    ASSERT_TRUE(kxtest::pilRgba(ours, &theirs));
    EXPECT_EQ(kxtest::firstDifference(theirs, want), "") << "PIL, flags " << flags;
  }
}

TEST(TargaTools, SoundTruncationsLoadOrFailWithOneMessage) {
  Tga t;
  t.type = 10;
  t.width = 5;
  t.height = 3;
  // Each row is one packet of five pixels, a run, a raw packet and a run, so the cuts fall into
  // both kinds as well as into the extension area and footer.
  t.pixels = {0x84, 1, 2, 3, 0x04, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 0x84, 9, 9, 9};
  std::vector<BYTE> f = t.bytes();
  addFooter(f, 0);
  rastertest::truncationSweep(KXF_TARGA, f);
}

TEST(TargaCorpus, RealFilesLoadOrFailOnceAndMatchTwoAgreeingTools) {
  if (kxtest::corpusFiles("TARGA").empty()) GTEST_SKIP() << "public TARGA corpus not present";
  rastertest::corpusLoadsOrFailsOnce("TARGA", KXF_TARGA);
  // The count must be above zero, so a corpus in which nothing could be compared does not pass.
  EXPECT_GT(rastertest::compareCorpus("TARGA", KXF_TARGA, "tgatoppm"), 0u);
}

}  // namespace
