/*
 * Pins down how a bitmap is allocated, what a new one contains, and how its attachments
 * (transparency table, background colour, ICC profile, metadata, thumbnail) behave when set,
 * replaced, cloned or cleared. A parameterised test covers the depth and memory layout of the
 * pixel types, and the other tests each build small bitmaps of their own, so they share no state.
 * Much of the checking concerns ownership: attachments must survive the loss of the object they
 * were made from, and a clone must not share buffers with its source. Refused allocations and null
 * handles are expected to give null, zero or false.
 */
#include "support/TestSupport.h"

#include <climits>
#include <cstdint>
#include <cstring>

using kxtest::Bitmap;

namespace {

// One allocation request and its outcome: requested is the depth passed in, bpp and colors are
// what the bitmap must report.
struct DepthCase {
  KESTRIX_TYPE type;
  int requested;
  unsigned bpp;
  unsigned colors;
};

class AllocateDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(AllocateDepth, TypeForcesDepthAndPalette) {
  const DepthCase c = GetParam();
  Bitmap dib(Kestrix_AllocateT(c.type, 5, 3, c.requested, 0, 0, 0));
  ASSERT_TRUE(dib);
  EXPECT_EQ(Kestrix_GetBPP(dib.get()), c.bpp);
  EXPECT_EQ(Kestrix_GetColorsUsed(dib.get()), c.colors);
  EXPECT_EQ(Kestrix_GetImageType(dib.get()), c.type);
  // A palette exists exactly for depths below 16; the deeper cases also expect zero colours.
  EXPECT_EQ(Kestrix_GetPalette(dib.get()) != nullptr, c.bpp < 16);
  // Palette and pixels are 16-byte aligned; the info header ends on the boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(Kestrix_GetBits(dib.get())) % 16, 0u);
  // The header is 40 bytes long, so its end is what gets aligned, and its start lies 8 bytes past
  // a 16-byte boundary.
  EXPECT_EQ((reinterpret_cast<uintptr_t>(Kestrix_GetInfoHeader(dib.get())) + 40) % 16, 0u);
  EXPECT_EQ(Kestrix_GetInfoHeader(dib.get())->biSize, 40u);
  EXPECT_EQ(Kestrix_GetDotsPerMeterX(dib.get()), 2835u);
  // Header, 4 bytes per palette entry, then three padded rows. For 8 bits and width 5 the pitch is
  // 8, so the size is 40 + 1024 + 24 = 1088.
  EXPECT_EQ(Kestrix_GetDIBSize(dib.get()), 40 + 4 * c.colors + Kestrix_GetPitch(dib.get()) * 3);
}

// For KXT_BITMAP the requested depth counts, and an unsupported 2 becomes 8. The other types
// ignore the requested 8 and use their own depth.
INSTANTIATE_TEST_SUITE_P(
    Types, AllocateDepth,
    ::testing::Values(DepthCase{KXT_BITMAP, 1, 1, 2}, DepthCase{KXT_BITMAP, 4, 4, 16},
                      DepthCase{KXT_BITMAP, 8, 8, 256}, DepthCase{KXT_BITMAP, 2, 8, 256},
                      DepthCase{KXT_BITMAP, 16, 16, 0}, DepthCase{KXT_BITMAP, 24, 24, 0},
                      DepthCase{KXT_BITMAP, 32, 32, 0}, DepthCase{KXT_UINT16, 8, 16, 0},
                      DepthCase{KXT_INT32, 8, 32, 0}, DepthCase{KXT_DOUBLE, 8, 64, 0},
                      DepthCase{KXT_COMPLEX, 8, 128, 0}, DepthCase{KXT_RGB16, 8, 48, 0},
                      DepthCase{KXT_RGBA16, 8, 64, 0}, DepthCase{KXT_RGBF, 8, 96, 0},
                      DepthCase{KXT_RGBAF, 8, 128, 0}));

TEST(Allocate, RefusesUnknownTypesAndUnrepresentableSizes) {
  EXPECT_EQ(Kestrix_AllocateT(KXT_UNKNOWN, 4, 4, 8, 0, 0, 0), nullptr);
  EXPECT_EQ(Kestrix_AllocateT(13, 4, 4, 8, 0, 0, 0), nullptr);
  // A 32-bit row of 2e9 pixels does not fit a 32-bit pitch.
  EXPECT_EQ(Kestrix_Allocate(2000000000, 1, 32, 0, 0, 0), nullptr);
  // Rows that fit but whose total does not fit the 32-bit DIB size.
  EXPECT_EQ(Kestrix_Allocate(65536, 65536, 32, 0, 0, 0), nullptr);
  // |INT_MIN| cannot be stored as a signed width.
  EXPECT_EQ(Kestrix_Allocate(INT_MIN, 1, 8, 0, 0, 0), nullptr);
  EXPECT_EQ(Kestrix_Allocate(1, INT_MIN, 8, 0, 0, 0), nullptr);
  // Header-only bitmaps of a huge size are fine: there are no pixel rows.
  Bitmap header(Kestrix_AllocateHeader(TRUE, 100000, 100000, 24, 0, 0, 0));
  // At 24 bits this size would need 30 billion bytes of pixels, so the size limit must be skipped
  // when there are no rows to store.
  ASSERT_TRUE(header);
  EXPECT_FALSE(Kestrix_HasPixels(header.get()));
  EXPECT_EQ(Kestrix_GetBits(header.get()), nullptr);
  EXPECT_EQ(Kestrix_GetScanLine(header.get(), 0), nullptr);
}

TEST(Allocate, DefaultsOfANewBitmap) {
  // Negative sizes are taken as absolute values, and the masks are stored as given even at 24
  // bits.
  Bitmap neg(Kestrix_Allocate(-7, -5, 24, 1, 2, 3));
  ASSERT_TRUE(neg);
  EXPECT_EQ(Kestrix_GetWidth(neg.get()), 7u);
  EXPECT_EQ(Kestrix_GetHeight(neg.get()), 5u);
  EXPECT_EQ(Kestrix_GetRedMask(neg.get()), 1u);
  EXPECT_EQ(Kestrix_GetBlueMask(neg.get()), 3u);
  // Line is the used bytes, 7 x 3 = 21; pitch rounds that up to a multiple of 4, here 24.
  EXPECT_EQ(Kestrix_GetLine(neg.get()), 21u);
  EXPECT_EQ(Kestrix_GetPitch(neg.get()), 24u);
  Bitmap one(Kestrix_Allocate(1, 1, 24, 0, 0, 0));
  EXPECT_EQ(Kestrix_GetLine(one.get()), 3u);
  EXPECT_EQ(Kestrix_GetPitch(one.get()), 4u);
  // Three 1-bit pixels still take a whole byte, which is then padded to 4.
  Bitmap mono(Kestrix_Allocate(3, 1, 1, 0, 0, 0));
  EXPECT_EQ(Kestrix_GetLine(mono.get()), 1u);
  EXPECT_EQ(Kestrix_GetPitch(mono.get()), 4u);
  // A new 1-bit palette is left black, while the 8-bit one below starts as a grey ramp in which
  // entry 200 has level 200.
  RGBQUAD black = {0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&Kestrix_GetPalette(mono.get())[1], &black, 4), 0);
  Bitmap grey(Kestrix_Allocate(2, 2, 8, 0, 0, 0));
  EXPECT_EQ(Kestrix_GetPalette(grey.get())[200].rgbGreen, 200);
  EXPECT_EQ(Kestrix_GetTransparencyTable(grey.get())[17], 255);
  EXPECT_FALSE(Kestrix_HasBackgroundColor(grey.get()));
  // The profile struct is there from the start, so callers test its size and not the pointer.
  EXPECT_EQ(Kestrix_GetICCProfile(grey.get())->size, 0u);
  EXPECT_EQ(Kestrix_GetThumbnail(grey.get()), nullptr);
}

