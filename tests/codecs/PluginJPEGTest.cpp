/*
 * Tests the JPEG codec by setting its results beside those of djpeg, ImageMagick, PIL and
 * exiftool, and by feeding it files put together or damaged here. Small helpers do the groundwork:
 * encodedPicture or cjpeg makes a file, withSegments inserts markers after its start, loadBytes
 * and saveBytes run the codec, and markersOf and maxDiff examine the outcome. Tests that need a
 * missing tool skip themselves or leave out that part. Decode limits are shared by the whole
 * process, so tests that change them hold a LimitGuard.
 */
#include "support/TestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using kxtest::Bitmap;
using kxtest::Memory;
using kxtest::MessageLog;

namespace {

using Bytes = std::vector<BYTE>;

struct Pnm {
  unsigned width = 0, height = 0, channels = 0;
  Bytes pixels;  // top-down, RGB or grey
};

// Reads the binary PGM/PPM that djpeg and ImageMagick write.
bool readPnm(const std::string &path, Pnm *out) {
  Bytes b = kxtest::readFile(path);
  size_t p = 0;
  // Returns the next word of the header after skipping white space and comments, which run from #
  // to the end of the line. At the end of the file it returns an empty string.
  auto token = [&]() {
    while (p < b.size() && (isspace(b[p]) || b[p] == '#')) {
      if (b[p] == '#')
        while (p < b.size() && b[p] != '\n') ++p;
      else
        ++p;
    }
    std::string t;
    while (p < b.size() && !isspace(b[p])) t += static_cast<char>(b[p++]);
    return t;
  };
  std::string magic = token();
  if (magic != "P5" && magic != "P6") return false;
  out->channels = magic == "P5" ? 1 : 3;
  out->width = static_cast<unsigned>(std::atoi(token().c_str()));
  out->height = static_cast<unsigned>(std::atoi(token().c_str()));
  // Only a maximum of 255 is accepted, since the pixels are then one byte per sample.
  if (std::atoi(token().c_str()) != 255) return false;
  // One white-space byte separates the header from the pixels. It is skipped by hand because
  // token() would also swallow pixel bytes that look like spaces or #.
  ++p;
  // A file shorter than its header promises is refused; bytes after the pixels are ignored.
  const size_t n = static_cast<size_t>(out->width) * out->height * out->channels;
  if (b.size() < p + n) return false;
  out->pixels.assign(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(p + n));
  return true;
}

// A smooth picture with edges, so that every sampling mode shows in the result.
void writePpm(const std::string &path, unsigned w, unsigned h, bool grey = false) {
  std::string head = std::string(grey ? "P5\n" : "P6\n") + std::to_string(w) + " " +
                     std::to_string(h) + "\n255\n";
  Bytes b(head.begin(), head.end());
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      // Red rises from 0 to 255 across the width and green down the height. Width and height must
      // be at least 2, or the division is by zero.
      const BYTE r = static_cast<BYTE>(x * 255 / (w - 1));
      const BYTE g = static_cast<BYTE>(y * 255 / (h - 1));
      // A checkerboard of 8-pixel squares supplies the hard edges. Pixel (8, 0) lies in the second
      // square and gets 200, (0, 0) gets 40.
      const BYTE bl = static_cast<BYTE>(((x / 8 + y / 8) & 1) ? 200 : 40);
      if (grey) {
        b.push_back(static_cast<BYTE>((r + g + bl) / 3));
      } else {
        b.push_back(r);
        b.push_back(g);
        b.push_back(bl);
      }
    }
  kxtest::writeFile(path, b);
}

// Largest channel difference between a bitmap and a top-down PNM; 999 when
// the geometry differs.
int maxDiff(KXBITMAP *dib, const Pnm &ref) {
  // 999 lies above 255, the largest real difference, so a wrong geometry fails whatever tolerance
  // a test allows.
  if (Kestrix_GetWidth(dib) != ref.width || Kestrix_GetHeight(dib) != ref.height) return 999;
  const unsigned bpp = Kestrix_GetBPP(dib);
  // A grey reference belongs to an 8-bit bitmap and a colour one to a deeper bitmap. The 8-bit
  // values are compared as they are, without looking them up in the palette.
  if ((ref.channels == 1) != (bpp == 8)) return 999;
  int worst = 0;
  for (unsigned y = 0; y < ref.height; ++y) {
    // The PNM runs from the top and the bitmap from the bottom, so row y is scan line height - 1 -
    // y.
    const BYTE *line = Kestrix_GetScanLine(dib, static_cast<int>(ref.height - 1 - y));
    const BYTE *want = &ref.pixels[static_cast<size_t>(y) * ref.width * ref.channels];
    for (unsigned x = 0; x < ref.width; ++x) {
      if (ref.channels == 1) {
        worst = std::max(worst, std::abs(line[x] - want[x]));
      } else {
        // Stepping by bpp / 8 handles 24-bit and 32-bit bitmaps alike. Pixels lie in memory as
        // blue, green, red, so px[2 - c] pairs red with the reference's first channel.
        const BYTE *px = line + x * (bpp / 8);
        for (int c = 0; c < 3; ++c)
          worst = std::max(worst, std::abs(px[2 - c] - want[3 * x + c]));
      }
    }
  }
  return worst;
}

// One segment: the byte after 0xFF, and the contents without the two length bytes.
struct Marker {
  int code;
  Bytes data;
};

// Segments between SOI and the first SOS (the SOF included).
std::vector<Marker> markersOf(const Bytes &jpg) {
  std::vector<Marker> out;
  // Starts behind the two bytes of SOI.
  size_t p = 2;
  while (p + 4 <= jpg.size() && jpg[p] == 0xFF) {
    const int code = jpg[p + 1];
    // The stored length counts its own two bytes. A length of 16 means 14 bytes of data, and the
    // next marker lies 18 bytes on.
    const size_t len = (static_cast<size_t>(jpg[p + 2]) << 8) | jpg[p + 3];
    // A length that is too small or runs past the end stops the walk, and the segments found so
    // far are returned.
    if (len < 2 || p + 2 + len > jpg.size()) break;
    out.push_back({code, Bytes(jpg.begin() + static_cast<long>(p + 4),
                               jpg.begin() + static_cast<long>(p + 2 + len))});
    // Entropy-coded data follows the scan header, so the walk cannot go on by lengths. The scan
    // header itself is kept as the last entry, which scanDataStart relies on.
    if (code == 0xDA) break;
    p += 2 + len;
  }
  return out;
}

// Keeps the order of the file, so tests can check the sequence of split segments.
std::vector<Marker> markersWith(const std::vector<Marker> &all, int code) {
  std::vector<Marker> out;
  for (const Marker &m : all)
    if (m.code == code) out.push_back(m);
  return out;
}

// A copy of a JPEG with extra segments right after SOI.
Bytes withSegments(const Bytes &jpg, const std::vector<Marker> &extra) {
  Bytes out(jpg.begin(), jpg.begin() + 2);
  for (const Marker &m : extra) {
    // Data may have at most 65533 bytes, because the length field has 16 bits and counts itself.
    // The size is not checked here.
    const size_t len = m.data.size() + 2;
    out.push_back(0xFF);
    out.push_back(static_cast<BYTE>(m.code));
    out.push_back(static_cast<BYTE>(len >> 8));
    out.push_back(static_cast<BYTE>(len));
    out.insert(out.end(), m.data.begin(), m.data.end());
  }
  out.insert(out.end(), jpg.begin() + 2, jpg.end());
  return out;
}

// Embedded NUL bytes survive when the string was built with an explicit length, as the segment
// identifiers are.
Bytes textBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The caller owns the bitmap, so the result goes into a Bitmap. The const_cast only satisfies the
// signature, as the stream is just read.
KXBITMAP *loadBytes(const Bytes &b, int flags = 0) {
  Memory mem(Kestrix_OpenMemory(const_cast<BYTE *>(b.data()), static_cast<DWORD>(b.size())));
  return Kestrix_LoadFromMemory(KXF_JPEG, mem.get(), flags);
}

// Saves into a memory stream and copies the bytes out before the stream closes. On failure the
// output is left as it was.
bool saveBytes(KXBITMAP *dib, int flags, Bytes *out) {
  Memory mem(Kestrix_OpenMemory(nullptr, 0));
  if (!Kestrix_SaveToMemory(KXF_JPEG, dib, mem.get(), flags)) return false;
  BYTE *data = nullptr;
  DWORD size = 0;
  Kestrix_AcquireMemory(mem.get(), &data, &size);
  out->assign(data, data + size);
  return true;
}

// Returns a marker text for a missing comment, so that tests can compare strings without handling
// null. The tag's value must end in a NUL.
std::string commentOf(KXBITMAP *dib, const char *key) {
  KXTAG *tag = nullptr;
  if (!Kestrix_GetMetadata(KXMD_COMMENTS, dib, key, &tag) || !tag) return "<none>";
  return static_cast<const char *>(Kestrix_GetTagValue(tag));
}

// Attaches one tag to the bitmap. Count and length get the same number, which suits types with
// one-byte elements, such as the ASCII and BYTE values used here.
void setTag(KXBITMAP *dib, KESTRIX_MDMODEL model, const char *key, WORD type, const void *value,
            DWORD length) {
  KXTAG *tag = Kestrix_CreateTag();
  Kestrix_SetTagKey(tag, key);
  Kestrix_SetTagType(tag, type);
  Kestrix_SetTagCount(tag, length);
  Kestrix_SetTagLength(tag, length);
  Kestrix_SetTagValue(tag, value);
  Kestrix_SetMetadata(model, dib, key, tag);
  Kestrix_DeleteTag(tag);
}

bool haveJpegTools() { return kxtest::haveTool("cjpeg") && kxtest::haveTool("djpeg"); }

// The skip returns from the function it stands in, so the macro belongs in the test body and not
// in a helper.
#define REQUIRE_JPEG_TOOLS() \
  if (!haveJpegTools()) GTEST_SKIP() << "cjpeg/djpeg not installed"

// A 24-bit picture saved by us and read back, used where the source does not matter.
Bytes encodedPicture(unsigned w, unsigned h, int flags = 0) {
  // The picture depends only on its size, so calls with the same arguments give comparable files.
  // The values wrap at 256, and x ^ y adds fine detail. A failed save is reported here and yields
  // empty bytes.
  Bitmap dib(Kestrix_Allocate(static_cast<int>(w), static_cast<int>(h), 24, 0, 0, 0));
  for (unsigned y = 0; y < h; ++y) {
    BYTE *line = Kestrix_GetScanLine(dib.get(), static_cast<int>(y));
    for (unsigned x = 0; x < w; ++x) {
      line[3 * x + 0] = static_cast<BYTE>(x * 7);
      line[3 * x + 1] = static_cast<BYTE>(y * 5);
      line[3 * x + 2] = static_cast<BYTE>((x ^ y) * 3);
    }
  }
  Bytes out;
  EXPECT_TRUE(saveBytes(dib.get(), flags, &out));
  return out;
}

// ---- Decoding against djpeg -------------------------------------------------------

struct DecodeCase {
  const char *name;
  const char *cjpegArgs;
  bool grey;
  int flags;
  const char *djpegArgs;  // the same decoder settings as the flags
};

class JpegDecode : public ::testing::TestWithParam<DecodeCase> {};

// This and the two functions below adapt stdio to the library's callbacks; the handle they receive
// is the FILE pointer.
unsigned fileRead(void *buffer, unsigned size, unsigned count, void *handle) {
  return static_cast<unsigned>(std::fread(buffer, size, count, static_cast<FILE *>(handle)));
}
int fileSeek(void *handle, long offset, int origin) {
  return std::fseek(static_cast<FILE *>(handle), offset, origin);
}
long fileTell(void *handle) { return std::ftell(static_cast<FILE *>(handle)); }

// Decodes the same file by name, through callbacks and from memory. The first result must equal
// djpeg's output exactly and the others must equal the first, so a difference between the input
// routes shows separately from a decoding error.
TEST_P(JpegDecode, MatchesDjpegThroughFileHandleAndMemory) {
  REQUIRE_JPEG_TOOLS();
  const DecodeCase &c = GetParam();
  const std::string dir = kxtest::scratchDir();
  writePpm(dir + "/src.pnm", 61, 47, c.grey);  // odd sizes: partial blocks and MCUs
  ASSERT_EQ(0, kxtest::run(std::string("cjpeg ") + c.cjpegArgs + " -outfile " + dir + "/a.jpg " +
                           dir + "/src.pnm"));
  ASSERT_EQ(0, kxtest::run(std::string("djpeg ") + c.djpegArgs + " -outfile " + dir + "/ref.pnm " +
                           dir + "/a.jpg"));
  Pnm ref;
  ASSERT_TRUE(readPnm(dir + "/ref.pnm", &ref));

  MessageLog log;
  Bitmap fromFile(Kestrix_Load(KXF_JPEG, (dir + "/a.jpg").c_str(), c.flags));
  ASSERT_TRUE(fromFile);
  EXPECT_EQ(c.grey ? 8u : 24u, Kestrix_GetBPP(fromFile.get()));
  EXPECT_EQ(c.grey ? KXC_MINISBLACK : KXC_RGB, Kestrix_GetColorType(fromFile.get()));
  EXPECT_EQ(0, maxDiff(fromFile.get(), ref));

  FILE *f = std::fopen((dir + "/a.jpg").c_str(), "rb");
  ASSERT_TRUE(f);
  // There is no write callback because loading does not need one.
  KestrixIO io{fileRead, nullptr, fileSeek, fileTell};
  Bitmap fromHandle(Kestrix_LoadFromHandle(KXF_JPEG, &io, f, c.flags));
  std::fclose(f);
  Bitmap fromMemory(loadBytes(kxtest::readFile(dir + "/a.jpg"), c.flags));
  ASSERT_TRUE(fromHandle && fromMemory);
  EXPECT_TRUE(kxtest::samePixels(fromFile.get(), fromHandle.get()));
  EXPECT_TRUE(kxtest::samePixels(fromFile.get(), fromMemory.get()));

  // A header-only load must describe the picture exactly as the full load does, down to each byte
  // of the info header.
  Bitmap header(Kestrix_Load(KXF_JPEG, (dir + "/a.jpg").c_str(), c.flags | LOAD_NOPIXELS));
  ASSERT_TRUE(header);
  EXPECT_FALSE(Kestrix_HasPixels(header.get()));
  EXPECT_EQ(0, std::memcmp(Kestrix_GetInfoHeader(header.get()),
                           Kestrix_GetInfoHeader(fromFile.get()), sizeof(BITMAPINFOHEADER)));
  // The log has been open since before the first load, so none of the four may have said anything.
  EXPECT_TRUE(log.entries().empty());
}

