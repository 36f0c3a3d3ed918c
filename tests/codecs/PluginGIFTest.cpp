/*
 * Checks the GIF codec from three sides: round trips through its own encoder and decoder, streams
 * assembled by hand to reach code sequences an encoder would not write, and real files compared
 * with other decoders. Frames come from a seeded generator, pass through memory streams and are
 * compared by palette index or as RGBA. Animation settings travel as metadata tags, which the
 * tests set before saving and read back after loading. The document tests work on files in scratch
 * directories instead. Comparisons that need an outside tool are skipped when it is absent.
 */
#include "support/Rgba.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using kxtest::Bitmap;
using kxtest::Memory;
using kxtest::MessageLog;

namespace {

// These are full paths because their presence is tested with fileExists rather than by a search
// for the tool.
const char kPython[] = "/usr/bin/python3";
const char kConvert[] = "/usr/bin/convert";

// Closing through the deleter drops the result, so a test that must know whether the document was
// written releases the pointer and closes it by hand.
struct DocCloser {
  void operator()(KXMULTIBITMAP *m) const { Kestrix_CloseMultiBitmap(m, 0); }
};
using Document = std::unique_ptr<KXMULTIBITMAP, DocCloser>;

// Needs both the interpreter and the PIL module, so it tries the import instead of only looking
// for the binary.
bool havePil() {
  return kxtest::fileExists(kPython) &&
         kxtest::run(std::string(kPython) + " -c 'import PIL' 2>/dev/null") == 0;
}

// Returns a copy, so the bytes outlive the stream; saveGif destroys its stream as it returns.
std::vector<BYTE> bytesOf(KXMEMORY *mem) {
  BYTE *data = nullptr;
  DWORD size = 0;
  Kestrix_AcquireMemory(mem, &data, &size);
  return std::vector<BYTE>(data, data + size);
}

std::vector<BYTE> saveGif(KXBITMAP *dib) {
  Memory mem(Kestrix_OpenMemory(nullptr, 0));
  EXPECT_TRUE(Kestrix_SaveToMemory(KXF_GIF, dib, mem.get(), 0));
  return bytesOf(mem.get());
}

// Takes the bytes by value, so the buffer under the memory stream is its own and lives until
// decoding is over.
Bitmap loadGif(std::vector<BYTE> bytes, int flags = 0) {
  Memory mem(Kestrix_OpenMemory(bytes.data(), DWORD(bytes.size())));
  return Bitmap(Kestrix_LoadFromMemory(KXF_GIF, mem.get(), flags));
}

// Leaves value untouched when the tag is missing or shorter than T, so callers preset it with
// something the check would notice. A longer tag is accepted and its first sizeof(T) bytes are
// used.
template <typename T>
bool tag(KXBITMAP *dib, KESTRIX_MDMODEL model, const char *key, T &value) {
  KXTAG *t = nullptr;
  if (!Kestrix_GetMetadata(model, dib, key, &t) || Kestrix_GetTagLength(t) < sizeof(T)) return false;
  std::memcpy(&value, Kestrix_GetTagValue(t), sizeof(T));
  return true;
}

// The count is in elements and the length in bytes: four palette entries pass 4 and 16. The local
// tag is deleted here, so callers have nothing to free.
void setTag(KXBITMAP *dib, const char *key, WORD id, WORD type, const void *value, DWORD count,
            DWORD length, KESTRIX_MDMODEL model = KXMD_ANIMATION) {
  KXTAG *t = Kestrix_CreateTag();
  Kestrix_SetTagKey(t, key);
  Kestrix_SetTagID(t, id);
  Kestrix_SetTagType(t, type);
  Kestrix_SetTagCount(t, count);
  Kestrix_SetTagLength(t, length);
  Kestrix_SetTagValue(t, value);
  Kestrix_SetMetadata(model, dib, key, t);
  Kestrix_DeleteTag(t);
}

// The same arguments give the same frame, so a failure can be repeated. The depth must be at most
// 8, since the palette is filled for 1 << bpp entries.
Bitmap randomFrame(int width, int height, int bpp, unsigned seed) {
  Bitmap dib(Kestrix_Allocate(width, height, bpp, 0, 0, 0));
  RGBQUAD *palette = Kestrix_GetPalette(dib.get());
  for (int i = 0; i < (1 << bpp); ++i)
    palette[i] = RGBQUAD{BYTE(i * 7 + seed), BYTE(i * 13), BYTE(255 - i), 0};
  unsigned state = seed;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Unsigned arithmetic wraps by definition, which keeps the sequence the same everywhere. The
      // top four bits then choose: 6 of the 16 values take the pattern, the rest take noise.
      state = state * 1103515245u + 12345u;
      // Runs and noise, so the coder meets both long strings and a full table.
      BYTE v = (state >> 28) < 6 ? BYTE((x / 5 + y) & 0xFF) : BYTE(state >> 16);
      // Keeps the index inside the palette; at 4 bpp a noise byte of 0xA7 becomes 7.
      v = BYTE(v & ((1 << bpp) - 1));
      Kestrix_SetPixelIndex(dib.get(), unsigned(x), unsigned(y), &v);
    }
  return dib;
}

// ---- GIF bytes built in the test --------------------------------------------------

