/*
 * Checks the text that Kestrix_TagToString makes of a metadata tag. Small packers turn literal
 * numbers into the raw bytes of a tag value, makeTag wraps them in a tag whose count and length
 * fit those bytes, and render fetches the text to compare. Three tables feed one parameterized
 * test: values worded by tag id in the Exif models, base-60 values in the GPS model, and values
 * printed by type alone. The single tests after them cover long texts, null and empty tags, counts
 * and lengths that disagree with the stored bytes, and rendering on several threads.
 */
#include "metadata/MetadataStore.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Copies the value's bytes as they lie in memory, so multi-byte numbers take the byte order of the
// machine that runs the test. A 1 given as uint16_t adds two bytes, as uint32_t four.
template <typename T>
void put(Bytes &b, T v) {
  BYTE raw[sizeof v];
  std::memcpy(raw, &v, sizeof v);
  b.insert(b.end(), raw, raw + sizeof v);
}

// Packs the list in order with nothing between the elements. T sets the element width and has to
// match the tag type: {1, 2, 3} as uint16_t gives 6 bytes, which makeTag counts as three
// KXDT_SHORT values.
template <typename T>
Bytes values(std::initializer_list<T> list) {
  Bytes b;
  for (T v : list) put(b, v);
  return b;
}

Bytes u8(std::initializer_list<BYTE> list) { return Bytes(list); }
Bytes u16(std::initializer_list<uint16_t> list) { return values(list); }

// The parts are int64_t so that one helper takes both the unsigned 0xFFFFFFFF and the signed
// INT32_MIN without narrowing. The casts keep the low 32 bits: -10 is stored as 0xFFFFFFF6, which
// reads back as -10 in a KXDT_SRATIONAL. A pair takes 8 bytes, numerator first.
Bytes rationals(std::initializer_list<std::pair<int64_t, int64_t>> list) {
  Bytes b;
  for (auto [n, d] : list) {
    put(b, static_cast<uint32_t>(n));
    put(b, static_cast<uint32_t>(d));
  }
  return b;
}

// Adds no terminating NUL. A row that needs NULs in its value builds the std::string with an
// explicit length, because construction from a bare literal stops at the first NUL.
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Lets unique_ptr release tags through the library, also when a failed ASSERT leaves a test early.
struct TagDeleter {
  void operator()(KXTAG *t) const { Kestrix_DeleteTag(t); }
};
using Tag = std::unique_ptr<KXTAG, TagDeleter>;

// Builds a consistent tag, which the caller owns. The value goes in last: Kestrix_SetTagValue gets
// only a pointer, so the size has to be known from the fields set before it.
Tag makeTag(WORD id, KESTRIX_MDTYPE type, const Bytes &value) {
  Tag tag(Kestrix_CreateTag());
  const unsigned size = tagTypeSize(type);
  Kestrix_SetTagID(tag.get(), id);
  Kestrix_SetTagType(tag.get(), type);
  // Count is in elements, length in bytes: six rationals of 8 bytes give length 48 and count 6. A
  // type of size 0 gets count 0 instead of a division by zero.
  Kestrix_SetTagCount(tag.get(), size ? static_cast<DWORD>(value.size() / size) : 0);
  Kestrix_SetTagLength(tag.get(), static_cast<DWORD>(value.size()));
  // An empty value is not stored at all, which leaves a tag with count 0, length 0 and no data.
  if (!value.empty()) {
    // EXPECT, not ASSERT: a fatal assertion needs a function that returns void. After a failure
    // here the tag is still returned, and the comparison that follows will probably fail as well.
    EXPECT_TRUE(Kestrix_SetTagValue(tag.get(), value.data()));
  }
  return tag;
}

// Copies the text at once, so callers do not depend on how long the library's buffer keeps it. A
// null result becomes "<null>", since a std::string cannot be built from a null pointer, and so
// shows up as a plain mismatch.
std::string render(KESTRIX_MDMODEL model, KXTAG *tag) {
  const char *s = Kestrix_TagToString(model, tag, nullptr);
  return s ? s : "<null>";
}

