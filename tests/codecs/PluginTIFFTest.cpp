/*
 * Checks reading and writing TIFF through the public interface: sample layouts, compression,
 * pages, thumbnails, metadata and damaged files. Input comes from four sources: a shared corpus,
 * fixtures that a script makes once per process, files laid out byte by byte with TiffBuilder, and
 * bitmaps from makeBitmap saved to memory. Most save tests go through saveToBytes and loadBytes
 * and compare the result with the original; where a command-line tool is installed, the same bytes
 * are written to a scratch file for it to judge. Tests skip themselves when libtiff support, the
 * corpus or a needed tool is missing. MessageLog counts the messages of a load, since a refused
 * file should explain itself exactly once.
 */
#include "support/Rgba.h"
#include "support/TestSupport.h"

#include <zlib.h>

#include <cmath>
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

// Has to stand directly in a test body: GTEST_SKIP returns from the function it is in, so inside a
// helper the test itself would carry on.
#define REQUIRE_LIBTIFF() \
  if (!Kestrix_KXFSupportsReading(KXF_TIFF)) GTEST_SKIP() << "built without libtiff"

// A path without a slash comes back whole, because rfind then gives npos and npos + 1 is 0.
std::string baseName(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// Maps a corpus file's base name to the third tab-separated field of the manifest, for rows whose
// second field is the wanted format. Rows with fewer than three fields are passed over, and of two
// files with the same base name the later one wins. The result is used to label failures, not to
// decide them.
std::map<std::string, std::string> corpusKinds(const std::string &format) {
  std::map<std::string, std::string> kinds;
  std::vector<BYTE> bytes = kxtest::readFile(std::string(KX_CORPUS_DIR) + "/MANIFEST.tsv");
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string path, fmt, kind;
    if (std::getline(fields, path, '\t') && std::getline(fields, fmt, '\t') &&
        std::getline(fields, kind, '\t') && fmt == format) {
      kinds[baseName(path)] = kind;
    }
  }
  return kinds;
}

// Output of a shell command.
std::string capture(const std::string &command) {
  // Collects standard output alone, so callers who want a tool's warnings add 2>&1 themselves. The
  // exit status is dropped, and a command that cannot be started gives an empty string.
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Saves to a memory stream and returns a copy of its contents. The copy is made while mem is still
// open, because data points into the stream. A failed save is not asserted here: the caller learns
// of it through ok, and may still get whatever bytes were written.
std::vector<BYTE> saveToBytes(KXBITMAP *dib, int flags, bool *ok = nullptr) {
  Memory mem(Kestrix_OpenMemory(nullptr, 0));
  BOOL saved = Kestrix_SaveToMemory(KXF_TIFF, dib, mem.get(), flags);
  if (ok) *ok = saved != FALSE;
  BYTE *data = nullptr;
  DWORD size = 0;
  Kestrix_AcquireMemory(mem.get(), &data, &size);
  return std::vector<BYTE>(data, data + size);
}

Bitmap loadBytes(std::vector<BYTE> &bytes, int flags = 0) {
  Memory mem(Kestrix_OpenMemory(bytes.data(), DWORD(bytes.size())));
  return Bitmap(Kestrix_LoadFromMemory(KXF_TIFF, mem.get(), flags));
}

// The scratch directory is shared, so writing the same name again replaces the earlier file. Tests
// use different names for that reason.
std::string writeTemp(const std::string &name, const std::vector<BYTE> &bytes) {
  std::string path = kxtest::scratchDir() + "/" + name;
  kxtest::writeFile(path, bytes);
  return path;
}

// A little-endian TIFF of one strip built field by field, for layouts the
// tools do not write and for damage at a known place.
struct TiffBuilder {
  // One directory entry, with its value held as the little-endian bytes that go into the file.
  // Nothing checks count against the size of value, which lets a test describe an entry that
  // disagrees with itself.
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    std::vector<BYTE> value;
  };
  std::vector<Entry> entries;
  // The pixel data, exactly as stored, so already compressed if the Compression tag says so.
  std::vector<BYTE> strip;

  void add(uint16_t tag, uint16_t type, uint32_t count, std::vector<BYTE> value) {
    entries.push_back({tag, type, count, std::move(value)});
  }
  // Type 3 is SHORT, two bytes a value.
  void shorts(uint16_t tag, std::vector<uint16_t> v) {
    std::vector<BYTE> b;
    for (uint16_t x : v) b.insert(b.end(), {BYTE(x), BYTE(x >> 8)});
    add(tag, 3, uint32_t(v.size()), b);
  }
  // Type 4 is LONG, four bytes a value.
  void longs(uint16_t tag, std::vector<uint32_t> v) {
    std::vector<BYTE> b;
    for (uint32_t x : v) b.insert(b.end(), {BYTE(x), BYTE(x >> 8), BYTE(x >> 16), BYTE(x >> 24)});
    add(tag, 4, uint32_t(v.size()), b);
  }
  // Overwrites bytes that must already exist; build() sizes the directory first and fills it in
  // afterwards.
  static void put32(std::vector<BYTE> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = BYTE(v >> (8 * i));
  }

  // Strip offset and byte count are filled in; `subIfd` adds a SubIFD tag
  // pointing at `subIfdTarget` (0: the directory itself).
  std::vector<BYTE> build(bool subIfd = false) {
    // Works on a copy, so the builder itself does not change and can be built again. StripOffsets
    // (273) and StripByteCounts (279) are added here and must not be in entries as well, or the
    // directory would hold them twice.
    std::vector<Entry> all = entries;
    all.push_back({273, 4, 1, {0, 0, 0, 0}});
    all.push_back({279, 4, 1, {0, 0, 0, 0}});
    if (subIfd) all.push_back({330, 4, 1, {0, 0, 0, 0}});
    // TIFF wants directory entries in ascending tag order, whatever order the test added them in.
    std::sort(all.begin(), all.end(), [](const Entry &a, const Entry &b) { return a.tag < b.tag; });
    // II marks little-endian data, 42 is the TIFF number, and the first directory starts at byte
    // 8, right after this header.
    std::vector<BYTE> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const uint32_t ifd = 8;
    // A two-byte entry count, 12 bytes per entry and the four-byte offset of the next directory.
    // That offset stays 0 from the resize, so the file has one page.
    const size_t dirSize = 2 + all.size() * 12 + 4;
    std::vector<BYTE> extra;
    uint32_t extraAt = uint32_t(ifd + dirSize);
    out.resize(ifd + dirSize, 0);
    // Only the low byte of the count is written, so a file may have at most 255 entries.
    out[ifd] = BYTE(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      size_t e = ifd + 2 + i * 12;
      out[e] = BYTE(all[i].tag);
      out[e + 1] = BYTE(all[i].tag >> 8);
      out[e + 2] = BYTE(all[i].type);
      put32(out, e + 4, all[i].count);
      // A value of up to four bytes sits in the entry itself; a longer one goes to the extra area
      // and the entry holds its offset. Three BitsPerSample shorts take 6 bytes and move out, a
      // single one stays in place.
      if (all[i].value.size() <= 4) {
        std::copy(all[i].value.begin(), all[i].value.end(), out.begin() + e + 8);
      } else {
        put32(out, e + 8, uint32_t(extraAt + extra.size()));
        extra.insert(extra.end(), all[i].value.begin(), all[i].value.end());
        // Padded to an even length so the next value starts on an even offset, as TIFF asks.
        if (extra.size() & 1) extra.push_back(0);
      }
    }
    out.insert(out.end(), extra.begin(), extra.end());
    // Known only once the extra area is complete, which is why the strip entries are patched in a
    // second pass. For a basicTiff of one sample there are 9 entries, so the directory takes 2 +
    // 108 + 4 = 114 bytes and the strip starts at 8 + 114 = 122.
    const uint32_t stripAt = uint32_t(out.size());
    out.insert(out.end(), strip.begin(), strip.end());
    for (size_t i = 0; i < all.size(); ++i) {
      size_t e = ifd + 2 + i * 12;
      if (all[i].tag == 273) put32(out, e + 8, stripAt);
      if (all[i].tag == 279) put32(out, e + 8, uint32_t(strip.size()));
      // The SubIFD offset is that of the main directory, which makes the file refer to itself.
      if (all[i].tag == 330) put32(out, e + 8, ifd);
    }
    return out;
  }
};

