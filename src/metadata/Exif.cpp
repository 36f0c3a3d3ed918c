// Exif reader: the TIFF-structured directories of an Exif block (IFD0, Exif, GPS,
// interoperability, camera maker notes) into tags, and IFD1's JPEG thumbnail.
// Reads only; every offset and count from the block is checked against its length.
#include "metadata/Exif.h"
#include "core/Bitmap.h"
#include "core/ByteFields.h"
#include "metadata/MetadataStore.h"
#include "metadata/TagIds.h"
#include "metadata/TagLib.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using tagid::kExifIfd;
using tagid::kGpsIfd;
using tagid::kInteropIfd;
using tagid::kMakerNote;

const DWORD kEntrySize = 12;
const DWORD kTiffHeaderSize = 8;
const size_t kExifHeaderSize = 6;

using kxio::get16;
using kxio::get32;

// Entries of the directory at dir that lie wholly inside the data: a count that runs
// past the end is cut at the last whole entry.
DWORD entryCount(const BYTE *data, DWORD length, DWORD dir, bool be) {
  if (dir > length || length - dir < 2) return 0;
  DWORD declared = get16(data + dir, be);
  DWORD fit = (length - dir - 2) / kEntrySize;
  return declared < fit ? declared : fit;
}

bool isDirectoryPointer(WORD id) {
  return id == kExifIfd || id == kGpsIfd || id == kInteropIfd || id == kMakerNote;
}

int tableOfPointer(WORD id) {
  switch (id) {
    case kExifIfd: return TABLE_EXIF_IFD;
    case kGpsIfd: return TABLE_GPS_IFD;
    default: return TABLE_INTEROP_IFD;
  }
}

// Element width for the byte-order conversion of a type; 1 leaves bytes unchanged.
unsigned swapWidth(WORD type) {
  switch (type) {
    case KXDT_SHORT:
    case KXDT_SSHORT: return 2;
    case KXDT_LONG:
    case KXDT_SLONG:
    case KXDT_RATIONAL:   // numerator and denominator separately
    case KXDT_SRATIONAL:
    case KXDT_FLOAT: return 4;
    case KXDT_DOUBLE: return 8;
    default: return 1;
  }
}

// Canon arrays split into one tag per element: base id and first element kept.
struct CanonArray {
  WORD id;
  WORD base;
  DWORD first;
};
const CanonArray kCanonArrays[] = {
    {0x0001, 0xC100, 1}, {0x0002, 0xC200, 0}, {0x0004, 0xC400, 1},
    {0x0012, 0x1200, 0}, {0x00A0, 0xCA00, 1}, {0x00E0, 0xCE00, 1},
};

