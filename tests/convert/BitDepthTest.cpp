// Whole-bitmap depth conversions. Expected values are worked out by hand from
// the luminance weights (single precision) and the 5/6-bit packing rules.
#include "support/TestSupport.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <functional>
#include <string>
#include <vector>

using kxtest::Bitmap;

namespace {

using Convert = KXBITMAP *(*)(KXBITMAP *);

// Channels in red, green, blue order, the order of the literals below. Bitmap bytes run blue,
// green, red, so code that writes pixels from this struct has to reorder them.
struct Rgb {
  BYTE r, g, b;
};

// Pixel x of a row as one number: index or grey byte, 16-bit word, or
// 0xAARRGGBB for 24/32 bits (alpha 0 for 24 bits).
unsigned pixelAt(KXBITMAP *dib, unsigned x, unsigned y) {
  // Neither x nor y is checked, so callers must stay inside the bitmap. The pixel is decoded from
  // raw row bytes, which keeps these checks independent of the library's own pixel accessors.
  const BYTE *row = Kestrix_GetScanLine(dib, static_cast<int>(y));
  switch (Kestrix_GetBPP(dib)) {
    // The leftmost pixel sits in the top bit. For 0xB2 (1011 0010), x = 0 shifts by 7 and gives 1,
    // x = 1 shifts by 6 and gives 0, and x = 8 moves on to the top bit of the next byte.
    case 1: return (row[x / 8] >> (7 - x % 8)) & 1;
    // Even x is the high nibble and odd x the low one, so the byte 0x3C holds index 3 and then
    // index 12.
    case 4: return (x & 1) ? (row[x / 2] & 0x0F) : (row[x / 2] >> 4);
    case 8: return row[x];
    // Low byte first: the bytes 0x00, 0x7C read as 0x7C00, whatever the byte order of the host.
    case 16: return row[2 * x] | (row[2 * x + 1] << 8);
    case 24: return row[3 * x] | (row[3 * x + 1] << 8) | (row[3 * x + 2] << 16);
    // The top byte is made unsigned before the shift because a BYTE promotes to signed int, where
    // an alpha of 0x80 or more shifted by 24 would not fit.
    case 32: return row[4 * x] | (row[4 * x + 1] << 8) | (row[4 * x + 2] << 16) |
                    (unsigned(row[4 * x + 3]) << 24);
    // Depths without a case, such as 48 or 64 bits, give all ones. Opaque white at 32 bits is the
    // same number, so this value does not tell an unsupported depth apart from a pixel.
    default: return ~0u;
  }
}

// Collects a whole row so that one EXPECT_EQ compares it at once and a failure prints all its
// pixels side by side.
std::vector<unsigned> rowOf(KXBITMAP *dib, unsigned y) {
  std::vector<unsigned> v;
  for (unsigned x = 0; x < Kestrix_GetWidth(dib); ++x) v.push_back(pixelAt(dib, x, y));
  return v;
}

// Writes straight into the colour table by field name, so callers need not know the byte order of
// RGBQUAD. The bitmap must have a palette and i must lie inside it, since nothing is checked here.
// The reserved byte is a parameter because some tests follow whether a conversion carries it over.
void setPalette(KXBITMAP *dib, unsigned i, Rgb c, BYTE reserved = 0) {
  RGBQUAD &e = Kestrix_GetPalette(dib)[i];
  e.rgbRed = c.r;
  e.rgbGreen = c.g;
  e.rgbBlue = c.b;
  e.rgbReserved = reserved;
}

// Returns a copy, so the entry stays valid even if the bitmap is released afterwards.
RGBQUAD paletteAt(KXBITMAP *dib, unsigned i) { return Kestrix_GetPalette(dib)[i]; }

// A macro rather than a function, so that a failure is reported at the line of the test that used
// it. The entry is evaluated once, into e_, and the do/while wrapper makes the four checks a
// single statement that can stand as the body of an unbraced for loop.
#define EXPECT_ENTRY(entry, R, G, B, A)       \
  do {                                        \
    RGBQUAD e_ = (entry);                     \
    EXPECT_EQ(e_.rgbRed, R);                  \
    EXPECT_EQ(e_.rgbGreen, G);                \
    EXPECT_EQ(e_.rgbBlue, B);                 \
    EXPECT_EQ(e_.rgbReserved, A);             \
  } while (0)

// ---- Colour sources against every target ---------------------------------------

// Seven pixels (odd width, so 4-bit rows end in half a byte). The last two
// colours separate single-precision luminance from double: (25, 80, 145) is 73
// in float and 72 in double, (5, 5, 5) is 5 in float and 4 in double.
const Rgb kColours[7] = {{0, 0, 0},     {255, 0, 0},    {0, 255, 0}, {0, 0, 255},
                         {255, 255, 255}, {25, 80, 145}, {5, 5, 5}};
// Must equal the number of entries in kColours, because makeColourSource uses it both as the row
// width and as the bound for indexing that array.
constexpr unsigned kWidth = 7;

// The layouts in which the same seven colours are offered. An 8-bit source and a 32-bit source
// show the same picture, so one list of expected pixels per target serves them all.
enum class Source { Palette8, Palette4, Rgb24, Rgb32 };

// The result becomes part of a test name, which may hold just letters, digits and underscores.
const char *sourceName(Source s) {
  switch (s) {
    case Source::Palette8: return "Palette8";
    case Source::Palette4: return "Palette4";
    case Source::Rgb24: return "Rgb24";
    case Source::Rgb32: return "Rgb32";
  }
  // Reached just for a value outside the enum. Leaving out a default case lets the compiler warn
  // when a new Source has no name.
  return "?";
}

// Row 0 holds the colours left to right, row 1 right to left.
Bitmap makeColourSource(Source kind) {
  // The depth alone drives the rest of the function: up to 8 bits the pixels are indices into a
  // palette, above that they are the colours themselves.
  const int bpp = kind == Source::Palette8 ? 8 : kind == Source::Palette4 ? 4
                  : kind == Source::Rgb24  ? 24 : 32;
  Bitmap dib(Kestrix_Allocate(kWidth, 2, bpp, 0, 0, 0));
  if (bpp <= 8) {
    // Palette index i is colour i, so writing index i to a pixel shows kColours[i]. Entries from 7
    // up are left as allocated, and no pixel refers to them.
    for (unsigned i = 0; i < kWidth; ++i) setPalette(dib.get(), i, kColours[i]);
  }
  for (unsigned y = 0; y < 2; ++y) {
    BYTE *row = Kestrix_GetScanLine(dib.get(), static_cast<int>(y));
    for (unsigned x = 0; x < kWidth; ++x) {
      // Mirroring the second row makes it differ from the first, so a conversion that reads or
      // writes the wrong row is noticed. At y = 1, x = 0 takes colour 6 and x = 6 takes colour 0.
      unsigned i = y == 0 ? x : kWidth - 1 - x;
      const Rgb &c = kColours[i];
      switch (bpp) {
        // The even pixel assigns the whole byte and clears the low nibble, and the odd one then
        // ORs its index in, so x has to run upwards. Row 0 becomes 0x01, 0x23, 0x45, 0x60.
        case 4: row[x / 2] = static_cast<BYTE>((x & 1) ? (row[x / 2] | i) : (i << 4)); break;
        case 8: row[x] = static_cast<BYTE>(i); break;
        default: {
          BYTE *p = row + (bpp / 8) * x;
          p[0] = c.b;
          p[1] = c.g;
          p[2] = c.r;
          if (bpp == 32) p[3] = 0x40;  // alpha is never carried into these targets
        }
      }
    }
  }
  return dib;
}

// One conversion under test with its expected result. The expected pixels do not depend on the
// source layout, which is why they are kept here and not in ColourCase.
struct Target {
  // More than a label: colourCases compares it to leave out pairs, and the mask check compares it
  // with "To565". Renaming an entry means changing those comparisons too.
  const char *name;
  Convert convert;
  unsigned bpp;
  std::vector<unsigned> expected;  // pixels of row 0
};

// Traced for (25, 80, 145): luminance 73 is stored as it is at 8 bits and as 73 / 16 = 4 at 4
// bits. The top five bits of each channel are 3, 10 and 18, which pack to 0x0D52, while 5-6-5
// keeps six bits of green, 20, and packs to 0x1A92. Results of 32 bits are opaque, hence the
// leading 0xFF.
const Target kTargets[] = {
    {"To4", Kestrix_ConvertTo4Bits, 4, {0, 3, 11, 1, 15, 4, 0}},
    {"To8", Kestrix_ConvertTo8Bits, 8, {0, 54, 182, 18, 255, 73, 5}},
    {"Grey", Kestrix_ConvertToGreyscale, 8, {0, 54, 182, 18, 255, 73, 5}},
    {"To555", Kestrix_ConvertTo16Bits555, 16, {0x0000, 0x7C00, 0x03E0, 0x001F, 0x7FFF, 0x0D52, 0x0000}},
    {"To565", Kestrix_ConvertTo16Bits565, 16, {0x0000, 0xF800, 0x07E0, 0x001F, 0xFFFF, 0x1A92, 0x0020}},
    {"To24", Kestrix_ConvertTo24Bits, 24,
     {0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x195091, 0x050505}},
    {"To32", Kestrix_ConvertTo32Bits, 32,
     {0xFF000000, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF, 0xFF195091, 0xFF050505}},
};

// Points into kTargets instead of copying an entry. The table has static storage, so the pointer
// stays valid for the whole test run.
struct ColourCase {
  Source source;
  const Target *target;
};

// Four sources times seven targets, less the five pairs skipped below, gives 23 cases. Palette8 to
// Grey stays in, because that palette holds colours and the pixels therefore have to be
// recomputed.
std::vector<ColourCase> colourCases() {
  std::vector<ColourCase> cases;
  for (Source s : {Source::Palette8, Source::Palette4, Source::Rgb24, Source::Rgb32}) {
    // The loop variable must be a reference: its address is stored in the case, and a copy would
    // be gone after each pass.
    for (const Target &t : kTargets) {
      const std::string n = t.name;
      // Same-depth pairs are clones (tested below); 4 to 8 bits keeps indices.
      if ((s == Source::Palette8 && n == "To8") || (s == Source::Palette4 && (n == "To4" || n == "To8")) ||
          (s == Source::Rgb24 && n == "To24") || (s == Source::Rgb32 && n == "To32"))
        continue;
      cases.push_back({s, &t});
    }
  }
  return cases;
}

// GoogleTest finds this overload through the namespace of its argument, so it has to stay in the
// same namespace as ColourCase. Without it a failing parameter is printed as raw bytes.
void PrintTo(const ColourCase &c, std::ostream *os) { *os << sourceName(c.source) << "_" << c.target->name; }

// Carries no state of its own; it ties both tests below to the same list of cases.
class ColourConversion : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ColourConversion, ExactPixelsInBothRows) {
  const ColourCase &c = GetParam();
  Bitmap src = makeColourSource(c.source);
  Bitmap dst(c.target->convert(src.get()));
  ASSERT_TRUE(dst);
  // Even an untouched picture must come back as a new bitmap, since src and dst are held by
  // separate Bitmap objects.
  ASSERT_NE(dst.get(), src.get());
  EXPECT_EQ(Kestrix_GetBPP(dst.get()), c.target->bpp);
  EXPECT_EQ(Kestrix_GetWidth(dst.get()), kWidth);
  EXPECT_EQ(Kestrix_GetHeight(dst.get()), 2u);
  // A copy, because it is reversed below for the mirrored row, while the table entry is shared by
  // the other sources.
  std::vector<unsigned> expected = c.target->expected;
  EXPECT_EQ(rowOf(dst.get(), 0), expected);
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(rowOf(dst.get(), 1), expected);

