/*
 * Tests the ICO codec through the library's C interface: icons assembled byte by byte in memory,
 * bitmaps saved and reloaded, documents of several pages edited on disk, and corpus icons compared
 * with Pillow and icotool. iconFile builds a one-entry icon whose fields a test can falsify, and
 * loadIco or a Document decodes it. Where messages are counted, a MessageLog is created before the
 * call under test. Tests that need the corpus, Pillow or icotool skip themselves, or skip that
 * part, when it is absent.
 */
#include "support/Rgba.h"
#include "support/TestSupport.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using kxtest::Bitmap;
using kxtest::Memory;
using kxtest::MessageLog;

namespace {

const char kPython[] = "/usr/bin/python3";

// Drops the result of the close. A test that must know whether the write-back succeeded releases
// the pointer and closes the document itself.
struct DocCloser {
  void operator()(KXMULTIBITMAP *m) const { Kestrix_CloseMultiBitmap(m, 0); }
};
using Document = std::unique_ptr<KXMULTIBITMAP, DocCloser>;

// The file test comes first, so the import is tried only where the interpreter exists. Exit status
// 0 means that the module loads.
bool havePil() {
  return kxtest::fileExists(kPython) &&
         kxtest::run(std::string(kPython) + " -c 'import PIL' 2>/dev/null") == 0;
}

// Copies the stream's contents, so the result stays usable after the memory stream is closed.
std::vector<BYTE> bytesOf(KXMEMORY *mem) {
  BYTE *data = nullptr;
  DWORD size = 0;
  Kestrix_AcquireMemory(mem, &data, &size);
  return std::vector<BYTE>(data, data + size);
}

// Takes the bytes by value because the stream wants a writable pointer. The copy lives until the
// load has returned.
Bitmap loadIco(std::vector<BYTE> bytes, int flags = 0) {
  Memory mem(Kestrix_OpenMemory(bytes.data(), DWORD(bytes.size())));
  return Bitmap(Kestrix_LoadFromMemory(KXF_ICO, mem.get(), flags));
}

// A square test bitmap with set colours. Up to 8 bits it gets a palette without repeated colours,
// and at 32 bits it is opaque, so a comparison as RGBA shows wrong indices, palette entries and
// alpha alike.
Bitmap pattern(int side, int bpp, unsigned seed) {
  unsigned r = 0, g = 0, b = 0;
  if (bpp == 16) r = 0x7C00, g = 0x03E0, b = 0x001F;
  if (bpp >= 24) r = 0xFF0000, g = 0xFF00, b = 0xFF;
  Bitmap dib(Kestrix_Allocate(side, side, bpp, r, g, b));
  kxtest::fillPattern(dib.get(), seed);
  if (bpp <= 8) {
    RGBQUAD *palette = Kestrix_GetPalette(dib.get());
    // The members are blue, green, red. Red is 255 - i, which differs for each of up to 256
    // entries, so swapping two indices always changes the colour. Entry 1 with seed 8 is blue 3,
    // green 13, red 254.
    for (int i = 0; i < (1 << bpp); ++i) palette[i] = RGBQUAD{BYTE(i * 3), BYTE(i * 5 + seed), BYTE(255 - i), 0};
  }
  // Byte 3 of a 32-bit pixel is its alpha. Setting it to 255 replaces whatever the pattern left
  // there.
  if (bpp == 32) {
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) Kestrix_GetScanLine(dib.get(), y)[4 * x + 3] = 0xFF;
  }
  return dib;
}

// Low byte first, as icon directories and DIB headers store their numbers: 0x0102 becomes 02 01.
void le16(std::vector<BYTE> &v, unsigned x) { v.insert(v.end(), {BYTE(x), BYTE(x >> 8)}); }
void le32(std::vector<BYTE> &v, uint32_t x) {
  v.insert(v.end(), {BYTE(x), BYTE(x >> 8), BYTE(x >> 16), BYTE(x >> 24)});
}

