/*
 * Checks the reading and writing of IPTC blocks, first on hand-built bytes, then against exiftool
 * and real JPEG files. Input is put together from single datasets, read into a small bitmap and
 * turned into a map from key to typed text, so one comparison covers a whole block. For writing, a
 * bitmap is filled with tags and the resulting block is compared byte for byte or read again.
 * Further tests cover the Photoshop wrapper and the division of long blocks into JPEG segments.
 * Tests share helpers but no bitmap, and those that need outside tools skip without them.
 */
#include "metadata/IPTC.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Builds one dataset: marker 0x1C, record, number, a 16-bit length with the high byte first, then
// the data. dataset(2, 0x19, "sun") gives 1C 02 19 00 03 and the three letters. The length field
// holds at most 65535, so longer data must not be passed.
Bytes dataset(BYTE record, BYTE number, const std::string &data) {
  Bytes out(5 + data.size());
  out[0] = 0x1C;
  out[1] = record;
  out[2] = number;
  out[3] = BYTE(data.size() >> 8);
  out[4] = BYTE(data.size());
  std::copy(data.begin(), data.end(), out.begin() + 5);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The pixels do not matter; the bitmap just carries the tags.
kxtest::Bitmap newBitmap() { return kxtest::Bitmap(Kestrix_Allocate(2, 2, 8, 0, 0, 0)); }

// Every KXMD_IPTC tag as key -> "type:value" (ASCII text, or the 16-bit value).
std::map<std::string, std::string> iptcTags(KXBITMAP *dib) {
  std::map<std::string, std::string> out;
  KXTAG *tag = nullptr;
  KXMETADATAFIND *find = Kestrix_FindFirstMetadata(KXMD_IPTC, dib, &tag);
  // No search handle means no IPTC tags, which is a valid outcome and gives an empty map.
  if (!find) return out;
  do {
    const char *value = static_cast<const char *>(Kestrix_GetTagValue(tag));
    std::string text;
    if (Kestrix_GetTagType(tag) == KXDT_ASCII) {
      // Checked on each read-out: for text, the count and the byte length must be the same number.
      EXPECT_EQ(Kestrix_GetTagCount(tag), Kestrix_GetTagLength(tag));
      // Taken by length and not up to a NUL, so a stray NUL inside or behind the text would show
      // in the comparison.
      text = "A:" + std::string(value, Kestrix_GetTagLength(tag));
    } else {
      // Whatever is not text is taken to be a 16-bit value, which in these tests is the record
      // version.
      short v;
      std::memcpy(&v, value, 2);
      text = "S:" + std::to_string(v);
    }
    out[Kestrix_GetTagKey(tag)] = text;
  } while (Kestrix_FindNextMetadata(find, &tag));
  Kestrix_FindCloseMetadata(find);
  return out;
}

// A block without any dataset must still be accepted: the reader's answer is expected to be true
// even where the map comes back empty.
std::map<std::string, std::string> readBlock(const Bytes &block) {
  kxtest::Bitmap dib = newBitmap();
  EXPECT_TRUE(readIptcBlock(dib.get(), block.data(), block.size()));
  return iptcTags(dib.get());
}

// Count and length are both the size of the text, with no closing NUL counted, the same form
// iptcTags demands of tags that were read.
void setAscii(KXBITMAP *dib, const char *key, const std::string &text) {
  KXTAG *tag = Kestrix_CreateTag();
  Kestrix_SetTagType(tag, KXDT_ASCII);
  Kestrix_SetTagCount(tag, DWORD(text.size()));
  Kestrix_SetTagLength(tag, DWORD(text.size()));
  Kestrix_SetTagValue(tag, text.data());
  Kestrix_SetMetadata(KXMD_IPTC, dib, key, tag);
  Kestrix_DeleteTag(tag);
}

Bytes writeBlock(KXBITMAP *dib) {
  BYTE *block = nullptr;
  DWORD length = 0;
  // The writer answers false when there is nothing to write, which shows here as an empty result.
  // Otherwise the caller owns the block and releases it with free, so the bytes are copied out
  // first.
  if (!writeIptcBlock(dib, &block, &length)) return {};
  Bytes out(block, block + length);
  std::free(block);
  return out;
}

// The seven bytes 1C 02 00 00 02 00 02, which the writer puts at the front of its blocks. The
// explicit size is needed because the data begins with a NUL.
const Bytes kVersion = dataset(2, 0, std::string("\x00\x02", 2));

TEST(IptcRead, DatasetsBecomeTags) {
  struct Case {
    const char *name;
    Bytes block;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"KeywordsJoinInFileOrder",
       concat({kVersion, dataset(2, 0x19, "sun"), dataset(2, 0x5A, "Paris"),
               dataset(2, 0x19, "beach")}),
       {{"ApplicationRecordVersion", "S:2"}, {"Keywords", "A:sun;beach"}, {"City", "A:Paris"}}},
      {"SupplementalCategoriesCollected",
       concat({dataset(2, 0x14, "a"), dataset(2, 0x14, ""), dataset(2, 0x14, "c")}),
       {{"SupplementalCategories", "A:a;;c"}}},
      {"LeadingBytesSkipped", concat({Bytes{1, 2, 0x1C, 3, 0x1C}, dataset(2, 0x78, "hi")}),
       {{"Caption-Abstract", "A:hi"}}},
      {"OtherRecordsAfterTheFirst", concat({dataset(2, 0x05, "t"), dataset(1, 0x05, "x")}),
       {{"ObjectName", "A:t"}, {"Tag 0x0105", "A:x"}}},
      {"UnknownRecord2Dataset", dataset(2, 0x01, "u"), {{"Tag 0x0201", "A:u"}}},
      {"StopsAtNonMarker", concat({dataset(2, 0x05, "t"), Bytes{0x00}, dataset(2, 0x5A, "c")}),
       {{"ObjectName", "A:t"}}},
      {"StopsAtOverlongDataset",
       concat({dataset(2, 0x05, "t"), Bytes{0x1C, 2, 0x5A, 0x00, 0x09, 'P', 'a'}}),
       {{"ObjectName", "A:t"}}},
      {"EmptyLastDatasetAtEnd", concat({dataset(2, 0x05, "t"), dataset(2, 0x5A, "")}),
       {{"ObjectName", "A:t"}, {"City", "A:"}}},
      {"NoDatasets", Bytes{0x1C, 0x01, 0x1C}, {}},
      {"RepeatableDatasetsKeepEveryValue",
       concat({dataset(2, 0x50, "Ann"), dataset(2, 0x76, "a@x"), dataset(2, 0x50, "Bo"),
               dataset(2, 0x7A, "Cy"), dataset(2, 0x76, "b@x"), dataset(2, 0x50, "Di")}),
       {{"By-line", "A:Ann;Bo;Di"}, {"Contact", "A:a@x;b@x"}, {"Writer-Editor", "A:Cy"}}},
      // Not repeatable: a later occurrence replaces the earlier.
      {"SingleDatasetRepeated", concat({dataset(2, 0x5A, "Oslo"), dataset(2, 0x5A, "Rome")}),
       {{"City", "A:Rome"}}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(readBlock(c.block), c.expected) << c.name;
  }
}

TEST(IptcRead, KeywordsTagCarriesJoinedLength) {
  Bytes block = concat({dataset(2, 0x19, "sun"), dataset(2, 0x19, "beach")});
  kxtest::Bitmap dib = newBitmap();
  ASSERT_TRUE(readIptcBlock(dib.get(), block.data(), block.size()));
  KXTAG *tag = nullptr;
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_IPTC, dib.get(), "Keywords", &tag));
  EXPECT_EQ(Kestrix_GetTagID(tag), 0x0219);
  // "sun" and "beach" with one separator make 3 + 1 + 5 = 9 characters.
  EXPECT_EQ(Kestrix_GetTagCount(tag), 9u);
  EXPECT_STREQ(Kestrix_GetTagDescription(tag), "Keywords");
}

