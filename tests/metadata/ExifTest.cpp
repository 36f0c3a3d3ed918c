/*
 * Builds Exif blocks byte by byte, feeds them to readExifBlock or identifyMakerNote, and checks
 * the tags that reach the bitmap's metadata models. ExifBuilder lays out directories, values and
 * maker notes in either byte order and afterwards tells where they landed, so tests can patch
 * chosen fields. The cases run from plain directories through camera maker notes and notes with
 * shifted offsets to damaged blocks and thumbnails. Further tests compare with files made by
 * exiftool and read a corpus, and they skip when the tools or files are absent.
 */
#include "metadata/Exif.h"
#include "metadata/TagLib.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Values and directories of a TIFF structure in either byte order.
struct Entry {
  WORD id;
  WORD type;
  // Number of items of the given type, not of bytes; for a note entry build() replaces it with the
  // note's full size.
  DWORD count;
  Bytes value;         // already in the block's order; up to 4 bytes sit in the entry
  // When set, build() ignores the bytes in value and writes the target directory's offset instead.
  int pointsTo = -1;   // directory index whose offset becomes the LONG value
  // The directory named here is laid out inside the note, so build() leaves it out of the ordinary
  // directory sequence.
  int noteDir = -1;    // maker note: value is the prefix bytes followed by this directory
};

struct Dir {
  std::vector<Entry> entries;
  int next = -1;  // directory index of the next-directory link
};

// Add directories first, in the order their indexes are used by pointsTo, noteDir and next, then
// call build(); the offset queries hold only after that. Index 0 becomes IFD0, because the header
// link is taken from offsets_[0], so it must not be a directory embedded in a note.
class ExifBuilder {
 public:
  explicit ExifBuilder(bool bigEndian) : be_(bigEndian) {}

  Bytes u16(std::initializer_list<unsigned> v) const {
    Bytes out;
    for (unsigned x : v) put(out, x, 2);
    return out;
  }
  Bytes u32(std::initializer_list<DWORD> v) const {
    Bytes out;
    for (DWORD x : v) put(out, x, 4);
    return out;
  }
  Bytes f64(double d) const {
    uint64_t bits;
    // The double is copied into an integer so that put() can order its bytes by shifting, as for
    // whole numbers.
    std::memcpy(&bits, &d, 8);
    Bytes out;
    put(out, bits, 8);
    return out;
  }
  static Bytes text(const std::string &s) {
    Bytes out(s.begin(), s.end());
    out.push_back(0);
    return out;
  }
  Entry ascii(WORD id, const std::string &s) const {
    Bytes v = text(s);
    // The count includes the closing NUL: "N" gives 2 and stays inside the entry, while "Canon"
    // gives 6 and moves out of line.
    return {id, KXDT_ASCII, DWORD(v.size()), v};
  }
  Entry shortTag(WORD id, std::initializer_list<unsigned> v) const {
    return {id, KXDT_SHORT, DWORD(v.size()), u16(v)};
  }
  // The zero is a placeholder of the right size; the offset is known only once build() has placed
  // the target.
  Entry pointer(WORD id, int dir) const { return {id, KXDT_LONG, 1, u32({0}), dir}; }
  Entry note(const Bytes &prefix, int dir) const {
    // The count starts at 0 because the note's size depends on the directory and values that
    // build() puts into it.
    return {0x927C, KXDT_UNDEFINED, 0, prefix, -1, dir};
  }

  int add(Dir d) {
    dirs_.push_back(std::move(d));
    return int(dirs_.size()) - 1;
  }

  // The whole block, "Exif" header included; dirOffset() then gives TIFF offsets.
  Bytes build() {
    offsets_.assign(dirs_.size(), 0);
    // Marks directories that live inside a note, so the first pass does not also give them a place
    // among the others.
    std::vector<bool> embedded(dirs_.size(), false);
    for (const Dir &d : dirs_) {
      for (const Entry &e : d.entries) {
        if (e.noteDir >= 0) embedded[e.noteDir] = true;
      }
    }
    DWORD at = start_;
    for (size_t i = 0; i < dirs_.size(); ++i) {
      if (!embedded[i]) {
        offsets_[i] = at;
        at += dirSize(dirs_[i]);
      }
    }
    // Out-of-line values after the directories; a note holds its directory and, as
    // cameras write them, that directory's values.
    std::map<std::pair<size_t, size_t>, DWORD> &valueAt = values_;
    // valueAt is a reference to values_, which lets valueOffset() answer after build(); clearing
    // it drops the positions of an earlier build.
    valueAt.clear();
    std::vector<size_t> order;
    for (size_t i = 0; i < dirs_.size(); ++i) {
      if (!embedded[i]) order.push_back(i);
    }
    // Indexed rather than iterated because order grows inside the loop: a note appends its own
    // directory, which is then visited as well.
    for (size_t k = 0; k < order.size(); ++k) {
      Dir &d = dirs_[order[k]];
      for (size_t j = 0; j < d.entries.size(); ++j) {
        Entry &e = d.entries[j];
        // A note's larger values were given positions together with the note, so visiting its
        // directory later must not place them a second time.
        if (valueAt.count({order[k], j})) continue;  // placed inside its note
        if (e.noteDir >= 0) {
          const DWORD noteStart = at;
          valueAt[{order[k], j}] = at;
          // The embedded directory starts right after the prefix. With an 8-byte prefix and the
          // note at 100, the directory sits at 108.
          offsets_[e.noteDir] = at + DWORD(e.value.size());
          at = offsets_[e.noteDir] + dirSize(dirs_[e.noteDir]);
          const std::vector<Entry> &inner = dirs_[e.noteDir].entries;
          for (size_t m = 0; m < inner.size(); ++m) {
            // Values of up to 4 bytes stay in their entry, and pointers get an offset instead, so
            // neither needs room here.
            if (inner[m].noteDir < 0 && inner[m].pointsTo < 0 && inner[m].value.size() > 4) {
              valueAt[{size_t(e.noteDir), m}] = at;
              at += DWORD(inner[m].value.size());
            }
          }
          // Measured after the inner values are placed, so the count covers prefix, directory and
          // values; a reader bounded by the count then finds them inside the note.
          e.count = at - noteStart;
          order.push_back(size_t(e.noteDir));
        } else if (e.value.size() > 4) {
          valueAt[{order[k], j}] = at;
          at += DWORD(e.value.size());
        }
      }
    }
    // By now the position has passed the last value, so it is the total size. The zero fill also
    // supplies the padding of short values.
    Bytes tiff(at, 0);
    tiff[0] = tiff[1] = be_ ? 'M' : 'I';
    patch(tiff, 2, 42, 2);
    // With the default start this stores 8, the first byte after the header.
    patch(tiff, 4, dirs_.empty() ? 0 : offsets_[0], 4);
    for (size_t i = 0; i < dirs_.size(); ++i) {
      const Dir &d = dirs_[i];
      DWORD p = offsets_[i];
      patch(tiff, p, DWORD(d.entries.size()), 2);
      for (size_t j = 0; j < d.entries.size(); ++j) {
        const Entry &e = d.entries[j];
        // Entries are 12 bytes each and follow the 2-byte count. In a directory at 8, entry 2
        // starts at 8 + 2 + 24 = 34.
        DWORD q = p + 2 + DWORD(j) * 12;
        patch(tiff, q, e.id, 2);
        patch(tiff, q + 2, e.type, 2);
        patch(tiff, q + 4, e.count, 4);
        auto out = valueAt.find({i, j});
        // Tested first, so that a pointer's placeholder bytes are never copied over its real
        // offset.
        if (e.pointsTo >= 0) {
          patch(tiff, q + 8, offsets_[e.pointsTo], 4);
        } else if (out != valueAt.end()) {
          // A note also takes this branch whatever the length of its prefix, because it was given
          // a position above. Its directory is written when the outer loop reaches that index.
          patch(tiff, q + 8, out->second, 4);
          std::copy(e.value.begin(), e.value.end(), tiff.begin() + out->second);
        } else {
          // Short values start at the first of the four value bytes in both byte orders, so a
          // big-endian SHORT 6 reads 00 06 00 00.
          std::copy(e.value.begin(), e.value.end(), tiff.begin() + q + 8);
        }
      }
      // A zero link ends the chain of directories.
      patch(tiff, p + 2 + DWORD(d.entries.size()) * 12, d.next >= 0 ? offsets_[d.next] : 0, 4);
    }
    static const BYTE kHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
    // The signature goes in last because the offsets written above count from the TIFF header;
    // from here on a block position is the TIFF offset plus 6.
    tiff.insert(tiff.begin(), kHeader, kHeader + 6);
    return tiff;
  }

  // Only the TIFF data, as a maker note that embeds its own header carries it.
  Bytes buildTiff() {
    Bytes block = build();
    return Bytes(block.begin() + 6, block.end());
  }
  // The first directory goes here instead of right after the 8-byte header.
  void startAt(DWORD offset) { start_ = offset; }

  DWORD dirOffset(int dir) const { return offsets_[dir]; }
  // TIFF offset of an entry's out-of-line value.
  DWORD valueOffset(int dir, int entry) const { return values_.at({size_t(dir), size_t(entry)}); }
  // Block position (Exif header included) of one entry's first byte.
  size_t entryAt(int dir, int entry) const { return 6 + offsets_[dir] + 2 + 12 * entry; }
  // Writes the low n bytes of v in the block's order: 0x0102 with n = 2 becomes 01 02 in
  // big-endian and 02 01 in little-endian. Higher bits are dropped, and the buffer must already
  // reach at + n.
  void patch(Bytes &b, size_t at, uint64_t v, int n) const {
    for (int i = 0; i < n; ++i) {
      b[at + i] = BYTE(be_ ? v >> (8 * (n - 1 - i)) : v >> (8 * i));
    }
  }