// Codes packed at the width a decoder reads them with.
class CodeStream {
 public:
  // With a minimum of 2 the clear code is 4, the end code is 5, the first free entry is 6 and
  // codes start 3 bits wide.
  explicit CodeStream(int minimum) : minimum_(minimum) { reset(); }
  int clear() const { return 1 << minimum_; }
  int end() const { return clear() + 1; }
  // Packs codes lowest bit first and follows the table growth of a decoder to know the next width.
  // With a minimum of 2, three literals after a clear move next_ from 6 to 8, which no longer fits
  // 3 bits, so the fourth code is written with 4.
  void put(int code) {
    acc_ |= uint64_t(code) << bits_;
    bits_ += size_;
    // At most 7 bits stay behind in acc_, so the next code of up to 12 bits always has room.
    while (bits_ >= 8) {
      bytes_.push_back(BYTE(acc_));
      acc_ >>= 8;
      bits_ -= 8;
    }
    // The clear code itself has already gone out at the old width; the narrow width starts with
    // the code after it.
    if (code == clear()) {
      reset();
    } else if (code != end()) {
      // The first code after a clear adds no entry, because an entry is the previous string plus
      // one pixel and there is no previous string yet.
      if (previous_ && next_ < 4096) {
        ++next_;
        // The width grows when next_ reaches a power of two. The test against 4096 keeps it at 12
        // bits once the table is full.
        if (next_ < 4096 && (next_ & ((1 << size_) - 1)) == 0) ++size_;
      }
      previous_ = true;
    }
  }
  // Pads the last partial byte with zero bits. Call it once, after the last put, because it does
  // not clear the bits it flushes.
  std::vector<BYTE> finish() {
    if (bits_) bytes_.push_back(BYTE(acc_));
    return bytes_;
  }

 private:
  // Leaves acc_ and bits_ alone: a clear restarts the table, but the bit stream runs on without
  // alignment.
  void reset() {
    next_ = end() + 1;
    size_ = minimum_ + 1;
    previous_ = false;
  }
  int minimum_, next_ = 0, size_ = 0;
  bool previous_ = false;
  uint64_t acc_ = 0;
  int bits_ = 0;
  std::vector<BYTE> bytes_;
};

// One 8-bit frame of width x height with a grey global table and the given LZW bytes.
std::vector<BYTE> gifWith(int width, int height, int minimum, const std::vector<BYTE> &lzw) {
  // The flag byte 0xF7 announces a global table, and its low three bits of 7 give 2^(7+1) = 256
  // entries. Sizes are written low byte first.
  std::vector<BYTE> g = {'G', 'I', 'F', '8', '9', 'a', BYTE(width), BYTE(width >> 8), BYTE(height),
                         BYTE(height >> 8), 0xF7, 0, 0};
  for (int i = 0; i < 256; ++i) g.insert(g.end(), {BYTE(i), BYTE(i), BYTE(i)});
  // The image descriptor places the frame at 0,0 over the whole screen, not interlaced and without
  // a local table. The minimum code size follows it directly.
  g.insert(g.end(), {0x2C, 0, 0, 0, 0, BYTE(width), BYTE(width >> 8), BYTE(height), BYTE(height >> 8), 0,
                     BYTE(minimum)});
  // Image data is cut into sub-blocks with a one-byte length, so 600 bytes are written as 255, 255
  // and 90.
  for (size_t i = 0; i < lzw.size(); i += 255) {
    size_t n = std::min<size_t>(255, lzw.size() - i);
    g.push_back(BYTE(n));
    g.insert(g.end(), lzw.begin() + long(i), lzw.begin() + long(i + n));
  }
  // The empty sub-block ends the image data and 0x3B is the trailer that ends the file.
  g.insert(g.end(), {0, 0x3B});
  return g;
}

BYTE pixel(KXBITMAP *dib, unsigned x, unsigned yFromTop) {
  BYTE v = 0;
  Kestrix_GetPixelIndex(dib, x, Kestrix_GetHeight(dib) - 1 - yFromTop, &v);
  return v;
}

// ---- Round trips ------------------------------------------------------------------

struct Shape {
  // The depth is 1, 4 or 8, the ones the encoder accepts.
  int width, height, bpp;
  bool interlaced;
};
class GifRoundTrip : public ::testing::TestWithParam<Shape> {};

// Every index comes back, here and through an independent decoder.
TEST_P(GifRoundTrip, PixelsSurviveOurCoderAndPillowReadsThem) {
  const Shape s = GetParam();
  // The seed depends on the shape, so the cases do not share one pixel sequence.
  Bitmap dib = randomFrame(s.width, s.height, s.bpp, unsigned(s.width * 31 + s.bpp));
  BYTE one = s.interlaced ? 1 : 0;
  setTag(dib.get(), "Interlaced", 0x1004, KXDT_BYTE, &one, 1, 1);
  std::vector<BYTE> file = saveGif(dib.get());
  Bitmap back = loadGif(file);
  ASSERT_TRUE(back);
  ASSERT_EQ(Kestrix_GetBPP(back.get()), unsigned(s.bpp));
  // Asserting inside the loops stops at the first wrong pixel instead of reporting thousands.
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x)
      ASSERT_EQ(pixel(back.get(), x, y), pixel(dib.get(), x, y)) << x << "," << y;
  // The skip comes after our own round trip, so that half is checked on machines without Pillow
  // too.
  if (!havePil()) GTEST_SKIP() << "no Pillow to read the file";
  kxtest::ScratchProcessDir dir("gif-roundtrip");
  std::string path = dir.path() + "/out.gif";
  kxtest::writeFile(path, file);
  kxtest::Rgba theirs;
  ASSERT_TRUE(kxtest::pilRgba(path, &theirs));
  // Pillow's reading is compared with the source frame and not with our reloaded one, so a mistake
  // made alike by our encoder and decoder still shows.
  kxtest::Rgba ours = kxtest::toRgba(dib.get());
  EXPECT_EQ(kxtest::firstDifference(ours, theirs), "");
}

// The odd widths end a scan line inside a byte at 1 and 4 bpp. The interlaced frames of 3 rows
// leave the second pass, which starts at row 4, with nothing to carry.
INSTANTIATE_TEST_SUITE_P(Shapes, GifRoundTrip,
                         ::testing::Values(Shape{1, 1, 1, false}, Shape{13, 7, 1, false},
                                           Shape{33, 3, 4, true}, Shape{5, 3, 8, true},
                                           Shape{640, 480, 8, false}, Shape{301, 211, 8, true},
                                           Shape{1000, 3, 4, false}));

