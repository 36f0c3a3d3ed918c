/*
 * Checks conversions between pixel types: which pairs are accepted, what value each sample takes,
 * and what else travels along, such as comments and resolution. The tests follow one path: row or
 * an allocator builds a small source, a converter runs, and pixelsOf or samplesOf reads the first
 * scan line back for comparison. Refused pairs are checked through a MessageLog, which has to
 * exist before the call it watches. The templates rely on the caller to pair the sample type with
 * the bitmap's type.
 */
#include "support/TestSupport.h"

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

using kxtest::Bitmap;

namespace {

// Must match the converter's message character for character, line break included, since the test
// of all pairs compares whole strings.
const char *const kRefusal =
    "KESTRIX_TYPE: Unable to convert from type %d to type %d.\n No such conversion exists.";

std::string refusal(int from, int to) {
  char text[128];
  std::snprintf(text, sizeof(text), kRefusal, from, to);
  return text;
}

// A single-row bitmap holding the given pixel records.
template <typename T>
Bitmap row(KESTRIX_TYPE type, const std::vector<T> &pixels, int bpp = 0) {
  // T must have the size of one pixel of the given type, as the copy counts bytes with sizeof(T).
  // With a single row there is no padding between scan lines to skip. The default depth of 0 is
  // used for the non-standard types, while KXT_BITMAP rows pass 8, 24 or 32.
  Bitmap dib(Kestrix_AllocateT(type, static_cast<int>(pixels.size()), 1, bpp, 0, 0, 0));
  // ASSERT cannot be used in a function that returns a value, so a failed allocation is recorded
  // here and the null bitmap is handed back.
  EXPECT_TRUE(dib);
  if (dib) std::memcpy(Kestrix_GetBits(dib.get()), pixels.data(), pixels.size() * sizeof(T));
  return dib;
}

template <typename T>
std::vector<T> pixelsOf(KXBITMAP *dib) {
  const T *p = reinterpret_cast<const T *>(Kestrix_GetScanLine(dib, 0));
  return std::vector<T>(p, p + Kestrix_GetWidth(dib));
}

void tagComment(KXBITMAP *dib, const char *text) {
  KXTAG *tag = Kestrix_CreateTag();
  // The terminating zero is counted, because commentOf reads the value back as a C string.
  DWORD n = static_cast<DWORD>(std::strlen(text) + 1);
  Kestrix_SetTagKey(tag, "Comment");
  Kestrix_SetTagType(tag, KXDT_ASCII);
  Kestrix_SetTagCount(tag, n);
  Kestrix_SetTagLength(tag, n);
  Kestrix_SetTagValue(tag, text);
  Kestrix_SetMetadata(KXMD_COMMENTS, dib, "Comment", tag);
  Kestrix_DeleteTag(tag);
}

std::string commentOf(KXBITMAP *dib) {
  KXTAG *tag = nullptr;
  // A missing comment comes back as an empty string, so lost metadata fails a comparison instead
  // of reading through a null tag.
  if (!Kestrix_GetMetadata(KXMD_COMMENTS, dib, "Comment", &tag)) return "";
  return static_cast<const char *>(Kestrix_GetTagValue(tag));
}

// ---- Kestrix_ConvertToType: which pairs exist -----------------------------------

const std::set<std::pair<int, int>> kConvertible = {
    {KXT_BITMAP, KXT_UINT16},  {KXT_BITMAP, KXT_FLOAT},   {KXT_BITMAP, KXT_RGB16},
    {KXT_BITMAP, KXT_RGBF},    {KXT_BITMAP, KXT_INT16},   {KXT_BITMAP, KXT_UINT32},
    {KXT_BITMAP, KXT_INT32},   {KXT_BITMAP, KXT_DOUBLE},  {KXT_BITMAP, KXT_COMPLEX},
    {KXT_UINT16, KXT_BITMAP},  {KXT_UINT16, KXT_FLOAT},   {KXT_UINT16, KXT_RGB16},
    {KXT_UINT16, KXT_RGBF},    {KXT_UINT16, KXT_DOUBLE},  {KXT_UINT16, KXT_COMPLEX},
    {KXT_INT16, KXT_BITMAP},   {KXT_INT16, KXT_FLOAT},    {KXT_INT16, KXT_DOUBLE},
    {KXT_INT16, KXT_COMPLEX},  {KXT_UINT32, KXT_BITMAP},  {KXT_UINT32, KXT_FLOAT},
    {KXT_UINT32, KXT_DOUBLE},  {KXT_UINT32, KXT_COMPLEX}, {KXT_INT32, KXT_BITMAP},
    {KXT_INT32, KXT_FLOAT},    {KXT_INT32, KXT_DOUBLE},   {KXT_INT32, KXT_COMPLEX},
    {KXT_FLOAT, KXT_BITMAP},   {KXT_FLOAT, KXT_DOUBLE},   {KXT_FLOAT, KXT_COMPLEX},
    {KXT_FLOAT, KXT_RGBF},     {KXT_DOUBLE, KXT_BITMAP},  {KXT_DOUBLE, KXT_COMPLEX},
    {KXT_RGB16, KXT_BITMAP},   {KXT_RGB16, KXT_UINT16},   {KXT_RGB16, KXT_FLOAT},
    {KXT_RGB16, KXT_RGBF},     {KXT_RGBA16, KXT_BITMAP},  {KXT_RGBA16, KXT_UINT16},
    {KXT_RGBA16, KXT_FLOAT},   {KXT_RGBA16, KXT_RGB16},   {KXT_RGBA16, KXT_RGBF},
    {KXT_RGBF, KXT_FLOAT},     {KXT_RGBAF, KXT_FLOAT},    {KXT_RGBAF, KXT_RGBF},
};

unsigned standardDepthFrom(int type) {
  // Reduction keeps the channel count of 16-bit colour, 3 x 8 or 4 x 8 bits. Other sources end up
  // with 8 bits, including the KXT_BITMAP source, which is allocated with 8 and converted to its
  // own type.
  return type == KXT_RGB16 ? 24 : type == KXT_RGBA16 ? 32 : 8;
}

TEST(ConvertToType, EveryPairConvertsOrIsRefusedWithItsNumbers) {
  for (int from = KXT_BITMAP; from <= KXT_RGBAF; ++from) {
    // The depth of 8 matters for KXT_BITMAP: casts such as KXT_BITMAP to KXT_INT16 are refused at
    // 24 bits, as the next test shows.
    Bitmap src(Kestrix_AllocateT(from, 5, 3, 8, 0, 0, 0));
    ASSERT_TRUE(src) << from;
    kxtest::fillPattern(src.get(), static_cast<unsigned>(from));
    tagComment(src.get(), "carried");
    // Runs from KXT_UNKNOWN to one past KXT_RGBAF, so values outside the table are also tried and
    // must be refused with their own numbers.
    for (int to = KXT_UNKNOWN; to <= KXT_RGBAF + 1; ++to) {
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
      kxtest::MessageLog log;
      Bitmap dst(Kestrix_ConvertToType(src.get(), to, FALSE));
      // A type converted to itself is accepted without an entry in kConvertible.
      if (from == to || kConvertible.count({from, to})) {
        ASSERT_TRUE(dst);
        EXPECT_TRUE(log.entries().empty());
        EXPECT_EQ(Kestrix_GetImageType(dst.get()), to);
        EXPECT_EQ(Kestrix_GetWidth(dst.get()), 5u);
        EXPECT_EQ(Kestrix_GetHeight(dst.get()), 3u);
        if (to == KXT_BITMAP) {
          EXPECT_EQ(Kestrix_GetBPP(dst.get()), standardDepthFrom(from));
        }
        EXPECT_EQ(commentOf(dst.get()), "carried");
      } else {
        EXPECT_FALSE(dst);
        ASSERT_EQ(log.entries().size(), 1u);
        EXPECT_EQ(log.entries()[0].fif, KXF_UNKNOWN);
        EXPECT_EQ(log.entries()[0].text, refusal(from, to));
      }
    }
  }
}

TEST(ConvertToType, CastsFromBytesNeedEightBits) {
  // These pairs are in kConvertible, but they hold for one byte per sample. A 24-bit source has
  // three bytes per pixel, so it gets the same refusal as a pair that does not exist.
  Bitmap rgb(Kestrix_Allocate(2, 2, 24, 0, 0, 0));
  for (int to : {KXT_INT16, KXT_UINT32, KXT_INT32, KXT_DOUBLE, KXT_COMPLEX}) {
    kxtest::MessageLog log;
    EXPECT_FALSE(Kestrix_ConvertToType(rgb.get(), to, FALSE)) << to;
    EXPECT_TRUE(log.contains(refusal(KXT_BITMAP, to))) << to;
  }
}

TEST(ConvertToType, NullAndHeaderOnlyAnswerNullSilently) {
  kxtest::MessageLog log;
  EXPECT_FALSE(Kestrix_ConvertToType(nullptr, KXT_FLOAT, FALSE));
  Bitmap header(Kestrix_AllocateHeaderT(TRUE, KXT_UINT16, 4, 4, 16, 0, 0, 0));
  EXPECT_FALSE(Kestrix_ConvertToType(header.get(), KXT_FLOAT, FALSE));
  // Equal types must not take a shortcut to a clone here: without pixels the answer is null for
  // them too.
  EXPECT_FALSE(Kestrix_ConvertToType(header.get(), KXT_UINT16, FALSE));
  EXPECT_TRUE(log.entries().empty());
}

// Samples read back widened, with the imaginary part for complex data.
std::vector<std::pair<double, double>> samplesOf(KXBITMAP *dib) {
  std::vector<std::pair<double, double>> out;
  const BYTE *p = Kestrix_GetScanLine(dib, 0);
  for (unsigned x = 0; x < Kestrix_GetWidth(dib); ++x) {
    // Double holds 32-bit integers and floats exactly, so widening hides no error. Colour types
    // have no case and add nothing, which would make a comparison fail by its length.
    switch (Kestrix_GetImageType(dib)) {
      case KXT_BITMAP: out.push_back({p[x], 0}); break;
      case KXT_UINT16: out.push_back({reinterpret_cast<const uint16_t *>(p)[x], 0}); break;
      case KXT_INT16: out.push_back({reinterpret_cast<const int16_t *>(p)[x], 0}); break;
      case KXT_UINT32: out.push_back({reinterpret_cast<const uint32_t *>(p)[x], 0}); break;
      case KXT_INT32: out.push_back({reinterpret_cast<const int32_t *>(p)[x], 0}); break;
      case KXT_FLOAT: out.push_back({reinterpret_cast<const float *>(p)[x], 0}); break;
      case KXT_DOUBLE: out.push_back({reinterpret_cast<const double *>(p)[x], 0}); break;
      case KXT_COMPLEX: {
        const KXCOMPLEX &c = reinterpret_cast<const KXCOMPLEX *>(p)[x];
        out.push_back({c.r, c.i});
        break;
      }
    }
  }
  return out;
}

// Values have to survive the trip unrounded: 4000000000 is 1953125 x 2^11 and fits the 24 bits of
// a float, while 4294967295 does not and is used with KXT_DOUBLE.
struct CastCase {
  KESTRIX_TYPE from, to;
  std::vector<double> values;  // exact in both types
};

class ValueCast : public ::testing::TestWithParam<CastCase> {};

TEST_P(ValueCast, KeepsEveryValueUnscaled) {
  const CastCase &c = GetParam();
  Bitmap src;
  // Each case narrows the doubles to the source's sample type through the vector's range
  // constructor. A source type without a case stops the test at FAIL.
  switch (c.from) {
    case KXT_BITMAP: src = row<BYTE>(c.from, {c.values.begin(), c.values.end()}, 8); break;
    case KXT_UINT16: src = row<uint16_t>(c.from, {c.values.begin(), c.values.end()}); break;
    case KXT_INT16: src = row<int16_t>(c.from, {c.values.begin(), c.values.end()}); break;
    case KXT_UINT32: src = row<uint32_t>(c.from, {c.values.begin(), c.values.end()}); break;
    case KXT_INT32: src = row<int32_t>(c.from, {c.values.begin(), c.values.end()}); break;
    case KXT_FLOAT: src = row<float>(c.from, {c.values.begin(), c.values.end()}); break;
    case KXT_DOUBLE: src = row<double>(c.from, c.values); break;
    default: FAIL();
  }
  // Linear scaling is switched on, yet these casts must keep the values as they are; a stretched
  // row would fail the comparison.
  Bitmap dst(Kestrix_ConvertToType(src.get(), c.to, TRUE));
  ASSERT_TRUE(dst);
  std::vector<std::pair<double, double>> expected;
  // The zero is the imaginary part: real targets get it from samplesOf, and KXT_COMPLEX must
  // really store it.
  for (double v : c.values) expected.push_back({v, 0.0});
  EXPECT_EQ(samplesOf(dst.get()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    PixelTypes, ValueCast,
    ::testing::Values(
        // Palette indices, not grey levels: a byte's value travels as is.
        CastCase{KXT_BITMAP, KXT_INT16, {0, 7, 200, 255}},
        CastCase{KXT_BITMAP, KXT_UINT32, {0, 7, 200, 255}},
        CastCase{KXT_BITMAP, KXT_INT32, {0, 7, 200, 255}},
        CastCase{KXT_BITMAP, KXT_DOUBLE, {0, 7, 200, 255}},
        CastCase{KXT_BITMAP, KXT_COMPLEX, {0, 7, 200, 255}},
        CastCase{KXT_UINT16, KXT_DOUBLE, {0, 1, 65535}},
        CastCase{KXT_UINT16, KXT_COMPLEX, {0, 40000, 65535}},
        CastCase{KXT_INT16, KXT_FLOAT, {-32768, -1, 32767}},
        CastCase{KXT_INT16, KXT_DOUBLE, {-32768, -1, 32767}},
        CastCase{KXT_INT16, KXT_COMPLEX, {-32768, 0, 12}},
        CastCase{KXT_UINT32, KXT_FLOAT, {0, 4000000000.0, 16777216}},
        CastCase{KXT_UINT32, KXT_DOUBLE, {0, 4294967295.0, 1}},
        CastCase{KXT_INT32, KXT_FLOAT, {-2147483648.0, -3, 1 << 24}},
        CastCase{KXT_INT32, KXT_DOUBLE, {-2147483648.0, 2147483647.0, 0}},
        CastCase{KXT_INT32, KXT_COMPLEX, {-5, 5}},
        CastCase{KXT_FLOAT, KXT_DOUBLE, {-1.5, 0.1f, 3.0e38f}},
        CastCase{KXT_FLOAT, KXT_COMPLEX, {-1.5, 0.25, 1e-20f}},
        CastCase{KXT_DOUBLE, KXT_COMPLEX, {-1e300, 0.1, 7}}));

// ---- Kestrix_ConvertToStandardType ----------------------------------------------------

struct ReduceCase {
  // Also the suffix of the test's name and the comment tagged onto the source, so it may hold
  // letters, digits and underscores only.
  const char *name;
  KESTRIX_TYPE type;
  // FALSE rounds and clamps each sample by itself; TRUE first finds the range of the picture and
  // stretches it to 0..255.
  BOOL linear;
  std::vector<double> values;
  std::vector<BYTE> expected;
};

class Reduce : public ::testing::TestWithParam<ReduceCase> {};

TEST_P(Reduce, ToEightBitGrey) {
  const ReduceCase &c = GetParam();
  Bitmap src;
  switch (c.type) {
    case KXT_UINT16: src = row<uint16_t>(c.type, {c.values.begin(), c.values.end()}); break;
    case KXT_INT16: src = row<int16_t>(c.type, {c.values.begin(), c.values.end()}); break;
    case KXT_UINT32: src = row<uint32_t>(c.type, {c.values.begin(), c.values.end()}); break;
    case KXT_INT32: src = row<int32_t>(c.type, {c.values.begin(), c.values.end()}); break;
    case KXT_FLOAT: src = row<float>(c.type, {c.values.begin(), c.values.end()}); break;
    case KXT_DOUBLE: src = row<double>(c.type, c.values); break;
    default: FAIL();
  }
  tagComment(src.get(), c.name);
  Bitmap dst(Kestrix_ConvertToStandardType(src.get(), c.linear));
  ASSERT_TRUE(dst);
  EXPECT_EQ(Kestrix_GetImageType(dst.get()), KXT_BITMAP);
  EXPECT_EQ(Kestrix_GetBPP(dst.get()), 8u);
  // With black at index 0 the stored bytes are the grey levels, so they can be compared directly.
  EXPECT_EQ(Kestrix_GetColorType(dst.get()), KXC_MINISBLACK);
  EXPECT_EQ(pixelsOf<BYTE>(dst.get()), c.expected);
  EXPECT_EQ(commentOf(dst.get()), c.name);

  // Kestrix_ConvertToType passes the scaling choice through.
  Bitmap viaType(Kestrix_ConvertToType(src.get(), KXT_BITMAP, c.linear));
  ASSERT_TRUE(viaType);
  EXPECT_EQ(pixelsOf<BYTE>(viaType.get()), c.expected);
}

// In int16_negative the range is -100..100, a factor of 255 / 200 = 1.275: -60 gives 40 x 1.275 =
// 51, and 50 gives 191.25, so 191. A constant row has no spread to stretch and keeps its value.
// Halves go up, as 127.5 becomes 128.
INSTANTIATE_TEST_SUITE_P(
    PixelTypes, Reduce,
    ::testing::Values(
        // Rounded, then clamped.
        ReduceCase{"float_rounds", KXT_FLOAT, FALSE, {-3.2, 0.4, 0.6, 254.4, 300}, {0, 0, 1, 254, 255}},
        ReduceCase{"double_rounds", KXT_DOUBLE, FALSE, {-1e300, 127.5, 1e300}, {0, 128, 255}},
        ReduceCase{"uint16_clamps", KXT_UINT16, FALSE, {0, 255, 256, 65535}, {0, 255, 255, 255}},
        ReduceCase{"int16_clamps", KXT_INT16, FALSE, {-32768, -1, 42, 300}, {0, 0, 42, 255}},
        ReduceCase{"uint32_clamps", KXT_UINT32, FALSE, {4294967295.0, 9}, {255, 9}},
        // Stretched over the range; the range always covers the part of 0..255 in use.
        ReduceCase{"uint16_full", KXT_UINT16, TRUE, {0, 65535, 32768}, {0, 255, 128}},
        ReduceCase{"uint16_constant", KXT_UINT16, TRUE, {100, 100, 100}, {100, 100, 100}},
        // 300..400 gives the range 255..400: 300 -> 45 x 255 / 145 = 79.1
        ReduceCase{"int32_above", KXT_INT32, TRUE, {300, 400, 350}, {79, 255, 167}},
        ReduceCase{"float_within", KXT_FLOAT, TRUE, {15, 10, 20}, {128, 0, 255}},
        // Odd width: the last sample, unpaired, holds the maximum.
        ReduceCase{"int16_negative", KXT_INT16, TRUE, {-60, -100, 50, 20, 100}, {51, 0, 191, 153, 255}},
        ReduceCase{"double_tiny", KXT_DOUBLE, TRUE, {0.0, 0.5, 1.0}, {0, 128, 255}}),
    [](const ::testing::TestParamInfo<ReduceCase> &info) { return std::string(info.param.name); });

TEST(ConvertToStandardType, ComplexReducesThroughItsMagnitude) {
  // The magnitudes are 5, 0, 500 and 10, by the square root of r x r + i x i. Unscaled, 500 clamps
  // to 255.
  Bitmap src = row<KXCOMPLEX>(KXT_COMPLEX, {{3, 4}, {0, 0}, {-300, 400}, {0, -10}});
  tagComment(src.get(), "complex");
  Bitmap plain(Kestrix_ConvertToStandardType(src.get(), FALSE));
  ASSERT_TRUE(plain);
  EXPECT_EQ(pixelsOf<BYTE>(plain.get()), (std::vector<BYTE>{5, 0, 255, 10}));
  EXPECT_EQ(commentOf(plain.get()), "complex");
  // Range 0..500: 5 x 0.51 + 0.5 = 3.05, 10 x 0.51 + 0.5 = 5.6
  Bitmap linear(Kestrix_ConvertToStandardType(src.get(), TRUE));
  ASSERT_TRUE(linear);
  EXPECT_EQ(pixelsOf<BYTE>(linear.get()), (std::vector<BYTE>{3, 0, 255, 5}));
}

TEST(ConvertToStandardType, RefusesTypesWithoutAReduction) {
  // Kestrix_ConvertToType still takes KXT_RGB16 and KXT_RGBA16 to KXT_BITMAP by another way, as
  // kConvertible shows; this entry point refuses them with the same message text.
  for (KESTRIX_TYPE type : {KXT_RGB16, KXT_RGBA16, KXT_RGBF, KXT_RGBAF}) {
    Bitmap src(Kestrix_AllocateT(type, 2, 2, 0, 0, 0, 0));
    kxtest::MessageLog log;
    EXPECT_FALSE(Kestrix_ConvertToStandardType(src.get(), TRUE)) << type;
    ASSERT_EQ(log.entries().size(), 1u) << type;
    EXPECT_EQ(log.entries()[0].text, refusal(type, KXT_BITMAP));
  }
}

TEST(ConvertToStandardType, StandardBitmapIsCloned) {
  // A standard bitmap keeps its depth, here 24 bits, instead of being reduced to 8-bit grey.
  Bitmap src(Kestrix_Allocate(3, 2, 24, 0, 0, 0));
  kxtest::fillPattern(src.get(), 9);
  Kestrix_SetDotsPerMeterX(src.get(), 1234);
  Bitmap dst(Kestrix_ConvertToStandardType(src.get(), FALSE));
  ASSERT_TRUE(dst);
  EXPECT_TRUE(kxtest::samePixels(src.get(), dst.get()));
  EXPECT_EQ(Kestrix_GetDotsPerMeterX(dst.get()), 1234u);
  EXPECT_FALSE(Kestrix_ConvertToStandardType(nullptr, FALSE));
}

// A NaN paired with a real value hid that value from the range.
TEST(ConvertToStandardType, NanBecomesZeroAndLeavesTheRange) {
  // The range must come out as 10..20, which sends 10 to 0 and 20 to 255; the NaN itself is
  // written as 0 in both modes.
  Bitmap src = row<float>(KXT_FLOAT, {std::nanf(""), 10.0f, 20.0f});
  Bitmap plain(Kestrix_ConvertToStandardType(src.get(), FALSE));
  Bitmap linear(Kestrix_ConvertToStandardType(src.get(), TRUE));
  ASSERT_TRUE(plain && linear);
  EXPECT_EQ(pixelsOf<BYTE>(plain.get()), (std::vector<BYTE>{0, 10, 20}));
  EXPECT_EQ(pixelsOf<BYTE>(linear.get()), (std::vector<BYTE>{0, 0, 255}));
}

// Regression: a header-only standard bitmap was cloned, and header-only bitmaps
// of the other types drew the refusal message.
TEST(ConvertToStandardType, HeaderOnlyAnswersNullSilently) {
  kxtest::MessageLog log;
  for (KESTRIX_TYPE type : {KXT_BITMAP, KXT_UINT16, KXT_FLOAT, KXT_COMPLEX}) {
    Bitmap header(Kestrix_AllocateHeaderT(TRUE, type, 4, 4, 8, 0, 0, 0));
    ASSERT_TRUE(header) << type;
    EXPECT_FALSE(Bitmap(Kestrix_ConvertToStandardType(header.get(), FALSE))) << type;
    EXPECT_FALSE(Bitmap(Kestrix_ConvertToStandardType(header.get(), TRUE))) << type;
  }
  EXPECT_TRUE(log.entries().empty());
}

// Out-of-range and non-finite samples clamp before any cast to an integer
// (the sanitizer build turns an unclamped cast into a failure).
TEST(ConvertToStandardType, HostileFloatsClampToTheByteRange) {
  const std::vector<double> values = {1e10, -1e10, INFINITY, -INFINITY, NAN, 0.0, 254.6};
  // Large positive values and infinity give 255, negative ones and NaN give 0, and 254.6 rounds up
  // to 255.
  const std::vector<BYTE> plain = {255, 0, 255, 0, 0, 0, 255};
  for (KESTRIX_TYPE type : {KXT_FLOAT, KXT_DOUBLE}) {
    SCOPED_TRACE(type);
    Bitmap src = type == KXT_FLOAT
                     ? row<float>(type, std::vector<float>(values.begin(), values.end()))
                     : row<double>(type, values);
    Bitmap clamped(Kestrix_ConvertToStandardType(src.get(), FALSE));
    ASSERT_TRUE(clamped);
    EXPECT_EQ(pixelsOf<BYTE>(clamped.get()), plain);
    // With infinities in the range every finite value maps to 0 or NaN; without
    // them -1e10..1e10 puts 0 at the middle.
    Bitmap scaled(Kestrix_ConvertToStandardType(src.get(), TRUE));
    // Just getting a result is checked here; the expected bytes are tested on the finite row
    // below.
    ASSERT_TRUE(scaled);
    Bitmap finite = type == KXT_FLOAT ? row<float>(type, {1e10f, -1e10f, 0.0f})
                                      : row<double>(type, {1e10, -1e10, 0.0});
    Bitmap ranged(Kestrix_ConvertToStandardType(finite.get(), TRUE));
    ASSERT_TRUE(ranged);
    // The middle value gives 1e10 x 255 / 2e10 = 127.5, which rounds up to 128.
    EXPECT_EQ(pixelsOf<BYTE>(ranged.get()), (std::vector<BYTE>{255, 0, 128}));
  }
}

// Round trips through the wider types come back exactly.
TEST(ConvertToType, WideningRoundTripsAreExact) {
  struct Case {
    const char *name;
    int bpp;
    KESTRIX_TYPE wide;
    BOOL scaleLinear;
  } cases[] = {
      // 0..255 << 8 spans 0..65280: linear scaling maps it back onto 0..255.
      {"8 via UINT16, linear", 8, KXT_UINT16, TRUE},
      {"24 via RGB16", 24, KXT_RGB16, FALSE},
      {"32 via RGB16 drops only alpha", 32, KXT_RGB16, FALSE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Every byte value in every channel, on a 16 x 16 picture with padded rows.
    Bitmap src(Kestrix_Allocate(16 * 3 + 1, 16, c.bpp, 0, 0, 0));
    ASSERT_TRUE(src);
    const unsigned bytes = unsigned(c.bpp) / 8;
    for (unsigned y = 0; y < 16; ++y) {
      BYTE *p = Kestrix_GetScanLine(src.get(), int(y));
      // In the 8-bit picture the steps of 7 along a row and 16 between rows reach each byte value.
      // Both 0 and 255 must occur, or the linear range would be narrower than 0..65280 and the
      // bytes would not come back unchanged.
      for (unsigned i = 0; i < Kestrix_GetWidth(src.get()) * bytes; ++i) p[i] = BYTE(y * 16 + i * 7);
    }
    Bitmap wide(Kestrix_ConvertToType(src.get(), c.wide, FALSE));
    ASSERT_TRUE(wide);
    EXPECT_EQ(Kestrix_GetImageType(wide.get()), c.wide);
    Bitmap back(Kestrix_ConvertToType(wide.get(), KXT_BITMAP, c.scaleLinear));
    ASSERT_TRUE(back);
    if (c.bpp == 32) {
      // KXT_RGB16 has no alpha, so a 32-bit source is compared with its own 24-bit form.
      Bitmap expect(Kestrix_ConvertTo24Bits(src.get()));
      EXPECT_TRUE(kxtest::samePixels(expect.get(), back.get()));
    } else {
      EXPECT_TRUE(kxtest::samePixels(src.get(), back.get()));
    }
  }
}

// Floats beyond 0..1 travel through RGBF unscaled and are clamped only on the
// way to bytes.
TEST(ConvertToType, RgbfKeepsRangeAndBytesClamp) {
  // The luminance weights add up to 1, so equal channels return to about the value they came from:
  // 254.4 ends as 254, while -0.5 and 1e20 are clamped to 0 and 255 in the last step.
  Bitmap src = row<float>(KXT_FLOAT, {-0.5f, 0.25f, 3.0f, 254.4f, 1e20f});
  Bitmap rgbf(Kestrix_ConvertToType(src.get(), KXT_RGBF, FALSE));
  ASSERT_TRUE(rgbf);
  const std::vector<KXRGBF> px = pixelsOf<KXRGBF>(rgbf.get());
  EXPECT_EQ(px[0].red, -0.5f);
  EXPECT_EQ(px[2].green, 3.0f);
  EXPECT_EQ(px[4].blue, 1e20f);
  Bitmap grey(Kestrix_ConvertToType(rgbf.get(), KXT_FLOAT, FALSE));
  ASSERT_TRUE(grey);
  Bitmap bytes(Kestrix_ConvertToStandardType(grey.get(), FALSE));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(pixelsOf<BYTE>(bytes.get()), (std::vector<BYTE>{0, 0, 3, 254, 255}));
}

// Results carry the source's resolution along with its metadata.
TEST(ConvertToType, ResultKeepsTheResolution) {
  Bitmap src(Kestrix_Allocate(3, 2, 24, 0, 0, 0));
  kxtest::fillPattern(src.get(), 2);
  // The two resolutions differ, so swapping X and Y would be noticed.
  Kestrix_SetDotsPerMeterX(src.get(), 3937);
  Kestrix_SetDotsPerMeterY(src.get(), 1181);
  for (KESTRIX_TYPE to : {KXT_RGB16, KXT_RGBF, KXT_FLOAT, KXT_UINT16}) {
    Bitmap dst(Kestrix_ConvertToType(src.get(), to, FALSE));
    ASSERT_TRUE(dst) << to;
    EXPECT_EQ(Kestrix_GetDotsPerMeterX(dst.get()), 3937u) << to;
    EXPECT_EQ(Kestrix_GetDotsPerMeterY(dst.get()), 1181u) << to;
  }
}

// ---- The per-type converters --------------------------------------------------------

// An 8-bit bitmap with the given palette entries (blue, green, red).
Bitmap paletted(const std::vector<BYTE> &indices, const std::vector<RGBQUAD> &palette) {
  // Entries past the end of the given list stay as the allocator left them, so indices should stay
  // within it. The list may hold at most 256 entries, the palette size of an 8-bit bitmap.
  Bitmap dib = row<BYTE>(KXT_BITMAP, indices, 8);
  RGBQUAD *pal = Kestrix_GetPalette(dib.get());
  for (size_t i = 0; i < palette.size(); ++i) pal[i] = palette[i];
  return dib;
}

TEST(ConvertToFloat, NormalisesEachSourceType) {
  Bitmap grey = row<BYTE>(KXT_BITMAP, {255, 51, 0}, 8);
  Bitmap f(Kestrix_ConvertToFloat(grey.get()));
  ASSERT_TRUE(f);
  // Compared exactly: the result has to round like a single-precision division by 255, and a
  // product with a rounded reciprocal can differ in the last bit.
  EXPECT_EQ(pixelsOf<float>(f.get()), (std::vector<float>{1.0f, 51 / 255.0f, 0.0f}));

  Bitmap u16 = row<uint16_t>(KXT_UINT16, {65535, 0});
  f.reset(Kestrix_ConvertToFloat(u16.get()));
  ASSERT_TRUE(f);
  EXPECT_EQ(pixelsOf<float>(f.get()), (std::vector<float>{1.0f, 0.0f}));

  // Luminance of red, green, blue; alpha ignored.
  Bitmap rgba16 = row<KXRGBA16>(KXT_RGBA16, {{65535, 0, 0, 7}, {0, 65535, 0, 0}});
  f.reset(Kestrix_ConvertToFloat(rgba16.get()));
  ASSERT_TRUE(f);
  EXPECT_NEAR(pixelsOf<float>(f.get())[0], 0.2126f, 1e-6);
  EXPECT_NEAR(pixelsOf<float>(f.get())[1], 0.7152f, 1e-6);

  // Float data stays unscaled.
  Bitmap rgbf = row<KXRGBF>(KXT_RGBF, {{0.5f, 2.0f, 4.0f}});
  f.reset(Kestrix_ConvertToFloat(rgbf.get()));
  ASSERT_TRUE(f);
  // The sum is 1.8255, so clamping to 0..1 would fail here.
  EXPECT_NEAR(pixelsOf<float>(f.get())[0], 0.1063f + 1.4304f + 0.2888f, 1e-5);
}

TEST(ConvertToFloat, OtherBitmapsGoThroughGreyscale) {
  // Pure red: luminance 54.
  Bitmap rgb = row<RGBTRIPLE>(KXT_BITMAP, {{0, 0, 255}}, 24);
  Bitmap f(Kestrix_ConvertToFloat(rgb.get()));
  ASSERT_TRUE(f);
  // The path through 8-bit grey truncates 54.213 to 54 before the division, so the fraction is
  // gone.
  EXPECT_EQ(pixelsOf<float>(f.get())[0], 54 / 255.0f);

  // Index 0 of an inverted grey palette is white: the index is not the value.
  std::vector<RGBQUAD> inverted(256);
  for (int i = 0; i < 256; ++i) inverted[i] = {BYTE(255 - i), BYTE(255 - i), BYTE(255 - i), 0};
  Bitmap minIsWhite = paletted({0, 255}, inverted);
  // Checks the premise: unless the palette is classed as white first, the lines below would not
  // test the inversion.
  ASSERT_EQ(Kestrix_GetColorType(minIsWhite.get()), KXC_MINISWHITE);
  f.reset(Kestrix_ConvertToFloat(minIsWhite.get()));
  ASSERT_TRUE(f);
  EXPECT_EQ(pixelsOf<float>(f.get()), (std::vector<float>{1.0f, 0.0f}));

  Bitmap u16(Kestrix_ConvertToUINT16(minIsWhite.get()));
  ASSERT_TRUE(u16);
  // White becomes 255 << 8 = 65280, from the palette's grey and not from index 0.
  EXPECT_EQ(pixelsOf<uint16_t>(u16.get()), (std::vector<uint16_t>{65280, 0}));
}

TEST(ConvertToUINT16, ShiftsBytesAndTruncatesLuminance) {
  Bitmap grey = row<BYTE>(KXT_BITMAP, {255, 1, 0}, 8);
  Bitmap u(Kestrix_ConvertToUINT16(grey.get()));
  ASSERT_TRUE(u);
  // The shift leaves the low byte zero, so white is 65280 and not 65535.
  EXPECT_EQ(pixelsOf<uint16_t>(u.get()), (std::vector<uint16_t>{65280, 256, 0}));

  // 1000 x 0.2126 = 212.6 and 3 x 0.7152 = 2.1 truncate.
  Bitmap rgb16 = row<KXRGB16>(KXT_RGB16, {{1000, 0, 0}, {0, 3, 0}});
  u.reset(Kestrix_ConvertToUINT16(rgb16.get()));
  ASSERT_TRUE(u);
  EXPECT_EQ(pixelsOf<uint16_t>(u.get()), (std::vector<uint16_t>{212, 2}));

  // Full alpha must not change the result: it stays 212, as for the same colour without alpha.
  Bitmap rgba16 = row<KXRGBA16>(KXT_RGBA16, {{1000, 0, 0, 65535}});
  u.reset(Kestrix_ConvertToUINT16(rgba16.get()));
  ASSERT_TRUE(u);
  EXPECT_EQ(pixelsOf<uint16_t>(u.get())[0], 212);
}

TEST(ConvertToRGB16, WidensBytesAndCopiesSamples) {
  // RGBQUAD stores blue, green, red, so {1, 2, 3, 4} has red 3 and gives 3 << 8 = 0x300. The
  // fourth byte has no place in KXRGB16.
  Bitmap rgb = row<RGBQUAD>(KXT_BITMAP, {{1, 2, 3, 4}, {255, 0, 128, 0}}, 32);
  Bitmap dst(Kestrix_ConvertToRGB16(rgb.get()));
  ASSERT_TRUE(dst);
  std::vector<KXRGB16> px = pixelsOf<KXRGB16>(dst.get());
  EXPECT_EQ(px[0].red, 0x300);
  EXPECT_EQ(px[0].green, 0x200);
  EXPECT_EQ(px[0].blue, 0x100);
  EXPECT_EQ(px[1].red, 0x8000);
  EXPECT_EQ(px[1].blue, 0xFF00);

  Bitmap u16 = row<uint16_t>(KXT_UINT16, {4242});
  dst.reset(Kestrix_ConvertToRGB16(u16.get()));
  ASSERT_TRUE(dst);
  px = pixelsOf<KXRGB16>(dst.get());
  // Samples that are already 16 bits wide are copied into the three channels without a shift.
  EXPECT_EQ(px[0].red, 4242);
  EXPECT_EQ(px[0].green, 4242);
  EXPECT_EQ(px[0].blue, 4242);

  // Palette images widen their colours.
  Bitmap pal = paletted({1}, {{0, 0, 0, 0}, {10, 20, 30, 0}});
  dst.reset(Kestrix_ConvertToRGB16(pal.get()));
  ASSERT_TRUE(dst);
  px = pixelsOf<KXRGB16>(dst.get());
  EXPECT_EQ(px[0].red, 30 << 8);
  EXPECT_EQ(px[0].green, 20 << 8);
  EXPECT_EQ(px[0].blue, 10 << 8);
}

TEST(ConvertToRGBF, ScalesIntegersAndKeepsFloats) {
  Bitmap rgb = row<RGBTRIPLE>(KXT_BITMAP, {{0, 51, 255}}, 24);
  Bitmap dst(Kestrix_ConvertToRGBF(rgb.get()));
  ASSERT_TRUE(dst);
  KXRGBF p = pixelsOf<KXRGBF>(dst.get())[0];
  EXPECT_EQ(p.red, 1.0f);
  EXPECT_EQ(p.green, 51 / 255.0f);
  EXPECT_EQ(p.blue, 0.0f);

  Bitmap f = row<float>(KXT_FLOAT, {2.5f});
  dst.reset(Kestrix_ConvertToRGBF(f.get()));
  ASSERT_TRUE(dst);
  p = pixelsOf<KXRGBF>(dst.get())[0];
  EXPECT_EQ(p.red, 2.5f);
  EXPECT_EQ(p.green, 2.5f);
  EXPECT_EQ(p.blue, 2.5f);

  Bitmap u16 = row<uint16_t>(KXT_UINT16, {65535});
  dst.reset(Kestrix_ConvertToRGBF(u16.get()));
  ASSERT_TRUE(dst);
  EXPECT_EQ(pixelsOf<KXRGBF>(dst.get())[0].green, 1.0f);

  // 13107 is 65535 / 5, so blue is 0.2; alpha is dropped and does not multiply the colours.
  Bitmap rgba16 = row<KXRGBA16>(KXT_RGBA16, {{65535, 0, 13107, 1}});
  dst.reset(Kestrix_ConvertToRGBF(rgba16.get()));
  ASSERT_TRUE(dst);
  p = pixelsOf<KXRGBF>(dst.get())[0];
  EXPECT_EQ(p.red, 1.0f);
  EXPECT_EQ(p.green, 0.0f);
  EXPECT_EQ(p.blue, 0.2f);

  // Values below 0 and above 1 pass through, and an alpha of 0.25 must not scale them.
  Bitmap rgbaf = row<KXRGBAF>(KXT_RGBAF, {{-1.0f, 8.0f, 0.5f, 0.25f}});
  dst.reset(Kestrix_ConvertToRGBF(rgbaf.get()));
  ASSERT_TRUE(dst);
  p = pixelsOf<KXRGBF>(dst.get())[0];
  EXPECT_EQ(p.red, -1.0f);
  EXPECT_EQ(p.green, 8.0f);
  EXPECT_EQ(p.blue, 0.5f);
}

// 16-bit pixels classify as RGB but are not byte triples: reading them as
// such took colours from the neighbours and ran past the row.
TEST(ConvertToRGBF, SixteenBitBitmapsAreExpandedFirst) {
  struct Case {
    const char *name;
    unsigned masks[3];
    WORD pixels[3];  // red, blue, green
  } cases[] = {
      {"565", {KX16BIT_565_RED_MASK, KX16BIT_565_GREEN_MASK, KX16BIT_565_BLUE_MASK}, {0xF800, 0x001F, 0x07E0}},
      {"555", {KX16BIT_555_RED_MASK, KX16BIT_555_GREEN_MASK, KX16BIT_555_BLUE_MASK}, {0x7C00, 0x001F, 0x03E0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap src(Kestrix_Allocate(3, 1, 16, c.masks[0], c.masks[1], c.masks[2]));
    std::memcpy(Kestrix_GetBits(src.get()), c.pixels, sizeof(c.pixels));
    Bitmap dst(Kestrix_ConvertToRGBF(src.get()));
    ASSERT_TRUE(dst);
    std::vector<KXRGBF> px = pixelsOf<KXRGBF>(dst.get());
    // A full 5-bit or 6-bit field has to expand to the top of the range to reach exactly 1. A bare
    // shift of 31 by 3 would stop at 248 out of 255.
    EXPECT_EQ(px[0].red, 1.0f);
    EXPECT_EQ(px[0].green, 0.0f);
    EXPECT_EQ(px[1].blue, 1.0f);
    EXPECT_EQ(px[1].red, 0.0f);
    EXPECT_EQ(px[2].green, 1.0f);
    EXPECT_EQ(px[2].blue, 0.0f);
  }
}

TEST(PerTypeConverters, RefuseWhatTheyCannotRead) {
  struct Case {
    // Plain function pointers let the four converters share one loop, each with types it must turn
    // down.
    KXBITMAP *(*convert)(KXBITMAP *);
    const char *name;
    std::vector<KESTRIX_TYPE> refused;
  } cases[] = {
      {Kestrix_ConvertToFloat, "float", {KXT_INT16, KXT_UINT32, KXT_INT32, KXT_DOUBLE, KXT_COMPLEX}},
      {Kestrix_ConvertToUINT16, "uint16",
       {KXT_INT16, KXT_UINT32, KXT_FLOAT, KXT_DOUBLE, KXT_COMPLEX, KXT_RGBF, KXT_RGBAF}},
      {Kestrix_ConvertToRGB16, "rgb16",
       {KXT_INT16, KXT_INT32, KXT_FLOAT, KXT_DOUBLE, KXT_COMPLEX, KXT_RGBF, KXT_RGBAF}},
      {Kestrix_ConvertToRGBF, "rgbf", {KXT_INT16, KXT_UINT32, KXT_INT32, KXT_DOUBLE, KXT_COMPLEX}},
  };
  for (const Case &c : cases) {
    // One log serves the types in turn; clear() below resets it, so the count of 1 is for the
    // latest refusal.
    kxtest::MessageLog log;
    for (KESTRIX_TYPE type : c.refused) {
      Bitmap src(Kestrix_AllocateT(type, 2, 2, 0, 0, 0, 0));
      EXPECT_FALSE(c.convert(src.get())) << c.name << " from " << type;
      // A refusal says why, once.
      EXPECT_EQ(log.entries().size(), 1u) << c.name << " from " << type;
      // The per-type converters use other wording than refusal(), so a fragment is matched.
      EXPECT_TRUE(log.contains("cannot convert")) << c.name << " from " << type;
      log.clear();
    }
    // Nothing to convert is no refusal.
    Bitmap header(Kestrix_AllocateHeader(TRUE, 2, 2, 24, 0, 0, 0));
    EXPECT_FALSE(c.convert(header.get())) << c.name;
    EXPECT_FALSE(c.convert(nullptr)) << c.name;
    EXPECT_TRUE(log.entries().empty()) << c.name;
  }
}

TEST(PerTypeConverters, SameTypeIsAClone) {
  struct Case {
    KXBITMAP *(*convert)(KXBITMAP *);
    KESTRIX_TYPE type;
  } cases[] = {{Kestrix_ConvertToFloat, KXT_FLOAT},
               {Kestrix_ConvertToUINT16, KXT_UINT16},
               {Kestrix_ConvertToRGB16, KXT_RGB16},
               {Kestrix_ConvertToRGBF, KXT_RGBF}};
  for (const Case &c : cases) {
    Bitmap src(Kestrix_AllocateT(c.type, 3, 2, 0, 0, 0, 0));
    kxtest::fillPattern(src.get(), 5);
    // A clone must carry more than pixels; the value 999 shows that the vertical resolution came
    // along.
    Kestrix_SetDotsPerMeterY(src.get(), 999);
    Bitmap dst(c.convert(src.get()));
    ASSERT_TRUE(dst) << c.type;
    EXPECT_TRUE(kxtest::samePixels(src.get(), dst.get())) << c.type;
    EXPECT_EQ(Kestrix_GetDotsPerMeterY(dst.get()), 999u) << c.type;
  }
}

}  // namespace