// The accurate flag goes with djpeg's defaults. Flags of 0 go with its fast transform and plain
// upsampling, so those settings must stay paired for an exact match.
const DecodeCase kDecodeCases[] = {
    {"grey", "-grayscale", true, JPEG_LOAD_ACCURATE_DCT, ""},
    {"s444", "-sample 1x1", false, JPEG_LOAD_ACCURATE_DCT, ""},
    {"s422", "-sample 2x1", false, JPEG_LOAD_ACCURATE_DCT, ""},
    {"s420", "-sample 2x2", false, JPEG_LOAD_ACCURATE_DCT, ""},
    {"progressive", "-progressive -sample 2x2", false, JPEG_LOAD_ACCURATE_DCT, ""},
    {"fast420", "-sample 2x2", false, 0, "-dct fast -nosmooth"},
    {"fastProgressiveGrey", "-progressive -grayscale", true, 0, "-dct fast -nosmooth"},
    {"restartMarkers", "-restart 1 -sample 2x1", false, JPEG_LOAD_ACCURATE_DCT, ""},
};
INSTANTIATE_TEST_SUITE_P(Variants, JpegDecode, ::testing::ValuesIn(kDecodeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- DCT-domain scaling ------------------------------------------------------------

struct ScaleCase {
  int hint;
  unsigned width, height;  // expected output
  int denom;               // djpeg -scale 1/denom
};

class JpegScale : public ::testing::TestWithParam<ScaleCase> {};

// The decoder can shrink a picture by 2, 4 or 8 while decoding. The result must match djpeg at the
// expected scale pixel by pixel, and a header-only load must already announce the reduced size.
TEST_P(JpegScale, PicksTheLargestFittingDenominator) {
  REQUIRE_JPEG_TOOLS();
  const ScaleCase &c = GetParam();
  const std::string dir = kxtest::scratchDir();
  writePpm(dir + "/src.pnm", 400, 300);
  ASSERT_EQ(0, kxtest::run("cjpeg -outfile " + dir + "/a.jpg " + dir + "/src.pnm"));
  ASSERT_EQ(0, kxtest::run("djpeg -scale 1/" + std::to_string(c.denom) +
                           " -dct fast -nosmooth -outfile " + dir + "/ref.pnm " + dir + "/a.jpg"));
  Pnm ref;
  ASSERT_TRUE(readPnm(dir + "/ref.pnm", &ref));

  const int flags = JPEG_LOAD_SIZE_HINT(c.hint);
  Bitmap dib(Kestrix_Load(KXF_JPEG, (dir + "/a.jpg").c_str(), flags));
  ASSERT_TRUE(dib);
  EXPECT_EQ(c.width, Kestrix_GetWidth(dib.get()));
  EXPECT_EQ(c.height, Kestrix_GetHeight(dib.get()));
  EXPECT_EQ(0, maxDiff(dib.get(), ref));
  // The original size is recorded as comments only when the picture was reduced.
  if (c.denom == 1) {
    EXPECT_EQ(0u, Kestrix_GetMetadataCount(KXMD_COMMENTS, dib.get()));
  } else {
    EXPECT_EQ("400", commentOf(dib.get(), "OriginalJPEGWidth"));
    EXPECT_EQ("300", commentOf(dib.get(), "OriginalJPEGHeight"));
  }
  Bitmap header(Kestrix_Load(KXF_JPEG, (dir + "/a.jpg").c_str(), flags | LOAD_NOPIXELS));
  ASSERT_TRUE(header);
  EXPECT_EQ(c.width, Kestrix_GetWidth(header.get()));
  EXPECT_EQ(c.height, Kestrix_GetHeight(header.get()));
}

// The longer side decides: 400 / 4 = 100 satisfies a hint of 100, though the height is only 75.
// For 150 that would be too small, so 400 / 2 = 200 is taken. A hint of 40 stops at 8, the largest
// divisor, and 300 / 8 = 37.5 rounds up to 38. A hint of 0 means no scaling.
INSTANTIATE_TEST_SUITE_P(Hints, JpegScale,
                         ::testing::Values(ScaleCase{0, 400, 300, 1}, ScaleCase{50, 50, 38, 8},
                                           ScaleCase{40, 50, 38, 8}, ScaleCase{100, 100, 75, 4},
                                           ScaleCase{150, 200, 150, 2}, ScaleCase{300, 400, 300, 1}));

// ---- CMYK ---------------------------------------------------------------------------

TEST(JpegCmyk, AdobeCmykConvertsToRgbOrKeepsInks) {
  if (!kxtest::haveTool("convert")) GTEST_SKIP() << "ImageMagick not installed";
  const std::string dir = kxtest::scratchDir();
  writePpm(dir + "/src.ppm", 40, 30);
  ASSERT_EQ(0, kxtest::run("convert " + dir + "/src.ppm -colorspace CMYK -quality 95 " + dir +
                           "/cmyk.jpg"));
  // ImageMagick's own reading of its file: the inks, and its RGB rendering of them.
  ASSERT_EQ(0, kxtest::run("convert " + dir + "/cmyk.jpg -depth 8 cmyk:" + dir + "/inks.raw"));
  ASSERT_EQ(0, kxtest::run("convert " + dir + "/cmyk.jpg -colorspace sRGB -depth 8 " + dir +
                           "/rgb.ppm"));
  const Bytes inks = kxtest::readFile(dir + "/inks.raw");
  // Four bytes of ink for each pixel and no header, so the size alone confirms the geometry.
  ASSERT_EQ(40u * 30u * 4u, inks.size());
  Pnm rgb;
  ASSERT_TRUE(readPnm(dir + "/rgb.ppm", &rgb));

  Bitmap asRgb(Kestrix_Load(KXF_JPEG, (dir + "/cmyk.jpg").c_str(), JPEG_LOAD_ACCURATE_DCT));
  ASSERT_TRUE(asRgb);
  EXPECT_EQ(24u, Kestrix_GetBPP(asRgb.get()));
  // The two programs convert inks to RGB with their own rounding, hence the tolerance of 3.
  EXPECT_LE(maxDiff(asRgb.get(), rgb), 3);

  Bitmap kept(Kestrix_Load(KXF_JPEG, (dir + "/cmyk.jpg").c_str(),
                            JPEG_LOAD_KEEP_CMYK | JPEG_LOAD_ACCURATE_DCT));
  ASSERT_TRUE(kept);
  EXPECT_EQ(32u, Kestrix_GetBPP(kept.get()));
  EXPECT_TRUE(Kestrix_GetICCProfile(kept.get())->flags & KXICC_COLOR_IS_CMYK);
  EXPECT_EQ(KXC_CMYK, Kestrix_GetColorType(kept.get()));
  int worst = 0;
  for (unsigned y = 0; y < 30; ++y) {
    const BYTE *line = Kestrix_GetScanLine(kept.get(), static_cast<int>(29 - y));
    // Rows are 40 x 4 = 160 bytes. The inks are compared byte by byte in the same order on both
    // sides, without the exchange of red and blue that RGB needs.
    for (unsigned i = 0; i < 40 * 4; ++i)
      worst = std::max(worst, std::abs(line[i] - inks[y * 160 + i]));
  }
  EXPECT_LE(worst, 1);
}

// ---- Saving -------------------------------------------------------------------------

TEST(JpegSave, QualityFlagsPickTheFirstSetBit) {
  Bitmap dib(Kestrix_Allocate(32, 24, 24, 0, 0, 0));
  kxtest::fillPattern(dib.get());
  // Without flags the quality is 75, and 0x5A is simply the number 90. A named quality beats a
  // number given with it, and of two named ones the lower wins: 25 and 75 together give 25.
  struct {
    int flags, quality;
  } cases[] = {{0x300, 50}, {0, 75}, {0x5A, 90}, {JPEG_SAVE_QUALITY_10 | 0x5A, 10},
               {JPEG_SAVE_QUALITY_100, 100}, {JPEG_SAVE_QUALITY_25 | JPEG_SAVE_QUALITY_75, 25}};
  for (const auto &c : cases) {
    Bytes viaFlags, viaNumber;
    // Encoding the same bitmap at the same quality gives the same bytes, so whole files can be
    // compared instead of estimating the quality.
    ASSERT_TRUE(saveBytes(dib.get(), c.flags, &viaFlags));
    ASSERT_TRUE(saveBytes(dib.get(), c.quality, &viaNumber));
    EXPECT_EQ(viaNumber, viaFlags) << "flags 0x" << std::hex << c.flags;
  }
  Bytes q50, q90;
  ASSERT_TRUE(saveBytes(dib.get(), 50, &q50));
  ASSERT_TRUE(saveBytes(dib.get(), 90, &q90));
  // Without this, an encoder that ignored quality would pass every comparison above.
  EXPECT_NE(q50, q90);
  if (kxtest::haveTool("identify")) {
    const std::string dir = kxtest::scratchDir();
    kxtest::writeFile(dir + "/q.jpg", q50);
    ASSERT_EQ(0, kxtest::run("test \"$(identify -format %Q " + dir + "/q.jpg)\" = 50"));
  }
}

TEST(JpegSave, SamplingFlagsSetLumaFactors) {
  Bitmap dib(Kestrix_Allocate(40, 40, 24, 0, 0, 0));
  kxtest::fillPattern(dib.get());
  // The last row sets two sampling flags at once, and 4:2:2 wins over 4:4:4.
  struct {
    int flags, h, v;
  } cases[] = {{0, 2, 2},  // library default
               {JPEG_SAVE_CHROMA_411, 4, 1},
               {JPEG_SAVE_CHROMA_420, 2, 2},
               {JPEG_SAVE_CHROMA_422, 2, 1},
               {JPEG_SAVE_CHROMA_444, 1, 1},
               {JPEG_SAVE_CHROMA_444 | JPEG_SAVE_CHROMA_422, 2, 1}};
  for (const auto &c : cases) {
    Bytes out;
    ASSERT_TRUE(saveBytes(dib.get(), c.flags, &out));
    std::vector<Marker> sof = markersWith(markersOf(out), 0xC0);
    ASSERT_EQ(1u, sof.size());
    // The frame header holds precision, height, width and then the component count in byte 5. Each
    // component takes three bytes, with its sampling factors in bytes 7, 10 and 13.
    ASSERT_EQ(3, sof[0].data[5]);
    // The horizontal factor is the high half of the byte: 2 x 2 reads as 0x22 and 4 x 1 as 0x41.
    // Both chroma components stay at 0x11.
    EXPECT_EQ(c.h * 16 + c.v, sof[0].data[7]) << "flags 0x" << std::hex << c.flags;
    EXPECT_EQ(0x11, sof[0].data[10]);
    EXPECT_EQ(0x11, sof[0].data[13]);
  }
}

// The four outputs hold the same coefficients and differ only in how these are coded and in what
// is written around them, so the decoded pixels must be identical.
TEST(JpegSave, ProgressiveOptimizedAndBareOutputsDecodeAlike) {
  Bitmap dib(Kestrix_Allocate(50, 30, 24, 0, 0, 0));
  kxtest::fillPattern(dib.get());
  const char comment[] = "hello";
  setTag(dib.get(), KXMD_COMMENTS, "Comment", KXDT_ASCII, comment, sizeof(comment));
  Bytes plain, progressive, optimized, bare;
  ASSERT_TRUE(saveBytes(dib.get(), 0, &plain));
  ASSERT_TRUE(saveBytes(dib.get(), JPEG_SAVE_PROGRESSIVE, &progressive));
  ASSERT_TRUE(saveBytes(dib.get(), JPEG_SAVE_OPTIMIZE_HUFFMAN, &optimized));
  ASSERT_TRUE(saveBytes(dib.get(), JPEG_SAVE_BARE, &bare));

  EXPECT_EQ(1u, markersWith(markersOf(plain), 0xC0).size());
  // 0xC2 marks a progressive frame, 0xC0 a baseline one.
  EXPECT_EQ(1u, markersWith(markersOf(progressive), 0xC2).size());
  EXPECT_LT(optimized.size(), plain.size());
  const std::vector<Marker> plainMarkers = markersOf(plain);
  ASSERT_EQ(1u, markersWith(plainMarkers, 0xE0).size());
  // Five bytes, so the NUL after the name is compared as well.
  EXPECT_EQ(0, std::memcmp(markersWith(plainMarkers, 0xE0)[0].data.data(), "JFIF", 5));
  EXPECT_EQ(1u, markersWith(plainMarkers, 0xFE).size());
  // A bare file has tables, frame and scan but no application segments and no comment, whose codes
  // are 0xE0 to 0xEF and 0xFE.
  for (const Marker &m : markersOf(bare))
    EXPECT_TRUE(m.code < 0xE0 || m.code > 0xFE) << "segment 0x" << std::hex << m.code;

  Bitmap a(loadBytes(plain)), b(loadBytes(progressive)), c(loadBytes(optimized)), d(loadBytes(bare));
  ASSERT_TRUE(a && b && c && d);
  EXPECT_TRUE(kxtest::samePixels(a.get(), b.get()));
  EXPECT_TRUE(kxtest::samePixels(a.get(), c.get()));
  EXPECT_TRUE(kxtest::samePixels(a.get(), d.get()));
}

// A missing interpreter fails the command just as a missing module does, so either way the PIL
// half is left out.
bool havePil() {
  return kxtest::run("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0;
}

// What we write decodes to the same pixels in djpeg, in PIL and in our own
// decoder with the same (default, accurate) settings.
TEST(JpegSave, OutputDecodesIdenticallyInDjpegAndPil) {
  REQUIRE_JPEG_TOOLS();
  const bool pil = havePil();
  const std::string dir = kxtest::scratchDir();
  // 45 x 29 is no multiple of the block size, so the right and bottom edges need padded blocks.
  Bitmap colour(Kestrix_Allocate(45, 29, 24, 0, 0, 0));
  kxtest::fillPattern(colour.get());
  Bitmap grey(Kestrix_Allocate(45, 29, 8, 0, 0, 0));
  kxtest::fillPattern(grey.get());
  RGBQUAD *pal = Kestrix_GetPalette(grey.get());
  // Index and grey value agree, so the bitmap counts as greyscale and its indices can be compared
  // directly with the decoded samples.
  for (int i = 0; i < 256; ++i) pal[i] = RGBQUAD{static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
  const struct {
    KXBITMAP *dib;
    int flags;
  } cases[] = {
      {colour.get(), 0},
      {colour.get(), JPEG_SAVE_CHROMA_420 | JPEG_SAVE_QUALITY_50},
      {colour.get(), JPEG_SAVE_CHROMA_422 | JPEG_SAVE_PROGRESSIVE},
      {colour.get(), JPEG_SAVE_CHROMA_444 | JPEG_SAVE_OPTIMIZE_HUFFMAN | 95},
      {colour.get(), JPEG_SAVE_CHROMA_411 | JPEG_SAVE_BARE},
      {grey.get(), JPEG_SAVE_PROGRESSIVE},
  };
  for (const auto &c : cases) {
    const std::string jpg = dir + "/o.jpg";
    Bytes out;
    ASSERT_TRUE(saveBytes(c.dib, c.flags, &out)) << c.flags;
    kxtest::writeFile(jpg, out);
    Bitmap ours(loadBytes(out, JPEG_LOAD_ACCURATE_DCT));
    ASSERT_TRUE(ours) << c.flags;
    ASSERT_EQ(0, kxtest::run("djpeg -outfile " + dir + "/d.pnm " + jpg));
    Pnm ref;
    ASSERT_TRUE(readPnm(dir + "/d.pnm", &ref));
    EXPECT_EQ(0, maxDiff(ours.get(), ref)) << "djpeg, flags 0x" << std::hex << c.flags;
    // Without PIL the djpeg comparison still counts, and only the second one is skipped.
    if (!pil) continue;
    ASSERT_EQ(0, kxtest::run("/usr/bin/python3 -c 'import sys; from PIL import Image; "
                             "Image.open(sys.argv[1]).save(sys.argv[2])' " + jpg + " " + dir + "/p.pnm"));
    ASSERT_TRUE(readPnm(dir + "/p.pnm", &ref));
    EXPECT_EQ(0, maxDiff(ours.get(), ref)) << "PIL, flags 0x" << std::hex << c.flags;
  }
}

// Each 8-bit classification takes its own path to the encoder.
TEST(JpegSave, EightBitGreyInvertedGreyAndPaletteReadBackByDjpeg) {
  REQUIRE_JPEG_TOOLS();
  const std::string dir = kxtest::scratchDir();
  // Kind 0 is a rising grey ramp, 1 a falling one and 2 a colour palette.
  for (int kind = 0; kind < 3; ++kind) {
    Bitmap dib(Kestrix_Allocate(33, 17, 8, 0, 0, 0));
    RGBQUAD *pal = Kestrix_GetPalette(dib.get());
    for (int i = 0; i < 256; ++i) {
      const BYTE v = static_cast<BYTE>(kind == 1 ? 255 - i : i);
      pal[i] = kind == 2 ? RGBQUAD{static_cast<BYTE>(i), 0, static_cast<BYTE>(255 - i), 0}
                         : RGBQUAD{v, v, v, 0};
    }
    for (unsigned y = 0; y < 17; ++y)
      for (unsigned x = 0; x < 33; ++x) Kestrix_GetScanLine(dib.get(), static_cast<int>(y))[x] = static_cast<BYTE>(x * 7 + y);
    // Confirms that the palette is classified as intended. Otherwise two kinds might test the same
    // path unnoticed.
    ASSERT_EQ(kind == 0 ? KXC_MINISBLACK : kind == 1 ? KXC_MINISWHITE : KXC_PALETTE,
              Kestrix_GetColorType(dib.get()));
    const std::string jpg = dir + "/k" + std::to_string(kind) + ".jpg";
    // Full quality without chroma reduction keeps coding losses small enough for the tight bound
    // below.
    ASSERT_TRUE(Kestrix_Save(KXF_JPEG, dib.get(), jpg.c_str(), JPEG_SAVE_QUALITY_100 | JPEG_SAVE_CHROMA_444));
    ASSERT_EQ(0, kxtest::run("djpeg -outfile " + dir + "/ref.pnm " + jpg));
    Pnm ref;
    ASSERT_TRUE(readPnm(dir + "/ref.pnm", &ref));
    ASSERT_EQ(kind == 2 ? 3u : 1u, ref.channels);
    int worst = 0;
    for (unsigned y = 0; y < 17; ++y)
      for (unsigned x = 0; x < 33; ++x) {
        // The expected colour is looked up through the palette. For the falling ramp this shows
        // whether the greys were turned round before encoding, since index 0 there means white.
        const RGBQUAD want = pal[Kestrix_GetScanLine(dib.get(), static_cast<int>(16 - y))[x]];
        const BYTE *got = &ref.pixels[(y * 33 + x) * ref.channels];
        worst = std::max(worst, std::abs(got[0] - want.rgbRed));
        // Only the colour palette gives three channels. In a grey file got[2] would belong to
        // another pixel.
        if (kind == 2) worst = std::max(worst, std::abs(got[2] - want.rgbBlue));
      }
    EXPECT_LE(worst, 6) << "kind " << kind;
  }
}

// Each refusal must be explained by exactly one message, and the capability queries must agree
// with what the save does.
TEST(JpegSave, RefusesDepthsItCannotWrite) {
  MessageLog log;
  Memory mem(Kestrix_OpenMemory(nullptr, 0));
  for (int bpp : {1, 4, 16, 32}) {
    Bitmap dib(Kestrix_Allocate(8, 8, bpp, 0, 0, 0));
    log.clear();
    EXPECT_FALSE(Kestrix_SaveToMemory(KXF_JPEG, dib.get(), mem.get(), 0)) << bpp;
    ASSERT_EQ(1u, log.entries().size()) << bpp;
    EXPECT_EQ(KXF_JPEG, log.entries()[0].fif);
    EXPECT_EQ("only 24-bit highcolor or 8-bit greyscale/palette bitmaps can be saved as JPEG",
              log.entries()[0].text);
  }
  EXPECT_TRUE(Kestrix_KXFSupportsExportBPP(KXF_JPEG, 24));
  EXPECT_TRUE(Kestrix_KXFSupportsExportBPP(KXF_JPEG, 8));
  EXPECT_FALSE(Kestrix_KXFSupportsExportBPP(KXF_JPEG, 32));
}

// A short write must fail the save, not leave a truncated file reported as written.
TEST(JpegSave, ShortWriteFails) {
  // A writer with limited room. The handle points to the number of bytes left; once it runs out,
  // the function reports fewer items than asked for, as a full disk would.
  struct Sink {
    static unsigned write(void *, unsigned size, unsigned count, void *h) {
      unsigned &left = *static_cast<unsigned *>(h);
      const unsigned n = std::min(left, size * count);
      left -= n;
      // The result counts whole items, as fwrite does, not bytes.
      return n / size;
    }
  };
  Bitmap dib(Kestrix_Allocate(300, 300, 24, 0, 0, 0));
  kxtest::fillPattern(dib.get());
  KestrixIO io{nullptr, Sink::write, nullptr, nullptr};
  // Noise of 300 x 300 pixels needs far more than 5000 bytes, so the room runs out in the middle
  // of the picture.
  unsigned room = 5000;
  MessageLog log;
  EXPECT_FALSE(Kestrix_SaveToHandle(KXF_JPEG, dib.get(), &io, &room, 0));
  EXPECT_EQ(1u, log.entries().size());
}

// ---- Metadata -------------------------------------------------------------------------

Bytes iccBytes(size_t n) {
  Bytes b(n);
  // i * 31 alone repeats every 256 bytes. Adding i / 251 breaks that rhythm, so exchanged pieces
  // of a split profile are noticed.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(i * 31 + i / 251);
  // The first four bytes hold the size, highest byte first: 1000 becomes 00 00 03 E8.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<BYTE>(n >> (24 - 8 * i));  // profile size field
  if (n >= 132) std::fill(b.begin() + 128, b.begin() + 132, 0);                // empty tag table
  return b;
}

TEST(JpegMetadata, IccProfileSplitsAtSegmentLimitAndReadsBack) {
  // A segment has room for 65533 bytes, of which 14 go to the name and the two counters, leaving
  // 65519. The sizes lie below, at, just above and well beyond that limit.
  for (size_t size : {size_t(1000), size_t(65519), size_t(65520), size_t(200000)}) {
    Bitmap dib(Kestrix_Allocate(16, 16, 24, 0, 0, 0));
    Bytes icc = iccBytes(size);
    Kestrix_CreateICCProfile(dib.get(), icc.data(), static_cast<long>(size));
    Bytes out;
    ASSERT_TRUE(saveBytes(dib.get(), 0, &out));
    const std::vector<Marker> app2 = markersWith(markersOf(out), 0xE2);
    // Division rounded up: 65519 bytes give one segment, 65520 two and 200000 four.
    const size_t segments = (size + 65518) / 65519;
    ASSERT_EQ(segments, app2.size()) << size;
    for (size_t i = 0; i < app2.size(); ++i) {
      EXPECT_EQ(0, std::memcmp(app2[i].data.data(), "ICC_PROFILE", 12));
      // Byte 12 is the piece's number, counted from 1, and byte 13 the number of pieces. The name
      // before them takes 12 bytes with its NUL.
      EXPECT_EQ(i + 1, app2[i].data[12]);
      EXPECT_EQ(segments, app2[i].data[13]);
    }
    Bitmap back(loadBytes(out));
    ASSERT_TRUE(back);
    KXICCPROFILE *p = Kestrix_GetICCProfile(back.get());
    ASSERT_EQ(size, p->size);
    EXPECT_EQ(0, std::memcmp(p->data, icc.data(), size)) << size;
  }
}

// cjpeg splits a large profile over APP2 segments by its own rules.
TEST(JpegMetadata, IccProfileFromCjpegIsReassembled) {
  REQUIRE_JPEG_TOOLS();
  const std::string dir = kxtest::scratchDir();
  const Bytes icc = iccBytes(150000);
  kxtest::writeFile(dir + "/p.icc", icc);
  writePpm(dir + "/src.pnm", 32, 32);
  ASSERT_EQ(0, kxtest::run("cjpeg -icc " + dir + "/p.icc -outfile " + dir + "/a.jpg " + dir + "/src.pnm"));
  // Makes sure that the profile really was split, or the test would show nothing about joining.
  ASSERT_EQ(3u, markersWith(markersOf(kxtest::readFile(dir + "/a.jpg")), 0xE2).size());
  // A header-only load is enough, because the profile must be available without decoding the
  // picture.
  Bitmap dib(Kestrix_Load(KXF_JPEG, (dir + "/a.jpg").c_str(), LOAD_NOPIXELS));
  ASSERT_TRUE(dib);
  KXICCPROFILE *p = Kestrix_GetICCProfile(dib.get());
  ASSERT_EQ(icc.size(), p->size);
  EXPECT_EQ(0, std::memcmp(p->data, icc.data(), icc.size()));
}

// Builds one profile segment with a free choice of number and count, so that tests can contradict
// themselves on purpose.
Marker iccPart(int seq, int count, const Bytes &body) {
  Marker m{0xE2, textBytes(std::string("ICC_PROFILE", 12))};
  m.data.push_back(static_cast<BYTE>(seq));
  m.data.push_back(static_cast<BYTE>(count));
  m.data.insert(m.data.end(), body.begin(), body.end());
  return m;
}

TEST(JpegMetadata, IccSegmentsAreReassembledOnlyWhenConsistent) {
  // The bare file brings no profile of its own, so whatever is found was inserted here.
  const Bytes base = encodedPicture(16, 16, JPEG_SAVE_BARE);
  const Bytes a(100, 'a'), b(50, 'b'), c(70, 'c');
  // The expected result follows the piece numbers, not the order in the file.
  Bytes abc = a;
  abc.insert(abc.end(), b.begin(), b.end());
  abc.insert(abc.end(), c.begin(), c.end());
  struct {
    const char *name;
    std::vector<Marker> parts;
    bool valid;
  } cases[] = {
      {"in order", {iccPart(1, 3, a), iccPart(2, 3, b), iccPart(3, 3, c)}, true},
      {"out of order", {iccPart(3, 3, c), iccPart(1, 3, a), iccPart(2, 3, b)}, true},
      {"counts disagree", {iccPart(1, 3, a), iccPart(2, 2, b), iccPart(3, 3, c)}, false},
      {"duplicate", {iccPart(1, 3, a), iccPart(1, 3, b), iccPart(3, 3, c)}, false},
      {"missing", {iccPart(1, 3, a), iccPart(3, 3, c)}, false},
      {"sequence 0", {iccPart(0, 3, a), iccPart(1, 3, a), iccPart(2, 3, b)}, false},
      {"beyond count", {iccPart(1, 2, a), iccPart(2, 2, b), iccPart(3, 2, c)}, false},
      {"count 0", {iccPart(0, 0, a)}, false},
  };
  // An inconsistent set costs only the profile: the picture loads, the profile is empty and
  // nothing is logged.
  for (const auto &cs : cases) {
    MessageLog log;
    Bitmap dib(loadBytes(withSegments(base, cs.parts)));
    ASSERT_TRUE(dib) << cs.name;
    KXICCPROFILE *p = Kestrix_GetICCProfile(dib.get());
    if (cs.valid) {
      ASSERT_EQ(abc.size(), p->size) << cs.name;
      EXPECT_EQ(0, std::memcmp(p->data, abc.data(), abc.size())) << cs.name;
    } else {
      EXPECT_EQ(0u, p->size) << cs.name;
    }
    EXPECT_TRUE(log.entries().empty()) << cs.name;
  }
}

TEST(JpegMetadata, MarkersMapToTagsAndLastCommentWins) {
  const Bytes base = encodedPicture(16, 16, JPEG_SAVE_BARE);
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'>kx</x:xmpmeta>";
  // The identifier takes 29 bytes with its NUL. It must be gone from the tag, which holds the
  // packet alone.
  Bytes xmpSeg = textBytes(std::string("http://ns.adobe.com/xap/1.0/", 29) + xmp);
  // The smallest block that parses: the Exif header, a little-endian TIFF header pointing to
  // offset 8, and there a directory with no entries and no successor.
  const Bytes exif = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bitmap dib(loadBytes(withSegments(
      base, {{0xFE, textBytes("first")}, {0xE1, xmpSeg}, {0xE1, exif}, {0xFE, textBytes("second")}})));
  ASSERT_TRUE(dib);
  EXPECT_EQ("second", commentOf(dib.get(), "Comment"));
  // Saved again, the comment is the text alone: the NUL the tag carries is not written.
  Bytes again;
  ASSERT_TRUE(saveBytes(dib.get(), 0, &again));
  const std::vector<Marker> comments = markersWith(markersOf(again), 0xFE);
  ASSERT_EQ(1u, comments.size());
  EXPECT_EQ(textBytes("second"), comments[0].data);
  KXTAG *tag = nullptr;
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_XMP, dib.get(), "XMLPacket", &tag));
  EXPECT_EQ(xmp.size(), Kestrix_GetTagLength(tag));
  EXPECT_EQ(xmp, std::string(static_cast<const char *>(Kestrix_GetTagValue(tag)), xmp.size()));
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_EXIF_RAW, dib.get(), "ExifRaw", &tag));
  EXPECT_EQ(KXDT_BYTE, Kestrix_GetTagType(tag));
  // Unlike the XMP tag, the raw Exif tag keeps its six-byte header, so it matches the segment as a
  // whole.
  ASSERT_EQ(exif.size(), Kestrix_GetTagLength(tag));
  EXPECT_EQ(0, std::memcmp(Kestrix_GetTagValue(tag), exif.data(), exif.size()));

  // Header-only loads carry the same metadata.
  Bitmap header(loadBytes(withSegments(base, {{0xFE, textBytes("only")}, {0xE1, xmpSeg}}), LOAD_NOPIXELS));
  ASSERT_TRUE(header);
  EXPECT_EQ("only", commentOf(header.get(), "Comment"));
  EXPECT_TRUE(Kestrix_GetMetadata(KXMD_XMP, header.get(), "XMLPacket", &tag));
}