// A full table that goes on without a clear code keeps decoding with the
// table as it is, as other decoders do.
TEST(GifDecoder, DeferredClearKeepsDecoding) {
  CodeStream codes(8);
  codes.put(codes.clear());
  const int pixels = 6000;  // far past the 3838 codes that fill the table
  // Literals alone make the expected pixel i known without a table. The free entries run from 258
  // to 4095, which is where the 3838 comes from; after that the stream stays at 12 bits.
  for (int i = 0; i < pixels; ++i) codes.put((i * 7) & 0xFF);
  codes.put(codes.end());
  std::vector<BYTE> file = gifWith(pixels / 10, 10, 8, codes.finish());
  MessageLog log;
  Bitmap dib = loadGif(file);
  ASSERT_TRUE(dib);
  EXPECT_TRUE(log.entries().empty());
  // The frame is 600 pixels wide, so pixel 605 is column 5 of row 1.
  for (int i = 0; i < pixels; ++i)
    ASSERT_EQ(pixel(dib.get(), unsigned(i % 600), unsigned(i / 600)), BYTE((i * 7) & 0xFF)) << i;
}

struct Corruption {
  const char *name;
  std::vector<int> codes;  // after a clear, minimum code size 2
  // How many pixels of index 3 precede the code that stops the decoder.
  int decodedPixels;
};
class GifCorruptCodes : public ::testing::TestWithParam<Corruption> {};

// Codes the table cannot serve stop decoding with one message; what came
// before stays, the rest of the frame is blank.
TEST_P(GifCorruptCodes, StopWithOneMessage) {
  // The streams carry no end code, since decoding is expected to stop before it would be read.
  const Corruption &c = GetParam();
  CodeStream codes(2);
  codes.put(codes.clear());
  for (int code : c.codes) codes.put(code);
  std::vector<BYTE> file = gifWith(8, 1, 2, codes.finish());
  MessageLog log;
  Bitmap dib = loadGif(file);
  ASSERT_TRUE(dib);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_TRUE(log.contains("Corrupt LZW data"));
  // Valid pixels are 3 in these streams and blank ones are 0, so the place where decoding stopped
  // can be read from the row.
  for (int x = 0; x < 8; ++x) EXPECT_EQ(pixel(dib.get(), x, 0), x < c.decodedPixels ? 3 : 0) << x;
}

// Code 6 is the first free entry and can only be built from a previous code, which is lacking at
// the start and again after the clear code 4. Four 3s define entries 6 to 8; a decoder could still
// build 9 from the previous string, but 10 lies beyond that.
INSTANTIATE_TEST_SUITE_P(Cases, GifCorruptCodes,
                         ::testing::Values(Corruption{"NextCodeWithoutPrevious", {6}, 0},
                                           Corruption{"CodePastTheTable", {3, 3, 3, 3, 10}, 4},
                                           Corruption{"TableCodeAfterClear", {3, 4, 6}, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// Codes start one bit wider than the minimum, so 12 would mean 13-bit codes, past the 12-bit limit
// of GIF. The load still yields a frame, but with a message.
TEST(GifDecoder, MinimumCodeSizeAboveElevenLeavesTheFrameBlank) {
  MessageLog log;
  Bitmap dib = loadGif(gifWith(4, 2, 12, {0xFF, 0xFF, 0xFF}));
  ASSERT_TRUE(dib);
  EXPECT_EQ(log.entries().size(), 1u);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(pixel(dib.get(), x, 1), 0);
}

// Unlike damaged pixel data, a frame without area gives no bitmap at all.
TEST(GifDecoder, ZeroSizeFrameFailsWithOneMessage) {
  CodeStream codes(2);
  codes.put(codes.clear());
  codes.put(codes.end());
  std::vector<BYTE> file = gifWith(0, 5, 2, codes.finish());
  MessageLog log;
  EXPECT_FALSE(loadGif(file));
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_TRUE(log.contains("zero width or height"));
}

struct Truncation {
  size_t keep;
  const char *message;
};

TEST(GifDecoder, TruncatedFilesFailAtOpenWithOneMessage) {
  Bitmap dib = randomFrame(9, 9, 4, 5);
  std::vector<BYTE> file = saveGif(dib.get());
  // Tries each proper prefix, from the empty file to the one that lacks just the trailer byte.
  for (size_t keep = 0; keep + 1 < file.size(); ++keep) {
    std::vector<BYTE> cut(file.begin(), file.begin() + long(keep));
    MessageLog log;
    EXPECT_FALSE(loadGif(cut)) << keep;
    EXPECT_EQ(log.entries().size(), 1u) << keep;
  }
}

// ---- Depth and palettes ------------------------------------------------------------

TEST(GifDecoder, DepthFollowsTheColourTable) {
  Bitmap four = randomFrame(6, 4, 4, 9);
  RGBQUAD global[4] = {{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}, {10, 11, 12, 0}};
  setTag(four.get(), "GlobalPalette", 0x0003, KXDT_PALETTE, global, 4, 16);
  // Makes the frame rely on the global table, so the depth after loading follows from those four
  // entries.
  BYTE yes = 1;
  setTag(four.get(), "NoLocalPalette", 0x1003, KXDT_BYTE, &yes, 1, 1);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) {
      // Keeps the indices to 0..3, the entries that the small table has.
      BYTE v = BYTE((x + y) & 3);
      Kestrix_SetPixelIndex(four.get(), x, y, &v);
    }
  // Gives the frame's own palette the same first four colours as the global table.
  std::copy(global, global + 4, Kestrix_GetPalette(four.get()));
  std::vector<BYTE> file = saveGif(four.get());
  // The top bit of 0xF1 says a global table is present and its low bits of 1 give 2^(1+1) = 4
  // entries.
  EXPECT_EQ(file[10], 0xF1);  // a 4-entry global table

  Bitmap native = loadGif(file);
  ASSERT_TRUE(native);
  // There is no 2 bpp bitmap here, so a four-entry table loads at the next depth, 4.
  EXPECT_EQ(Kestrix_GetBPP(native.get()), 4u);
  Bitmap wide = loadGif(file, GIF_LOAD_AS_8BIT);
  ASSERT_TRUE(wide);
  EXPECT_EQ(Kestrix_GetBPP(wide.get()), 8u);
  const RGBQUAD *palette = Kestrix_GetPalette(wide.get());
  EXPECT_EQ(palette[3].rgbRed, 12);
  EXPECT_EQ(palette[200].rgbRed, 200);  // past the table: the grey ramp
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(pixel(wide.get(), x, y), pixel(four.get(), x, y));
}

TEST(GifEncoder, GlobalPaletteIsCutToAPowerOfTwo) {
  Bitmap dib = randomFrame(4, 4, 8, 3);
  // Five entries are no valid GIF table size. The encoder goes down to 4 rather than up to 8, so
  // the fifth colour is dropped and the reloaded tag counts 4.
  RGBQUAD five[5] = {};
  setTag(dib.get(), "GlobalPalette", 0x0003, KXDT_PALETTE, five, 5, 20);
  std::vector<BYTE> file = saveGif(dib.get());
  EXPECT_EQ(file[10], 0xF1);
  Bitmap back = loadGif(file);
  KXTAG *t = nullptr;
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_ANIMATION, back.get(), "GlobalPalette", &t));
  EXPECT_EQ(Kestrix_GetTagCount(t), 4u);
}