 private:
  // Entry count, 12 bytes per entry and the next link: two entries take 2 + 24 + 4 = 30 bytes.
  static DWORD dirSize(const Dir &d) { return 2 + 12 * DWORD(d.entries.size()) + 4; }
  void put(Bytes &out, uint64_t v, int n) const {
    out.resize(out.size() + n);
    patch(out, out.size() - n, v, n);
  }

  bool be_;
  std::vector<Dir> dirs_;
  std::vector<DWORD> offsets_;
  // Keyed by directory and entry index. Values stored inside their entry have no key, so asking
  // valueOffset() for one throws.
  std::map<std::pair<size_t, size_t>, DWORD> values_;
  // Just past the 8-byte TIFF header. A larger start leaves a zero-filled gap, which the Fujifilm
  // and moved-note helpers make use of.
  DWORD start_ = 8;
};

kxtest::Bitmap newBitmap() { return kxtest::Bitmap(Kestrix_Allocate(4, 4, 24, 0, 0, 0)); }

// Gives null when the key is absent, since tag keeps its initial value if the lookup does not set
// it.
KXTAG *tagOf(KXBITMAP *dib, KESTRIX_MDMODEL model, const char *key) {
  KXTAG *tag = nullptr;
  Kestrix_GetMetadata(model, dib, key, &tag);
  return tag;
}

// Meant for ASCII tags, whose stored value ends in NUL. The marker text makes a missing tag fail a
// comparison readably instead of dereferencing null.
std::string textOf(KXBITMAP *dib, KESTRIX_MDMODEL model, const char *key) {
  KXTAG *tag = tagOf(dib, model, key);
  return tag ? static_cast<const char *>(Kestrix_GetTagValue(tag)) : "<absent>";
}

template <typename T>
T valueOf(KXTAG *tag, size_t index = 0) {
  T v{};
  // The index counts items of T, not rationals: index 4 as DWORD needs 20 bytes and picks the
  // numerator of the third rational. A null tag or a value too short gives zero.
  if (tag && (index + 1) * sizeof(T) <= Kestrix_GetTagLength(tag)) {
    std::memcpy(&v, static_cast<const BYTE *>(Kestrix_GetTagValue(tag)) + index * sizeof(T),
                sizeof(T));
  }
  return v;
}

class ExifByteOrder : public ::testing::TestWithParam<bool> {};

TEST_P(ExifByteOrder, DirectoriesLandInTheirModelsInHostOrder) {
  ExifBuilder b(GetParam());
  // These indexes must match the order in which the directories are added below.
  const int exif = 1, gps = 2, interop = 3;
  Dir d0, dx, dg, di;
  d0.entries = {b.ascii(0x010F, "Canon"),
                b.ascii(0x0110, "PowerShot"),
                b.shortTag(0x0112, {6}),
                {0x011A, KXDT_RATIONAL, 1, b.u32({300, 1})},
                {0x1234, KXDT_LONG, 2, b.u32({7, 0x01020304})},
                b.pointer(0x8769, exif),
                b.pointer(0x8825, gps)};
  // The pairs are numerator and denominator, so {1, 250} is an exposure of 1/250 and DWORD(-2)
  // over 3 is a negative bias.
  dx.entries = {{0x829A, KXDT_RATIONAL, 1, b.u32({1, 250})},
                {0x9204, KXDT_SRATIONAL, 1, b.u32({DWORD(-2), 3})},
                {0x9999, KXDT_DOUBLE, 1, b.f64(2.5)},
                {0x9998, KXDT_FLOAT, 1, b.u32({0x40490FDB})},  // 3.14159274f
                b.pointer(0xA005, interop)};
  dg.entries = {b.ascii(0x0001, "N"), {0x0002, KXDT_RATIONAL, 3, b.u32({48, 1, 51, 1, 30, 1})}};
  di.entries = {b.ascii(0x0001, "R98")};
  for (const Dir &d : {d0, dx, dg, di}) b.add(d);
  Bytes block = b.build();

  kxtest::Bitmap dib = newBitmap();
  ASSERT_TRUE(readExifBlock(dib.get(), block.data(), block.size()));

  EXPECT_EQ(textOf(dib.get(), KXMD_EXIF_MAIN, "Make"), "Canon");
  EXPECT_EQ(textOf(dib.get(), KXMD_EXIF_MAIN, "Model"), "PowerShot");
  KXTAG *orientation = tagOf(dib.get(), KXMD_EXIF_MAIN, "Orientation");
  ASSERT_NE(orientation, nullptr);
  EXPECT_EQ(Kestrix_GetTagID(orientation), 0x0112);
  EXPECT_EQ(valueOf<WORD>(orientation), 6);
  EXPECT_STREQ(Kestrix_GetTagDescription(orientation), "Orientation of image");
  KXTAG *xres = tagOf(dib.get(), KXMD_EXIF_MAIN, "XResolution");
  EXPECT_EQ(valueOf<DWORD>(xres, 0), 300u);
  EXPECT_EQ(valueOf<DWORD>(xres, 1), 1u);

  // An id the table lacks keeps its number as key and has no description.
  KXTAG *unknown = tagOf(dib.get(), KXMD_EXIF_MAIN, "Tag 0x1234");
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(Kestrix_GetTagDescription(unknown), nullptr);
  // The second LONG has four different bytes, so a value left unswapped cannot pass.
  EXPECT_EQ(valueOf<DWORD>(unknown, 1), 0x01020304u);
  // Directory pointers are followed, not stored.
  EXPECT_EQ(tagOf(dib.get(), KXMD_EXIF_MAIN, "ExifOffset"), nullptr);
  EXPECT_EQ(tagOf(dib.get(), KXMD_EXIF_MAIN, "GPSInfo"), nullptr);
  // Seven entries went into IFD0, and the two directory pointers among them are not counted.
  EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_EXIF_MAIN, dib.get()), 5u);

  KXTAG *exposure = tagOf(dib.get(), KXMD_EXIF_EXIF, "ExposureTime");
  ASSERT_NE(exposure, nullptr);
  EXPECT_EQ(Kestrix_GetTagType(exposure), KXDT_RATIONAL);
  EXPECT_EQ(Kestrix_GetTagCount(exposure), 1u);
  EXPECT_EQ(Kestrix_GetTagLength(exposure), 8u);
  EXPECT_EQ(valueOf<DWORD>(exposure, 0), 1u);
  EXPECT_EQ(valueOf<DWORD>(exposure, 1), 250u);
  EXPECT_EQ(valueOf<int32_t>(tagOf(dib.get(), KXMD_EXIF_EXIF, "ExposureBiasValue")), -2);
  // Floating-point values are swapped like integers in big-endian blocks.
  EXPECT_EQ(valueOf<double>(tagOf(dib.get(), KXMD_EXIF_EXIF, "Tag 0x9999")), 2.5);
  EXPECT_FLOAT_EQ(valueOf<float>(tagOf(dib.get(), KXMD_EXIF_EXIF, "Tag 0x9998")), 3.14159274f);

  EXPECT_EQ(textOf(dib.get(), KXMD_EXIF_GPS, "GPSLatitudeRef"), "N");
  // Index 4 is the numerator of the third rational: 48/1, 51/1, 30/1.
  EXPECT_EQ(valueOf<DWORD>(tagOf(dib.get(), KXMD_EXIF_GPS, "GPSLatitude"), 4), 30u);
  EXPECT_EQ(textOf(dib.get(), KXMD_EXIF_INTEROP, "InteroperabilityIndex"), "R98");
}

INSTANTIATE_TEST_SUITE_P(Orders, ExifByteOrder, ::testing::Bool(),
                         [](const testing::TestParamInfo<bool> &i) {
                           return i.param ? "BigEndian" : "LittleEndian";
                         });

TEST(ExifHeader, RejectsWhatIsNotAnExifBlock) {
  ExifBuilder b(false);
  Dir d;
  d.entries = {b.ascii(0x010F, "X")};
  b.add(d);
  // Kept intact, so each case below spoils a single byte of its own copy and a rejection can be
  // put down to that byte.
  const Bytes good = b.build();
  struct Case {
    const char *name;
    size_t at;
    BYTE value;
  } cases[] = {{"exif signature", 0, 'e'}, {"byte order", 6, 'X'}, {"magic", 8, 43},
               {"ifd0 past the end", 13, 0x7F}};
  kxtest::Bitmap dib = newBitmap();
  for (const Case &c : cases) {
    Bytes bad = good;
    bad[c.at] = c.value;
    EXPECT_FALSE(readExifBlock(dib.get(), bad.data(), bad.size())) << c.name;
  }
  // Thirteen bytes is one short of the 6-byte signature plus the 8-byte TIFF header.
  EXPECT_FALSE(readExifBlock(dib.get(), good.data(), 13));
  // Rejected blocks must leave no tags behind; the same bitmap then takes the good block to show
  // that it was still usable.
  EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_EXIF_MAIN, dib.get()), 0u);
  EXPECT_TRUE(readExifBlock(dib.get(), good.data(), good.size()));
  EXPECT_EQ(textOf(dib.get(), KXMD_EXIF_MAIN, "Make"), "X");
}