TEST(JpegMetadata, SavedSegmentsComeInOrderAndToolsReadThem) {
  Bitmap dib(Kestrix_Allocate(40, 30, 24, 0, 0, 0));
  kxtest::fillPattern(dib.get());
  Kestrix_SetDotsPerMeterX(dib.get(), 11811);  // 300 dpi
  Kestrix_SetDotsPerMeterY(dib.get(), 5906);   // 150 dpi
  const char comment[] = "a comment";
  setTag(dib.get(), KXMD_COMMENTS, "Comment", KXDT_ASCII, comment, sizeof(comment));
  const char other[] = "not written";
  // Only the entry named Comment goes into the file, so this one must be missing after reloading.
  setTag(dib.get(), KXMD_COMMENTS, "Other", KXDT_ASCII, other, sizeof(other));
  const std::string xmp =
      "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
      "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
      "xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:format>image/jpeg</dc:format>"
      "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
  setTag(dib.get(), KXMD_XMP, "XMLPacket", KXDT_ASCII, xmp.c_str(), static_cast<DWORD>(xmp.size() + 1));
  const Bytes exif = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
  setTag(dib.get(), KXMD_EXIF_RAW, "ExifRaw", KXDT_BYTE, exif.data(), static_cast<DWORD>(exif.size()));
  const Bytes icc = iccBytes(3000);
  Kestrix_CreateICCProfile(dib.get(), const_cast<BYTE *>(icc.data()), 3000);
  Bitmap thumb(Kestrix_Allocate(8, 6, 24, 0, 0, 0));
  kxtest::fillPattern(thumb.get(), 3);
  ASSERT_TRUE(Kestrix_SetThumbnail(dib.get(), thumb.get()));

  Bytes out;
  ASSERT_TRUE(saveBytes(dib.get(), 0, &out));
  // Tables, frame and scan have codes below 0xE0 and are left out. What remains is JFIF, its
  // thumbnail extension, the comment, the profile and two APP1 segments for Exif and XMP.
  std::vector<int> order;
  for (const Marker &m : markersOf(out))
    if (m.code >= 0xE0) order.push_back(m.code);
  EXPECT_EQ((std::vector<int>{0xE0, 0xE0, 0xFE, 0xE2, 0xE1, 0xE1}), order);
  const std::vector<Marker> jfif = markersWith(markersOf(out), 0xE0);
  ASSERT_EQ(2u, jfif.size());
  // The name takes bytes 0 to 4 and the major version byte 5, so the minor version is byte 6.
  EXPECT_EQ(2, jfif[0].data[6]) << "JFIF minor version with a thumbnail";
  // 0x10 says that the thumbnail is stored as a JPEG.
  EXPECT_EQ(0, std::memcmp(jfif[1].data.data(), "JFXX\0\x10", 6));

  MessageLog log;
  Bitmap back(loadBytes(out));
  ASSERT_TRUE(back);
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ("a comment", commentOf(back.get(), "Comment"));
  EXPECT_EQ("<none>", commentOf(back.get(), "Other"));
  EXPECT_EQ(3000u, Kestrix_GetICCProfile(back.get())->size);
  EXPECT_EQ(11811u, Kestrix_GetDotsPerMeterX(back.get()));
  EXPECT_EQ(5906u, Kestrix_GetDotsPerMeterY(back.get()));
  KXBITMAP *t = Kestrix_GetThumbnail(back.get());
  ASSERT_TRUE(t);
  EXPECT_EQ(8u, Kestrix_GetWidth(t));
  EXPECT_EQ(6u, Kestrix_GetHeight(t));

  // A plain return, not a skip: the checks of the library itself have already run and should count
  // as passed.
  if (!kxtest::haveTool("exiftool")) return;
  const std::string dir = kxtest::scratchDir();
  kxtest::writeFile(dir + "/m.jpg", out);
  const std::string probe = "exiftool -s -s -s -n ";
  EXPECT_EQ(0, kxtest::run("test \"$(" + probe + "-JFIF:XResolution -JFIF:YResolution -JFIF:ResolutionUnit " +
                           dir + "/m.jpg | tr '\\n' ' ')\" = '300 150 1 '"));
  EXPECT_EQ(0, kxtest::run("test \"$(" + probe + "-Comment " + dir + "/m.jpg)\" = 'a comment'"));
  EXPECT_EQ(0, kxtest::run("test \"$(" + probe + "-XMP:Format " + dir + "/m.jpg)\" = image/jpeg"));
  EXPECT_EQ(0, kxtest::run(probe + "-b -ICC_Profile " + dir + "/m.jpg > " + dir + "/p.icc"));
  // The extracted profile must equal the original byte for byte.
  EXPECT_EQ(icc, kxtest::readFile(dir + "/p.icc"));
  EXPECT_EQ(0, kxtest::run(probe + "-b -ThumbnailImage " + dir + "/m.jpg > " + dir + "/t.jpg"));
  if (haveJpegTools()) {
    EXPECT_EQ(0, kxtest::run("djpeg " + dir + "/t.jpg > /dev/null"));
  }
}