// ---- Animation metadata ------------------------------------------------------------

std::vector<BYTE> netscapeBlock(const std::vector<BYTE> &file) {
  static const char id[] = "NETSCAPE2.0";
  auto at = std::search(file.begin(), file.end(), id, id + 11);
  if (at == file.end()) return {};
  // Behind the 11-byte identifier come the sub-block size, which is 3, an id byte, and the loop
  // count with its low byte first.
  return std::vector<BYTE>(at + 11, at + 15);
}

// The Loop tag counts plays, with 0 for endless, while the file counts the repeats after the first
// play: 3 plays are stored as 2 and load as 3.
struct LoopCase {
  bool present;
  DWORD loop;
  int written;  // loop count in the file, -1: no application extension
  DWORD loaded;
};
class GifLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(GifLoop, PlaysAndLoopCountsMapBothWays) {
  const LoopCase c = GetParam();
  Bitmap dib = randomFrame(3, 3, 1, 1);
  if (c.present) setTag(dib.get(), "Loop", 0x0004, KXDT_LONG, &c.loop, 1, 4);
  std::vector<BYTE> file = saveGif(dib.get());
  std::vector<BYTE> block = netscapeBlock(file);
  if (c.written < 0) {
    EXPECT_TRUE(block.empty());
  } else {
    ASSERT_EQ(block.size(), 4u);
    EXPECT_EQ(block[0], 3);
    EXPECT_EQ(block[2] | (block[3] << 8), c.written);
  }
  Bitmap back = loadGif(file);
  // The value 99 is not expected by any case, so it cannot pass for a loaded count.
  DWORD loop = 99;
  ASSERT_TRUE(tag(back.get(), KXMD_ANIMATION, "Loop", loop));
  EXPECT_EQ(loop, c.loaded);
}

// Without a tag the animation loops forever. One play needs no extension, and its absence loads as
// 1. A count of 70000 does not fit 16 bits, so 65535 is stored, which loads as 65536 plays.
INSTANTIATE_TEST_SUITE_P(Values, GifLoop,
                         ::testing::Values(LoopCase{false, 0, 0, 0}, LoopCase{true, 0, 0, 0},
                                           LoopCase{true, 1, -1, 1}, LoopCase{true, 3, 2, 3},
                                           LoopCase{true, 70000, 65535, 65536}));

TEST(GifEncoder, FrameWithoutMetadataGetsDefaultTimingAndDisposal) {
  Bitmap dib = randomFrame(3, 2, 4, 2);
  std::vector<BYTE> file = saveGif(dib.get());
  static const BYTE gce[] = {0x21, 0xF9, 0x04};
  auto at = std::search(file.begin(), file.end(), gce, gce + 3);
  ASSERT_NE(at, file.end());
  // Bits 2 to 4 of the flag byte hold the disposal method; 2 restores the background.
  EXPECT_EQ((at[3] >> 2) & 7, 2);
  // The file counts hundredths of a second, so 10 here is the 100 ms expected from the FrameTime
  // tag below.
  EXPECT_EQ(at[4] | (at[5] << 8), 10);
  Bitmap back = loadGif(file);
  DWORD time = 0;
  BYTE disposal = 0;
  ASSERT_TRUE(tag(back.get(), KXMD_ANIMATION, "FrameTime", time));
  ASSERT_TRUE(tag(back.get(), KXMD_ANIMATION, "DisposalMethod", disposal));
  EXPECT_EQ(time, 100u);
  EXPECT_EQ(disposal, 2);
}

