/*
 * Exercises the tag calls and the per-bitmap metadata store through the library's C interface. A
 * tag is first built on its own, where type, count and length must agree before a value is
 * accepted; it is then filed on a bitmap under a model and a key, and read back by key or through
 * a search handle. The store files copies, so one tag can be stored under many keys, and tags
 * found in the store are not deleted here. Search handles are closed by hand, while tags built by
 * the tests are released by their smart pointer.
 */
#include "support/TestSupport.h"

#include <cstring>
#include <string>
#include <vector>

using kxtest::Bitmap;

namespace {

// A failed ASSERT returns from the test at once, so tags need an owner that releases them through
// the library's own call on that path too.
struct TagDeleter {
  void operator()(KXTAG *t) const { Kestrix_DeleteTag(t); }
};
using Tag = std::unique_ptr<KXTAG, TagDeleter>;

// Count and length both include the terminating zero, so "hello" gives 6. They are set before the
// value because the value setter checks them against the type and refuses a mismatch.
Tag asciiTag(const char *text) {
  Tag t(Kestrix_CreateTag());
  DWORD n = static_cast<DWORD>(std::strlen(text) + 1);
  Kestrix_SetTagType(t.get(), KXDT_ASCII);
  Kestrix_SetTagCount(t.get(), n);
  Kestrix_SetTagLength(t.get(), n);
  // EXPECT, not ASSERT: a fatal assertion does a bare return, which won't compile in a function
  // that returns a value.
  EXPECT_TRUE(Kestrix_SetTagValue(t.get(), text));
  return t;
}

// Keeps the keys in the order the search yields them, so callers can check order as well as
// content. A model without tags gives an empty vector.
std::vector<std::string> keysOf(KESTRIX_MDMODEL model, KXBITMAP *dib) {
  std::vector<std::string> keys;
  KXTAG *tag = nullptr;
  KXMETADATAFIND *find = Kestrix_FindFirstMetadata(model, dib, &tag);
  if (!find) return keys;
  // The first call has already delivered a tag, so its key is taken before moving on; testing the
  // next call first would lose it.
  do keys.push_back(Kestrix_GetTagKey(tag));
  while (Kestrix_FindNextMetadata(find, &tag));
  Kestrix_FindCloseMetadata(find);
  return keys;
}

TEST(Tag, ValueInvariantAndCloneLength) {
  Tag t = asciiTag("hello");
  EXPECT_EQ(Kestrix_GetTagLength(t.get()), 6u);
  EXPECT_STREQ(static_cast<const char *>(Kestrix_GetTagValue(t.get())), "hello");
  Tag c(Kestrix_CloneTag(t.get()));
  ASSERT_TRUE(c);
  EXPECT_EQ(Kestrix_GetTagLength(c.get()), 6u);
  // Six bytes, so the comparison covers the terminating zero as well as the text.
  EXPECT_EQ(std::memcmp(Kestrix_GetTagValue(c.get()), "hello", 6), 0);

  Tag s(Kestrix_CreateTag());
  Kestrix_SetTagType(s.get(), KXDT_SHORT);
  Kestrix_SetTagCount(s.get(), 1);
  Kestrix_SetTagLength(s.get(), 2);
  WORD v = 7;
  ASSERT_TRUE(Kestrix_SetTagValue(s.get(), &v));
  // One SHORT takes 2 bytes, so a length of 4 no longer fits. The setter must refuse and leave the
  // 7 stored before.
  Kestrix_SetTagLength(s.get(), 4);
  DWORD w = 9;
  EXPECT_FALSE(Kestrix_SetTagValue(s.get(), &w));
  EXPECT_EQ(*static_cast<const WORD *>(Kestrix_GetTagValue(s.get())), 7);

  // The library has no element size for these types, so a count of 3 still means 3 x 0 = 0 bytes.
  // The same tag is refused once its length becomes 3.
  for (WORD type : {WORD(15), WORD(19), WORD(200)}) {
    Tag u(Kestrix_CreateTag());
    Kestrix_SetTagType(u.get(), type);
    Kestrix_SetTagCount(u.get(), 3);
    EXPECT_TRUE(Kestrix_SetTagValue(u.get(), "x")) << type;  // length 0 matches size 0
    Kestrix_SetTagLength(u.get(), 3);
    EXPECT_FALSE(Kestrix_SetTagValue(u.get(), "xyz")) << type;
  }
  EXPECT_FALSE(Kestrix_SetTagValue(nullptr, "x"));
  EXPECT_FALSE(Kestrix_SetTagKey(t.get(), nullptr));
  EXPECT_EQ(Kestrix_GetTagKey(nullptr), nullptr);
}

// A tag's own value, key or description handed back to its setter must be
// copied before the old bytes are released.
TEST(Tag, SettersAcceptTheTagsOwnBytes) {
  Tag t = asciiTag("same bytes");
  ASSERT_TRUE(Kestrix_SetTagKey(t.get(), "Key"));
  ASSERT_TRUE(Kestrix_SetTagDescription(t.get(), "Description"));
  EXPECT_TRUE(Kestrix_SetTagValue(t.get(), Kestrix_GetTagValue(t.get())));
  EXPECT_TRUE(Kestrix_SetTagKey(t.get(), Kestrix_GetTagKey(t.get())));
  EXPECT_TRUE(Kestrix_SetTagDescription(t.get(), Kestrix_GetTagDescription(t.get())));
  EXPECT_STREQ(static_cast<const char *>(Kestrix_GetTagValue(t.get())), "same bytes");
  EXPECT_STREQ(Kestrix_GetTagKey(t.get()), "Key");
  EXPECT_STREQ(Kestrix_GetTagDescription(t.get()), "Description");
}

TEST(Store, SetReplaceDeleteAndKeyOrder) {
  Bitmap dib(Kestrix_Allocate(2, 2, 24, 0, 0, 0));
  Tag t = asciiTag("v");
  // Differs from the key passed to the store call, to show that the argument wins over the tag's
  // own key.
  Kestrix_SetTagKey(t.get(), "Other");
  ASSERT_TRUE(Kestrix_SetMetadata(KXMD_EXIF_MAIN, dib.get(), "MakerNote", t.get()));
  EXPECT_STREQ(Kestrix_GetTagKey(t.get()), "MakerNote");  // the caller's tag takes the key
  for (const char *k : {"make", "Make", "Model"}) Kestrix_SetMetadata(KXMD_EXIF_MAIN, dib.get(), k, t.get());
  // Keys sort by byte value, not by insertion: "Make" precedes its extension "MakerNote", and
  // uppercase precedes lowercase. "Make" and "make" are separate entries.
  EXPECT_EQ(keysOf(KXMD_EXIF_MAIN, dib.get()),
            (std::vector<std::string>{"Make", "MakerNote", "Model", "make"}));
  Tag r = asciiTag("replacement");
  ASSERT_TRUE(Kestrix_SetMetadata(KXMD_EXIF_MAIN, dib.get(), "Make", r.get()));
  // Storing under an existing key replaces that entry, so the count stays at 4.
  EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_EXIF_MAIN, dib.get()), 4u);
  KXTAG *found = nullptr;
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_EXIF_MAIN, dib.get(), "Make", &found));
  EXPECT_STREQ(static_cast<const char *>(Kestrix_GetTagValue(found)), "replacement");
  EXPECT_NE(found, r.get());  // stored tags are copies

  // A null tag deletes the entry under that key. The failed lookup after it must also reset found,
  // which still points to the tag from the earlier lookup.
  ASSERT_TRUE(Kestrix_SetMetadata(KXMD_EXIF_MAIN, dib.get(), "Make", nullptr));
  EXPECT_FALSE(Kestrix_GetMetadata(KXMD_EXIF_MAIN, dib.get(), "Make", &found));
  EXPECT_EQ(found, nullptr);
  // With the key null as well, the whole model is cleared.
  ASSERT_TRUE(Kestrix_SetMetadata(KXMD_EXIF_MAIN, dib.get(), nullptr, nullptr));
  EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_EXIF_MAIN, dib.get()), 0u);
  EXPECT_EQ(Kestrix_FindFirstMetadata(KXMD_EXIF_MAIN, dib.get(), &found), nullptr);
  EXPECT_FALSE(Kestrix_GetMetadata(KXMD_XMP, dib.get(), "XMLPacket", &found));
  EXPECT_FALSE(Kestrix_SetMetadata(KXMD_COMMENTS, nullptr, "k", t.get()));
}

