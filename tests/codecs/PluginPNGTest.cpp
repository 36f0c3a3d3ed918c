/*
 * Checks the PNG codec from several sides: against PIL, ImageMagick and other outside tools,
 * against fixture files, by round trips through its own writer, and with damaged or oversized
 * input. Small files are assembled with addChunk and saved ones taken apart with chunksOf, so
 * neither step relies on libpng. In-memory loads and saves go through loadBytes and saveBytes, and
 * pictures are mostly compared as 8-bit RGBA, top row first. A MessageLog is created just before
 * the call it judges, because tests count its entries. Tests that need a missing tool, fixture or
 * corpus are skipped.
 */
#include "support/Rgba.h"
#include "support/TestSupport.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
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

const char kPython[] = "/usr/bin/python3";

// PIL counts as present only if the interpreter exists and the import exits with 0. The result is
// not cached, so each call that finds the interpreter starts a process.
bool havePil() {
  return kxtest::fileExists(kPython) &&
         kxtest::run(std::string(kPython) + " -c 'import PIL' 2>/dev/null") == 0;
}

// Fixtures written by tests/data/png/make_fixtures.py, once per process.
const std::string &fixtureDir() {
  // Function statics are initialised on the first call and in this order, so the directory exists
  // before the script is told to write into it. A failing script is not reported here; it shows as
  // a missing rgb8.png in REQUIRE_FIXTURES.
  static const kxtest::ScratchProcessDir dir("png-fixtures");
  static const bool made = kxtest::fileExists(kPython) &&
      kxtest::run(std::string(kPython) + " " KX_TEST_DATA_DIR "/png/make_fixtures.py " + dir.path()) == 0;
  (void)made;
  return dir.path();
}

std::string fixture(const std::string &name) { return fixtureDir() + "/" + name; }

// GTEST_SKIP returns from the function it stands in, so the macro has to be used in the test body
// itself; inside a helper it would leave only the helper. One known file stands for the whole set.
#define REQUIRE_FIXTURES()                                                     \
  if (!kxtest::fileExists(fixture("rgb8.png"))) GTEST_SKIP() << "no python3 for fixtures"

// ---- PNG bytes built in the test --------------------------------------------------

void put32(std::vector<BYTE> &out, uint32_t v) {
  // PNG integers are big-endian, so the top byte goes first: 258 becomes 0, 0, 1, 2.
  for (int s = 24; s >= 0; s -= 8) out.push_back(BYTE(v >> s));
}