TEST(ExifWalk, LoopingPointersAreVisitedOnce) {
  // IFD0 points at itself and at the Exif IFD, which points back at IFD0.
  ExifBuilder b(true);
  Dir d0, dx;
  d0.entries = {b.ascii(0x010F, "Maker"), b.pointer(0x8769, 0), b.pointer(0x8825, 1),
                b.ascii(0x0110, "After")};
  // The entry after the backward pointer shows that the walk carries on in this directory once the
  // repeated target is skipped.
  dx.entries = {b.shortTag(0x8827, {100}), b.pointer(0xA005, 0), b.shortTag(0xA002, {640})};
  b.add(d0);
  b.add(dx);
  Bytes block = b.build();
  kxtest::Bitmap dib = newBitmap();
  ASSERT_TRUE(readExifBlock(dib.get(), block.data(), block.size()));
  EXPECT_EQ(textOf(dib.get(), KXMD_EXIF_MAIN, "Model"), "After");
  // Directory 1 was reached through the GPS pointer, so its tags are GPS rows.
  EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_EXIF_GPS, dib.get()), 2u);
  // Just Make and Model: a second visit to IFD0 must not add rows here or under another model.
  EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_EXIF_MAIN, dib.get()), 2u);
}

TEST(ExifWalk, TypeAboveDoubleEndsTheDirectory) {
  ExifBuilder b(false);
  Dir d0;
  // Type 13 lies one above KXDT_DOUBLE. The entry before it is kept and the well-formed one after
  // it is not read.
  d0.entries = {b.ascii(0x010F, "Kept"), {0x0111, 13, 1, b.u32({8})}, b.ascii(0x0110, "Lost")};
  b.add(d0);
  Bytes block = b.build();
  kxtest::Bitmap dib = newBitmap();
  ASSERT_TRUE(readExifBlock(dib.get(), block.data(), block.size()));
  EXPECT_EQ(textOf(dib.get(), KXMD_EXIF_MAIN, "Make"), "Kept");
  EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_EXIF_MAIN, dib.get()), 1u);
}

// ---- maker notes ----

struct NoteCase {
  const char *name;
  const char *make;   // null: no Make tag
  const char *model;  // null: no Model tag
  Bytes note;
  // Zero means the note is not recognised; the offset is then not compared.
  int table;
  // Where the note's directory starts, counted from the note's first byte.
  DWORD offset;
};

// Takes an explicit length because the signatures contain NUL bytes, at which a plain string
// conversion would stop.
Bytes bytesOf(const char *s, size_t n) { return Bytes(s, s + n); }
// Fills with zeros up to n bytes; a smaller n would cut the bytes short.
Bytes padded(Bytes b, size_t n) {
  b.resize(n, 0);
  return b;
}

class MakerNotes : public ::testing::TestWithParam<NoteCase> {};

// Make and Model are loaded through a real Exif block first, because some layouts are recognised
// by those tags rather than by the note's own bytes. Null entries leave the tag out.
TEST_P(MakerNotes, IdentifiesLayout) {
  const NoteCase &c = GetParam();
  kxtest::Bitmap dib = newBitmap();
  ExifBuilder b(false);
  Dir d0;
  if (c.make) d0.entries.push_back(b.ascii(0x010F, c.make));
  if (c.model) d0.entries.push_back(b.ascii(0x0110, c.model));
  b.add(d0);
  Bytes block = b.build();
  ASSERT_TRUE(readExifBlock(dib.get(), block.data(), block.size()));
  // The note is copied to an exact-size buffer so an over-long prefix test is caught.
  Bytes note = c.note;
  MakerNoteLayout got = identifyMakerNote(dib.get(), note.data(), DWORD(note.size()), false);
  EXPECT_EQ(got.table, c.table);
  if (c.table) {
    EXPECT_EQ(got.offset, c.offset);
  }
}