// One row: a tag and the text it must give. The id has a meaning only together with the model:
// 0x829A holding 10/2500 is "1/250 sec" under EXIF but "10/2500" under GPS.
struct Case {
  const char *name;
  KESTRIX_MDMODEL model;
  WORD id;
  KESTRIX_MDTYPE type;
  Bytes value;
  const char *expected;
};

// GoogleTest finds this overload by argument type and prints the row's name in a failure, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }
// Row names become part of the test names, so within one table they must be unique and consist of
// letters, digits and underscores.
std::string caseName(const ::testing::TestParamInfo<Case> &info) { return info.param.name; }

// Holds no state of its own; the tables below are bound to it by INSTANTIATE_TEST_SUITE_P, so a
// new case needs only a new row.
class TagToString : public ::testing::TestWithParam<Case> {};

TEST_P(TagToString, RendersValue) {
  const Case &c = GetParam();
  Tag tag = makeTag(c.id, c.type, c.value);
  EXPECT_EQ(render(c.model, tag.get()), c.expected);
}

// Models used by the rows. MAIN and EXIF word a value by its id, GPS treats ids 2, 4 and 7 as
// base-60 triples, and COMMENTS stands for the models where the tag type alone decides the text.
const KESTRIX_MDMODEL MAIN = KXMD_EXIF_MAIN, EXIF = KXMD_EXIF_EXIF, GPS = KXMD_EXIF_GPS,
                      COMMENTS = KXMD_COMMENTS;