// An Exif block or XMP packet goes into one APP1 segment (65533 bytes with its
// header) or, too large, is left out with one warning while the rest is written.
TEST(JpegMetadata, ExifAndXmpAreWrittenWholeOrLeftOut) {
  const size_t kXmpHeader = 29;
  // payload is the size of the segment without its length field, so 65533 is the last value that
  // fits and 65534 the first that does not.
  struct Case {
    bool exif;
    size_t payload;  // segment bytes it would need
    bool fits;
  } cases[] = {{true, 65533, true}, {true, 65534, false}, {true, 200000, false},
               {false, 65533, true}, {false, 65534, false}, {false, 140000, false}};
  for (const Case &c : cases) {
    Bitmap dib(Kestrix_Allocate(16, 8, 24, 0, 0, 0));
    kxtest::fillPattern(dib.get());
    const char comment[] = "still here";
    setTag(dib.get(), KXMD_COMMENTS, "Comment", KXDT_ASCII, comment, sizeof(comment));
    Bytes block;
    if (c.exif) {
      block = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
      block.resize(c.payload, 0xAB);
      setTag(dib.get(), KXMD_EXIF_RAW, "ExifRaw", KXDT_BYTE, block.data(), static_cast<DWORD>(block.size()));
    } else {
      const std::string head = "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>";
      // The packet is filled with spaces until identifier and packet together reach the payload:
      // 65533 - 29 leaves 65504 bytes of packet.
      std::string xmp = head + std::string(c.payload - kXmpHeader - head.size(), ' ');
      block.assign(xmp.begin(), xmp.end());
      setTag(dib.get(), KXMD_XMP, "XMLPacket", KXDT_ASCII, xmp.c_str(), static_cast<DWORD>(xmp.size() + 1));
    }
    MessageLog log;
    Bytes out;
    ASSERT_TRUE(saveBytes(dib.get(), 0, &out)) << c.payload;
    const std::vector<Marker> app1 = markersWith(markersOf(out), 0xE1);
    if (c.fits) {
      EXPECT_TRUE(log.entries().empty()) << c.payload;
      ASSERT_EQ(1u, app1.size()) << c.payload;
      EXPECT_EQ(c.payload, app1[0].data.size());
      // The Exif block already begins with its own header, while the XMP identifier is added on
      // saving and has to be skipped.
      const Bytes body(app1[0].data.begin() + (c.exif ? 0 : static_cast<long>(kXmpHeader)), app1[0].data.end());
      EXPECT_TRUE(body == block) << c.payload;
    } else {
      EXPECT_TRUE(app1.empty()) << c.payload;
      ASSERT_EQ(1u, log.entries().size()) << c.payload;
      EXPECT_NE(std::string::npos, log.entries()[0].text.find(c.exif ? "Exif" : "XMP"));
      // The warning names the size of the block the caller supplied, without the XMP identifier:
      // 65505 bytes for a payload of 65534.
      EXPECT_NE(std::string::npos, log.entries()[0].text.find(" " + std::to_string(block.size()) + " bytes"))
          << log.entries()[0].text;
    }
    // Whether the block was written or left out, the comment beside it must survive.
    Bitmap back(loadBytes(out));
    ASSERT_TRUE(back);
    EXPECT_EQ("still here", commentOf(back.get(), "Comment"));
  }
}

// Splits the keyword list at semicolons and sorts it, so that tests do not depend on the order. It
// returns an empty list when the tag is missing.
std::vector<std::string> sortedKeywords(KXBITMAP *dib) {
  KXTAG *tag = nullptr;
  if (!Kestrix_GetMetadata(KXMD_IPTC, dib, "Keywords", &tag) || !tag) return {};
  const char *text = static_cast<const char *>(Kestrix_GetTagValue(tag));
  const std::string all(text, Kestrix_GetTagLength(tag));
  std::vector<std::string> out;
  size_t begin = 0;
  // Running one step past the last character closes the final keyword, which has no semicolon
  // behind it: "a;b" gives a and b.
  for (size_t i = 0; i <= all.size(); ++i)
    if (i == all.size() || all[i] == ';') {
      out.push_back(all.substr(begin, i - begin));
      begin = i + 1;
    }
  std::sort(out.begin(), out.end());
  return out;
}