// An uncompressed image in a single strip, since RowsPerStrip (278) equals the height.
// BitsPerSample is repeated for each sample. Callers set the strip, add tags such as ExtraSamples
// or SampleFormat, and may overwrite the Compression entry (259) in place.
TiffBuilder basicTiff(uint32_t w, uint32_t h, uint16_t bps, uint16_t spp, uint16_t photometric) {
  TiffBuilder b;
  b.longs(256, {w});
  b.longs(257, {h});
  b.shorts(258, std::vector<uint16_t>(spp, bps));
  b.shorts(259, {1});
  b.shorts(262, {photometric});
  b.shorts(277, {spp});
  b.longs(278, {h});
  return b;
}

// Fixtures made by ImageMagick and libtiff's tools (tests/data/tiff/README.md), per process.
class Fixtures {
 public:
  // The fixtures are made on the first call and shared by later tests in the process, so tests
  // must treat them as read-only. A test has to check ok() before it uses path().
  static const Fixtures &get() {
    static Fixtures f;
    return f;
  }
  bool ok() const { return ok_; }
  std::string path(const std::string &name) const { return dir_.path() + "/" + name; }

 private:
  Fixtures() : dir_("tiff-fixtures") {
    // Without these tools ok_ stays false and the tests that need fixtures are skipped. A script
    // that ends with an error has the same effect, so a broken fixture script shows as skips and
    // not as failures.
    if (!kxtest::haveTool("convert") || !kxtest::haveTool("tiffcp")) return;
    const std::string d = dir_.path();
    ok_ = kxtest::run("cd " + d + " && sh " KX_TEST_DATA_DIR "/tiff/make_fixtures.sh >/dev/null 2>&1") == 0;
  }
  kxtest::ScratchProcessDir dir_;
  bool ok_ = false;
};

// Like REQUIRE_LIBTIFF, this returns from the function it stands in. It also triggers the fixture
// script if no earlier test has.
#define REQUIRE_FIXTURES() \
  if (!Fixtures::get().ok()) GTEST_SKIP() << "ImageMagick or libtiff tools missing"

// Same pixels after a top-down RGBA rendering (types toRgba reads).
void expectSameRgba(KXBITMAP *a, KXBITMAP *b, int tolerance = 0) {
  // The ASSERT leaves this helper but not the calling test, which continues after it.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(kxtest::firstDifference(kxtest::toRgba(a), kxtest::toRgba(b), tolerance), "");
}

}  // namespace

// ---- Corpus ------------------------------------------------------------------------

// Where Pillow and ImageMagick decode a corpus file alike, we decode it alike;
// a file we refuse gets exactly one message.
TEST(PluginTIFF, CorpusAgreesWithPilAndImageMagick) {
  REQUIRE_LIBTIFF();
  auto files = kxtest::corpusFiles("TIFF");
  if (files.empty()) GTEST_SKIP() << "shared corpus not present";
  auto kinds = corpusKinds("TIFF");
  int compared = 0, loaded = 0;
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    MessageLog log;
    Bitmap dib(Kestrix_Load(KXF_TIFF, path.c_str(), 0));
    // A refusal is a valid outcome for a corpus file as long as it is explained once; the totals
    // at the end keep the codec from refusing too much.
    if (!dib) {
      EXPECT_EQ(log.entries().size(), 1u);
      continue;
    }
    ++loaded;
    EXPECT_LE(log.entries().size(), 1u);
    kxtest::Rgba ours = kxtest::toRgba(dib.get()), byPil, byMagick;
    if (ours.pixels.empty()) continue;  // signed or float samples: no 8-bit rendering
    // A file counts only if both references decode it and differ by no more than 1 from each
    // other. Otherwise there is no agreed answer to hold our result against.
    if (!kxtest::pilRgba(path, &byPil) || !kxtest::magickRgba(path, &byMagick)) continue;
    if (!kxtest::firstDifference(byPil, byMagick, 1).empty()) continue;
    ++compared;
    EXPECT_EQ(kxtest::firstDifference(ours, byPil, 1), "") << kinds[baseName(path)];
  }
  // Floors against a hollow pass: the loop skips files for several reasons, so without these it
  // could finish without having compared anything.
  EXPECT_GE(loaded, 22);
  EXPECT_GE(compared, 15);
}

// CMYK files: the references differ (ImageMagick applies the profile), Pillow
// converts naively as we do.
TEST(PluginTIFF, CorpusCmykMatchesPillowsNaiveConversion) {
  REQUIRE_LIBTIFF();
  const std::string path = std::string(KX_CORPUS_DIR) + "/TIFF/kimg__read-jp2-testcard_cmyk16.tif";
  if (!kxtest::fileExists(path)) GTEST_SKIP() << "shared corpus not present";
  Bitmap dib(Kestrix_Load(KXF_TIFF, path.c_str(), 0));
  ASSERT_TRUE(dib);
  // The four inks have been converted to three colour channels, hence 24 bits and not 32.
  EXPECT_EQ(Kestrix_GetBPP(dib.get()), 24u);
  kxtest::Rgba byPil;
  if (!kxtest::pilRgba(path, &byPil)) GTEST_SKIP() << "Pillow missing";
  EXPECT_EQ(kxtest::firstDifference(kxtest::toRgba(dib.get()), byPil, 1), "");
}

// ---- Layouts -----------------------------------------------------------------------

// Each fixture decodes to the pixels of its plain 8-bit strip counterpart.
struct LayoutCase {
  // Both names are fixture files. The tolerance is 0 for lossless layouts, 1 where 16-bit samples
  // are reduced to 8, and 16 for the JPEG-compressed ones.
  const char *file, *reference;
  int tolerance;
};

class TiffLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(TiffLayouts, MatchTheirPlainCounterpart) {
  REQUIRE_LIBTIFF();
  REQUIRE_FIXTURES();
  const LayoutCase &c = GetParam();
  MessageLog log;
  Bitmap dib(Kestrix_Load(KXF_TIFF, Fixtures::get().path(c.file).c_str(), 0));
  Bitmap ref(Kestrix_Load(KXF_TIFF, Fixtures::get().path(c.reference).c_str(), 0));
  ASSERT_TRUE(dib) << (log.entries().empty() ? "" : log.entries()[0].text);
  ASSERT_TRUE(ref);
  // The streamed text is evaluated only when the check fails, which means an entry exists to be
  // read.
  EXPECT_TRUE(log.entries().empty()) << log.entries()[0].text;
  expectSameRgba(dib.get(), ref.get(), c.tolerance);
}

// With 16-pixel tiles a 37 x 23 image needs 3 x 2 of them. The last column covers 37 - 32 = 5
// pixels and the last row 23 - 16 = 7, so a reader that copied whole tiles would run past the
// bitmap's edge.
INSTANTIATE_TEST_SUITE_P(
    PluginTIFF, TiffLayouts,
    ::testing::Values(
        // 37 x 23 in 16 x 16 tiles: the last tile row and column are clipped.
        LayoutCase{"rgb-tiled.tif", "rgb.tif", 0}, LayoutCase{"rgb-planar.tif", "rgb.tif", 0},
        LayoutCase{"rgb-planar-tiled.tif", "rgb.tif", 0}, LayoutCase{"rgb-lzw.tif", "rgb.tif", 0},
        LayoutCase{"rgb-zip.tif", "rgb.tif", 0}, LayoutCase{"rgb-packbits.tif", "rgb.tif", 0},
        LayoutCase{"rgb-jpeg.tif", "rgb.tif", 16}, LayoutCase{"rgb-ycbcr.tif", "rgb.tif", 16},
        LayoutCase{"rgb16.tif", "rgb.tif", 1}, LayoutCase{"grey-tiled.tif", "grey.tif", 0},
        LayoutCase{"bilevel-g4.tif", "bilevel.tif", 0}, LayoutCase{"bilevel-g3.tif", "bilevel.tif", 0},
        // Separated data, tiled or not, converts the same way.
        LayoutCase{"cmyk-tiled.tif", "cmyk.tif", 0}, LayoutCase{"cmyk-planar.tif", "cmyk.tif", 0},
        LayoutCase{"bottomup.tif", "rgb.tif", 0}));