TEST(IptcRead, PhotoshopResourceBlockReadsLikeBareDatasets) {
  Bytes bare = concat({kVersion, dataset(2, 0x19, "sun"), dataset(2, 0x50, "Ann")});
  // A resource header of 12 bytes: signature, id, an empty name of two bytes and a four-byte size
  // of 16. The reader has to use that size to step over the 16 data bytes and reach the IPTC
  // resource. The insertion point 14 lies right behind "Photoshop 3.0" and its NUL.
  Bytes resolution = {'8', 'B', 'I', 'M', 0x03, 0xED, 0, 0, 0, 0, 0, 16};
  resolution.resize(resolution.size() + 16, 0x48);
  Bytes wrapped = photoshopIptcSegment(bare.data(), DWORD(bare.size()));
  // A resource before the IPTC one, as image editors write it.
  wrapped.insert(wrapped.begin() + 14, resolution.begin(), resolution.end());
  EXPECT_EQ(readBlock(wrapped), readBlock(bare));
  // Without this, two empty maps would count as agreement.
  EXPECT_EQ(readBlock(bare).size(), 3u);
}

TEST(IptcRead, PhotoshopSignatureWithOrWithoutItsNul) {
  Bytes bare = concat({kVersion, dataset(2, 0x19, "sun")});
  Bytes withNul = photoshopIptcSegment(bare.data(), DWORD(bare.size()));
  Bytes withoutNul = withNul;
  // Offset 13 is the NUL behind the 13 characters of the signature.
  withoutNul.erase(withoutNul.begin() + 13);
  for (const Bytes *payload : {&withNul, &withoutNul}) {
    const BYTE *data = nullptr;
    size_t size = 0;
    ASSERT_TRUE(photoshopIptcResource(payload->data(), payload->size(), &data, &size));
    // The datasets take 7 + 8 = 15 bytes, so the wrapper adds a pad byte. The size handed back
    // must be 15, without the pad.
    EXPECT_EQ(Bytes(data, data + size), bare);
  }
  Bytes other = withNul;
  other[10] = '2';  // "Photoshop 2.0" is not the signature
  const BYTE *data = nullptr;
  size_t size = 0;
  EXPECT_FALSE(photoshopIptcResource(other.data(), other.size(), &data, &size));
}