// A one-entry icon of a DIB built here: side x side at `bits`, `paletteEntries`
// palette entries (stored as biClrUsed), XOR rows of value `index`, and an AND
// mask whose bit is set where maskAt(x, y) says.
template <typename MaskAt>
std::vector<BYTE> iconFile(int side, int bits, unsigned paletteEntries, BYTE index, MaskAt maskAt,
                           uint32_t sizeField = 0, uint32_t offsetField = 22) {
  // The image is built before the directory because the directory entry needs its size.
  std::vector<BYTE> dib;
  le32(dib, 40);
  le32(dib, uint32_t(side));
  // The header's height counts the XOR rows and the AND mask together, so a 32-pixel icon stores
  // 64.
  le32(dib, uint32_t(side) * 2);
  le16(dib, 1);
  le16(dib, unsigned(bits));
  le32(dib, 0);
  le32(dib, 0);
  le32(dib, 0);
  le32(dib, 0);
  le32(dib, paletteEntries);
  le32(dib, 0);
  // Blue, green, red and a reserved byte. Entry 3 is 30, 60, 90, which is where the loading test
  // gets its red of 90.
  for (unsigned i = 0; i < paletteEntries; ++i) dib.insert(dib.end(), {BYTE(i * 10), BYTE(i * 20), BYTE(i * 30), 0});
  // Rows are padded to whole 32-bit words: 32 pixels of 4 bits are 128 bits, or 16 bytes.
  size_t pitch = ((size_t(side) * bits + 31) / 32) * 4;
  for (int y = 0; y < side; ++y) {
    std::vector<BYTE> row(pitch, 0);
    // At 4 bits two pixels share a byte, the even x in the high half: index 3 gives 0x30, then
    // 0x33. Depths other than 4 and 8 keep zero rows.
    for (int x = 0; x < side; ++x) {
      if (bits == 8) row[size_t(x)] = index;
      else if (bits == 4) row[size_t(x) / 2] |= BYTE(index << ((x & 1) ? 0 : 4));
    }
    dib.insert(dib.end(), row.begin(), row.end());
  }
  size_t maskPitch = ((size_t(side) + 31) / 32) * 4;
  for (int y = 0; y < side; ++y) {  // bottom row first
    std::vector<BYTE> row(maskPitch, 0);
    // maskAt counts y from the top while rows are stored from the bottom, hence side - 1 - y. The
    // leftmost pixel is the highest bit, so x = 9 sets 0x40 in byte 1.
    for (int x = 0; x < side; ++x)
      if (maskAt(x, side - 1 - y)) row[size_t(x) / 8] |= BYTE(0x80 >> (x & 7));
    dib.insert(dib.end(), row.begin(), row.end());
  }
  std::vector<BYTE> file;
  le16(file, 0);
  le16(file, 1);
  le16(file, 1);
  // The colour count fits its byte only below 8 bits: 4 bits store 16, while 8 bits would need 256
  // and store 0.
  file.insert(file.end(), {BYTE(side), BYTE(side), BYTE(bits < 8 ? 1 << bits : 0), 0});
  le16(file, 1);
  le16(file, unsigned(bits));
  // A sizeField of 0 stands for the true size. The default offset 22 is the 6-byte header plus one
  // 16-byte entry.
  le32(file, sizeField ? sizeField : uint32_t(dib.size()));
  le32(file, offsetField);
  file.insert(file.end(), dib.begin(), dib.end());
  return file;
}

// A stripe two cells wide that is not symmetric: (0, 1) is masked and (1, 0) is not. A mask read
// upside down or with x and y exchanged therefore fails the test.
bool diagonal(int x, int y) { return x == y || x + 1 == y; }

// ---- Loading ------------------------------------------------------------------------