// Exif interpretations, in both Exif models.
const Case kExifCases[] = {
    {"ExposureTimeReduced", EXIF, 0x829A, KXDT_RATIONAL, rationals({{10, 2500}}), "1/250 sec"},
    {"ExposureTimeWhole", EXIF, 0x829A, KXDT_RATIONAL, rationals({{2, 1}}), "2 sec"},
    {"ExposureTimeLong", EXIF, 0x829A, KXDT_RATIONAL, rationals({{3, 2}}), "1.5 sec"},
    // A camera's microseconds read as the nearest fraction of a second.
    {"ExposureTimeCameraValue", EXIF, 0x829A, KXDT_RATIONAL, rationals({{29997, 1000000}}),
     "1/33 sec"},
    {"ExposureTimeQuarter", EXIF, 0x829A, KXDT_RATIONAL, rationals({{1, 4}}), "1/4 sec"},
    {"ExposureTimeZeroDenominator", EXIF, 0x829A, KXDT_RATIONAL, rationals({{5, 0}}), "0 sec"},
    {"XResolutionWhole", MAIN, 0x011A, KXDT_RATIONAL, rationals({{72, 1}}), "72"},
    {"XResolutionZero", MAIN, 0x011A, KXDT_RATIONAL, rationals({{0, 0}}), "0"},
    {"YResolutionDivides", MAIN, 0x011B, KXDT_RATIONAL, rationals({{300, 4}}), "75"},
    {"FocalPlaneReduces", EXIF, 0xA20E, KXDT_RATIONAL, rationals({{6, 4}}), "3/2"},
    {"BrightnessNegative", EXIF, 0x9203, KXDT_SRATIONAL, rationals({{-10, 4}}), "-5/2"},
    {"BiasSignOfDenominatorMoves", EXIF, 0x9204, KXDT_SRATIONAL, rationals({{5, -2}}), "-5/2"},
    {"BiasZeroNumerator", EXIF, 0x9204, KXDT_SRATIONAL, rationals({{0, 3}}), "0"},
    {"FNumber", EXIF, 0x829D, KXDT_RATIONAL, rationals({{28, 10}}), "F2.8"},
    {"FNumberZeroDenominator", EXIF, 0x829D, KXDT_RATIONAL, rationals({{28, 0}}), "F0.0"},
    {"ApertureValue", EXIF, 0x9202, KXDT_RATIONAL, rationals({{2, 1}}), "F2.0"},
    {"MaxApertureValue", EXIF, 0x9205, KXDT_RATIONAL, rationals({{5, 1}}), "F5.7"},
    {"ShutterSpeedValue", EXIF, 0x9201, KXDT_SRATIONAL, rationals({{8, 1}}), "1/256 sec"},
    // Tv is fractional on real cameras: 2^-Tv seconds, not 2^-floor(Tv).
    {"ShutterSpeedCameraValue", EXIF, 0x9201, KXDT_SRATIONAL, rationals({{189, 32}}), "1/60 sec"},
    {"ShutterSpeedFraction", EXIF, 0x9201, KXDT_SRATIONAL, rationals({{95, 10}}), "1/724 sec"},
    {"ShutterSpeedHalfSecond", EXIF, 0x9201, KXDT_SRATIONAL, rationals({{1, 1}}), "0.5 sec"},
    {"ShutterSpeedLongExposure", EXIF, 0x9201, KXDT_SRATIONAL, rationals({{-3, 2}}), "2.8 sec"},
    {"ShutterSpeedWholeSeconds", EXIF, 0x9201, KXDT_SRATIONAL, rationals({{-2, 1}}), "4 sec"},
    {"ShutterSpeedZeroDenominator", EXIF, 0x9201, KXDT_SRATIONAL, rationals({{8, 0}}), "8/0"},
    {"IsoSmallIsStored", EXIF, 0x8827, KXDT_SHORT, u16({2}), "2"},
    {"IsoPhone", EXIF, 0x8827, KXDT_SHORT, u16({32}), "32"},
    {"IsoPlain", EXIF, 0x8827, KXDT_SHORT, u16({50}), "50"},
    {"Iso100", EXIF, 0x8827, KXDT_SHORT, u16({100}), "100"},
    {"CompressionJpeg", MAIN, 0x0103, KXDT_SHORT, u16({7}), "JPEG (7)"},
    {"CompressionOldJpeg", MAIN, 0x0103, KXDT_SHORT, u16({6}), "!6.0 JPEG (6)"},
    {"CompressionLzma", MAIN, 0x0103, KXDT_SHORT, u16({34925}), "LZMA2 (34925)"},
    {"CompressionUnknown", MAIN, 0x0103, KXDT_SHORT, u16({99}), "Unknown type (99)"},
    {"Orientation", MAIN, 0x0112, KXDT_SHORT, u16({6}), "right side, top"},
    {"OrientationUnknownIsGeneric", MAIN, 0x0112, KXDT_SHORT, u16({9}), "9"},
    {"ResolutionUnit", MAIN, 0x0128, KXDT_SHORT, u16({2}), "inches"},
    {"FocalPlaneResolutionUnit", EXIF, 0xA210, KXDT_SHORT, u16({3}), "cm"},
    {"ResolutionUnitNone", MAIN, 0x0128, KXDT_SHORT, u16({1}), "(No unit)"},
    {"YCbCrPositioning", MAIN, 0x0213, KXDT_SHORT, u16({2}), "Datum point"},
    {"ReferenceBlackWhite", MAIN, 0x0214, KXDT_RATIONAL,
     rationals({{0, 1}, {255, 1}, {256, 2}, {255, 1}, {128, 1}, {510, 2}}),
     "[0,128,128] [255,255,255]"},
    {"ReferenceBlackWhiteZeroDenominator", MAIN, 0x0214, KXDT_RATIONAL,
     rationals({{7, 0}, {255, 1}, {128, 1}, {255, 1}, {128, 1}, {255, 1}}),
     "[0,128,128] [255,255,255]"},
    {"ReferenceBlackWhiteShortIsGeneric", MAIN, 0x0214, KXDT_RATIONAL,
     rationals({{0, 1}, {255, 1}}), "0/1 255/1"},
    {"ExposureProgram", EXIF, 0x8822, KXDT_SHORT, u16({3}), "Aperture priority"},
    {"ExposureProgramUnknown", EXIF, 0x8822, KXDT_SHORT, u16({9}), "Unknown program (9)"},
    {"ComponentsYCbCr", EXIF, 0x9101, KXDT_UNDEFINED, u8({1, 2, 3, 0}), "YCbCr"},
    {"ComponentsRgbSkipsOthers", EXIF, 0x9101, KXDT_UNDEFINED, u8({4, 9, 5, 6, 1}), "RGB"},
    {"CompressedBitsOne", EXIF, 0x9102, KXDT_RATIONAL, rationals({{2, 2}}), "1 bit/pixel"},
    {"CompressedBitsMany", EXIF, 0x9102, KXDT_RATIONAL, rationals({{5, 2}}), "5/2 bits/pixel"},
    {"SubjectDistanceInfinity", EXIF, 0x9206, KXDT_RATIONAL, rationals({{0xFFFFFFFF, 1}}),
     "Infinity"},
    {"SubjectDistanceUnknown", EXIF, 0x9206, KXDT_RATIONAL, rationals({{0, 1}}),
     "Distance unknown"},
    {"SubjectDistance", EXIF, 0x9206, KXDT_RATIONAL, rationals({{1500, 1000}}), "1.500 meters"},
    {"MeteringMode", EXIF, 0x9207, KXDT_SHORT, u16({5}), "Multi-segment"},
    {"MeteringModeUnknownIsEmpty", EXIF, 0x9207, KXDT_SHORT, u16({7}), ""},
    {"LightSource", EXIF, 0x9208, KXDT_SHORT, u16({21}), "D65"},
    {"LightSourceOther", EXIF, 0x9208, KXDT_SHORT, u16({255}), "(Other)"},
    {"LightSourceUnknownIsEmpty", EXIF, 0x9208, KXDT_SHORT, u16({5}), ""},
    {"FlashAuto", EXIF, 0x9209, KXDT_SHORT, u16({25}), "Flash fired, auto mode"},
    {"FlashRedEye", EXIF, 0x9209, KXDT_SHORT, u16({95}),
     "Flash fired, auto mode, return light detected, red-eye reduction mode"},
    {"FlashCompulsoryNotFired", EXIF, 0x9209, KXDT_SHORT, u16({8}),
     "Flash did not fire, compulsory flash mode"},
    {"FlashUnknown", EXIF, 0x9209, KXDT_SHORT, u16({2}), "Unknown (2)"},
    {"FocalLength", EXIF, 0x920A, KXDT_RATIONAL, rationals({{185, 10}}), "18.5 mm"},
    {"UserCommentSkipsHeader", EXIF, 0x9286, KXDT_UNDEFINED, text(std::string("ASCII\0\0\0Hi\0x", 13)),
     "Hi"},
    {"UserCommentOnlyHeader", EXIF, 0x9286, KXDT_UNDEFINED, text("ASCII"), ""},
    {"ColorSpaceSrgb", EXIF, 0xA001, KXDT_SHORT, u16({1}), "sRGB"},
    {"ColorSpaceUndefined", EXIF, 0xA001, KXDT_SHORT, u16({0xFFFF}), "Undefined"},
    {"ColorSpaceOther", EXIF, 0xA001, KXDT_SHORT, u16({2}), "Unknown"},
    {"SensingMethod", EXIF, 0xA217, KXDT_SHORT, u16({2}), "One-chip color area sensor"},
    {"SensingMethodUnknownIsEmpty", EXIF, 0xA217, KXDT_SHORT, u16({6}), ""},
    {"FileSource", EXIF, 0xA300, KXDT_UNDEFINED, u8({3}), "Digital Still Camera (DSC)"},
    {"FileSourceUnknown", EXIF, 0xA300, KXDT_UNDEFINED, u8({1}), "Unknown (1)"},
    {"SceneType", EXIF, 0xA301, KXDT_UNDEFINED, u8({1}), "Directly photographed image"},
    {"SceneTypeUnknown", EXIF, 0xA301, KXDT_UNDEFINED, u8({4}), "Unknown (4)"},
    {"CustomRendered", EXIF, 0xA401, KXDT_SHORT, u16({1}), "Custom process"},
    {"CustomRenderedUnknown", EXIF, 0xA401, KXDT_SHORT, u16({5}), "Unknown rendering (5)"},
    {"ExposureMode", EXIF, 0xA402, KXDT_SHORT, u16({2}), "Auto bracket"},
    {"ExposureModeUnknown", EXIF, 0xA402, KXDT_SHORT, u16({3}), "Unknown mode (3)"},
    {"WhiteBalance", EXIF, 0xA403, KXDT_SHORT, u16({1}), "Manual white balance"},
    {"WhiteBalanceUnknown", EXIF, 0xA403, KXDT_SHORT, u16({2}), "Unknown (2)"},
    {"FocalLength35", EXIF, 0xA405, KXDT_SHORT, u16({35}), "35 mm"},
    {"SceneCaptureType", EXIF, 0xA406, KXDT_SHORT, u16({3}), "Night scene"},
    {"GainControl", EXIF, 0xA407, KXDT_SHORT, u16({4}), "High gain down"},
    {"GainControlUnknown", EXIF, 0xA407, KXDT_SHORT, u16({5}), "Unknown (5)"},
    {"Contrast", EXIF, 0xA408, KXDT_SHORT, u16({2}), "Hard"},
    {"Sharpness", EXIF, 0xA40A, KXDT_SHORT, u16({1}), "Soft"},
    {"Saturation", EXIF, 0xA409, KXDT_SHORT, u16({1}), "Low saturation"},
    {"SaturationUnknown", EXIF, 0xA409, KXDT_SHORT, u16({3}), "Unknown (3)"},
    {"SubjectDistanceRange", EXIF, 0xA40C, KXDT_SHORT, u16({0}), "unknown"},
    {"SubjectDistanceRangeUnknown", EXIF, 0xA40C, KXDT_SHORT, u16({4}), "Unknown (4)"},
    {"UnlistedIdIsGeneric", MAIN, 0x010F, KXDT_ASCII, text(std::string("Canon\0", 6)), "Canon"},
    {"LongOrientationReadsItsWidth", MAIN, 0x0112, KXDT_LONG, values<uint32_t>({0x10003}),
     "65539"},
    {"NonRationalResolutionIsGeneric", MAIN, 0x011A, KXDT_LONG, values<uint32_t>({72}), "72"},
    // INT32_MIN / -1 traps in 32-bit arithmetic: every division of signed parts meets it.
    {"BiasIntMinOverMinusOne", EXIF, 0x9204, KXDT_SRATIONAL, rationals({{INT32_MIN, -1}}),
     "2147483648"},
    {"ExposureTimeIntMinOverMinusTwo", EXIF, 0x829A, KXDT_SRATIONAL, rationals({{INT32_MIN, -2}}),
     "1073741824 sec"},
    {"ShutterSpeedIntMinOverMinusOne", EXIF, 0x9201, KXDT_SRATIONAL, rationals({{INT32_MIN, -1}}),
     "-2147483648/-1"},
    {"ReferenceBlackWhiteIntMin", MAIN, 0x0214, KXDT_SRATIONAL,
     rationals({{INT32_MIN, -1}, {1, 1}, {INT32_MIN, 1}, {1, 1}, {0, 1}, {1, 1}}),
     "[2147483648,-2147483648,0] [1,1,1]"},
};
// Some expected texts need arithmetic. Shutter speed is a power of two: 189/32 is about 5.91 and
// 2^5.91 about 60, hence "1/60 sec", while -3/2 gives 2^1.5, or "2.8 sec". Apertures use half the
// exponent: 5/1 gives 2^2.5 = 5.66, shown as "F5.7". ReferenceBlackWhite takes six rationals as
// three pairs and prints the first of each pair, then the second: 0, 255, 256/2, 255, 128, 510/2
// gives "[0,128,128] [255,255,255]".
INSTANTIATE_TEST_SUITE_P(Exif, TagToString, ::testing::ValuesIn(kExifCases),
                         caseName);