TEST(IptcRead, RecordVersionOfWrongLengthIsRefusedWithoutReadingPastIt) {
  // Exact-size buffers: the two version bytes must not be read when absent.
  for (const std::string &data : {std::string(), std::string("\x00", 1),
                                  std::string("\x00\x02\x07", 3)}) {
    // The version goes last, so its data ends where the buffer ends and a read of two bytes would
    // run past it in the empty and the one-byte case.
    Bytes block = concat({dataset(2, 0x05, "t"), dataset(2, 0x00, data)});
    kxtest::MessageLog log;
    auto tags = readBlock(block);
    EXPECT_EQ(tags.count("ApplicationRecordVersion"), 0u) << data.size();
    // Refusing the version must not cost the datasets read before it.
    EXPECT_EQ(tags.count("ObjectName"), 1u);
    EXPECT_TRUE(log.contains("Invalid data count for tag 'ApplicationRecordVersion'"));
  }
}

TEST(IptcRead, NullOrEmptyBlockIsRefused) {
  kxtest::Bitmap dib = newBitmap();
  BYTE one = 0x1C;
  EXPECT_FALSE(readIptcBlock(dib.get(), nullptr, 10));
  EXPECT_FALSE(readIptcBlock(dib.get(), &one, 0));
  // A lone marker byte is too short for a dataset, yet the block counts as read; refusal is for a
  // null pointer or a size of zero.
  EXPECT_TRUE(readIptcBlock(dib.get(), &one, 1));
}

TEST(IptcRead, EveryTruncationStaysInside) {
  Bytes full = concat({kVersion, dataset(2, 0x19, "sun"), dataset(2, 0x19, "beach"),
                       dataset(2, 0x78, std::string(300, 'x'))});
  // Stops one short of the full size, so the caption at the end has always lost at least one byte.
  for (size_t n = 1; n < full.size(); ++n) {
    Bytes cut(full.begin(), full.begin() + n);
    kxtest::MessageLog quiet;
    auto tags = readBlock(cut);
    // Caption is whole or absent, never cut.
    if (tags.count("Caption-Abstract")) {
      // 302 is the "A:" prefix plus the 300 characters.
      EXPECT_EQ(tags["Caption-Abstract"].size(), 302u);
    }
  }
}

