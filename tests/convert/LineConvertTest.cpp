// Row converters: bytes written and read stay within the pixels asked for,
// 4-bit rows are built left to right, and unusable arguments do nothing.
#include "support/TestSupport.h"

#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using Line = void (*)(BYTE *, BYTE *, int);
using PaletteLine = void (*)(BYTE *, BYTE *, int, RGBQUAD *);

// One of line and paletteLine is set and the other is null; run picks by that. The bit depths size
// the buffers, so a wrong depth here would make a correct converter look like one that overruns.
struct Converter {
  const char *name;
  Line line;
  PaletteLine paletteLine;
  unsigned sourceBpp, targetBpp;
};

// The name is pasted onto the function name and also kept as text, which later becomes the test's
// suffix.
#define LINE(name, s, t) Converter{#name, Kestrix_ConvertLine##name, nullptr, s, t}
#define PLINE(name, s, t) Converter{#name, nullptr, Kestrix_ConvertLine##name, s, t}

const Converter kConverters[] = {
    LINE(1To4, 1, 4),          PLINE(8To4, 8, 4),         LINE(16To4_555, 16, 4),
    LINE(16To4_565, 16, 4),    LINE(24To4, 24, 4),        LINE(32To4, 32, 4),
    LINE(1To8, 1, 8),          LINE(4To8, 4, 8),          LINE(16To8_555, 16, 8),
    LINE(16To8_565, 16, 8),    LINE(24To8, 24, 8),        LINE(32To8, 32, 8),
    PLINE(1To16_555, 1, 16),   PLINE(4To16_555, 4, 16),   PLINE(8To16_555, 8, 16),
    LINE(16_565_To16_555, 16, 16), LINE(24To16_555, 24, 16), LINE(32To16_555, 32, 16),
    PLINE(1To16_565, 1, 16),   PLINE(4To16_565, 4, 16),   PLINE(8To16_565, 8, 16),
    LINE(16_555_To16_565, 16, 16), LINE(24To16_565, 24, 16), LINE(32To16_565, 32, 16),
    PLINE(1To24, 1, 24),       PLINE(4To24, 4, 24),       PLINE(8To24, 8, 24),
    LINE(16To24_555, 16, 24),  LINE(16To24_565, 16, 24),  LINE(32To24, 32, 24),
    PLINE(1To32, 1, 32),       PLINE(4To32, 4, 32),       PLINE(8To32, 8, 32),
    LINE(16To32_555, 16, 32),  LINE(16To32_565, 16, 32),  LINE(24To32, 24, 32),
};

// GoogleTest finds this by argument type and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const Converter &c, std::ostream *os) { *os << c.name; }

// Rounds up to whole bytes: 3 pixels at 4 bits are 12 bits and take 2 bytes.
size_t bytesFor(unsigned width, unsigned bpp) { return (size_t(width) * bpp + 7) / 8; }

void run(const Converter &c, BYTE *target, BYTE *source, int width, RGBQUAD *palette) {
  if (c.line) c.line(target, source, width);
  else c.paletteLine(target, source, width, palette);
}

class LineConverter : public ::testing::TestWithParam<Converter> {};

TEST_P(LineConverter, StaysWithinTheRowsPixels) {
  const Converter &c = GetParam();
  std::vector<RGBQUAD> palette(256);
  for (unsigned i = 0; i < 256; ++i) palette[i] = {BYTE(i), BYTE(255 - i), BYTE(i * 7), 0};
  constexpr size_t kCanary = 8;
  // Widths up to 17 cover rows that end inside a byte and on its edge at 1 and 4 bits per pixel,
  // including 2 bytes plus 1 bit.
  for (unsigned width = 1; width <= 17; ++width) {
    // The source is exactly as long as its pixels, so an over-read shows under
    // the address sanitizer; the target ends in canary bytes.
    std::vector<BYTE> source(bytesFor(width, c.sourceBpp));
    for (size_t i = 0; i < source.size(); ++i) source[i] = BYTE(i * 37 + 11);
    const size_t used = bytesFor(width, c.targetBpp);
    std::vector<BYTE> target(used + kCanary, 0xAA);
    run(c, target.data(), source.data(), int(width), palette.data());
    for (size_t i = used; i < target.size(); ++i) {
      ASSERT_EQ(target[i], 0xAA) << "width " << width << " wrote byte " << i;
    }
  }
}

TEST_P(LineConverter, UnusableArgumentsConvertNothing) {
  const Converter &c = GetParam();
  std::vector<BYTE> source(64, 0x5A), target(64, 0xAA);
  std::vector<RGBQUAD> palette(256);
  for (int width : {0, -1, -1000}) run(c, target.data(), source.data(), width, palette.data());
  run(c, nullptr, source.data(), 4, palette.data());
  run(c, target.data(), nullptr, 4, palette.data());
  // Converters without a palette would really convert here, so the null palette goes to the others
  // alone.
  if (c.paletteLine) c.paletteLine(target.data(), source.data(), 4, nullptr);
  // The same target goes through the calls above, so a single byte changed by one of them shows
  // here.
  EXPECT_EQ(target, std::vector<BYTE>(64, 0xAA));
}