TEST(GifEncoder, TransparencyTimingAndPlacementRoundTrip) {
  Bitmap dib = randomFrame(5, 4, 8, 4);
  Kestrix_SetTransparentIndex(dib.get(), 7);
  WORD left = 3, top = 9;
  // A multiple of 10 ms, because the file stores hundredths of a second: 370 becomes 37 and comes
  // back whole.
  DWORD time = 370;
  BYTE disposal = 3;
  setTag(dib.get(), "FrameLeft", 0x1001, KXDT_SHORT, &left, 1, 2);
  setTag(dib.get(), "FrameTop", 0x1002, KXDT_SHORT, &top, 1, 2);
  setTag(dib.get(), "FrameTime", 0x1005, KXDT_LONG, &time, 1, 4);
  setTag(dib.get(), "DisposalMethod", 0x1006, KXDT_BYTE, &disposal, 1, 1);
  Bitmap back = loadGif(saveGif(dib.get()));
  ASSERT_TRUE(back);
  EXPECT_EQ(Kestrix_GetTransparentIndex(back.get()), 7);
  // The results start at zero and none of the expected values is zero, so a tag that fails to load
  // fails its check.
  WORD l = 0, t = 0;
  DWORD ft = 0;
  BYTE d = 0;
  tag(back.get(), KXMD_ANIMATION, "FrameLeft", l);
  tag(back.get(), KXMD_ANIMATION, "FrameTop", t);
  tag(back.get(), KXMD_ANIMATION, "FrameTime", ft);
  tag(back.get(), KXMD_ANIMATION, "DisposalMethod", d);
  EXPECT_EQ(l, 3);
  EXPECT_EQ(t, 9);
  EXPECT_EQ(ft, 370u);
  EXPECT_EQ(d, 3);
}

// A comment is written whole whether or not its value ends in a NUL; an empty
// one writes nothing.
TEST(GifEncoder, CommentsAreWrittenWhole) {
  Bitmap dib = randomFrame(3, 3, 1, 6);
  // Length 13 covers just the letters. The loaded tag has length 14, as the decoder adds the
  // terminator.
  setTag(dib.get(), "Comment0", 1, KXDT_ASCII, "no terminator", 13, 13, KXMD_COMMENTS);
  setTag(dib.get(), "Comment1", 1, KXDT_ASCII, "with one", 9, 9, KXMD_COMMENTS);
  // The value is a lone NUL, so no comment is written. Three of the four come back, and the long
  // text moves up from Comment3 to Comment2.
  setTag(dib.get(), "Comment2", 1, KXDT_ASCII, "", 1, 1, KXMD_COMMENTS);
  // At 603 characters the comment needs three sub-blocks of 255, 255 and 93 bytes; the different
  // ending shows that the last one arrived.
  std::string long_text(600, 'x');
  long_text += "end";
  setTag(dib.get(), "Comment3", 1, KXDT_ASCII, long_text.c_str(), DWORD(long_text.size() + 1),
         DWORD(long_text.size() + 1), KXMD_COMMENTS);
  Bitmap back = loadGif(saveGif(dib.get()));
  ASSERT_TRUE(back);
  EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_COMMENTS, back.get()), 3u);
  KXTAG *t = nullptr;
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_COMMENTS, back.get(), "Comment0", &t));
  EXPECT_STREQ(static_cast<const char *>(Kestrix_GetTagValue(t)), "no terminator");
  EXPECT_EQ(Kestrix_GetTagLength(t), 14u);
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_COMMENTS, back.get(), "Comment1", &t));
  EXPECT_STREQ(static_cast<const char *>(Kestrix_GetTagValue(t)), "with one");
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_COMMENTS, back.get(), "Comment2", &t));
  EXPECT_EQ(std::string(static_cast<const char *>(Kestrix_GetTagValue(t))), long_text);
}

// The failed save and the depth query have to agree: 24 bpp is refused by both.
TEST(GifEncoder, RefusesWhatGifCannotHold) {
  MessageLog log;
  Bitmap rgb(Kestrix_Allocate(4, 4, 24, 0xFF0000, 0xFF00, 0xFF));
  Memory mem(Kestrix_OpenMemory(nullptr, 0));
  EXPECT_FALSE(Kestrix_SaveToMemory(KXF_GIF, rgb.get(), mem.get(), 0));
  EXPECT_TRUE(log.contains("Only 1, 4, or 8 bpp images supported"));
  EXPECT_FALSE(Kestrix_KXFSupportsExportBPP(KXF_GIF, 24));
  EXPECT_TRUE(Kestrix_KXFSupportsExportBPP(KXF_GIF, 4));
}

// A stream that takes only so many bytes: every failed write is a failed save.
struct Limited {
  // Bytes that may still be written; it shrinks with each accepted write.
  size_t room;
  std::vector<BYTE> bytes;
};
// A write that does not fit takes nothing and returns 0, but leaves room as it was. A later,
// smaller write can still succeed, so the encoder has to notice the failure when it happens.
unsigned limitedWrite(void *buffer, unsigned size, unsigned count, void *handle) {
  Limited *l = static_cast<Limited *>(handle);
  size_t n = size_t(size) * count;
  if (n > l->room) return 0;
  l->room -= n;
  l->bytes.insert(l->bytes.end(), static_cast<BYTE *>(buffer), static_cast<BYTE *>(buffer) + n);
  return count;
}
// Reading gives nothing and seeking fails, which leaves writing and asking for the position.
unsigned noRead(void *, unsigned, unsigned, void *) { return 0; }
int noSeek(void *, long, int) { return -1; }
long tellLimited(void *handle) { return long(static_cast<Limited *>(handle)->bytes.size()); }

TEST(GifEncoder, FailedWritesFailTheSave) {
  Bitmap dib = randomFrame(40, 40, 8, 8);
  const size_t full = saveGif(dib.get()).size();
  KestrixIO io = {noRead, limitedWrite, noSeek, tellLimited};
  // The limits hit different stages: 3 bytes cannot hold even the six-byte signature, while full -
  // 3 fails only in the last bytes of the file.
  for (size_t room : {size_t(0), size_t(3), size_t(20), full / 2, full - 3}) {
    Limited sink{room, {}};
    MessageLog log;
    EXPECT_FALSE(Kestrix_SaveToHandle(KXF_GIF, dib.get(), &io, &sink, 0)) << room;
    EXPECT_EQ(log.entries().size(), 1u) << room;
  }
}