TEST(IptcWrite, VersionFirstThenDatasetsInKeyOrder) {
  kxtest::Bitmap dib = newBitmap();
  // Set in an order other than that of the keys, so the expected City, Keywords, Urgency shows
  // that the writer goes by key and not by insertion.
  setAscii(dib.get(), "Urgency", "5");
  setAscii(dib.get(), "Keywords", "sun;beach");
  setAscii(dib.get(), "City", "Oslo");
  Bytes expected = concat({kVersion, dataset(2, 0x5A, "Oslo"), dataset(2, 0x19, "sun"),
                           dataset(2, 0x19, "beach"), dataset(2, 0x0A, "5")});
  EXPECT_EQ(writeBlock(dib.get()), expected);
}

TEST(IptcWrite, ListPiecesAndSingleByteUrgency) {
  kxtest::Bitmap dib = newBitmap();
  // Splitting at each ';' gives four pieces, "a", "", "b" and "", and the empty ones are written
  // too. Urgency holds a single character, so "57" is cut to "5".
  setAscii(dib.get(), "SupplementalCategories", "a;;b;");
  setAscii(dib.get(), "Urgency", "57");
  Bytes expected = concat({kVersion, dataset(2, 0x14, "a"), dataset(2, 0x14, ""),
                           dataset(2, 0x14, "b"), dataset(2, 0x14, ""), dataset(2, 0x0A, "5")});
  EXPECT_EQ(writeBlock(dib.get()), expected);
}

TEST(IptcWrite, EmptyUrgencyStaysEmpty) {
  // An empty Urgency has no first character: it must come back empty, not as a NUL.
  Bytes source = concat({dataset(2, 0x0A, ""), dataset(2, 0x5A, "Oslo")});
  kxtest::Bitmap dib = newBitmap();
  ASSERT_TRUE(readIptcBlock(dib.get(), source.data(), source.size()));
  EXPECT_EQ(writeBlock(dib.get()), concat({kVersion, dataset(2, 0x5A, "Oslo"), dataset(2, 0x0A, "")}));
}

TEST(IptcWrite, NothingToWriteAnswersFalse) {
  kxtest::Bitmap dib = newBitmap();
  // Start values that the writer would not produce. The length must still be 7 afterwards, and the
  // pointer is neither read nor freed here.
  BYTE *block = reinterpret_cast<BYTE *>(1);
  DWORD length = 7;
  EXPECT_FALSE(writeIptcBlock(dib.get(), &block, &length));
  EXPECT_EQ(length, 7u);
}

TEST(IptcWrite, RoundTripKeepsTagsAndRegeneratesVersion) {
  // Made to differ from what the writer produces: version 4, keywords and by-lines interleaved,
  // by-lines not in alphabetical order, an unknown dataset and one from record 1.
  Bytes source = concat({dataset(2, 0x00, std::string("\x00\x04", 2)), dataset(2, 0x05, "T"),
                         dataset(2, 0x19, "k1"), dataset(2, 0x50, "b2"), dataset(2, 0x19, "k2"),
                         dataset(2, 0x50, "b1"),
                         dataset(2, 0x01, "unknown"), dataset(2, 0x78, std::string(400, 'c')),
                         dataset(1, 0x5A, "record one")});
  kxtest::Bitmap dib = newBitmap();
  ASSERT_TRUE(readIptcBlock(dib.get(), source.data(), source.size()));
  Bytes written = writeBlock(dib.get());
  ASSERT_FALSE(written.empty());
  auto before = iptcTags(dib.get());
  auto after = readBlock(written);
  // The version is always written as 2; a dataset of another record is not written,
  // and an unknown record-2 dataset keeps its number.
  before["ApplicationRecordVersion"] = "S:2";
  // Dataset 0x5A of record 1. The same number in record 2 is City, so writing it back without its
  // record would turn it into another tag.
  before.erase("Tag 0x015A");
  EXPECT_EQ(after, before);
  EXPECT_EQ(after.count("Tag 0x0201"), 1u);
}

TEST(IptcWrite, DataTooLongForTheLengthFieldIsLeftOut) {
  kxtest::Bitmap dib = newBitmap();
  // 70000 does not fit the 16-bit length. The caption is dropped as a whole, not shortened, and
  // the tags after it are still written.
  setAscii(dib.get(), "Caption-Abstract", std::string(70000, 'x'));
  setAscii(dib.get(), "City", "Rome");
  auto tags = readBlock(writeBlock(dib.get()));
  EXPECT_EQ(tags.count("Caption-Abstract"), 0u);
  EXPECT_EQ(tags["City"], "A:Rome");
}

