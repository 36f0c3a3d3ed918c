// The contract every codec meets, over every registered format: the fixtures
// of tests/data/manifest.csv load alike through a file, caller callbacks and
// memory, with the recorded header and pixels; header-only loads equal the
// full header; every cut of a fixture fails with one message or loads; the
// bad/ sets fail with one message, the regression/ sets never crash; what the
// capability queries claim, save and load do; and real files that PIL and
// ImageMagick decode alike decode the same here.
#include "Kestrix.h"

#include "support/Rgba.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kxtest::Bitmap;
using kxtest::Memory;
using kxtest::MessageLog;
using Bytes = std::vector<BYTE>;

// Where a format's defaults do not fit the comparison. Formats without a row
// load with flags 0, save losslessly a 23x9 picture, and may send one warning
// on a load that succeeds.
struct FormatRule {
  KESTRIX_FORMAT fif;
  int loadFlags;      // for fixtures and real files
  int saveTolerance;  // per 8-bit sample (floats: per cent) after a round trip
  bool mayWarn;       // a successful load may send one message
  unsigned side;      // saves a square picture of this side; 0: 23x9
};
const FormatRule kRules[] = {
    {KXF_BMP, 0, 0, false, 0},                        // never warns
    {KXF_PNG, PNG_LOAD_IGNORE_GAMMA, 0, true, 0},     // the references leave gAMA alone
    {KXF_JPEG, JPEG_LOAD_ACCURATE_DCT, 64, true, 0},  // and use the accurate DCT
    {KXF_ICO, 0, 0, true, 16},                        // icons are square, 16 to 256
    {KXF_TARGA, 0, 0, true, 0},  // RLE packets past the last pixel: the picture, and a message
    {KXF_HDR, 0, 1, true, 0},    // RGBE: 8-bit mantissas
    {KXF_TIFF, 0, 0, true, 0},   // damaged strips load with a warning
    {KXF_PSD, 0, 0, true, 0},    // non-zero reserved header bytes warn
};

FormatRule ruleFor(KESTRIX_FORMAT fif) {
  for (const FormatRule &r : kRules)
    if (r.fif == fif) return r;
  return {fif, 0, 0, true, 0};
}