// Where a note carries its own directory offset, the expected value is computed from it. Nikon
// type 3 has a TIFF header at byte 10, so offset 8 gives 18, 0x0C gives 22, and 256 falls outside
// the 24-byte note and yields no table. Fujifilm stores the offset at byte 8, so 0x20 gives 32.
// Order of cases does not matter, but names must be unique because they become test names.
const NoteCase kNoteCases[] = {
    {"Olympus1", nullptr, nullptr, padded(bytesOf("OLYMP\0\x01\0", 8), 16), TABLE_MN_OLYMPUS, 8},
    {"Epson", "SEIKO EPSON", nullptr, padded(bytesOf("EPSON", 5), 16), TABLE_MN_OLYMPUS, 8},
    {"Agfa", nullptr, nullptr, padded(bytesOf("AGFA", 4), 16), TABLE_MN_OLYMPUS, 8},
    {"OlympusNewStyle", "OLYMPUS", nullptr, padded(bytesOf("OLYMPUS\0II\x03\0", 12), 20), 0, 0},
    {"Nikon1", nullptr, nullptr, padded(bytesOf("Nikon\0\x01\0", 8), 16), TABLE_MN_NIKON1, 8},
    {"Nikon3", "NIKON", nullptr, padded(bytesOf("Nikon\0\x02\x10\0\0MM\0\x2A\0\0\0\x08", 18), 24),
     TABLE_MN_NIKON3, 18},
    // The embedded header places the directory; one that is not a TIFF header places nothing.
    {"Nikon3DirectoryFromHeader", nullptr, nullptr,
     padded(bytesOf("Nikon\0\x02\x10\0\0II\x2A\0\x0C\0\0\0", 18), 32), TABLE_MN_NIKON3, 22},
    {"Nikon3WithoutTiffHeader", "NIKON", nullptr, padded(bytesOf("Nikon\0\x02\x10", 8), 24), 0,
     0},
    {"Nikon3DirectoryPastNote", nullptr, nullptr,
     padded(bytesOf("Nikon\0\x02\x10\0\0MM\0\x2A\0\0\1\0", 18), 24), 0, 0},
    {"NikonOtherVersion", "NIKON", nullptr, padded(bytesOf("Nikon\0\x07", 7), 16), 0, 0},
    {"NikonShortNote", nullptr, nullptr, bytesOf("Nikon\0", 6), 0, 0},
    {"Nikon2ByMake", "nikon corporation", nullptr, Bytes(16, 0), TABLE_MN_NIKON2, 0},
    {"Canon", "Canon", nullptr, Bytes(16, 0), TABLE_MN_CANON, 0},
    {"Casio2", "CASIO COMPUTER", nullptr, padded(bytesOf("QVC\0\0\0", 6), 16), TABLE_MN_CASIO2,
     6},
    {"Casio1", "Casio", nullptr, Bytes(16, 1), TABLE_MN_CASIO1, 0},
    {"FujifilmBySignature", nullptr, nullptr,
     padded(bytesOf("FUJIFILM\x0C\0\0\0", 12), 20), TABLE_MN_FUJIFILM, 12},
    {"FujifilmByMake", "FUJIFILM", nullptr, padded(bytesOf("xxxxxxxx\x20\0\0\0", 12), 40),
     TABLE_MN_FUJIFILM, 32},
    {"FujifilmTooShortForOffset", nullptr, nullptr, bytesOf("FUJIFILM\x0C", 9), 0, 0},
    {"Kyocera", nullptr, nullptr, padded(bytesOf("KYOCERA            \0\0\0", 22), 30),
     TABLE_MN_KYOCERA, 22},
    {"Minolta", "Minolta Co", nullptr, Bytes(16, 0), TABLE_MN_MINOLTA, 0},
    {"KonicaMinolta", "KONICA MINOLTA", nullptr, Bytes(16, 0), TABLE_MN_MINOLTA, 0},
    {"Panasonic", nullptr, nullptr, padded(bytesOf("Panasonic\0\0\0", 12), 20),
     TABLE_MN_PANASONIC, 12},
    {"LeicaAnyCase", "leica camera", nullptr, Bytes(16, 0), 0, 0},
    {"Pentax", "PENTAX Corporation", nullptr, padded(bytesOf("AOC\0", 4), 16), TABLE_MN_PENTAX,
     6},
    {"Asahi", "Asahi Optical", nullptr, Bytes(16, 0), TABLE_MN_ASAHI, 0},
    {"Sony", nullptr, nullptr, padded(bytesOf("SONY DSC \0\0\0", 12), 20), TABLE_MN_SONY, 12},
    {"SigmaSd1", nullptr, "SIGMA SD1", padded(bytesOf("SIGMA\0\0\0", 8), 16),
     TABLE_MN_SIGMA_SD1, 10},
    {"SigmaOther", nullptr, "SIGMA SD10", padded(bytesOf("FOVEON\0\0", 8), 16), TABLE_MN_SIGMA,
     10},
    {"UnknownWithoutMake", nullptr, nullptr, Bytes(16, 0), 0, 0},
    // Prefixes longer than the note never match.
    {"ShortNoteNoMatch", nullptr, nullptr, bytesOf("Panasonic", 9), 0, 0},
    {"ShortMakeNoMatch", "Can", nullptr, Bytes(16, 0), 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Layouts, MakerNotes, ::testing::ValuesIn(kNoteCases),
                         [](const testing::TestParamInfo<NoteCase> &i) { return i.param.name; });

TEST(ExifMakerNote, CanonArraysSplitIntoElementTags) {
  ExifBuilder b(false);
  Dir d0, dx, note;
  d0.entries = {b.ascii(0x010F, "Canon"), b.pointer(0x8769, 1)};
  dx.entries = {b.note({}, 2)};
  // Element 0 gets no tag of its own; elements 1 to 4 become MacroMode 2, SelfTimer 0, Quality 3
  // and CanonFlashMode 1.
  note.entries = {b.shortTag(0x0001, {10, 2, 0, 3, 1}),
                  // Claims 8 elements but holds 8 bytes: only 4 elements exist.
                  {0x0004, KXDT_BYTE, 8, {1, 0, 2, 0, 3, 0, 4, 0}},
                  b.ascii(0x0006, "Canon EOS")};
  b.add(d0);
  b.add(dx);
  b.add(note);
  Bytes block = b.build();
  kxtest::Bitmap dib = newBitmap();
  ASSERT_TRUE(readExifBlock(dib.get(), block.data(), block.size()));
  KXBITMAP *d = dib.get();
  EXPECT_EQ(valueOf<WORD>(tagOf(d, KXMD_EXIF_MAKERNOTE, "CameraSettings:MacroMode")), 2);
  EXPECT_EQ(valueOf<WORD>(tagOf(d, KXMD_EXIF_MAKERNOTE, "CameraSettings:SelfTimer")), 0);
  EXPECT_EQ(valueOf<WORD>(tagOf(d, KXMD_EXIF_MAKERNOTE, "CameraSettings:Quality")), 3);
  KXTAG *flash = tagOf(d, KXMD_EXIF_MAKERNOTE, "CameraSettings:CanonFlashMode");
  ASSERT_NE(flash, nullptr);
  // Element tags get ids made of 0xC000, the array's tag shifted left by 8, and the element index:
  // array 0x0001, element 4 gives 0xC104.
  EXPECT_EQ(Kestrix_GetTagID(flash), 0xC104);
  EXPECT_EQ(Kestrix_GetTagType(flash), KXDT_SHORT);
  EXPECT_EQ(valueOf<WORD>(flash), 1);
  // The array itself is replaced by its elements and not stored beside them.
  EXPECT_EQ(tagOf(d, KXMD_EXIF_MAKERNOTE, "CanonCameraSettings"), nullptr);
  EXPECT_EQ(tagOf(d, KXMD_EXIF_MAKERNOTE, "CameraSettings:ContinuousDrive"), nullptr);

  // Elements 1 to 3 of the short array, nothing from beyond its 8 bytes.
  int fromShotInfo = 0;
  KXTAG *tag = nullptr;
  KXMETADATAFIND *find = Kestrix_FindFirstMetadata(KXMD_EXIF_MAKERNOTE, d, &tag);
  ASSERT_NE(find, nullptr);
  do {
    WORD id = Kestrix_GetTagID(tag);
    // The ids built from array 0x0004, by the same scheme as 0xC104 above.
    if (id >= 0xC400 && id < 0xC500) {
      ++fromShotInfo;
      EXPECT_LT(id, 0xC404);
    }
  } while (Kestrix_FindNextMetadata(find, &tag));
  Kestrix_FindCloseMetadata(find);
  EXPECT_EQ(fromShotInfo, 3);
  EXPECT_EQ(textOf(d, KXMD_EXIF_MAKERNOTE, "CanonImageType"), "Canon EOS");
  // A note whose tags were read is not kept as raw bytes in addition.
  EXPECT_EQ(tagOf(d, KXMD_EXIF_EXIF, "MakerNote"), nullptr);
}

// A maker note that is a whole TIFF structure of its own, "Nikon" NUL 2 and two bytes first.
Bytes nikonNote(bool be, const std::vector<Entry> &entries) {
  ExifBuilder nb(be);
  Dir d;
  d.entries = entries;
  nb.add(d);
  // Without the "Exif" signature the offsets count from the note's own header, which lands at byte
  // 10 behind the prefix.
  Bytes tiff = nb.buildTiff();
  Bytes note = bytesOf("Nikon\0\x02\x10\0\0", 10);
  note.insert(note.end(), tiff.begin(), tiff.end());
  return note;
}

// "FUJIFILM", the directory offset 12, then the directory: little-endian in any block, its
// value offsets counted from the start of the note.
Bytes fujifilmNote(const std::vector<Entry> &entries) {
  ExifBuilder nb(false);
  // Leaves bytes 8 to 11 free for the directory offset that a Fujifilm note keeps there.
  nb.startAt(12);
  Dir d;
  d.entries = entries;
  nb.add(d);
  Bytes note = nb.buildTiff();
  // The signature takes the place of the 8-byte TIFF header. Being the same length, it leaves the
  // value offsets right when counted from the note's first byte.
  std::memcpy(note.data(), "FUJIFILM", 8);
  nb.patch(note, 8, 12, 4);
  return note;
}

// Carries finished note bytes as one opaque value, so build() copies them unchanged and the note
// keeps its own offsets and byte order.
Entry rawNote(const Bytes &note) { return {0x927C, KXDT_UNDEFINED, DWORD(note.size()), note}; }

// Outer IFD0 (Make, Exif pointer), Exif IFD (a dimension, the note, another dimension).
Bytes blockWithNote(bool be, const char *make, const Entry &note) {
  ExifBuilder b(be);
  Dir d0, dx;
  d0.entries = {b.ascii(0x010F, make), b.pointer(0x8769, 1)};
  // The entry behind the note matters: it can be read only if the reader returns to the outer base
  // and byte order after the note.
  dx.entries = {b.shortTag(0xA002, {64}), note, b.shortTag(0xA003, {48})};
  b.add(d0);
  b.add(dx);
  return b.build();
}

// Value offsets of a note with its own TIFF header count from that header, in its order:
// read against the outer TIFF data they gave nonsense on real files (a D2Hs
// ExposureBracketValue of 1/4915200).
TEST(ExifMakerNote, NoteWithOwnTiffHeaderUsesItsBaseAndOrder) {
  for (bool outerBe : {false, true}) {
    // All four pairings are run, so a reader that borrows the outer order for the note fails in
    // the mixed ones.
    for (bool noteBe : {false, true}) {
      ExifBuilder nb(noteBe);
      Bytes note = nikonNote(noteBe, {nb.shortTag(0x0002, {0, 200}),
                                      nb.ascii(0x0004, "FINE  "),
                                      {0x0084, KXDT_RATIONAL, 4,
                                       nb.u32({500, 10, 700, 10, 18, 10, 28, 10})},
                                      {0x0019, KXDT_SRATIONAL, 1, nb.u32({DWORD(-1), 3})}});
      Bytes block = blockWithNote(outerBe, "NIKON CORPORATION", rawNote(note));
      kxtest::Bitmap dib = newBitmap();
      ASSERT_TRUE(readExifBlock(dib.get(), block.data(), block.size()));
      KXBITMAP *d = dib.get();
      SCOPED_TRACE(std::string(outerBe ? "MM" : "II") + " block, " + (noteBe ? "MM" : "II") +
                   " note");
      // ISO is stored as the pair {0, 200}, and index 1 picks the 200.
      EXPECT_EQ(valueOf<WORD>(tagOf(d, KXMD_EXIF_MAKERNOTE, "ISO"), 1), 200);
      EXPECT_EQ(textOf(d, KXMD_EXIF_MAKERNOTE, "Quality"), "FINE  ");
      KXTAG *lens = tagOf(d, KXMD_EXIF_MAKERNOTE, "Lens");
      ASSERT_NE(lens, nullptr);
      // Four rationals make eight DWORDs: index 0 is the first numerator, 3 the second denominator
      // and 6 the last numerator.
      EXPECT_EQ(valueOf<DWORD>(lens, 0), 500u);
      EXPECT_EQ(valueOf<DWORD>(lens, 3), 10u);
      EXPECT_EQ(valueOf<DWORD>(lens, 6), 28u);
      EXPECT_STREQ(Kestrix_TagToString(KXMD_EXIF_MAKERNOTE, lens, nullptr),
                   "500/10 700/10 18/10 28/10");
      KXTAG *bracket = tagOf(d, KXMD_EXIF_MAKERNOTE, "ExposureBracketValue");
      // Read as signed, since the numerator was stored as DWORD(-1).
      EXPECT_EQ(valueOf<int32_t>(bracket, 0), -1);
      EXPECT_EQ(valueOf<int32_t>(bracket, 1), 3);
      // The parent directory resumes after the note, in its own order again.
      EXPECT_EQ(valueOf<WORD>(tagOf(d, KXMD_EXIF_EXIF, "PixelYDimension")), 48);
      EXPECT_EQ(tagOf(d, KXMD_EXIF_EXIF, "MakerNote"), nullptr);
    }
  }
}

TEST(ExifMakerNote, FujifilmNoteIsLittleEndianAndCountsFromItself) {
  ExifBuilder nb(false);
  // Built once and used under both outer orders, so the note's bytes are identical in the two
  // runs.
  Bytes note = fujifilmNote({nb.shortTag(0x1001, {3}), nb.ascii(0x1000, "NORMAL "),
                             {0x1031, KXDT_RATIONAL, 1, nb.u32({1, 60})}});
  for (bool outerBe : {false, true}) {
    Bytes block = blockWithNote(outerBe, "FUJIFILM", rawNote(note));
    kxtest::Bitmap dib = newBitmap();
    ASSERT_TRUE(readExifBlock(dib.get(), block.data(), block.size()));
    KXBITMAP *d = dib.get();
    EXPECT_EQ(valueOf<WORD>(tagOf(d, KXMD_EXIF_MAKERNOTE, "Sharpness")), 3) << outerBe;
    EXPECT_EQ(textOf(d, KXMD_EXIF_MAKERNOTE, "Quality"), "NORMAL ") << outerBe;
    EXPECT_EQ(valueOf<DWORD>(tagOf(d, KXMD_EXIF_MAKERNOTE, "PictureMode"), 1), 60u) << outerBe;
    EXPECT_EQ(valueOf<WORD>(tagOf(d, KXMD_EXIF_EXIF, "PixelYDimension")), 48);
  }
}

TEST(ExifMakerNote, KyoceraValueOffsetsCountFromTheirEntry) {
  for (bool be : {false, true}) {
    ExifBuilder nb(be);
    // Prefix, two entries, the next link, then the second entry's 19 text bytes.
    Bytes note = bytesOf("KYOCERA            \0\0\0", 22);
    // Positions within the note: the second entry starts at 36 and the text at 52, so the stored
    // offset is 52 - 36 = 16. Read from the note's start or the TIFF header, 16 would point
    // elsewhere.
    const DWORD second = 22 + 2 + 12, text = 22 + 2 + 2 * 12 + 4;
    // A SHORT value needs a second zero SHORT behind it to fill the entry's four value bytes.
    for (const Bytes &part : {nb.u16({2}), nb.u16({0x0001, KXDT_SHORT}), nb.u32({1}),
                              nb.u16({5, 0}), nb.u16({0x0002, KXDT_ASCII}), nb.u32({19}),
                              nb.u32({text - second}), nb.u32({0}),
                              ExifBuilder::text("counted from entry")}) {
      note.insert(note.end(), part.begin(), part.end());
    }
    Bytes block = blockWithNote(be, "KYOCERA", rawNote(note));
    kxtest::Bitmap dib = newBitmap();
    ASSERT_TRUE(readExifBlock(dib.get(), block.data(), block.size()));
    // Checks that the directory was walked to its end before the text itself is looked up.
    EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_EXIF_MAKERNOTE, dib.get()), 2u) << be;
    KXTAG *tag = nullptr;
    KXMETADATAFIND *find = Kestrix_FindFirstMetadata(KXMD_EXIF_MAKERNOTE, dib.get(), &tag);
    ASSERT_NE(find, nullptr);
    std::string found;
    do {
      if (Kestrix_GetTagID(tag) == 0x0002) found = static_cast<const char *>(Kestrix_GetTagValue(tag));
    } while (Kestrix_FindNextMetadata(find, &tag));
    Kestrix_FindCloseMetadata(find);
    EXPECT_EQ(found, "counted from entry") << be;
  }
}