// The three rationals act as one sum of units, minutes and seconds, which is then split again. 0,
// 90, 0 is 5400 seconds and gives "1:30:0.00"; 405/10 units carry their half into 30 minutes. Only
// the seconds have decimals, and no field is padded with zeros, so 14, 5, 30 gives "14:5:30.00".
const Case kGpsCases[] = {
    {"Latitude", GPS, 0x0002, KXDT_RATIONAL, rationals({{40, 1}, {26, 1}, {4620, 100}}),
     "40:26:46.20"},
    {"LongitudeCarriesMinutes", GPS, 0x0004, KXDT_RATIONAL, rationals({{0, 1}, {90, 1}, {0, 1}}),
     "1:30:0.00"},
    {"TimeStamp", GPS, 0x0007, KXDT_RATIONAL, rationals({{14, 1}, {5, 1}, {30, 1}}), "14:5:30.00"},
    {"ZeroDenominatorTermLeftOut", GPS, 0x0002, KXDT_RATIONAL,
     rationals({{40, 1}, {7, 0}, {30, 1}}), "40:0:30.00"},
    {"DecimalDegrees", GPS, 0x0002, KXDT_RATIONAL, rationals({{405, 10}, {0, 1}, {0, 1}}),
     "40:30:0.00"},
    {"TwoRationalsAreGeneric", GPS, 0x0002, KXDT_RATIONAL, rationals({{40, 1}, {26, 1}}),
     "40/1 26/1"},
    {"OtherIdsAreGeneric", GPS, 0x0006, KXDT_RATIONAL, rationals({{100, 1}}), "100/1"},
    {"VersionId", GPS, 0x0000, KXDT_BYTE, u8({2, 2, 0, 0}), "2 2 0 0"},
    {"LatitudeRef", GPS, 0x0001, KXDT_ASCII, text(std::string("N\0", 2)), "N"},
    // Exif interpretations do not apply in the GPS model.
    {"ExifIdsNotInterpreted", GPS, 0x829A, KXDT_RATIONAL, rationals({{10, 2500}}), "10/2500"},
};
// The base-60 form needs all three rationals. With two, the tag falls back to the generic "40/1
// 26/1", but a zero denominator among three merely drops that term from the sum.
INSTANTIATE_TEST_SUITE_P(Gps, TagToString, ::testing::ValuesIn(kGpsCases),
                         caseName);