// ---- Documents ----------------------------------------------------------------------

// Frames that use the global table keep their colours, and the loop count and
// logical screen survive, when the first frame of a document is deleted or moved.
TEST(GifDocument, FirstFrameEditsKeepColoursLoopAndScreen) {
  kxtest::ScratchProcessDir dir("gif-doc");
  std::string path = dir.path() + "/anim.gif";
  RGBQUAD global[16];
  for (int i = 0; i < 16; ++i) global[i] = RGBQUAD{BYTE(i * 16), BYTE(i * 3), BYTE(250 - i), 0};
  {
    Document doc(Kestrix_OpenMultiBitmap(KXF_GIF, path.c_str(), TRUE, FALSE, TRUE, 0));
    // The widths 8, 9 and 10 tell the pages apart after they are moved.
    for (int k = 0; k < 3; ++k) {
      Bitmap frame = randomFrame(8 + k, 6, 4, unsigned(k));
      std::copy(global, global + 16, Kestrix_GetPalette(frame.get()));
      BYTE yes = 1;
      setTag(frame.get(), "NoLocalPalette", 0x1003, KXDT_BYTE, &yes, 1, 1);
      // Only the first page carries the settings of the whole document. Deleting that page later
      // is what puts them at risk.
      if (k == 0) {
        WORD w = 40, h = 30;
        DWORD loop = 4;
        setTag(frame.get(), "GlobalPalette", 0x0003, KXDT_PALETTE, global, 16, 64);
        setTag(frame.get(), "LogicalWidth", 0x0001, KXDT_SHORT, &w, 1, 2);
        setTag(frame.get(), "LogicalHeight", 0x0002, KXDT_SHORT, &h, 1, 2);
        setTag(frame.get(), "Loop", 0x0004, KXDT_LONG, &loop, 1, 4);
      }
      Kestrix_AppendPage(doc.get(), frame.get());
    }
    // The release hands the pointer over, so the deleter does not close the document a second time
    // and the result can be checked.
    ASSERT_TRUE(Kestrix_CloseMultiBitmap(doc.release(), 0));
  }
  // Opens the file anew on each call, so the colours come from what was written and not from a
  // cached page. The page is cloned and converted before the document closes.
  auto frameColours = [&](int page) {
    Document doc(Kestrix_OpenMultiBitmap(KXF_GIF, path.c_str(), FALSE, TRUE, FALSE, 0));
    Bitmap copy(Kestrix_Clone(Kestrix_LockPage(doc.get(), page)));
    return kxtest::toRgba(copy.get());
  };
  kxtest::Rgba second = frameColours(1), third = frameColours(2);
  {
    Document doc(Kestrix_OpenMultiBitmap(KXF_GIF, path.c_str(), FALSE, FALSE, TRUE, 0));
    // The old second and third pages are now 0 and 1, and the move swaps them.
    Kestrix_DeletePage(doc.get(), 0);
    ASSERT_TRUE(Kestrix_MovePage(doc.get(), 1, 0));  // third, second
    ASSERT_TRUE(Kestrix_CloseMultiBitmap(doc.release(), 0));
  }
  EXPECT_EQ(kxtest::firstDifference(frameColours(0), third), "");
  EXPECT_EQ(kxtest::firstDifference(frameColours(1), second), "");
  std::vector<BYTE> file = kxtest::readFile(path);
  EXPECT_EQ(file[6] | (file[7] << 8), 40);
  EXPECT_EQ(file[8] | (file[9] << 8), 30);
  std::vector<BYTE> block = netscapeBlock(file);
  ASSERT_EQ(block.size(), 4u);
  // Four plays are stored as three repeats.
  EXPECT_EQ(block[2], 3);
}

// The background fill of a frame that reaches past the screen stays on the canvas.
TEST(GifComposite, DisposalFillIsClippedToTheScreen) {
  kxtest::ScratchProcessDir dir("gif-composite");
  std::string path = dir.path() + "/edge.gif";
  {
    Document doc(Kestrix_OpenMultiBitmap(KXF_GIF, path.c_str(), TRUE, FALSE, TRUE, 0));
    // The second frame is 9 x 8 at 6,7, so it reaches to 15,15 on a screen of 10 x 10. Only its
    // corner of 4 x 3 pixels lies on the canvas.
    WORD w = 10, h = 10, left = 6, top = 7;
    BYTE background = 2, leave = 1;
    Bitmap a = randomFrame(10, 10, 8, 1);
    setTag(a.get(), "LogicalWidth", 0x0001, KXDT_SHORT, &w, 1, 2);
    setTag(a.get(), "LogicalHeight", 0x0002, KXDT_SHORT, &h, 1, 2);
    setTag(a.get(), "DisposalMethod", 0x1006, KXDT_BYTE, &leave, 1, 1);
    Kestrix_AppendPage(doc.get(), a.get());
    Bitmap b = randomFrame(9, 8, 8, 2);
    setTag(b.get(), "FrameLeft", 0x1001, KXDT_SHORT, &left, 1, 2);
    setTag(b.get(), "FrameTop", 0x1002, KXDT_SHORT, &top, 1, 2);
    setTag(b.get(), "DisposalMethod", 0x1006, KXDT_BYTE, &background, 1, 1);
    Kestrix_AppendPage(doc.get(), b.get());
    // A frame is disposed of when the next one is drawn, so this single pixel makes the fill of
    // the second frame visible on page 2.
    Bitmap c = randomFrame(1, 1, 8, 3);
    Kestrix_AppendPage(doc.get(), c.get());
    ASSERT_TRUE(Kestrix_CloseMultiBitmap(doc.release(), 0));
  }
  Document doc(Kestrix_OpenMultiBitmap(KXF_GIF, path.c_str(), FALSE, TRUE, FALSE, GIF_LOAD_COMPOSITE));
  ASSERT_TRUE(doc);
  KXBITMAP *first = Kestrix_LockPage(doc.get(), 0);
  KXBITMAP *third = Kestrix_LockPage(doc.get(), 2);
  ASSERT_TRUE(first && third);
  EXPECT_EQ(Kestrix_GetBPP(third), 32u);
  for (unsigned y = 0; y < 10; ++y)
    for (unsigned x = 0; x < 10; ++x) {
      RGBQUAD a, c;
      Kestrix_GetPixelColor(first, x, 9 - y, &a);
      Kestrix_GetPixelColor(third, x, 9 - y, &c);
      // Here y counts from the top, hence 9 - y in the reads above. Outside the cleared corner the
      // canvas must still equal the first page, apart from the one pixel that the third frame
      // draws.
      bool cleared = x >= 6 && y >= 7, drawn = x == 0 && y == 0;
      if (drawn) continue;
      if (cleared) {
        EXPECT_EQ(c.rgbReserved, 0) << x << "," << y;
      } else {
        EXPECT_EQ(std::memcmp(&a, &c, 4), 0) << x << "," << y;
      }
    }
  Kestrix_UnlockPage(doc.get(), first, FALSE);
  Kestrix_UnlockPage(doc.get(), third, FALSE);
}