// The other layouts are directories inside the outer TIFF data: their offsets count from
// its start and they share its byte order.
struct OuterNoteCase {
  const char *name;
  const char *make;
  // Bytes in front of the directory; their number is also where the reader has to find it.
  Bytes prefix;
};

class OuterBasedNotes : public ::testing::TestWithParam<OuterNoteCase> {};

TEST_P(OuterBasedNotes, ValueOffsetsCountFromTheTiffData) {
  const OuterNoteCase &c = GetParam();
  for (bool be : {false, true}) {
    ExifBuilder b(be);
    Dir d0, dx, note;
    d0.entries = {b.ascii(0x010F, c.make), b.pointer(0x8769, 1)};
    dx.entries = {b.note(c.prefix, 2)};
    // The text is too long for its entry and so tests the offset base, while 0x0102 would come out
    // as 0x0201 in the wrong byte order.
    note.entries = {b.ascii(0x7777, "from the TIFF data"), b.shortTag(0x7778, {0x0102})};
    b.add(d0);
    b.add(dx);
    b.add(note);
    Bytes block = b.build();
    kxtest::Bitmap dib = newBitmap();
    ASSERT_TRUE(readExifBlock(dib.get(), block.data(), block.size()));
    EXPECT_EQ(textOf(dib.get(), KXMD_EXIF_MAKERNOTE, "Tag 0x7777"), "from the TIFF data") << be;
    EXPECT_EQ(valueOf<WORD>(tagOf(dib.get(), KXMD_EXIF_MAKERNOTE, "Tag 0x7778")), 0x0102) << be;
  }
}

// The directory starts at the prefix length: 8 for Olympus, 6 for Casio2, 12 for Sony and 10 for
// Sigma. The Pentax prefix holds two spaces where an order mark could stand, so the outer order
// applies.
const OuterNoteCase kOuterNotes[] = {
    {"Olympus", "OLYMPUS OPTICAL", bytesOf("OLYMP\0\x01\0", 8)},
    {"Nikon1", "NIKON", bytesOf("Nikon\0\x01\0", 8)},
    {"Nikon2", "NIKON", {}},
    {"Canon", "Canon", {}},
    {"Casio1", "CASIO", {}},
    {"Casio2", "CASIO COMPUTER CO.,LTD", bytesOf("QVC\0\0\0", 6)},
    {"Minolta", "Minolta Co., Ltd.", {}},
    {"Panasonic", "Panasonic", bytesOf("Panasonic\0\0\0", 12)},
    {"Pentax", "PENTAX Corporation", bytesOf("AOC\0  ", 6)},
    {"Asahi", "Asahi Optical Co.,Ltd", {}},
    {"Sony", "SONY", bytesOf("SONY DSC \0\0\0", 12)},
    {"Sigma", "SIGMA", padded(bytesOf("SIGMA\0\0\0", 8), 10)},
};

INSTANTIATE_TEST_SUITE_P(Layouts, OuterBasedNotes, ::testing::ValuesIn(kOuterNotes),
                         [](const testing::TestParamInfo<OuterNoteCase> &i) {
                           return i.param.name;
                         });

TEST(ExifMakerNote, PentaxNoteNamesItsOwnByteOrder) {
  // "AOC" NUL "MM" in a little-endian block: the directory is big-endian.
  for (const char *order : {"MM", "II"}) {
    bool noteBe = order[0] == 'M';
    ExifBuilder nb(noteBe);
    Bytes note = bytesOf("AOC\0", 4);
    // The two order letters complete the 6-byte prefix, and the directory follows directly.
    note.insert(note.end(), order, order + 2);
    for (const Bytes &part : {nb.u16({1}), nb.u16({0x0005, KXDT_SHORT}), nb.u32({1}),
                              nb.u16({0x0102, 0}), nb.u32({0})}) {
      note.insert(note.end(), part.begin(), part.end());
    }
    for (bool outerBe : {false, true}) {
      Bytes block = blockWithNote(outerBe, "PENTAX Corporation", rawNote(note));
      kxtest::Bitmap dib = newBitmap();
      ASSERT_TRUE(readExifBlock(dib.get(), block.data(), block.size()));
      KXTAG *tag = nullptr;
      KXMETADATAFIND *find = Kestrix_FindFirstMetadata(KXMD_EXIF_MAKERNOTE, dib.get(), &tag);
      ASSERT_NE(find, nullptr) << order << outerBe;
      EXPECT_EQ(Kestrix_GetTagID(tag), 0x0005);
      // This value would read 0x0201 if the outer order were used in the mixed pairings.
      EXPECT_EQ(valueOf<WORD>(tag), 0x0102);
      Kestrix_FindCloseMetadata(find);
      EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_EXIF_MAKERNOTE, dib.get()), 1u);
    }
  }
}

TEST(ExifMakerNote, UnrecognisedNoteStaysOneTag) {
  ExifBuilder b(false);
  Dir d0, dx;
  d0.entries = {b.ascii(0x010F, "Leica Camera AG"), b.pointer(0x8769, 1)};
  // The Make and the signature match no known layout, so the twelve bytes must survive unsplit.
  dx.entries = {{0x927C, KXDT_UNDEFINED, 12, bytesOf("LEICA\0\0\0\1\2\3\4", 12)}};
  b.add(d0);
  b.add(dx);
  Bytes block = b.build();
  kxtest::Bitmap dib = newBitmap();
  ASSERT_TRUE(readExifBlock(dib.get(), block.data(), block.size()));
  KXTAG *note = tagOf(dib.get(), KXMD_EXIF_EXIF, "MakerNote");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(Kestrix_GetTagLength(note), 12u);
  EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_EXIF_MAKERNOTE, dib.get()), 0u);
}

// ---- maker notes moved by editing software ----

// A Canon note whose value offsets still count from where the note stood before an
// editor moved it `moved` bytes on; with a footer, the note ends with the order mark and
// its original offset, as Canon cameras write it.
struct MovedNote {
  // Complete block including the Exif signature, so positions in it are TIFF offsets plus 6.
  Bytes block;
  DWORD notePos;  // TIFF offset of the note
};