  // The pixel values mean nothing without the palette or masks that explain them, so those are
  // checked according to the depth of the result.
  switch (c.target->bpp) {
    case 4:
      // Seven pixels end in a high nibble; the low one stays clear.
      EXPECT_EQ(Kestrix_GetScanLine(dst.get(), 0)[3] & 0x0F, 0);
      // Multiplying by 17 spreads the sixteen levels evenly over a byte: 0 stays 0, 1 becomes 17
      // and 15 becomes 255.
      for (unsigned i = 0; i < 16; ++i) EXPECT_ENTRY(paletteAt(dst.get(), i), 17 * i, 17 * i, 17 * i, 0);
      break;
    case 8:
      // An ascending ramp, entry i being grey i, makes each stored index equal to the luminance it
      // shows.
      for (unsigned i = 0; i < 256; ++i) EXPECT_ENTRY(paletteAt(dst.get(), i), i, i, i, 0);
      break;
    case 16: {
      // Both 16-bit layouts have the same depth, so the name is what tells them apart here.
      const bool is565 = std::string(c.target->name) == "To565";
      EXPECT_EQ(Kestrix_GetRedMask(dst.get()), is565 ? 0xF800u : 0x7C00u);
      EXPECT_EQ(Kestrix_GetGreenMask(dst.get()), is565 ? 0x07E0u : 0x03E0u);
      EXPECT_EQ(Kestrix_GetBlueMask(dst.get()), 0x001Fu);
      break;
    }
    // Covers 24 and 32 bits, which are expected to report the same masks.
    default:
      EXPECT_EQ(Kestrix_GetRedMask(dst.get()), 0x00FF0000u);
      EXPECT_EQ(Kestrix_GetGreenMask(dst.get()), 0x0000FF00u);
      EXPECT_EQ(Kestrix_GetBlueMask(dst.get()), 0x000000FFu);
  }
}