// A chunk is length, tag, data and CRC. The length counts the data alone, while the CRC covers tag
// and data, which is why start is taken after the length has been written. tag must have at least
// four characters. Nothing is checked, so tests can also build chunks that a reader has to refuse.
void addChunk(std::vector<BYTE> &out, const char *tag, const std::vector<BYTE> &data) {
  put32(out, uint32_t(data.size()));
  size_t start = out.size();
  out.insert(out.end(), tag, tag + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(out, uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

// The 13 bytes are width, height, depth, colour type, compression, filter and interlace. The last
// three are 0; a test that wants Adam7 sets the final byte, index 12, afterwards.
std::vector<BYTE> ihdr(uint32_t w, uint32_t h, BYTE depth, BYTE ctype) {
  std::vector<BYTE> d;
  put32(d, w);
  put32(d, h);
  d.insert(d.end(), {depth, ctype, 0, 0, 0});
  return d;
}

std::vector<BYTE> deflate(const std::vector<BYTE> &raw) {
  // compressBound gives the largest size the result can have, so compress2 has room enough. It
  // then changes n to the size really used, and the vector is cut down to that.
  uLongf n = compressBound(uLong(raw.size()));
  std::vector<BYTE> out(n);
  compress2(out.data(), &n, raw.data(), uLong(raw.size()), 9);
  out.resize(n);
  return out;
}

// An 8-bit grey image, optionally with extra chunks before IDAT.
std::vector<BYTE> greyPng(uint32_t w, uint32_t h,
                          const std::vector<std::pair<const char *, std::vector<BYTE>>> &extra = {}) {
  std::vector<BYTE> out = {137, 80, 78, 71, 13, 10, 26, 10};
  addChunk(out, "IHDR", ihdr(w, h, 8, 0));
  for (const auto &c : extra) addChunk(out, c.first, c.second);
  std::vector<BYTE> raw;
  for (uint32_t y = 0; y < h; ++y) {
    // Each row begins with its filter byte; 0 means the samples are stored as they are.
    raw.push_back(0);
    // The value tells the position: column 8 of row 0 holds 128. As long as x and y stay below 16
    // no value occurs twice, which the grey key test relies on; wider images wrap at 256.
    for (uint32_t x = 0; x < w; ++x) raw.push_back(BYTE(x * 16 + y));
  }
  addChunk(out, "IDAT", deflate(raw));
  addChunk(out, "IEND", {});
  return out;
}

// Chunks of a PNG file by tag, read independently of libpng.
std::multimap<std::string, std::vector<BYTE>> chunksOf(const std::vector<BYTE> &png) {
  // The walk starts after the 8-byte signature. Each step needs at least 12 bytes for length, tag
  // and CRC, and a chunk that would run past the end stops it, so a cut file gives the chunks
  // before the cut. CRCs are not checked. The multimap keeps chunks whose tag is repeated.
  std::multimap<std::string, std::vector<BYTE>> chunks;
  size_t pos = 8;
  while (pos + 12 <= png.size()) {
    uint32_t len = uint32_t(png[pos]) << 24 | png[pos + 1] << 16 | png[pos + 2] << 8 | png[pos + 3];
    if (pos + 12 + len > png.size()) break;
    chunks.emplace(std::string(png.begin() + pos + 4, png.begin() + pos + 8),
                   std::vector<BYTE>(png.begin() + pos + 8, png.begin() + pos + 8 + len));
    pos += 12 + len;
  }
  return chunks;
}

// Gives the data of one chunk with this tag. An absent chunk and one without data both give an
// empty vector, so a test for absence cannot tell them apart.
std::vector<BYTE> chunk(const std::vector<BYTE> &png, const std::string &tag) {
  auto chunks = chunksOf(png);
  auto it = chunks.find(tag);
  return it == chunks.end() ? std::vector<BYTE>{} : it->second;
}

// The caller owns the returned bitmap and puts it into a Bitmap; it is null when the load fails.
// The const_cast is needed only because the stream is opened on a non-const pointer.
KXBITMAP *loadBytes(const std::vector<BYTE> &bytes, int flags = 0) {
  Memory mem(Kestrix_OpenMemory(const_cast<BYTE *>(bytes.data()), DWORD(bytes.size())));
  return Kestrix_LoadFromMemory(KXF_PNG, mem.get(), flags);
}

// Copies the encoded bytes into a vector before the stream closes on return. A failed save gives
// an empty vector; a test that must tell success for certain passes ok.
std::vector<BYTE> saveBytes(KXBITMAP *dib, int flags = 0, BOOL *ok = nullptr) {
  Memory mem(Kestrix_OpenMemory(nullptr, 0));
  BOOL saved = Kestrix_SaveToMemory(KXF_PNG, dib, mem.get(), flags);
  if (ok) *ok = saved;
  BYTE *data = nullptr;
  DWORD size = 0;
  Kestrix_AcquireMemory(mem.get(), &data, &size);
  return saved ? std::vector<BYTE>(data, data + size) : std::vector<BYTE>{};
}

// Stream callbacks over a FILE, as a caller of LoadFromHandle would write them.
unsigned fileRead(void *b, unsigned s, unsigned c, void *h) { return unsigned(fread(b, s, c, (FILE *)h)); }
unsigned fileWrite(void *b, unsigned s, unsigned c, void *h) { return unsigned(fwrite(b, s, c, (FILE *)h)); }
int fileSeek(void *h, long o, int w) { return fseek((FILE *)h, o, w); }
long fileTell(void *h) { return ftell((FILE *)h); }
// The handle passed along with these callbacks must be an open FILE pointer, since each of them
// casts it without a check.
KestrixIO fileIO{fileRead, fileWrite, fileSeek, fileTell};

std::string textOf(KXBITMAP *dib, KESTRIX_MDMODEL model, const char *key) {
  KXTAG *tag = nullptr;
  if (!Kestrix_GetMetadata(model, dib, key, &tag)) return "<none>";
  // The string is built from the tag length, not up to a NUL, so NULs inside or at the end of the
  // value are kept and must be part of the expected text.
  return std::string(static_cast<const char *>(Kestrix_GetTagValue(tag)), Kestrix_GetTagLength(tag));
}

void setText(KXBITMAP *dib, KESTRIX_MDMODEL model, const char *key, const std::string &value,
             DWORD length) {
  // length may be shorter than value, which is how a test marks only part of a buffer as text. It
  // counts bytes, not characters: an accented letter in UTF-8 takes two. The same number serves as
  // count and length because an ASCII element is one byte.
  KXTAG *tag = Kestrix_CreateTag();
  Kestrix_SetTagKey(tag, key);
  Kestrix_SetTagType(tag, KXDT_ASCII);
  Kestrix_SetTagCount(tag, length);
  Kestrix_SetTagLength(tag, length);
  Kestrix_SetTagValue(tag, value.c_str());
  // A failed ASSERT in a helper leaves only the helper; the calling test goes on.
  ASSERT_TRUE(Kestrix_SetMetadata(model, dib, key, tag));
  Kestrix_DeleteTag(tag);
}

// Spreads the entries evenly from 0 to 255: steps of 255 at 1 bit, 17 at 4 bits and 1 at 8 bits.
// descending puts white at index 0, which makes the bitmap min-is-white. The palette needs at
// least two entries, because n - 1 is the divisor.
void setGreyRamp(KXBITMAP *dib, bool descending = false) {
  unsigned n = Kestrix_GetColorsUsed(dib);
  RGBQUAD *pal = Kestrix_GetPalette(dib);
  for (unsigned i = 0; i < n; ++i) {
    BYTE v = BYTE(255 * (descending ? n - 1 - i : i) / (n - 1));
    pal[i] = RGBQUAD{v, v, v, 0};
  }
}

// Runs a python snippet with the file path as sys.argv[1]; answers its output.
std::string pil(const std::string &code, const std::string &path) {
  // The snippet goes through a script file, so its quotes and newlines need no escaping for the
  // shell. The same two files are overwritten by each call. Error output is merged in, so a Python
  // failure turns up in the text a test compares. The path is put in single quotes and must not
  // contain one.
  static const kxtest::ScratchProcessDir dir("pil-query");
  std::string script = dir.path() + "/q.py", out = dir.path() + "/q.out";
  kxtest::writeFile(script, std::vector<BYTE>(code.begin(), code.end()));
  kxtest::run(std::string(kPython) + " " + script + " '" + path + "' > " + out + " 2>&1");
  auto bytes = kxtest::readFile(out);
  std::string s(bytes.begin(), bytes.end());
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// ---- Public suites ------------------------------------------------------------

// Kind of each corpus file of a format ("valid", "edge", "broken") by file
// name, from the corpus manifest.
std::map<std::string, std::string> corpusKinds(const std::string &format) {
  // Reads the first three tab-separated columns: path, format and kind. Shorter lines and other
  // formats are passed over. The key is the name without its directory, so of two files with the
  // same name the later line wins.
  std::map<std::string, std::string> kinds;
  std::vector<BYTE> bytes = kxtest::readFile(std::string(KX_CORPUS_DIR) + "/MANIFEST.tsv");
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string path, fmt, kind;
    if (std::getline(fields, path, '\t') && std::getline(fields, fmt, '\t') &&
        std::getline(fields, kind, '\t') && fmt == format) {
      kinds[path.substr(path.rfind('/') + 1)] = kind;
    }
  }
  return kinds;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
std::string baseName(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// The gamma of a gAMA chunk, 0 without one.
double fileGamma(const std::vector<BYTE> &png) {
  std::vector<BYTE> g = chunk(png, "gAMA");
  // A chunk of the wrong size counts as none. The stored integer is the gamma times 100000, so
  // 45455 means 0.45455; a stored 0 also gives 0 and is treated by the caller like a missing
  // chunk.
  if (g.size() != 4) return 0;
  return double(uint32_t(g[0]) << 24 | g[1] << 16 | g[2] << 8 | g[3]) / 100000.0;
}

// The corpus decoded ignoring gamma. Where PIL and ImageMagick agree we match
// both (exactly, but for ImageMagick's rounding of 16-bit samples where we take
// the high byte); where they disagree we match one of them and the file is
// listed. Refusals are broken files, each with exactly one message.
TEST(PluginPNG, CorpusDecodesAsPilAndImageMagickDo) {
  auto files = kxtest::corpusFiles("PNG");
  if (files.empty()) GTEST_SKIP() << "shared corpus not present";
  if (!havePil()) GTEST_SKIP() << "PIL not installed";
  // ImageMagick is optional here, unlike PIL: without it each file is still checked against PIL
  // alone, and the count of double comparisons is not asserted.
  const bool haveMagick = kxtest::fileExists("/usr/bin/convert");
  auto kinds = corpusKinds("PNG");
  int loaded = 0, refused = 0, bothCompared = 0;
  std::string disagreements;
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    // A file missing from the manifest gets an empty kind, so refusing it fails the "broken" check
    // below.
    const std::string kind = kinds[baseName(path)];
    MessageLog log;
    // The references deliver samples without gamma correction, so ours must be left uncorrected as
    // well.
    Bitmap dib(Kestrix_Load(KXF_PNG, path.c_str(), PNG_LOAD_IGNORE_GAMMA));
    if (!dib) {
      ++refused;
      ASSERT_EQ(log.entries().size(), 1u);
      EXPECT_EQ(log.entries()[0].fif, KXF_PNG);
      EXPECT_EQ(kind, "broken") << "refused: " << log.entries()[0].text;
      continue;
    }
    ++loaded;
    EXPECT_TRUE(log.entries().empty()) << log.entries()[0].text;
    const kxtest::Rgba ours = kxtest::toRgba(dib.get());
    kxtest::Rgba byPil, byMagick;
    const bool pilOk = kxtest::pilRgba(path, &byPil);
    const bool magickOk = haveMagick && kxtest::magickRgba(path, &byMagick);
    // Byte 8 of IHDR is the bit depth. Only 16-bit files get one level of slack towards
    // ImageMagick, which rounds to 8 bits; PIL must match exactly.
    const int magickTolerance = chunk(kxtest::readFile(path), "IHDR").at(8) == 16 ? 1 : 0;
    // An empty string means the pictures are equal. The refusal texts are not empty on purpose, so
    // a reference that could not read the file never counts as a match.
    const std::string vsPil = pilOk ? kxtest::firstDifference(ours, byPil) : "PIL refused";
    const std::string vsMagick =
        magickOk ? kxtest::firstDifference(ours, byMagick, magickTolerance) : "ImageMagick refused";
    // With a reference missing there is no agreement to test. If both refuse the file, our result
    // is left unjudged; if one reads it, that one must match.
    if (!pilOk || !magickOk) {
      // Only one reference decodes it (damage the other checks for): match that one.
      if (pilOk || magickOk) {
        EXPECT_TRUE(vsPil.empty() || vsMagick.empty()) << vsPil << "; " << vsMagick;
      }
      continue;
    }
    // The references are compared with each other first. Only if they agree is a match with both
    // demanded; otherwise matching either is enough and the file is listed.
    const std::string pilVsMagick = kxtest::firstDifference(byPil, byMagick, magickTolerance);
    if (pilVsMagick.empty()) {
      ++bothCompared;
      EXPECT_EQ(vsPil, "");
      EXPECT_EQ(vsMagick, "");
    } else {
      disagreements += "  " + baseName(path) + ": PIL vs ImageMagick " + pilVsMagick +
                       (vsPil.empty() ? " (we match PIL)" : vsMagick.empty() ? " (we match ImageMagick)" : "") +
                       "\n";
      EXPECT_TRUE(vsPil.empty() || vsMagick.empty()) << vsPil << "; " << vsMagick;
    }
  }
  if (!disagreements.empty()) std::printf("The references disagree on:\n%s", disagreements.c_str());
  // The floors keep the test from passing on a nearly empty corpus or on a loader that refuses too
  // much.
  EXPECT_GT(loaded, 150);
  EXPECT_GT(refused, 5);
  if (haveMagick) {
    EXPECT_GT(bothCompared, 140);
  }
}

// ImageMagick's samples of a file as stored, 16 bits each, RGBA, top row first.
bool magickSamples16(const std::string &path, unsigned *width, unsigned *height,
                     std::vector<unsigned> *samples) {
  static const kxtest::ScratchProcessDir dir("magick16");
  const std::string raw = dir.path() + "/out.rgba";
  // One stream carries both parts: -print puts a text line such as "17 9" in front, and the raw
  // samples follow it. Setting the colour space only relabels the image, so the samples are not
  // converted, and MSB fixes the byte order that the loop below expects.
  if (kxtest::run("/usr/bin/convert '" + path + "' -set colorspace sRGB -depth 16 -endian MSB -print '%w %h\\n' rgba:- > '" +
                  raw + "' 2>/dev/null") != 0)
    return false;
  std::vector<BYTE> bytes = kxtest::readFile(raw);
  // The first newline ends the text line; later bytes of that value are samples, so the search
  // must not go further.
  auto nl = std::find(bytes.begin(), bytes.end(), BYTE('\n'));
  if (nl == bytes.end()) return false;
  std::istringstream(std::string(bytes.begin(), nl)) >> *width >> *height;
  samples->clear();
  for (auto p = nl + 1; p + 1 < bytes.end(); p += 2) samples->push_back(unsigned(p[0]) << 8 | p[1]);
  // Four samples per pixel are required. Output cut short by a failing tool is rejected here
  // instead of showing up as a pixel difference.
  return samples->size() == size_t(*width) * *height * 4;
}

// With gamma applied, every file with a gAMA chunk shows its stored samples
// (ImageMagick's at 16 bits) through file gamma g on a 2.2 display:
// out = in^(1 / (2.2 g)), left alone when 2.2 g is within 5% of 1. Alpha is
// never corrected. libpng corrects 1- and 4-bit grey at that depth, so those
// are within one step of it.
TEST(PluginPNG, CorpusGammaWithinRounding) {
  auto files = kxtest::corpusFiles("PNG");
  if (files.empty()) GTEST_SKIP() << "shared corpus not present";
  if (!kxtest::fileExists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick not installed";
  int compared = 0;
  for (const std::string &path : files) {
    const std::vector<BYTE> bytes = kxtest::readFile(path);
    const double gamma = fileGamma(bytes);
    if (gamma <= 0) continue;
    SCOPED_TRACE(path);
    Bitmap dib(Kestrix_Load(KXF_PNG, path.c_str(), 0));
    kxtest::Rgba want;
    std::vector<unsigned> raw;
    // Files that we refuse or ImageMagick cannot convert are passed over; the count at the end
    // makes sure that enough remain.
    if (!dib || !magickSamples16(path, &want.width, &want.height, &raw)) continue;
    // Gamma 0.45455 gives 2.2 * 0.45455, about 1.00001, so the samples stay as they are. Gamma 1.0
    // gives the exponent 1 / 2.2, about 0.4545, which brightens the middle tones.
    const double exponent = std::fabs(2.2 * gamma - 1.0) < 0.05 ? 1.0 : 1.0 / (2.2 * gamma);
    want.hasAlpha = true;
    want.pixels.resize(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      // Every fourth sample is alpha and takes its high byte without correction. The others are
      // scaled to 0..1, corrected, and only then rounded to 8 bits, so the rounding happens once.
      want.pixels[i] = i % 4 == 3 ? BYTE(raw[i] >> 8)
                                  : BYTE(std::lround(255.0 * std::pow(raw[i] / 65535.0, exponent)));
    }
    const std::vector<BYTE> head = chunk(bytes, "IHDR");
    const int depth = head.at(8), colourType = head.at(9);
    // One step of the file's own depth: 255 / 1 = 255 for 1-bit grey and 255 / 15 = 17 for 4-bit
    // grey. Other files may differ by a single level from rounding.
    const int tolerance = colourType == 0 && (depth == 1 || depth == 4) ? 255 / ((1 << depth) - 1) : 1;
    EXPECT_EQ(kxtest::firstDifference(kxtest::toRgba(dib.get()), want, tolerance), "") << "gamma " << gamma;
    ++compared;
  }
  EXPECT_GT(compared, 20);
}

// ---- Colour types and depths ---------------------------------------------------

struct FixtureCase {
  // The name must end in ".png", because the last four characters are cut off to build the other
  // file name and the test name.
  const char *file;
  unsigned bpp;
  KESTRIX_TYPE type;
  // The colour type the loaded bitmap reports, which need not be that of the file: 4-bit grey
  // comes back as a palette bitmap.
  KESTRIX_COLOR_TYPE colour;
};

class PngFixture : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(PngFixture, LoadsAsMappedTypeWithPilPixels) {
  REQUIRE_FIXTURES();
  const FixtureCase &c = GetParam();
  // A fixture may have a second file with "-i" before the extension, and it has to load in the
  // same way. A name that does not exist is passed over, so not every case needs both.
  for (const char *suffix : {"", "-i"}) {
    std::string name = c.file;
    std::string path = fixture(name.substr(0, name.size() - 4) + suffix + ".png");
    if (!kxtest::fileExists(path)) continue;
    SCOPED_TRACE(path);
    MessageLog log;
    Bitmap dib(Kestrix_Load(KXF_PNG, path.c_str(), 0));
    ASSERT_TRUE(dib) << (log.entries().empty() ? "" : log.entries()[0].text);
    EXPECT_EQ(Kestrix_GetBPP(dib.get()), c.bpp);
    EXPECT_EQ(Kestrix_GetImageType(dib.get()), c.type);
    EXPECT_EQ(Kestrix_GetColorType(dib.get()), c.colour);
    if (havePil()) {
      kxtest::Rgba theirs;
      ASSERT_TRUE(kxtest::pilRgba(path, &theirs));
      EXPECT_EQ(kxtest::firstDifference(kxtest::toRgba(dib.get()), theirs), "");
    }

    // The same file through caller callbacks and through a memory stream.
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    Bitmap viaHandle(Kestrix_LoadFromHandle(KXF_PNG, &fileIO, f, 0));
    std::fclose(f);
    Bitmap viaMemory(loadBytes(kxtest::readFile(path)));
    ASSERT_TRUE(viaHandle && viaMemory);
    // The three ways in must give the same bitmap, so a fault in a stream callback shows apart
    // from a fault in decoding.
    EXPECT_TRUE(kxtest::samePixels(dib.get(), viaHandle.get()));
    EXPECT_TRUE(kxtest::samePixels(dib.get(), viaMemory.get()));

    // Header-only load: same header, palette, transparency and metadata.
    Bitmap head(Kestrix_Load(KXF_PNG, path.c_str(), LOAD_NOPIXELS));
    ASSERT_TRUE(head);
    EXPECT_FALSE(Kestrix_HasPixels(head.get()));
    // The whole header is compared byte by byte, so size, depth and resolution must be known
    // before any pixel is decoded.
    EXPECT_EQ(0, std::memcmp(Kestrix_GetInfoHeader(head.get()), Kestrix_GetInfoHeader(dib.get()),
                             sizeof(BITMAPINFOHEADER)));
    if (Kestrix_GetColorsUsed(dib.get())) {
      EXPECT_EQ(0, std::memcmp(Kestrix_GetPalette(head.get()), Kestrix_GetPalette(dib.get()),
                               Kestrix_GetColorsUsed(dib.get()) * sizeof(RGBQUAD)));
    }
    EXPECT_EQ(Kestrix_GetTransparencyCount(head.get()), Kestrix_GetTransparencyCount(dib.get()));
  }
}

// The bitmap has no 2-bit layout, so 2-bit files are expected at 8 bits. Grey with alpha becomes
// 32-bit colour, and its 16-bit form is reduced to 8 bits per sample, whereas 16-bit grey, RGB and
// RGBA keep their depth. A transparent key does not change the type.
INSTANTIATE_TEST_SUITE_P(
    AllTypes, PngFixture,
    ::testing::Values(FixtureCase{"grey1.png", 1, KXT_BITMAP, KXC_MINISBLACK},
                      FixtureCase{"grey2.png", 8, KXT_BITMAP, KXC_MINISBLACK},
                      FixtureCase{"grey4.png", 4, KXT_BITMAP, KXC_PALETTE},
                      FixtureCase{"grey8.png", 8, KXT_BITMAP, KXC_MINISBLACK},
                      FixtureCase{"grey16.png", 16, KXT_UINT16, KXC_MINISBLACK},
                      FixtureCase{"greyalpha8.png", 32, KXT_BITMAP, KXC_RGBALPHA},
                      FixtureCase{"greyalpha16.png", 32, KXT_BITMAP, KXC_RGBALPHA},
                      FixtureCase{"palette1.png", 1, KXT_BITMAP, KXC_PALETTE},
                      FixtureCase{"palette2.png", 8, KXT_BITMAP, KXC_PALETTE},
                      FixtureCase{"palette4.png", 4, KXT_BITMAP, KXC_PALETTE},
                      FixtureCase{"palette8.png", 8, KXT_BITMAP, KXC_PALETTE},
                      FixtureCase{"rgb8.png", 24, KXT_BITMAP, KXC_RGB},
                      FixtureCase{"rgb16.png", 48, KXT_RGB16, KXC_RGB},
                      FixtureCase{"rgba8.png", 32, KXT_BITMAP, KXC_RGBALPHA},
                      FixtureCase{"rgba16.png", 64, KXT_RGBA16, KXC_RGBALPHA},
                      FixtureCase{"grey1-trns.png", 1, KXT_BITMAP, KXC_MINISBLACK},
                      FixtureCase{"grey2-trns.png", 8, KXT_BITMAP, KXC_MINISBLACK},
                      FixtureCase{"grey4-trns.png", 4, KXT_BITMAP, KXC_PALETTE},
                      FixtureCase{"grey8-trns.png", 8, KXT_BITMAP, KXC_MINISBLACK},
                      FixtureCase{"meta.png", 24, KXT_BITMAP, KXC_RGB}),
    [](const ::testing::TestParamInfo<FixtureCase> &i) {
      // Test names may hold only letters, digits and underscores, so "grey1-trns.png" becomes
      // "grey1_trns".
      std::string n = i.param.file;
      n = n.substr(0, n.size() - 4);
      for (char &ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

// Files written by ImageMagick, one per colour type and depth it can produce.
TEST(PluginPNG, ImageMagickFilesMatchPil) {
  const std::string convert = "/usr/bin/convert";
  if (!kxtest::fileExists(convert)) GTEST_SKIP() << "ImageMagick not installed";
  if (!havePil()) GTEST_SKIP() << "PIL not installed";
  const std::string dir = kxtest::scratchDir();
  struct Case {
    const char *name, *args;
  } cases[] = {
      {"grey1", "gradient: -colorspace Gray -threshold 50% -define png:bit-depth=1 -define png:color-type=0"},
      {"grey2", "gradient: -colorspace Gray -depth 2 -interlace PNG"},
      {"grey4", "gradient: -colorspace Gray -depth 4"},
      {"grey16", "gradient: -colorspace Gray -depth 16 -interlace PNG"},
      {"greyalpha", "gradient: -colorspace Gray -alpha set -channel A -evaluate set 40% +channel"
                    " -define png:color-type=4"},
      {"palette", "plasma:fractal -seed 3 -colors 5 PNG8:"},
      {"rgb24", "plasma:fractal -seed 4 PNG24:"},
      {"rgba32", "plasma:fractal -seed 5 -alpha set -channel A -evaluate set 70% +channel PNG32:"},
      {"rgb48", "gradient:red-blue -depth 16 -interlace PNG PNG48:"},
      {"rgba64", "gradient:red-blue -alpha set -channel A -evaluate set 30% +channel PNG64:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string args = c.args, prefix;
    size_t colon = args.rfind(' ');
    // A trailing "PNGxx:" names the output coder.
    if (args.back() == ':') {
      // For "plasma:fractal -seed 3 -colors 5 PNG8:" the part after the last blank becomes the
      // prefix, and the command ends in PNG8: directly followed by the path. Arguments that do not
      // end in a colon are left whole, and ImageMagick goes by the file extension.
      prefix = args.substr(colon + 1);
      args = args.substr(0, colon);
    }
    const std::string path = dir + "/" + c.name + ".png";
    // The odd width of 17 makes packed rows end inside a byte: at 1 bit a row takes 3 bytes and
    // uses one bit of the last.
    ASSERT_EQ(kxtest::run(convert + " -size 17x9 " + args + " " + prefix + path + " 2>/dev/null"), 0);
    MessageLog log;
    Bitmap dib(Kestrix_Load(KXF_PNG, path.c_str(), PNG_LOAD_IGNORE_GAMMA));
    ASSERT_TRUE(dib) << (log.entries().empty() ? "" : log.entries()[0].text);
    kxtest::Rgba theirs;
    ASSERT_TRUE(kxtest::pilRgba(path, &theirs));
    EXPECT_EQ(kxtest::firstDifference(kxtest::toRgba(dib.get()), theirs), "");
  }
}

TEST(PluginPNG, GreyRampsAndTransparentKeys) {
  REQUIRE_FIXTURES();
  struct Case {
    const char *file;
    unsigned rampStep;   // palette entry j is j * rampStep
    int transparentAt;   // the one zero of the table
  } cases[] = {{"grey1-trns.png", 255, 1},
               // 2-bit grey is widened by 85, and so is its tRNS key
               {"grey2-trns.png", 1, 170},
               {"grey4-trns.png", 17, 9},
               {"grey8-trns.png", 1, 200}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    Bitmap dib(Kestrix_Load(KXF_PNG, fixture(c.file).c_str(), 0));
    ASSERT_TRUE(dib);
    // The table must have one entry for each palette entry. Checking all of them shows that the
    // key clears exactly one level and leaves the rest opaque.
    unsigned n = Kestrix_GetColorsUsed(dib.get());
    const RGBQUAD *pal = Kestrix_GetPalette(dib.get());
    for (unsigned j = 0; j < n; ++j) ASSERT_EQ(pal[j].rgbRed, j * c.rampStep) << j;
    ASSERT_TRUE(Kestrix_IsTransparent(dib.get()));
    ASSERT_EQ(Kestrix_GetTransparencyCount(dib.get()), n);
    const BYTE *table = Kestrix_GetTransparencyTable(dib.get());
    for (unsigned j = 0; j < n; ++j) EXPECT_EQ(table[j], int(j) == c.transparentAt ? 0 : 255) << j;
  }
  // 16-bit grey has no table to carry a key.
  Bitmap wide(Kestrix_Load(KXF_PNG, fixture("grey16-trns.png").c_str(), 0));
  ASSERT_TRUE(wide);
  // The key is dropped rather than misapplied: the bitmap reports no transparency at all.
  EXPECT_EQ(Kestrix_GetTransparencyCount(wide.get()), 0u);
}

// bKGD samples are in the file's bit depth: scaled to 8 bits, not truncated.
TEST(PluginPNG, BackgroundScaledFromFileDepth) {
  REQUIRE_FIXTURES();
  struct Case {
    const char *file;
    BYTE r, g, b;
  } cases[] = {{"grey1-trns.png", 255, 255, 255}, {"grey2-trns.png", 170, 170, 170},
               {"grey4-trns.png", 85, 85, 85},    {"grey8-trns.png", 77, 77, 77},
               {"grey16-trns.png", 128, 128, 128}, {"rgb16-bkgd.png", 255, 128, 1},
               {"palette4.png", (15 * 37) % 256, (15 * 91) % 256, 255 - 15 * 5}};
  // Full scale maps to 255 at each depth: level 1 of 1 bit gives 255, level 2 of 2 bits gives 2 *
  // 85 = 170, and level 5 of 4 bits gives 5 * 17 = 85. For the palette file the background is an
  // index, and entry 15 works out as 43, 85, 180.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    // The background has to be there without pixels too, so it may not depend on decoding the
    // image data.
    for (int flags : {0, LOAD_NOPIXELS}) {
      Bitmap dib(Kestrix_Load(KXF_PNG, fixture(c.file).c_str(), flags));
      ASSERT_TRUE(dib);
      RGBQUAD bg{};
      ASSERT_TRUE(Kestrix_GetBackgroundColor(dib.get(), &bg));
      EXPECT_EQ(bg.rgbRed, c.r);
      EXPECT_EQ(bg.rgbGreen, c.g);
      EXPECT_EQ(bg.rgbBlue, c.b);
    }
  }
}

TEST(PluginPNG, MetadataWithAndWithoutPixels) {
  REQUIRE_FIXTURES();
  Bitmap dib(Kestrix_Load(KXF_PNG, fixture("meta.png").c_str(), 0));
  Bitmap head(Kestrix_Load(KXF_PNG, fixture("meta.png").c_str(), LOAD_NOPIXELS));
  ASSERT_TRUE(dib && head);
  for (KXBITMAP *b : {dib.get(), head.get()}) {
    // Dots per metre, the unit PNG itself uses: 3780 is about 96 per inch and 2835 about 72. Two
    // different values would reveal swapped axes.
    EXPECT_EQ(Kestrix_GetDotsPerMeterX(b), 3780u);
    EXPECT_EQ(Kestrix_GetDotsPerMeterY(b), 2835u);
    EXPECT_EQ(textOf(b, KXMD_COMMENTS, "Title"), "Before the pixels");
    EXPECT_EQ(textOf(b, KXMD_COMMENTS, "Author"), "Compressed author");
    EXPECT_EQ(textOf(b, KXMD_XMP, "XMLPacket"), "<x:xmpmeta>packet</x:xmpmeta>");
    EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_XMP, b), 1u);
  }
  // Text after the image data is reached without pixels too.
  for (KXBITMAP *b : {dib.get(), head.get()}) {
    EXPECT_EQ(textOf(b, KXMD_COMMENTS, "Comment"), "After the pixels");
    // Title, Author and Comment make three. The XMP packet travels in a text chunk as well but is
    // filed under its own model and must not be counted here.
    EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_COMMENTS, b), 3u);
  }
  KXTAG *tag = nullptr;
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_COMMENTS, dib.get(), "Title", &tag));
  EXPECT_EQ(Kestrix_GetTagType(tag), KXDT_ASCII);
  EXPECT_EQ(Kestrix_GetTagCount(tag), Kestrix_GetTagLength(tag));
}

TEST(PluginPNG, GammaCorrectedUnlessIgnored) {
  REQUIRE_FIXTURES();
  Bitmap corrected(Kestrix_Load(KXF_PNG, fixture("gamma10.png").c_str(), 0));
  Bitmap raw(Kestrix_Load(KXF_PNG, fixture("gamma10.png").c_str(), PNG_LOAD_IGNORE_GAMMA));
  ASSERT_TRUE(corrected && raw);
  // File gamma 1.0 shown on a 2.2 display: 255 * (128/255)^(1/2.2) = 186.
  EXPECT_NEAR(Kestrix_GetScanLine(corrected.get(), 0)[0], 186, 1);
  // With the flag set the stored sample comes through unchanged.
  EXPECT_EQ(Kestrix_GetScanLine(raw.get(), 0)[0], 128);
}

// File gamma 1.0 on a 2.2 display takes 128 to 186. libpng corrects no
// palette it keeps as indices, and corrected grey samples would move a tRNS
// key off its pixels: both get the gamma in the palette instead.
TEST(PluginPNG, GammaReachesPalettesAndKeepsGreyKeys) {
  const std::vector<BYTE> linear = {0, 1, 0x86, 0xA0};  // gAMA 100000
  for (BYTE interlace : {0, 1}) {
    SCOPED_TRACE(int(interlace));
    std::vector<BYTE> pal = {137, 80, 78, 71, 13, 10, 26, 10};
    std::vector<BYTE> head = ihdr(4, 1, 8, 3);
    // Byte 12 is the interlace method. Both settings are tried because the pixel data then takes a
    // different shape while the palette must come out the same.
    head[12] = interlace;
    addChunk(pal, "IHDR", head);
    addChunk(pal, "gAMA", linear);
    addChunk(pal, "PLTE", {128, 0, 255, 64, 64, 64});
    // indices 0 1 0 1; Adam7 sends pixel 0, then 2, then 1 and 3
    addChunk(pal, "IDAT", deflate(interlace ? std::vector<BYTE>{0, 0, 0, 0, 0, 1, 1}
                                            : std::vector<BYTE>{0, 0, 1, 0, 1}));
    addChunk(pal, "IEND", {});
    Bitmap dib(loadBytes(pal));
    ASSERT_TRUE(dib);
    const RGBQUAD *p = Kestrix_GetPalette(dib.get());
    // 0 and 255 are fixed points of the correction, since 0 and 1 keep their value under any
    // positive exponent. Only the middle value moves, from 128 to 186.
    EXPECT_EQ(p[0].rgbRed, 186);
    EXPECT_EQ(p[0].rgbGreen, 0);
    EXPECT_EQ(p[0].rgbBlue, 255);
    EXPECT_EQ(p[1].rgbRed, 136);  // 255 * (64/255)^(1/2.2), rounded
    Bitmap raw(loadBytes(pal, PNG_LOAD_IGNORE_GAMMA));
    ASSERT_TRUE(raw);
    EXPECT_EQ(Kestrix_GetPalette(raw.get())[0].rgbRed, 128);
  }

  // Grey 8-bit, key 128: the pixels that held 128 stay transparent, shown at 186.
  Bitmap grey(loadBytes(greyPng(9, 9, {{"gAMA", linear}, {"tRNS", {0, 128}}})));
  ASSERT_TRUE(grey);
  kxtest::Rgba rgba = kxtest::toRgba(grey.get());
  int keyed = 0;
  for (unsigned y = 0; y < 9; ++y) {
    for (unsigned x = 0; x < 9; ++x) {
      const BYTE *px = &rgba.pixels[(y * 9 + x) * 4];
      // Recomputes what greyPng stored. On a 9x9 image only x = 8, y = 0 gives 128, because the
      // rows add at most 8 to a multiple of 16.
      const bool wasKey = x * 16 + y == 128;
      keyed += wasKey;
      EXPECT_EQ(px[3], wasKey ? 0 : 255) << x << "," << y;
      if (wasKey) {
        EXPECT_EQ(px[0], 186);
      }
    }
  }
  // Shows that the loop did meet the keyed pixel; otherwise the checks inside the if might never
  // have run.
  EXPECT_EQ(keyed, 1);
}

// ---- Saving ------------------------------------------------------------------

struct SaveCase {
  const char *name;
  KESTRIX_TYPE type;
  int bpp;
  KESTRIX_COLOR_TYPE colour;  // what the bitmap is set up as
  // Depth after saving and loading again. It differs from bpp only for 32-bit RGB, whose unused
  // alpha is not written.
  unsigned reloadBpp;
  // The mode PIL reports for the file, which reveals the colour type chosen by the writer.
  const char *pilMode;
};

// Widths of whole bytes at every depth: samePixels compares the padding bits too.
KXBITMAP *makeBitmap(const SaveCase &c, unsigned w = 24, unsigned h = 9) {
  unsigned r = 0, g = 0, b = 0;
  // Only 24-bit and 32-bit standard bitmaps are given colour masks; the other layouts pass zeros.
  if (c.type == KXT_BITMAP && c.bpp >= 24) r = 0xFF0000, g = 0x00FF00, b = 0x0000FF;
  KXBITMAP *dib = Kestrix_AllocateT(c.type, int(w), int(h), c.bpp, r, g, b);
  kxtest::fillPattern(dib, 7);
  if (c.bpp <= 8) {
    // The palette decides what colour type a bitmap of up to 8 bits reports: these uneven colours
    // make it a palette bitmap, while a rising or falling grey ramp makes it min-is-black or
    // min-is-white.
    if (c.colour == KXC_PALETTE) {
      RGBQUAD *pal = Kestrix_GetPalette(dib);
      for (unsigned i = 0; i < Kestrix_GetColorsUsed(dib); ++i)
        pal[i] = RGBQUAD{BYTE(i * 3), BYTE(255 - i), BYTE(i * 7), 0};
    } else {
      setGreyRamp(dib, c.colour == KXC_MINISWHITE);
    }
  }
  // The pattern also fills the fourth byte of each pixel. Setting it to 255 throughout makes the
  // bitmap count as RGB without alpha, which is what this case is meant to test.
  if (c.type == KXT_BITMAP && c.bpp == 32 && c.colour == KXC_RGB) {
    for (unsigned y = 0; y < h; ++y)
      for (unsigned x = 0; x < w; ++x) Kestrix_GetScanLine(dib, int(y))[x * 4 + 3] = 255;
  }
  // The caller owns the bitmap.
  return dib;
}

// libpng's own checker finds nothing to fix: CRCs, chunk lengths and zlib
// streams are sound.
void expectPngfixClean(const std::string &path) {
  // Does nothing where pngfix is not installed, so callers need no check of their own.
  if (!kxtest::fileExists("/usr/bin/pngfix")) return;
  EXPECT_EQ(kxtest::run("/usr/bin/pngfix --quiet --quiet '" + path + "'"), 0) << "pngfix";
}

class PngSave : public ::testing::TestWithParam<SaveCase> {};

// Every exportable layout round-trips through memory, a file and caller
// callbacks, plain and interlaced, and PIL sees the same picture.
TEST_P(PngSave, RoundTripsAndPilAgrees) {
  const SaveCase &c = GetParam();
  Bitmap src(makeBitmap(c));
  ASSERT_TRUE(src);
  // Confirms that makeBitmap really produced the intended kind; otherwise a case could pass while
  // testing another layout.
  ASSERT_EQ(Kestrix_GetColorType(src.get()), c.colour);
  const kxtest::Rgba want = kxtest::toRgba(src.get());
  const std::string dir = kxtest::scratchDir();
  // The default settings, Adam7 at level 9, and stored data without compression. The low bits of
  // the flags carry the level, so it can be combined with the interlace bit.
  for (int flags : {0, PNG_SAVE_INTERLACED | 9, PNG_SAVE_NO_COMPRESSION}) {
    SCOPED_TRACE(flags);
    MessageLog log;
    BOOL ok = FALSE;
    std::vector<BYTE> bytes = saveBytes(src.get(), flags, &ok);
    ASSERT_TRUE(ok) << (log.entries().empty() ? "" : log.entries()[0].text);
    EXPECT_EQ(chunk(bytes, "IHDR")[12], (flags & PNG_SAVE_INTERLACED) ? 1 : 0);

    const std::string path = dir + "/out.png";
    ASSERT_TRUE(Kestrix_Save(KXF_PNG, src.get(), path.c_str(), flags));
    // File, handle and memory must receive the same bytes, so the decoding checks below need only
    // one of the three.
    EXPECT_EQ(kxtest::readFile(path), bytes);
    FILE *f = std::fopen((dir + "/handle.png").c_str(), "wb");
    ASSERT_TRUE(Kestrix_SaveToHandle(KXF_PNG, src.get(), &fileIO, f, flags));
    // Closing flushes the buffered bytes; reading the file back before this could find it short.
    std::fclose(f);
    EXPECT_EQ(kxtest::readFile(dir + "/handle.png"), bytes);

    Bitmap back(loadBytes(bytes, PNG_LOAD_IGNORE_GAMMA));
    ASSERT_TRUE(back);
    EXPECT_EQ(Kestrix_GetBPP(back.get()), c.reloadBpp);
    EXPECT_EQ(Kestrix_GetImageType(back.get()), c.type);
    // Raw bits are comparable only if the depth is unchanged. A min-is-white bitmap is written
    // inverted, so its bits differ after reloading although it looks the same; the RGBA comparison
    // below covers both exceptions.
    if (c.reloadBpp == unsigned(c.bpp) && c.colour != KXC_MINISWHITE) {
      EXPECT_TRUE(kxtest::samePixels(src.get(), back.get()));
    }
    EXPECT_EQ(kxtest::firstDifference(kxtest::toRgba(back.get()), want), "");
    if (havePil()) {
      kxtest::Rgba theirs;
      ASSERT_TRUE(kxtest::pilRgba(path, &theirs));
      EXPECT_EQ(kxtest::firstDifference(want, theirs), "");
      EXPECT_EQ(pil("import sys\nfrom PIL import Image\nprint(Image.open(sys.argv[1]).mode)", path),
                c.pilMode);
    }
    kxtest::Rgba byMagick;
    if (kxtest::magickRgba(path, &byMagick)) {
      // ImageMagick rounds 16-bit samples to 8 bits; the reference takes the high byte.
      EXPECT_EQ(kxtest::firstDifference(want, byMagick, c.type == KXT_BITMAP ? 0 : 1), "");
    }
    expectPngfixClean(path);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllDepths, PngSave,
    ::testing::Values(SaveCase{"MinIsBlack1", KXT_BITMAP, 1, KXC_MINISBLACK, 1, "1"},
                      // written inverted as grey: reloads min-is-black, same look
                      SaveCase{"MinIsWhite1", KXT_BITMAP, 1, KXC_MINISWHITE, 1, "1"},
                      SaveCase{"Palette1", KXT_BITMAP, 1, KXC_PALETTE, 1, "P"},
                      SaveCase{"Palette4", KXT_BITMAP, 4, KXC_PALETTE, 4, "P"},
                      SaveCase{"Grey8", KXT_BITMAP, 8, KXC_MINISBLACK, 8, "L"},
                      SaveCase{"MinIsWhite8", KXT_BITMAP, 8, KXC_MINISWHITE, 8, "L"},
                      SaveCase{"Palette8", KXT_BITMAP, 8, KXC_PALETTE, 8, "P"},
                      SaveCase{"Rgb24", KXT_BITMAP, 24, KXC_RGB, 24, "RGB"},
                      // no alpha in use: written as 8-bit RGB
                      SaveCase{"Rgb32", KXT_BITMAP, 32, KXC_RGB, 24, "RGB"},
                      SaveCase{"Rgba32", KXT_BITMAP, 32, KXC_RGBALPHA, 32, "RGBA"},
                      SaveCase{"Grey16", KXT_UINT16, 16, KXC_MINISBLACK, 16, "I"},
                      SaveCase{"Rgb16", KXT_RGB16, 48, KXC_RGB, 48, "RGB"},
                      SaveCase{"Rgba16", KXT_RGBA16, 64, KXC_RGBALPHA, 64, "RGBA"}),
    [](const ::testing::TestParamInfo<SaveCase> &i) { return std::string(i.param.name); });

TEST(PluginPNG, SixteenBitSamplesInNetworkOrder) {
  Bitmap dib(Kestrix_AllocateT(KXT_RGB16, 1, 1, 48, 0, 0, 0));
  KXRGB16 px{0x1234, 0xABCD, 0x00FF};
  std::memcpy(Kestrix_GetScanLine(dib.get(), 0), &px, sizeof px);
  std::vector<BYTE> bytes = saveBytes(dib.get(), PNG_SAVE_NO_COMPRESSION);
  std::vector<BYTE> idat = chunk(bytes, "IDAT");
  // The row is 7 bytes, one filter byte and three samples of two bytes, so 16 leave room.
  // uncompress sets n to the real length, and comparing just those bytes would show an extra or a
  // missing one.
  std::vector<BYTE> raw(16);
  uLongf n = uLongf(raw.size());
  ASSERT_EQ(uncompress(raw.data(), &n, idat.data(), uLong(idat.size())), Z_OK);
  EXPECT_EQ(std::vector<BYTE>(raw.begin(), raw.begin() + long(n)),
            (std::vector<BYTE>{0, 0x12, 0x34, 0xAB, 0xCD, 0x00, 0xFF}));
}

TEST(PluginPNG, CompressionFlags) {
  Bitmap dib(Kestrix_Allocate(64, 64, 24, 0xFF0000, 0x00FF00, 0x0000FF));
  // A flat picture compresses very well, which keeps the size limits below far from either result.
  // A row of 64 * 3 = 192 bytes needs no padding, so the fill covers pitch times height.
  std::memset(Kestrix_GetBits(dib.get()), 0x40, Kestrix_GetPitch(dib.get()) * 64);
  size_t stored = saveBytes(dib.get(), PNG_SAVE_NO_COMPRESSION).size();
  size_t best = saveBytes(dib.get(), 9).size();
  // The level bits win over the no-compression bit; 10 to 15 mean the default.
  EXPECT_EQ(saveBytes(dib.get(), PNG_SAVE_NO_COMPRESSION | 9).size(), best);
  // Stored data cannot be smaller than the 12288 bytes of samples, since filter bytes and chunk
  // headers are added on top.
  EXPECT_GT(stored, size_t(64 * 64 * 3));
  EXPECT_LT(best, stored / 20);
  EXPECT_EQ(saveBytes(dib.get(), 0x0F).size(), saveBytes(dib.get(), 0).size());
}

// Text, XMP, ICC, pHYs, tRNS and bKGD written by us as PIL reads them.
TEST(PluginPNG, MetadataSurvivesForPil) {
  if (!havePil()) GTEST_SKIP() << "PIL not installed";
  const std::string dir = kxtest::scratchDir();
  const std::string iccPath = dir + "/srgb.icc";
  // Here the path argument is the file to be written: PIL creates an sRGB profile, which is then
  // read back as raw bytes.
  pil("import sys\nfrom PIL import ImageCms\n"
      "open(sys.argv[1], 'wb').write(ImageCms.ImageCmsProfile(ImageCms.createProfile('sRGB')).tobytes())",
      iccPath);
  std::vector<BYTE> icc = kxtest::readFile(iccPath);

  SaveCase pal{"p", KXT_BITMAP, 8, KXC_PALETTE, 8, "P"};
  Bitmap dib(makeBitmap(pal));
  setText(dib.get(), KXMD_COMMENTS, "Comment", "hello png", 9);
  setText(dib.get(), KXMD_COMMENTS, "Author", "K\xC3\xA9strix", 8);
  setText(dib.get(), KXMD_XMP, "XMLPacket", "<x:xmpmeta>p</x:xmpmeta>", 24);
  // 3937 and 7874 dots per metre are 100 and 200 per inch once rounded, which is the pair expected
  // from PIL below.
  Kestrix_SetDotsPerMeterX(dib.get(), 3937);
  Kestrix_SetDotsPerMeterY(dib.get(), 7874);
  BYTE table[4] = {0, 64, 128, 255};
  // Only the first four of 256 entries are given. The count must survive as 4, both in the file
  // and after reloading, instead of being filled up to the palette size.
  Kestrix_SetTransparencyTable(dib.get(), table, 4);
  // Taking the colour from palette entry 5 lets the writer find it again, so bKGD must be the
  // single byte 5.
  RGBQUAD bg = *(Kestrix_GetPalette(dib.get()) + 5);
  Kestrix_SetBackgroundColor(dib.get(), &bg);
  if (!icc.empty()) Kestrix_CreateICCProfile(dib.get(), icc.data(), long(icc.size()));

  const std::string path = dir + "/meta.png";
  ASSERT_TRUE(Kestrix_Save(KXF_PNG, dib.get(), path.c_str(), 0));
  std::string info = pil(
      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]); im.load()\n"
      "i = im.info\n"
      "print(i.get('Comment')); print(i.get('Author')); print(i.get('XML:com.adobe.xmp'))\n"
      "print(tuple(round(v) for v in i.get('dpi', (0, 0)))); print(list(i.get('transparency', b''))[:4])\n"
      "print(len(i.get('icc_profile') or b''))",
      path);
  // The order follows the print calls above. Comparing one string also catches Python errors,
  // which pil returns in place of the values.
  EXPECT_EQ(info, "hello png\nK\xC3\xA9strix\n<x:xmpmeta>p</x:xmpmeta>\n(100, 200)\n[0, 64, 128, 255]\n" +
                      std::to_string(icc.size()));
  std::vector<BYTE> bytes = kxtest::readFile(path);
  EXPECT_EQ(chunk(bytes, "bKGD"), std::vector<BYTE>{5});
  EXPECT_TRUE(chunk(bytes, "tEXt").empty());  // text goes out as iTXt
  expectPngfixClean(path);

  // A second reader, independent of libpng: exiftool, with the XMP packet and
  // the profile extracted byte for byte.
  if (kxtest::fileExists("/usr/bin/exiftool")) {
    const std::string out = dir + "/exif.out";
    // Returns the output untouched, so line ends remain: the values asked for with -s3 end in a
    // newline, while -b gives just the bytes of the packet or the profile.
    auto exiftool = [&](const std::string &args) {
      kxtest::run("/usr/bin/exiftool " + args + " '" + path + "' > '" + out + "' 2>/dev/null");
      std::vector<BYTE> b = kxtest::readFile(out);
      return std::string(b.begin(), b.end());
    };
    EXPECT_EQ(exiftool("-s3 -PNG:Comment -PNG:Author -PNG:PixelsPerUnitX -PNG:PixelsPerUnitY "
                       "-PNG:PixelUnits -PNG:Transparency -PNG:BackgroundColor"),
              "hello png\nK\xC3\xA9strix\n3937\n7874\nmeters\n0 64 128 255\n5\n");
    EXPECT_EQ(exiftool("-b -XMP"), "<x:xmpmeta>p</x:xmpmeta>");
    std::string profile = exiftool("-b -ICC_Profile");
    EXPECT_EQ(std::vector<BYTE>(profile.begin(), profile.end()), icc);
  }

  // And everything comes back on reload.
  Bitmap back(Kestrix_Load(KXF_PNG, path.c_str(), 0));
  ASSERT_TRUE(back);
  EXPECT_EQ(textOf(back.get(), KXMD_COMMENTS, "Author"), "K\xC3\xA9strix");
  EXPECT_EQ(textOf(back.get(), KXMD_XMP, "XMLPacket"), "<x:xmpmeta>p</x:xmpmeta>");
  EXPECT_EQ(Kestrix_GetICCProfile(back.get())->size, icc.size());
  EXPECT_EQ(Kestrix_GetTransparencyCount(back.get()), 4u);
  RGBQUAD got{};
  ASSERT_TRUE(Kestrix_GetBackgroundColor(back.get(), &got));
  EXPECT_EQ(got.rgbRed, bg.rgbRed);
  EXPECT_EQ(got.rgbGreen, bg.rgbGreen);
}

// An sRGB profile made by PIL's colour management, optionally relabelled with
// another colour space in its header; empty without PIL.
std::vector<BYTE> pilProfile(const char *space = "RGB ") {
  if (!havePil()) return {};
  const std::string path = kxtest::scratchDir() + "/profile.icc";
  pil("import sys\nfrom PIL import ImageCms\n"
      "open(sys.argv[1], 'wb').write(ImageCms.ImageCmsProfile(ImageCms.createProfile('sRGB')).tobytes())",
      path);
  std::vector<BYTE> icc = kxtest::readFile(path);
  // Bytes 16 to 19 of an ICC header name the colour space, so space must be exactly four
  // characters, with "RGB " padded by a blank. Only the label changes; the rest of the profile
  // still describes sRGB. The size check keeps the write inside the data.
  if (icc.size() > 20) std::memcpy(&icc[16], space, 4);
  return icc;
}

// A profile whose colour space contradicts the colour type is left out of the
// file with one message, and the image is still written; a fitting one is kept.
TEST(PluginPNG, SaveLeavesOutAProfileThatContradictsTheColourType) {
  if (!havePil()) GTEST_SKIP() << "PIL not installed";
  struct Case {
    const char *name;
    SaveCase layout;
    const char *space;
    bool written;
  } cases[] = {
      {"rgb profile on grey", {"g", KXT_BITMAP, 8, KXC_MINISBLACK, 8, "L"}, "RGB ", false},
      {"rgb profile on 16-bit grey", {"g16", KXT_UINT16, 16, KXC_MINISBLACK, 16, "I"}, "RGB ", false},
      {"grey profile on rgb", {"rgb", KXT_BITMAP, 24, KXC_RGB, 24, "RGB"}, "GRAY", false},
      {"grey profile on palette", {"p", KXT_BITMAP, 4, KXC_PALETTE, 4, "P"}, "GRAY", false},
      {"grey profile on grey", {"g", KXT_BITMAP, 8, KXC_MINISBLACK, 8, "L"}, "GRAY", true},
      {"rgb profile on rgba", {"rgba", KXT_BITMAP, 32, KXC_RGBALPHA, 32, "RGBA"}, "RGB ", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap dib(makeBitmap(c.layout, 8, 4));
    // The same sRGB data serves for all cases; just the label decides whether it fits the colour
    // type. A palette image counts as colour, so a grey profile is refused there.
    std::vector<BYTE> icc = pilProfile(c.space);
    ASSERT_FALSE(icc.empty());
    ASSERT_TRUE(Kestrix_CreateICCProfile(dib.get(), icc.data(), long(icc.size())));
    MessageLog log;
    BOOL ok = FALSE;
    std::vector<BYTE> bytes = saveBytes(dib.get(), 0, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(chunk(bytes, "iCCP").empty(), !c.written);
    if (c.written) {
      EXPECT_TRUE(log.entries().empty()) << log.entries()[0].text;
    } else {
      ASSERT_EQ(log.entries().size(), 1u);
      EXPECT_EQ(log.entries()[0].fif, KXF_PNG);
      EXPECT_NE(log.entries()[0].text.find("ICC profile not written"), std::string::npos);
    }
    Bitmap back(loadBytes(bytes, PNG_LOAD_IGNORE_GAMMA));
    ASSERT_TRUE(back);
    // Leaving out the profile must not touch the picture, so the pixels are compared in the
    // refused cases too.
    EXPECT_EQ(kxtest::firstDifference(kxtest::toRgba(back.get()), kxtest::toRgba(dib.get())), "");
    EXPECT_EQ(Kestrix_GetICCProfile(back.get())->size, c.written ? icc.size() : 0u);
  }
}

// Another tool's grey file carrying an RGB profile: the pixels load, the
// profile (which libpng refuses) does not, and the caller is told once.
TEST(PluginPNG, LoadOfAContradictingProfileKeepsThePixelsAndSaysSo) {
  if (!havePil()) GTEST_SKIP() << "PIL not installed";
  std::vector<BYTE> icc = pilProfile();
  const std::string dir = kxtest::scratchDir();
  kxtest::writeFile(dir + "/srgb.icc", icc);
  // Both files carry the same RGB profile. It contradicts the grey "L" file and fits the RGB one,
  // which shows that the refusal depends on the colour type and not on the profile.
  for (const char *mode : {"L", "RGB"}) {
    SCOPED_TRACE(mode);
    const std::string path = dir + "/" + mode + ".png";
    pil(std::string("import sys\nfrom PIL import Image\n"
                    "im = Image.linear_gradient('L').resize((16, 8)).convert('") + mode + "')\n"
            "im.save(sys.argv[1], icc_profile=open('" + dir + "/srgb.icc', 'rb').read())",
        path);
    MessageLog log;
    Bitmap dib(Kestrix_Load(KXF_PNG, path.c_str(), 0));
    ASSERT_TRUE(dib);
    kxtest::Rgba theirs;
    ASSERT_TRUE(kxtest::pilRgba(path, &theirs));
    EXPECT_EQ(kxtest::firstDifference(kxtest::toRgba(dib.get()), theirs), "");
    const bool grey = mode[0] == 'L';
    EXPECT_EQ(Kestrix_GetICCProfile(dib.get())->size, grey ? 0u : icc.size());
    // ASSERT rather than EXPECT, because the next lines read the first entry.
    ASSERT_EQ(log.entries().size(), grey ? 1u : 0u);
    if (grey) {
      EXPECT_EQ(log.entries()[0].fif, KXF_PNG);
      EXPECT_NE(log.entries()[0].text.find("ICC profile not loaded"), std::string::npos);
    }
  }
}

// A tag's value is its counted bytes; the text written is exactly those.
// Little-endian TIFF data with one IFD0 entry: Make = "Canon".
std::vector<BYTE> tiffWithMake() {
  // Header of 8 bytes with the IFD at offset 8, then the entry count, 1. The entry has tag 0x010F,
  // type 2 (ASCII), count 6 and value offset 26. That offset is 8 + 2 + 12 + 4: header, count, one
  // entry and the zero link to a next IFD. The six text bytes include the closing NUL.
  return {'I', 'I', 42, 0, 8, 0, 0, 0,  1, 0,  0x0F, 0x01, 2, 0, 6, 0, 0, 0, 26, 0, 0, 0,
          0,   0,   0,  0, 'C', 'a', 'n', 'o', 'n', 0};
}

// Copies the full string, NULs included. Text with embedded NULs must therefore come in as a
// std::string built with an explicit length.
std::vector<BYTE> bytesOf(const std::string &s) { return std::vector<BYTE>(s.begin(), s.end()); }

// A grey picture whose text and Exif follow the image data.
std::vector<BYTE> pngWithTrailingChunks(const std::vector<BYTE> &idat) {
  std::vector<BYTE> out = {137, 80, 78, 71, 13, 10, 26, 10};
  addChunk(out, "IHDR", ihdr(4, 2, 8, 0));
  // The explicit length is needed because the keyword ends in a NUL, which would otherwise end the
  // string: 5 + 1 + 6 = 12.
  addChunk(out, "tEXt", bytesOf(std::string("Title\0Before", 12)));
  addChunk(out, "IDAT", idat);
  // The same bytes are repeated. For valid data the first chunk already holds the whole picture,
  // so a full load has to put up with surplus data after the stream ends.
  addChunk(out, "IDAT", idat);  // image data in two chunks
  // The value holds a Latin-1 byte and a NUL of its own, and both must arrive unchanged: 7 + 1 + 9
  // = 17 bytes.
  addChunk(out, "tEXt", bytesOf(std::string("Comment\0caf\xE9 \0bar", 17)));
  // The first NUL ends the keyword and the second is the compression method; the deflated text
  // follows directly.
  std::vector<BYTE> z = bytesOf(std::string("Author\0\0", 8));
  const std::vector<BYTE> packed = deflate(bytesOf("Compressed author"));
  z.insert(z.end(), packed.begin(), packed.end());
  addChunk(out, "zTXt", z);
  // Five NULs follow the keyword: its terminator, the compression flag, the method, an empty
  // language tag and an empty translated keyword. With 17 bytes before and 12 after them the
  // length is 34.
  addChunk(out, "iTXt", bytesOf(std::string("XML:com.adobe.xmp\0\0\0\0\0<x:xmpmeta/>", 34)));
  addChunk(out, "eXIf", tiffWithMake());
  addChunk(out, "IEND", {});
  return out;
}

TEST(PluginPNG, HeaderOnlyLoadReadsChunksAfterTheImageData) {
  // Two rows of one filter byte and four samples each.
  std::vector<BYTE> raw(2 * 5, 0);
  const std::vector<BYTE> good = deflate(raw);
  // Image data that cannot inflate: a header-only load never tries.
  const std::vector<BYTE> broken(40, 0xA5);
  for (const auto *idat : {&good, &broken}) {
    const std::vector<BYTE> png = pngWithTrailingChunks(*idat);
    Bitmap head(loadBytes(png, LOAD_NOPIXELS));
    ASSERT_TRUE(head);
    EXPECT_EQ(textOf(head.get(), KXMD_COMMENTS, "Title"), "Before");
    EXPECT_EQ(textOf(head.get(), KXMD_COMMENTS, "Comment"), std::string("caf\xE9 \0bar", 9));
    EXPECT_EQ(textOf(head.get(), KXMD_COMMENTS, "Author"), "Compressed author");
    EXPECT_EQ(textOf(head.get(), KXMD_XMP, "XMLPacket"), "<x:xmpmeta/>");
    EXPECT_EQ(textOf(head.get(), KXMD_EXIF_MAIN, "Make"), std::string("Canon\0", 6));
    // Only the intact data can be decoded in full. For it, both kinds of load must find the same
    // number of tags in each model.
    if (idat == &good) {
      Bitmap full(loadBytes(png));
      ASSERT_TRUE(full);
      for (KESTRIX_MDMODEL m : {KXMD_COMMENTS, KXMD_XMP, KXMD_EXIF_MAIN, KXMD_EXIF_RAW})
        EXPECT_EQ(Kestrix_GetMetadataCount(m, full.get()), Kestrix_GetMetadataCount(m, head.get()))
            << m;
    }
  }
  // Cut inside a trailing chunk: the header and the chunks before the cut stand.
  std::vector<BYTE> png = pngWithTrailingChunks(good);
  // IEND takes 12 bytes and the eXIf chunk before it 44, so removing 40 cuts inside eXIf. The zTXt
  // chunk with the author lies before the cut and must still be read.
  png.resize(png.size() - 40);
  Bitmap cut(loadBytes(png, LOAD_NOPIXELS));
  ASSERT_TRUE(cut);
  EXPECT_EQ(textOf(cut.get(), KXMD_COMMENTS, "Author"), "Compressed author");
}

TEST(PluginPNG, ExifChunkReadAndWritten) {
  const std::vector<BYTE> png = greyPng(4, 2, {{"eXIf", tiffWithMake()}});
  Bitmap dib(loadBytes(png));
  ASSERT_TRUE(dib);
  EXPECT_EQ(textOf(dib.get(), KXMD_EXIF_MAIN, "Make"), std::string("Canon\0", 6));
  // The raw Exif tag starts with six bytes, "Exif" and two NULs, that the PNG chunk does not have.
  // They are added on loading and must be gone again on saving, which the comparison of the saved
  // chunk with tiff confirms.
  std::vector<BYTE> raw = bytesOf(std::string("Exif\0\0", 6));
  const std::vector<BYTE> tiff = tiffWithMake();
  raw.insert(raw.end(), tiff.begin(), tiff.end());
  EXPECT_EQ(textOf(dib.get(), KXMD_EXIF_RAW, "ExifRaw"), std::string(raw.begin(), raw.end()));

  const std::vector<BYTE> saved = saveBytes(dib.get());
  EXPECT_EQ(chunk(saved, "eXIf"), tiff);
  Bitmap back(loadBytes(saved));
  ASSERT_TRUE(back);
  EXPECT_EQ(textOf(back.get(), KXMD_EXIF_MAIN, "Make"), std::string("Canon\0", 6));
  if (kxtest::haveTool("exiftool")) {
    const std::string path = kxtest::scratchDir() + "/exif.png";
    kxtest::writeFile(path, saved);
    EXPECT_EQ(0, kxtest::run("test \"$(exiftool -s3 -IFD0:Make " + path + ")\" = Canon"));
  }
  // A bitmap without Exif writes no eXIf.
  Bitmap plain(loadBytes(greyPng(4, 2)));
  EXPECT_TRUE(chunk(saveBytes(plain.get()), "eXIf").empty());
}

TEST(PluginPNG, TextIsCountedBytesNotTheWholeBuffer) {
  SaveCase rgb{"rgb", KXT_BITMAP, 24, KXC_RGB, 24, "RGB"};
  Bitmap dib(makeBitmap(rgb, 2, 2));
  // The tag claims 3 bytes of a 6-byte text, so only "abc" may reach the file.
  setText(dib.get(), KXMD_COMMENTS, "Comment", "abcdef", 3);
  Bitmap back(loadBytes(saveBytes(dib.get())));
  ASSERT_TRUE(back);
  EXPECT_EQ(textOf(back.get(), KXMD_COMMENTS, "Comment"), "abc");
}

// Grey bitmaps: background and transparency keys in the file's grey levels.
TEST(PluginPNG, GreySaveWritesBackgroundAndTransparentKey) {
  struct Case {
    const char *name;
    int bpp;
    bool minIsWhite;
    int transparentIndex;
    BYTE bgLevel;
    // Expected chunk contents. Grey files store both values as 16-bit big-endian samples in the
    // range of the file's depth, so white at 1 bit is {0, 1} and not {0, 255}.
    std::vector<BYTE> trns, bkgd;
  } cases[] = {
      // the key is the grey value, not 0: black stays opaque
      {"grey8", 8, false, 7, 77, {0, 7}, {0, 77}},
      {"grey1", 1, false, 1, 255, {0, 1}, {0, 1}},
      // written inverted, so index 0 (white) is grey level 1
      {"white1", 1, true, 0, 0, {0, 1}, {0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap dib(Kestrix_Allocate(5, 3, c.bpp, 0, 0, 0));
    setGreyRamp(dib.get(), c.minIsWhite);
    kxtest::fillPattern(dib.get(), 3);
    BYTE table[256];
    // All entries start opaque and one is cleared, which is the only kind of table a single grey
    // key can express.
    std::memset(table, 255, sizeof table);
    table[c.transparentIndex] = 0;
    // The count is 2 for 1 bit and 256 for 8 bits, so the table matches the palette exactly.
    Kestrix_SetTransparencyTable(dib.get(), table, 1 << c.bpp);
    RGBQUAD bg{c.bgLevel, c.bgLevel, c.bgLevel, 0};
    Kestrix_SetBackgroundColor(dib.get(), &bg);
    std::vector<BYTE> bytes = saveBytes(dib.get());
    EXPECT_EQ(chunk(bytes, "IHDR")[9], 0);  // grey colour type
    EXPECT_EQ(chunk(bytes, "tRNS"), c.trns);
    EXPECT_EQ(chunk(bytes, "bKGD"), c.bkgd);
    if (havePil()) {
      const std::string path = kxtest::scratchDir() + "/grey.png";
      kxtest::writeFile(path, bytes);
      EXPECT_EQ(pil("import sys\nfrom PIL import Image\nprint(Image.open(sys.argv[1]).info.get('transparency'))",
                    path),
                std::to_string(c.trns[1]));
    }
    Bitmap back(loadBytes(bytes));
    ASSERT_TRUE(back);
    // For the min-is-white case the indices change on the way, so the comparison is of what is
    // shown, including alpha.
    EXPECT_EQ(kxtest::firstDifference(kxtest::toRgba(back.get()), kxtest::toRgba(dib.get())), "");
  }
}

// Partial alpha cannot be a grey key: the picture goes out as a palette file.
TEST(PluginPNG, GreyWithPartialAlphaKeepsEveryAlpha) {
  Bitmap dib(Kestrix_Allocate(16, 4, 8, 0, 0, 0));
  setGreyRamp(dib.get());
  kxtest::fillPattern(dib.get(), 5);
  BYTE table[256];
  // 256 different alpha values, falling from 255 to 0, so any entry that is lost or shifted shows
  // up.
  for (int i = 0; i < 256; ++i) table[i] = BYTE(255 - i);
  Kestrix_SetTransparencyTable(dib.get(), table, 256);
  std::vector<BYTE> bytes = saveBytes(dib.get());
  // Colour type 3 is palette, the type whose tRNS chunk carries one alpha value for each entry.
  EXPECT_EQ(chunk(bytes, "IHDR")[9], 3);
  Bitmap back(loadBytes(bytes));
  ASSERT_TRUE(back);
  kxtest::Rgba want = kxtest::toRgba(dib.get());
  EXPECT_EQ(kxtest::firstDifference(kxtest::toRgba(back.get()), want), "");
  if (havePil()) {
    const std::string path = kxtest::scratchDir() + "/alpha.png";
    kxtest::writeFile(path, bytes);
    kxtest::Rgba theirs;
    ASSERT_TRUE(kxtest::pilRgba(path, &theirs));
    EXPECT_EQ(kxtest::firstDifference(want, theirs), "");
  }
}

TEST(PluginPNG, SixteenBitBackgroundWidened) {
  Bitmap dib(Kestrix_AllocateT(KXT_RGB16, 2, 2, 48, 0, 0, 0));
  RGBQUAD bg{0x10, 0x80, 0xFF, 0};  // blue, green, red
  Kestrix_SetBackgroundColor(dib.get(), &bg);
  // The samples go out as red, green, blue, with each byte doubled: 0x80 becomes 0x8080, which is
  // 0x80 * 257. That maps 255 to 65535, where a plain shift would stop at 0xFF00.
  EXPECT_EQ(chunk(saveBytes(dib.get()), "bKGD"), (std::vector<BYTE>{0xFF, 0xFF, 0x80, 0x80, 0x10, 0x10}));
}

// Layouts outside the export lists are refused with a message, and nothing is written.
TEST(PluginPNG, RefusesWhatItCannotExport) {
  for (int bpp : {1, 4, 8, 24, 32}) EXPECT_TRUE(Kestrix_KXFSupportsExportBPP(KXF_PNG, bpp)) << bpp;
  EXPECT_FALSE(Kestrix_KXFSupportsExportBPP(KXF_PNG, 16));
  struct Case {
    KESTRIX_TYPE type;
    int bpp;
    unsigned r, g, b;
  } cases[] = {{KXT_BITMAP, 16, KX16BIT_565_RED_MASK, KX16BIT_565_GREEN_MASK, KX16BIT_565_BLUE_MASK},
               {KXT_FLOAT, 32, 0, 0, 0},
               {KXT_RGBF, 96, 0, 0, 0},
               {KXT_INT16, 16, 0, 0, 0},
               {KXT_DOUBLE, 64, 0, 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type * 100 + c.bpp);
    // The first case has a type that can be exported in a depth that cannot, so depth and type
    // have to be checked separately.
    EXPECT_EQ(Kestrix_KXFSupportsExportType(KXF_PNG, c.type), c.type == KXT_BITMAP);
    Bitmap dib(Kestrix_AllocateT(c.type, 4, 4, c.bpp, c.r, c.g, c.b));
    ASSERT_TRUE(dib);
    MessageLog log;
    Memory mem(Kestrix_OpenMemory(nullptr, 0));
    EXPECT_FALSE(Kestrix_SaveToMemory(KXF_PNG, dib.get(), mem.get(), 0));
    EXPECT_EQ(log.entries().size(), 1u);
    // Position 0 shows that the refusal came before even the signature was written.
    EXPECT_EQ(Kestrix_TellMemory(mem.get()), 0);
  }
}

struct FailingSink {
  // Number of bytes the sink accepts in total before it starts to refuse.
  size_t budget;
  size_t written = 0;
};
unsigned sinkWrite(void *, unsigned size, unsigned count, void *h) {
  auto *s = static_cast<FailingSink *>(h);
  size_t n = size_t(size) * count;
  // A block is taken whole or not at all. A refused block does not count as written, so a smaller
  // one may still fit afterwards.
  if (s->written + n > s->budget) return 0;
  s->written += n;
  return count;
}

// A stream that stops taking bytes fails the save, wherever it stops.
TEST(PluginPNG, ShortWriteFailsTheSave) {
  SaveCase rgb{"rgb", KXT_BITMAP, 24, KXC_RGB, 24, "RGB"};
  Bitmap dib(makeBitmap(rgb, 40, 40));
  setText(dib.get(), KXMD_COMMENTS, "Comment", "text", 4);
  size_t full = saveBytes(dib.get()).size();
  ASSERT_GT(full, 100u);
  // Only the write callback is set, so saving must work without reading, seeking or asking for the
  // position.
  KestrixIO io{nullptr, sinkWrite, nullptr, nullptr};
  // The limits fall before the signature, right after its 8 bytes, early in the file, halfway, and
  // one byte before the end. The last one fails only if the final write is checked as well.
  for (size_t budget : {size_t(0), size_t(8), size_t(40), full / 2, full - 1}) {
    SCOPED_TRACE(budget);
    FailingSink sink{budget};
    MessageLog log;
    EXPECT_FALSE(Kestrix_SaveToHandle(KXF_PNG, dib.get(), &io, &sink, 0));
    EXPECT_EQ(log.entries().size(), 1u);
  }
  // Exactly the full size must succeed, which shows that the failures come from the limit and not
  // from the missing callbacks.
  FailingSink enough{full};
  EXPECT_TRUE(Kestrix_SaveToHandle(KXF_PNG, dib.get(), &io, &enough, 0));

  // A memory stream over a caller's buffer takes no writes at all.
  std::vector<BYTE> buffer(full * 2);
  Memory fixed(Kestrix_OpenMemory(buffer.data(), DWORD(buffer.size())));
  MessageLog log;
  EXPECT_FALSE(Kestrix_SaveToMemory(KXF_PNG, dib.get(), fixed.get(), 0));
  EXPECT_EQ(log.entries().size(), 1u);
}

// ---- Hostile input -------------------------------------------------------------

void expectOneMessageRefusal(const std::vector<BYTE> &bytes, const std::string &why) {
  // Refusal means a null bitmap and exactly one message, with text and under the PNG format. The
  // trace names the case, since many calls share these lines. The ASSERT keeps the first entry
  // from being read when the log is empty.
  SCOPED_TRACE(why);
  MessageLog log;
  Bitmap dib(loadBytes(bytes));
  EXPECT_FALSE(dib);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].fif, KXF_PNG);
  EXPECT_FALSE(log.entries()[0].text.empty());
}

TEST(PluginPNG, TruncationSweep) {
  std::vector<BYTE> good = greyPng(9, 9, {{"tEXt", {'k', 0, 'v'}}});
  Bitmap whole(loadBytes(good));
  ASSERT_TRUE(whole);
  // Up to the IEND chunk every cut loses data libpng needs.
  for (size_t cut = 0; cut + 12 < good.size(); ++cut) {
    expectOneMessageRefusal(std::vector<BYTE>(good.begin(), good.begin() + long(cut)),
                            "cut at " + std::to_string(cut));
  }
}

TEST(PluginPNG, CorruptedStructureRefused) {
  std::vector<BYTE> good = greyPng(4, 4);
  auto flip = [&](size_t at) {
    std::vector<BYTE> b = good;
    b[at] ^= 0x55;
    return b;
  };
  expectOneMessageRefusal(flip(0), "signature");
  // After the signature (8) come length and tag (8) and the header data (13), so this is the first
  // CRC byte.
  expectOneMessageRefusal(flip(8 + 8 + 13), "IHDR CRC");
  // IHDR takes 25 bytes, so IDAT starts at 33 and its data at 41. Two bytes further on, past the
  // zlib header, the compressed data itself is hit.
  expectOneMessageRefusal(flip(8 + 25 + 8 + 2), "IDAT data");
  {
    // A complete zlib stream that stops after half the rows: nothing may come
    // back with rows never written.
    std::vector<BYTE> half = {137, 80, 78, 71, 13, 10, 26, 10};
    addChunk(half, "IHDR", ihdr(4, 4, 8, 0));
    addChunk(half, "IDAT", deflate(std::vector<BYTE>(10, 7)));
    addChunk(half, "IEND", {});
    expectOneMessageRefusal(half, "image data ends early");
  }
  std::vector<BYTE> longChunk = good;
  // The length field is big-endian, so changing its first byte makes the length huge while the
  // file stays small.
  longChunk[8 + 25] = 0x7F;  // IDAT length near 2^31
  expectOneMessageRefusal(longChunk, "chunk length");

  struct Dims {
    uint32_t w, h;
    BYTE depth, ctype;
    const char *why;
  } dims[] = {{0, 4, 8, 0, "zero width"},
              {0x7FFFFFFF, 0x7FFFFFFF, 8, 0, "oversize"},
              {4, 4, 3, 0, "bit depth 3"},
              {4, 4, 8, 1, "colour type 1"},
              {4, 4, 16, 3, "16-bit palette"}};
  // The image data is only filler here: each of these headers is invalid or too large, whatever
  // follows.
  for (const Dims &d : dims) {
    std::vector<BYTE> b = {137, 80, 78, 71, 13, 10, 26, 10};
    addChunk(b, "IHDR", ihdr(d.w, d.h, d.depth, d.ctype));
    addChunk(b, "IDAT", deflate(std::vector<BYTE>(8, 0)));
    addChunk(b, "IEND", {});
    expectOneMessageRefusal(b, d.why);
  }
}

// Declared sizes far beyond what the stream can inflate to fail before the
// bitmap is allocated; a chunk that inflates past libpng's limit is dropped.
TEST(PluginPNG, DecompressionBombs) {
  std::vector<BYTE> bomb = {137, 80, 78, 71, 13, 10, 26, 10};
  // 60000 x 60000 pixels of 3 bytes are 10.8 billion bytes. The data inflates to 240004 bytes,
  // little more than one row of 180001.
  addChunk(bomb, "IHDR", ihdr(60000, 60000, 8, 2));
  addChunk(bomb, "IDAT", deflate(std::vector<BYTE>(60001 * 4, 0)));
  addChunk(bomb, "IEND", {});
  auto start = std::chrono::steady_clock::now();
  expectOneMessageRefusal(bomb, "10 GB declared");
  // The time limit catches a loader that reserves or clears the full picture before it notices the
  // shortage.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  {
    // The header alone is still readable.
    Bitmap head(loadBytes(bomb, LOAD_NOPIXELS));
    ASSERT_TRUE(head);
    EXPECT_EQ(Kestrix_GetWidth(head.get()), 60000u);
  }

  // Keyword, its NUL, and compression method 0, as zTXt requires before the deflated text.
  std::vector<BYTE> ztxt = {'B', 'o', 'm', 'b', 0, 0};
  // 64 MiB of a single letter shrink to a small fraction of that, so the file itself stays small.
  std::vector<BYTE> big = deflate(std::vector<BYTE>(64u << 20, 'A'));
  ztxt.insert(ztxt.end(), big.begin(), big.end());
  std::vector<BYTE> textBomb = greyPng(4, 4, {{"zTXt", ztxt}});
  start = std::chrono::steady_clock::now();
  MessageLog log;
  Bitmap dib(loadBytes(textBomb));
  ASSERT_TRUE(dib);
  // Only the oversized text is lost; the picture around it still loads.
  EXPECT_EQ(textOf(dib.get(), KXMD_COMMENTS, "Bomb"), "<none>");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Restores the process-wide limits a test changes.
struct LimitGuard {
  // The members read the current limits when the guard is created, so it must be declared before a
  // test changes any. The destructor also runs when an ASSERT ends the test early, so later tests
  // in the process do not inherit a limit.
  unsigned long long pixels = Kestrix_GetDecodeLimit(KXLIMIT_PIXELS);
  unsigned long long memory = Kestrix_GetDecodeLimit(KXLIMIT_MEMORY);
  ~LimitGuard() {
    Kestrix_SetDecodeLimit(KXLIMIT_PIXELS, pixels);
    Kestrix_SetDecodeLimit(KXLIMIT_MEMORY, memory);
  }
};

TEST(PluginPNG, DecodeLimitsRefuseBeforeAllocating) {
  LimitGuard restore;
  const std::vector<BYTE> png = greyPng(40, 30);
  // 40 x 30 is 1200 pixels, so 1199 is the largest limit that must refuse the image. The exact
  // 1200 is tried further down and must pass.
  ASSERT_TRUE(Kestrix_SetDecodeLimit(KXLIMIT_PIXELS, 1199));
  {
    MessageLog log;
    EXPECT_FALSE(Bitmap(loadBytes(png)));
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].text,
              "an image of 40x30 pixels exceeds the decode limit of 1199 pixels");
  }
  // One side beyond the limit is refused by libpng in IHDR already.
  ASSERT_TRUE(Kestrix_SetDecodeLimit(KXLIMIT_PIXELS, 39));
  {
    MessageLog log;
    EXPECT_FALSE(Bitmap(loadBytes(png)));
    EXPECT_EQ(log.entries().size(), 1u);
  }
  // Header-only loads are not limited.
  EXPECT_TRUE(Bitmap(loadBytes(png, LOAD_NOPIXELS)));
  Kestrix_SetDecodeLimit(KXLIMIT_PIXELS, 1200);
  EXPECT_TRUE(Bitmap(loadBytes(png)));
  // 0 switches the pixel limit off, so the larger image below is judged by the memory limit alone.
  Kestrix_SetDecodeLimit(KXLIMIT_PIXELS, 0);
  // The bitmap counts against the memory limit, and so do libpng's own blocks.
  const std::vector<BYTE> larger = greyPng(400, 300);
  // At 8 bits a row of 400 pixels needs no padding, so the bitmap takes exactly 120000 bytes and
  // the limit lies one below it.
  Kestrix_SetDecodeLimit(KXLIMIT_MEMORY, 400 * 300 - 1);
  {
    MessageLog log;
    EXPECT_FALSE(Bitmap(loadBytes(larger)));
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].text,
              "a buffer of 120000 bytes exceeds the decode memory limit of 119999 bytes");
  }
  Kestrix_SetDecodeLimit(KXLIMIT_MEMORY, 400 * 300);
  EXPECT_TRUE(Bitmap(loadBytes(larger)));
  // 100 bytes are too few for the 1200-byte bitmap and for the decoder's own blocks. Only the
  // number of messages is checked, because the text depends on which request fails first.
  Kestrix_SetDecodeLimit(KXLIMIT_MEMORY, 100);
  {
    MessageLog log;
    EXPECT_FALSE(Bitmap(loadBytes(png)));
    EXPECT_EQ(log.entries().size(), 1u);
  }
}

