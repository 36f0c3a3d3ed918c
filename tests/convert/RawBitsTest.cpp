#include "support/TestSupport.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

using kxtest::Bitmap;

namespace {

// A buffer whose last byte sits just before an inaccessible page, so any read
// or write past its end faults.
class GuardedBuffer {
 public:
  // Rounds the size up to whole pages and adds one as the guard. With 4096-byte pages, 64 bytes
  // need two pages, and data_ lies at offset 4096 - 64 = 4032. The pointer therefore has no
  // particular alignment.
  explicit GuardedBuffer(size_t size) : size_(size) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    pages_ = (size + page_ - 1) / page_ + 1;
    base_ = static_cast<BYTE *>(
        mmap(nullptr, pages_ * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    // Only the last page loses access; the destructor still unmaps it, since it belongs to the
    // same mapping.
    mprotect(base_ + (pages_ - 1) * page_, page_, PROT_NONE);
    data_ = base_ + (pages_ - 1) * page_ - size;
  }
  ~GuardedBuffer() { munmap(base_, pages_ * page_); }
  BYTE *data() { return data_; }
  size_t size() const { return size_; }

 private:
  size_t size_, page_, pages_;
  BYTE *base_, *data_;
};

// Rounds a partly filled last byte up: 17 pixels at 1 bit need 3 bytes, 7 pixels at 4 bits need 4.
unsigned lineBytes(unsigned width, unsigned bpp) { return (width * bpp + 7) / 8; }

// Rows of pitch bytes, the last one cut after its line bytes.
size_t spanOf(unsigned height, unsigned pitch, unsigned line) {
  return height ? size_t(height - 1) * pitch + line : 0;
}

void fillBytes(BYTE *p, size_t n, unsigned seed) {
  // The i >> 3 term breaks the 256-byte period that i * 131 has in its low byte: positions 256
  // apart differ by 32, so a misplaced row is less likely to match by chance.
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<BYTE>(i * 131 + seed * 17 + (i >> 3));
}

// Channels 0, 1 and 2 are red, green and blue. Depths other than 16 get zero masks.
unsigned maskFor(unsigned bpp, int channel) {
  if (bpp != 16) return 0;
  const unsigned masks[3] = {KX16BIT_555_RED_MASK, KX16BIT_555_GREEN_MASK, KX16BIT_555_BLUE_MASK};
  return masks[channel];
}

struct RoundTrip {
  unsigned bpp;
  BOOL topdown;
};

class RawBitsRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Odd width and an odd pitch with padding: the import places rows in the
// asked order, the export gives back the same line bytes and leaves padding.
TEST_P(RawBitsRoundTrip, OddPitchBothOrders) {
  const RoundTrip c = GetParam();
  const unsigned width = 7, height = 5;
  // Three padding bytes follow each row but the last. At 24 bits the line is 21 bytes, the pitch
  // 24 and the span 4 * 24 + 21 = 117.
  const unsigned line = lineBytes(width, c.bpp), pitch = line + 3;
  const size_t span = spanOf(height, pitch, line);
  GuardedBuffer in(span);
  fillBytes(in.data(), span, c.bpp);
  Bitmap dib(Kestrix_ConvertFromRawBits(in.data(), width, height, static_cast<int>(pitch), c.bpp,
                                        maskFor(c.bpp, 0), maskFor(c.bpp, 1), maskFor(c.bpp, 2),
                                        c.topdown));
  ASSERT_TRUE(dib);
  EXPECT_EQ(Kestrix_GetBPP(dib.get()), c.bpp);
  EXPECT_EQ(Kestrix_GetWidth(dib.get()), width);
  EXPECT_EQ(Kestrix_GetHeight(dib.get()), height);
  for (unsigned i = 0; i < height; ++i) {
    int y = static_cast<int>(c.topdown ? height - 1 - i : i);
    // Whole bytes are compared, so the unused bits at a row's end must survive too: one bit at
    // depth 1, four bits at depth 4.
    EXPECT_EQ(std::memcmp(Kestrix_GetScanLine(dib.get(), y), in.data() + size_t(i) * pitch, line), 0)
        << "source row " << i;
  }

  GuardedBuffer out(span);
  // The marker reveals writes into the padding, which would replace 0xCD.
  std::memset(out.data(), 0xCD, span);
  ASSERT_TRUE(Kestrix_ConvertToRawBits(out.data(), dib.get(), static_cast<int>(pitch), c.bpp,
                                       maskFor(c.bpp, 0), maskFor(c.bpp, 1), maskFor(c.bpp, 2),
                                       c.topdown));
  for (unsigned i = 0; i < height; ++i) {
    const BYTE *o = out.data() + size_t(i) * pitch;
    EXPECT_EQ(std::memcmp(o, in.data() + size_t(i) * pitch, line), 0) << "row " << i;
    // The last row has no padding inside the buffer; checking it would read the protected page.
    if (i + 1 < height) {
      for (unsigned k = line; k < pitch; ++k) EXPECT_EQ(o[k], 0xCD) << "padding of row " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PixelTypes, RawBitsRoundTrip,
                         ::testing::Values(RoundTrip{1, FALSE}, RoundTrip{1, TRUE},
                                           RoundTrip{4, FALSE}, RoundTrip{4, TRUE},
                                           RoundTrip{8, FALSE}, RoundTrip{8, TRUE},
                                           RoundTrip{16, FALSE}, RoundTrip{16, TRUE},
                                           RoundTrip{24, FALSE}, RoundTrip{24, TRUE},
                                           RoundTrip{32, FALSE}, RoundTrip{32, TRUE}));

TEST(ConvertFromRawBits, KeepsMasksAndTheDefaultPalette) {
  // Two little-endian words, 0x001F and 0x03E0.
  BYTE px[4] = {0x1F, 0x00, 0xE0, 0x03};
  Bitmap dib(Kestrix_ConvertFromRawBits(px, 2, 1, 4, 16, KX16BIT_565_RED_MASK,
                                        KX16BIT_565_GREEN_MASK, KX16BIT_565_BLUE_MASK, FALSE));
  ASSERT_TRUE(dib);
  EXPECT_EQ(Kestrix_GetRedMask(dib.get()), unsigned(KX16BIT_565_RED_MASK));
  EXPECT_EQ(Kestrix_GetGreenMask(dib.get()), unsigned(KX16BIT_565_GREEN_MASK));
  // Three pixels and one padding byte, as the pitch is 4.
  BYTE idx[4] = {0, 9, 255, 0};
  Bitmap grey(Kestrix_ConvertFromRawBits(idx, 3, 1, 4, 8, 0, 0, 0, TRUE));
  ASSERT_TRUE(grey);
  // With no palette supplied, the 8-bit bitmap must get a grey ramp that starts at black.
  EXPECT_EQ(Kestrix_GetColorType(grey.get()), KXC_MINISBLACK);
}

// Pitch, depth and sizes come from the caller: none may lead outside the
// caller's rows or the bitmap.
TEST(ConvertFromRawBits, RefusesBadGeometry) {
  GuardedBuffer buf(64);
  std::memset(buf.data(), 1, buf.size());
  // Each row aims at one fault. Ten 24-bit pixels need 30 bytes, so 29 is one short; the odd
  // depths get a pitch wide enough for their rows, so only the depth can cause the refusal. The
  // huge sizes must be refused before any pixel is read, since the buffer holds just 64 bytes.
  struct Case {
    const char *what;
    int width, height, pitch;
    unsigned bpp;
  } cases[] = {
      {"pitch below the 24-bit row", 10, 2, 29, 24},
      {"pitch below the 1-bit row", 17, 2, 2, 1},
      {"negative pitch", 4, 2, -16, 32},
      // Other depths would be allocated as 8 bits and read past the caller's rows.
      {"2 bits", 4, 2, 16, 2},
      {"3 bits", 4, 2, 16, 3},
      {"5 bits", 4, 2, 16, 5},
      {"6 bits", 4, 2, 16, 6},
      {"7 bits", 4, 2, 16, 7},
      {"high-range depth", 2, 2, 32, 48},
      {"width x height overflows", 65536, 65536, 262144, 32},
      {"row wider than 32 bits", INT32_MAX, 1, INT32_MAX, 32},
  };
  for (const Case &c : cases) {
    EXPECT_FALSE(Kestrix_ConvertFromRawBits(buf.data(), c.width, c.height, c.pitch, c.bpp, 0, 0, 0,
                                            FALSE))
        << c.what;
  }
  EXPECT_FALSE(Kestrix_ConvertFromRawBits(nullptr, 4, 4, 16, 32, 0, 0, 0, FALSE));
}

// The last row is read only as far as its line bytes, not a whole pitch.
TEST(ConvertFromRawBits, LastRowStopsAtItsLine) {
  const unsigned width = 5, height = 3, line = 15, pitch = 40;
  // Holds 2 * 40 + 15 = 95 bytes. Reading three full pitches would take 120 and run 25 bytes into
  // the protected page.
  GuardedBuffer buf(spanOf(height, pitch, line));
  fillBytes(buf.data(), buf.size(), 4);
  Bitmap dib(Kestrix_ConvertFromRawBits(buf.data(), width, height, pitch, 24, 0, 0, 0, FALSE));
  ASSERT_TRUE(dib);
  EXPECT_EQ(std::memcmp(Kestrix_GetScanLine(dib.get(), 2), buf.data() + 2 * pitch, line), 0);
}

// The masks default to zero, also for 16-bit bitmaps. Depth and width are added to form the
// pattern argument, so 10 pixels at 24 bits pass 34.
Bitmap pattern(unsigned width, unsigned height, unsigned bpp, unsigned r = 0, unsigned g = 0,
               unsigned b = 0) {
  Bitmap dib(Kestrix_Allocate(static_cast<int>(width), static_cast<int>(height),
                              static_cast<int>(bpp), r, g, b));
  kxtest::fillPattern(dib.get(), bpp + width);
  return dib;
}

TEST(ConvertToRawBits, RefusesBadTargetsAndWritesNothing) {
  Bitmap rgb = pattern(10, 3, 24);
  // A header-only bitmap has dimensions but no pixels to export.
  Bitmap header(Kestrix_AllocateHeader(TRUE, 10, 3, 24, 0, 0, 0));
  // The pitch must fit the target depth, not the source: ten pixels need 30 bytes at 24 bits but
  // 40 at 32, so 39 fails. The rows for 4, 1 and 12 bits have ample pitch, leaving the missing
  // conversion as the only reason to fail.
  struct Case {
    const char *what;
    KXBITMAP *dib;
    int pitch;
    unsigned bpp;
  } cases[] = {
      {"pitch below the row", rgb.get(), 29, 24},
      {"pitch below the converted row", rgb.get(), 39, 32},
      {"negative pitch", rgb.get(), -32, 24},
      {"no pixels", header.get(), 32, 24},
      {"no converter from 24 to 4 bits", rgb.get(), 8, 4},
      {"no converter from 24 to 1 bit", rgb.get(), 4, 1},
      {"unknown depth", rgb.get(), 32, 12},
  };
  GuardedBuffer buf(96);
  for (const Case &c : cases) {
    // Refilled for each case so that a write is blamed on the call that made it.
    std::memset(buf.data(), 0xAB, buf.size());
    EXPECT_FALSE(Kestrix_ConvertToRawBits(buf.data(), c.dib, c.pitch, c.bpp, 0, 0, 0, FALSE))
        << c.what;
    for (size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf.data()[i], 0xAB) << c.what;
  }
  EXPECT_FALSE(Kestrix_ConvertToRawBits(nullptr, rgb.get(), 32, 24, 0, 0, 0, FALSE));
  EXPECT_FALSE(Kestrix_ConvertToRawBits(buf.data(), nullptr, 32, 24, 0, 0, 0, FALSE));

  // Pairs without a line converter write nothing either.
  Bitmap sixteen = pattern(4, 2, 16);
  Bitmap eight = pattern(4, 2, 8);
  std::memset(buf.data(), 0xAB, buf.size());
  // Both pitches are large enough, 12 bytes for four 24-bit pixels and 4 for a 2-byte row, so the
  // depth pair alone decides.
  EXPECT_FALSE(Kestrix_ConvertToRawBits(buf.data(), sixteen.get(), 12, 24, 0, 0, 0, FALSE));
  EXPECT_FALSE(Kestrix_ConvertToRawBits(buf.data(), eight.get(), 4, 4, 0, 0, 0, FALSE));
  for (size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf.data()[i], 0xAB);
}

TEST(ConvertToRawBits, TopDownWritesTheTopRowFirst) {
  Bitmap dib = pattern(3, 4, 8);
  // The pitch equals the three-byte line, so the four rows lie back to back with no padding.
  std::vector<BYTE> out(4 * 3);
  ASSERT_TRUE(Kestrix_ConvertToRawBits(out.data(), dib.get(), 3, 8, 0, 0, 0, TRUE));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(std::memcmp(out.data() + 3 * i, Kestrix_GetScanLine(dib.get(), 3 - i), 3), 0) << i;
  }
  ASSERT_TRUE(Kestrix_ConvertToRawBits(out.data(), dib.get(), 3, 8, 0, 0, 0, FALSE));
  EXPECT_EQ(std::memcmp(out.data(), Kestrix_GetScanLine(dib.get(), 0), 3), 0);
}

// Joins two bytes with the low one first. The vector must hold at least two.
WORD firstWord(const std::vector<BYTE> &out) { return WORD(out[0] | out[1] << 8); }

TEST(ConvertToRawBits, SixteenBitLayoutFollowsTheMasks) {
  // 5-5-5 white and (1, 1, 1); 5-6-5 white and (1, 2, 1) hold the same colours.
  const WORD px555[2] = {0x7FFF, 0x0421};
  const WORD px565[2] = {0xFFFF, 0x0841};
  Bitmap from555(Kestrix_Allocate(2, 1, 16, KX16BIT_555_RED_MASK, KX16BIT_555_GREEN_MASK,
                                  KX16BIT_555_BLUE_MASK));
  Bitmap from565(Kestrix_Allocate(2, 1, 16, KX16BIT_565_RED_MASK, KX16BIT_565_GREEN_MASK,
                                  KX16BIT_565_BLUE_MASK));
  std::memcpy(Kestrix_GetBits(from555.get()), px555, 4);
  std::memcpy(Kestrix_GetBits(from565.get()), px565, 4);
  // Each case names a source, the requested target masks and the words expected. Source layout
  // comes from the bitmap's own masks, so equal layouts must pass through unchanged.
  struct Case {
    const char *what;
    KXBITMAP *dib;
    unsigned r, g, b;
    const WORD *expected;
  } cases[] = {
      {"555 to 565", from555.get(), KX16BIT_565_RED_MASK, KX16BIT_565_GREEN_MASK,
       KX16BIT_565_BLUE_MASK, px565},
      {"555 to 555 is copied", from555.get(), KX16BIT_555_RED_MASK, KX16BIT_555_GREEN_MASK,
       KX16BIT_555_BLUE_MASK, px555},
      {"565 to 555", from565.get(), KX16BIT_555_RED_MASK, KX16BIT_555_GREEN_MASK,
       KX16BIT_555_BLUE_MASK, px555},
      {"565 to 565 is copied", from565.get(), KX16BIT_565_RED_MASK, KX16BIT_565_GREEN_MASK,
       KX16BIT_565_BLUE_MASK, px565},
      {"other masks mean 565", from565.get(), 0, 0, 0, px565},
  };
  for (const Case &c : cases) {
    WORD out[2] = {0, 0};
    ASSERT_TRUE(Kestrix_ConvertToRawBits(reinterpret_cast<BYTE *>(out), c.dib, 4, 16, c.r, c.g,
                                         c.b, FALSE))
        << c.what;
    EXPECT_EQ(out[0], c.expected[0]) << c.what;
    EXPECT_EQ(out[1], c.expected[1]) << c.what;
  }
  // Other depths pick the 16-bit layout the same way.
  Bitmap rgb(Kestrix_Allocate(1, 1, 24, 0, 0, 0));
  std::memset(Kestrix_GetBits(rgb.get()), 0xFF, 3);
  std::vector<BYTE> out(4);
  ASSERT_TRUE(Kestrix_ConvertToRawBits(out.data(), rgb.get(), 4, 16, KX16BIT_555_RED_MASK,
                                       KX16BIT_555_GREEN_MASK, KX16BIT_555_BLUE_MASK, FALSE));
  EXPECT_EQ(firstWord(out), 0x7FFF);
  ASSERT_TRUE(Kestrix_ConvertToRawBits(out.data(), rgb.get(), 4, 16, 0, 0, 0, FALSE));
  EXPECT_EQ(firstWord(out), 0xFFFF);
}

TEST(ConvertToRawBits, ConvertsBetweenDepths) {
  // 8-bit palette image: index 1 is a colour.
  Bitmap pal(Kestrix_Allocate(2, 1, 8, 0, 0, 0));
  // Entry 1 is set as blue 10, green 20, red 30. Entry 200 keeps the default grey, so the second
  // pixel expands to 200, 200, 200. The 32-bit output gets an alpha of 255 for both.
  Kestrix_GetPalette(pal.get())[1] = {10, 20, 30, 0};
  Kestrix_GetBits(pal.get())[0] = 1;
  Kestrix_GetBits(pal.get())[1] = 200;
  std::vector<BYTE> out(8, 0xEE);
  ASSERT_TRUE(Kestrix_ConvertToRawBits(out.data(), pal.get(), 8, 32, 0, 0, 0, FALSE));
  EXPECT_EQ(out, (std::vector<BYTE>{10, 20, 30, 255, 200, 200, 200, 255}));

  // 1-bit to 8: set bits become 255.
  Bitmap mono(Kestrix_Allocate(3, 1, 1, 0, 0, 0));
  RGBQUAD *mp = Kestrix_GetPalette(mono.get());
  mp[1] = {255, 255, 255, 0};
  Kestrix_GetBits(mono.get())[0] = 0xA0;  // 1, 0, 1
  // Only three bytes belong to the row, so the fourth must still hold 0xEE afterwards.
  out.assign(4, 0xEE);
  ASSERT_TRUE(Kestrix_ConvertToRawBits(out.data(), mono.get(), 4, 8, 0, 0, 0, FALSE));
  EXPECT_EQ(out, (std::vector<BYTE>{255, 0, 255, 0xEE}));

  // 32 to 24 drops alpha; 24 to 8 gives the luminance (pure red: 54).
  Bitmap rgba(Kestrix_Allocate(1, 1, 32, 0, 0, 0));
  // Stored as blue, green, red, alpha. The alpha of 9 must not reach the 24-bit output.
  const BYTE red[4] = {0, 0, 255, 9};
  std::memcpy(Kestrix_GetBits(rgba.get()), red, 4);
  out.assign(4, 0xEE);
  ASSERT_TRUE(Kestrix_ConvertToRawBits(out.data(), rgba.get(), 4, 24, 0, 0, 0, FALSE));
  EXPECT_EQ(out, (std::vector<BYTE>{0, 0, 255, 0xEE}));
  // The source is still the 32-bit bitmap. 54 is about 0.21 of 255; a red weight of 0.299 would
  // give 76 instead.
  ASSERT_TRUE(Kestrix_ConvertToRawBits(out.data(), rgba.get(), 4, 8, 0, 0, 0, FALSE));
  EXPECT_EQ(out[0], 54);
}

TEST(ConvertToRawBits, OtherTypesCopyAtTheirOwnDepthOnly) {
  Bitmap f(Kestrix_AllocateT(KXT_RGBF, 3, 2, 0, 0, 0, 0));
  kxtest::fillPattern(f.get(), 2);
  // Three pixels of three 4-byte floats make 36 bytes, which is 96 bits per pixel. The pitch of 37
  // leaves one padding byte between the rows, and the guarded span is 37 + 36 = 73 bytes.
  const unsigned line = 3 * 12, pitch = line + 1;
  GuardedBuffer out(spanOf(2, pitch, line));
  ASSERT_TRUE(Kestrix_ConvertToRawBits(out.data(), f.get(), pitch, 96, 0, 0, 0, TRUE));
  EXPECT_EQ(std::memcmp(out.data(), Kestrix_GetScanLine(f.get(), 1), line), 0);
  EXPECT_EQ(std::memcmp(out.data() + pitch, Kestrix_GetScanLine(f.get(), 0), line), 0);
  EXPECT_FALSE(Kestrix_ConvertToRawBits(out.data(), f.get(), pitch, 24, 0, 0, 0, TRUE));

  // 16- and 32-bit samples are not 5-5-5 words or colour bytes: whatever the
  // masks, they are copied, and no depth conversion reads them.
  Bitmap u16(Kestrix_AllocateT(KXT_UINT16, 2, 1, 0, 0, 0, 0));
  // The same words as in the 5-5-5 test: if they were taken for colours, a 5-6-5 target would turn
  // them into 0xFFFF and 0x0841.
  const WORD samples[2] = {0x7FFF, 0x0421};
  std::memcpy(Kestrix_GetBits(u16.get()), samples, sizeof(samples));
  // Zero masks and 5-6-5 masks both ask for 5-6-5 on ordinary 16-bit bitmaps, so either would
  // expose an unwanted conversion.
  for (unsigned r : {0u, unsigned(KX16BIT_565_RED_MASK)}) {
    WORD copy[2] = {0, 0};
    ASSERT_TRUE(Kestrix_ConvertToRawBits(reinterpret_cast<BYTE *>(copy), u16.get(), 4, 16, r,
                                         KX16BIT_565_GREEN_MASK, KX16BIT_565_BLUE_MASK, FALSE));
    EXPECT_EQ(copy[0], 0x7FFF);
    EXPECT_EQ(copy[1], 0x0421);
  }
  Bitmap floats(Kestrix_AllocateT(KXT_FLOAT, 2, 1, 0, 0, 0, 0));
  std::vector<BYTE> bytes(8);
  // A float sample is as wide as a 32-bit colour pixel, and a pitch of 6 fits two 24-bit pixels,
  // so the image type has to cause the refusal.
  EXPECT_FALSE(Kestrix_ConvertToRawBits(bytes.data(), floats.get(), 6, 24, 0, 0, 0, FALSE));
  EXPECT_FALSE(Kestrix_ConvertToRawBits(bytes.data(), u16.get(), 8, 32, 0, 0, 0, FALSE));
}

}  // namespace