// Results are allocated without clearing their rows: freeing a block of the
// result's size full of 0xFF first makes the allocator hand those bytes back,
// so padding that is not written shows.
void dirtyHeapFor(unsigned width, unsigned height, unsigned bpp) {
  // Width, height and depth must match those of the coming result, or the freed block may not be
  // the one that is handed out next.
  KXBITMAP *dirt = Kestrix_Allocate(int(width), int(height), int(bpp), 0, 0, 0);
  // ASSERT macros return from the current function, so this helper has to be void. A failure here
  // leaves the helper and not the calling test.
  ASSERT_NE(dirt, nullptr);
  // Pitch times height covers the padding of every row as well as its pixels.
  std::memset(Kestrix_GetBits(dirt), 0xFF, size_t(Kestrix_GetPitch(dirt)) * height);
  Kestrix_Unload(dirt);
}

// Checks the bytes between the end of the pixel data and the start of the next row. Seven pixels
// of 24 bits use 21 bytes, and what follows up to the pitch has to be zero. Where line and pitch
// are equal the loop has nothing to check.
void expectZeroPadding(KXBITMAP *dib) {
  const unsigned line = Kestrix_GetLine(dib), pitch = Kestrix_GetPitch(dib);
  for (unsigned y = 0; y < Kestrix_GetHeight(dib); ++y) {
    const BYTE *row = Kestrix_GetScanLine(dib, int(y));
    for (unsigned i = line; i < pitch; ++i) EXPECT_EQ(row[i], 0) << "row " << y << " byte " << i;
  }
}

TEST_P(ColourConversion, PaddingIsZeroInReusedMemory) {
  const ColourCase &c = GetParam();
  Bitmap src = makeColourSource(c.source);
  // Comes after the source is built and right before the conversion. Any allocation in between,
  // such as that of the source, could take the dirtied block and leave the result with other
  // memory.
  dirtyHeapFor(kWidth, 2, c.target->bpp);
  Bitmap dst(c.target->convert(src.get()));
  ASSERT_TRUE(dst);
  // Checked again here because the pixels too must not depend on what the memory held before.
  EXPECT_EQ(rowOf(dst.get(), 0), c.target->expected);
  expectZeroPadding(dst.get());
}

INSTANTIATE_TEST_SUITE_P(SourceByTarget, ColourConversion, ::testing::ValuesIn(colourCases()),
                         [](const auto &info) {
                           // Gives names such as Palette8_To4. They must be unique within the
                           // suite, which holds because each source meets each target at most
                           // once.
                           return std::string(sourceName(info.param.source)) + "_" +
                                  info.param.target->name;
                         });

// ---- 16-bit sources ----------------------------------------------------------

struct SixteenCase {
  const char *name;
  // Selects the masks of the source bitmap. It has to agree with how the words are packed, since
  // the words themselves do not show their layout.
  bool is565;
  Convert convert;
  unsigned bpp;
  // Raw source pixels from left to right; their number is also the width of the bitmap.
  std::vector<WORD> words;
  std::vector<unsigned> expected;
};

// 5-5-5 words: white, all channels 1, red, blue 22, black. 5-6-5 words: white,
// (1, 2, 1), red, blue 22, green. Blue 22 has luminance 13 scaled per channel
// but 12 when expanded to 8 bits (180) first.
const std::vector<WORD> k555 = {0x7FFF, 0x0421, 0x7C00, 0x0016, 0x0000};
// The word 0x0841 is red 1, green 2, blue 1. Green has six bits here, so 2 stands for the same
// brightness as 1 does in five bits.
const std::vector<WORD> k565 = {0xFFFF, 0x0841, 0xF800, 0x0016, 0x07E0};

// Channels are scaled to 8 bits with the fraction dropped: blue 22 gives 22 * 255 / 31 = 180, or
// 0xB4, and 1 gives 8. Going from 5-5-5 to 5-6-5, green 31 must reach 63 so that white stays
// 0xFFFF; a plain shift by one bit would give 62 and 0xFFDF.
const SixteenCase kSixteen[] = {
    {"555_To4", false, Kestrix_ConvertTo4Bits, 4, k555, {15, 0, 3, 0, 0}},
    {"555_To8", false, Kestrix_ConvertTo8Bits, 8, k555, {255, 8, 54, 13, 0}},
    {"555_Grey", false, Kestrix_ConvertToGreyscale, 8, k555, {255, 8, 54, 13, 0}},
    {"555_To565", false, Kestrix_ConvertTo16Bits565, 16, k555, {0xFFFF, 0x0841, 0xF800, 0x0016, 0x0000}},
    {"555_To24", false, Kestrix_ConvertTo24Bits, 24, k555, {0xFFFFFF, 0x080808, 0xFF0000, 0x0000B4, 0}},
    {"555_To32", false, Kestrix_ConvertTo32Bits, 32, k555,
     {0xFFFFFFFF, 0xFF080808, 0xFFFF0000, 0xFF0000B4, 0xFF000000}},
    {"565_To4", true, Kestrix_ConvertTo4Bits, 4, k565, {15, 0, 3, 0, 11}},
    {"565_To8", true, Kestrix_ConvertTo8Bits, 8, k565, {255, 8, 54, 13, 182}},
    {"565_To555", true, Kestrix_ConvertTo16Bits555, 16, k565, {0x7FFF, 0x0421, 0x7C00, 0x0016, 0x03E0}},
    {"565_To24", true, Kestrix_ConvertTo24Bits, 24, k565, {0xFFFFFF, 0x080808, 0xFF0000, 0x0000B4, 0x00FF00}},
    {"565_To32", true, Kestrix_ConvertTo32Bits, 32, k565,
     {0xFFFFFFFF, 0xFF080808, 0xFFFF0000, 0xFF0000B4, 0xFF00FF00}},
};

Bitmap makeSixteen(bool is565, const std::vector<WORD> &words) {
  // The masks are passed explicitly, so that the library can tell the two layouts apart at the
  // same depth.
  Bitmap dib(is565 ? Kestrix_Allocate(int(words.size()), 1, 16, 0xF800, 0x07E0, 0x001F)
                   : Kestrix_Allocate(int(words.size()), 1, 16, 0x7C00, 0x03E0, 0x001F));
  BYTE *row = Kestrix_GetScanLine(dib.get(), 0);
  for (size_t x = 0; x < words.size(); ++x) {
    // The cast keeps the low byte, which is stored first. This is the order pixelAt reads back,
    // independent of the host.
    row[2 * x] = static_cast<BYTE>(words[x]);
    row[2 * x + 1] = static_cast<BYTE>(words[x] >> 8);
  }
  return dib;
}

void PrintTo(const SixteenCase &c, std::ostream *os) { *os << c.name; }

class SixteenBitConversion : public ::testing::TestWithParam<SixteenCase> {};