const CanonArray *canonArrayOf(int table, WORD id) {
  if (table != TABLE_MN_CANON) return nullptr;
  for (const CanonArray &a : kCanonArrays) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// Bytes known to be readable: a tag value always has one NUL past its length.
struct Bytes {
  const BYTE *data;
  size_t length;
};

Bytes textOf(KXBITMAP *dib, const char *key) {
  KXTAG *tag = nullptr;
  if (!Kestrix_GetMetadata(KXMD_EXIF_MAIN, dib, key, &tag)) return {nullptr, 0};
  const void *value = Kestrix_GetTagValue(tag);
  if (!value) return {nullptr, 0};
  return {static_cast<const BYTE *>(value), size_t(Kestrix_GetTagLength(tag)) + 1};
}

template <size_t N>
bool beginsWith(const Bytes &b, const char (&prefix)[N]) {
  return b.data && b.length >= N - 1 && std::memcmp(b.data, prefix, N - 1) == 0;
}

// Stores one tag under its table's name (or "Tag 0x%04X") and description.
bool storeNamed(KXBITMAP *dib, int table, WORD id, WORD type, DWORD count, DWORD length,
                const void *value) {
  char buffer[16];
  TagLibrary &lib = TagLibrary::shared();
  return storeMetadataTag(dib, TagLibrary::modelOfTable(table), lib.fieldNameOf(table, id, buffer),
                          id, type, count, length, value, lib.descriptionOf(table, id));
}

void storeCanonElements(KXBITMAP *dib, const CanonArray &array, const BYTE *host, DWORD count,
                        DWORD length) {
  // Only the elements the value really holds, whatever count the entry claims.
  DWORD elements = length / 2 < count ? length / 2 : count;
  for (DWORD i = array.first; i < elements; ++i) {
    WORD v;
    std::memcpy(&v, host + 2 * i, 2);
    if (!storeNamed(dib, TABLE_MN_CANON, static_cast<WORD>(array.base + i), KXDT_SHORT, 1, 2, &v))
      return;
  }
}

// IFD1: the JPEG thumbnail's offset and length, handed back for the codec to decode.
BOOL readThumbnail(const BYTE *data, DWORD ifd0, DWORD length, bool be, ExifExtras *extras) {
  if (uint64_t(ifd0) + 2 > length) return TRUE;
  uint64_t nextField = uint64_t(ifd0) + 2 + uint64_t(get16(data + ifd0, be)) * kEntrySize;
  if (nextField + 4 > length) return TRUE;
  DWORD ifd1 = get32(data + nextField, be);
  if (ifd1 == 0 || ifd1 >= length) return TRUE;
  if (uint64_t(ifd1) + 14 >= length) return FALSE;
  DWORD n = get16(data + ifd1, be);
  if (n == 0) return TRUE;
  if (uint64_t(ifd1) + 2 + uint64_t(n) * kEntrySize > length) return FALSE;
  DWORD offset = 0, size = 0;
  for (DWORD i = 0; i < n; ++i) {
    const BYTE *e = data + ifd1 + 2 + i * kEntrySize;
    WORD id = get16(e, be);
    if (id == tagid::kJpegInterchangeFormat) offset = get32(e + 8, be);
    if (id == tagid::kJpegInterchangeFormatLength) size = get32(e + 8, be);
  }
  // 64-bit sum: offset + size must not wrap past the test. Cameras and editors leave
  // placeholders there: only what starts like a JPEG is handed on, so a placeholder costs
  // the thumbnail without a decoder message.
  if (extras && offset && size >= 4 && uint64_t(offset) + size <= length &&
      data[offset] == 0xFF && data[offset + 1] == 0xD8) {
    extras->thumbnailOffset = kExifHeaderSize + offset;
    extras->thumbnailLength = size;
  }
  return TRUE;
}

// One directory of the walk: value offsets in it count from base (or from each entry), in
// its own byte order (a maker note with its own TIFF header differs from the block in both).
struct Frame {
  DWORD dir;
  DWORD entry;
  int table;
  int64_t base;  // a moved maker note's base may lie before the TIFF data
  bool be;
  bool entryBased;
};

// How the out-of-line values of a directory fall when counted from base: how many there
// are, how many lie wholly inside [low, high), and whether the lowest one starts there.
struct ValueSpan {
  unsigned total = 0;
  unsigned inside = 0;
  bool lowestInside = false;
  uint64_t lowest = 0;  // the smallest offset as stored
};

ValueSpan valueSpan(const BYTE *data, DWORD length, DWORD dir, bool be, int64_t base,
                    int64_t low, int64_t high) {
  ValueSpan span;
  const DWORD n = entryCount(data, length, dir, be);
  for (DWORD i = 0; i < n; ++i) {
    const BYTE *e = data + dir + 2 + i * kEntrySize;
    const WORD type = get16(e + 2, be);
    if (type > KXDT_DOUBLE) break;
    const uint64_t bytes = uint64_t(tagTypeSize(type)) * get32(e + 4, be);
    if (bytes <= 4) continue;
    const uint64_t offset = get32(e + 8, be);
    const int64_t at = base + int64_t(offset);
    const bool inside = at >= low && at + int64_t(bytes) <= high;
    if (span.total == 0 || offset < span.lowest) {
      span.lowest = offset;
      span.lowestInside = at >= low && at < high;
    }
    ++span.total;
    if (inside) ++span.inside;
  }
  return span;
}

// A note's values sit inside the note, the first of them at least and most of the rest
// (a large preview may follow the note).
bool plausible(const ValueSpan &span) {
  return span.total == 0 || (span.lowestInside && span.inside * 2 > span.total);
}

// The base a maker note's value offsets really count from. Editing software that moves a
// note leaves its offsets pointing where the note used to be: Canon notes end with a TIFF
// order mark and the note's original offset, and any note's first value follows its
// directory. False when no base puts the values inside the note.
bool resolveNoteBase(const BYTE *data, DWORD length, DWORD notePos, DWORD noteLength,
                     DWORD dir, bool be, int table, int64_t *base) {
  const int64_t low = notePos, high = int64_t(notePos) + noteLength;
  const ValueSpan stored = valueSpan(data, length, dir, be, *base, low, high);
  if (plausible(stored)) return true;
  std::vector<int64_t> candidates;
  if (table == TABLE_MN_CANON && noteLength >= 8) {
    const BYTE *footer = data + notePos + noteLength - 8;
    if (std::memcmp(footer, be ? "MM\0\x2A" : "II\x2A\0", 4) == 0)
      candidates.push_back(*base + int64_t(notePos) - int64_t(get32(footer + 4, be)));
  }
  const int64_t dirEnd =
      int64_t(dir) + 2 + int64_t(entryCount(data, length, dir, be)) * kEntrySize;
  // The first value follows the entries, or the next-directory field after them: four
  // zero bytes there are that field.
  const bool nextField = dirEnd + 4 <= high && get32(data + dirEnd, be) == 0;
  candidates.push_back((nextField ? dirEnd + 4 : dirEnd) - int64_t(stored.lowest));
  candidates.push_back((nextField ? dirEnd : dirEnd + 4) - int64_t(stored.lowest));
  for (int64_t candidate : candidates) {
    if (plausible(valueSpan(data, length, dir, be, candidate, low, high))) {
      *base = candidate;
      return true;
    }
  }
  return false;
}

}  // namespace

