/*
 * Builds Photoshop files in memory and checks what the PSD loader makes of them. A test fills in a
 * Psd value, bytes() lays out its sections in file order with big-endian numbers, and load() hands
 * them to the codec. Pixels, resolution, profile, thumbnail and messages are then compared with
 * hand-worked values. Broken files must fail with one message, and the last test compares corpus
 * files with two outside tools.
 */
#include "support/Rgba.h"
#include "support/TestSupport.h"

#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using kxtest::Bitmap;
using kxtest::Memory;
using kxtest::MessageLog;

namespace {

void be16(std::vector<BYTE> &b, unsigned v) { b.insert(b.end(), {BYTE(v >> 8), BYTE(v)}); }
void be32(std::vector<BYTE> &b, uint32_t v) {
  b.insert(b.end(), {BYTE(v >> 24), BYTE(v >> 16), BYTE(v >> 8), BYTE(v)});
}

// A Photoshop file assembled section by section.
struct Psd {
  unsigned channels = 3, depth = 8, mode = 3;
  uint32_t width = 2, height = 2;
  std::vector<BYTE> colourModeData, resources, image;
  bool resourceLengthOverride = false;
  uint32_t resourceLength = 0;

  // The length field holds the true size, and odd data gets a padding byte outside it: 3 bytes
  // store length 3 but take 4. Without the pad, a reader that rounds up would miss the next
  // block's 8BIM mark.
  void resource(unsigned id, const std::vector<BYTE> &data) {
    resources.insert(resources.end(), {'8', 'B', 'I', 'M'});
    be16(resources, id);
    resources.insert(resources.end(), {0, 0});  // empty name, padded
    be32(resources, uint32_t(data.size()));
    resources.insert(resources.end(), data.begin(), data.end());
    if (data.size() & 1) resources.push_back(0);
  }