TEST_P(SixteenBitConversion, ExactPixels) {
  const SixteenCase &c = GetParam();
  Bitmap src = makeSixteen(c.is565, c.words);
  Bitmap dst(c.convert(src.get()));
  ASSERT_TRUE(dst);
  EXPECT_EQ(Kestrix_GetBPP(dst.get()), c.bpp);
  EXPECT_EQ(rowOf(dst.get(), 0), c.expected);
}

TEST_P(SixteenBitConversion, PaddingIsZeroInReusedMemory) {
  const SixteenCase &c = GetParam();
  Bitmap src = makeSixteen(c.is565, c.words);
  // As in the colour tests, the source already exists, so the next bitmap of this size is the
  // result. Five pixels of 16 bits fill 10 bytes, and the bytes after them up to the pitch must be
  // cleared.
  dirtyHeapFor(unsigned(c.words.size()), 1, c.bpp);
  Bitmap dst(c.convert(src.get()));
  ASSERT_TRUE(dst);
  EXPECT_EQ(rowOf(dst.get(), 0), c.expected);
  expectZeroPadding(dst.get());
}

INSTANTIATE_TEST_SUITE_P(Layouts, SixteenBitConversion, ::testing::ValuesIn(kSixteen),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SixteenBit, AnyMasksOtherThan565ReadAs555) {
  // All-zero masks are 5-5-5 to pixel access, so a 5-6-5 request converts them
  // rather than handing back a clone still laid out as 5-5-5.
  Bitmap src(Kestrix_Allocate(2, 1, 16, 0, 0, 0));
  BYTE *row = Kestrix_GetScanLine(src.get(), 0);
  row[0] = 0x00, row[1] = 0x7C;  // red
  row[2] = 0x21, row[3] = 0x04;  // 1, 1, 1
  Bitmap to565(Kestrix_ConvertTo16Bits565(src.get()));
  ASSERT_TRUE(to565);
  EXPECT_EQ(Kestrix_GetRedMask(to565.get()), 0xF800u);
  // Red 0x7C00 moves up to 0xF800, and 0x0421 becomes 0x0841. A mere clone would still hold 0x7C00
  // and 0x0421.
  EXPECT_EQ(rowOf(to565.get(), 0), (std::vector<unsigned>{0xF800, 0x0841}));
  Bitmap to24(Kestrix_ConvertTo24Bits(src.get()));
  EXPECT_EQ(rowOf(to24.get(), 0), (std::vector<unsigned>{0xFF0000, 0x080808}));
}

// ---- 1-bit palettes ------------------------------------------------------------

enum class Mono { MinIsBlack, MinIsWhite, Colour };

// One palette arrangement; the pixels are the same in all three cases, so differences in the
// results come from the palette alone.
struct MonoCase {
  const char *name;
  Mono mono;
};

// Eleven pixels: 1 0 1 1 0 0 1 0 | 1 0 1 (the second byte is partial).
const unsigned kBits[11] = {1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1};

// Builds the bits of kBits under one of three palettes. Both entries are set in each case, so
// nothing rests on the palette that the allocation provides.
Bitmap makeMono(Mono kind) {
  Bitmap dib(Kestrix_Allocate(11, 1, 1, 0, 0, 0));
  switch (kind) {
    case Mono::MinIsBlack:
      setPalette(dib.get(), 0, {0, 0, 0});
      setPalette(dib.get(), 1, {255, 255, 255});
      break;
    case Mono::MinIsWhite:
      setPalette(dib.get(), 0, {255, 255, 255});
      setPalette(dib.get(), 1, {0, 0, 0});
      break;
    case Mono::Colour:
      // The reserved bytes differ and are not zero, which lets the tests see whether whole entries
      // are carried into the new palette.
      setPalette(dib.get(), 0, {255, 0, 0}, 0x11);  // red
      setPalette(dib.get(), 1, {0, 0, 255}, 0x22);  // blue
      break;
  }
  BYTE *row = Kestrix_GetScanLine(dib.get(), 0);
  // These bytes spell kBits: 0xB2 is 1011 0010, and 0xA0 is 101 followed by five unused zero bits.
  // Change them together with that array.
  row[0] = 0xB2;
  row[1] = 0xA0;
  return dib;
}

// Builds an expected row by putting one value in place of each clear bit and another in place of
// each set bit.
std::vector<unsigned> fromBits(unsigned clear, unsigned set) {
  std::vector<unsigned> v;
  for (unsigned b : kBits) v.push_back(b ? set : clear);
  return v;
}

void PrintTo(const MonoCase &c, std::ostream *os) { *os << c.name; }

class MonoConversion : public ::testing::TestWithParam<MonoCase> {};

TEST_P(MonoConversion, To8BitsKeepsTheVisibleColours) {
  Bitmap src = makeMono(GetParam().mono);
  Bitmap dst(Kestrix_ConvertTo8Bits(src.get()));
  ASSERT_TRUE(dst);
  // The indices are 0 and 255 whichever palette the source has. The look of the picture is kept by
  // the palette of the result, checked below.
  EXPECT_EQ(rowOf(dst.get(), 0), fromBits(0, 255));
  switch (GetParam().mono) {
    case Mono::MinIsBlack:
      for (unsigned i = 0; i < 256; ++i) EXPECT_ENTRY(paletteAt(dst.get(), i), i, i, i, 0);
      break;
    case Mono::MinIsWhite:
      // The whole ramp is inverted, so index 0 still shows white and index 255 black.
      for (unsigned i = 0; i < 256; ++i) EXPECT_ENTRY(paletteAt(dst.get(), i), 255 - i, 255 - i, 255 - i, 0);
      break;
    case Mono::Colour:
      // The two source entries, reserved byte included, move to the first and last places, where
      // the pixels point.
      EXPECT_ENTRY(paletteAt(dst.get(), 0), 255, 0, 0, 0x11);
      EXPECT_ENTRY(paletteAt(dst.get(), 255), 0, 0, 255, 0x22);
      // The entries in between are used by no pixel and keep the ordinary grey ramp.
      for (unsigned i = 1; i < 255; ++i) EXPECT_ENTRY(paletteAt(dst.get(), i), i, i, i, 0);
      break;
  }
}

TEST_P(MonoConversion, To4BitsUsesTheEnds) {
  Bitmap src = makeMono(GetParam().mono);
  Bitmap dst(Kestrix_ConvertTo4Bits(src.get()));
  ASSERT_TRUE(dst);
  EXPECT_EQ(rowOf(dst.get(), 0), fromBits(0, 15));
  const Mono m = GetParam().mono;
  // The two ends are left out because for a colour palette they hold the source colours instead of
  // greys; the switch below checks them for each case.
  for (unsigned i = 1; i < 15; ++i) {
    // With the inverted palette, entry 1 is 255 - 17 = 238 and entry 14 is 255 - 238 = 17.
    unsigned v = m == Mono::MinIsWhite ? 255 - 17 * i : 17 * i;
    EXPECT_ENTRY(paletteAt(dst.get(), i), v, v, v, 0);
  }
  switch (m) {
    case Mono::MinIsBlack:
      EXPECT_ENTRY(paletteAt(dst.get(), 0), 0, 0, 0, 0);
      EXPECT_ENTRY(paletteAt(dst.get(), 15), 255, 255, 255, 0);
      break;
    case Mono::MinIsWhite:
      EXPECT_ENTRY(paletteAt(dst.get(), 0), 255, 255, 255, 0);
      EXPECT_ENTRY(paletteAt(dst.get(), 15), 0, 0, 0, 0);
      break;
    case Mono::Colour:
      EXPECT_ENTRY(paletteAt(dst.get(), 0), 255, 0, 0, 0x11);
      EXPECT_ENTRY(paletteAt(dst.get(), 15), 0, 0, 255, 0x22);
      break;
  }
}