int &ThumbnailLoadScope::depth() {
  thread_local int depth = 0;
  return depth;
}

BOOL readExifBlock(KXBITMAP *dib, const BYTE *block, size_t length, ExifExtras *extras) {
  static const BYTE kExif[kExifHeaderSize] = {'E', 'x', 'i', 'f', 0, 0};
  static const BYTE kIntel[4] = {0x49, 0x49, 0x2A, 0x00};
  static const BYTE kMotorola[4] = {0x4D, 0x4D, 0x00, 0x2A};
  if (!dib || !block || length < kExifHeaderSize + kTiffHeaderSize) return FALSE;
  if (std::memcmp(block, kExif, kExifHeaderSize) != 0) return FALSE;
  const BYTE *tiff = block + kExifHeaderSize;
  bool be;
  if (std::memcmp(tiff, kIntel, 4) == 0) {
    be = false;
  } else if (std::memcmp(tiff, kMotorola, 4) == 0) {
    be = true;
  } else {
    return FALSE;
  }
  // TIFF offsets are 32 bits: a longer block is read as its first 4 GiB.
  DWORD tiffLength = static_cast<DWORD>(
      length - kExifHeaderSize > 0xFFFFFFFFu ? 0xFFFFFFFFu : length - kExifHeaderSize);
  DWORD ifd0 = get32(tiff + 4, be);
  if (ifd0 > tiffLength) return FALSE;
  return walkExifDirectories(dib, tiff, ifd0, tiffLength, be, extras);
}