  // Height goes before width. With the override set, the resource length written no longer matches
  // the bytes that follow, which lets a section claim to run past the end of the file.
  std::vector<BYTE> bytes() const {
    std::vector<BYTE> b = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
    be16(b, channels);
    be32(b, height);
    be32(b, width);
    be16(b, depth);
    be16(b, mode);
    be32(b, uint32_t(colourModeData.size()));
    b.insert(b.end(), colourModeData.begin(), colourModeData.end());
    be32(b, resourceLengthOverride ? resourceLength : uint32_t(resources.size()));
    b.insert(b.end(), resources.begin(), resources.end());
    be32(b, 0);  // no layers
    b.insert(b.end(), image.begin(), image.end());
    return b;
  }
};

// Raw planes: compression 0, then the given samples plane by plane.
std::vector<BYTE> rawPlanes(const std::vector<BYTE> &planes) {
  std::vector<BYTE> b;
  be16(b, 0);
  b.insert(b.end(), planes.begin(), planes.end());
  return b;
}

Bitmap load(const Psd &psd, int flags = 0) {
  std::vector<BYTE> bytes = psd.bytes();
  Memory mem(Kestrix_OpenMemory(bytes.data(), DWORD(bytes.size())));
  return Bitmap(Kestrix_LoadFromMemory(KXF_PSD, mem.get(), flags));
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
std::string baseName(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// Images of up to 8 bits hold indices, so their colour comes from the palette; deeper ones are
// read directly.
RGBQUAD pixel(KXBITMAP *dib, unsigned x, unsigned y) {
  RGBQUAD q{};
  BYTE index = 0;
  if (Kestrix_GetBPP(dib) <= 8 && Kestrix_GetPixelIndex(dib, x, y, &index)) {
    return Kestrix_GetPalette(dib)[index];
  }
  Kestrix_GetPixelColor(dib, x, y, &q);
  return q;
}

}  // namespace

// Planes follow one another, so the top-left pixel takes items 0, 4, 8 and 12 of the list: 10, 50,
// 90, 255. The last alpha, 1, belongs to the bottom-right pixel, which is (1, 0) here.
TEST(PluginPSD, RgbChannelsBecomeBgrWithAlphaFromTheFourth) {
  Psd psd;
  psd.channels = 4;
  // 2 x 2, planes R, G, B, A; rows from the top.
  psd.image = rawPlanes({10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 255, 128, 0, 1});
  Bitmap dib = load(psd);
  ASSERT_TRUE(dib);
  ASSERT_EQ(Kestrix_GetBPP(dib.get()), 32u);
  // Top-left is pixel (0, 1) in bottom-up scan lines.
  RGBQUAD tl = pixel(dib.get(), 0, 1);
  EXPECT_EQ(tl.rgbRed, 10);
  EXPECT_EQ(tl.rgbGreen, 50);
  EXPECT_EQ(tl.rgbBlue, 90);
  EXPECT_EQ(tl.rgbReserved, 255);
  EXPECT_EQ(pixel(dib.get(), 1, 0).rgbReserved, 1);

  psd.channels = 5;  // a fifth plane is ignored
  psd.image.insert(psd.image.end(), {9, 9, 9, 9});
  Bitmap five = load(psd);
  ASSERT_TRUE(five);
  EXPECT_EQ(Kestrix_GetBPP(five.get()), 32u);
  EXPECT_TRUE(kxtest::samePixels(dib.get(), five.get()));
}

// Stored 0 is full cyan and converts to RGB 0, 255, 255. With PSD_KEEP_CMYK the bytes are turned
// over, 255 - 0 = 255, so a higher value means more ink. The profile goes with the CMYK values: it
// must be dropped once the pixels are RGB, and kept and flagged as CMYK otherwise.
TEST(PluginPSD, CmykConvertsOrKeepsItsInks) {
  Psd psd;
  psd.mode = 4;
  psd.channels = 4;
  psd.width = 1;
  psd.height = 1;
  // Stored inverted: 255 is no ink. Cyan 100%, no M, Y, K.
  psd.image = rawPlanes({0, 255, 255, 255});
  psd.resource(1039, {1, 2, 3, 4});  // an ICC profile of four bytes
  Bitmap rgb = load(psd);
  ASSERT_TRUE(rgb);
  EXPECT_EQ(Kestrix_GetBPP(rgb.get()), 24u);
  RGBQUAD p = pixel(rgb.get(), 0, 0);
  EXPECT_EQ(p.rgbRed, 0);
  EXPECT_EQ(p.rgbGreen, 255);
  EXPECT_EQ(p.rgbBlue, 255);
  KXICCPROFILE *icc = Kestrix_GetICCProfile(rgb.get());
  EXPECT_TRUE(!icc || icc->size == 0);

  Bitmap cmyk = load(psd, PSD_KEEP_CMYK);
  ASSERT_TRUE(cmyk);
  ASSERT_EQ(Kestrix_GetBPP(cmyk.get()), 32u);
  const BYTE *inks = Kestrix_GetScanLine(cmyk.get(), 0);
  EXPECT_EQ(inks[0], 255);  // C
  EXPECT_EQ(inks[1], 0);
  EXPECT_EQ(inks[2], 0);
  EXPECT_EQ(inks[3], 0);
  icc = Kestrix_GetICCProfile(cmyk.get());
  ASSERT_TRUE(icc);
  EXPECT_EQ(icc->size, 4u);
  EXPECT_TRUE(icc->flags & KXICC_COLOR_IS_CMYK);
}

TEST(PluginPSD, DeepSamplesArriveInMachineOrder) {
  Psd grey;
  grey.mode = 1;
  grey.channels = 1;
  grey.depth = 16;
  grey.width = 1;
  grey.height = 1;
  grey.image = rawPlanes({0x12, 0x34});
  Bitmap g = load(grey);
  ASSERT_TRUE(g);
  ASSERT_EQ(Kestrix_GetImageType(g.get()), KXT_UINT16);
  EXPECT_EQ(*reinterpret_cast<const uint16_t *>(Kestrix_GetScanLine(g.get(), 0)), 0x1234);

  Psd rgb;
  rgb.depth = 32;
  rgb.width = 1;
  rgb.height = 1;
  std::vector<BYTE> planes;
  // Each float's bits are copied to an integer and written high byte first, so a little-endian
  // machine must swap them on loading. Float pixels come out red first, unlike the blue-first
  // 8-bit ones.
  for (float f : {0.25f, 0.5f, 1.0f}) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    be32(planes, bits);
  }
  rgb.image = rawPlanes(planes);
  Bitmap r = load(rgb);
  ASSERT_TRUE(r);
  ASSERT_EQ(Kestrix_GetImageType(r.get()), KXT_RGBF);
  const float *px = reinterpret_cast<const float *>(Kestrix_GetScanLine(r.get(), 0));
  EXPECT_FLOAT_EQ(px[0], 0.25f);
  EXPECT_FLOAT_EQ(px[1], 0.5f);
  EXPECT_FLOAT_EQ(px[2], 1.0f);
}

// A PackBits header n below 128 copies the next n + 1 bytes; above 128 it repeats the next byte
// 257 - n times. So 4 copies five bytes and 252 gives five 7s. The table in front holds one byte
// count per row of each channel, here 2, 6 and 5.
TEST(PluginPSD, PackBitsDecodesLikeRaw) {
  Psd raw;
  raw.width = 5;
  raw.height = 1;
  raw.image = rawPlanes({7, 7, 7, 7, 7, 1, 2, 3, 4, 5, 9, 9, 8, 8, 8});
  Psd rle = raw;
  std::vector<BYTE> &b = rle.image;
  b.clear();
  be16(b, 1);
  // Row byte counts, then R: repeat 7 five times; G: literal run; B: 9 9 then 8 x3.
  for (unsigned n : {2u, 6u, 5u}) be16(b, n);
  b.insert(b.end(), {BYTE(257 - 5), 7});
  b.insert(b.end(), {4, 1, 2, 3, 4, 5});
  b.insert(b.end(), {1, 9, 9, BYTE(257 - 3), 8});
  Bitmap a = load(raw), c = load(rle);
  ASSERT_TRUE(a && c);
  EXPECT_TRUE(kxtest::samePixels(a.get(), c.get()));
}

// Files without resource 1046 still hold their palette in the colour mode data.
TEST(PluginPSD, IndexedColoursComeFromColourModeData) {
  Psd psd;
  psd.mode = 2;
  psd.channels = 1;
  psd.width = 2;
  psd.height = 1;
  // The 768 bytes are three planes of 256, not triplets, so entry 5 lies at 5, 261 and 517.
  psd.colourModeData.assign(768, 0);
  psd.colourModeData[5] = 200;              // red of entry 5
  psd.colourModeData[256 + 5] = 100;        // green
  psd.colourModeData[512 + 5] = 50;         // blue
  psd.image = rawPlanes({5, 0});
  // One log spans both loads. It must be empty after the first, so the single entry later comes
  // from the second, which still loads with a ramp where index 5 is grey 5.
  MessageLog log;
  Bitmap dib = load(psd);
  ASSERT_TRUE(dib);
  EXPECT_TRUE(log.entries().empty());
  RGBQUAD p = pixel(dib.get(), 0, 0);
  EXPECT_EQ(p.rgbRed, 200);
  EXPECT_EQ(p.rgbGreen, 100);
  EXPECT_EQ(p.rgbBlue, 50);

  psd.colourModeData.clear();
  Bitmap grey = load(psd);
  ASSERT_TRUE(grey);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].text, "Indexed image has no palette. Using the default grayscale one.");
  EXPECT_EQ(pixel(grey.get(), 0, 0).rgbRed, 5);
}