INSTANTIATE_TEST_SUITE_P(All, LineConverter, ::testing::ValuesIn(kConverters),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LineConvert, FourBitTargetsOverwriteEvenPixelsAndMergeOddOnes) {
  // Garbage in the target must not leak into the low nibbles.
  BYTE bits[1] = {0xA0};  // 1 0 1
  BYTE target[3] = {0xFF, 0xFF, 0xFF};
  Kestrix_ConvertLine1To4(target, bits, 3);
  // Pixel 0 writes 0xF0 over the garbage, pixel 1 adds a zero nibble, and pixel 2 starts the next
  // byte with 0xF0. The third byte belongs to no pixel.
  EXPECT_EQ(target[0], 0xF0);
  EXPECT_EQ(target[1], 0xF0);
  EXPECT_EQ(target[2], 0xFF);

  BYTE rgb[9] = {255, 255, 255, 0, 0, 255, 0, 255, 0};  // white, red, green (B-G-R)
  BYTE grey[2] = {0x77, 0x77};
  Kestrix_ConvertLine24To4(grey, rgb, 3);
  EXPECT_EQ(grey[0], 0xF3);  // 255 >> 4, 54 >> 4
  EXPECT_EQ(grey[1], 0xB0);  // 182 >> 4, then a clear low nibble
}

// Luminance rounded to single precision at every step, as the converters must.
BYTE referenceLuma(BYTE red, BYTE green, BYTE blue) {
  // The volatile variables force each stored sum down to float, so extra register precision cannot
  // carry over into the result. The cast then truncates: pure red gives 54.2 and so 54.
  volatile float rg = static_cast<float>(red) * 0.2126f + static_cast<float>(green) * 0.7152f;
  volatile float l = rg + static_cast<float>(blue) * 0.0722f;
  return static_cast<BYTE>(static_cast<int>(l));
}

TEST(LineConvert, FourBitLuminanceOfLongRows) {
  // Long rows are converted in stretches: every stretch boundary and an odd
  // last pixel must land in the right nibble.
  std::mt19937 random(7);
  // The step is the pixel size in bytes; with 4, the fourth byte holds random data that must not
  // affect the result.
  for (int step : {3, 4}) {
    // One below, at and above 256 and 512, where a stretch may end, plus a long odd row.
    for (int width : {255, 256, 257, 511, 512, 513, 1001}) {
      std::vector<BYTE> source(size_t(width) * step);
      for (BYTE &b : source) b = static_cast<BYTE>(random());
      const size_t used = (size_t(width) + 1) / 2;
      std::vector<BYTE> expected(used + 4, 0xAA), target(used + 4, 0xAA);
      for (int x = 0; x < width; ++x) {
        const BYTE *p = source.data() + step * x;
        const BYTE nibble = referenceLuma(p[2], p[1], p[0]) >> 4;
        BYTE &b = expected[x / 2];
        // An even pixel replaces the whole byte and an odd one is merged in, so the order matters
        // and an odd width ends in a zero low nibble.
        b = (x & 1) ? static_cast<BYTE>(b | nibble) : static_cast<BYTE>(nibble << 4);
      }
      if (step == 3) Kestrix_ConvertLine24To4(target.data(), source.data(), width);
      else Kestrix_ConvertLine32To4(target.data(), source.data(), width);
      EXPECT_EQ(target, expected) << step * 8 << " bits, width " << width;
    }
  }
}

TEST(LineConvert, BitAndNibbleOrder) {
  // The highest bit comes first: 0x81 sets pixels 0 and 7, and 0x40 sets pixel 9.
  BYTE bits[2] = {0x81, 0x40};
  BYTE eight[10];
  Kestrix_ConvertLine1To8(eight, bits, 10);
  EXPECT_EQ(std::vector<BYTE>(eight, eight + 10),
            (std::vector<BYTE>{255, 0, 0, 0, 0, 0, 0, 255, 0, 255}));

  // The high nibble comes first, and the last nibble lies beyond the 3 pixels asked for.
  BYTE nibbles[2] = {0x1E, 0x70};
  BYTE indices[3];
  Kestrix_ConvertLine4To8(indices, nibbles, 3);
  EXPECT_EQ(std::vector<BYTE>(indices, indices + 3), (std::vector<BYTE>{1, 14, 7}));

  RGBQUAD palette[16] = {};
  palette[1] = {10, 20, 30, 99};
  palette[14] = {40, 50, 60, 99};
  palette[7] = {70, 80, 90, 99};
  BYTE rgba[12];
  Kestrix_ConvertLine4To32(rgba, nibbles, 3, palette);
  // Blue, green, red from the palette; alpha opaque, never the palette's fourth byte.
  EXPECT_EQ(std::vector<BYTE>(rgba, rgba + 12),
            (std::vector<BYTE>{10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255}));
}

}  // namespace