// Elements are joined by one space, and rationals stay unreduced. A few types have their own form:
// KXDT_IFD is upper-case hex, KXDT_IFD8 is hex of the low 32 bits, so 0x1000000FF gives "FF", and
// KXDT_PALETTE swaps the first and third byte of each entry, so 1 2 3 4 gives "(3,2,1,4)".
// KXDT_LONG8 prints as signed, hence "-3".
const Case kGenericCases[] = {
    {"Shorts", COMMENTS, 1, KXDT_SHORT, u16({1, 2, 3}), "1 2 3"},
    {"Floats", COMMENTS, 1, KXDT_FLOAT, values<float>({1.5f, -2.0f}), "1.500000 -2.000000"},
    {"Doubles", COMMENTS, 1, KXDT_DOUBLE, values<double>({0.25}), "0.250000"},
    {"SignedLong", COMMENTS, 1, KXDT_SLONG, values<int32_t>({-5, INT32_MIN}), "-5 -2147483648"},
    {"UnsignedLong", COMMENTS, 1, KXDT_LONG, values<uint32_t>({4000000000u}), "4000000000"},
    {"Bytes", COMMENTS, 1, KXDT_BYTE, u8({0, 255}), "0 255"},
    {"SignedBytes", COMMENTS, 1, KXDT_SBYTE, u8({0xFF, 0x7F}), "-1 127"},
    {"SignedShorts", COMMENTS, 1, KXDT_SSHORT, values<int16_t>({-2, 300}), "-2 300"},
    {"RationalsUnreduced", KXMD_EXIF_MAKERNOTE, 0x829A, KXDT_RATIONAL,
     rationals({{10, 2500}, {0xFFFFFFFF, 2}}), "10/2500 4294967295/2"},
    {"SignedRationals", COMMENTS, 1, KXDT_SRATIONAL, rationals({{-1, 3}, {4, -8}}), "-1/3 4/-8"},
    {"Ifd", COMMENTS, 1, KXDT_IFD, values<uint32_t>({0xABC}), "ABC"},
    {"Palette", COMMENTS, 1, KXDT_PALETTE, u8({1, 2, 3, 4, 10, 20, 30, 40}), "(3,2,1,4) (30,20,10,40)"},
    {"Long8", COMMENTS, 1, KXDT_LONG8, values<int64_t>({-3, 5000000000ll}), "-3 5000000000"},
    {"SignedLong8", COMMENTS, 1, KXDT_SLONG8, values<int64_t>({-9000000000ll}), "-9000000000"},
    {"Ifd8LowBits", COMMENTS, 1, KXDT_IFD8, values<uint64_t>({0x1000000FFull}), "FF"},
    {"AsciiStopsAtNul", KXMD_IPTC, 0x0219, KXDT_ASCII, text(std::string("ab\0cd", 5)), "ab"},
    {"UndefinedWithoutNulEndsAtLength", KXMD_XMP, 1, KXDT_UNDEFINED, text("abc"), "abc"},
    {"UnknownTypeHasNoValue", KXMD_CUSTOM, 1, static_cast<KESTRIX_MDTYPE>(15), {}, ""},
};
// The rows under maker note, IPTC, XMP and custom models show that ids are not interpreted there:
// 0x829A in a maker note stays "10/2500".
INSTANTIATE_TEST_SUITE_P(Generic, TagToString, ::testing::ValuesIn(kGenericCases),
                         caseName);