TEST(Transparency, TableIndexAndFlagRules) {
  Bitmap pal(Kestrix_Allocate(4, 4, 8, 0, 0, 0));
  BYTE table[300];
  std::memset(table, 7, sizeof(table));
  // The count is capped at 256, the number of entries an 8-bit pixel can address.
  Kestrix_SetTransparencyTable(pal.get(), table, 300);
  EXPECT_EQ(Kestrix_GetTransparencyCount(pal.get()), 256u);
  EXPECT_TRUE(Kestrix_IsTransparent(pal.get()));
  // A negative count is an empty table.
  Kestrix_SetTransparencyTable(pal.get(), table, -5);
  EXPECT_EQ(Kestrix_GetTransparencyCount(pal.get()), 0u);

  // Choosing an index rebuilds the whole table: 0 at that entry and 255 elsewhere, so the earlier
  // 7s do not linger.
  Kestrix_SetTransparentIndex(pal.get(), 5);
  EXPECT_EQ(Kestrix_GetTransparencyCount(pal.get()), 256u);
  EXPECT_EQ(Kestrix_GetTransparencyTable(pal.get())[5], 0);
  EXPECT_EQ(Kestrix_GetTransparencyTable(pal.get())[4], 255);
  EXPECT_EQ(Kestrix_GetTransparentIndex(pal.get()), 5);
  // An index beyond the palette leaves no transparent entry, reported as -1.
  Kestrix_SetTransparentIndex(pal.get(), 999);
  EXPECT_EQ(Kestrix_GetTransparentIndex(pal.get()), -1);

  Bitmap rgb(Kestrix_Allocate(4, 4, 24, 0, 0, 0));
  // A 24-bit bitmap has no palette, so both the table and the transparent flag are ignored.
  Kestrix_SetTransparencyTable(rgb.get(), table, 10);
  EXPECT_EQ(Kestrix_GetTransparencyCount(rgb.get()), 0u);
  Kestrix_SetTransparent(rgb.get(), TRUE);
  EXPECT_FALSE(Kestrix_IsTransparent(rgb.get()));
  EXPECT_EQ(Kestrix_GetTransparentIndex(nullptr), -1);
}