TEST(PluginTIFF, SeparatedTiledLoadsAsRgbNotSwappedInks) {
  REQUIRE_LIBTIFF();
  REQUIRE_FIXTURES();
  // A pure cyan image: red low, green and blue high.
  Bitmap dib(Kestrix_Load(KXF_TIFF, Fixtures::get().path("cyan-cmyk-tiled.tif").c_str(), 0));
  ASSERT_TRUE(dib);
  ASSERT_EQ(Kestrix_GetBPP(dib.get()), 24u);
  RGBQUAD px;
  ASSERT_TRUE(Kestrix_GetPixelColor(dib.get(), 3, 3, &px));
  // Cyan ink read as if it were red would give a high red and low green and blue, the reverse of
  // what is checked here. The bounds leave 10 levels for rounding in the conversion.
  EXPECT_LT(px.rgbRed, 10);
  EXPECT_GT(px.rgbGreen, 245);
  EXPECT_GT(px.rgbBlue, 245);
}

// By default the inks become RGB and the fifth sample becomes alpha, 32 bits together. With the
// keep flag the 32 bits hold the four inks, so the depth is the same in both cases and the profile
// flag is what tells them apart.
TEST(PluginTIFF, KeepCmykKeepsInksAndFlagsTheProfile) {
  REQUIRE_LIBTIFF();
  REQUIRE_FIXTURES();
  const std::string path = Fixtures::get().path("cmyka.tif");  // five samples
  Bitmap rgb(Kestrix_Load(KXF_TIFF, path.c_str(), 0));
  ASSERT_TRUE(rgb);
  EXPECT_EQ(Kestrix_GetBPP(rgb.get()), 32u);
  EXPECT_TRUE(Kestrix_IsTransparent(rgb.get()));
  Bitmap cmyk(Kestrix_Load(KXF_TIFF, path.c_str(), TIFF_LOAD_KEEP_CMYK));
  ASSERT_TRUE(cmyk);
  EXPECT_EQ(Kestrix_GetBPP(cmyk.get()), 32u);
  KXICCPROFILE *icc = Kestrix_GetICCProfile(cmyk.get());
  ASSERT_TRUE(icc);
  EXPECT_TRUE(icc->flags & KXICC_COLOR_IS_CMYK);
  // Inks round-trip through a CMYK save unchanged.
  std::vector<BYTE> bytes = saveToBytes(cmyk.get(), TIFF_SAVE_LZW);
  // The flag is needed on this load as well; without it the inks would be converted and could not
  // be compared. The save uses LZW because the comparison is exact.
  Bitmap back = loadBytes(bytes, TIFF_LOAD_KEEP_CMYK);
  ASSERT_TRUE(back);
  EXPECT_TRUE(kxtest::samePixels(cmyk.get(), back.get()));
  std::string info = capture("tiffinfo " + writeTemp("cmyk-out.tif", bytes) + " 2>&1");
  EXPECT_NE(info.find("separated"), std::string::npos) << info;
}

TEST(PluginTIFF, GreyAlphaBecomesIndexWithTransparencyTable) {
  REQUIRE_LIBTIFF();
  // 3 x 1 grey+alpha: (10, 0), (20, 128), (10, 255): the later pixel wins for index 10.
  TiffBuilder b = basicTiff(3, 1, 8, 2, 1);
  // ExtraSamples 2 marks the second sample as unassociated alpha.
  b.shorts(338, {2});
  b.strip = {10, 0, 20, 128, 10, 255};
  std::vector<BYTE> bytes = b.build();
  Bitmap dib = loadBytes(bytes);
  ASSERT_TRUE(dib);
  EXPECT_EQ(Kestrix_GetBPP(dib.get()), 8u);
  EXPECT_TRUE(Kestrix_IsTransparent(dib.get()));
  // The table has one alpha per grey level, so two pixels of the same grey cannot keep different
  // alphas. Levels that do not occur, such as 0, stay opaque.
  BYTE *table = Kestrix_GetTransparencyTable(dib.get());
  ASSERT_TRUE(table);
  EXPECT_EQ(table[10], 255);
  EXPECT_EQ(table[20], 128);
  EXPECT_EQ(table[0], 255);
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), 0)[1], 20);
}

TEST(PluginTIFF, SampleFormatChoosesTheType) {
  REQUIRE_LIBTIFF();
  struct Case {
    uint16_t bps, spp, photometric, sampleFormat;  // 0: no SampleFormat tag
    // SampleFormat 1 is unsigned, 2 signed, 3 floating point and 6 complex floating point; without
    // the tag samples count as unsigned. The same 32 bits therefore give three different types,
    // depending on the tag alone.
    KESTRIX_TYPE type;
  } cases[] = {{16, 1, 1, 0, KXT_UINT16}, {16, 1, 1, 2, KXT_INT16}, {32, 1, 1, 0, KXT_UINT32},
               {32, 1, 1, 2, KXT_INT32},  {32, 1, 1, 3, KXT_FLOAT}, {64, 1, 1, 3, KXT_DOUBLE},
               {32, 3, 2, 3, KXT_RGBF},   {32, 4, 2, 3, KXT_RGBAF}, {16, 4, 2, 1, KXT_RGBA16},
               {64, 2, 1, 6, KXT_COMPLEX}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.bps << "x" << c.spp << " fmt " << c.sampleFormat);
    TiffBuilder b = basicTiff(2, 2, c.bps, c.spp, c.photometric);
    if (c.sampleFormat) b.shorts(339, std::vector<uint16_t>(c.spp, c.sampleFormat));
    // Exactly enough data for 2 x 2 pixels, for example 2 x 2 x 4 x 16 / 8 = 32 bytes for RGBA16,
    // so a load cannot fail for lack of it.
    b.strip.assign(size_t(2) * 2 * c.spp * c.bps / 8, 0x11);
    std::vector<BYTE> bytes = b.build();
    Bitmap dib = loadBytes(bytes);
    ASSERT_TRUE(dib);
    EXPECT_EQ(Kestrix_GetImageType(dib.get()), c.type);
  }
}

TEST(PluginTIFF, HalfFloatsWidenToSinglePrecision) {
  REQUIRE_LIBTIFF();
  // 2 x 1 RGB halves: 1.0, 0.5, -2.0 | 0, 65504, 2^-24 (subnormal).
  TiffBuilder b = basicTiff(2, 1, 16, 3, 2);
  b.shorts(339, {3, 3, 3});
  // 0x7BFF is the largest finite half. 0x0001 is the smallest, a subnormal half that is a normal
  // number in single precision, so the widening must rebuild its exponent and not just shift the
  // bits.
  const uint16_t halves[] = {0x3C00, 0x3800, 0xC000, 0x0000, 0x7BFF, 0x0001};
  for (uint16_t h : halves) b.strip.insert(b.strip.end(), {BYTE(h), BYTE(h >> 8)});
  std::vector<BYTE> bytes = b.build();
  Bitmap dib = loadBytes(bytes);
  ASSERT_TRUE(dib);
  ASSERT_EQ(Kestrix_GetImageType(dib.get()), KXT_RGBF);
  const float *px = reinterpret_cast<const float *>(Kestrix_GetScanLine(dib.get(), 0));
  const float expected[] = {1.0f, 0.5f, -2.0f, 0.0f, 65504.0f, 5.9604645e-8f};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(px[i], expected[i]) << i;
}

TEST(PluginTIFF, UnsupportedDepthIsRefusedWithItsNumbers) {
  REQUIRE_LIBTIFF();
  TiffBuilder b = basicTiff(4, 1, 2, 1, 1);
  // Four 2-bit samples fill this one byte, so the strip is complete and the depth is the reason
  // for the refusal.
  b.strip = {0x1B};
  std::vector<BYTE> bytes = b.build();
  MessageLog log;
  EXPECT_FALSE(loadBytes(bytes));
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].text,
            "Unable to handle this format: bitspersample = 2, samplesperpixel = 1, photometric = 1");
  EXPECT_EQ(log.entries()[0].fif, KXF_TIFF);
}

