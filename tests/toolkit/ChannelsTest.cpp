/*
 * Checks reading and writing single channels as separate planes, for integer, float and complex
 * bitmaps. A table of pixel layouts drives one parameterised round trip that compares raw bytes at
 * known offsets, so the expected values do not come from the channel functions under test. The
 * other tests cover what must be refused, that a plane keeps the metadata, and the complex parts,
 * where real and imaginary values are stored but magnitude and phase are derived. Each test builds
 * its own bitmaps and takes patterns and pixel access from the kxtest helpers.
 */
#include "PixelProbe.h"

#include <cmath>
#include <cstring>

using kxtest::Bitmap;

namespace {

// Byte offset of red, green, blue and alpha inside the pixel, as the pixel
// records lay them out; -1 where the layout has no such channel.
struct ChannelLayout {
  KESTRIX_TYPE type;
  int bpp;
  // Type and depth expected of a plane read from this layout, and also used for the plane written
  // into it.
  KESTRIX_TYPE planeType;
  int planeBpp;
  int offset[4];
  // Becomes the suffix of the test's name, so it has to be unique and free of spaces and
  // punctuation.
  const char *name;
};

// The two standard layouts spell out blue, green, red byte order, while the others take their
// offsets from the pixel structs.
const ChannelLayout kChannelLayouts[] = {
    {KXT_BITMAP, 24, KXT_BITMAP, 8, {2, 1, 0, -1}, "bgr24"},
    {KXT_BITMAP, 32, KXT_BITMAP, 8, {2, 1, 0, 3}, "bgra32"},
    {KXT_RGB16, 48, KXT_UINT16, 16, {int(offsetof(KXRGB16, red)), int(offsetof(KXRGB16, green)), int(offsetof(KXRGB16, blue)), -1}, "rgb16"},
    {KXT_RGBA16, 64, KXT_UINT16, 16, {int(offsetof(KXRGBA16, red)), int(offsetof(KXRGBA16, green)), int(offsetof(KXRGBA16, blue)), int(offsetof(KXRGBA16, alpha))}, "rgba16"},
    {KXT_RGBF, 96, KXT_FLOAT, 32, {int(offsetof(KXRGBF, red)), int(offsetof(KXRGBF, green)), int(offsetof(KXRGBF, blue)), -1}, "rgbf"},
    {KXT_RGBAF, 128, KXT_FLOAT, 32, {int(offsetof(KXRGBAF, red)), int(offsetof(KXRGBAF, green)), int(offsetof(KXRGBAF, blue)), int(offsetof(KXRGBAF, alpha))}, "rgbaf"},
};

class ChannelRoundTrip : public ::testing::TestWithParam<ChannelLayout> {};

TEST_P(ChannelRoundTrip, GetReadsAndSetWritesOnlyTheChosenComponent) {
  const ChannelLayout l = GetParam();
  const unsigned w = 5, h = 3;
  Bitmap src(Kestrix_AllocateT(l.type, w, h, l.bpp, 0, 0, 0));
  kxtest::fillPattern(src.get(), 4);
  // Bytes in one sample, for example 16 / 8 = 2 for the 16-bit layouts.
  const unsigned sample = unsigned(l.planeBpp / 8);
  const KESTRIX_COLOR_CHANNEL channels[4] = {KXCC_RED, KXCC_GREEN, KXCC_BLUE, KXCC_ALPHA};
  for (int c = 0; c < 4; ++c) {
    SCOPED_TRACE(c);
    Bitmap plane(Kestrix_GetChannel(src.get(), channels[c]));
    // A channel the layout lacks must be refused both ways. The loop then goes on, as there is no
    // plane to compare.
    if (l.offset[c] < 0) {
      EXPECT_FALSE(plane);
      EXPECT_FALSE(Kestrix_SetChannel(src.get(), src.get(), channels[c]));
      continue;
    }
    ASSERT_TRUE(plane);
    EXPECT_EQ(Kestrix_GetImageType(plane.get()), l.planeType);
    EXPECT_EQ(Kestrix_GetBPP(plane.get()), unsigned(l.planeBpp));
    EXPECT_EQ(Kestrix_GetColorType(plane.get()), KXC_MINISBLACK);
    // Every plane pixel must equal the sample at the channel's offset in the source pixel: for red
    // in bgr24 that is byte 2.
    for (unsigned y = 0; y < h; ++y)
      for (unsigned x = 0; x < w; ++x)
        EXPECT_EQ(0, std::memcmp(kxtest::pixelPtr(plane.get(), x, y), kxtest::pixelPtr(src.get(), x, y) + l.offset[c], sample));

    Bitmap other(Kestrix_AllocateT(l.planeType, w, h, l.planeBpp, 0, 0, 0));
    // Another seed than the source's 4, and a different one for each channel, so that the written
    // samples differ from those they replace.
    kxtest::fillPattern(other.get(), 11 + c);
    // A fresh copy for each channel keeps src unchanged as the reference for the next one.
    Bitmap dst(Kestrix_Clone(src.get()));
    ASSERT_TRUE(Kestrix_SetChannel(dst.get(), other.get(), channels[c]));
    const unsigned pixel = unsigned(l.bpp / 8);
    for (unsigned y = 0; y < h; ++y)
      for (unsigned x = 0; x < w; ++x) {
        // The expected pixel is the source pixel with just one sample exchanged, so a write that
        // spills into a neighbouring channel fails as well.
        std::vector<BYTE> expect(kxtest::pixelPtr(src.get(), x, y), kxtest::pixelPtr(src.get(), x, y) + pixel);
        std::memcpy(expect.data() + l.offset[c], kxtest::pixelPtr(other.get(), x, y), sample);
        EXPECT_EQ(kxtest::pixelAt(dst.get(), x, y), expect) << x << "," << y;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ChannelRoundTrip, ::testing::ValuesIn(kChannelLayouts),
                         [](const ::testing::TestParamInfo<ChannelLayout> &i) { return std::string(i.param.name); });

TEST(GetChannel, RefusesLayoutsAndChannelsWithoutAPlane) {
  Bitmap rgb(Kestrix_Allocate(4, 4, 24, 0, 0, 0));
  const KESTRIX_COLOR_CHANNEL none[] = {KXCC_RGB, KXCC_BLACK, KXCC_REAL, KXCC_MAG, 42};
  // Wrapping the result in Bitmap frees a plane that was returned against expectation.
  for (KESTRIX_COLOR_CHANNEL c : none)
    EXPECT_FALSE(Bitmap(Kestrix_GetChannel(rgb.get(), c))) << c;
  for (int bpp : {1, 4, 8, 16}) {
    Bitmap dib(Kestrix_Allocate(4, 4, bpp, 0, 0, 0));
    EXPECT_FALSE(Bitmap(Kestrix_GetChannel(dib.get(), KXCC_RED))) << bpp;
  }
  // A 32-bit bitmap would have an alpha channel, so here it is the lack of pixels that causes the
  // refusal.
  Bitmap header(Kestrix_AllocateHeader(TRUE, 4, 4, 32, 0, 0, 0));
  EXPECT_FALSE(Bitmap(Kestrix_GetChannel(header.get(), KXCC_ALPHA)));
  EXPECT_FALSE(Kestrix_GetChannel(nullptr, KXCC_RED));
}

TEST(GetChannel, PlaneCarriesTheMetadata) {
  Bitmap rgb(Kestrix_Allocate(2, 2, 24, 0, 0, 0));
  kxtest::addComment(rgb.get());
  Bitmap plane(Kestrix_GetChannel(rgb.get(), KXCC_GREEN));
  ASSERT_TRUE(plane);
  EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_COMMENTS, plane.get()), 1u);
}

TEST(SetChannel, RefusesMismatchesAndLeavesTheDestinationAlone) {
  Bitmap dst(Kestrix_Allocate(4, 3, 24, 0, 0, 0));
  kxtest::fillPattern(dst.get(), 2);
  // Compared after all the refused calls, to show that none of them wrote part of a channel before
  // giving up.
  Bitmap before(Kestrix_Clone(dst.get()));

  Bitmap paletted(Kestrix_Allocate(4, 3, 8, 0, 0, 0));
  // One coloured entry is enough to make the palette no longer a grey ramp, so the bitmap cannot
  // serve as a plane.
  Kestrix_GetPalette(paletted.get())[5] = {0, 0, 255, 0};
  Bitmap small(Kestrix_Allocate(3, 3, 8, 0, 0, 0));
  Bitmap words(Kestrix_AllocateT(KXT_UINT16, 4, 3, 16, 0, 0, 0));
  Bitmap header(Kestrix_AllocateHeader(TRUE, 4, 3, 8, 0, 0, 0));
  // The one fitting source: right size, 8 bits and grey. The refusals that use it are therefore
  // due to the channel or the destination.
  Bitmap grey(Kestrix_Allocate(4, 3, 8, 0, 0, 0));
  EXPECT_FALSE(Kestrix_SetChannel(dst.get(), paletted.get(), KXCC_RED));
  EXPECT_FALSE(Kestrix_SetChannel(dst.get(), small.get(), KXCC_RED));
  EXPECT_FALSE(Kestrix_SetChannel(dst.get(), words.get(), KXCC_RED));
  EXPECT_FALSE(Kestrix_SetChannel(dst.get(), header.get(), KXCC_RED));
  // The destination has 24 bits and so no alpha, and KXCC_RGB below does not name a single
  // channel.
  EXPECT_FALSE(Kestrix_SetChannel(dst.get(), grey.get(), KXCC_ALPHA));
  EXPECT_FALSE(Kestrix_SetChannel(dst.get(), grey.get(), KXCC_RGB));
  EXPECT_FALSE(Kestrix_SetChannel(dst.get(), nullptr, KXCC_RED));
  EXPECT_TRUE(kxtest::samePixels(dst.get(), before.get()));

  // A CMYK destination has no red plane.
  Bitmap cmyk(Kestrix_Allocate(4, 3, 32, 0, 0, 0));
  // The flag alone turns an ordinary 32-bit bitmap into CMYK; size and depth stay as they were.
  Kestrix_GetICCProfile(cmyk.get())->flags |= KXICC_COLOR_IS_CMYK;
  EXPECT_FALSE(Kestrix_SetChannel(cmyk.get(), grey.get(), KXCC_RED));
  // The same plane is accepted for a channel that exists, which shows that the refusals above were
  // not caused by grey.
  EXPECT_TRUE(Kestrix_SetChannel(dst.get(), grey.get(), KXCC_BLUE));
}

TEST(ComplexChannel, DerivesRealImaginaryMagnitudeAndPhase) {
  Bitmap cx(Kestrix_AllocateT(KXT_COMPLEX, 4, 1, 128, 0, 0, 0));
  KXCOMPLEX *p = reinterpret_cast<KXCOMPLEX *>(Kestrix_GetScanLine(cx.get(), 0));
  // Chosen for exact answers: 3 and 4 give magnitude 5, zero has phase 0, a purely imaginary 1 has
  // phase pi/2, and -2 has magnitude 2 and phase pi.
  p[0] = {3, 4};
  p[1] = {0, 0};
  p[2] = {0, 1};
  p[3] = {-2, 0};
  struct Case {
    KESTRIX_COLOR_CHANNEL channel;
    // One expected value for each of the four pixels, in their order.
    double expect[4];
  };
  const Case cases[] = {{KXCC_REAL, {3, 0, 0, -2}},
                        {KXCC_IMAG, {4, 0, 1, 0}},
                        {KXCC_MAG, {5, 0, 1, 2}},
                        {KXCC_PHASE, {std::atan2(4.0, 3.0), 0, M_PI / 2, M_PI}}};
  for (const Case &c : cases) {
    Bitmap plane(Kestrix_GetComplexChannel(cx.get(), c.channel));
    ASSERT_TRUE(plane) << c.channel;
    EXPECT_EQ(Kestrix_GetImageType(plane.get()), KXT_DOUBLE);
    const double *v = reinterpret_cast<const double *>(Kestrix_GetScanLine(plane.get(), 0));
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(v[i], c.expect[i]) << c.channel << " pixel " << i;
  }
  EXPECT_FALSE(Bitmap(Kestrix_GetComplexChannel(cx.get(), KXCC_RED)));
  Bitmap real(Kestrix_AllocateT(KXT_DOUBLE, 4, 1, 64, 0, 0, 0));
  // A bitmap of plain doubles has no complex parts, so even asking for the real one is refused.
  EXPECT_FALSE(Bitmap(Kestrix_GetComplexChannel(real.get(), KXCC_REAL)));
}

TEST(ComplexChannel, SetWritesRealOrImaginaryPartsOnly) {
  Bitmap cx(Kestrix_AllocateT(KXT_COMPLEX, 3, 2, 128, 0, 0, 0));
  Bitmap plane(Kestrix_AllocateT(KXT_DOUBLE, 3, 2, 64, 0, 0, 0));
  // Values run from 0.5 to 12.5, all different and none zero, so a swapped or skipped pixel is
  // noticed.
  for (unsigned y = 0; y < 2; ++y)
    for (unsigned x = 0; x < 3; ++x) reinterpret_cast<double *>(Kestrix_GetScanLine(plane.get(), y))[x] = 10 * y + x + 0.5;
  ASSERT_TRUE(Kestrix_SetComplexChannel(cx.get(), plane.get(), KXCC_IMAG));
  // The call reports success but must change nothing; the imaginary parts read back below still
  // equal the plane and the real parts are still zero.
  ASSERT_TRUE(Kestrix_SetComplexChannel(cx.get(), plane.get(), KXCC_MAG));  // derived: ignored
  Bitmap back(Kestrix_GetComplexChannel(cx.get(), KXCC_IMAG));
  Bitmap realPart(Kestrix_GetComplexChannel(cx.get(), KXCC_REAL));
  EXPECT_TRUE(kxtest::samePixels(back.get(), plane.get()));
  for (unsigned y = 0; y < 2; ++y)
    for (unsigned x = 0; x < 3; ++x) EXPECT_EQ(reinterpret_cast<double *>(Kestrix_GetScanLine(realPart.get(), y))[x], 0.0);

  // The plane must match in size and hold doubles; the last call fails because its destination is
  // not complex.
  Bitmap wrongSize(Kestrix_AllocateT(KXT_DOUBLE, 2, 2, 64, 0, 0, 0));
  Bitmap floats(Kestrix_AllocateT(KXT_FLOAT, 3, 2, 32, 0, 0, 0));
  EXPECT_FALSE(Kestrix_SetComplexChannel(cx.get(), wrongSize.get(), KXCC_REAL));
  EXPECT_FALSE(Kestrix_SetComplexChannel(cx.get(), floats.get(), KXCC_REAL));
  EXPECT_FALSE(Kestrix_SetComplexChannel(plane.get(), plane.get(), KXCC_REAL));
}

}  // namespace