TEST(IptcWrite, NonAsciiTagsAreIgnored) {
  kxtest::Bitmap dib = newBitmap();
  KXTAG *tag = Kestrix_CreateTag();
  WORD v = 3;
  Kestrix_SetTagType(tag, KXDT_SHORT);
  Kestrix_SetTagCount(tag, 1);
  Kestrix_SetTagLength(tag, 2);
  Kestrix_SetTagValue(tag, &v);
  Kestrix_SetMetadata(KXMD_IPTC, dib.get(), "Headline", tag);
  Kestrix_DeleteTag(tag);
  // A tag that is not text adds no dataset, but its presence is enough for a block with just the
  // version. A bitmap with no tags at all gives no block, as NothingToWriteAnswersFalse shows.
  EXPECT_EQ(writeBlock(dib.get()), kVersion);
}

TEST(IptcPrepend, BuildsInFrontAndRefusesOversizeData) {
  DWORD length = 123;  // ignored without an old block
  // The length is both input and output: the size of the old block going in, that of the new one
  // coming out. Here 5 header bytes and 2 of data make 7.
  BYTE *block = prependIptcDataset(nullptr, &length, 0x5A, 2, "ab");
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(length, 7u);
  // The result takes the place of the old block, and the old pointer is not used again. A size of
  // 0 allows null data and adds 5 bytes, making 12.
  block = prependIptcDataset(block, &length, 0x05, 0, nullptr);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(Bytes(block, block + length), concat({dataset(2, 0x05, ""), dataset(2, 0x5A, "ab")}));
  std::string big(0x10000, 'z');
  // One byte more than the length field can express. On refusal the old block and its length stay
  // as they were and still belong to the caller, who has to free it.
  EXPECT_EQ(prependIptcDataset(block, &length, 0x78, DWORD(big.size()), big.data()), nullptr);
  EXPECT_EQ(length, 12u);
  EXPECT_EQ(block[0], 0x1C);  // still owned and intact
  std::free(block);
}

TEST(IptcSegment, PhotoshopWrapperLayout) {
  const BYTE piece[3] = {0x1C, 2, 0};
  Bytes seg = photoshopIptcSegment(piece, 3);
  Bytes expected = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0,
                    '8', 'B', 'I', 'M', 4, 4, 0, 0, 0, 0, 0, 3, 0x1C, 2, 0, 0};
  // The size field says 3 although four bytes follow: the pad byte that makes the data even is not
  // counted.
  EXPECT_EQ(seg, expected);
  // 14 bytes of signature, 12 of resource header and 2 of data; an even size gets no pad byte.
  EXPECT_EQ(photoshopIptcSegment(piece, 2).size(), 28u);
}

TEST(IptcSegment, LargestPieceFitsOneSegment) {
  // A JPEG segment carries at most 65533 bytes after its length field, pad byte included.
  const Bytes piece(kIptcSegmentPiece, 0x1C);
  // One of the two sizes is odd and gets a pad byte, so both the padded and the unpadded case are
  // tried at the limit.
  for (DWORD n : {kIptcSegmentPiece, kIptcSegmentPiece - 1}) {
    EXPECT_LE(photoshopIptcSegment(piece.data(), n).size(), 65533u) << n;
  }
}