TEST(IcoLoad, MaskBecomesAlphaOnRequest) {
  std::vector<BYTE> file = iconFile(32, 4, 16, 3, diagonal);
  Bitmap plain = loadIco(file);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Kestrix_GetBPP(plain.get()), 4u);
  EXPECT_EQ(Kestrix_GetColorsUsed(plain.get()), 16u);
  Bitmap alpha = loadIco(file, ICO_LOAD_MASK_AS_ALPHA);
  ASSERT_TRUE(alpha);
  ASSERT_EQ(Kestrix_GetBPP(alpha.get()), 32u);
  for (unsigned y = 0; y < 32; ++y)
    for (unsigned x = 0; x < 32; ++x) {
      const BYTE *px = Kestrix_GetScanLine(alpha.get(), int(31 - y)) + 4 * x;
      EXPECT_EQ(px[3], diagonal(int(x), int(y)) ? 0 : 255) << x << "," << y;
      if (!diagonal(int(x), int(y))) {
        EXPECT_EQ(px[KX_RGBA_RED], 90);
      }
    }
}

// A colour count below the depth's maximum is the palette's length, as icon
// tools read it; the pixels follow the short palette.
TEST(IcoLoad, ShortPaletteFromTheColourCount) {
  // The file holds two palette entries. A loader that assumed 256 would look for the pixels 254 x
  // 4 = 1016 bytes too late.
  Bitmap dib = loadIco(iconFile(16, 8, 2, 1, [](int, int) { return false; }));
  ASSERT_TRUE(dib);
  EXPECT_EQ(Kestrix_GetPalette(dib.get())[1].rgbRed, 30);
  BYTE v = 0;
  Kestrix_GetPixelIndex(dib.get(), 5, 5, &v);
  EXPECT_EQ(v, 1);
}

struct BadIcon {
  const char *name;
  std::vector<BYTE> bytes;
  int page;
  const char *message;
};

// Each case spoils one thing in a good file of 22 + 40 + 1024 + 256 + 64 = 1406 bytes, so the
// expected message can only come from that change.
std::vector<BadIcon> badIcons() {
  auto none = [](int, int) { return false; };
  std::vector<BYTE> good = iconFile(16, 8, 256, 1, none);
  std::vector<BYTE> pastEnd = iconFile(16, 8, 256, 1, none, 0, 100000);
  // 600 bytes end inside the palette, which runs from byte 62 to 1086.
  std::vector<BYTE> cut(good.begin(), good.begin() + 600);
  // 200 entries would need 6 + 200 x 16 = 3206 bytes, more than the file has.
  std::vector<BYTE> manyEntries = good;
  manyEntries[4] = 200;  // the directory claims 200 entries
  std::vector<BYTE> zeroWidth = good;
  // The DIB header starts at byte 22. Its width lies 4 bytes in and its bit depth 14 bytes in.
  std::fill_n(zeroWidth.begin() + 22 + 4, 4, 0);
  std::vector<BYTE> depth = good;
  depth[22 + 14] = 7;
  return {{"OffsetPastTheEnd", pastEnd, 0, "outside the file"},
          {"TruncatedPixels", cut, 0, "truncated"},
          {"DirectoryLongerThanTheFile", manyEntries, 0, "directory is truncated"},
          {"ZeroWidth", zeroWidth, 0, "zero or negative"},
          {"BadDepth", depth, 0, "bit depth 7"}};
}

class IcoBad : public ::testing::TestWithParam<BadIcon> {};