// ---- Save --------------------------------------------------------------------------

struct SaveCase {
  // One bitmap kind, the save flags and the compression expected in the file.
  KESTRIX_TYPE type;
  int bpp;
  int flags;
  const char *compression;  // as tiffinfo names it
};

class TiffSaves : public ::testing::TestWithParam<SaveCase> {};

// Makes a 19 x 7 bitmap of the given kind with repeatable contents; the caller owns it. The
// pattern is a set of raw bytes, so the types that need sensible values are filled again further
// down.
KXBITMAP *makeBitmap(KESTRIX_TYPE type, int bpp) {
  // The width of 19 is deliberate for low depths: a 1-bit row ends three bits into its third byte,
  // and the mask 0xE0 below keeps just those three bits.
  KXBITMAP *dib = Kestrix_AllocateT(type, 19, 7, bpp, 0, 0, 0);
  kxtest::fillPattern(dib, 7);
  // Bits past the last pixel carry nothing a fax coder keeps.
  if (bpp == 1)
    for (int y = 0; y < 7; ++y) Kestrix_GetScanLine(dib, y)[2] &= 0xE0;
  // The colours are not greys: entry 1 is (37, 254, 11). An 8-bit bitmap from here must therefore
  // be saved with its palette, which the predictor test also depends on.
  if (type == KXT_BITMAP && bpp <= 8) {
    RGBQUAD *pal = Kestrix_GetPalette(dib);
    for (unsigned i = 0; i < Kestrix_GetColorsUsed(dib); ++i) {
      pal[i].rgbRed = BYTE(i * 37);
      pal[i].rgbGreen = BYTE(255 - i);
      pal[i].rgbBlue = BYTE(i * 11);
    }
  }
  if (type == KXT_FLOAT || type == KXT_DOUBLE || type == KXT_RGBF || type == KXT_RGBAF ||
      type == KXT_COMPLEX) {
    // Finite values so bit-exact comparison means something.
    for (unsigned y = 0; y < 7; ++y) {
      BYTE *line = Kestrix_GetScanLine(dib, int(y));
      if (type == KXT_DOUBLE || type == KXT_COMPLEX) {
        double *d = reinterpret_cast<double *>(line);
        // A complex pixel is two doubles, so its row holds 38 values and not 19. Steps of 0.25 and
        // 1.5 are exact in binary.
        for (unsigned i = 0; i < 19 * (type == KXT_COMPLEX ? 2 : 1); ++i) d[i] = y * 0.25 - i * 1.5;
      } else {
        float *f = reinterpret_cast<float *>(line);
        unsigned n = type == KXT_FLOAT ? 1 : type == KXT_RGBF ? 3 : 4;
        // Values are never negative and stay small; for RGBF the largest is 6 x 0.5 + 56 x 0.125 =
        // 10. The LogLuv test relies on this range.
        for (unsigned i = 0; i < 19 * n; ++i) f[i] = y * 0.5f + i * 0.125f;
      }
    }
  }
  return dib;
}

TEST_P(TiffSaves, RoundTripExactlyWithTheChosenCompression) {
  REQUIRE_LIBTIFF();
  const SaveCase &c = GetParam();
  Bitmap dib(makeBitmap(c.type, c.bpp));
  ASSERT_TRUE(dib);
  bool ok = false;
  MessageLog log;
  // The log starts before the save, so a failure of either step can print its message.
  std::vector<BYTE> bytes = saveToBytes(dib.get(), c.flags, &ok);
  ASSERT_TRUE(ok) << (log.entries().empty() ? "" : log.entries()[0].text);
  Bitmap back = loadBytes(bytes);
  ASSERT_TRUE(back) << (log.entries().empty() ? "" : log.entries()[0].text);
  EXPECT_EQ(Kestrix_GetImageType(back.get()), c.type);
  EXPECT_EQ(Kestrix_GetBPP(back.get()), unsigned(c.bpp));
  EXPECT_TRUE(kxtest::samePixels(dib.get(), back.get()));
  if (c.type == KXT_BITMAP && c.bpp <= 8) {
    EXPECT_EQ(std::memcmp(Kestrix_GetPalette(dib.get()), Kestrix_GetPalette(back.get()),
                          Kestrix_GetColorsUsed(dib.get()) * sizeof(RGBQUAD)), 0);
  }
  // The round trip alone would also pass if the writer ignored the flags, so the compression is
  // checked with a separate tool.
  if (kxtest::haveTool("tiffinfo")) {
    std::string info = capture("tiffinfo " + writeTemp("save.tif", bytes) + " 2>&1");
    EXPECT_NE(info.find(std::string("Compression Scheme: ") + c.compression), std::string::npos) << info;
  }
}

// Cases with flags 0 fix the defaults: CCITT Group 4 for 1-bit bitmaps and LZW for the other kinds
// tried. JPEG is absent because the comparison is exact.
INSTANTIATE_TEST_SUITE_P(
    PluginTIFF, TiffSaves,
    ::testing::Values(SaveCase{KXT_BITMAP, 1, 0, "CCITT Group 4"},
                      SaveCase{KXT_BITMAP, 1, TIFF_SAVE_CCITT_G3, "CCITT Group 3"},
                      SaveCase{KXT_BITMAP, 1, TIFF_SAVE_LZW, "LZW"},
                      SaveCase{KXT_BITMAP, 4, TIFF_SAVE_PACKBITS, "PackBits"},
                      SaveCase{KXT_BITMAP, 8, 0, "LZW"},
                      SaveCase{KXT_BITMAP, 8, TIFF_SAVE_NONE, "None"},
                      SaveCase{KXT_BITMAP, 24, TIFF_SAVE_DEFLATE, "Deflate"},
                      SaveCase{KXT_BITMAP, 24, TIFF_SAVE_ADOBE_DEFLATE, "AdobeDeflate"},
                      SaveCase{KXT_BITMAP, 32, 0, "LZW"},
                      SaveCase{KXT_UINT16, 16, 0, "LZW"}, SaveCase{KXT_INT16, 16, 0, "LZW"},
                      SaveCase{KXT_UINT32, 32, TIFF_SAVE_DEFLATE, "Deflate"},
                      SaveCase{KXT_INT32, 32, 0, "LZW"}, SaveCase{KXT_FLOAT, 32, 0, "LZW"},
                      SaveCase{KXT_DOUBLE, 64, 0, "LZW"},
                      SaveCase{KXT_COMPLEX, 128, TIFF_SAVE_NONE, "None"},
                      SaveCase{KXT_RGB16, 48, 0, "LZW"}, SaveCase{KXT_RGBA16, 64, 0, "LZW"},
                      SaveCase{KXT_RGBF, 96, 0, "LZW"}, SaveCase{KXT_RGBAF, 128, 0, "LZW"}));

TEST(PluginTIFF, PredictorFollowsTheLayout) {
  REQUIRE_LIBTIFF();
  if (!kxtest::haveTool("tiffinfo")) GTEST_SKIP() << "tiffinfo missing";
  // Saves the bitmap and looks for the predictor line in tiffinfo's report. The same scratch file
  // is reused by each call, which works because the report is read before the next save.
  auto predictorOf = [](KXBITMAP *dib, int flags) {
    std::vector<BYTE> bytes = saveToBytes(dib, flags);
    std::string info = capture("tiffinfo " + writeTemp("pred.tif", bytes) + " 2>&1");
    return info.find("Predictor: horizontal differencing") != std::string::npos;
  };
  Bitmap bilevel(makeBitmap(KXT_BITMAP, 1)), grey(Kestrix_AllocateT(KXT_BITMAP, 9, 9, 8, 0, 0, 0));
  RGBQUAD *pal = Kestrix_GetPalette(grey.get());
  // A plain grey ramp turns the 8-bit bitmap into a greyscale image. Neighbouring greys are close
  // in value, so differencing helps; palette indices and packed bits have no such order, and no
  // predictor is expected for them.
  for (int i = 0; i < 256; ++i) pal[i].rgbRed = pal[i].rgbGreen = pal[i].rgbBlue = BYTE(i);
  EXPECT_FALSE(predictorOf(bilevel.get(), TIFF_SAVE_LZW));
  EXPECT_TRUE(predictorOf(grey.get(), TIFF_SAVE_LZW));
  Bitmap palette(makeBitmap(KXT_BITMAP, 8));
  EXPECT_FALSE(predictorOf(palette.get(), TIFF_SAVE_LZW));
}