BOOL walkExifDirectories(KXBITMAP *dib, const BYTE *data, DWORD ifd0, DWORD length, bool be,
                         ExifExtras *extras) {
  if (!dib || !data) return FALSE;
  try {
    // Work is bounded linearly in the block: each directory visit and entry costs a
    // unit, each split Canon element too, and value bytes have their own budget. A
    // well-formed block never comes near either (its parts do not overlap).
    uint64_t units = uint64_t(length) + 1024;
    uint64_t valueBytes = uint64_t(length) * 8 + 65536;
    std::vector<Frame> stack;
    std::unordered_set<uint64_t> visited;
    Frame current{ifd0, 0, TABLE_MAIN_IFD, 0, be, false};
    for (;;) {
      uint64_t visit = uint64_t(current.dir) << 32 | current.entry;
      if (units > 0 && visited.insert(visit).second) {
        --units;
        const bool order = current.be;
        DWORD n = entryCount(data, length, current.dir, order);
        for (DWORD i = current.entry; i < n && units > 0; ++i) {
          --units;
          const DWORD entryPos = current.dir + 2 + i * kEntrySize;
          const BYTE *e = data + entryPos;
          TagPtr tag(Kestrix_CreateTag());
          if (!tag) return FALSE;
          WORD id = get16(e, order);
          WORD type = get16(e + 2, order);
          if (type > KXDT_DOUBLE) break;
          DWORD count = get32(e + 4, order);
          unsigned size = tagTypeSize(type);
          if (size && count > 0xFFFFFFFFu / size) continue;
          DWORD valueLength = size * count;
          DWORD valuePos = entryPos + 8;
          const int64_t base = current.entryBased ? int64_t(entryPos) : current.base;
          if (valueLength > 4) {
            const int64_t at = base + int64_t(get32(e + 8, order));
            if (at < 0 || at > int64_t(length) || int64_t(length) - at < int64_t(valueLength))
              continue;
            valuePos = static_cast<DWORD>(at);
          }

          if (isDirectoryPointer(id)) {
            bool descend = false;
            Frame sub{0, 0, 0, current.base, order, current.entryBased};
            if (id == kMakerNote) {
              MakerNoteLayout note =
                  identifyMakerNote(dib, data + valuePos, valueLength, order);
              // The note's directory counts from the note itself, starts inside it, and
              // must fit in the data whole, or the note stays an ordinary tag.
              uint64_t dir = uint64_t(valuePos) + note.offset;
              bool noteOrder = note.bigEndian < 0 ? order : note.bigEndian != 0;
              if (note.table && uint64_t(note.offset) + 2 <= valueLength && dir + 2 <= length &&
                  (!note.ownBase || note.base < valueLength) &&
                  dir + 2 + uint64_t(get16(data + dir, noteOrder)) * kEntrySize <= length) {
                int64_t noteBase = note.ownBase ? int64_t(valuePos) + note.base : current.base;
                // Notes on the outer base may have been moved since they were written.
                const bool resolved =
                    note.ownBase || note.entryBased ||
                    resolveNoteBase(data, length, valuePos, valueLength, DWORD(dir), noteOrder,
                                    note.table, &noteBase);
                if (resolved) {
                  sub = {static_cast<DWORD>(dir), 0,        note.table,
                         noteBase,                noteOrder, note.entryBased};
                  descend = true;
                } else if (extras && extras->warning.empty()) {
                  extras->warning =
                      "Warning: maker note offsets point outside the note - kept as one "
                      "MakerNote tag";
                }
              }
            } else {
              const int64_t at = base + int64_t(get32(data + valuePos, order));
              if (at >= 0 && at < int64_t(length)) {
                sub.dir = static_cast<DWORD>(at);
                sub.table = tableOfPointer(id);
                descend = true;
              }
            }
            if (descend) {
              stack.push_back(
                  {current.dir, i + 1, current.table, current.base, order, current.entryBased});
              stack.push_back(sub);
              break;
            }
          }

          if (valueBytes < valueLength) {
            units = 0;
            break;
          }
          valueBytes -= valueLength;
          if (canonArrayOf(current.table, id)) {
            uint64_t elements = valueLength / 2;
            units = units > elements ? units - elements : 0;
          }
          Kestrix_SetTagID(tag.get(), id);
          Kestrix_SetTagType(tag.get(), type);
          Kestrix_SetTagCount(tag.get(), count);
          Kestrix_SetTagLength(tag.get(), valueLength);
          storeExifTag(dib, tag.get(), data + valuePos, order, current.table);
        }
      }
      if (stack.empty()) break;
      current = stack.back();
      stack.pop_back();
    }
    return readThumbnail(data, ifd0, length, be, extras);
  }
  KX_CATCH_ALL(FALSE)
}