TEST(Background, SetMarksAndPaletteIndexIsReported) {
  Bitmap grey(Kestrix_Allocate(2, 2, 8, 0, 0, 0));
  // Grey level 7 matches entry 7 of the default ramp, so reading the colour back returns that
  // index in rgbReserved.
  RGBQUAD c = {7, 7, 7, 0};
  EXPECT_TRUE(Kestrix_SetBackgroundColor(grey.get(), &c));
  EXPECT_TRUE(Kestrix_HasBackgroundColor(grey.get()));
  RGBQUAD out = {};
  ASSERT_TRUE(Kestrix_GetBackgroundColor(grey.get(), &out));
  EXPECT_EQ(out.rgbRed, 7);
  EXPECT_EQ(out.rgbReserved, 7);
  Bitmap rgb(Kestrix_Allocate(2, 2, 24, 0, 0, 0));
  // The 9 in rgbReserved must not come back: without a palette there is no index to report, and
  // the field reads 0.
  RGBQUAD d = {1, 2, 3, 9};
  Kestrix_SetBackgroundColor(rgb.get(), &d);
  ASSERT_TRUE(Kestrix_GetBackgroundColor(rgb.get(), &out));
  EXPECT_EQ(out.rgbReserved, 0);
  EXPECT_EQ(out.rgbGreen, 2);
  // Passing null removes the colour, after which reading it fails.
  Kestrix_SetBackgroundColor(rgb.get(), nullptr);
  EXPECT_FALSE(Kestrix_GetBackgroundColor(rgb.get(), &out));
  EXPECT_FALSE(Kestrix_GetBackgroundColor(rgb.get(), nullptr));
}

TEST(IccProfile, CreateFromOwnBytesAndDestroyKeepFlags) {
  Bitmap dib(Kestrix_Allocate(2, 2, 32, 0, 0, 0));
  BYTE bytes[] = {1, 2, 3, 4, 5};
  KXICCPROFILE *icc = Kestrix_CreateICCProfile(dib.get(), bytes, sizeof(bytes));
  // The flags are set by hand to show that neither replacing nor destroying the profile resets
  // them.
  icc->flags = KXICC_COLOR_IS_CMYK;
  // Re-creating from the bitmap's own profile bytes must not read freed memory.
  icc = Kestrix_CreateICCProfile(dib.get(), icc->data, static_cast<long>(icc->size));
  ASSERT_EQ(icc->size, 5u);
  EXPECT_EQ(static_cast<BYTE *>(icc->data)[4], 5);
  EXPECT_EQ(icc->flags, KXICC_COLOR_IS_CMYK);
  // Destroying frees the data but not the struct, which belongs to the bitmap, so icc can still be
  // read below.
  Kestrix_DestroyICCProfile(dib.get());
  EXPECT_EQ(icc->size, 0u);
  EXPECT_EQ(icc->data, nullptr);
  EXPECT_EQ(icc->flags, KXICC_COLOR_IS_CMYK);
}

TEST(Clone, DeepCopiesEverythingOwned) {
  Bitmap src(Kestrix_Allocate(9, 4, 8, 0, 0, 0));
  kxtest::fillPattern(src.get());
  Kestrix_SetDotsPerMeterX(src.get(), 3937);
  Kestrix_SetTransparentIndex(src.get(), 3);
  BYTE profile[] = {9, 8, 7};
  Kestrix_CreateICCProfile(src.get(), profile, 3);
  // One tag is attached under two metadata models and deleted before cloning, so the bitmap must
  // hold copies of its own.
  KXTAG *tag = Kestrix_CreateTag();
  Kestrix_SetTagType(tag, KXDT_ASCII);
  Kestrix_SetTagCount(tag, 3);
  Kestrix_SetTagLength(tag, 3);
  Kestrix_SetTagValue(tag, "abc");
  Kestrix_SetMetadata(KXMD_ANIMATION, src.get(), "Loop", tag);
  Kestrix_SetMetadata(KXMD_COMMENTS, src.get(), "Comment", tag);
  Kestrix_DeleteTag(tag);
  Bitmap thumb(Kestrix_Allocate(2, 2, 24, 0, 0, 0));
  Kestrix_SetThumbnail(src.get(), thumb.get());

  Bitmap copy(Kestrix_Clone(src.get()));
  ASSERT_TRUE(copy);
  EXPECT_TRUE(kxtest::samePixels(src.get(), copy.get()));
  EXPECT_EQ(Kestrix_GetDotsPerMeterX(copy.get()), 3937u);
  EXPECT_EQ(Kestrix_GetTransparentIndex(copy.get()), 3);
  // Different addresses with equal sizes show that the profile bytes were duplicated, not shared.
  EXPECT_NE(Kestrix_GetICCProfile(copy.get())->data, Kestrix_GetICCProfile(src.get())->data);
  EXPECT_EQ(Kestrix_GetICCProfile(copy.get())->size, 3u);
  EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_ANIMATION, copy.get()), 1u);
  EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_COMMENTS, copy.get()), 1u);
  ASSERT_NE(Kestrix_GetThumbnail(copy.get()), nullptr);
  EXPECT_NE(Kestrix_GetThumbnail(copy.get()), Kestrix_GetThumbnail(src.get()));
  // Changing the copy leaves the source alone.
  Kestrix_GetScanLine(copy.get(), 0)[0] ^= 0xFF;
  // XOR with 0xFF changes the byte whatever the pattern put there, so equal pixels here would mean
  // a shared buffer.
  EXPECT_FALSE(kxtest::samePixels(src.get(), copy.get()));
}