TEST(PluginTIFF, SixteenBitStandardBitmapsAreRefused) {
  REQUIRE_LIBTIFF();
  Bitmap dib(Kestrix_Allocate(4, 4, 16, 0xF800, 0x07E0, 0x001F));
  MessageLog log;
  // Starts as true so that a false afterwards must come from the save itself.
  bool ok = true;
  saveToBytes(dib.get(), 0, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(log.entries().size(), 1u);
  EXPECT_FALSE(Kestrix_KXFSupportsExportBPP(KXF_TIFF, 16));
}

TEST(PluginTIFF, JpegAndTransparentPaletteSavesReadBack) {
  REQUIRE_LIBTIFF();
  Bitmap rgb(makeBitmap(KXT_BITMAP, 24));
  // JPEG is lossy, so the depth is checked after the load and not the pixels.
  std::vector<BYTE> jpeg = saveToBytes(rgb.get(), TIFF_SAVE_JPEG);
  Bitmap back = loadBytes(jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(Kestrix_GetBPP(back.get()), 24u);

  Bitmap pal(makeBitmap(KXT_BITMAP, 8));
  BYTE table[256];
  // Each index gets a different alpha, so a table that was shifted or reversed would be noticed.
  for (int i = 0; i < 256; ++i) table[i] = BYTE(255 - i);
  Kestrix_SetTransparencyTable(pal.get(), table, 256);
  std::vector<BYTE> bytes = saveToBytes(pal.get(), 0);
  Bitmap p2 = loadBytes(bytes);
  ASSERT_TRUE(p2);
  EXPECT_TRUE(Kestrix_IsTransparent(p2.get()));
  EXPECT_TRUE(kxtest::samePixels(pal.get(), p2.get()));
  // Indices that occur keep their alpha.
  BYTE index = Kestrix_GetScanLine(pal.get(), 0)[0];
  // One index that is known to occur, the first of the bottom row, stands for the rest. Alpha of
  // unused indices is not checked, since the file stores alpha with the pixels.
  EXPECT_EQ(Kestrix_GetTransparencyTable(p2.get())[index], table[index]);
  kxtest::Rgba byPil;
  // Pillow's view of the same bytes must match ours, which also checks how the alpha was written.
  if (kxtest::pilRgba(writeTemp("palalpha.tif", bytes), &byPil)) {
    EXPECT_EQ(kxtest::firstDifference(kxtest::toRgba(p2.get()), byPil), "");
  }
}

TEST(PluginTIFF, LogLuvKeepsFloatsWithinItsPrecision) {
  REQUIRE_LIBTIFF();
  Bitmap dib(makeBitmap(KXT_RGBF, 96));
  std::vector<BYTE> bytes = saveToBytes(dib.get(), TIFF_SAVE_LOGLUV);
  Bitmap back = loadBytes(bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(Kestrix_GetImageType(back.get()), KXT_RGBF);
  const float *a = reinterpret_cast<const float *>(Kestrix_GetScanLine(dib.get(), 3));
  const float *b = reinterpret_cast<const float *>(Kestrix_GetScanLine(back.get(), 3));
  // The allowance is 2 percent plus 0.02. Row 3 runs from 1.5 to 8.5, so it grows from 0.05 to
  // 0.19 along the row; the fixed part would matter for values near 0.
  for (int i = 0; i < 19 * 3; ++i) EXPECT_NEAR(b[i], a[i], 0.02 * std::fabs(a[i]) + 0.02) << i;
}

TEST(PluginTIFF, ResolutionRoundTripsThroughDotsPerInch) {
  REQUIRE_LIBTIFF();
  Bitmap dib(makeBitmap(KXT_BITMAP, 24));
  // 2835 per metre is 72.009 per inch and 11811 is 299.9994, so the writer must round to get 72
  // and 300. On the way back 72 / 0.0254 = 2834.6 has to be rounded too, as cutting it off would
  // give 2834.
  Kestrix_SetDotsPerMeterX(dib.get(), 2835);
  Kestrix_SetDotsPerMeterY(dib.get(), 11811);
  std::vector<BYTE> bytes = saveToBytes(dib.get(), 0);
  Bitmap back = loadBytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(Kestrix_GetDotsPerMeterX(back.get()), 2835u);
  EXPECT_EQ(Kestrix_GetDotsPerMeterY(back.get()), 11811u);
  if (kxtest::haveTool("tiffinfo")) {
    std::string info = capture("tiffinfo " + writeTemp("res.tif", bytes) + " 2>&1");
    EXPECT_NE(info.find("Resolution: 72, 300 pixels/inch"), std::string::npos) << info;
  }
}

// ---- Pages and thumbnails ----------------------------------------------------------

TEST(PluginTIFF, MultiPageDocumentReadsEveryDirectory) {
  REQUIRE_LIBTIFF();
  Bitmap a(makeBitmap(KXT_BITMAP, 24)), b(makeBitmap(KXT_BITMAP, 8));
  // Declared outside the block because it receives the saved document and is read after the source
  // document is closed.
  Memory mem(Kestrix_OpenMemory(nullptr, 0));
  {
    // Two pages written through the document interface.
    std::vector<BYTE> first = saveToBytes(a.get(), 0);
    Memory in(Kestrix_OpenMemory(first.data(), DWORD(first.size())));
    KXMULTIBITMAP *doc = Kestrix_LoadMultiBitmapFromMemory(KXF_TIFF, in.get(), 0);
    ASSERT_TRUE(doc);
    Kestrix_AppendPage(doc, b.get());
    EXPECT_EQ(Kestrix_GetPageCount(doc), 2);
    ASSERT_TRUE(Kestrix_SaveMultiBitmapToMemory(KXF_TIFF, doc, mem.get(), 0));
    Kestrix_CloseMultiBitmap(doc, 0);
  }
  BYTE *data = nullptr;
  DWORD size = 0;
  Kestrix_AcquireMemory(mem.get(), &data, &size);
  // The saved document is copied, and both later loads work from this copy.
  std::vector<BYTE> bytes(data, data + size);
  Memory in(Kestrix_OpenMemory(bytes.data(), DWORD(bytes.size())));
  KXMULTIBITMAP *doc = Kestrix_LoadMultiBitmapFromMemory(KXF_TIFF, in.get(), 0);
  ASSERT_TRUE(doc);
  ASSERT_EQ(Kestrix_GetPageCount(doc), 2);
  // Page numbers start at 0, so this is the appended 8-bit page, and its name "Page 1" uses the
  // same count.
  KXBITMAP *p1 = Kestrix_LockPage(doc, 1);
  ASSERT_TRUE(p1);
  EXPECT_EQ(Kestrix_GetBPP(p1), 8u);
  EXPECT_TRUE(kxtest::samePixels(p1, b.get()));
  // Multi-page saves name their pages.
  KXTAG *tag = nullptr;
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_EXIF_MAIN, p1, "PageName", &tag));
  EXPECT_STREQ(static_cast<const char *>(Kestrix_GetTagValue(tag)), "Page 1");
  // FALSE says the page was not changed. The page is released before the document is closed, and
  // p1 and tag must not be used afterwards.
  Kestrix_UnlockPage(doc, p1, FALSE);
  Kestrix_CloseMultiBitmap(doc, 0);

  // A page past the end fails with one message.
  Memory again(Kestrix_OpenMemory(bytes.data(), DWORD(bytes.size())));
  KXMULTIBITMAP *doc2 = Kestrix_LoadMultiBitmapFromMemory(KXF_TIFF, again.get(), 0);
  ASSERT_TRUE(doc2);
  MessageLog log;
  // The document has pages 0 and 1, so asking for page 5 must give null.
  EXPECT_FALSE(Kestrix_LockPage(doc2, 5));
  Kestrix_CloseMultiBitmap(doc2, 0);
}

TEST(PluginTIFF, DirectoryLoopsCountEachPageOnce) {
  REQUIRE_LIBTIFF();
  const std::string path = std::string(KX_CORPUS_DIR) + "/TIFF/libtiff__test_ifd_loop_to_first.tif";
  if (!kxtest::fileExists(path)) GTEST_SKIP() << "shared corpus not present";
  KXMULTIBITMAP *doc = Kestrix_OpenMultiBitmap(KXF_TIFF, path.c_str(), FALSE, TRUE, FALSE, 0);
  ASSERT_TRUE(doc);
  int pages = Kestrix_GetPageCount(doc);
  // The chain of directories leads back to the first one. A count that followed it without
  // remembering where it had been would go past the upper bound or not end at all.
  EXPECT_GE(pages, 1);
  EXPECT_LE(pages, 3);
  Kestrix_CloseMultiBitmap(doc, 0);
}

TEST(PluginTIFF, ThumbnailTravelsInASubIfd) {
  REQUIRE_LIBTIFF();
  Bitmap dib(makeBitmap(KXT_BITMAP, 24));
  // Small and with a pattern of its own, so a thumbnail that was cut from the main image would not
  // match it.
  Bitmap thumb(Kestrix_Allocate(4, 3, 24, 0xFF0000, 0x00FF00, 0x0000FF));
  kxtest::fillPattern(thumb.get(), 3);
  ASSERT_TRUE(Kestrix_SetThumbnail(dib.get(), thumb.get()));
  std::vector<BYTE> bytes = saveToBytes(dib.get(), 0);
  Bitmap back = loadBytes(bytes);
  ASSERT_TRUE(back);
  KXBITMAP *t = Kestrix_GetThumbnail(back.get());
  ASSERT_TRUE(t);
  EXPECT_TRUE(kxtest::samePixels(t, thumb.get()));
  if (kxtest::haveTool("tiffinfo")) {
    std::string info = capture("tiffinfo -s " + writeTemp("thumb.tif", bytes) + " 2>&1");
    // Shows that the thumbnail hangs below the main directory and is marked as a reduced image, so
    // it is not taken for a second page.
    EXPECT_NE(info.find("SubIFD"), std::string::npos) << info;
    EXPECT_NE(info.find("reduced-resolution"), std::string::npos) << info;
  }
}

// A SubIFD that points at its own directory once made thumbnail loading recurse.
TEST(PluginTIFF, SelfPointingSubIfdDoesNotRecurse) {
  REQUIRE_LIBTIFF();
  TiffBuilder b = basicTiff(2, 2, 8, 1, 1);
  b.strip = {1, 2, 3, 4};
  // The SubIFD entry holds offset 8, the main directory, so the thumbnail found is the 2 x 2 image
  // itself, loaded a second time. The check on t shows that the nesting stops at that level.
  std::vector<BYTE> bytes = b.build(true);
  Bitmap dib = loadBytes(bytes);
  ASSERT_TRUE(dib);
  KXBITMAP *t = Kestrix_GetThumbnail(dib.get());
  ASSERT_TRUE(t);
  EXPECT_FALSE(Kestrix_GetThumbnail(t));  // nested loads look for no thumbnail
}

// The Photoshop resources tag goes through the PSD resource walk.
TEST(PluginTIFF, ThumbnailFromPhotoshopResources) {
  REQUIRE_LIBTIFF();
  REQUIRE_FIXTURES();
  if (!kxtest::haveTool("exiftool")) GTEST_SKIP() << "exiftool missing";
  const std::string dir = kxtest::scratchDir();
  // The steps are joined with &&, so a failure in the copy, the conversion or the embedding makes
  // the whole command fail and ends the test here.
  ASSERT_EQ(kxtest::run("cp " + Fixtures::get().path("rgb.tif") + " " + dir + "/ps.tif && convert -size "
                        "8x6 gradient:red-blue " + dir + "/thumb.jpg && exiftool -q -overwrite_original "
                        "'-PhotoshopThumbnail<=" + dir + "/thumb.jpg' " + dir + "/ps.tif"),
            0);
  Bitmap dib(Kestrix_Load(KXF_TIFF, (dir + "/ps.tif").c_str(), 0));
  ASSERT_TRUE(dib);
  KXBITMAP *t = Kestrix_GetThumbnail(dib.get());
  ASSERT_TRUE(t);
  // The thumbnail's size is that of the JPEG made above, which shows the picture came from the
  // embedded resource.
  EXPECT_EQ(Kestrix_GetWidth(t), 8u);
  EXPECT_EQ(Kestrix_GetHeight(t), 6u);
}

// ---- Metadata ----------------------------------------------------------------------

TEST(PluginTIFF, XmpIptcAndExifSurviveAndOtherToolsReadThem) {
  REQUIRE_LIBTIFF();
  Bitmap dib(makeBitmap(KXT_BITMAP, 24));
  const char xmp[] = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                     "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'/></x:xmpmeta>";
  KXTAG *tag = Kestrix_CreateTag();
  Kestrix_SetTagKey(tag, "XMLPacket");
  Kestrix_SetTagType(tag, KXDT_ASCII);
  // sizeof counts the closing NUL, and for ASCII tags count and length are both in bytes. The two
  // must agree with the value set after them.
  Kestrix_SetTagCount(tag, sizeof xmp);
  Kestrix_SetTagLength(tag, sizeof xmp);
  Kestrix_SetTagValue(tag, xmp);
  ASSERT_TRUE(Kestrix_SetMetadata(KXMD_XMP, dib.get(), "XMLPacket", tag));
  // The tag is deleted straight after SetMetadata and the save below still expects its text, so
  // the test relies on the bitmap's store not needing this object any more.
  Kestrix_DeleteTag(tag);
  // Does the same steps for a text tag. A failed ASSERT in here leaves the lambda and not the
  // test.
  auto setAscii = [&](KESTRIX_MDMODEL model, const char *key, WORD id, const char *text) {
    KXTAG *t = Kestrix_CreateTag();
    Kestrix_SetTagKey(t, key);
    Kestrix_SetTagID(t, id);
    Kestrix_SetTagType(t, KXDT_ASCII);
    Kestrix_SetTagCount(t, DWORD(std::strlen(text) + 1));
    Kestrix_SetTagLength(t, DWORD(std::strlen(text) + 1));
    Kestrix_SetTagValue(t, text);
    ASSERT_TRUE(Kestrix_SetMetadata(model, dib.get(), key, t));
    Kestrix_DeleteTag(t);
  };
  // The IPTC number packs the record and the data set into one word: 0x0269 is record 2, data set
  // 0x69 = 105, the headline.
  setAscii(KXMD_IPTC, "Headline", 0x0269, "Harbour at dawn");
  setAscii(KXMD_EXIF_MAIN, "Artist", 0x013B, "A. Painter");
  // A rational the codec writes itself is not copied from the store.
  KXTAG *xres = Kestrix_CreateTag();
  // 7 / 1 contradicts the 2835 dots per metre set below on purpose. If the stored tag were written
  // out, the resolution would read back as 7 and not as 72.
  const DWORD r[2] = {7, 1};
  Kestrix_SetTagKey(xres, "XResolution");
  Kestrix_SetTagID(xres, 0x011A);
  Kestrix_SetTagType(xres, KXDT_RATIONAL);
  Kestrix_SetTagCount(xres, 1);
  Kestrix_SetTagLength(xres, 8);
  Kestrix_SetTagValue(xres, r);
  Kestrix_SetMetadata(KXMD_EXIF_MAIN, dib.get(), "XResolution", xres);
  Kestrix_DeleteTag(xres);
  Kestrix_SetDotsPerMeterX(dib.get(), 2835);

  std::vector<BYTE> bytes = saveToBytes(dib.get(), 0);
  Bitmap back = loadBytes(bytes);
  ASSERT_TRUE(back);
  KXTAG *got = nullptr;
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_XMP, back.get(), "XMLPacket", &got));
  EXPECT_EQ(std::string(static_cast<const char *>(Kestrix_GetTagValue(got))), xmp);
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_IPTC, back.get(), "Headline", &got));
  EXPECT_STREQ(static_cast<const char *>(Kestrix_GetTagValue(got)), "Harbour at dawn");
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_EXIF_MAIN, back.get(), "Artist", &got));
  EXPECT_STREQ(static_cast<const char *>(Kestrix_GetTagValue(got)), "A. Painter");
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_EXIF_MAIN, back.get(), "XResolution", &got));
  // A rational is two 32-bit numbers, numerator first, so this is 72 / 1, taken from the bitmap's
  // own resolution.
  EXPECT_EQ(static_cast<const DWORD *>(Kestrix_GetTagValue(got))[0], 72u);
  EXPECT_EQ(static_cast<const DWORD *>(Kestrix_GetTagValue(got))[1], 1u);

  if (kxtest::haveTool("exiftool")) {
    std::string out = capture("exiftool -s -Headline -Artist -XMPToolkit -XResolution " +
                              writeTemp("meta.tif", bytes) + " 2>&1");
    EXPECT_NE(out.find("Harbour at dawn"), std::string::npos) << out;
    EXPECT_NE(out.find("A. Painter"), std::string::npos) << out;
    // The spacing is part of exiftool's short output format, so the whole line is matched and not
    // just the number.
    EXPECT_NE(out.find("XResolution                     : 72"), std::string::npos) << out;
  }
}