// Pins the limit from both sides: 600 characters are cut to 511, and a text of exactly 511 comes
// through whole, without a NUL in the stored value to end it.
TEST(TagToStringText, LongTextIsCutAt511Bytes) {
  const std::string longText(600, 'x');
  Tag tag = makeTag(1, KXDT_ASCII, text(longText));
  EXPECT_EQ(render(COMMENTS, tag.get()), longText.substr(0, 511));
  Tag exact = makeTag(1, KXDT_UNDEFINED, text(longText.substr(0, 511)));
  EXPECT_EQ(render(COMMENTS, exact.get()).size(), 511u);
}

// "%f" of a large double is some 200 digits; each value must come out whole.
TEST(TagToStringText, LargeDoublesAreNotCut) {
  // std::to_string formats a double as "%f" does, so it can supply the expected text. 1e200 has
  // 201 digits before the point and 6 after it.
  Tag tag = makeTag(1, KXDT_DOUBLE, values<double>({1e200, -1.5}));
  const std::string expected = std::to_string(1e200) + " " + std::to_string(-1.5);
  // Guards the test itself: a short expected text would prove nothing about cutting.
  ASSERT_GT(expected.size(), 200u);
  EXPECT_EQ(render(COMMENTS, tag.get()), expected);
}

// A null tag and an empty tag differ: the first gives a null pointer, the second an empty string.
// The null case calls the library directly, because render would hide the pointer behind "<null>".
TEST(TagToStringText, NullAndEmptyTags) {
  EXPECT_EQ(Kestrix_TagToString(KXMD_EXIF_MAIN, nullptr, nullptr), nullptr);
  Tag empty(Kestrix_CreateTag());
  // A fresh tag has no id, type or value set, so each way of rendering has to cope with missing
  // data before it looks at an id.
  for (KESTRIX_MDMODEL model : {COMMENTS, MAIN, EXIF, GPS}) {
    EXPECT_EQ(render(model, empty.get()), "") << model;
  }
}