// A lying or cut icon fails with one message.
TEST_P(IcoBad, FailsWithOneMessage) {
  const BadIcon &c = GetParam();
  std::vector<BYTE> bytes = c.bytes;
  Memory mem(Kestrix_OpenMemory(bytes.data(), DWORD(bytes.size())));
  Document doc(Kestrix_LoadMultiBitmapFromMemory(KXF_ICO, mem.get(), 0));
  ASSERT_TRUE(doc);
  // The log starts after the document has been opened, so the one message it must hold comes from
  // locking the page.
  MessageLog log;
  KXBITMAP *page = Kestrix_LockPage(doc.get(), c.page);
  EXPECT_EQ(page, nullptr);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_TRUE(log.contains(c.message)) << log.entries()[0].text;
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, IcoBad, ::testing::ValuesIn(badIcons()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(IcoLoad, SizeFieldPastTheEndLoadsWhatIsThere) {
  // The directory claims 1 GiB for an image of 1384 bytes, while offset and pixels are right. This
  // lie is tolerated without a message, unlike those in badIcons.
  std::vector<BYTE> file = iconFile(16, 8, 256, 2, [](int, int) { return false; }, 1u << 30);
  MessageLog log;
  Bitmap dib = loadIco(file);
  ASSERT_TRUE(dib);
  EXPECT_TRUE(log.entries().empty());
}

// The bomb an icon's PNG entry declares is refused by the PNG codec's checks, once.
TEST(IcoLoad, PngBombIsRefused) {
  std::vector<std::string> files = kxtest::corpusFiles("ICO");
  auto it = std::find_if(files.begin(), files.end(),
                         [](const std::string &f) { return f.find("bomb-png") != std::string::npos; });
  if (it == files.end()) GTEST_SKIP() << "no shared corpus";
  MessageLog log;
  EXPECT_EQ(Kestrix_Load(KXF_ICO, it->c_str(), 0), nullptr);
  EXPECT_EQ(log.entries().size(), 1u);
}

// ---- Saving -------------------------------------------------------------------------

class IcoDepth : public ::testing::TestWithParam<int> {};

TEST_P(IcoDepth, RoundTripsPixelsAndPalette) {
  const int bpp = GetParam();
  Bitmap dib = pattern(24, bpp, unsigned(bpp));
  Memory mem(Kestrix_OpenMemory(nullptr, 0));
  ASSERT_TRUE(Kestrix_SaveToMemory(KXF_ICO, dib.get(), mem.get(), 0));
  Bitmap back = loadIco(bytesOf(mem.get()));
  ASSERT_TRUE(back);
  ASSERT_EQ(Kestrix_GetBPP(back.get()), unsigned(bpp));
  EXPECT_EQ(kxtest::firstDifference(kxtest::toRgba(back.get()), kxtest::toRgba(dib.get())), "");
}

INSTANTIATE_TEST_SUITE_P(Depths, IcoDepth, ::testing::Values(1, 4, 8, 16, 24, 32));

TEST(IcoSave, RefusesSizesAndTypesIconsCannotHold) {
  MessageLog log;
  Memory mem(Kestrix_OpenMemory(nullptr, 0));
  Bitmap oblong(Kestrix_Allocate(48, 32, 8, 0, 0, 0));
  EXPECT_FALSE(Kestrix_SaveToMemory(KXF_ICO, oblong.get(), mem.get(), 0));
  EXPECT_TRUE(log.contains("Unsupported icon size: width x height = 48 x 32"));
  Bitmap floats(Kestrix_AllocateT(KXT_FLOAT, 16, 16, 32, 0, 0, 0));
  // Forgets the message about the oblong bitmap, so that the count below belongs to the float
  // bitmap.
  log.clear();
  EXPECT_FALSE(Kestrix_SaveToMemory(KXF_ICO, floats.get(), mem.get(), 0));
  EXPECT_EQ(log.entries().size(), 1u);
}

TEST(IcoSave, DocumentPagesGetExactDirectoryEntries) {
  kxtest::ScratchProcessDir dir("ico-save");
  std::string path = dir.path() + "/two.ico";
  {
    Document doc(Kestrix_OpenMultiBitmap(KXF_ICO, path.c_str(), TRUE, FALSE, TRUE, 0));
    Kestrix_AppendPage(doc.get(), pattern(16, 4, 1).get());
    Kestrix_AppendPage(doc.get(), pattern(32, 8, 2).get());
    Kestrix_AppendPage(doc.get(), pattern(256, 32, 3).get());
    // release() keeps the deleter from closing the document a second time, and the explicit close
    // lets the test check the write before it reads the file.
    ASSERT_TRUE(Kestrix_CloseMultiBitmap(doc.release(), 0));
  }
  std::vector<BYTE> f = kxtest::readFile(path);
  ASSERT_GE(f.size(), 6u + 48);
  EXPECT_EQ(f[4], 3);
  // Reads a little-endian 32-bit field. The top byte is widened first because shifting it by 24 as
  // an int could reach the sign bit.
  auto field = [&](size_t at) { return uint32_t(f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (uint32_t(f[at + 3]) << 24)); };
  uint32_t expected = 6 + 3 * 16;
  // Header, palette, pixel rows and mask: 40 + 64 + 128 + 64 = 296 and 40 + 1024 + 1024 + 128 =
  // 2216 bytes.
  const uint32_t dibSizes[2] = {40 + 16 * 4 + 16 * 8 + 16 * 4, 40 + 256 * 4 + 32 * 32 + 32 * 4};
  // The images must follow the directory without gaps: offsets 54, 350 and 2566. The PNG's size is
  // not known beforehand, so it is checked only through the sum, which must end at the file's
  // size.
  for (int i = 0; i < 3; ++i) {
    size_t e = 6 + 16 * size_t(i);
    EXPECT_EQ(field(e + 12), expected) << i;
    if (i < 2) {
      EXPECT_EQ(field(e + 8), dibSizes[i]) << i;
    }
    expected += field(e + 8);
  }
  EXPECT_EQ(expected, f.size());
  EXPECT_EQ(f[6 + 32], 0);  // 256: width and height bytes 0, PNG data
  EXPECT_EQ(f[6 + 33], 0);
  size_t pngAt = field(6 + 32 + 12);
  EXPECT_EQ(std::memcmp(&f[pngAt], "\x89PNG", 4), 0);
  Document back(Kestrix_OpenMultiBitmap(KXF_ICO, path.c_str(), FALSE, TRUE, FALSE, 0));
  ASSERT_EQ(Kestrix_GetPageCount(back.get()), 3);
  KXBITMAP *big = Kestrix_LockPage(back.get(), 2);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(Kestrix_GetWidth(big), 256u);
  Kestrix_UnlockPage(back.get(), big, FALSE);
  if (kxtest::haveTool("icotool")) {
    EXPECT_EQ(kxtest::run("test \"$(icotool -l '" + path + "' | wc -l)\" -eq 3"), 0);
  }
}

TEST(IcoSave, TransparentIndexSetsExactlyItsMaskBits) {
  Bitmap dib = pattern(16, 8, 4);
  Kestrix_SetTransparentIndex(dib.get(), 5);
  for (unsigned y = 0; y < 16; ++y)
    for (unsigned x = 0; x < 16; ++x) {
      // Indices 0 to 6 in a slanted pattern. (0, 5) gives 5 and must become transparent, while (1,
      // 5) gives 1 and must stay opaque.
      BYTE v = BYTE((x * 3 + y) % 7);
      Kestrix_SetPixelIndex(dib.get(), x, y, &v);
    }
  Memory mem(Kestrix_OpenMemory(nullptr, 0));
  ASSERT_TRUE(Kestrix_SaveToMemory(KXF_ICO, dib.get(), mem.get(), 0));
  Bitmap alpha = loadIco(bytesOf(mem.get()), ICO_LOAD_MASK_AS_ALPHA);
  ASSERT_TRUE(alpha);
  for (unsigned y = 0; y < 16; ++y)
    for (unsigned x = 0; x < 16; ++x)
      EXPECT_EQ(Kestrix_GetScanLine(alpha.get(), int(y))[4 * x + 3], (x * 3 + y) % 7 == 5 ? 0 : 255);
}

// Pages read back into a document (cache, append, write-back) keep the AND mask.
TEST(IcoSave, MasksSurviveDocumentEdits) {
  kxtest::ScratchProcessDir dir("ico-mask");
  std::string path = dir.path() + "/masked.ico";
  kxtest::writeFile(path, iconFile(32, 4, 16, 6, diagonal));
  {
    Document doc(Kestrix_OpenMultiBitmap(KXF_ICO, path.c_str(), FALSE, FALSE, FALSE, 0));
    KXBITMAP *page = Kestrix_LockPage(doc.get(), 0);
    ASSERT_NE(page, nullptr);
    Kestrix_UnlockPage(doc.get(), page, TRUE);  // through the cache
    Kestrix_AppendPage(doc.get(), pattern(16, 8, 5).get());
    // The order of the two pages is exchanged, so the masked icon is page 1 when the file is read
    // again.
    ASSERT_TRUE(Kestrix_MovePage(doc.get(), 1, 0));
    ASSERT_TRUE(Kestrix_CloseMultiBitmap(doc.release(), 0));
  }
  Document doc(Kestrix_OpenMultiBitmap(KXF_ICO, path.c_str(), FALSE, TRUE, FALSE, ICO_LOAD_MASK_AS_ALPHA));
  ASSERT_EQ(Kestrix_GetPageCount(doc.get()), 2);
  KXBITMAP *page = Kestrix_LockPage(doc.get(), 1);
  ASSERT_NE(page, nullptr);
  for (unsigned y = 0; y < 32; ++y)
    for (unsigned x = 0; x < 32; ++x)
      EXPECT_EQ(Kestrix_GetScanLine(page, int(31 - y))[4 * x + 3], diagonal(int(x), int(y)) ? 0 : 255);
  Kestrix_UnlockPage(doc.get(), page, FALSE);
}

// ---- Real files against independent decoders -----------------------------------------

struct PilEntry {
  unsigned width, height;
  std::vector<BYTE> rgba;
};

// Runs the Python script on one icon and returns its decoded entries, keyed by where each image
// starts in the file, so they can be matched without relying on order. Each output line holds a
// word, an offset, a width and a height, and the pixels lie in a file named after the offset. A
// failed run gives an empty map, which the caller takes as no entry read.
std::map<uint32_t, PilEntry> pilEntries(const std::string &path) {
  static const kxtest::ScratchProcessDir work("ico-pil");
  std::map<uint32_t, PilEntry> out;
  std::string text = work.path() + "/entries.txt";
  // The directory is static and shared by all calls, so pixel files of the previous icon are
  // removed first.
  kxtest::run("rm -f '" + work.path() + "'/*.rgba");
  if (kxtest::run(std::string(kPython) + " " KX_TEST_DATA_DIR "/../codecs/ico_oracle.py '" + path + "' '" +
                  work.path() + "' > '" + text + "' 2>/dev/null") != 0)
    return out;
  std::vector<BYTE> t = kxtest::readFile(text);
  std::istringstream in(std::string(t.begin(), t.end()));
  std::string word;
  uint32_t offset;
  PilEntry e;
  while (in >> word >> offset >> e.width >> e.height) {
    e.rgba = kxtest::readFile(work.path() + "/" + std::to_string(offset) + ".rgba");
    out[offset] = e;
  }
  return out;
}

// The offset is the last field of a 16-byte entry: page 2 has it at 6 + 32 + 12 = 50. The file
// must reach that far.
uint32_t entryOffset(const std::vector<BYTE> &file, int page) {
  size_t at = 6 + 16 * size_t(page) + 12;
  return uint32_t(file[at] | (file[at + 1] << 8) | (file[at + 2] << 16) | (uint32_t(file[at + 3]) << 24));
}

TEST(IcoCorpus, AgreesWithPillowAndIcotool) {
  std::vector<std::string> files = kxtest::corpusFiles("ICO");
  if (files.empty()) GTEST_SKIP() << "no shared corpus";
  if (!havePil()) GTEST_SKIP() << "no Pillow";
  const bool icotool = kxtest::haveTool("icotool");
  int compared = 0;
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    std::vector<BYTE> file = kxtest::readFile(path);
    std::map<uint32_t, PilEntry> pil = pilEntries(path);
    Document doc(Kestrix_OpenMultiBitmap(KXF_ICO, path.c_str(), FALSE, TRUE, FALSE, 0));
    ASSERT_TRUE(doc);
    if (icotool && !pil.empty()) {
      // icotool lists the entries it can read; ours are the directory's.
      EXPECT_EQ(kxtest::run("test \"$(icotool -l '" + path + "' 2>/dev/null | wc -l)\" -le " +
                            std::to_string(Kestrix_GetPageCount(doc.get()))),
                0);
    }
    for (int k = 0; k < Kestrix_GetPageCount(doc.get()); ++k) {
      SCOPED_TRACE(k);
      auto it = pil.find(entryOffset(file, k));
      MessageLog log;
      KXBITMAP *page = Kestrix_LockPage(doc.get(), k);
      // Without a Pillow entry there is nothing to compare. A refusal here must still leave one
      // message, and a page that loads is accepted.
      if (it == pil.end()) {
        if (!page) {
          EXPECT_EQ(log.entries().size(), 1u);  // refused by both, with one message here
        }
        Kestrix_UnlockPage(doc.get(), page, FALSE);
        continue;
      }
      ASSERT_NE(page, nullptr) << (log.entries().empty() ? "" : log.entries()[0].text);
      const PilEntry &e = it->second;
      ASSERT_EQ(Kestrix_GetWidth(page), e.width);
      ASSERT_EQ(Kestrix_GetHeight(page), e.height);
      const unsigned bpp = Kestrix_GetBPP(page);
      // Pixels are taken out before the page is unlocked, as they are compared only after the
      // second load.
      kxtest::Rgba colour = kxtest::toRgba(page);
      Kestrix_UnlockPage(doc.get(), page, FALSE);
      // Transparency from the mask unless the image has alpha of its own.
      Document masked(Kestrix_OpenMultiBitmap(KXF_ICO, path.c_str(), FALSE, TRUE, FALSE,
                                              bpp == 32 ? 0 : ICO_LOAD_MASK_AS_ALPHA));
      KXBITMAP *m = Kestrix_LockPage(masked.get(), k);
      ASSERT_NE(m, nullptr);
      kxtest::Rgba alpha = kxtest::toRgba(m);
      Kestrix_UnlockPage(masked.get(), m, FALSE);
      ASSERT_EQ(colour.pixels.size(), e.rgba.size());
      // Pillow finds the AND mask of a 24-bit image after width x height x 3
      // bytes, missing the rows' padding: its mask is misplaced then.
      const bool pilMaskMisplaced = bpp == 24 && (e.width * 3) % 4 != 0;
      for (size_t i = 0; i < colour.pixels.size(); i += 4) {
        if (!pilMaskMisplaced) {
          ASSERT_EQ(alpha.pixels[i + 3], e.rgba[i + 3]) << "pixel " << i / 4;
        }
        // Colours under transparent pixels are not compared unless Pillow's mask is misplaced. Its
        // alpha says nothing then, so every colour is checked.
        if (e.rgba[i + 3] == 255 || pilMaskMisplaced) {
          ASSERT_EQ(std::memcmp(&colour.pixels[i], &e.rgba[i], 3), 0) << "pixel " << i / 4;
        }
      }
      ++compared;
    }
  }
  // Keeps the test from passing when nearly every entry was skipped.
  EXPECT_GT(compared, 20);
}

}  // namespace