// Regression: a file whose text keyword libpng cannot write loaded, and saving
// it failed the whole save ("iTXt: invalid keyword").
TEST(PluginPNG, TextWithAnUnwritableKeywordIsLeftOutOnSave) {
  // The valid text stands between the two bad ones in the file, so a save that stopped at the
  // first bad keyword would lose it.
  const std::vector<BYTE> title = {'T', 'i', 't', 'l', 'e', 0, 'k', 'e', 'p', 't'};
  const std::vector<BYTE> blank = {' ', 0, 'l', 'o', 's', 't'};
  const std::vector<BYTE> control = {0x01, 0x7F, 0, 'l', 'o', 's', 't'};
  Bitmap dib(loadBytes(greyPng(4, 4, {{"tEXt", blank}, {"tEXt", title}, {"tEXt", control}})));
  ASSERT_TRUE(dib);
  // Loading accepts all three keywords; the stricter rule applies only to writing.
  EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_COMMENTS, dib.get()), 3u);
  MessageLog log;
  BOOL ok = FALSE;
  const std::vector<BYTE> saved = saveBytes(dib.get(), 0, &ok);
  ASSERT_TRUE(ok);
  // Two texts are dropped but a single message covers them.
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_NE(log.entries()[0].text.find("invalid keyword left out"), std::string::npos);
  Bitmap back(loadBytes(saved));
  ASSERT_TRUE(back);
  EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_COMMENTS, back.get()), 1u);
  EXPECT_EQ(textOf(back.get(), KXMD_COMMENTS, "Title"), "kept");
}