namespace {

// What a maker-note rule looks at: the note's bytes and the camera's Make and Model.
struct NoteContext {
  Bytes note;
  Bytes make;
  Bytes model;
};

// Version 2 embeds a TIFF header at byte 10: the note's own byte order, and the base of
// its directory and value offsets. Without a valid header nothing resolves.
MakerNoteLayout nikonLayout(const NoteContext &c) {
  const BYTE *note = c.note.data;
  // Byte 6 is the note's version: 1 and 2 are the two layouts with a header.
  if (c.note.length > 6 && note[6] == 1) return {TABLE_MN_NIKON1, 8};
  if (c.note.length <= 6 || note[6] != 2 || c.note.length < 18) return {0, 0};
  const BYTE *tiff = note + 10;
  bool own;
  if (std::memcmp(tiff, "II\x2A\0", 4) == 0) {
    own = false;
  } else if (std::memcmp(tiff, "MM\0\x2A", 4) == 0) {
    own = true;
  } else {
    return {0, 0};
  }
  DWORD ifd = get32(tiff + 4, own);
  if (ifd > c.note.length - 10) return {0, 0};
  return {TABLE_MN_NIKON3, 10 + ifd, true, 10, own ? 1 : 0};
}

// Always little-endian whatever the block's order, with the directory offset at bytes 8
// to 11 and every value offset counted from the start of the note.
MakerNoteLayout fujifilmLayout(const NoteContext &c) {
  if (c.note.length < 12) return {0, 0};
  return {TABLE_MN_FUJIFILM, kxio::getLE32(c.note.data + 8), true, 0, 0};
}

// Bytes 4 and 5 may name the note's own byte order; offsets stay on the TIFF data.
MakerNoteLayout pentaxLayout(const NoteContext &c) {
  int own = beginsWith(c.note, "AOC\0MM") ? 1 : beginsWith(c.note, "AOC\0II") ? 0 : -1;
  return {TABLE_MN_PENTAX, 6, false, 0, own};
}

MakerNoteLayout sigmaLayout(const NoteContext &c) {
  return {beginsWith(c.model, "SIGMA SD1\0") ? TABLE_MN_SIGMA_SD1 : TABLE_MN_SIGMA, 10};
}

// One maker-note signature: the note's leading bytes (exact), the make's leading
// characters (any case), or both; the first row that matches decides.
struct NoteRule {
  const char *note;  // null: any note
  size_t noteLength;
  const char *make;  // null: any make; else the make must be present
  MakerNoteLayout layout;
  MakerNoteLayout (*resolve)(const NoteContext &);  // null: layout as given
};

#define KX_NOTE(text) text, sizeof(text) - 1
const NoteRule kNoteRules[] = {
    {KX_NOTE("OLYMP\0\x01"), nullptr, {TABLE_MN_OLYMPUS, 8}, nullptr},
    {KX_NOTE("OLYMP\0\x02"), nullptr, {TABLE_MN_OLYMPUS, 8}, nullptr},
    {KX_NOTE("EPSON"), nullptr, {TABLE_MN_OLYMPUS, 8}, nullptr},
    {KX_NOTE("AGFA"), nullptr, {TABLE_MN_OLYMPUS, 8}, nullptr},
    {KX_NOTE("OLYMPUS\0II\x03\0"), nullptr, {0, 0}, nullptr},
    {KX_NOTE("Nikon"), nullptr, {0, 0}, nikonLayout},
    {nullptr, 0, "NIKON", {TABLE_MN_NIKON2, 0}, nullptr},
    {nullptr, 0, "Canon", {TABLE_MN_CANON, 0}, nullptr},
    {KX_NOTE("QVC\0\0\0"), "Casio", {TABLE_MN_CASIO2, 6}, nullptr},
    {nullptr, 0, "Casio", {TABLE_MN_CASIO1, 0}, nullptr},
    {KX_NOTE("FUJIFILM"), nullptr, {0, 0}, fujifilmLayout},
    {nullptr, 0, "Fujifilm", {0, 0}, fujifilmLayout},
    // Each value offset counts from its own entry.
    {KX_NOTE("KYOCERA            \0\0\0"), nullptr, {TABLE_MN_KYOCERA, 22, false, 0, -1, true},
     nullptr},
    {nullptr, 0, "Minolta", {TABLE_MN_MINOLTA, 0}, nullptr},
    {nullptr, 0, "KONICA MINOLTA", {TABLE_MN_MINOLTA, 0}, nullptr},
    {KX_NOTE("Panasonic\0\0\0"), nullptr, {TABLE_MN_PANASONIC, 12}, nullptr},
    {nullptr, 0, "LEICA", {0, 0}, nullptr},
    {KX_NOTE("AOC\0"), "Pentax", {0, 0}, pentaxLayout},
    {KX_NOTE("AOC\0"), "Asahi", {0, 0}, pentaxLayout},
    {nullptr, 0, "Pentax", {TABLE_MN_ASAHI, 0}, nullptr},
    {nullptr, 0, "Asahi", {TABLE_MN_ASAHI, 0}, nullptr},
    {KX_NOTE("SONY CAM \0\0\0"), nullptr, {TABLE_MN_SONY, 12}, nullptr},
    {KX_NOTE("SONY DSC \0\0\0"), nullptr, {TABLE_MN_SONY, 12}, nullptr},
    {KX_NOTE("SIGMA\0\0\0"), nullptr, {0, 0}, sigmaLayout},
    {KX_NOTE("FOVEON\0\0"), nullptr, {0, 0}, sigmaLayout},
};
#undef KX_NOTE

bool beginsWithBytes(const Bytes &b, const char *prefix, size_t n) {
  return b.data && b.length >= n && std::memcmp(b.data, prefix, n) == 0;
}

bool beginsWithText(const Bytes &b, const char *prefix) {
  const size_t n = std::strlen(prefix);
  if (!b.data || b.length < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(b.data[i]) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

}  // namespace

// The block's order is not needed: every layout either follows it or names its own.
MakerNoteLayout identifyMakerNote(KXBITMAP *dib, const BYTE *note, DWORD noteLength, bool) {
  NoteContext c{{note, note ? noteLength : 0}, {nullptr, 0}, {nullptr, 0}};
  if (dib) {
    c.make = textOf(dib, "Make");
    c.model = textOf(dib, "Model");
  }
  for (const NoteRule &rule : kNoteRules) {
    if (rule.note && !beginsWithBytes(c.note, rule.note, rule.noteLength)) continue;
    if (rule.make && !beginsWithText(c.make, rule.make)) continue;
    return rule.resolve ? rule.resolve(c) : rule.layout;
  }
  return {0, 0};
}

bool setExifOrientation(BYTE *block, size_t length, WORD value) {
  if (!block || length < kExifHeaderSize + kTiffHeaderSize ||
      std::memcmp(block, "Exif\0\0", kExifHeaderSize) != 0)
    return false;
  BYTE *tiff = block + kExifHeaderSize;
  const bool be = tiff[0] == 'M';
  if (std::memcmp(tiff, be ? "MM\0\x2A" : "II\x2A\0", 4) != 0) return false;
  const DWORD tiffLength = static_cast<DWORD>(
      length - kExifHeaderSize > 0xFFFFFFFFu ? 0xFFFFFFFFu : length - kExifHeaderSize);
  const DWORD ifd0 = get32(tiff + 4, be);
  const DWORD n = entryCount(tiff, tiffLength, ifd0, be);
  for (DWORD i = 0; i < n; ++i) {
    BYTE *e = tiff + ifd0 + 2 + i * kEntrySize;
    if (get16(e, be) != tagid::kOrientation) continue;
    if (get16(e + 2, be) != KXDT_SHORT || get32(e + 4, be) < 1) return false;
    if (get32(e + 4, be) > 2) return false;  // the value would lie elsewhere
    kxio::put16(e + 8, value, be);
    return true;
  }
  return false;
}

BOOL storeExifTag(KXBITMAP *dib, KXTAG *tag, const BYTE *value, bool be, int tableId) {
  if (!dib || !tag || !value) return FALSE;
  try {
    const WORD id = Kestrix_GetTagID(tag);
    const WORD type = Kestrix_GetTagType(tag);
    const DWORD count = Kestrix_GetTagCount(tag);
    const DWORD length = Kestrix_GetTagLength(tag);

    // Big-endian blocks into the library's little-endian order, element by element;
    // FLOAT and DOUBLE need the swap as much as the integers do.
    std::vector<BYTE> host(size_t(length) + 1, 0);
    const unsigned width = be ? swapWidth(type) : 1;
    const DWORD whole = length / width * width;
    for (DWORD at = 0; at < whole; at += width) {
      for (unsigned b = 0; b < width; ++b) host[at + b] = value[at + width - 1 - b];
    }
    std::memcpy(host.data() + whole, value + whole, length - whole);

    if (const CanonArray *array = canonArrayOf(tableId, id)) {
      storeCanonElements(dib, *array, host.data(), count, length);
      return TRUE;
    }
    return storeNamed(dib, tableId, id, type, count, length, host.data()) ? TRUE : FALSE;
  }
  KX_CATCH_ALL(FALSE)
}