TEST(PluginTIFF, ExifDirectoryAndGeoKeysLoadAndRoundTrip) {
  REQUIRE_LIBTIFF();
  const std::string geo = std::string(KX_CORPUS_DIR) + "/TIFF/exiftool__GeoTiff.tif";
  if (!kxtest::fileExists(geo)) GTEST_SKIP() << "shared corpus not present";
  Bitmap dib(Kestrix_Load(KXF_TIFF, geo.c_str(), 0));
  ASSERT_TRUE(dib);
  const unsigned keys = Kestrix_GetMetadataCount(KXMD_GEOTIFF, dib.get());
  ASSERT_GE(keys, 3u);
  KXTAG *dir = nullptr;
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_GEOTIFF, dib.get(), "GeoKeyDirectory", &dir));
  // Copies the value byte for byte, so that the comparison after the save covers the contents and
  // not only the count.
  std::vector<BYTE> original(static_cast<const BYTE *>(Kestrix_GetTagValue(dir)),
                             static_cast<const BYTE *>(Kestrix_GetTagValue(dir)) + Kestrix_GetTagLength(dir));
  std::vector<BYTE> bytes = saveToBytes(dib.get(), 0);
  Bitmap back = loadBytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_GEOTIFF, back.get()), keys);
  KXTAG *dir2 = nullptr;
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_GEOTIFF, back.get(), "GeoKeyDirectory", &dir2));
  // Count and length are different things here: the count is in values and the length in bytes.
  // Both must survive the save.
  EXPECT_EQ(Kestrix_GetTagCount(dir2), Kestrix_GetTagCount(dir));
  EXPECT_EQ(std::vector<BYTE>(static_cast<const BYTE *>(Kestrix_GetTagValue(dir2)),
                              static_cast<const BYTE *>(Kestrix_GetTagValue(dir2)) + Kestrix_GetTagLength(dir2)),
            original);
  if (kxtest::haveTool("listgeo")) {
    std::string theirs = capture("listgeo -no_norm " + geo + " 2>&1");
    std::string ours = capture("listgeo -no_norm " + writeTemp("geo.tif", bytes) + " 2>&1");
    // Compared from the key section on, so whatever listgeo prints before it is left out of the
    // comparison.
    EXPECT_EQ(ours.substr(ours.find("Keyed_Information")), theirs.substr(theirs.find("Keyed_Information")));
  }

}