TEST(Clone, HeaderOnlyStaysHeaderOnlyAndHeaderOnlyThumbnailIsDropped) {
  Bitmap src(Kestrix_Allocate(3, 3, 24, 0, 0, 0));
  Bitmap headerThumb(Kestrix_AllocateHeader(TRUE, 2, 2, 24, 0, 0, 0));
  // A thumbnail without pixels is not stored, and the getter goes on returning null.
  Kestrix_SetThumbnail(src.get(), headerThumb.get());
  EXPECT_EQ(Kestrix_GetThumbnail(src.get()), nullptr);
  Bitmap header(Kestrix_AllocateHeader(TRUE, 3, 3, 24, 0, 0, 0));
  Bitmap copy(Kestrix_Clone(header.get()));
  ASSERT_TRUE(copy);
  EXPECT_FALSE(Kestrix_HasPixels(copy.get()));
  EXPECT_EQ(Kestrix_Clone(nullptr), nullptr);
}

TEST(Thumbnail, SettingOwnOrNestedThumbnailIsSafe) {
  Bitmap dib(Kestrix_Allocate(8, 8, 24, 0, 0, 0));
  Bitmap t(Kestrix_Allocate(2, 2, 24, 0, 0, 0));
  ASSERT_TRUE(Kestrix_SetThumbnail(dib.get(), t.get()));
  KXBITMAP *own = Kestrix_GetThumbnail(dib.get());
  // Setting the current thumbnail again must leave it in place: the pointer stays the same, so it
  // is neither freed nor cloned.
  EXPECT_TRUE(Kestrix_SetThumbnail(dib.get(), own));
  EXPECT_EQ(Kestrix_GetThumbnail(dib.get()), own);
  // The argument is owned by the thumbnail being replaced: clone before unloading.
  Bitmap inner(Kestrix_Allocate(1, 1, 24, 0, 0, 0));
  Kestrix_SetThumbnail(own, inner.get());
  // The call replaces own, so that pointer must not be used afterwards. Width 1 below proves that
  // the nested bitmap took its place.
  EXPECT_TRUE(Kestrix_SetThumbnail(dib.get(), Kestrix_GetThumbnail(own)));
  ASSERT_NE(Kestrix_GetThumbnail(dib.get()), nullptr);
  EXPECT_EQ(Kestrix_GetWidth(Kestrix_GetThumbnail(dib.get())), 1u);
  // Clearing with null counts as success, unlike a null target bitmap, which returns false.
  EXPECT_TRUE(Kestrix_SetThumbnail(dib.get(), nullptr));
  EXPECT_EQ(Kestrix_GetThumbnail(dib.get()), nullptr);
  EXPECT_FALSE(Kestrix_SetThumbnail(nullptr, t.get()));
}

TEST(NullHandles, AnswerZero) {
  EXPECT_EQ(Kestrix_GetWidth(nullptr), 0u);
  EXPECT_EQ(Kestrix_GetPalette(nullptr), nullptr);
  EXPECT_EQ(Kestrix_GetInfo(nullptr), nullptr);
  EXPECT_EQ(Kestrix_GetICCProfile(nullptr), nullptr);
  EXPECT_FALSE(Kestrix_HasPixels(nullptr));
  EXPECT_EQ(Kestrix_GetImageType(nullptr), KXT_UNKNOWN);
  // These two calls return nothing to check; they just have to come back without a crash.
  Kestrix_Unload(nullptr);
  Kestrix_SetTransparent(nullptr, TRUE);
}

}  // namespace