// An IPTC block spread over several APP13 segments: cut only between datasets
// when written, joined before reading, so no keyword is lost or replaced.
TEST(JpegMetadata, LargeIptcBlockRoundTripsWhole) {
  std::vector<std::string> keywords;
  std::string list;
  for (int i = 0; i < 900; ++i) {
    char word[96];
    // 12 characters in front and 70 letters make 82, or 87 with the five-byte dataset header. 900
    // of them take 78300 bytes, too many for one segment.
    std::snprintf(word, sizeof(word), "keyword-%03d-%s", i, std::string(70, 'a' + i % 26).c_str());
    keywords.push_back(word);
    list += (i ? ";" : "") + keywords.back();
  }
  std::sort(keywords.begin(), keywords.end());
  Bitmap dib(Kestrix_Allocate(16, 8, 24, 0, 0, 0));
  kxtest::fillPattern(dib.get());
  setTag(dib.get(), KXMD_IPTC, "Keywords", KXDT_ASCII, list.c_str(), static_cast<DWORD>(list.size()));
  Bytes out;
  ASSERT_TRUE(saveBytes(dib.get(), 0, &out));
  const std::vector<Marker> app13 = markersWith(markersOf(out), 0xED);
  ASSERT_GE(app13.size(), 2u);
  for (const Marker &m : app13) {
    // Each piece starts with a whole dataset: its tag marker follows the resource header.
    ASSERT_GT(m.data.size(), 26u);
    // 14 bytes of name, 4 of signature, 2 of resource number, 2 of empty resource name and 4 of
    // size put the first dataset at byte 26. 0x1C opens a dataset and 2 is its record.
    EXPECT_EQ(0x1C, m.data[26]);
    EXPECT_EQ(2, m.data[27]);
  }
  Bitmap back(loadBytes(out));
  ASSERT_TRUE(back);
  EXPECT_TRUE(sortedKeywords(back.get()) == keywords);

  if (!kxtest::haveTool("exiftool")) return;
  const std::string dir = kxtest::scratchDir();
  kxtest::writeFile(dir + "/k.jpg", out);
  // exiftool reads each segment's datasets on its own (-a keeps them all): whole
  // datasets in every piece is what lets it see every keyword.
  EXPECT_EQ(0, kxtest::run("test \"$(exiftool -a -s -s -s -sep , -IPTC:Keywords " + dir +
                           "/k.jpg | tr , '\\n' | sort -u | wc -l)\" -eq 900"));
}

// Another writer's cut falls inside a dataset; the pieces are joined whole.
TEST(JpegMetadata, IptcPiecesCutInsideADatasetAreJoined) {
  std::string list;
  // 400 short words stay within one segment, so the whole block can be taken from a single payload
  // and cut by hand.
  for (int i = 0; i < 400; ++i) list += (i ? ";" : "") + std::string("word") + std::to_string(i);
  Bitmap dib(Kestrix_Allocate(8, 8, 24, 0, 0, 0));
  setTag(dib.get(), KXMD_IPTC, "Keywords", KXDT_ASCII, list.c_str(), static_cast<DWORD>(list.size()));
  Bytes ours;
  ASSERT_TRUE(saveBytes(dib.get(), 0, &ours));
  const std::vector<Marker> app13 = markersWith(markersOf(ours), 0xED);
  ASSERT_EQ(1u, app13.size());
  const Bytes &payload = app13[0].data;
  // The resource size is stored in bytes 22 to 25, highest byte first. Taking exactly that many
  // leaves out a possible pad byte.
  const size_t size = (size_t(payload[22]) << 24) | (size_t(payload[23]) << 16) |
                      (size_t(payload[24]) << 8) | payload[25];
  const Bytes block(payload.begin() + 26, payload.begin() + 26 + static_cast<long>(size));
  // Wraps a piece in the headers that a complete resource has. Only the low two bytes of the size
  // are filled in, so a piece must be shorter than 65536 bytes; odd pieces get a pad byte that the
  // size does not count.
  auto segment = [](const Bytes &piece) {
    Bytes s = textBytes(std::string("Photoshop 3.0", 14));
    const Bytes head = {'8', 'B', 'I', 'M', 4, 4, 0, 0, 0, 0, BYTE(piece.size() >> 8), BYTE(piece.size())};
    s.insert(s.end(), head.begin(), head.end());
    s.insert(s.end(), piece.begin(), piece.end());
    if (piece.size() & 1) s.push_back(0);
    return Marker{0xED, s};
  };
  const Bytes bare = encodedPicture(8, 8, JPEG_SAVE_BARE);
  // Cut 3 splits the five-byte header of the first dataset, the second cut lies near the middle,
  // and the last leaves two bytes for the second piece.
  for (size_t cut : {size_t(3), size / 2 + 1, size - 2}) {
    const Bytes a(block.begin(), block.begin() + static_cast<long>(cut));
    const Bytes b(block.begin() + static_cast<long>(cut), block.end());
    Bitmap back(loadBytes(withSegments(bare, {segment(a), segment(b)})));
    ASSERT_TRUE(back);
    // The keywords of the original bitmap are the reference, so one that is lost, doubled or
    // changed fails the comparison.
    EXPECT_TRUE(sortedKeywords(back.get()) == sortedKeywords(dib.get())) << "cut at " << cut;
  }
}

TEST(JpegMetadata, ThumbnailsThatCannotBeWrittenWarnAndAreDropped) {
  struct {
    int w, h, bpp;
    const char *message;
  } cases[] = {
      {8, 8, 32, "Warning: attached thumbnail cannot be written to output file (invalid format) - "
                 "Thumbnail saving aborted"},
      {500, 500, 24, "bytes larger than maximum supported size - Thumbnail saving aborted"},
  };
  for (const auto &c : cases) {
    Bitmap dib(Kestrix_Allocate(16, 16, 24, 0, 0, 0));
    Bitmap thumb(Kestrix_Allocate(c.w, c.h, c.bpp, 0, 0, 0));
    kxtest::fillPattern(thumb.get());  // noise: far beyond one segment once coded
    Kestrix_SetThumbnail(dib.get(), thumb.get());
    MessageLog log;
    Bytes out;
    // A thumbnail that cannot be stored costs a warning but not the picture.
    ASSERT_TRUE(saveBytes(dib.get(), 0, &out)) << c.bpp;
    ASSERT_EQ(1u, log.entries().size()) << c.bpp;
    EXPECT_NE(std::string::npos, log.entries()[0].text.find(c.message)) << log.entries()[0].text;
    for (const Marker &m : markersWith(markersOf(out), 0xE0))
      EXPECT_NE(0, std::memcmp(m.data.data(), "JFXX", 4));
  }
}

TEST(JpegMetadata, JfxxOutsideJfif102WarnsButLoads) {
  // Both files are bare, so no JFIF header precedes the extension segment. That is what the
  // warning is about, and the thumbnail is still taken.
  Bytes thumb = encodedPicture(8, 8, JPEG_SAVE_BARE);
  Marker jfxx{0xE0, {'J', 'F', 'X', 'X', 0, 0x10}};
  jfxx.data.insert(jfxx.data.end(), thumb.begin(), thumb.end());
  MessageLog log;
  Bitmap dib(loadBytes(withSegments(encodedPicture(16, 16, JPEG_SAVE_BARE), {jfxx})));
  ASSERT_TRUE(dib);
  EXPECT_TRUE(log.contains("Warning: non-standard JFXX segment"));
  ASSERT_TRUE(Kestrix_GetThumbnail(dib.get()));
  EXPECT_EQ(8u, Kestrix_GetWidth(Kestrix_GetThumbnail(dib.get())));
}

// Every orientation against ImageMagick's -auto-orient of the same file.
TEST(JpegMetadata, ExifOrientationTurnsTheBitmapAsImageMagickDoes) {
  if (!kxtest::haveTool("exiftool") || !kxtest::haveTool("convert"))
    GTEST_SKIP() << "exiftool or ImageMagick not installed";
  const std::string dir = kxtest::scratchDir();
  for (int v = 1; v <= 8; ++v) {
    const std::string jpg = dir + "/o" + std::to_string(v) + ".jpg";
    // Full quality and full chroma resolution keep the differences between the two decoders small.
    kxtest::writeFile(jpg, encodedPicture(64, 48, JPEG_SAVE_CHROMA_444 | JPEG_SAVE_QUALITY_100));
    ASSERT_EQ(0, kxtest::run("exiftool -q -overwrite_original -n -Orientation=" + std::to_string(v) +
                             " " + jpg));
    ASSERT_EQ(0, kxtest::run("convert " + jpg + " -auto-orient " + dir + "/ref.ppm"));
    Pnm ref;
    ASSERT_TRUE(readPnm(dir + "/ref.ppm", &ref));
    // Without the flag the width must remain 64, whatever the tag says.
    Bitmap plain(Kestrix_Load(KXF_JPEG, jpg.c_str(), 0));
    ASSERT_TRUE(plain);
    EXPECT_EQ(64u, Kestrix_GetWidth(plain.get()));
    Bitmap turned(Kestrix_Load(KXF_JPEG, jpg.c_str(), JPEG_LOAD_EXIF_ROTATE | JPEG_LOAD_ACCURATE_DCT));
    ASSERT_TRUE(turned);
    // Values 5 to 8 include a quarter turn, so 64 x 48 becomes 48 x 64. Values up to 4 only mirror
    // the picture or turn it by half.
    EXPECT_EQ(v >= 5 ? 48u : 64u, Kestrix_GetWidth(turned.get())) << v;
    EXPECT_LE(maxDiff(turned.get(), ref), 2) << "orientation " << v;
  }
}

TEST(JpegMetadata, ExiftoolBlocksReadAndWriteBack) {
  if (!kxtest::haveTool("exiftool")) GTEST_SKIP() << "exiftool not installed";
  const std::string dir = kxtest::scratchDir();
  const std::string jpg = dir + "/m.jpg", thumb = dir + "/t.jpg", out = dir + "/out.jpg";
  kxtest::writeFile(jpg, encodedPicture(80, 60));
  kxtest::writeFile(thumb, encodedPicture(16, 12, JPEG_SAVE_BARE));
  // The blocks come from exiftool, so the reader is tested on data that the library did not write
  // itself.
  ASSERT_EQ(0, kxtest::run("exiftool -q -overwrite_original -Artist=kxartist -IPTC:Keywords=alpha "
                           "-IPTC:City=Paris -XMP-dc:Title=kxtitle '-ThumbnailImage<=" + thumb +
                           "' " + jpg));
  Bitmap dib(Kestrix_Load(KXF_JPEG, jpg.c_str(), 0));
  ASSERT_TRUE(dib);
  KXTAG *tag = nullptr;
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_EXIF_MAIN, dib.get(), "Artist", &tag));
  EXPECT_STREQ("kxartist", static_cast<const char *>(Kestrix_GetTagValue(tag)));
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_IPTC, dib.get(), "City", &tag));
  EXPECT_STREQ("Paris", static_cast<const char *>(Kestrix_GetTagValue(tag)));
  EXPECT_TRUE(Kestrix_GetMetadata(KXMD_XMP, dib.get(), "XMLPacket", &tag));
  EXPECT_TRUE(Kestrix_GetMetadata(KXMD_EXIF_RAW, dib.get(), "ExifRaw", &tag));
  ASSERT_TRUE(Kestrix_GetThumbnail(dib.get()));
  EXPECT_EQ(16u, Kestrix_GetWidth(Kestrix_GetThumbnail(dib.get())));

  Bitmap header(Kestrix_Load(KXF_JPEG, jpg.c_str(), LOAD_NOPIXELS));
  ASSERT_TRUE(header);
  EXPECT_TRUE(Kestrix_GetThumbnail(header.get()));
  // Comparing the counts shows that a header-only load reads the same metadata as a full one.
  EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_IPTC, dib.get()), Kestrix_GetMetadataCount(KXMD_IPTC, header.get()));
  EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_EXIF_MAIN, dib.get()),
            Kestrix_GetMetadataCount(KXMD_EXIF_MAIN, header.get()));

  // Saves what was read and lets exiftool look at it, which closes the circle: tags set by the
  // tool must come back through load and save.
  ASSERT_TRUE(Kestrix_Save(KXF_JPEG, dib.get(), out.c_str(), 0));
  const std::string probe = "exiftool -s -s -s ";
  EXPECT_EQ(0, kxtest::run("test \"$(" + probe + "-Artist " + out + ")\" = kxartist"));
  EXPECT_EQ(0, kxtest::run("test \"$(" + probe + "-IPTC:Keywords " + out + ")\" = alpha"));
  EXPECT_EQ(0, kxtest::run("test \"$(" + probe + "-IPTC:City " + out + ")\" = Paris"));
  EXPECT_EQ(0, kxtest::run("test \"$(" + probe + "-XMP:Title " + out + ")\" = kxtitle"));
}

// ---- Hostile input -----------------------------------------------------------------------