// The setters of count and length do not check each other or the stored value: a renderer
// reads no more than both allow, so inflating one of them never leads past the buffer.
TEST(TagToStringText, InflatedCountOrLengthIsNotRead) {
  struct Over {
    KESTRIX_MDMODEL model;
    WORD id;
    KESTRIX_MDTYPE type;
    Bytes value;
    DWORD count;   // set after the value, 0 keeps it
    DWORD length;  // set after the value, 0 keeps it
    const char *expected;
  };
  // Most rows make one field too large and keep the other true. Three rationals with count 6 still
  // have length 24, and with length 48 they still have count 3; either way ReferenceBlackWhite
  // lacks its six values and falls back to the generic text. The row with count 2 goes the other
  // way: a count below the stored three shorts ends the text early.
  const Over cases[] = {
      {COMMENTS, 1, KXDT_SHORT, u16({7}), 1000, 0, "7"},
      {COMMENTS, 1, KXDT_RATIONAL, rationals({{1, 2}}), 50, 0, "1/2"},
      {COMMENTS, 1, KXDT_SHORT, u16({1, 2, 3}), 2, 0, "1 2"},
      {COMMENTS, 1, KXDT_SHORT, u16({1, 2, 3}), 0, 100000, "1 2 3"},
      {COMMENTS, 1, KXDT_UNDEFINED, text("abc"), 0, 100000, "abc"},
      {EXIF, 0x9101, KXDT_UNDEFINED, u8({1, 2}), 4, 0, "YCb"},
      {EXIF, 0x9286, KXDT_UNDEFINED, text(std::string("ASCII\0\0\0Hi", 10)), 0, 100000, "Hi"},
      {MAIN, 0x0214, KXDT_RATIONAL, rationals({{1, 1}, {2, 1}, {3, 1}}), 6, 0, "1/1 2/1 3/1"},
      {MAIN, 0x0214, KXDT_RATIONAL, rationals({{1, 1}, {2, 1}, {3, 1}}), 0, 48, "1/1 2/1 3/1"},
      {GPS, 0x0002, KXDT_RATIONAL, rationals({{40, 1}, {26, 1}}), 3, 0, "40/1 26/1"},
      {GPS, 0x0002, KXDT_RATIONAL, rationals({{40, 1}, {26, 1}}), 0, 24, "40/1 26/1"},
      // Claims a value but holds none.
      {EXIF, 0x829A, KXDT_RATIONAL, {}, 1, 8, ""},
      {EXIF, 0x0112, KXDT_SHORT, {}, 1, 2, ""},
  };
  for (const Over &c : cases) {
    Tag tag = makeTag(c.id, c.type, c.value);
    // The overrides follow makeTag, so the value is first stored under its true sizes and only
    // afterwards do the fields disagree with it.
    if (c.count) Kestrix_SetTagCount(tag.get(), c.count);
    if (c.length) Kestrix_SetTagLength(tag.get(), c.length);
    EXPECT_EQ(render(c.model, tag.get()), c.expected) << c.id << " count " << c.count;
  }
}