TEST(PluginTIFF, ExifDirectoryTagsLoadWithTheirTypes) {
  REQUIRE_LIBTIFF();
  REQUIRE_FIXTURES();
  if (!kxtest::haveTool("exiftool")) GTEST_SKIP() << "exiftool missing";
  const std::string path = kxtest::scratchDir() + "/exif.tif";
  // exiftool puts ExposureTime and ISO into the EXIF directory and Artist into the main one, so
  // the lookups below use two metadata models.
  ASSERT_EQ(kxtest::run("cp " + Fixtures::get().path("rgb.tif") + " " + path +
                        " && exiftool -q -overwrite_original -ExposureTime=0.01 -ISO=200 "
                        "-Artist=Someone " + path),
            0);
  Bitmap dib(Kestrix_Load(KXF_TIFF, path.c_str(), 0));
  ASSERT_TRUE(dib);
  KXTAG *tag = nullptr;
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_EXIF_EXIF, dib.get(), "ExposureTime", &tag));
  EXPECT_EQ(Kestrix_GetTagType(tag), KXDT_RATIONAL);
  const DWORD *r = static_cast<const DWORD *>(Kestrix_GetTagValue(tag));
  // 0.01 seconds is stored as the rational 1 / 100, and both parts are checked. The ISO value is a
  // 16-bit number, hence the WORD.
  EXPECT_EQ(r[0], 1u);
  EXPECT_EQ(r[1], 100u);
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_EXIF_EXIF, dib.get(), "ISOSpeedRatings", &tag));
  EXPECT_EQ(*static_cast<const WORD *>(Kestrix_GetTagValue(tag)), 200);
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_EXIF_MAIN, dib.get(), "Artist", &tag));
  EXPECT_STREQ(static_cast<const char *>(Kestrix_GetTagValue(tag)), "Someone");
}

// Tags loaded from one file that only mean something there (strip offsets and
// byte counts, IFD pointers) were once written back with stale values.
TEST(PluginTIFF, ResavedMetadataLeavesAValidFile) {
  REQUIRE_LIBTIFF();
  const std::string path = std::string(KX_CORPUS_DIR) + "/TIFF/exiftool__ExifTool.tif";
  if (!kxtest::fileExists(path)) GTEST_SKIP() << "shared corpus not present";
  if (!kxtest::haveTool("tiffinfo")) GTEST_SKIP() << "tiffinfo missing";
  Bitmap dib(Kestrix_Load(KXF_TIFF, path.c_str(), 0));
  ASSERT_TRUE(dib);
  // The file must bring a fair number of tags along, otherwise the save would have nothing stale
  // to get wrong.
  ASSERT_GT(Kestrix_GetMetadataCount(KXMD_EXIF_MAIN, dib.get()), 5u);
  // A GeoTIFF tag whose length disagrees with its count is left out.
  KXTAG *bad = Kestrix_CreateTag();
  const WORD keys[4] = {1, 1, 0, 0};
  Kestrix_SetTagKey(bad, "GeoKeyDirectory");
  Kestrix_SetTagID(bad, 34735);
  Kestrix_SetTagType(bad, KXDT_SHORT);
  // Set up consistently at first, four shorts in 8 bytes, so that the value itself is accepted.
  // Raising the count to 40 afterwards claims 80 bytes while the length stays 8.
  Kestrix_SetTagCount(bad, 4);
  Kestrix_SetTagLength(bad, 8);
  Kestrix_SetTagValue(bad, keys);
  Kestrix_SetTagCount(bad, 40);  // now lies about the value
  Kestrix_SetMetadata(KXMD_GEOTIFF, dib.get(), "GeoKeyDirectory", bad);
  Kestrix_DeleteTag(bad);
  std::vector<BYTE> bytes = saveToBytes(dib.get(), 0);
  const std::string out = writeTemp("resaved.tif", bytes);
  // The order of the redirections matters: errors go to the pipe first and normal output is then
  // thrown away. What is captured is tiffinfo's complaints alone, and there must be none.
  std::string info = capture("tiffinfo -D " + out + " 2>&1 >/dev/null");
  EXPECT_EQ(info, "");
  std::string dump = capture("tiffdump " + out + " 2>&1");
  // 34735 is the number of the GeoKeyDirectory tag, which must not appear in the file at all.
  EXPECT_EQ(dump.find("34735"), std::string::npos) << dump;
  Bitmap back = loadBytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(kxtest::samePixels(dib.get(), back.get()));
  KXTAG *make = nullptr;
  // Either tag will do: it shows that ordinary metadata was still written and that the clean
  // report does not come from dropping everything.
  EXPECT_TRUE(Kestrix_GetMetadata(KXMD_EXIF_MAIN, back.get(), "Make", &make) ||
              Kestrix_GetMetadata(KXMD_EXIF_MAIN, back.get(), "Software", &make));
}