// ---- Real files against independent decoders -----------------------------------------

struct PilFrame {
  // A negative duration or transparency means that none was reported. The box ends are exclusive:
  // the width is x1 - x0.
  int duration, disposal, transparency, x0, y0, x1, y1;
};
struct PilGif {
  int frames = 0, loop = -1;
  std::vector<PilFrame> info;
  // Three bytes per pixel, without alpha.
  std::vector<BYTE> firstRgb;
};

bool pilGif(const std::string &path, PilGif *out) {
  // The directory is made once and its files are overwritten by each call, so the results are read
  // into memory before returning.
  static const kxtest::ScratchProcessDir work("gif-pil");
  std::string rgb = work.path() + "/f0.rgb", text = work.path() + "/info.txt";
  if (kxtest::run(std::string(kPython) + " " KX_TEST_DATA_DIR "/../codecs/gif_oracle.py '" + path + "' '" + rgb +
                  "' > '" + text + "' 2>/dev/null") != 0)
    return false;
  std::vector<BYTE> t = kxtest::readFile(text);
  std::istringstream in(std::string(t.begin(), t.end()));
  std::string word;
  in >> word >> out->frames >> out->loop;
  for (int k = 0; k < out->frames; ++k) {
    PilFrame f;
    int index;
    in >> word >> index >> f.duration >> f.disposal >> f.transparency >> f.x0 >> f.y0 >> f.x1 >> f.y1;
    out->info.push_back(f);
  }
  out->firstRgb = kxtest::readFile(rgb);
  // A failed extraction keeps the stream failed, so this one test covers the fields read above:
  // text that ends early gives false.
  return bool(in);
}

// ImageMagick's coalesced frames, each of the logical screen.
bool magickFrames(const std::string &path, unsigned width, unsigned height, std::vector<std::vector<BYTE>> *out) {
  static const kxtest::ScratchProcessDir work("gif-magick");
  std::string raw = work.path() + "/frames.rgba";
  if (!kxtest::fileExists(kConvert) ||
      kxtest::run(std::string(kConvert) + " '" + path + "' -coalesce -depth 8 rgba:'" + raw + "' 2>/dev/null") != 0)
    return false;
  std::vector<BYTE> all = kxtest::readFile(raw);
  // RGBA at 8 bits takes four bytes per pixel.
  size_t frame = size_t(width) * height * 4;
  // The raw output has no header, so the frame count follows from its size alone. A remainder
  // means the frames are not of the given screen size; the zero test also guards the division.
  if (frame == 0 || all.size() % frame != 0) return false;
  for (size_t at = 0; at < all.size(); at += frame) out->emplace_back(all.begin() + long(at), all.begin() + long(at + frame));
  return true;
}

// gifsicle's count of images and loop count: -1 when it cannot read the file.
struct GifsicleInfo {
  int images = -1;
  long loop = 1;  // in plays, as the Loop tag counts: 0 forever, 1 without a loop extension
};

GifsicleInfo gifsicle(const std::string &path) {
  static const kxtest::ScratchProcessDir work("gifsicle");
  GifsicleInfo info;
  std::string text = work.path() + "/info.txt";
  if (!kxtest::haveTool("gifsicle") || kxtest::run("gifsicle --info '" + path + "' > '" + text + "' 2>/dev/null") != 0)
    return info;
  std::vector<BYTE> t = kxtest::readFile(text);
  std::string s(t.begin(), t.end());
  // The image count follows the path in the output, and atoi skips the blank between them.
  size_t at = s.find(path);
  if (at == std::string::npos) return info;
  info.images = std::atoi(s.c_str() + at + path.size());
  if (s.find("loop forever") != std::string::npos) info.loop = 0;
  size_t count = s.find("loop count ");
  // The number starts 11 characters in, after the searched text. Adding 1 turns stored repeats
  // into plays.
  if (count != std::string::npos) info.loop = std::atol(s.c_str() + count + 11) + 1;
  return info;
}