// SOI, a quantisation table, a frame header with n components and a scan header.
Bytes frameWithComponents(int n) {
  // The table segment has length 0x43 = 67: two bytes of length, one of table number and 64
  // values, all 1.
  Bytes b = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  for (int i = 0; i < 64; ++i) b.push_back(1);
  // Eight fixed bytes and three for each component: two components give 14.
  const int sofLen = 8 + 3 * n;
  Bytes sof = {0xFF, 0xC0, static_cast<BYTE>(sofLen >> 8), static_cast<BYTE>(sofLen), 8, 0, 16, 0, 16,
               static_cast<BYTE>(n)};
  for (int c = 0; c < n; ++c) {
    sof.push_back(static_cast<BYTE>(c + 1));
    sof.push_back(0x11);
    sof.push_back(0);
  }
  b.insert(b.end(), sof.begin(), sof.end());
  // The scan names component 1 only, and the end marker follows with no picture data. The refusal
  // has to come from the frame header.
  const Bytes sos = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x00, 0xFF, 0xD9};
  b.insert(b.end(), sos.begin(), sos.end());
  return b;
}

// Components beyond CMYK would give 40 to 80-bit rows; they are refused.
TEST(JpegHostile, ComponentCountsWithoutABitmapDepthAreRefused) {
  for (int n : {2, 5, 7, 10}) {
    // Header-only loads must refuse as well, since there is no bitmap depth they could report.
    for (int flags : {0, LOAD_NOPIXELS}) {
      MessageLog log;
      Bitmap dib(loadBytes(frameWithComponents(n), flags));
      EXPECT_FALSE(dib) << n;
      ASSERT_EQ(1u, log.entries().size()) << n;
      EXPECT_EQ(KXF_JPEG, log.entries()[0].fif);
      EXPECT_NE(std::string::npos, log.entries()[0].text.find(std::to_string(n) + " components"));
    }
  }
}

// Reserved markers (here JPG0) are skipped with a warning, not fatal.
TEST(JpegHostile, ReservedMarkerLoadsWithOneWarning) {
  const Bytes base = encodedPicture(16, 16);
  MessageLog log;
  Bitmap dib(loadBytes(withSegments(base, {{0xF0, textBytes("reserved")}})));
  ASSERT_TRUE(dib);
  ASSERT_EQ(1u, log.entries().size());
  EXPECT_NE(std::string::npos, log.entries()[0].text.find("Unsupported marker type 0xf0"));
  Bitmap plain(loadBytes(base));
  // Skipping the segment must not disturb the decoding of what follows.
  EXPECT_TRUE(kxtest::samePixels(plain.get(), dib.get()));
}

// Offset of the first byte of entropy-coded data.
size_t scanDataStart(const Bytes &jpg) {
  // Adds up the segments from SOI on, each with two bytes of marker, two of length and its data.
  // Without a scan header the result is the file's size. In a progressive file this is the first
  // scan.
  size_t p = 2;
  for (const Marker &m : markersOf(jpg)) {
    p += 4 + m.data.size();
    if (m.code == 0xDA) return p;
  }
  return jpg.size();
}

// Demands both the count and the exact text, so a second message or another complaint fails as
// well.
bool onlyTruncationMessage(const MessageLog &log) {
  return log.entries().size() == 1 && log.entries()[0].fif == KXF_JPEG &&
         log.entries()[0].text == "Premature end of JPEG file";
}

struct CutCase {
  const char *name;
  const char *cjpegArgs;
  bool grey;
  int flags;
  const char *djpegArgs;
};

class JpegTruncated : public ::testing::TestWithParam<CutCase> {};

// A cut file keeps what its data holds; the rest is what libjpeg decodes from
// missing blocks, so djpeg's rendering of the same bytes is matched exactly.
TEST_P(JpegTruncated, PartialPictureMatchesDjpegWithOneMessage) {
  REQUIRE_JPEG_TOOLS();
  const CutCase &c = GetParam();
  const std::string dir = kxtest::scratchDir();
  // 130 rows give several rows of blocks, so the cuts leave a decoded part above and a missing
  // part below.
  writePpm(dir + "/src.pnm", 77, 130, c.grey);
  ASSERT_EQ(0, kxtest::run(std::string("cjpeg ") + c.cjpegArgs + " -outfile " + dir + "/a.jpg " +
                           dir + "/src.pnm"));
  const Bytes full = kxtest::readFile(dir + "/a.jpg");
  const size_t start = scanDataStart(full);
  for (double at : {0.0, 0.3, 0.55, 0.9}) {
    // The fraction is taken of the scan data, without the two bytes of the end marker. At 0.0 the
    // headers are complete and no picture data is left.
    const size_t cut = start + static_cast<size_t>((full.size() - 2 - start) * at);
    const Bytes part(full.begin(), full.begin() + static_cast<long>(cut));
    kxtest::writeFile(dir + "/cut.jpg", part);
    // djpeg exits 2 after warnings, 1 when a cut between scans leaves a
    // table unreadable; we then have no picture either.
    const int rc = kxtest::run(std::string("djpeg ") + c.djpegArgs + " -outfile " + dir +
                               "/ref.pnm " + dir + "/cut.jpg 2>/dev/null");
    // Exit code 0 would mean that djpeg missed the cut, which would make the case worthless.
    ASSERT_TRUE(rc == 1 || rc == 2) << "cut " << cut;
    MessageLog log;
    Bitmap dib(loadBytes(part, c.flags));
    // Checked before the cases part, because the one message is due with or without a picture.
    EXPECT_TRUE(onlyTruncationMessage(log)) << "cut " << cut;
    if (rc == 1) {
      EXPECT_FALSE(dib) << "cut " << cut;
      continue;
    }
    Pnm ref;
    ASSERT_TRUE(readPnm(dir + "/ref.pnm", &ref));
    ASSERT_TRUE(dib) << "cut " << cut;
    EXPECT_EQ(0, maxDiff(dib.get(), ref)) << "cut " << cut << " of " << full.size();
  }
}