// A hostile GPS value whose total does not fit an int still renders its whole fields.
TEST(TagToStringText, HugeGpsValueStaysFinite) {
  // The sum is 4294967295 units plus 4294967295 minutes. The minutes make 71582788 units and 15
  // minutes over, so the first field is 4294967295 + 71582788 = 4366550083, which needs more than
  // 32 bits.
  Tag tag = makeTag(0x0002, KXDT_RATIONAL, rationals({{0xFFFFFFFF, 1}, {0xFFFFFFFF, 1}, {0, 1}}));
  EXPECT_EQ(render(GPS, tag.get()), "4366550083:15:0.00");
}

// Each thread gets its own result buffer: a text stays intact while other threads render.
TEST(TagToStringText, ThreadsDoNotShareTheBuffer) {
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so the counters
  // need no lock and the vector never reallocates under a reference.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads are running.
    threads.emplace_back([t, &failures] {
      const std::string expected(64, static_cast<char>('a' + t));
      // Each thread renders tags of its own, with a letter and a fraction no other thread uses, so
      // a text from another thread cannot pass as its own.
      Tag tag = makeTag(1, KXDT_ASCII, text(expected));
      Tag rational = makeTag(0x829A, KXDT_RATIONAL, rationals({{1, 100 + t}}));
      const std::string exposure = "1/" + std::to_string(100 + t) + " sec";
      for (int i = 0; i < 20000; ++i) {
        const char *s = Kestrix_TagToString(COMMENTS, tag.get(), nullptr);
        const char *e = Kestrix_TagToString(EXIF, rational.get(), nullptr);
        // s is compared only after the second call, so the COMMENTS text must also survive an EXIF
        // render on the same thread. One buffer per thread for both models would fail here.
        if (expected != s || exposure != e) ++failures[t];
      }
    });
  }
  // Joining makes the threads' writes to failures visible here and must come before the vector of
  // threads is destroyed, since destroying a joinable thread ends the program.
  for (std::thread &th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