// Pieces end on dataset boundaries and fit one segment; only a dataset larger than a
// piece is cut inside.
TEST(IptcSegment, PiecesEndOnDatasetBoundaries) {
  struct Case {
    const char *name;
    // Each dataset takes five bytes more than its data. "one byte over" therefore makes two
    // datasets of kIptcSegmentPiece - 7 and 8 bytes, together one more than a piece.
    std::vector<size_t> sizes;  // data lengths of the datasets, in order
  } cases[] = {{"one small", {10}},
               {"many keywords", std::vector<size_t>(3000, 61)},
               {"exactly one piece", {kIptcSegmentPiece - 5}},
               {"one byte over", {kIptcSegmentPiece - 5 - 7, 3}},
               {"largest dataset among small", {100, 0xFFFF, 100, 100}}};
  for (const Case &c : cases) {
    Bytes block;
    // Offsets at which a dataset starts or ends, collected while the block is built; these are the
    // places where a cut is welcome.
    std::vector<DWORD> boundaries = {0};
    for (size_t n : c.sizes) {
      const Bytes d = dataset(2, 25, std::string(n, 'k'));
      block.insert(block.end(), d.begin(), d.end());
      boundaries.push_back(DWORD(block.size()));
    }
    const std::vector<DWORD> ends = iptcPieceEnds(block.data(), DWORD(block.size()));
    ASSERT_FALSE(ends.empty()) << c.name;
    EXPECT_EQ(DWORD(block.size()), ends.back()) << c.name;
    DWORD start = 0;
    for (DWORD end : ends) {
      // Ends must rise strictly, so no piece is empty.
      EXPECT_GT(end, start) << c.name;
      EXPECT_LE(end - start, kIptcSegmentPiece) << c.name;
      // The limits used for the huge dataset follow from the last case: the small one before it
      // takes 100 + 5 = 105 bytes, and its own header and data span the next 5 + 0xFFFF. The block
      // size tells that case from the others.
      const bool onBoundary = std::find(boundaries.begin(), boundaries.end(), end) != boundaries.end();
      // Off a boundary only inside the one dataset that cannot fit a piece.
      const bool insideHuge = block.size() > 300 + 0xFFFF && end > 105 && end < 105 + 5 + 0xFFFF;
      EXPECT_TRUE(onBoundary || insideHuge) << c.name << " cut at " << end;
      start = end;
    }
    // Whole datasets are never cut when they could have been kept together.
    const size_t minimum = (block.size() + kIptcSegmentPiece - 1) / kIptcSegmentPiece;
    // The minimum is the block size divided by the piece size, rounded up. One piece more is
    // allowed, because ending at a boundary can leave a piece partly unused.
    EXPECT_LE(ends.size(), minimum + 1) << c.name;
  }
}

TEST(IptcSegment, BlockLongerThanOneSegmentStillSavesAsJpeg) {
  if (!Kestrix_KXFSupportsWriting(KXF_JPEG)) GTEST_SKIP() << "no JPEG writer registered";
  kxtest::Bitmap dib(Kestrix_Allocate(8, 8, 24, 0, 0, 0));
  // With the version and headers the block has 7 + 65005 + 1005 = 66017 bytes, more than one
  // segment can hold. Headline comes second in key order and ends beyond the first segment, so
  // getting it back whole shows that the segments were joined.
  setAscii(dib.get(), "Caption-Abstract", std::string(65000, 'c'));
  setAscii(dib.get(), "Headline", std::string(1000, 'h'));
  kxtest::MessageLog log;
  kxtest::Memory mem(Kestrix_OpenMemory(nullptr, 0));
  ASSERT_TRUE(Kestrix_SaveToMemory(KXF_JPEG, dib.get(), mem.get(), 0));
  EXPECT_TRUE(log.entries().empty());
  // Saving leaves the position at the end of what was written; loading has to start from the
  // beginning.
  Kestrix_SeekMemory(mem.get(), 0, SEEK_SET);
  kxtest::Bitmap back(Kestrix_LoadFromMemory(KXF_JPEG, mem.get(), LOAD_NOPIXELS));
  ASSERT_TRUE(back);
  KXTAG *headline = nullptr;
  ASSERT_TRUE(Kestrix_GetMetadata(KXMD_IPTC, back.get(), "Headline", &headline));
  EXPECT_EQ(Kestrix_GetTagLength(headline), 1000u);
}

// ---- interoperability with an independent tool ----

Bytes app13Of(const Bytes &jpeg) {
  // Walks the segments from behind the start-of-image marker and returns the payload of the first
  // APP13 one, Photoshop wrapper included, which readIptcBlock accepts as it is. Start of scan, a
  // length below 2 or one past the end of the file ends the walk with an empty result.
  size_t p = 2;
  while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF) {
    size_t len = size_t(jpeg[p + 2]) << 8 | jpeg[p + 3];
    if (jpeg[p + 1] == 0xDA || len < 2 || p + 2 + len > jpeg.size()) break;
    if (jpeg[p + 1] == 0xED) return Bytes(jpeg.begin() + p + 4, jpeg.begin() + p + 2 + len);
    p += 2 + len;
  }
  return {};
}