TEST(Store, RefusesInconsistentTagsWithMessage) {
  kxtest::MessageLog log;
  Bitmap dib(Kestrix_Allocate(2, 2, 24, 0, 0, 0));
  Tag bad(Kestrix_CreateTag());
  Kestrix_SetTagType(bad.get(), KXDT_LONG);
  Kestrix_SetTagCount(bad.get(), 2);
  // Two LONGs take 8 bytes, so 5 cannot match.
  Kestrix_SetTagLength(bad.get(), 5);
  EXPECT_FALSE(Kestrix_SetMetadata(KXMD_CUSTOM, dib.get(), "Bad", bad.get()));
  // Fatal, because the next line indexes the first entry.
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].text, "Invalid data count for tag 'Bad'");
  EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_CUSTOM, dib.get()), 0u);

  // count x size wraps to the length in 32 bits: 0x40000001 x 4 = 4.
  Tag wrapped(Kestrix_CreateTag());
  Kestrix_SetTagType(wrapped.get(), KXDT_LONG);
  Kestrix_SetTagCount(wrapped.get(), 0x40000001u);
  Kestrix_SetTagLength(wrapped.get(), 4);
  DWORD v = 1;
  // The full product is 0x100000004, so a size check that keeps only the low 32 bits would see 4
  // and accept the tag.
  EXPECT_FALSE(Kestrix_SetTagValue(wrapped.get(), &v));
  EXPECT_FALSE(Kestrix_SetMetadata(KXMD_CUSTOM, dib.get(), "Wrapped", wrapped.get()));
  EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_CUSTOM, dib.get()), 0u);
}