// An index past the PLTE entries names no colour: such a file is refused,
// at every packing and interlaced or not; the last entry itself is fine.
TEST(PluginPNG, PaletteIndexBeyondThePaletteRefused) {
  struct Case {
    const char *why;
    BYTE depth;
    // Number of PLTE entries, so the highest valid index is one less.
    unsigned entries;
    std::vector<BYTE> row;  // one row of 4 pixels after its filter byte
    BYTE interlace;
    bool valid;
  } cases[] = {
      {"8-bit index 5 of 2", 8, 2, {0, 0, 1, 5, 1}, 0, false},
      {"8-bit index 255 of 2, interlaced", 8, 2, {0, 1, 0, 1, 255}, 1, false},
      {"4-bit index 15 of 3", 4, 3, {0, 0x12, 0xF0}, 0, false},
      {"2-bit index 3 of 3", 2, 3, {0, 0x1B}, 0, false},
      {"1-bit index 1 of 1", 1, 1, {0, 0x40}, 0, false},
      {"8-bit last entry", 8, 3, {0, 2, 1, 0, 2}, 0, true},
      {"4-bit last entry, interlaced", 4, 16, {0, 0xF0, 0x0F}, 1, true},
  };
  for (const Case &c : cases) {
    std::vector<BYTE> png = {137, 80, 78, 71, 13, 10, 26, 10};
    std::vector<BYTE> header = ihdr(4, 1, c.depth, 3);
    // The interlace method is the last byte of the header.
    header.back() = c.interlace;
    addChunk(png, "IHDR", header);
    std::vector<BYTE> plte;
    // Red and green depend on i, so the entries differ from one another.
    for (unsigned i = 0; i < c.entries; ++i) plte.insert(plte.end(), {BYTE(10 * i), BYTE(20 + i), 200});
    addChunk(png, "PLTE", plte);
    auto pixel = [&](unsigned x) -> unsigned {
      // Pixels fill a byte from the high bits down. At 4 bits there are two per byte: pixel 0 is
      // shifted by 4 and pixel 1 by 0, so 0x12 gives 1 and then 2. The 1 in c.row[1 + ...] skips
      // the filter byte.
      const unsigned per = 8 / c.depth, bit = (per - 1 - x % per) * c.depth;
      return (c.row[1 + x / per] >> bit) & ((1u << c.depth) - 1);
    };
    std::vector<BYTE> raw = c.row;
    if (c.interlace) {
      // Adam7 on a 4x1 image: pass 1 holds pixel 0, pass 4 pixel 2, pass 6 pixels 1 and 3.
      auto packed = [&](std::initializer_list<unsigned> xs) {
        // Each Adam7 pass has rows of its own, so each starts with a filter byte and packs its
        // pixels afresh from the high bits.
        std::vector<BYTE> r = {0};
        unsigned n = 0;
        for (unsigned x : xs) {
          if (n % (8 / c.depth) == 0) r.push_back(0);
          // The first pixel of a byte is shifted by 8 - depth and each further one by depth less.
          // For the row 0xF0, 0x0F the pass with pixels 1 and 3 packs 0 and 15 into 0x0F.
          r.back() = BYTE(r.back() | pixel(x) << (8 - c.depth * (n % (8 / c.depth) + 1)));
          ++n;
        }
        return r;
      };
      raw.clear();
      // Passes 2, 3, 5 and 7 hold no pixels of a 4x1 image and add nothing, not even a filter
      // byte.
      for (auto xs : {packed({0}), packed({2}), packed({1, 3})}) raw.insert(raw.end(), xs.begin(), xs.end());
    }
    addChunk(png, "IDAT", deflate(raw));
    addChunk(png, "IEND", {});
    if (c.valid) {
      SCOPED_TRACE(c.why);
      MessageLog log;
      Bitmap dib(loadBytes(png));
      ASSERT_TRUE(dib);
      EXPECT_TRUE(log.entries().empty());
      for (unsigned x = 0; x < 4; ++x) {
        // Starts at a value that no valid case uses, so an index that was never written cannot
        // pass as correct.
        BYTE index = 0xEE;
        EXPECT_TRUE(Kestrix_GetPixelIndex(dib.get(), x, 0, &index));
        EXPECT_EQ(index, pixel(x)) << "pixel " << x;
      }
    } else {
      expectOneMessageRefusal(png, c.why);
    }
  }
}