// Builds a correct block first, then lowers the stored offsets of the note's out-of-line values by
// moved. The values stay where they are, so a reader finds them only by adding the shift back. A
// negative moved raises the stored offsets instead.
MovedNote movedCanonNote(bool be, int64_t moved, bool footer, DWORD start = 8) {
  ExifBuilder b(be);
  b.startAt(start);
  Dir d0, dx, note;
  d0.entries = {b.ascii(0x010F, "Canon"), b.pointer(0x8769, 1)};
  dx.entries = {b.note({}, 2)};
  note.entries = {b.ascii(0x0006, "Canon EOS 5D image"), b.ascii(0x0007, "Firmware 1.1.1"),
                  b.shortTag(0x0010, {0x1234})};
  if (footer) {
    Bytes mark = be ? Bytes{'M', 'M', 0, 42} : Bytes{'I', 'I', 42, 0};
    // Four bytes of order mark plus four for the original offset, filled in once the note's
    // position is known. At 8 bytes the value goes out of line, and as the last entry it ends the
    // note.
    mark.resize(8, 0);
    note.entries.push_back({0x00FF, KXDT_UNDEFINED, 8, mark});
  }
  b.add(d0);
  b.add(dx);
  b.add(note);
  Bytes block = b.build();
  const DWORD notePos = b.valueOffset(1, 0);
  for (int e = 0; e < int(note.entries.size()); ++e) {
    // Values held in their entry have no offset to shift and no key in values_.
    if (note.entries[e].value.size() <= 4) continue;
    const DWORD at = b.valueOffset(2, e);
    // The difference may be negative, and patch() keeps its low 32 bits. With the footer and start
    // 8 the first value lies at 116; moved by 200, it is stored as 0xFFFFFFAC, which is -84.
    b.patch(block, b.entryAt(2, e) + 8, uint64_t(int64_t(at) - moved), 4);
  }
  if (footer) {
    const DWORD end = b.valueOffset(2, int(note.entries.size()) - 1);
    // Skips the 6-byte signature and the 4-byte order mark to reach the footer's offset field.
    b.patch(block, 6 + end + 4, uint64_t(int64_t(notePos) - moved), 4);
  }
  return {block, notePos};
}

// Looks a maker note tag up by id, so tests need not know its key. It stops at the first match and
// gives null if the model is empty or has no such id.
KXTAG *noteTag(KXBITMAP *dib, WORD id) {
  KXTAG *tag = nullptr, *found = nullptr;
  KXMETADATAFIND *find = Kestrix_FindFirstMetadata(KXMD_EXIF_MAKERNOTE, dib, &tag);
  // An empty model yields no find handle, so there is nothing to walk or close.
  if (!find) return nullptr;
  do {
    if (Kestrix_GetTagID(tag) == id) found = tag;
  } while (!found && Kestrix_FindNextMetadata(find, &tag));
  Kestrix_FindCloseMetadata(find);
  return found;
}

std::string noteText(KXBITMAP *dib, WORD id) {
  KXTAG *tag = noteTag(dib, id);
  return tag ? static_cast<const char *>(Kestrix_GetTagValue(tag)) : "<absent>";
}

bool haveJpegReaderAndWriter() {
  return Kestrix_KXFSupportsReading(KXF_JPEG) && Kestrix_KXFSupportsWriting(KXF_JPEG);
}

class MovedNotes : public ::testing::TestWithParam<bool> {};

TEST_P(MovedNotes, ReadFromWhereTheValuesAre) {
  const bool be = GetParam();
  struct Case {
    const char *name;
    int64_t moved;
    bool footer;
  } cases[] = {{"InPlace", 0, true}, {"MovedOnWithFooter", 200, true},
               {"MovedBackWithFooter", -40, true}, {"MovedOnNoFooter", 200, false},
               {"MovedBackNoFooter", -40, false}};
  // Shifts in both directions are tried with and without a footer, since without one the base has
  // to be worked out from the offsets themselves.
  for (const Case &c : cases) {
    MovedNote m = movedCanonNote(be, c.moved, c.footer);
    kxtest::Bitmap dib = newBitmap();
    ExifExtras extras;
    ASSERT_TRUE(readExifBlock(dib.get(), m.block.data(), m.block.size(), &extras)) << c.name;
    EXPECT_EQ(noteText(dib.get(), 0x0006), "Canon EOS 5D image") << c.name;
    EXPECT_EQ(noteText(dib.get(), 0x0007), "Firmware 1.1.1") << c.name;
    EXPECT_EQ(valueOf<WORD>(noteTag(dib.get(), 0x0010)), 0x1234) << c.name;
    EXPECT_EQ(tagOf(dib.get(), KXMD_EXIF_EXIF, "MakerNote"), nullptr) << c.name;
    // A shift that could be resolved is not reported; the values simply read correctly.
    EXPECT_EQ(extras.warning, "") << c.name;
  }
}