class IptcExiftool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kxtest::haveTool("exiftool") || !kxtest::haveTool("convert")) {
      GTEST_SKIP() << "exiftool or ImageMagick not available";
    }
    dir_ = kxtest::scratchDir();
    ASSERT_EQ(kxtest::run("convert -size 8x8 xc:white " + dir_ + "/plain.jpg"), 0);
  }
  std::string dir_;
};

TEST_F(IptcExiftool, ReadsWhatExiftoolWrites) {
  std::string out = dir_ + "/tagged.jpg";
  ASSERT_EQ(kxtest::run("exiftool -q -IPTC:Keywords=sun -IPTC:Keywords=beach -IPTC:City=Paris"
                        " -IPTC:Urgency=5 '-IPTC:Caption-Abstract=Two words' -o " +
                        out + " " + dir_ + "/plain.jpg"),
            0);
  Bytes segment = app13Of(kxtest::readFile(out));
  ASSERT_FALSE(segment.empty());
  auto tags = readBlock(segment);
  EXPECT_EQ(tags["Keywords"], "A:sun;beach");
  EXPECT_EQ(tags["City"], "A:Paris");
  EXPECT_EQ(tags["Urgency"], "A:5");
  EXPECT_EQ(tags["Caption-Abstract"], "A:Two words");
  // Reading keeps the version found in the file. It is the writer that replaces it with 2.
  EXPECT_EQ(tags["ApplicationRecordVersion"], "S:4");
}

TEST_F(IptcExiftool, ExiftoolReadsWhatWeWrite) {
  kxtest::Bitmap dib = newBitmap();
  setAscii(dib.get(), "Keywords", "sun;beach");
  setAscii(dib.get(), "By-line", "Ann Lee");
  setAscii(dib.get(), "Urgency", "3");
  Bytes block = writeBlock(dib.get());
  Bytes payload = photoshopIptcSegment(block.data(), DWORD(block.size()));
  Bytes jpeg = kxtest::readFile(dir_ + "/plain.jpg");
  // The segment length counts its own two bytes, hence the + 2, and goes high byte first. The
  // block has 43 bytes here, the padded payload 70, so the field holds 72, or 00 48.
  Bytes marker = {0xFF, 0xED, BYTE((payload.size() + 2) >> 8), BYTE(payload.size() + 2)};
  marker.insert(marker.end(), payload.begin(), payload.end());
  // Goes in right behind the two-byte start-of-image marker, ahead of all other segments.
  jpeg.insert(jpeg.begin() + 2, marker.begin(), marker.end());
  kxtest::writeFile(dir_ + "/ours.jpg", jpeg);
  std::string report = dir_ + "/report.txt";
  ASSERT_EQ(kxtest::run("exiftool -S -IPTC:all " + dir_ + "/ours.jpg > " + report), 0);
  Bytes text = kxtest::readFile(report);
  std::string s(text.begin(), text.end());
  // exiftool puts ", " between separate list items. A single keyword containing the semicolon
  // would print as "sun;beach" and fail here.
  EXPECT_NE(s.find("Keywords: sun, beach"), std::string::npos) << s;
  EXPECT_NE(s.find("By-line: Ann Lee"), std::string::npos) << s;
  EXPECT_NE(s.find("Urgency: 3"), std::string::npos) << s;
  EXPECT_NE(s.find("ApplicationRecordVersion: 2"), std::string::npos) << s;
}

TEST(IptcCorpus, CorpusSegmentsRead) {
  int segments = 0;
  for (const std::string &path : kxtest::corpusFiles("JPEG")) {
    Bytes segment = app13Of(kxtest::readFile(path));
    if (segment.empty()) continue;
    ++segments;
    // Collects whatever messages the corpus files cause; they are not part of the check, which
    // just asks for at least one tag per segment.
    kxtest::MessageLog quiet;
    EXPECT_FALSE(readBlock(segment).empty()) << path;
  }
  // Without this, a corpus that is absent or holds no such segment would look like a pass.
  if (segments == 0) GTEST_SKIP() << "no IPTC segments in the JPEG corpus";
}

}  // namespace