const CutCase kCutCases[] = {
    {"fancy420", "-sample 2x2", false, JPEG_LOAD_ACCURATE_DCT, ""},
    {"fast420", "-sample 2x2", false, 0, "-dct fast -nosmooth"},
    {"grey", "-grayscale", true, JPEG_LOAD_ACCURATE_DCT, ""},
    {"restart422", "-restart 1 -sample 2x1", false, JPEG_LOAD_ACCURATE_DCT, ""},
    {"progressive", "-progressive -sample 2x2", false, JPEG_LOAD_ACCURATE_DCT, ""},
};
INSTANTIATE_TEST_SUITE_P(Cuts, JpegTruncated, ::testing::ValuesIn(kCutCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Every cut: one message; a sequential file cut inside its headers has no
// picture, one cut anywhere in its scan data has one. (libjpeg only warns about
// the last three bytes of a sequential scan header, the spectral selection.)
TEST(JpegHostile, EveryTruncationGivesOneMessage) {
  const Bytes progressive = encodedPicture(40, 24, JPEG_SAVE_PROGRESSIVE);
  const Bytes baseline = encodedPicture(40, 24);
  for (const Bytes *src : {&progressive, &baseline}) {
    const size_t start = scanDataStart(*src);
    // Every length up to 700 bytes is tried, which is where a mistake in a segment would show, and
    // every seventh after that. At least three bytes are always missing.
    for (size_t cut = 0; cut + 2 < src->size(); cut += (cut < 700 ? 1 : 7)) {
      MessageLog log;
      Bytes part(src->begin(), src->begin() + static_cast<long>(cut));
      Bitmap dib(loadBytes(part));
      ASSERT_EQ(1u, log.entries().size()) << "cut " << cut;
      // Only the sequential file has a firm rule. The three lengths just below the scan data are
      // left out, since libjpeg merely warns there.
      if (src == &baseline && (cut >= start || cut + 3 < start)) {
        EXPECT_EQ(cut >= start, static_cast<bool>(dib)) << "cut " << cut;
      }
      // Below two bytes not even the start marker is complete, so the wording of the message is
      // left open.
      if (cut >= 2) {
        EXPECT_EQ("Premature end of JPEG file", log.entries()[0].text) << "cut " << cut;
      }
    }
  }
  // Only the end marker missing: every pixel is there, and the one warning says so.
  Bytes noEoi(baseline.begin(), baseline.end() - 2);
  MessageLog log;
  Bitmap dib(loadBytes(noEoi));
  Bitmap whole(loadBytes(baseline));
  ASSERT_TRUE(dib);
  EXPECT_TRUE(kxtest::samePixels(whole.get(), dib.get()));
  EXPECT_TRUE(onlyTruncationMessage(log));
}

// Restores the process-wide limits a test changes.
struct LimitGuard {
  // Both limits are read when the guard is created and put back by the destructor, even when a
  // failed assertion leaves the test early. Create it before changing a limit.
  unsigned long long pixels = Kestrix_GetDecodeLimit(KXLIMIT_PIXELS);
  unsigned long long memory = Kestrix_GetDecodeLimit(KXLIMIT_MEMORY);
  ~LimitGuard() {
    Kestrix_SetDecodeLimit(KXLIMIT_PIXELS, pixels);
    Kestrix_SetDecodeLimit(KXLIMIT_MEMORY, memory);
  }
};

// SOI, DQT, SOF0 of one component at the given size, DHT with one-bit codes
// for DC category 0 and AC end-of-block, and SOS: a header claiming a picture
// with none of its data.
Bytes greyHeaderOnly(unsigned w, unsigned h) {
  Bytes b = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  for (int i = 0; i < 64; ++i) b.push_back(1);
  // Height comes before width, each with its high byte first. The length 0x0B is 8 + 3 for a
  // single component.
  const Bytes sof = {0xFF, 0xC0, 0x00, 0x0B, 8, static_cast<BYTE>(h >> 8), static_cast<BYTE>(h),
                     static_cast<BYTE>(w >> 8), static_cast<BYTE>(w), 1, 1, 0x11, 0};
  b.insert(b.end(), sof.begin(), sof.end());
  // 0x00 defines DC table 0 and 0x10 AC table 0, the pair that the scan header refers to.
  for (BYTE table : {0x00, 0x10}) {
    const Bytes dht = {0xFF, 0xC4, 0x00, 0x14, table, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), dht.begin(), dht.end());
  }
  const Bytes sos = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
  b.insert(b.end(), sos.begin(), sos.end());
  return b;
}

// Missing rows are filled without decoding them, and only up to a size the
// data read can justify: a few hundred bytes do not buy gigabytes.
TEST(JpegHostile, MissingRowsAreFilledOnlyWithinBounds) {
  {
    MessageLog log;
    // Six million pixels from a few hundred bytes are still within the bound, so the picture is
    // delivered in full.
    Bitmap dib(loadBytes(greyHeaderOnly(3000, 2000)));
    ASSERT_TRUE(dib);
    EXPECT_TRUE(onlyTruncationMessage(log));
    // Blocks without data decode as mid-grey, every row alike.
    for (int y : {0, 999, 1999}) {
      const BYTE *line = Kestrix_GetScanLine(dib.get(), y);
      EXPECT_TRUE(std::all_of(line, line + 3000, [](BYTE v) { return v == 128; })) << y;
    }
  }
  // Beyond the default pixel limit the frame is refused before decoding; with
  // no limit the fill bound still refuses it.
  {
    MessageLog log;
    // 60000 x 60000 is 3.6 billion pixels, far above the default limit of 268435456.
    EXPECT_FALSE(Bitmap(loadBytes(greyHeaderOnly(60000, 60000))));
    ASSERT_EQ(1u, log.entries().size());
    EXPECT_NE(std::string::npos, log.entries()[0].text.find("exceeds the decode limit"));
  }
  LimitGuard restore;
  // 0 switches the pixel limit off, so the refusal below can only come from the bound on filling
  // rows.
  Kestrix_SetDecodeLimit(KXLIMIT_PIXELS, 0);
  MessageLog log;
  Bitmap huge(loadBytes(greyHeaderOnly(60000, 60000)));
  EXPECT_FALSE(huge);
  // The message is then the ordinary one for a truncated file, not one about limits.
  EXPECT_TRUE(onlyTruncationMessage(log));
}

struct ExifEntry {
  // The value occupies the four bytes of the entry. As the block is little-endian, a two-byte
  // value such as an orientation lies in the first two of them.
  unsigned tag, type, count, value;  // value held in the entry itself
};

// An Exif block (little-endian): IFD0 with the given entries, then IFD1 holding the
// JPEG thumbnail when one is given.
Bytes exifBlock(const std::vector<ExifEntry> &ifd0, const Bytes &jpeg) {
  // Offsets inside the block count from the II, six bytes after its start. The 8 says that the
  // first directory follows the TIFF header directly.
  Bytes b = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
  auto put16 = [&](unsigned v) { b.push_back(static_cast<BYTE>(v)); b.push_back(static_cast<BYTE>(v >> 8)); };
  auto put32 = [&](unsigned v) { put16(v & 0xFFFF); put16(v >> 16); };
  put16(static_cast<unsigned>(ifd0.size()));
  for (const ExifEntry &e : ifd0) {
    put16(e.tag);
    put16(e.type);
    put32(e.count);
    put32(e.value);
  }
  // TIFF header, entry count, 12 bytes for each entry and the link to the next directory. No entry
  // gives 8 + 2 + 4 = 14, one entry gives 26.
  const unsigned ifd1 = static_cast<unsigned>(8 + 2 + 12 * ifd0.size() + 4);
  // A link of 0 ends the chain, so without a thumbnail the block is finished here.
  put32(jpeg.empty() ? 0 : ifd1);
  if (jpeg.empty()) return b;
  put16(2);
  // The picture follows the second directory, which has two entries: 2 + 24 + 4 = 30 bytes. With
  // an empty first directory it starts at offset 44.
  const unsigned dataAt = ifd1 + 2 + 2 * 12 + 4;
  // 0x0201 holds where the thumbnail starts and 0x0202 how long it is.
  for (unsigned tag : {0x0201u, 0x0202u}) {
    put16(tag);
    put16(4);  // LONG
    put32(1);
    put32(tag == 0x0201 ? dataAt : static_cast<unsigned>(jpeg.size()));
  }
  put32(0);
  b.insert(b.end(), jpeg.begin(), jpeg.end());
  return b;
}

Bytes exifWithThumbnail(const Bytes &jpeg) { return exifBlock({}, jpeg); }

// Counts the thumbnails reached by going from each bitmap to its own thumbnail: 0 for none, 2 if a
// thumbnail has one itself.
unsigned thumbnailChain(KXBITMAP *dib) {
  unsigned n = 0;
  for (KXBITMAP *t = Kestrix_GetThumbnail(dib); t; t = Kestrix_GetThumbnail(t)) ++n;
  return n;
}

// A small progressive file whose frame header claims width x height: libjpeg
// would allocate the coefficients of the whole frame at jpeg_start_decompress.
Bytes progressiveClaiming(unsigned w, unsigned h, int flags = 0) {
  Bytes jpg = encodedPicture(16, 16, JPEG_SAVE_PROGRESSIVE | JPEG_SAVE_BARE | flags);
  // Looks for the progressive frame header. Behind its marker come two bytes of length and one of
  // precision, so the height starts at i + 5 and the width at i + 7. Saving it bare keeps
  // application data, which could hold the same two bytes, out of the search.
  for (size_t i = 2; i + 9 < jpg.size(); ++i) {
    if (jpg[i] == 0xFF && jpg[i + 1] == 0xC2) {
      jpg[i + 5] = static_cast<BYTE>(h >> 8);
      jpg[i + 6] = static_cast<BYTE>(h);
      jpg[i + 7] = static_cast<BYTE>(w >> 8);
      jpg[i + 8] = static_cast<BYTE>(w);
      return jpg;
    }
  }
  // Reports a failure instead of silently handing back a file that claims its true size.
  ADD_FAILURE() << "no SOF2 in the progressive output";
  return jpg;
}

// Regression: a few hundred bytes made libjpeg request 12.9 GB and take
// seconds before any guard ran.
TEST(JpegLimits, ProgressiveFrameBeyondTheLimitsIsRefusedBeforeDecoding) {
  const Bytes bomb = progressiveClaiming(65000, 65000);
  // Confirms that the danger lies in the claimed size and not in the amount of data.
  ASSERT_LT(bomb.size(), 1024u);
  {
    MessageLog log;
    EXPECT_FALSE(Bitmap(loadBytes(bomb)));
    ASSERT_EQ(1u, log.entries().size());
    EXPECT_EQ(log.entries()[0].text,
              "an image of 65000x65000 pixels exceeds the decode limit of 268435456 pixels");
  }
  // The coefficients alone break the default memory limit.
  LimitGuard restore;
  // With the pixel limit off, the memory limit must refuse the frame.
  Kestrix_SetDecodeLimit(KXLIMIT_PIXELS, 0);
  {
    MessageLog log;
    EXPECT_FALSE(Bitmap(loadBytes(bomb)));
    ASSERT_EQ(1u, log.entries().size());
    EXPECT_NE(std::string::npos, log.entries()[0].text.find("exceeds the decode memory limit"));
  }
  // A header-only load answers the size at once.
  Bitmap header(loadBytes(bomb, LOAD_NOPIXELS));
  // Such a load decodes nothing, so no limit stands in its way.
  ASSERT_TRUE(header);
  EXPECT_EQ(65000u, Kestrix_GetWidth(header.get()));
  // The coefficients of a multi-scan frame (64x64 at 4:4:4: 24576 bytes, twice
  // the bitmap) count against the memory limit.
  const Bytes small = progressiveClaiming(64, 64, JPEG_SAVE_CHROMA_444);
  // 64 x 64 pixels with three components of two bytes each make 24576 bytes of coefficients. One
  // byte less than that must be refused, and the message must name the amount.
  Kestrix_SetDecodeLimit(KXLIMIT_MEMORY, 24575);
  MessageLog log;
  EXPECT_FALSE(Bitmap(loadBytes(small)));
  ASSERT_EQ(1u, log.entries().size());
  EXPECT_NE(std::string::npos, log.entries()[0].text.find("a buffer of 24576 bytes"));
  // At the limit our check passes and libjpeg's memory manager, holding its
  // other buffers too, refuses the rest.
  Kestrix_SetDecodeLimit(KXLIMIT_MEMORY, 24576);
  log.clear();
  EXPECT_FALSE(Bitmap(loadBytes(small)));
  ASSERT_EQ(1u, log.entries().size());
  // The refusal must come from elsewhere this time, so the text of the library's own check must
  // not appear.
  EXPECT_EQ(std::string::npos, log.entries()[0].text.find("decode memory limit"))
      << log.entries()[0].text;
  // One mebibyte is enough for the coefficients and libjpeg's other buffers together.
  Kestrix_SetDecodeLimit(KXLIMIT_MEMORY, 1 << 20);
  EXPECT_TRUE(Bitmap(loadBytes(small)));
  Kestrix_SetDecodeLimit(KXLIMIT_MEMORY, 0);
  EXPECT_TRUE(Bitmap(loadBytes(progressiveClaiming(64, 64))));
}

// Regression: a valid file whose Exif or JFXX thumbnail is such a bomb did the
// same even for a header-only load. The picture loads, without the thumbnail.
TEST(JpegLimits, ThumbnailsObeyTheLimits) {
  const Bytes base = encodedPicture(16, 16, JPEG_SAVE_BARE);
  const Bytes bomb = progressiveClaiming(65000, 65000);
  Bytes jfxx = {'J', 'F', 'X', 'X', 0, 0x10};
  jfxx.insert(jfxx.end(), bomb.begin(), bomb.end());
  // The same oversized thumbnail by both routes, inside an Exif block and inside a JFXX segment.
  for (const Marker &segment : {Marker{0xE1, exifWithThumbnail(bomb)}, Marker{0xE0, jfxx}}) {
    for (int flags : {0, LOAD_NOPIXELS}) {
      const Bytes file = withSegments(base, {segment});
      MessageLog log;
      Bitmap dib(loadBytes(file, flags));
      ASSERT_TRUE(dib) << segment.code << " " << flags;
      EXPECT_FALSE(Kestrix_GetThumbnail(dib.get())) << segment.code << " " << flags;
      EXPECT_TRUE(log.contains("exceeds the decode limit")) << segment.code << " " << flags;
    }
  }
  // A thumbnail within the limits still loads.
  const Bytes file = withSegments(base, {Marker{0xE1, exifWithThumbnail(progressiveClaiming(64, 48))}});
  // Shows that header-only loads do bring a thumbnail, so its absence above is due to the limit.
  Bitmap dib(loadBytes(file, LOAD_NOPIXELS));
  ASSERT_TRUE(dib);
  ASSERT_TRUE(Kestrix_GetThumbnail(dib.get()));
  EXPECT_EQ(64u, Kestrix_GetWidth(Kestrix_GetThumbnail(dib.get())));
}

// A quarter turn swaps the resolutions; the thumbnail and the other metadata stay.
TEST(JpegMetadata, ExifRotateKeepsThumbnailAndSwapsResolution) {
  const Bytes thumb = encodedPicture(8, 4);
  struct Case {
    unsigned orientation;
    // Orientations 5, 6 and 8 exchange width with height and with them the two resolutions. 3 is a
    // half turn and leaves both alone.
    unsigned width, height, dpmX, dpmY;
  } cases[] = {{1, 40, 20, 2835, 5669}, {3, 40, 20, 2835, 5669}, {6, 20, 40, 5669, 2835},
               {8, 20, 40, 5669, 2835}, {5, 20, 40, 5669, 2835}};
  for (const Case &c : cases) {
    Bitmap pic(loadBytes(encodedPicture(40, 20)));
    ASSERT_TRUE(pic);
    Kestrix_SetDotsPerMeterX(pic.get(), 2835);
    Kestrix_SetDotsPerMeterY(pic.get(), 5669);
    const std::string comment = "kept";
    setTag(pic.get(), KXMD_COMMENTS, "Comment", KXDT_ASCII, comment.c_str(),
           static_cast<DWORD>(comment.size() + 1));
    Bytes saved;
    ASSERT_TRUE(saveBytes(pic.get(), 0, &saved));
    // 274 is the orientation tag, 3 the type SHORT and 1 the count. The segment goes in front of
    // the JFIF header that the saved file already has.
    const Bytes jpg = withSegments(saved, {{0xE1, exifBlock({{274, 3, 1, c.orientation}}, thumb)}});
    Bitmap dib(loadBytes(jpg, JPEG_LOAD_EXIF_ROTATE));
    ASSERT_TRUE(dib) << c.orientation;
    EXPECT_EQ(c.width, Kestrix_GetWidth(dib.get())) << c.orientation;
    EXPECT_EQ(c.height, Kestrix_GetHeight(dib.get())) << c.orientation;
    // The JFIF header holds whole dots per inch: 72 and 144.
    EXPECT_NEAR(c.dpmX, Kestrix_GetDotsPerMeterX(dib.get()), 20u) << c.orientation;
    // One dot per inch is about 39 dots per meter, so a tolerance of 20 covers the rounding but
    // not a step to the next whole value.
    EXPECT_NEAR(c.dpmY, Kestrix_GetDotsPerMeterY(dib.get()), 20u) << c.orientation;
    KXBITMAP *t = Kestrix_GetThumbnail(dib.get());
    ASSERT_NE(nullptr, t) << c.orientation;
    EXPECT_EQ(8u, Kestrix_GetWidth(t));
    EXPECT_EQ("kept", commentOf(dib.get(), "Comment")) << c.orientation;
  }
}

// A turned bitmap stands upright: a saved copy must not be turned again by viewers.
TEST(JpegMetadata, ExifRotateLeavesOrientationOne) {
  const Bytes saved = encodedPicture(40, 20);
  // A mirrored picture and both quarter turns; the first keeps its width.
  for (unsigned v : {2u, 6u, 8u}) {
    Bitmap dib(loadBytes(withSegments(saved, {{0xE1, exifBlock({{274, 3, 1, v}}, {})}}),
                         JPEG_LOAD_EXIF_ROTATE));
    ASSERT_TRUE(dib) << v;
    KXTAG *tag = nullptr;
    ASSERT_TRUE(Kestrix_GetMetadata(KXMD_EXIF_MAIN, dib.get(), "Orientation", &tag));
    WORD orientation = 0;
    // An orientation is a two-byte number, copied out so that the alignment of the value does not
    // matter.
    std::memcpy(&orientation, Kestrix_GetTagValue(tag), 2);
    EXPECT_EQ(1, orientation) << v;
    EXPECT_STREQ("top, left side", Kestrix_TagToString(KXMD_EXIF_MAIN, tag, nullptr));

    Bytes again;
    ASSERT_TRUE(saveBytes(dib.get(), 0, &again));
    // Loading the copy with the flag set again is the real test: an old orientation left in it
    // would turn the picture once more and change its width.
    Bitmap reread(loadBytes(again, JPEG_LOAD_EXIF_ROTATE));
    ASSERT_TRUE(reread);
    EXPECT_EQ(Kestrix_GetWidth(dib.get()), Kestrix_GetWidth(reread.get())) << v;
  }
  // Without the flag the tag keeps what the file says.
  Bitmap plain(loadBytes(withSegments(saved, {{0xE1, exifBlock({{274, 3, 1, 6}}, {})}})));
  KXTAG *tag = nullptr;
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_EXIF_MAIN, plain.get(), "Orientation", &tag));
  WORD orientation = 0;
  std::memcpy(&orientation, Kestrix_GetTagValue(tag), 2);
  EXPECT_EQ(6, orientation);
}

TEST(JpegMetadata, ExifRotatedFileReadsUprightInExiftool) {
  if (!kxtest::haveTool("exiftool")) GTEST_SKIP() << "exiftool not installed";
  // The raw Exif block is written back on saving, so exiftool sees whether the orientation was
  // corrected there too and not just in the parsed tag.
  const Bytes jpg = withSegments(encodedPicture(40, 20), {{0xE1, exifBlock({{274, 3, 1, 6}}, {})}});
  Bitmap dib(loadBytes(jpg, JPEG_LOAD_EXIF_ROTATE));
  ASSERT_TRUE(dib);
  const std::string path = kxtest::scratchDir() + "/upright.jpg";
  ASSERT_TRUE(Kestrix_Save(KXF_JPEG, dib.get(), path.c_str(), 0));
  EXPECT_EQ(0, kxtest::run("test \"$(exiftool -s3 -n -Orientation " + path + ")\" = 1"));
}