std::string lower(std::string s) {
  for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// tests/data/<dir>/ belongs to the format of that name.
KESTRIX_FORMAT formatOfDir(const std::string &dir) { return Kestrix_GetKXFFromFormat(dir.c_str()); }

std::string dataDir(KESTRIX_FORMAT fif) {
  return std::string(KX_TEST_DATA_DIR) + "/" + lower(Kestrix_GetFormatFromKXF(fif));
}

std::vector<std::string> filesIn(const std::string &dir) {
  std::vector<std::string> files;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// ---- Three ways in -----------------------------------------------------------------------

unsigned fileRead(void *buf, unsigned size, unsigned count, void *h) {
  return unsigned(std::fread(buf, size, count, static_cast<FILE *>(h)));
}
unsigned fileWrite(void *buf, unsigned size, unsigned count, void *h) {
  return unsigned(std::fwrite(buf, size, count, static_cast<FILE *>(h)));
}
int fileSeek(void *h, long off, int origin) {
  return std::fseek(static_cast<FILE *>(h), off, origin);
}
long fileTell(void *h) { return std::ftell(static_cast<FILE *>(h)); }

enum class Via { File, Callbacks, Memory };
const Via kAllWays[] = {Via::File, Via::Callbacks, Via::Memory};
const char *nameOf(Via v) {
  return v == Via::File ? "file" : v == Via::Callbacks ? "callbacks" : "memory";
}

Bitmap loadBytes(KESTRIX_FORMAT fif, const Bytes &bytes, int flags) {
  Memory mem(Kestrix_OpenMemory(const_cast<BYTE *>(bytes.data()), DWORD(bytes.size())));
  return Bitmap(Kestrix_LoadFromMemory(fif, mem.get(), flags));
}

Bitmap loadVia(Via via, KESTRIX_FORMAT fif, const std::string &path, int flags) {
  if (via == Via::File) return Bitmap(Kestrix_Load(fif, path.c_str(), flags));
  if (via == Via::Memory) return loadBytes(fif, kxtest::readFile(path), flags);
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  KestrixIO io = {fileRead, fileWrite, fileSeek, fileTell};
  Bitmap dib(Kestrix_LoadFromHandle(fif, &io, f, flags));
  std::fclose(f);
  return dib;
}

// FNV-1a 64 over top-down RGBA8, as scripts/make_contract_fixtures.py hashes.
std::string pixelHash(const kxtest::Rgba &rgba) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (BYTE b : rgba.pixels) h = (h ^ b) * 0x100000001B3ull;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

bool sameHeader(KXBITMAP *a, KXBITMAP *b) {
  if (std::memcmp(Kestrix_GetInfoHeader(a), Kestrix_GetInfoHeader(b), sizeof(BITMAPINFOHEADER)) !=
          0 ||
      Kestrix_GetImageType(a) != Kestrix_GetImageType(b) ||
      Kestrix_GetRedMask(a) != Kestrix_GetRedMask(b) ||
      Kestrix_GetGreenMask(a) != Kestrix_GetGreenMask(b) ||
      Kestrix_GetBlueMask(a) != Kestrix_GetBlueMask(b))
    return false;
  unsigned colours = Kestrix_GetColorsUsed(a);
  return colours == 0 ||
         std::memcmp(Kestrix_GetPalette(a), Kestrix_GetPalette(b), colours * sizeof(RGBQUAD)) == 0;
}

// A failure is one message (from the codec, or from one it hands data to);
// a load, none or, where the format may warn, one.
std::string outcomeFault(KESTRIX_FORMAT fif, const Bitmap &dib, const MessageLog &log) {
  if (!dib && log.entries().size() != 1)
    return "refused with " + std::to_string(log.entries().size()) + " messages";
  if (dib && log.entries().size() > (ruleFor(fif).mayWarn ? 1u : 0u))
    return "loaded with " + std::to_string(log.entries().size()) +
           " messages: " + log.entries()[0].text;
  for (const auto &e : log.entries())
    if (e.fif < 0 || e.fif >= Kestrix_GetKXFCount()) return "message without a format: " + e.text;
  if (dib && Kestrix_HasPixels(dib.get()) && Kestrix_GetLine(dib.get()) &&
      !Kestrix_GetScanLine(dib.get(), int(Kestrix_GetHeight(dib.get())) - 1))
    return "loaded without rows";
  return "";
}

// ---- Manifest fixtures ---------------------------------------------------------------------

struct Fixture {
  std::string file;  // relative to tests/data
  unsigned width, height, bpp;
  std::string type, hash;
};

std::vector<Fixture> readManifest() {
  std::vector<Fixture> rows;
  std::ifstream in(std::string(KX_TEST_DATA_DIR) + "/manifest.csv");
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Fixture f;
    std::string w, h, bpp;
    if (std::getline(fields, f.file, ',') && std::getline(fields, w, ',') &&
        std::getline(fields, h, ',') && std::getline(fields, bpp, ',') &&
        std::getline(fields, f.type, ',') && std::getline(fields, f.hash)) {
      f.width = unsigned(std::stoul(w));
      f.height = unsigned(std::stoul(h));
      f.bpp = unsigned(std::stoul(bpp));
      rows.push_back(f);
    }
  }
  return rows;
}

const char *const kTypeNames[] = {"UNKNOWN", "BITMAP", "UINT16", "INT16",   "UINT32",
                                  "INT32",   "FLOAT",  "DOUBLE", "COMPLEX", "RGB16",
                                  "RGBA16",  "RGBF",   "RGBAF"};

std::string typeName(KESTRIX_TYPE t) {
  return t >= 0 && t <= KXT_RGBAF ? kTypeNames[t] : "type " + std::to_string(t);
}

class ManifestFixture : public ::testing::TestWithParam<Fixture> {
 protected:
  void SetUp() override {
    const std::string &file = GetParam().file;
    fif_ = formatOfDir(file.substr(0, file.find('/')));
    ASSERT_NE(fif_, KXF_UNKNOWN) << "no format named by the directory of " << file;
    if (!Kestrix_KXFSupportsReading(fif_))
      GTEST_SKIP() << Kestrix_GetFormatFromKXF(fif_) << " is not built";
    path_ = std::string(KX_TEST_DATA_DIR) + "/" + file;
    flags_ = ruleFor(fif_).loadFlags;
  }
  KESTRIX_FORMAT fif_ = KXF_UNKNOWN;
  std::string path_;
  int flags_ = 0;
};

TEST_P(ManifestFixture, LoadsAsRecordedThroughFileCallbacksAndMemory) {
  const Fixture &f = GetParam();
  Bitmap first;
  for (Via via : kAllWays) {
    MessageLog log;
    Bitmap dib = loadVia(via, fif_, path_, flags_);
    ASSERT_TRUE(dib) << nameOf(via) << ": " << (log.entries().empty() ? "" : log.entries()[0].text);
    EXPECT_TRUE(log.entries().empty()) << nameOf(via) << ": " << log.entries()[0].text;
    EXPECT_EQ(Kestrix_GetWidth(dib.get()), f.width) << nameOf(via);
    EXPECT_EQ(Kestrix_GetHeight(dib.get()), f.height) << nameOf(via);
    EXPECT_EQ(Kestrix_GetBPP(dib.get()), f.bpp) << nameOf(via);
    EXPECT_EQ(typeName(Kestrix_GetImageType(dib.get())), f.type) << nameOf(via);
    EXPECT_EQ(pixelHash(kxtest::toRgba(dib.get())), f.hash) << nameOf(via);
    if (!first) {
      first = std::move(dib);
    } else {
      EXPECT_TRUE(kxtest::samePixels(first.get(), dib.get())) << nameOf(via);
      EXPECT_TRUE(sameHeader(first.get(), dib.get())) << nameOf(via);
    }
  }
}

TEST_P(ManifestFixture, HeaderOnlyLoadEqualsTheFullHeader) {
  Bitmap full = loadVia(Via::Memory, fif_, path_, flags_);
  ASSERT_TRUE(full);
  MessageLog log;
  Bitmap head = loadVia(Via::Memory, fif_, path_, flags_ | LOAD_NOPIXELS);
  ASSERT_TRUE(head);
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(Kestrix_HasPixels(head.get()) == FALSE, Kestrix_KXFSupportsNoPixels(fif_) == TRUE);
  EXPECT_TRUE(sameHeader(full.get(), head.get()));
  EXPECT_EQ(Kestrix_GetTransparencyCount(full.get()), Kestrix_GetTransparencyCount(head.get()));
}

// Every prefix: a refusal with one message, or a bitmap with every row.
TEST_P(ManifestFixture, EveryCutFailsWithOneMessageOrLoads) {
  const Bytes whole = kxtest::readFile(path_);
  ASSERT_FALSE(whole.empty());
  const size_t step = std::max<size_t>(1, whole.size() / 400);
  for (size_t len = 0; len < whole.size(); len += step) {
    for (int flags : {flags_, flags_ | LOAD_NOPIXELS}) {
      MessageLog log;
      Bitmap dib = loadBytes(fif_, Bytes(whole.begin(), whole.begin() + long(len)), flags);
      EXPECT_EQ(outcomeFault(fif_, dib, log), "") << "cut at " << len << ", flags " << flags;
    }
  }
}

std::string fixtureName(const ::testing::TestParamInfo<Fixture> &info) {
  std::string n = info.param.file;
  for (char &c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Manifest, ManifestFixture, ::testing::ValuesIn(readManifest()),
                         fixtureName);

// The manifest lists every fixture file, and every row names a file.
TEST(Manifest, ListsEveryFixtureFile) {
  const std::vector<Fixture> rows = readManifest();
  ASSERT_FALSE(rows.empty()) << "tests/data/manifest.csv missing or empty";
  std::vector<std::string> listed;
  for (const Fixture &f : rows) {
    EXPECT_TRUE(kxtest::fileExists(std::string(KX_TEST_DATA_DIR) + "/" + f.file)) << f.file;
    listed.push_back(std::string(KX_TEST_DATA_DIR) + "/" + f.file);
  }
  for (int fif = 0; fif < Kestrix_GetKXFCount(); ++fif) {
    for (const std::string &path : filesIn(dataDir(fif))) {
      const std::string ext = lower(path.substr(path.find_last_of('.') + 1));
      if (Kestrix_GetKXFFromFilename(path.c_str()) != fif && ext != "bin")
        continue;  // READMEs, scripts
      EXPECT_NE(std::find(listed.begin(), listed.end(), path), listed.end())
          << path << " is not in the manifest";
    }
  }
}

// ---- Per codec -----------------------------------------------------------------------------

std::vector<KESTRIX_FORMAT> allFormats() {
  std::vector<KESTRIX_FORMAT> ids;
  for (int fif = 0; fif < Kestrix_GetKXFCount() && fif <= KXF_RAW; ++fif) ids.push_back(fif);
  return ids;
}

std::string formatName(const ::testing::TestParamInfo<KESTRIX_FORMAT> &info) {
  return Kestrix_GetFormatFromKXF(info.param);
}

class Codec : public ::testing::TestWithParam<KESTRIX_FORMAT> {
 protected:
  KESTRIX_FORMAT fif() const { return GetParam(); }
};

TEST_P(Codec, BadFilesFailWithOneMessage) {
  const std::vector<std::string> files = filesIn(dataDir(fif()) + "/bad");
  if (files.empty()) GTEST_SKIP() << "no bad/ set";
  if (!Kestrix_KXFSupportsReading(fif())) GTEST_SKIP() << "not built";
  for (const std::string &path : files) {
    for (int flags : {ruleFor(fif()).loadFlags, ruleFor(fif()).loadFlags | LOAD_NOPIXELS}) {
      MessageLog log;
      Bitmap dib = loadVia(Via::Memory, fif(), path, flags);
      EXPECT_FALSE(dib) << path << ", flags " << flags;
      ASSERT_EQ(log.entries().size(), 1u) << path << ", flags " << flags;
      EXPECT_EQ(log.entries()[0].fif, fif()) << path;
      EXPECT_FALSE(log.entries()[0].text.empty()) << path;
    }
  }
}

TEST_P(Codec, RegressionFilesNeverCrash) {
  const std::vector<std::string> files = filesIn(dataDir(fif()) + "/regression");
  if (files.empty()) GTEST_SKIP() << "no regression/ set";
  for (const std::string &path : files) {
    for (int flags : {ruleFor(fif()).loadFlags, ruleFor(fif()).loadFlags | LOAD_NOPIXELS}) {
      MessageLog log;
      Bitmap dib = loadVia(Via::Memory, fif(), path, flags);
      if (Kestrix_KXFSupportsReading(fif())) {
        EXPECT_EQ(outcomeFault(fif(), dib, log), "") << path << ", flags " << flags;
      }
    }
  }
}

// ---- Capabilities against save and load ---------------------------------------------------

struct Layout {
  KESTRIX_TYPE type;
  int bpp;
  unsigned masks[3];
};

const Layout kLayouts[] = {
    {KXT_BITMAP, 1, {}},
    {KXT_BITMAP, 4, {}},
    {KXT_BITMAP, 8, {}},
    {KXT_BITMAP, 16, {KX16BIT_555_RED_MASK, KX16BIT_555_GREEN_MASK, KX16BIT_555_BLUE_MASK}},
    {KXT_BITMAP, 24, {0xFF0000, 0x00FF00, 0x0000FF}},
    {KXT_BITMAP, 32, {0xFF0000, 0x00FF00, 0x0000FF}},
    {KXT_UINT16, 16, {}},
    {KXT_INT16, 16, {}},
    {KXT_UINT32, 32, {}},
    {KXT_INT32, 32, {}},
    {KXT_FLOAT, 32, {}},
    {KXT_DOUBLE, 64, {}},
    {KXT_COMPLEX, 128, {}},
    {KXT_RGB16, 48, {}},
    {KXT_RGBA16, 64, {}},
    {KXT_RGBF, 96, {}},
    {KXT_RGBAF, 128, {}},
};

bool isFloating(KESTRIX_TYPE t) {
  return t == KXT_FLOAT || t == KXT_RGBF || t == KXT_RGBAF || t == KXT_DOUBLE || t == KXT_COMPLEX;
}

// Pixels every format can carry: a grey ramp palette, floating samples in [0, 1];
// noise for lossless formats, where a swapped byte shows, smooth ramps for lossy ones.
Bitmap samplePicture(const Layout &l, const FormatRule &rule) {
  const unsigned w = rule.side ? rule.side : 23, h = rule.side ? rule.side : 9;
  Bitmap dib(Kestrix_AllocateT(l.type, int(w), int(h), l.bpp, l.masks[0], l.masks[1], l.masks[2]));
  if (!dib) return dib;
  kxtest::fillPattern(dib.get(), unsigned(l.type * 100 + l.bpp));
  const unsigned line = Kestrix_GetLine(dib.get());
  for (unsigned y = 0; y < h; ++y) {
    BYTE *row = Kestrix_GetScanLine(dib.get(), int(y));
    if (isFloating(l.type)) {
      const bool wide = l.type == KXT_DOUBLE || l.type == KXT_COMPLEX;
      for (unsigned i = 0; i < line / (wide ? 8 : 4); ++i) {
        double v = double((i * 7 + y * 13) % 101) / 100.0;
        float f = float(v);
        std::memcpy(row + i * (wide ? 8 : 4),
                    wide ? static_cast<void *>(&v) : static_cast<void *>(&f), wide ? 8 : 4);
      }
    } else if (rule.saveTolerance > 0) {
      const unsigned bytesPerPixel = std::max(1, l.bpp / 8);
      for (unsigned i = 0; i < line; ++i)
        row[i] = BYTE((i / bytesPerPixel) * 8 + y * 6 + (i % bytesPerPixel) * 3);
    }
    // Bits past the last pixel are no pixels: formats need not keep them.
    if (const unsigned used = (w * unsigned(l.bpp)) % 8) row[line - 1] &= BYTE(0xFF00 >> used);
  }
  if (RGBQUAD *pal = Kestrix_GetPalette(dib.get())) {
    unsigned n = Kestrix_GetColorsUsed(dib.get());
    for (unsigned i = 0; i < n; ++i) {
      BYTE v = BYTE(255 * i / (n - 1));
      pal[i] = {v, v, v, 0};
    }
  }
  return dib;
}

// Standard bitmaps compare as colours (a format may store a palette or masks
// its own way), floating ones sample by sample, other types byte by byte.
std::string pixelDifference(KXBITMAP *src, KXBITMAP *back, int tolerance) {
  const KESTRIX_TYPE type = Kestrix_GetImageType(src);
  if (type == KXT_BITMAP)
    return kxtest::firstDifference(kxtest::toRgba(back), kxtest::toRgba(src), tolerance);
  if (type == KXT_FLOAT || type == KXT_RGBF || type == KXT_RGBAF) {
    // Shared-exponent formats keep each sample to a fraction of its pixel's largest.
    if (Kestrix_GetLine(src) != Kestrix_GetLine(back)) return "other row size";
    const unsigned channels = Kestrix_GetBPP(src) / 32;
    for (unsigned y = 0; y < Kestrix_GetHeight(src); ++y) {
      const BYTE *a = Kestrix_GetScanLine(src, int(y)), *b = Kestrix_GetScanLine(back, int(y));
      for (unsigned x = 0; x < Kestrix_GetWidth(src); ++x) {
        float fa[4], fb[4], scale = 0;
        std::memcpy(fa, a + 4 * channels * x, 4 * channels);
        std::memcpy(fb, b + 4 * channels * x, 4 * channels);
        for (unsigned c = 0; c < channels; ++c) scale = std::max(scale, std::fabs(fa[c]));
        for (unsigned c = 0; c < channels; ++c) {
          if (!(std::fabs(fa[c] - fb[c]) <= 0.01f * float(tolerance) * scale))
            return "pixel (" + std::to_string(x) + "," + std::to_string(y) + ") channel " +
                   std::to_string(c) + ": " + std::to_string(fa[c]) + " vs " +
                   std::to_string(fb[c]);
        }
      }
    }
    return "";
  }
  return kxtest::samePixels(src, back) ? "" : "pixels differ";
}

Bytes saveToBytes(KESTRIX_FORMAT fif, KXBITMAP *dib, BOOL *ok) {
  Memory mem(Kestrix_OpenMemory(nullptr, 0));
  *ok = Kestrix_SaveToMemory(fif, dib, mem.get(), 0);
  BYTE *data = nullptr;
  DWORD size = 0;
  Kestrix_AcquireMemory(mem.get(), &data, &size);
  return Bytes(data, data + size);
}

std::string layoutName(const Layout &l) { return typeName(l.type) + "/" + std::to_string(l.bpp); }

// What the queries claim is what save does; a claimed layout comes back
// from load as it went in (within the format's loss).
TEST_P(Codec, ExportClaimsMatchWhatSaveAndLoadDo) {
  if (!Kestrix_KXFSupportsWriting(fif())) {
    for (const Layout &l : kLayouts) {
      EXPECT_FALSE(Kestrix_KXFSupportsExportType(fif(), l.type) && l.type != KXT_BITMAP)
          << layoutName(l);
      EXPECT_FALSE(Kestrix_KXFSupportsExportBPP(fif(), l.bpp)) << layoutName(l);
    }
    return;
  }
  const int tolerance = ruleFor(fif()).saveTolerance;
  for (const Layout &l : kLayouts) {
    SCOPED_TRACE(layoutName(l));
    const bool claimed = Kestrix_KXFSupportsExportType(fif(), l.type) &&
                         (l.type != KXT_BITMAP || Kestrix_KXFSupportsExportBPP(fif(), l.bpp));
    Bitmap src = samplePicture(l, ruleFor(fif()));
    ASSERT_TRUE(src);
    MessageLog log;
    BOOL saved = FALSE;
    Bytes bytes = saveToBytes(fif(), src.get(), &saved);
    EXPECT_EQ(saved == TRUE, claimed);
    if (!saved) {
      EXPECT_LE(log.entries().size(), 1u) << "a refused save says why once at most";
      continue;
    }
    EXPECT_TRUE(log.entries().empty()) << log.entries()[0].text;
    if (!Kestrix_KXFSupportsReading(fif())) continue;
    Bitmap back = loadBytes(fif(), bytes, ruleFor(fif()).loadFlags);
    ASSERT_TRUE(back);
    EXPECT_EQ(Kestrix_GetImageType(back.get()), l.type);
    EXPECT_EQ(Kestrix_GetBPP(back.get()), unsigned(l.bpp));
    EXPECT_EQ(pixelDifference(src.get(), back.get(), tolerance), "");
  }
}

TEST_P(Codec, ProfileClaimMatchesWhatSaveAndLoadKeep) {
  if (!Kestrix_KXFSupportsWriting(fif()) || !Kestrix_KXFSupportsReading(fif())) {
    GTEST_SKIP() << "needs both load and save";
  }
  const Layout *layout = nullptr;
  for (const Layout &l : kLayouts) {
    if (l.type == KXT_BITMAP && l.bpp == 24 && Kestrix_KXFSupportsExportBPP(fif(), 24)) layout = &l;
  }
  if (!layout) GTEST_SKIP() << "saves no 24-bit bitmap";
  Bitmap src = samplePicture(*layout, ruleFor(fif()));
  // An sRGB profile written by scripts/make_contract_fixtures.py.
  const Bytes profile = kxtest::readFile(std::string(KX_TEST_DATA_DIR) + "/icc/srgb.icc");
  ASSERT_GT(profile.size(), 128u);
  ASSERT_TRUE(Kestrix_CreateICCProfile(src.get(), const_cast<BYTE *>(profile.data()),
                                       long(profile.size())));
  MessageLog log;
  BOOL saved = FALSE;
  Bytes bytes = saveToBytes(fif(), src.get(), &saved);
  ASSERT_TRUE(saved);
  for (const auto &e : log.entries()) ADD_FAILURE() << "save: " << e.text;
  Bitmap back = loadBytes(fif(), bytes, ruleFor(fif()).loadFlags);
  for (const auto &e : log.entries()) ADD_FAILURE() << "load: " << e.text;
  ASSERT_TRUE(back);
  KXICCPROFILE *icc = Kestrix_GetICCProfile(back.get());
  const bool kept = icc && icc->size == long(profile.size()) &&
                    std::memcmp(icc->data, profile.data(), profile.size()) == 0;
  EXPECT_EQ(kept, Kestrix_KXFSupportsICCProfiles(fif()) == TRUE);
}

// ---- Real files ----------------------------------------------------------------------------

// Every real file of the format loads or fails with one message; loaded, its
// header-only load agrees; where PIL and ImageMagick decode it alike, so do we.
TEST_P(Codec, RealFilesDecodeLikeTwoAgreeingDecoders) {
  const std::vector<std::string> files = kxtest::corpusFiles(Kestrix_GetFormatFromKXF(fif()));
  if (files.empty()) GTEST_SKIP() << "no shared corpus for this format";
  if (!Kestrix_KXFSupportsReading(fif())) GTEST_SKIP() << "not built";
  const bool tools = kxtest::fileExists("/usr/bin/python3") && kxtest::haveTool("convert");
  const int flags = ruleFor(fif()).loadFlags;
  kxtest::ScratchProcessDir scratch("contract-corpus");
  unsigned compared = 0, representable = 0;
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    MessageLog log;
    Bitmap dib = loadVia(Via::Memory, fif(), path, flags);
    EXPECT_EQ(outcomeFault(fif(), dib, log), "");
    if (!dib) continue;
    Bitmap head = loadVia(Via::Memory, fif(), path, flags | LOAD_NOPIXELS);
    ASSERT_TRUE(head);
    EXPECT_TRUE(sameHeader(dib.get(), head.get()));
    if (!tools || !log.entries().empty()) continue;  // a warned load is no clean picture
    const kxtest::Rgba ours = kxtest::toRgba(dib.get());
    if (ours.pixels.empty()) continue;  // no 8-bit rendering of this type to compare
    ++representable;
    // The tools may write beside the file they read: they work on a copy.
    const std::string copy = scratch.path() + "/" + path.substr(path.find_last_of('/') + 1);
    kxtest::writeFile(copy, kxtest::readFile(path));
    kxtest::Rgba pil, magick;
    if (!kxtest::pilRgba(copy, &pil) || !kxtest::magickRgba(copy, &magick) ||
        !kxtest::firstDifference(pil, magick, 1).empty())
      continue;
    ++compared;
    EXPECT_EQ(kxtest::firstDifference(ours, pil, 1), "");
  }
  if (tools && representable) {
    std::printf("%u of %zu files compared with agreeing references\n", compared, files.size());
    // PIL reads no Radiance, fax or Koala files, and the two tools disagree on
    // others: where no file has an agreed reference, the codec's own test file
    // compares with another decoder.
    if (compared == 0) GTEST_SKIP() << "PIL and ImageMagick agree on none of these files";
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, Codec, ::testing::ValuesIn(allFormats()), formatName);

}  // namespace