TEST(PluginPSD, ResolutionThumbnailAndDisplayInfo) {
  Psd psd;
  psd.width = 1;
  psd.height = 1;
  psd.image = rawPlanes({1, 2, 3});
  std::vector<BYTE> res;
  // Resolution is 16.16 fixed point, hence the shift. Unit 1 is per inch: 300 / 0.0254 = 11811 per
  // metre. Unit 2 is per centimetre: 118 * 100 = 11800.
  be32(res, 300u << 16);
  be16(res, 1);
  be16(res, 1);
  be32(res, 118u << 16);
  be16(res, 2);
  be16(res, 1);
  psd.resource(1005, res);

  // A JPEG thumbnail saved by the JPEG codec, behind the 28-byte header.
  Bitmap small(Kestrix_Allocate(3, 2, 24, 0xFF0000, 0x00FF00, 0x0000FF));
  kxtest::fillPattern(small.get(), 2);
  Memory jpeg(Kestrix_OpenMemory(nullptr, 0));
  ASSERT_TRUE(Kestrix_SaveToMemory(KXF_JPEG, small.get(), jpeg.get(), 0));
  BYTE *data = nullptr;
  DWORD size = 0;
  Kestrix_AcquireMemory(jpeg.get(), &data, &size);
  std::vector<BYTE> thumb;
  // Six 32-bit fields and two 16-bit ones make the 24 + 4 = 28 bytes that must stand before the
  // JPEG data.
  for (uint32_t v : {1u, 3u, 2u, 12u, 72u, size}) be32(thumb, v);
  be16(thumb, 24);
  be16(thumb, 1);
  thumb.insert(thumb.end(), data, data + size);
  psd.resource(1036, thumb);

  // Resolution and thumbnail must also arrive when the pixels are skipped.
  for (int flags : {0, LOAD_NOPIXELS}) {
    SCOPED_TRACE(flags);
    Bitmap dib = load(psd, flags);
    ASSERT_TRUE(dib);
    EXPECT_EQ(Kestrix_GetDotsPerMeterX(dib.get()), 11811u);
    EXPECT_EQ(Kestrix_GetDotsPerMeterY(dib.get()), 11800u);
    KXBITMAP *t = Kestrix_GetThumbnail(dib.get());
    ASSERT_TRUE(t);
    EXPECT_EQ(Kestrix_GetWidth(t), 3u);
  }

  std::vector<BYTE> display(14, 0);
  // An opacity of 101 is out of range and fails the whole load, although the same file loaded
  // before this block was added.
  display[11] = 101;  // opacity
  psd.resource(1007, display);
  MessageLog log;
  EXPECT_FALSE(load(psd));
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].text, "Invalid DisplayInfo::Opacity value");
}