// Some cameras spread a large Exif block over consecutive APP1 segments, each opening
// with the Exif header; the pieces read as one block.
TEST(JpegMetadata, ExifSplitOverConsecutiveSegmentsReadsWhole) {
  const Bytes block = exifBlock({{274, 3, 1, 3}, {0x0128, 3, 1, 2}, {0x0213, 3, 1, 1}}, {});
  // The first entry runs from byte 16 to 28 of the block, and byte 26 lies within its value field.
  const size_t half = 14 + 12;  // cuts the first entry in two
  Bytes second = {'E', 'x', 'i', 'f', 0, 0};
  second.insert(second.end(), block.begin() + static_cast<long>(half), block.end());
  const Bytes first(block.begin(), block.begin() + static_cast<long>(half));
  const Bytes jpg = withSegments(encodedPicture(16, 16), {{0xE1, first}, {0xE1, second}});
  Bitmap dib(loadBytes(jpg, LOAD_NOPIXELS));
  ASSERT_TRUE(dib);
  EXPECT_EQ(3u, Kestrix_GetMetadataCount(KXMD_EXIF_MAIN, dib.get()));
  KXTAG *raw = nullptr;
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_EXIF_RAW, dib.get(), "ExifRaw", &raw));
  // The joined block must equal the original, so the header repeated at the start of the second
  // segment has to be dropped.
  EXPECT_EQ(block, Bytes(static_cast<const BYTE *>(Kestrix_GetTagValue(raw)),
                         static_cast<const BYTE *>(Kestrix_GetTagValue(raw)) +
                             Kestrix_GetTagLength(raw)));
  if (kxtest::haveTool("exiftool")) {
    const std::string path = kxtest::scratchDir() + "/split.jpg";
    kxtest::writeFile(path, jpg);
    EXPECT_EQ(0, kxtest::run("test \"$(exiftool -s3 -n -YCbCrPositioning " + path + ")\" = 1"));
  }
}

// Orientation 6 under another type or with no value is not an orientation.
TEST(JpegMetadata, ExifOrientationOfAnotherTypeIsIgnored) {
  const Bytes saved = encodedPicture(40, 20);
  // All five entries carry the value 6, so only type and count decide. A picture that was turned
  // is 20 wide instead of 40.
  struct Case {
    ExifEntry entry;
    unsigned width;
  } cases[] = {{{274, 3, 1, 6}, 20},      // SHORT: turned
               {{274, 4, 1, 6}, 40},      // LONG
               {{274, 1, 1, 6}, 40},      // BYTE
               {{274, 7, 2, 6}, 40},      // UNDEFINED
               {{274, 3, 0, 6}, 40}};     // no value
  for (const Case &c : cases) {
    Bitmap dib(loadBytes(withSegments(saved, {{0xE1, exifBlock({c.entry}, {})}}),
                         JPEG_LOAD_EXIF_ROTATE));
    ASSERT_TRUE(dib) << c.entry.type;
    EXPECT_EQ(c.width, Kestrix_GetWidth(dib.get())) << "type " << c.entry.type << " count " << c.entry.count;
  }
}

// Thumbnails nested 200 levels deep, through Exif, JFXX and both in
// turn, decode only the first: no recursion through the registry.
TEST(JpegHostile, NestedThumbnailsStopAtTheFirstLevel) {
  // A flat grey block with optimized tables: small enough for 200 levels to
  // fit one segment.
  Bitmap grey(Kestrix_Allocate(8, 8, 8, 0, 0, 0));
  RGBQUAD *pal = Kestrix_GetPalette(grey.get());
  for (int i = 0; i < 256; ++i) pal[i] = RGBQUAD{static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
  Bytes leaf;
  ASSERT_TRUE(saveBytes(grey.get(), JPEG_SAVE_BARE | JPEG_SAVE_OPTIMIZE_HUFFMAN, &leaf));
  // Mode 0 nests through Exif alone, mode 1 through JFXX alone, and mode 2 changes between them at
  // each level.
  for (int mode = 0; mode < 3; ++mode) {
    Bytes jpg = leaf;
    for (int level = 0; level < 200; ++level) {
      const bool exif = mode == 0 || (mode == 2 && level % 2 == 0);
      Marker m{exif ? 0xE1 : 0xE0, {}};
      if (exif) {
        m.data = exifWithThumbnail(jpg);
      } else {
        m.data = {'J', 'F', 'X', 'X', 0, 0x10};
        m.data.insert(m.data.end(), jpg.begin(), jpg.end());
      }
      // The segment's length field has 16 bits, so a larger block could not be written correctly
      // by withSegments.
      ASSERT_LT(m.data.size(), 0xFFF0u);
      // Each round wraps the file made so far into a new copy of the leaf, so the innermost
      // picture is made first and the outermost last.
      jpg = withSegments(leaf, {m});
    }
    MessageLog log;
    Bitmap dib(loadBytes(jpg));
    ASSERT_TRUE(dib) << "mode " << mode;
    // One level whatever the route: an Exif thumbnail is decoded through the
    // registry, and its JFXX thumbnail (or the reverse) is still a nested one.
    EXPECT_EQ(1u, thumbnailChain(dib.get())) << "mode " << mode;
  }
}

// Segments whose inner sizes and offsets point past their end: the picture
// loads as without them, and nothing is read outside the segment (each saved
// segment is its own heap block, so the sanitizer build sees any overrun).
TEST(JpegHostile, SegmentsWhoseInnerLengthsLieAreContained) {
  // A bare picture has no profile, thumbnail or metadata, so anything found later comes from the
  // inserted segment.
  const Bytes base = encodedPicture(16, 16, JPEG_SAVE_BARE);
  const Bytes ps = textBytes(std::string("Photoshop 3.0", 14));
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto cut = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  // Ends right where the first directory must start, so the bytes appended to it are read as an
  // entry count and entries.
  const Bytes exifHead = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
  // Each segment is correctly framed on the outside and wrong within. In the thumbnail case the
  // picture would start at byte 50 of the block and the cut leaves 60, so ten bytes remain of what
  // the length entry promises.
  const struct {
    const char *name;
    Marker segment;
  } cases[] = {
      {"IFD entry count past the end", {0xE1, cat({exifHead, {0xFF, 0xFF, 1, 0}})}},
      {"IFD offset past the end", {0xE1, {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 0xF0, 0xFF, 0xFF, 0xFF}}},
      {"value offset and count past the end",
       {0xE1, cat({exifHead, {1, 0, 0x0E, 0x01, 2, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0xF0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}})}},
      {"thumbnail past the end", {0xE1, cut(exifWithThumbnail(base), 60)}},
      {"Exif header only", {0xE1, {'E', 'x', 'i', 'f', 0, 0}}},
      {"XMP namespace only", {0xE1, textBytes(std::string("http://ns.adobe.com/xap/1.0/", 29))}},
      {"resource size past the end", {0xED, cat({ps, textBytes("8BIM"), {4, 4, 0, 0, 0xFF, 0xFF, 0xFF, 0xF0, 0x1C}})}},
      {"resource name past the end", {0xED, cat({ps, textBytes("8BIM"), {4, 4, 0xFF, 'a'}})}},
      {"dataset length past the end",
       {0xED, cat({ps, textBytes("8BIM"), {4, 4, 0, 0, 0, 0, 0, 6, 0x1C, 2, 5, 0x7F, 0xFF, 'a'}})}},
      {"extended dataset length", {0xED, cat({ps, textBytes("8BIM"), {4, 4, 0, 0, 0, 0, 0, 6, 0x1C, 2, 5, 0x80, 4, 0xFF}})}},
      {"ICC header without data", {0xE2, cat({textBytes(std::string("ICC_PROFILE", 12)), {1, 1}})}},
      {"JFXX code without data", {0xE0, {'J', 'F', 'X', 'X', 0, 0x10}}},
  };
  Bitmap plain(loadBytes(base));
  for (const auto &c : cases) {
    for (int flags : {0, LOAD_NOPIXELS}) {
      MessageLog log;
      Bitmap dib(loadBytes(withSegments(base, {c.segment}), flags));
      ASSERT_TRUE(dib) << c.name;
      // A damaged segment must not leave half a profile or half a thumbnail behind.
      EXPECT_EQ(0u, Kestrix_GetICCProfile(dib.get())->size) << c.name;
      EXPECT_FALSE(Kestrix_GetThumbnail(dib.get())) << c.name;
      if (!flags) {
        EXPECT_TRUE(kxtest::samePixels(plain.get(), dib.get())) << c.name;
      }
    }
  }
}

// Frame sizes libjpeg or a bitmap cannot hold fail with one message; a
// header-only load still answers a size libjpeg accepts.
TEST(JpegHostile, AbsurdDimensions) {
  // libjpeg accepts sides of up to 65500. At that size the header can be read, but the full load
  // exceeds the pixel limit. A side of zero is refused in both cases.
  const struct {
    unsigned w, h;
    bool headerLoads;
  } cases[] = {{0, 16, false}, {16, 0, false}, {65535, 65535, false}, {65500, 65500, true}};
  for (const auto &c : cases) {
    MessageLog log;
    Bitmap dib(loadBytes(greyHeaderOnly(c.w, c.h)));
    EXPECT_FALSE(dib) << c.w << "x" << c.h;
    EXPECT_EQ(1u, log.entries().size()) << c.w << "x" << c.h;
    Bitmap header(loadBytes(greyHeaderOnly(c.w, c.h), LOAD_NOPIXELS));
    EXPECT_EQ(c.headerLoads, static_cast<bool>(header)) << c.w << "x" << c.h;
    if (header) {
      EXPECT_EQ(c.w, Kestrix_GetWidth(header.get()));
      EXPECT_EQ(c.h, Kestrix_GetHeight(header.get()));
    }
  }
}

TEST(JpegHostile, CorruptedBytesNeverCrash) {
  const Bytes src = encodedPicture(40, 24);
  // A fixed seed and a simple generator, so every run damages the same bytes and a failure can be
  // repeated.
  unsigned state = 7;
  for (int round = 0; round < 300; ++round) {
    Bytes b = src;
    for (int k = 0; k < 4; ++k) {
      state = state * 1103515245u + 12345u;
      // The first two bytes are spared, so the file still begins like a JPEG and the damage
      // reaches the decoder. Position and new value come from different bits of the state.
      b[2 + (state >> 8) % (b.size() - 2)] = static_cast<BYTE>(state >> 24);
    }
    MessageLog log;
    Bitmap dib(loadBytes(b));
    if (!dib) {
      EXPECT_EQ(1u, log.entries().size());
    } else {
      // Damage may go unnoticed or give a warning, but a bitmap that is returned must have pixels,
      // and there may be one message at most.
      EXPECT_TRUE(Kestrix_HasPixels(dib.get()));
      EXPECT_LE(log.entries().size(), 1u);
    }
  }
}

TEST(JpegHostile, CorpusFilesLoadOrFailWithOneMessage) {
  const std::vector<std::string> files = kxtest::corpusFiles("JPEG");
  if (files.empty()) GTEST_SKIP() << "public corpus not present";
  const std::string dir = kxtest::scratchDir();
  for (const std::string &path : files) {
    MessageLog log;
    Bitmap dib(Kestrix_Load(KXF_JPEG, path.c_str(), JPEG_LOAD_ACCURATE_DCT));
    if (!dib) {
      EXPECT_EQ(1u, log.entries().size()) << path;
      continue;
    }
    // A file that loads in full must also load header-only, and with the same description.
    Bitmap header(Kestrix_Load(KXF_JPEG, path.c_str(), JPEG_LOAD_ACCURATE_DCT | LOAD_NOPIXELS));
    ASSERT_TRUE(header) << path;
    EXPECT_EQ(0, std::memcmp(Kestrix_GetInfoHeader(header.get()), Kestrix_GetInfoHeader(dib.get()),
                             sizeof(BITMAPINFOHEADER)))
        << path;
    // Where djpeg renders the file cleanly, the pixels agree with it: exactly,
    // except for CMYK, whose conversion to RGB rounds differently from djpeg's.
    if (!haveJpegTools() || Kestrix_GetBPP(dib.get()) == 32 || !log.entries().empty()) continue;
    // The normal load has already turned CMYK into 24 bits, so only a second look with the inks
    // kept tells whether the file was CMYK.
    Bitmap probe(Kestrix_Load(KXF_JPEG, path.c_str(), JPEG_LOAD_KEEP_CMYK | LOAD_NOPIXELS));
    const bool cmyk = probe && Kestrix_GetBPP(probe.get()) == 32;
    // Files that djpeg rejects or warns about give no dependable reference and are passed over.
    if (kxtest::run("djpeg -outfile " + dir + "/ref.pnm '" + path + "' 2>/dev/null") != 0) continue;
    Pnm ref;
    if (!readPnm(dir + "/ref.pnm", &ref) || ref.channels * 8 != Kestrix_GetBPP(dib.get())) continue;
    EXPECT_LE(maxDiff(dib.get(), ref), cmyk ? 1 : 0) << path;
  }
}

TEST(JpegCodec, IdentityAndValidation) {
  EXPECT_STREQ("JPEG", Kestrix_GetFormatFromKXF(KXF_JPEG));
  EXPECT_STREQ("image/jpeg", Kestrix_GetKXFMimeType(KXF_JPEG));
  EXPECT_TRUE(Kestrix_KXFSupportsReading(KXF_JPEG));
  EXPECT_TRUE(Kestrix_KXFSupportsWriting(KXF_JPEG));
  EXPECT_TRUE(Kestrix_KXFSupportsICCProfiles(KXF_JPEG));
  EXPECT_TRUE(Kestrix_KXFSupportsNoPixels(KXF_JPEG));
  Bytes jpg = encodedPicture(8, 8);
  Memory mem(Kestrix_OpenMemory(jpg.data(), static_cast<DWORD>(jpg.size())));
  EXPECT_EQ(KXF_JPEG, Kestrix_GetFileTypeFromMemory(mem.get(), 0));
  // Starts with 0xFF like a JPEG, but the second byte is 0xD9 and not 0xD8, so looking at the
  // first byte alone would be wrong.
  Bytes notJpeg = {0xFF, 0xD9, 0xFF, 0xE0};
  Memory other(Kestrix_OpenMemory(notJpeg.data(), 4));
  EXPECT_NE(KXF_JPEG, Kestrix_GetFileTypeFromMemory(other.get(), 0));
}

}  // namespace