TEST_P(MonoConversion, GreyscaleAndTrueColour) {
  Bitmap src = makeMono(GetParam().mono);
  // Visible colours of clear and set bits as 0xRRGGBB, and their luminance.
  unsigned clear = 0, set = 0xFFFFFF, lClear = 0, lSet = 255;
  // The starting values describe MinIsBlack, so that case changes nothing, the inverted one swaps
  // each pair, and the coloured one replaces them all.
  WORD w555Clear = 0, w555Set = 0x7FFF, w565Clear = 0, w565Set = 0xFFFF;
  switch (GetParam().mono) {
    case Mono::MinIsBlack: break;
    case Mono::MinIsWhite:
      std::swap(clear, set), std::swap(lClear, lSet);
      std::swap(w555Clear, w555Set), std::swap(w565Clear, w565Set);
      break;
    case Mono::Colour:
      // Red has luminance 54 and blue 18, the same values as in kTargets.
      clear = 0xFF0000, set = 0x0000FF, lClear = 54, lSet = 18;
      w555Clear = 0x7C00, w555Set = 0x001F, w565Clear = 0xF800, w565Set = 0x001F;
      break;
  }
  Bitmap grey(Kestrix_ConvertToGreyscale(src.get()));
  ASSERT_TRUE(grey);
  EXPECT_EQ(Kestrix_GetBPP(grey.get()), 8u);
  EXPECT_EQ(rowOf(grey.get(), 0), fromBits(lClear, lSet));
  // Unlike the 8-bit conversion, greyscale answers with an ascending palette even for an inverted
  // source: there the pixels change and not the palette.
  EXPECT_EQ(Kestrix_GetColorType(grey.get()), KXC_MINISBLACK);

  Bitmap rgb(Kestrix_ConvertTo24Bits(src.get()));
  ASSERT_TRUE(rgb);
  EXPECT_EQ(rowOf(rgb.get(), 0), fromBits(clear, set));
  Bitmap rgba(Kestrix_ConvertTo32Bits(src.get()));
  ASSERT_TRUE(rgba);
  // The source has no transparency, so full alpha is added to both colours.
  EXPECT_EQ(rowOf(rgba.get(), 0), fromBits(0xFF000000 | clear, 0xFF000000 | set));
  Bitmap w555(Kestrix_ConvertTo16Bits555(src.get()));
  ASSERT_TRUE(w555);
  EXPECT_EQ(rowOf(w555.get(), 0), fromBits(w555Clear, w555Set));
  Bitmap w565(Kestrix_ConvertTo16Bits565(src.get()));
  ASSERT_TRUE(w565);
  EXPECT_EQ(rowOf(w565.get(), 0), fromBits(w565Clear, w565Set));
}