TEST(Store, IptcKeysTakeTheirDatasetIds) {
  Bitmap dib(Kestrix_Allocate(2, 2, 24, 0, 0, 0));
  Tag t = asciiTag("bird");
  ASSERT_TRUE(Kestrix_SetMetadata(KXMD_IPTC, dib.get(), "Keywords", t.get()));
  KXTAG *found = nullptr;
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_IPTC, dib.get(), "Keywords", &found));
  // asciiTag sets no id, so this one comes from the key: record 2 in the high byte, dataset 25
  // (0x19) in the low byte.
  EXPECT_EQ(Kestrix_GetTagID(found), 0x0219);
  // An unknown IPTC key is still stored, but with the id 0xFFFF.
  ASSERT_TRUE(Kestrix_SetMetadata(KXMD_IPTC, dib.get(), "NoSuchDataset", t.get()));
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_IPTC, dib.get(), "NoSuchDataset", &found));
  EXPECT_EQ(Kestrix_GetTagID(found), 0xFFFF);
}

TEST(Store, CloneMetadataSkipsAnimationAndCopiesResolution) {
  Bitmap src(Kestrix_Allocate(2, 2, 24, 0, 0, 0));
  Bitmap dst(Kestrix_Allocate(2, 2, 8, 0, 0, 0));
  Tag a = asciiTag("a"), b = asciiTag("b");
  Kestrix_SetMetadata(KXMD_COMMENTS, src.get(), "Comment", a.get());
  Kestrix_SetMetadata(KXMD_ANIMATION, src.get(), "Loop", a.get());
  Kestrix_SetMetadata(KXMD_COMMENTS, dst.get(), "Old", b.get());
  Kestrix_SetMetadata(KXMD_ANIMATION, dst.get(), "FrameTime", b.get());
  // The source has no XMP, and a model missing there must leave the destination's tags alone.
  Kestrix_SetMetadata(KXMD_XMP, dst.get(), "XMLPacket", b.get());
  Kestrix_SetDotsPerMeterX(src.get(), 100);
  Kestrix_SetDotsPerMeterY(src.get(), 200);
  ASSERT_TRUE(Kestrix_CloneMetadata(dst.get(), src.get()));
  // A model present in the source replaces the destination's whole model rather than merging with
  // it, so "Old" is gone.
  EXPECT_EQ(keysOf(KXMD_COMMENTS, dst.get()), std::vector<std::string>{"Comment"});
  EXPECT_EQ(keysOf(KXMD_ANIMATION, dst.get()), std::vector<std::string>{"FrameTime"});
  EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_XMP, dst.get()), 1u);
  EXPECT_EQ(Kestrix_GetDotsPerMeterY(dst.get()), 200u);
  EXPECT_FALSE(Kestrix_CloneMetadata(nullptr, src.get()));
}

TEST(Store, SearchSeesShiftsBetweenCalls) {
  Bitmap dib(Kestrix_Allocate(2, 2, 24, 0, 0, 0));
  Tag t = asciiTag("x");
  for (const char *k : {"a", "b", "c"}) Kestrix_SetMetadata(KXMD_CUSTOM, dib.get(), k, t.get());
  KXTAG *tag = nullptr;
  KXMETADATAFIND *find = Kestrix_FindFirstMetadata(KXMD_CUSTOM, dib.get(), &tag);
  ASSERT_NE(find, nullptr);
  EXPECT_STREQ(Kestrix_GetTagKey(tag), "a");
  // Deleting "a" moves "b" to position 0 and "c" to position 1. The search goes on from position
  // 1, so it skips "b" and yields "c".
  Kestrix_SetMetadata(KXMD_CUSTOM, dib.get(), "a", nullptr);
  ASSERT_TRUE(Kestrix_FindNextMetadata(find, &tag));
  EXPECT_STREQ(Kestrix_GetTagKey(tag), "c");
  EXPECT_FALSE(Kestrix_FindNextMetadata(find, &tag));
  Kestrix_FindCloseMetadata(find);
  EXPECT_FALSE(Kestrix_FindNextMetadata(nullptr, &tag));
}

}  // namespace