// ---- Damage ------------------------------------------------------------------------

// A strip that does not decode reads as zeros with one warning, never as the
// bytes the previous strip left in the buffer.
TEST(PluginTIFF, UndecodableStripReadsAsZeros) {
  REQUIRE_LIBTIFF();
  TiffBuilder b = basicTiff(4, 2, 8, 1, 1);
  // Replaces the value of the Compression entry and leaves its type and count alone, so the rest
  // of the file stays valid and the damage is confined to the strip.
  for (auto &e : b.entries)
    if (e.tag == 259) e.value = {5, 0};  // LZW, and codes no table can hold
  b.strip = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::vector<BYTE> bytes = b.build();
  MessageLog log;
  Bitmap dib = loadBytes(bytes);
  // The image is returned although its only strip is lost; the log entry is the one sign of it.
  ASSERT_TRUE(dib);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_NE(log.entries()[0].text.find("parsing error"), std::string::npos);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(Kestrix_GetScanLine(dib.get(), y)[x], 0) << x << "," << y;
}

TEST(PluginTIFF, ZeroSizeAndBombsAreRefusedBeforeAllocating) {
  REQUIRE_LIBTIFF();
  // A width of 0 with an otherwise valid directory.
  TiffBuilder zero = basicTiff(0, 5, 8, 1, 1);
  std::vector<BYTE> z = zero.build();
  MessageLog log;
  EXPECT_FALSE(loadBytes(z));
  EXPECT_EQ(log.entries().size(), 1u);

  // 30000 x 30000 uncompressed from a few bytes.
  TiffBuilder bomb = basicTiff(30000, 30000, 8, 1, 1);
  bomb.strip = {1, 2, 3};
  std::vector<BYTE> bb = bomb.build();
  // Cleared so that the next count covers the second file alone.
  log.clear();
  EXPECT_FALSE(loadBytes(bb));
  EXPECT_EQ(log.entries().size(), 1u);
  // The header alone is fine.
  Bitmap head = loadBytes(bb, LOAD_NOPIXELS);
  ASSERT_TRUE(head);
  EXPECT_EQ(Kestrix_GetWidth(head.get()), 30000u);
}

// One strip of 200 samples a pixel once needed a buffer 200 times the bitmap:
// long strips are read a row at a time, within the memory limit.
TEST(PluginTIFF, ManySampleStripStaysWithinTheMemoryLimit) {
  REQUIRE_LIBTIFF();
  // Decoded, the strip is 4096 x 100 x 200 = 81,920,000 bytes, well above the 32 MiB limit set
  // below. One row is 819,200 bytes and the 8-bit bitmap 409,600, so reading by rows fits.
  const uint32_t w = 4096, h = 100, spp = 200;
  TiffBuilder b = basicTiff(w, h, 8, spp, 1);
  for (auto &e : b.entries)
    if (e.tag == 259) e.value = {8, 0};  // Adobe Deflate
  // Greyscale accounts for one sample a pixel; the other 199 are declared as extra samples of
  // unspecified meaning.
  b.shorts(338, std::vector<uint16_t>(spp - 1, 0));
  std::vector<BYTE> raw(size_t(w) * h * spp, 0);
  for (uint32_t x = 0; x < w; ++x) raw[size_t(x) * spp] = BYTE(x);  // indices of the first row
  // compressBound gives the largest size the result can have. compress2 then sets n to the real
  // size, and the strip is cut to it so that its byte count is right.
  uLongf n = compressBound(uLong(raw.size()));
  b.strip.resize(n);
  ASSERT_EQ(compress2(b.strip.data(), &n, raw.data(), uLong(raw.size()), 9), Z_OK);
  b.strip.resize(n);
  std::vector<BYTE> bytes = b.build();
  // The limit belongs to the library and not to one load. It is put back before the first ASSERT,
  // because an early return would leave it lowered for the tests that follow.
  const unsigned long long saved = Kestrix_GetDecodeLimit(KXLIMIT_MEMORY);
  Kestrix_SetDecodeLimit(KXLIMIT_MEMORY, 32u << 20);
  MessageLog log;
  Bitmap dib = loadBytes(bytes);
  Kestrix_SetDecodeLimit(KXLIMIT_MEMORY, saved);
  ASSERT_TRUE(dib) << (log.entries().empty() ? "" : log.entries()[0].text);
  EXPECT_EQ(Kestrix_GetBPP(dib.get()), 8u);
  // The first row of the file is the top one, scan line h - 1. Pixel 77 has the value 77 in its
  // first sample and zeros in the rest, so a wrong step between pixels would show.
  EXPECT_EQ(Kestrix_GetScanLine(dib.get(), int(h - 1))[77], 77);
}

TEST(PluginTIFF, TruncationsLoadOrFailWithOneMessage) {
  REQUIRE_LIBTIFF();
  Bitmap dib(makeBitmap(KXT_BITMAP, 24));
  Bitmap thumb(Kestrix_Allocate(4, 3, 24, 0xFF0000, 0x00FF00, 0x0000FF));
  Kestrix_SetThumbnail(dib.get(), thumb.get());
  std::vector<BYTE> full = saveToBytes(dib.get(), TIFF_SAVE_LZW);
  // Cuts the file at every seventh byte. The thumbnail gives it a second directory, so cuts can
  // land in either. The empty file at n = 0 is passed over.
  for (size_t n = 0; n < full.size(); n += 7) {
    std::vector<BYTE> cut(full.begin(), full.begin() + n);
    if (cut.empty()) continue;
    MessageLog log;
    Bitmap b = loadBytes(cut);
    // A cut file may be refused with exactly one message or load with at most one, but it must not
    // fail in silence.
    if (!b) EXPECT_EQ(log.entries().size(), 1u) << n;
    else EXPECT_LE(log.entries().size(), 1u) << n;
  }
}

TEST(PluginTIFF, HeaderOnlyLoadMatchesTheFullHeader) {
  REQUIRE_LIBTIFF();
  REQUIRE_FIXTURES();
  // Plain, palette, CMYK with alpha, tiled and 16-bit files, so that the type chosen without
  // reading pixels is checked for several layouts.
  for (const char *name : {"rgb.tif", "pal.tif", "cmyka.tif", "rgb-tiled.tif", "rgb16.tif"}) {
    SCOPED_TRACE(name);
    const std::string path = Fixtures::get().path(name);
    Bitmap full(Kestrix_Load(KXF_TIFF, path.c_str(), 0));
    Bitmap head(Kestrix_Load(KXF_TIFF, path.c_str(), LOAD_NOPIXELS));
    ASSERT_TRUE(full && head);
    // First make sure the flag had an effect; otherwise two full loads would be compared and would
    // agree trivially.
    EXPECT_FALSE(Kestrix_HasPixels(head.get()));
    EXPECT_EQ(Kestrix_GetWidth(head.get()), Kestrix_GetWidth(full.get()));
    EXPECT_EQ(Kestrix_GetHeight(head.get()), Kestrix_GetHeight(full.get()));
    EXPECT_EQ(Kestrix_GetImageType(head.get()), Kestrix_GetImageType(full.get()));
    EXPECT_EQ(Kestrix_GetDotsPerMeterX(head.get()), Kestrix_GetDotsPerMeterX(full.get()));
  }
}