TEST(GifCorpus, AgreesWithGifsiclePillowAndImageMagick) {
  std::vector<std::string> files = kxtest::corpusFiles("GIF");
  if (files.empty()) GTEST_SKIP() << "no shared corpus";
  if (!havePil()) GTEST_SKIP() << "no Pillow";
  int compared = 0, composites = 0;
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    PilGif pil;
    bool pilOpens = pilGif(path, &pil);
    MessageLog log;
    Document doc(Kestrix_OpenMultiBitmap(KXF_GIF, path.c_str(), FALSE, TRUE, FALSE, 0));
    bool framesFit = true;  // ImageMagick moves frames that leave the screen; here they are clipped
    if (!doc) {
      // Refused at open: the block structure does not reach the trailer.
      // Pillow reads such files up to the damage; this codec refuses them whole.
      EXPECT_EQ(log.entries().size(), 1u);
      continue;
    }
    // This comes before the Pillow check, so files that Pillow refuses still have their page and
    // loop counts compared.
    GifsicleInfo sicle = gifsicle(path);
    if (sicle.images >= 0) {
      EXPECT_EQ(Kestrix_GetPageCount(doc.get()), sicle.images);
      KXBITMAP *first = Kestrix_LockPage(doc.get(), 0);
      DWORD loop = 99;
      if (first && tag(first, KXMD_ANIMATION, "Loop", loop)) {
        EXPECT_EQ(long(loop), sicle.loop);
      }
      Kestrix_UnlockPage(doc.get(), first, FALSE);
    }
    if (!pilOpens) continue;  // Pillow refuses what has no sound first frame
    ++compared;
    ASSERT_EQ(Kestrix_GetPageCount(doc.get()), pil.frames);
    for (int k = 0; k < pil.frames; ++k) {
      SCOPED_TRACE(k);
      KXBITMAP *page = Kestrix_LockPage(doc.get(), k);
      if (!page) continue;
      DWORD time = 0, loop = 0;
      BYTE disposal = 0;
      tag(page, KXMD_ANIMATION, "FrameTime", time);
      tag(page, KXMD_ANIMATION, "DisposalMethod", disposal);
      tag(page, KXMD_ANIMATION, "Loop", loop);
      WORD fl = 0, ft = 0, sw = 0, sh = 0;
      tag(page, KXMD_ANIMATION, "FrameLeft", fl);
      tag(page, KXMD_ANIMATION, "FrameTop", ft);
      tag(page, KXMD_ANIMATION, "LogicalWidth", sw);
      tag(page, KXMD_ANIMATION, "LogicalHeight", sh);
      // One frame that leaves the screen rules out the ImageMagick comparison for the whole file.
      if (fl + Kestrix_GetWidth(page) > sw || ft + Kestrix_GetHeight(page) > sh) framesFit = false;
      const PilFrame &f = pil.info[size_t(k)];
      if (f.duration >= 0) {
      EXPECT_EQ(int(time), f.duration);
    }
      if (k == 0) {
        // Pillow: the stored count (absent: -1); here plays, 0 forever.
        EXPECT_EQ(int(loop), pil.loop < 0 ? 1 : pil.loop == 0 ? 0 : pil.loop + 1);
        EXPECT_EQ(f.transparency >= 0 ? f.transparency : -1, Kestrix_GetTransparentIndex(page));
        WORD left = 0, top = 0;
        tag(page, KXMD_ANIMATION, "FrameLeft", left);
        tag(page, KXMD_ANIMATION, "FrameTop", top);
        unsigned w = Kestrix_GetWidth(page), h = Kestrix_GetHeight(page);
        // Pixels are compared only when Pillow's box is the same as our frame and its data has
        // exactly w * h * 3 bytes; otherwise equal offsets would not mean equal pixels.
        if (f.x0 == left && f.y0 == top && unsigned(f.x1 - f.x0) == w && unsigned(f.y1 - f.y0) == h &&
            pil.firstRgb.size() == size_t(w) * h * 3) {
          kxtest::Rgba ours = kxtest::toRgba(page);
          for (size_t i = 0; i < size_t(w) * h; ++i)
            ASSERT_EQ(std::memcmp(&ours.pixels[4 * i], &pil.firstRgb[3 * i], 3), 0) << "pixel " << i;
        }
      } else {
        EXPECT_EQ(int(disposal), f.disposal);
      }
      Kestrix_UnlockPage(doc.get(), page, FALSE);
    }

    if (!framesFit) continue;
    Document composite(Kestrix_OpenMultiBitmap(KXF_GIF, path.c_str(), FALSE, TRUE, FALSE, GIF_LOAD_COMPOSITE));
    KXBITMAP *first = Kestrix_LockPage(composite.get(), 0);
    if (!first) continue;
    // In composite mode a page has the size of the canvas, which is what magickFrames needs to
    // split its raw output.
    unsigned width = Kestrix_GetWidth(first), height = Kestrix_GetHeight(first);
    Kestrix_UnlockPage(composite.get(), first, FALSE);
    std::vector<std::vector<BYTE>> im;
    // The frames are matched by position, so a different count makes the file unusable for this
    // comparison.
    if (!magickFrames(path, width, height, &im) || int(im.size()) != pil.frames) continue;
    ++composites;
    for (int k = 0; k < pil.frames; ++k) {
      KXBITMAP *page = Kestrix_LockPage(composite.get(), k);
      ASSERT_TRUE(page);
      kxtest::Rgba ours = kxtest::toRgba(page);
      Kestrix_UnlockPage(composite.get(), page, FALSE);
      for (size_t i = 0; i < size_t(width) * height; ++i) {
        const BYTE *a = &ours.pixels[4 * i], *b = &im[size_t(k)][4 * i];
        // Where nothing was drawn this codec leaves the background colour see-through;
        // ImageMagick shows it opaque when the file has no transparency.
        if (a[3]) {
          ASSERT_EQ(std::memcmp(b, a, 4), 0) << "frame " << k << " pixel " << i;
        } else {
          // A see-through pixel of ours passes if theirs is see-through too, whatever its colour,
          // or if the colours agree and only the alpha differs.
          ASSERT_TRUE(b[3] == 0 || std::memcmp(a, b, 3) == 0) << "frame " << k << " pixel " << i;
        }
      }
    }
  }
  // Many files can leave the loop early, so these minimums keep the test from passing with next to
  // nothing compared.
  EXPECT_GT(compared, 10);
  EXPECT_GT(composites, 5);
}

}  // namespace