TEST_P(MovedNotes, UnresolvableBaseKeepsTheNoteWholeWithAWarning) {
  const bool be = GetParam();
  // Built without a footer, so there is no recorded original offset to settle the base.
  MovedNote m = movedCanonNote(be, 0, false);
  // Offsets scattered with no common shift: every base leaves values outside the note.
  ExifBuilder b(be);
  // Canon notes have no prefix, so the note's position is also its directory's; adding 6 makes it
  // a block position.
  const size_t dir = 6 + m.notePos;
  // The value field of the first entry: 2 bytes of entry count, then 8 bytes into the entry. The
  // next line adds another 12 to reach the second entry.
  b.patch(m.block, dir + 2 + 8, 0x10, 4);
  b.patch(m.block, dir + 2 + 12 + 8, 0x7000, 4);
  kxtest::Bitmap dib = newBitmap();
  ExifExtras extras;
  ASSERT_TRUE(readExifBlock(dib.get(), m.block.data(), m.block.size(), &extras));
  EXPECT_EQ(Kestrix_GetMetadataCount(KXMD_EXIF_MAKERNOTE, dib.get()), 0u);
  KXTAG *note = tagOf(dib.get(), KXMD_EXIF_EXIF, "MakerNote");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(Kestrix_GetTagType(note), KXDT_UNDEFINED);
  EXPECT_NE(extras.warning.find("maker note"), std::string::npos) << extras.warning;

  // Carried by a JPEG, the load succeeds and says so once.
  if (!haveJpegReaderAndWriter()) return;
  kxtest::Bitmap pic(Kestrix_Allocate(8, 8, 24, 0, 0, 0));
  KXMEMORY *mem = Kestrix_OpenMemory(nullptr, 0);
  ASSERT_TRUE(Kestrix_SaveToMemory(KXF_JPEG, pic.get(), mem, 0));
  BYTE *data = nullptr;
  DWORD size = 0;
  Kestrix_AcquireMemory(mem, &data, &size);
  // Copies just the two-byte start marker, because the Exif segment is inserted between it and the
  // rest of the file.
  Bytes jpg(data, data + 2);
  // A JPEG segment length counts its own two bytes, and it is stored high byte first whatever the
  // order inside the block.
  const size_t len = m.block.size() + 2;
  jpg.insert(jpg.end(), {0xFF, 0xE1, BYTE(len >> 8), BYTE(len)});
  jpg.insert(jpg.end(), m.block.begin(), m.block.end());
  jpg.insert(jpg.end(), data + 2, data + size);
  Kestrix_CloseMemory(mem);
  kxtest::MessageLog log;
  KXMEMORY *in = Kestrix_OpenMemory(jpg.data(), DWORD(jpg.size()));
  kxtest::Bitmap loaded(Kestrix_LoadFromMemory(KXF_JPEG, in, LOAD_NOPIXELS));
  Kestrix_CloseMemory(in);
  ASSERT_NE(loaded, nullptr);
  // Exactly one message: the reader's warning is passed on once and not repeated.
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_NE(log.entries()[0].text.find("maker note"), std::string::npos);
  EXPECT_NE(tagOf(loaded.get(), KXMD_EXIF_EXIF, "MakerNote"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Orders, MovedNotes, ::testing::Bool(),
                         [](const testing::TestParamInfo<bool> &i) {
                           return i.param ? "BigEndian" : "LittleEndian";
                         });

// exiftool finds the same values in a moved Canon note ("Adjusted MakerNotes base").
TEST(MovedNotes, ExiftoolReadsTheSameValues) {
  if (!kxtest::haveTool("exiftool") || !kxtest::haveTool("convert")) {
    GTEST_SKIP() << "exiftool or ImageMagick not available";
  }
  const std::string dir = kxtest::scratchDir();
  ASSERT_EQ(kxtest::run("convert -size 8x8 xc:gray " + dir + "/plain.jpg"), 0);
  const Bytes plain = kxtest::readFile(dir + "/plain.jpg");
  for (bool footer : {true, false}) {
    // Starting at 400 leaves room for the shift: with the footer the note lies at 454 and its
    // first value at 508, so the stored offsets stay positive after 300 is taken off.
    MovedNote m = movedCanonNote(false, 300, footer, 400);
    Bytes jpg(plain.begin(), plain.begin() + 2);
    const size_t len = m.block.size() + 2;
    jpg.insert(jpg.end(), {0xFF, 0xE1, BYTE(len >> 8), BYTE(len)});
    jpg.insert(jpg.end(), m.block.begin(), m.block.end());
    jpg.insert(jpg.end(), plain.begin() + 2, plain.end());
    const std::string path = dir + "/moved" + std::to_string(footer) + ".jpg";
    kxtest::writeFile(path, jpg);
    // Without the footer exiftool only suggests the shift; -F applies it.
    EXPECT_EQ(kxtest::run(std::string("test \"$(exiftool ") + (footer ? "" : "-F ") +
                          "-s3 -Canon:CanonFirmwareVersion " + path + ")\" = 'Firmware 1.1.1'"),
              0)
        << "footer " << footer;
  }
}

// ---- hostile blocks: the walk keeps what it read and touches nothing outside ----

struct HostileCase {
  const char *name;
  // Damages one field of a finished block; it receives the builder so that it can find the field's
  // position and write in the block's order.
  void (*spoil)(const ExifBuilder &b, Bytes &block);
  KESTRIX_MDMODEL keptModel;  // a tag read in spite of the fault
  const char *keptKey;
  KESTRIX_MDMODEL lostModel;  // a tag the fault must cost (null key: none)
  const char *lostKey;
};

// IFD0: Make, an out-of-line Model, Software, Exif pointer; Exif IFD: ExposureTime and a
// Fujifilm note (little-endian in either block) with a two-entry directory.
Bytes hostileBase(ExifBuilder &b) {
  Dir d0, dx;
  // The spoilers address these entries by index: 1 is the out-of-line Model and 3 the Exif
  // pointer. Software fits inside its entry, so damage to Model's offset does not reach it.
  d0.entries = {b.ascii(0x010F, "FUJIFILM"), b.ascii(0x0110, "FinePix X100"),
                b.ascii(0x0131, "fw"), b.pointer(0x8769, 1)};
  ExifBuilder nb(false);
  // The note has to stay entry 1 of directory 1, where noteAt() looks for it.
  dx.entries = {{0x829A, KXDT_RATIONAL, 1, b.u32({1, 60})},
                rawNote(fujifilmNote({nb.shortTag(0x1000, {1}), nb.shortTag(0x1001, {2})}))};
  b.add(d0);
  b.add(dx);
  return b.build();
}

// Block position of the Fujifilm note's first byte.
size_t noteAt(const ExifBuilder &b) { return 6 + b.valueOffset(1, 1); }

// Needed beside ExifBuilder::patch() because the Fujifilm note stays little-endian even when the
// block around it is big-endian.
void patchLittle(Bytes &x, size_t at, DWORD v, int n) {
  for (int i = 0; i < n; ++i) x[at + i] = BYTE(v >> (8 * i));
}

// The offsets are chosen to defeat careless 32-bit checks: 0xFFFFFFF8 plus Model's 13 bytes wraps
// to 5, which looks in range. The note is 42 bytes long, 12 of lead-in and 30 of directory, so a
// directory offset of 0x40 lies outside it, and a count of 0x0100 entries would need 3072 bytes.
// In these two note cases the note is kept whole under MakerNote.
const HostileCase kHostile[] = {
    {"ValueOffsetPastEnd",
     [](const ExifBuilder &b, Bytes &x) { b.patch(x, b.entryAt(0, 1) + 8, x.size(), 4); },
     KXMD_EXIF_MAIN, "Software", KXMD_EXIF_MAIN, "Model"},
    {"ValueOffsetPlusLengthWraps",
     [](const ExifBuilder &b, Bytes &x) { b.patch(x, b.entryAt(0, 1) + 8, 0xFFFFFFF8u, 4); },
     KXMD_EXIF_MAIN, "Software", KXMD_EXIF_MAIN, "Model"},
    {"CountTimesSizeOverflows",
     [](const ExifBuilder &b, Bytes &x) {
       // A rational takes 8 bytes, so 0x20000001 of them come to 0x100000008, which wraps to a
       // harmless-looking 8 in 32 bits.
       b.patch(x, b.entryAt(0, 1) + 2, KXDT_RATIONAL, 2);
       b.patch(x, b.entryAt(0, 1) + 4, 0x20000001u, 4);
     },
     KXMD_EXIF_MAIN, "Software", KXMD_EXIF_MAIN, "Model"},
    {"EntryCountBeyondBlock",
     // The Exif IFD claims 0xFFFF entries: only those inside the data are read.
     [](const ExifBuilder &b, Bytes &x) { b.patch(x, 6 + b.dirOffset(1), 0xFFFF, 2); },
     KXMD_EXIF_EXIF, "ExposureTime", KXMD_EXIF_MAIN, nullptr},
    {"Ifd0CountBeyondBlock",
     [](const ExifBuilder &b, Bytes &x) { b.patch(x, 6 + b.dirOffset(0), 0xFFF0, 2); },
     KXMD_EXIF_MAIN, "Make", KXMD_EXIF_MAIN, nullptr},
    {"SubDirectoryPastEnd",
     [](const ExifBuilder &b, Bytes &x) { b.patch(x, b.entryAt(0, 3) + 8, x.size() - 6, 4); },
     KXMD_EXIF_MAIN, "Software", KXMD_EXIF_EXIF, "ExposureTime"},
    {"NoteOffsetOutsideNote",
     // Inside the TIFF data counted from its start, but past the end from the note.
     [](const ExifBuilder &b, Bytes &x) { patchLittle(x, noteAt(b) + 8, 0x40, 4); },
     KXMD_EXIF_EXIF, "MakerNote", KXMD_EXIF_MAKERNOTE, "Quality"},
    {"NoteDirectoryRunsPastEnd",
     [](const ExifBuilder &b, Bytes &x) { patchLittle(x, noteAt(b) + 12, 0x0100, 2); },
     KXMD_EXIF_EXIF, "MakerNote", KXMD_EXIF_MAKERNOTE, "Sharpness"},
};

class HostileExif : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileExif, KeepsTheRestAndStaysInside) {
  const HostileCase &c = GetParam();
  for (bool be : {false, true}) {
    ExifBuilder b(be);
    Bytes block = hostileBase(b);
    // Reads the block before it is damaged, to show that the tag expected to vanish was there;
    // otherwise its absence would prove nothing.
    if (c.lostKey) {
      kxtest::Bitmap control = newBitmap();
      ASSERT_TRUE(readExifBlock(control.get(), block.data(), block.size()));
      ASSERT_NE(tagOf(control.get(), c.lostModel, c.lostKey), nullptr);
    }
    c.spoil(b, block);
    kxtest::Bitmap dib = newBitmap();
    // The return value is left unchecked, because what counts here is which tags survive.
    readExifBlock(dib.get(), block.data(), block.size());
    EXPECT_NE(tagOf(dib.get(), c.keptModel, c.keptKey), nullptr) << be;
    if (c.lostKey) {
      EXPECT_EQ(tagOf(dib.get(), c.lostModel, c.lostKey), nullptr) << be;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, HostileExif, ::testing::ValuesIn(kHostile),
                         [](const testing::TestParamInfo<HostileCase> &i) {
                           return i.param.name;
                         });

TEST(HostileExif, EveryTruncationReadsInsideTheBlock) {
  // Each prefix is copied to an exact-size buffer: a read past its end is caught by the
  // sanitizer build, and the walk must still finish.
  for (bool be : {false, true}) {
    ExifBuilder b(be);
    const Bytes block = hostileBase(b);
    for (size_t n = 0; n < block.size(); ++n) {
      Bytes cut(block.begin(), block.begin() + n);
      kxtest::Bitmap dib = newBitmap();
      BOOL ok = readExifBlock(dib.get(), cut.data(), cut.size());
      // Below 14 bytes the signature and TIFF header are incomplete, so the block must be refused.
      // From there on either result is accepted.
      if (n < 14) {
        EXPECT_FALSE(ok) << n;
      }
    }
  }
}

TEST(HostileExif, OverlappingDirectoriesCostBoundedWork) {
  // 256 KiB of big-endian entries, each an Exif pointer to the two bytes before the
  // entry, whose last value bytes read as the next directory's entry count: every entry
  // starts a new directory that overlaps all the ones after it. Walked naively that is
  // some 2e8 directory visits; the walk must stay linear in the block.
  const DWORD n = 256 * 1024 / 12;
  Bytes block = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8};
  // Signature, TIFF header with entry count, the entries, and a closing next link, 6 + 10 + 12n +
  // 4 bytes.
  block.resize(6 + 10 + n * 12 + 4, 0);
  ExifBuilder b(true);
  b.patch(block, 6 + 8, n, 2);
  for (DWORD i = 0; i < n; ++i) {
    size_t e = 6 + 10 + 12 * size_t(i);
    b.patch(block, e, 0x8769, 2);
    b.patch(block, e + 2, KXDT_LONG, 2);
    b.patch(block, e + 4, 1, 4);
    // Entry i starts at TIFF offset 10 + 12i, so this points two bytes before it. For i = 1 the
    // target is 20, the low half of entry 0's value 8, which reads as a directory of 8 entries.
    b.patch(block, e + 8, 8 + 12 * i, 4);
  }
  kxtest::Bitmap dib = newBitmap();
  // A steady clock, so that a change of system time cannot distort the measurement.
  auto start = std::chrono::steady_clock::now();
  readExifBlock(dib.get(), block.data(), block.size());
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A generous limit: it is there to tell linear from quadratic work, not to measure speed.
  EXPECT_LT(seconds, 5.0);
}

// ---- thumbnail ----

bool haveJpegReader() { return Kestrix_KXFSupportsReading(KXF_JPEG) != FALSE; }

// Thumbnail right after the structure; non-zero arguments override its offset or length.
Bytes blockWithThumbnail(bool be, const Bytes &jpeg, DWORD forcedOffset, DWORD forcedLength) {
  ExifBuilder b(be);
  Dir d0, d1;
  d0.entries = {b.ascii(0x010F, "Maker")};
  // The next link makes the second directory the one that describes the thumbnail.
  d0.next = 1;
  // Offset and length are entries 1 and 2; the patches below depend on those positions. Both start
  // as zero because the block must be built before its size is known.
  d1.entries = {b.shortTag(0x0103, {6}), {0x0201, KXDT_LONG, 1, b.u32({0})},
                {0x0202, KXDT_LONG, 1, b.u32({0})}};
  b.add(d0);
  b.add(d1);
  Bytes block = b.build();
  // Less 6 because thumbnail offsets count from the TIFF header, while the block also holds the
  // signature.
  DWORD offset = DWORD(block.size() - 6);
  block.insert(block.end(), jpeg.begin(), jpeg.end());
  b.patch(block, b.entryAt(1, 1) + 8, forcedOffset ? forcedOffset : offset, 4);
  b.patch(block, b.entryAt(1, 2) + 8, forcedLength ? forcedLength : DWORD(jpeg.size()), 4);
  return block;
}

TEST(ExifThumbnail, ValidRangeIsHandedBackAndBadRangesIgnored) {
  // Bytes that start like a JPEG: the reader checks the range, not the picture.
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4, 5, 0xFF, 0xD9};
  for (bool be : {false, true}) {
    Bytes good = blockWithThumbnail(be, jpeg, 0, 0);
    kxtest::Bitmap dib = newBitmap();
    ExifExtras extras;
    ASSERT_TRUE(readExifBlock(dib.get(), good.data(), good.size(), &extras));
    ASSERT_EQ(extras.thumbnailLength, jpeg.size());
    // The offset handed back counts from the start of the block, signature included, so it can
    // index the block directly.
    EXPECT_EQ(Bytes(good.begin() + extras.thumbnailOffset,
                    good.begin() + extras.thumbnailOffset + jpeg.size()),
              jpeg);
    // The reader reports where the picture lies and attaches nothing to the bitmap itself.
    EXPECT_EQ(Kestrix_GetThumbnail(dib.get()), nullptr);
    EXPECT_EQ(textOf(dib.get(), KXMD_EXIF_MAIN, "Make"), "Maker");

    // One byte too long, and an offset whose 32-bit sum with the length wraps.
    Bytes longer = blockWithThumbnail(be, jpeg, 0, DWORD(jpeg.size() + 1));
    // 0xFFFFFF00 + 0x200 wraps to 0x100 in 32 bits, so a check on the plain sum could take the
    // range for valid.
    Bytes wrapped = blockWithThumbnail(be, jpeg, 0xFFFFFF00u, 0x200);
    for (Bytes *bad : {&longer, &wrapped}) {
      kxtest::Bitmap other = newBitmap();
      ExifExtras none;
      readExifBlock(other.get(), bad->data(), bad->size(), &none);
      EXPECT_EQ(none.thumbnailLength, 0u);
    }
  }
}

TEST(ExifThumbnail, PlaceholderIsNotHandedOn) {
  // A placeholder where the thumbnail should be (as some editors leave) is not handed to
  // the decoder, so the reader stays silent as it should.
  Bytes garbage(64, 0xAB);
  Bytes block = blockWithThumbnail(false, garbage, 0, 0);
  kxtest::Bitmap dib = newBitmap();
  kxtest::MessageLog log;
  ExifExtras extras;
  EXPECT_TRUE(readExifBlock(dib.get(), block.data(), block.size(), &extras));
  EXPECT_EQ(extras.thumbnailLength, 0u);
  EXPECT_TRUE(log.entries().empty()) << log.entries().front().text;
  EXPECT_EQ(textOf(dib.get(), KXMD_EXIF_MAIN, "Make"), "Maker");
}

// ---- blocks written by an independent tool ----

// APP1 payload of the first Exif segment of a JPEG file.
Bytes exifSegmentOf(const Bytes &jpeg) {
  // Starts behind the two-byte start marker and steps from segment to segment; a file without an
  // Exif segment gives an empty result.
  size_t p = 2;
  while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF) {
    BYTE marker = jpeg[p + 1];
    size_t len = size_t(jpeg[p + 2]) << 8 | jpeg[p + 3];
    // Stops at the start of scan data, where the segment structure ends, and at lengths that are
    // impossible or run past the file. A length below 2 would not even cover its own field.
    if (marker == 0xDA || len < 2 || p + 2 + len > jpeg.size()) break;
    // Eight is the length field plus the six signature bytes. The signature test passes over APP1
    // segments that carry something else.
    if (marker == 0xE1 && len >= 8 && std::memcmp(&jpeg[p + 4], "Exif\0\0", 6) == 0) {
      return Bytes(jpeg.begin() + p + 4, jpeg.begin() + p + 2 + len);
    }
    p += 2 + len;
  }
  return {};
}