TEST(PluginPNG, IdentityAndValidation) {
  EXPECT_STREQ(Kestrix_GetFormatFromKXF(KXF_PNG), "PNG");
  EXPECT_STREQ(Kestrix_GetKXFMimeType(KXF_PNG), "image/png");
  EXPECT_TRUE(Kestrix_KXFSupportsReading(KXF_PNG));
  EXPECT_TRUE(Kestrix_KXFSupportsWriting(KXF_PNG));
  EXPECT_TRUE(Kestrix_KXFSupportsICCProfiles(KXF_PNG));
  EXPECT_TRUE(Kestrix_KXFSupportsNoPixels(KXF_PNG));
  std::vector<BYTE> good = greyPng(2, 2);
  Memory mem(Kestrix_OpenMemory(good.data(), DWORD(good.size())));
  EXPECT_EQ(Kestrix_GetFileTypeFromMemory(mem.get(), 0), KXF_PNG);
  // Spoils one byte of the signature. This has to come after the first identification, since both
  // streams are opened on the same vector.
  good[1] = 'Q';
  Memory bad(Kestrix_OpenMemory(good.data(), DWORD(good.size())));
  EXPECT_NE(Kestrix_GetFileTypeFromMemory(bad.get(), 0), KXF_PNG);
}

}  // namespace