// Cases start from a sound 2 x 2 image and change what their label names, so a failure points to
// that change. Log and clock start anew for each case.
TEST(PluginPSD, HostileHeadersFailWithOneMessage) {
  struct Case {
    const char *what;
    Psd psd;
  };
  std::vector<Case> cases;
  Psd base;
  base.image = rawPlanes(std::vector<BYTE>(12, 1));
  // A 2-bit file once overran rows laid out for 8 bits.
  Psd twoBit = base;
  twoBit.depth = 2;
  cases.push_back({"depth 2", twoBit});
  // A resource section longer than the file once made the walk spin.
  Psd longResources = base;
  longResources.resourceLengthOverride = true;
  longResources.resourceLength = 0x7FFFFFF0;
  cases.push_back({"resources past the end", longResources});
  Psd zero = base;
  zero.width = 0;
  cases.push_back({"zero width", zero});
  Psd mode = base;
  mode.mode = 5;
  cases.push_back({"colour mode 5", mode});
  Psd compression = base;
  compression.image = {0, 7};
  cases.push_back({"compression 7", compression});
  Psd rle32 = base;
  rle32.depth = 32;
  rle32.image = {0, 1};
  cases.push_back({"PackBits at 32 bits", rle32});
  Psd fewChannels = base;
  fewChannels.channels = 2;
  cases.push_back({"RGB with 2 channels", fewChannels});
  // Huge rows from a few bytes of PackBits table.
  Psd bomb = base;
  // 30000 x 30000 in 3 channels means 2.7 GB of samples and a row table of 180000 bytes, yet two
  // bytes of table are present. The two-second limit catches a loader that works through the
  // claimed size first.
  bomb.width = 30000;
  bomb.height = 30000;
  bomb.image = {0, 1, 0, 1};
  cases.push_back({"bomb", bomb});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MessageLog log;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(load(c.psd));
    EXPECT_EQ(log.entries().size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

TEST(PluginPSD, TruncationsLoadOrFailWithOneMessage) {
  Psd psd;
  psd.channels = 4;
  psd.width = 5;
  psd.height = 3;
  psd.resource(1005, std::vector<BYTE>(16, 0));
  psd.image = rawPlanes(std::vector<BYTE>(60, 77));
  // The file is 128 bytes, 66 of them before the image section, so cuts of 1 to 127 bytes fall in
  // the header, the resources and the samples.
  std::vector<BYTE> full = psd.bytes();
  for (size_t n = 1; n < full.size(); ++n) {
    std::vector<BYTE> cut(full.begin(), full.begin() + n);
    Memory mem(Kestrix_OpenMemory(cut.data(), DWORD(cut.size())));
    MessageLog log;
    Bitmap dib(Kestrix_LoadFromMemory(KXF_PSD, mem.get(), 0));
    if (!dib) EXPECT_EQ(log.entries().size(), 1u) << n;
  }
}

// Where Pillow and ImageMagick agree on a corpus file, we agree with them;
// every file described as valid loads.
TEST(PluginPSD, CorpusAgreesWithPilAndImageMagick) {
  auto files = kxtest::corpusFiles("PSD");
  if (files.empty()) GTEST_SKIP() << "shared corpus not present";
  int compared = 0, loaded = 0;
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    MessageLog log;
    Bitmap dib(Kestrix_Load(KXF_PSD, path.c_str(), 0));
    if (!dib) {
      EXPECT_EQ(log.entries().size(), 1u);
      continue;
    }
    ++loaded;
    kxtest::Rgba ours = kxtest::toRgba(dib.get()), byPil, byMagick;
    if (ours.pixels.empty()) continue;
    // The [0] picks the first image, which for a PSD is the merged picture and not a layer. Where
    // a tool fails or the two differ there is no agreed answer, so the file is passed over.
    if (!kxtest::pilRgba(path, &byPil) || !kxtest::magickRgba(path + "[0]", &byMagick)) continue;
    if (!kxtest::firstDifference(byPil, byMagick, 1).empty()) continue;
    ++compared;
    EXPECT_EQ(kxtest::firstDifference(ours, byPil, 1), "") << baseName(path);
  }
  // The loop passes over files in several places, so these floors keep the test from succeeding
  // with little checked. They depend on the corpus: removing files from it can break them.
  EXPECT_GE(loaded, 24);
  EXPECT_GE(compared, 3);
}