INSTANTIATE_TEST_SUITE_P(Palettes, MonoConversion,
                         ::testing::Values(MonoCase{"MinIsBlack", Mono::MinIsBlack},
                                           MonoCase{"MinIsWhite", Mono::MinIsWhite},
                                           MonoCase{"Colour", Mono::Colour}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- 4- and 8-bit palettes ------------------------------------------------------

TEST(PaletteSource, FourBitTo8BitsKeepsIndicesAndColours) {
  Bitmap src(Kestrix_Allocate(5, 1, 4, 0, 0, 0));
  // The three channels follow different rules, so an entry that is shifted or has its channels
  // swapped cannot match. Entry 3, for example, is (48, 252, 3).
  for (unsigned i = 0; i < 16; ++i) setPalette(src.get(), i, {BYTE(i * 16), BYTE(255 - i), BYTE(i)}, 0x7F);
  BYTE *row = Kestrix_GetScanLine(src.get(), 0);
  row[0] = 0x0F, row[1] = 0x3C, row[2] = 0x90;  // 0 15 3 12 9
  Bitmap dst(Kestrix_ConvertTo8Bits(src.get()));
  ASSERT_TRUE(dst);
  EXPECT_EQ(rowOf(dst.get(), 0), (std::vector<unsigned>{0, 15, 3, 12, 9}));
  // The colours are copied but the reserved byte 0x7F is not, in contrast to the 1-bit colour
  // palette above.
  for (unsigned i = 0; i < 16; ++i) EXPECT_ENTRY(paletteAt(dst.get(), i), i * 16, 255 - i, i, 0);
  // Indices from 16 up cannot occur in a 4-bit source, and these entries hold the plain grey ramp.
  for (unsigned i = 16; i < 256; ++i) EXPECT_ENTRY(paletteAt(dst.get(), i), i, i, i, 0);
}

TEST(PaletteSource, InvertedFourBitGreyKeepsItsLook) {
  // Regression: copying only colour palettes turned an inverted 4-bit grey
  // image (values 15..0) into its negative.
  Bitmap src(Kestrix_Allocate(2, 1, 4, 0, 0, 0));
  for (unsigned i = 0; i < 16; ++i) setPalette(src.get(), i, {BYTE(15 - i), BYTE(15 - i), BYTE(15 - i)});
  // Makes sure that the library sees this palette as inverted; otherwise the test would pass or
  // fail for a different case than the one it is about.
  ASSERT_EQ(Kestrix_GetColorType(src.get()), KXC_MINISWHITE);
  Kestrix_GetScanLine(src.get(), 0)[0] = 0x0F;
  Bitmap dst(Kestrix_ConvertTo8Bits(src.get()));
  ASSERT_TRUE(dst);
  // The indices stay 0 and 15, so the look depends on the palette entries checked next.
  EXPECT_EQ(rowOf(dst.get(), 0), (std::vector<unsigned>{0, 15}));
  EXPECT_ENTRY(paletteAt(dst.get(), 0), 15, 15, 15, 0);
  EXPECT_ENTRY(paletteAt(dst.get(), 15), 0, 0, 0, 0);
}

TEST(PaletteSource, InvertedEightBitGrey) {
  Bitmap src(Kestrix_Allocate(4, 1, 8, 0, 0, 0));
  for (unsigned i = 0; i < 256; ++i) setPalette(src.get(), i, {BYTE(255 - i), BYTE(255 - i), BYTE(255 - i)});
  ASSERT_EQ(Kestrix_GetColorType(src.get()), KXC_MINISWHITE);
  BYTE *row = Kestrix_GetScanLine(src.get(), 0);
  row[0] = 0, row[1] = 1, row[2] = 200, row[3] = 255;
  Bitmap grey(Kestrix_ConvertToGreyscale(src.get()));
  ASSERT_TRUE(grey);
  // Each index is replaced by the grey it shows: 200 stands for 255 - 200 = 55.
  EXPECT_EQ(rowOf(grey.get(), 0), (std::vector<unsigned>{255, 254, 55, 0}));
  Bitmap four(Kestrix_ConvertTo4Bits(src.get()));
  ASSERT_TRUE(four);
  // The shown greys 255, 254, 55 and 0 are divided by 16, giving 15, 15, 3 and 0.
  EXPECT_EQ(rowOf(four.get(), 0), (std::vector<unsigned>{15, 15, 3, 0}));
}

TEST(PaletteSource, IndicesPastAShortColourTableReadBlack) {
  // A colour table of two entries: index 200 has no colour of its own and must
  // not pick up whatever bytes follow the table.
  Bitmap src(Kestrix_Allocate(3, 1, 8, 0, 0, 0));
  setPalette(src.get(), 0, {10, 20, 30});
  setPalette(src.get(), 1, {40, 50, 60});
  // Shortens the table after its two entries are filled in. The pixel data is written afterwards,
  // through the scan line fetched with the new count in place.
  Kestrix_GetInfoHeader(src.get())->biClrUsed = 2;
  BYTE *row = Kestrix_GetScanLine(src.get(), 0);
  row[0] = 1, row[1] = 200, row[2] = 0;
  Bitmap rgb(Kestrix_ConvertTo24Bits(src.get()));
  ASSERT_TRUE(rgb);
  // Index 1 gives (40, 50, 60), which is 0x28323C, and index 0 gives (10, 20, 30), which is
  // 0x0A141E. The valid neighbours on both sides show that just the middle pixel turns black.
  EXPECT_EQ(rowOf(rgb.get(), 0), (std::vector<unsigned>{0x28323C, 0x000000, 0x0A141E}));
  Bitmap grey(Kestrix_ConvertToGreyscale(src.get()));
  ASSERT_TRUE(grey);
  EXPECT_EQ(pixelAt(grey.get(), 1, 0), 0u);
}

struct TransparencyCase {
  const char *name;
  int bpp;
  // Palette indices from left to right. Each must be below 2 to the power of bpp.
  std::vector<BYTE> indices;
};

void PrintTo(const TransparencyCase &c, std::ostream *os) { *os << c.name; }

class PaletteTransparency : public ::testing::TestWithParam<TransparencyCase> {};

TEST_P(PaletteTransparency, AlphaFromTheTableOnlyWhileTransparent) {
  const TransparencyCase &c = GetParam();
  Bitmap src(Kestrix_Allocate(int(c.indices.size()), 1, c.bpp, 0, 0, 0));
  // Red equals the index while green and blue are fixed, so the expected pixel can be computed
  // from the index alone.
  for (unsigned i = 0; i < (1u << c.bpp); ++i) setPalette(src.get(), i, {BYTE(i), 7, 9});
  for (unsigned x = 0; x < c.indices.size(); ++x) {
    BYTE v = c.indices[x];
    // Writing through the library lets one loop serve 1, 4 and 8 bits, although their pixels are
    // packed differently.
    Kestrix_SetPixelIndex(src.get(), x, 0, &v);
  }
  // Covers indices 0 and 1 alone; higher indices lie past the end of the table and must come out
  // opaque.
  BYTE table[2] = {0, 128};
  Kestrix_SetTransparencyTable(src.get(), table, 2);
  Bitmap rgba(Kestrix_ConvertTo32Bits(src.get()));
  ASSERT_TRUE(rgba);
  for (unsigned x = 0; x < c.indices.size(); ++x) {
    unsigned i = c.indices[x];
    unsigned alpha = i == 0 ? 0 : i == 1 ? 128 : 255;
    // Index 1 gives 0x80010709, and index 15, past the table, gives 0xFF0F0709.
    EXPECT_EQ(pixelAt(rgba.get(), x, 0), (alpha << 24) | (i << 16) | 0x0709) << "pixel " << x;
  }
  // The table is not removed, just the transparent flag is cleared, and that must be enough to
  // make all pixels opaque.
  Kestrix_SetTransparent(src.get(), FALSE);
  Bitmap opaque(Kestrix_ConvertTo32Bits(src.get()));
  ASSERT_TRUE(opaque);
  for (unsigned x = 0; x < c.indices.size(); ++x) EXPECT_EQ(pixelAt(opaque.get(), x, 0) >> 24, 255u);
}

INSTANTIATE_TEST_SUITE_P(Depths, PaletteTransparency,
                         ::testing::Values(TransparencyCase{"OneBit", 1, {1, 0, 0, 1, 1}},
                                           TransparencyCase{"FourBit", 4, {0, 1, 2, 15, 1}},
                                           TransparencyCase{"EightBit", 8, {0, 1, 2, 128, 255}}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Pixel types -------------------------------------------------------------

TEST(PixelTypes, SixteenBitSamplesKeepTheirHighBytes) {
  Bitmap grey(Kestrix_AllocateT(KXT_UINT16, 2, 1, 16, 0, 0, 0));
  BYTE *g = Kestrix_GetScanLine(grey.get(), 0);
  // The samples are 0x1234 and 0xFFFF, low byte first. Dividing by 256 leaves 0x12 and 0xFF.
  g[0] = 0x34, g[1] = 0x12, g[2] = 0xFF, g[3] = 0xFF;
  Bitmap eight(Kestrix_ConvertTo8Bits(grey.get()));
  ASSERT_TRUE(eight);
  EXPECT_EQ(rowOf(eight.get(), 0), (std::vector<unsigned>{0x12, 0xFF}));
  EXPECT_EQ(Kestrix_GetColorType(eight.get()), KXC_MINISBLACK);
  Bitmap viaGrey(Kestrix_ConvertToGreyscale(grey.get()));
  ASSERT_TRUE(viaGrey);
  EXPECT_EQ(rowOf(viaGrey.get(), 0), (std::vector<unsigned>{0x12, 0xFF}));

  Bitmap rgb(Kestrix_AllocateT(KXT_RGB16, 1, 1, 48, 0, 0, 0));
  // Each channel has a different high byte, so a swapped channel order would show in the 0x12ABFF
  // expected below.
  KXRGB16 px = {0x1234, 0xABCD, 0xFF00};
  std::memcpy(Kestrix_GetScanLine(rgb.get(), 0), &px, sizeof(px));
  Bitmap rgb24(Kestrix_ConvertTo24Bits(rgb.get()));
  ASSERT_TRUE(rgb24);
  EXPECT_EQ(pixelAt(rgb24.get(), 0, 0), 0x12ABFFu);
  Bitmap rgb32(Kestrix_ConvertTo32Bits(rgb.get()));
  ASSERT_TRUE(rgb32);
  EXPECT_EQ(pixelAt(rgb32.get(), 0, 0), 0xFF12ABFFu);

  Bitmap rgba(Kestrix_AllocateT(KXT_RGBA16, 1, 1, 64, 0, 0, 0));
  KXRGBA16 pa = {0x1234, 0xABCD, 0xFF00, 0x8000};
  std::memcpy(Kestrix_GetScanLine(rgba.get(), 0), &pa, sizeof(pa));
  // A 64-bit source with alpha is refused at 24 bits, although the 48-bit one without alpha is
  // accepted above.
  EXPECT_EQ(Kestrix_ConvertTo24Bits(rgba.get()), nullptr);
  Bitmap rgba32(Kestrix_ConvertTo32Bits(rgba.get()));
  ASSERT_TRUE(rgba32);
  // Alpha is reduced like the colours, 0x8000 to 0x80, instead of being set to opaque.
  EXPECT_EQ(pixelAt(rgba32.get(), 0, 0), 0x8012ABFFu);
}

TEST(PixelTypes, RefusedTypes) {
  // A pixel type with conversions that must answer null for it. Conversions that are accepted,
  // such as KXT_UINT16 to 8 bits, are left out of the lists.
  struct Refusal {
    KESTRIX_TYPE type;
    int bpp;
    std::vector<Convert> refused;
  };
  const Refusal cases[] = {
      // Samples that are not colours are not read as 5-5-5 words or B-G-R-A bytes.
      {KXT_UINT16, 16, {Kestrix_ConvertTo4Bits, Kestrix_ConvertTo16Bits555, Kestrix_ConvertTo16Bits565,
                        Kestrix_ConvertTo24Bits, Kestrix_ConvertTo32Bits}},
      {KXT_INT16, 16, {Kestrix_ConvertTo4Bits, Kestrix_ConvertTo8Bits, Kestrix_ConvertToGreyscale}},
      {KXT_FLOAT, 32, {Kestrix_ConvertTo4Bits, Kestrix_ConvertTo8Bits, Kestrix_ConvertToGreyscale,
                       Kestrix_ConvertTo16Bits555, Kestrix_ConvertTo24Bits, Kestrix_ConvertTo32Bits}},
      {KXT_UINT32, 32, {Kestrix_ConvertTo4Bits, Kestrix_ConvertTo32Bits}},
      {KXT_RGBF, 96, {Kestrix_ConvertTo8Bits, Kestrix_ConvertTo24Bits, Kestrix_ConvertTo32Bits,
                      Kestrix_ConvertTo16Bits565}},
      {KXT_RGB16, 48, {Kestrix_ConvertToGreyscale, Kestrix_ConvertTo8Bits, Kestrix_ConvertTo16Bits555}},
      {KXT_RGBA16, 64, {Kestrix_ConvertToGreyscale, Kestrix_ConvertTo24Bits}},
  };
  for (const Refusal &r : cases) {
    // No pixels are written, since the refusal has to follow from the type and depth.
    Bitmap src(Kestrix_AllocateT(r.type, 3, 2, r.bpp, 0, 0, 0));
    ASSERT_TRUE(src);
    for (size_t i = 0; i < r.refused.size(); ++i) {
      // A new log for each call, created before it, so that the count of one entry below belongs
      // to this call alone.
      kxtest::MessageLog log;
      EXPECT_EQ(r.refused[i](src.get()), nullptr) << "type " << r.type << " function " << i;
      // The null answer says why, once.
      ASSERT_EQ(log.entries().size(), 1u) << "type " << r.type << " function " << i;
      // Reading entries()[0] is fine here because the ASSERT before it has established that an
      // entry exists.
      EXPECT_TRUE(log.contains("cannot convert")) << log.entries()[0].text;
    }
  }
  {
    kxtest::MessageLog log;
    Bitmap rgb16(Kestrix_AllocateT(KXT_RGB16, 3, 2, 48, 0, 0, 0));
    EXPECT_EQ(Kestrix_ConvertToGreyscale(rgb16.get()), nullptr);
    // Checks the full wording once: the function called, the type by name and the depth.
    EXPECT_TRUE(log.contains("Kestrix_ConvertToGreyscale: cannot convert a RGB16 bitmap of 48 bits"))
        << log.entries().front().text;
  }
  // Wide types pass through the 4-bit conversion unchanged.
  Bitmap wide(Kestrix_AllocateT(KXT_RGBF, 3, 2, 96, 0, 0, 0));
  Bitmap same(Kestrix_ConvertTo4Bits(wide.get()));
  ASSERT_TRUE(same);
  EXPECT_EQ(Kestrix_GetImageType(same.get()), KXT_RGBF);
}

// ---- Clones, null and header-only sources -----------------------------------------

TEST(SameDepth, AnswersAFullClone) {
  // A source whose layout already is what the conversion asks for. The masks matter for 16 bits,
  // where depth alone does not decide this.
  struct CloneCase {
    int bpp;
    unsigned red, green, blue;
    Convert convert;
  };
  const CloneCase cases[] = {
      {4, 0, 0, 0, Kestrix_ConvertTo4Bits},
      {8, 0, 0, 0, Kestrix_ConvertTo8Bits},
      {8, 0, 0, 0, Kestrix_ConvertToGreyscale},  // ascending grey is already greyscale
      {16, 0x7C00, 0x03E0, 0x001F, Kestrix_ConvertTo16Bits555},
      {16, 0, 0, 0, Kestrix_ConvertTo16Bits555},
      {16, 0xF800, 0x07E0, 0x001F, Kestrix_ConvertTo16Bits565},
      {24, 0xFF0000, 0xFF00, 0xFF, Kestrix_ConvertTo24Bits},
      {32, 0xFF0000, 0xFF00, 0xFF, Kestrix_ConvertTo32Bits},
  };
  BYTE icc[4] = {1, 2, 3, 4};
  for (const CloneCase &c : cases) {
    Bitmap src(Kestrix_Allocate(5, 3, c.bpp, c.red, c.green, c.blue));
    kxtest::fillPattern(src.get(), 7);
    // Gives the source something beyond its pixels, which tells a real clone from a converted
    // copy: conversions drop the profile, as the Results tests show.
    Kestrix_CreateICCProfile(src.get(), icc, sizeof(icc));
    Bitmap dst(c.convert(src.get()));
    ASSERT_TRUE(dst) << c.bpp;
    EXPECT_NE(dst.get(), src.get());
    EXPECT_TRUE(kxtest::samePixels(dst.get(), src.get())) << c.bpp;
    // The masks must come back as they were. The 16-bit source with zero masks therefore keeps
    // zero and is not given 0x7C00.
    EXPECT_EQ(Kestrix_GetRedMask(dst.get()), c.red);
    // A clone copies everything, the profile included.
    EXPECT_EQ(Kestrix_GetICCProfile(dst.get())->size, sizeof(icc)) << c.bpp;
  }
}

TEST(Sources, NullAndHeaderOnlyGiveNull) {
  const Convert all[] = {Kestrix_ConvertTo4Bits,     Kestrix_ConvertTo8Bits,
                         Kestrix_ConvertToGreyscale, Kestrix_ConvertTo16Bits555,
                         Kestrix_ConvertTo16Bits565, Kestrix_ConvertTo24Bits,
                         Kestrix_ConvertTo32Bits};
  // Includes the depths at which a conversion would otherwise clone, so a 4-bit header passed to
  // the 4-bit conversion has to give null as well.
  for (int bpp : {1, 4, 8, 16, 24, 32}) {
    Bitmap header(Kestrix_AllocateHeader(TRUE, 4, 4, bpp, 0, 0, 0));
    ASSERT_TRUE(header);
    for (Convert f : all) {
      EXPECT_EQ(f(nullptr), nullptr);
      EXPECT_EQ(f(header.get()), nullptr) << "bpp " << bpp;
    }
  }
}

// ---- What a result carries over ---------------------------------------------------

TEST(Results, CarryMetadataAndResolutionOnly) {
  struct Carry {
    const char *name;
    int bpp;
    Convert convert;
  };
  // Colour-palette and 24-bit sources, so that none of these is a clone.
  const Carry cases[] = {
      {"To4", 8, Kestrix_ConvertTo4Bits},         {"To8", 24, Kestrix_ConvertTo8Bits},
      {"Grey", 8, Kestrix_ConvertToGreyscale},    {"To555", 8, Kestrix_ConvertTo16Bits555},
      {"To565", 24, Kestrix_ConvertTo16Bits565}, {"To24", 8, Kestrix_ConvertTo24Bits},
      {"To32", 24, Kestrix_ConvertTo32Bits},
  };
  BYTE icc[8] = {0};
  for (const Carry &c : cases) {
    Bitmap src(Kestrix_Allocate(3, 2, c.bpp, 0, 0, 0));
    // One entry that is not grey makes the palette a colour palette. Left as allocated, it would
    // be ascending grey, and the greyscale conversion would answer with a clone that keeps
    // everything.
    if (c.bpp == 8) setPalette(src.get(), 0, {1, 2, 3});
    // The two resolutions differ, so that swapping them would be noticed.
    Kestrix_SetDotsPerMeterX(src.get(), 3937);
    Kestrix_SetDotsPerMeterY(src.get(), 1181);
    KXTAG *tag = Kestrix_CreateTag();
    const char text[] = "taken at dawn";
    Kestrix_SetTagKey(tag, "Comment");
    Kestrix_SetTagType(tag, KXDT_ASCII);
    Kestrix_SetTagCount(tag, sizeof(text));
    // The size includes the closing zero, 14 bytes for 13 characters, which the string comparison
    // below needs.
    Kestrix_SetTagLength(tag, sizeof(text));
    Kestrix_SetTagValue(tag, text);
    ASSERT_TRUE(Kestrix_SetMetadata(KXMD_COMMENTS, src.get(), "Comment", tag));
    // The same tag is renamed and stored under a second model, then deleted before the conversion.
    // This works because each bitmap keeps its own copy of what SetMetadata is given.
    Kestrix_SetTagKey(tag, "Artist");
    ASSERT_TRUE(Kestrix_SetMetadata(KXMD_EXIF_MAIN, src.get(), "Artist", tag));
    Kestrix_DeleteTag(tag);
    Kestrix_CreateICCProfile(src.get(), icc, sizeof(icc));
    RGBQUAD background = {1, 2, 3, 0};
    Kestrix_SetBackgroundColor(src.get(), &background);
    Bitmap thumb(Kestrix_Allocate(1, 1, 24, 0, 0, 0));
    Kestrix_SetThumbnail(src.get(), thumb.get());

    Bitmap dst(c.convert(src.get()));
    ASSERT_TRUE(dst) << c.name;
    KXTAG *copied = nullptr;
    ASSERT_TRUE(Kestrix_GetMetadata(KXMD_COMMENTS, dst.get(), "Comment", &copied)) << c.name;
    EXPECT_STREQ(static_cast<const char *>(Kestrix_GetTagValue(copied)), text);
    EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_EXIF_MAIN, dst.get()), 1u) << c.name;
    EXPECT_EQ(Kestrix_GetDotsPerMeterX(dst.get()), 3937u) << c.name;
    EXPECT_EQ(Kestrix_GetDotsPerMeterY(dst.get()), 1181u) << c.name;
    // From here on come the things that must be left behind: profile, background colour and
    // thumbnail were all set on the source.
    EXPECT_EQ(Kestrix_GetICCProfile(dst.get())->size, 0u) << c.name;
    EXPECT_FALSE(Kestrix_HasBackgroundColor(dst.get())) << c.name;
    EXPECT_EQ(Kestrix_GetThumbnail(dst.get()), nullptr) << c.name;
  }
}

TEST(Results, SourceIsLeftUnchanged) {
  for (Source s : {Source::Palette8, Source::Palette4, Source::Rgb24, Source::Rgb32}) {
    Bitmap src = makeColourSource(s);
    // Built a second time from the same colours instead of cloned, so the reference does not
    // depend on the library's copying.
    Bitmap before = makeColourSource(s);
    // Each result is a temporary that ends with its statement. The source is shared by all seven
    // conversions, so a change made by any of them shows in the comparison after the loop.
    for (const Target &t : kTargets) Bitmap(t.convert(src.get()));
    EXPECT_TRUE(kxtest::samePixels(src.get(), before.get())) << sourceName(s);
    // Sources of 24 and 32 bits have no palette and skip this. For the others the palette needs
    // its own check, because equal indices could still show changed colours.
    if (Kestrix_GetColorsUsed(src.get())) {
      EXPECT_EQ(std::memcmp(Kestrix_GetPalette(src.get()), Kestrix_GetPalette(before.get()),
                            Kestrix_GetColorsUsed(src.get()) * sizeof(RGBQUAD)), 0);
    }
  }
}

TEST(RoundTrip, PatternedRowsSurviveThirtyTwoBitsAndBack) {
  // Odd width and several rows: a row offset or pitch mistake shows here.
  Bitmap src(Kestrix_Allocate(13, 9, 24, 0xFF0000, 0xFF00, 0xFF));
  kxtest::fillPattern(src.get(), 3);
  Bitmap wide(Kestrix_ConvertTo32Bits(src.get()));
  ASSERT_TRUE(wide);
  Bitmap back(Kestrix_ConvertTo24Bits(wide.get()));
  ASSERT_TRUE(back);
  // Going to 32 bits adds just an alpha byte, and going back drops it, so the pixels must match
  // exactly with no tolerance.
  EXPECT_TRUE(kxtest::samePixels(src.get(), back.get()));
}

}  // namespace