TEST(ExifInterop, ReadsBlocksWrittenByExiftool) {
  if (!kxtest::haveTool("exiftool") || !kxtest::haveTool("convert")) {
    GTEST_SKIP() << "exiftool or ImageMagick not available";
  }
  const std::string dir = kxtest::scratchDir();
  ASSERT_EQ(kxtest::run("convert -size 16x8 xc:gray " + dir + "/plain.jpg"), 0);
  ASSERT_EQ(kxtest::run("convert -size 6x4 xc:blue " + dir + "/t.jpg"), 0);
  for (const char *order : {"II", "MM"}) {
    std::string out = dir + "/tagged-" + order + ".jpg";
    std::string cmd = std::string("exiftool -q -ExifByteOrder=") +
                      (order[0] == 'I' ? "Little-endian" : "Big-endian") +
                      " -Make=Canon -Model='Canon EOS 5D' -Orientation#=6 -ExposureTime=1/250"
                      " -FNumber=5.6 -GPSLatitude=48.5 -GPSLatitudeRef=N"
                      " -InteropIndex=R98 '-ThumbnailImage<=" + dir + "/t.jpg' -o " + out +
                      " " + dir + "/plain.jpg";
    ASSERT_EQ(kxtest::run(cmd), 0) << cmd;
    Bytes block = exifSegmentOf(kxtest::readFile(out));
    ASSERT_FALSE(block.empty());
    // Confirms that the tool wrote the requested byte order; otherwise both rounds might test the
    // same one.
    EXPECT_EQ(block[6], BYTE(order[0]));

    kxtest::Bitmap dib = newBitmap();
    ExifExtras extras;
    ASSERT_TRUE(readExifBlock(dib.get(), block.data(), block.size(), &extras)) << order;
    KXBITMAP *d = dib.get();
    EXPECT_EQ(textOf(d, KXMD_EXIF_MAIN, "Make"), "Canon");
    EXPECT_EQ(textOf(d, KXMD_EXIF_MAIN, "Model"), "Canon EOS 5D");
    EXPECT_EQ(valueOf<WORD>(tagOf(d, KXMD_EXIF_MAIN, "Orientation")), 6);
    KXTAG *exposure = tagOf(d, KXMD_EXIF_EXIF, "ExposureTime");
    EXPECT_EQ(valueOf<DWORD>(exposure, 0), 1u);
    EXPECT_EQ(valueOf<DWORD>(exposure, 1), 250u);
    KXTAG *f = tagOf(d, KXMD_EXIF_EXIF, "FNumber");
    ASSERT_NE(f, nullptr);
    // Compares the quotient, because the tool is free to choose the fraction, such as 56/10 or
    // 28/5.
    EXPECT_DOUBLE_EQ(double(valueOf<DWORD>(f, 0)) / valueOf<DWORD>(f, 1), 5.6);
    KXTAG *lat = tagOf(d, KXMD_EXIF_GPS, "GPSLatitude");
    ASSERT_NE(lat, nullptr);
    // Integer division keeps the whole degrees of 48.5.
    EXPECT_EQ(valueOf<DWORD>(lat, 0) / valueOf<DWORD>(lat, 1), 48u);
    EXPECT_EQ(textOf(d, KXMD_EXIF_GPS, "GPSLatitudeRef"), "N");
    EXPECT_EQ(textOf(d, KXMD_EXIF_INTEROP, "InteroperabilityIndex"), "R98");
    // The thumbnail's bytes are handed back whole; the codec carrying the block decodes them.
    const Bytes thumbFile = kxtest::readFile(dir + "/t.jpg");
    ASSERT_EQ(extras.thumbnailLength, thumbFile.size());
    EXPECT_EQ(Bytes(block.begin() + extras.thumbnailOffset,
                    block.begin() + extras.thumbnailOffset + extras.thumbnailLength),
              thumbFile);
    EXPECT_EQ(Kestrix_GetThumbnail(d), nullptr);
    if (haveJpegReader()) {
      kxtest::Bitmap loaded(Kestrix_Load(KXF_JPEG, out.c_str(), LOAD_NOPIXELS));
      ASSERT_NE(loaded, nullptr);
      KXBITMAP *thumb = Kestrix_GetThumbnail(loaded.get());
      ASSERT_NE(thumb, nullptr);
      // The thumbnail is 6 pixels wide and the picture 16, so the width tells the two apart.
      EXPECT_EQ(Kestrix_GetWidth(thumb), 6u);
    }
  }
}

TEST(ExifInterop, CorpusBlocksReadWithoutFault) {
  std::vector<std::string> files = kxtest::corpusFiles("JPEG");
  if (files.empty()) GTEST_SKIP() << "no JPEG corpus";
  int blocks = 0;
  for (const std::string &path : files) {
    Bytes block = exifSegmentOf(kxtest::readFile(path));
    // Files without an Exif segment are passed over and do not count as read blocks.
    if (block.empty()) continue;
    ++blocks;
    kxtest::Bitmap dib = newBitmap();
    readExifBlock(dib.get(), block.data(), block.size());
    // Whatever a real camera wrote, IFD0 and the Exif IFD exist in nearly every file.
    EXPECT_GT(Kestrix_GetMetadataCount(KXMD_EXIF_MAIN, dib.get()) +
                  Kestrix_GetMetadataCount(KXMD_EXIF_EXIF, dib.get()),
              0u)
        << path;
  }
  // Reports a skip when no block was found, since a pass would then have checked nothing.
  if (blocks == 0) GTEST_SKIP() << "no Exif blocks in the corpus";
}

}  // namespace
