// Exif reader: the TIFF-structured directories of an Exif block (IFD0, Exif, GPS,
// interoperability, camera maker notes) into tags, and IFD1's JPEG thumbnail.
// Reads only; every offset and count from the block is checked against its length.
#include "metadata/Exif.h"
#include "core/Bitmap.h"
#include "metadata/MetadataStore.h"
#include "metadata/TagLib.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace {

const WORD TAG_EXIF_IFD = 0x8769;
const WORD TAG_GPS_IFD = 0x8825;
const WORD TAG_INTEROP_IFD = 0xA005;
const WORD TAG_MAKER_NOTE = 0x927C;
const WORD TAG_JPEG_OFFSET = 0x0201;
const WORD TAG_JPEG_LENGTH = 0x0202;

const DWORD kEntrySize = 12;
const DWORD kTiffHeaderSize = 8;
const size_t kExifHeaderSize = 6;

WORD get16(const BYTE *p, bool be) {
  return be ? WORD(p[0] << 8 | p[1]) : WORD(p[1] << 8 | p[0]);
}

DWORD get32(const BYTE *p, bool be) {
  return be ? DWORD(p[0]) << 24 | DWORD(p[1]) << 16 | DWORD(p[2]) << 8 | p[3]
            : DWORD(p[3]) << 24 | DWORD(p[2]) << 16 | DWORD(p[1]) << 8 | p[0];
}

// Entries of the directory at dir that lie wholly inside the data: a count that runs
// past the end is cut at the last whole entry.
DWORD entryCount(const BYTE *data, DWORD length, DWORD dir, bool be) {
  if (dir > length || length - dir < 2) return 0;
  DWORD declared = get16(data + dir, be);
  DWORD fit = (length - dir - 2) / kEntrySize;
  return declared < fit ? declared : fit;
}

bool isDirectoryPointer(WORD id) {
  return id == TAG_EXIF_IFD || id == TAG_GPS_IFD || id == TAG_INTEROP_IFD ||
         id == TAG_MAKER_NOTE;
}

int tableOfPointer(WORD id) {
  switch (id) {
    case TAG_EXIF_IFD: return TABLE_EXIF_IFD;
    case TAG_GPS_IFD: return TABLE_GPS_IFD;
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

template <size_t N>
bool beginsWithNoCase(const Bytes &b, const char (&prefix)[N]) {
  if (!b.data || b.length < N - 1) return false;
  for (size_t i = 0; i + 1 < N; ++i) {
    if (std::tolower(b.data[i]) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

void setKeyAndDescription(KXTAG *tag, int table, WORD id) {
  char buffer[16];
  TagLibrary &lib = TagLibrary::shared();
  Kestrix_SetTagKey(tag, lib.fieldNameOf(table, id, buffer));
  if (const char *description = lib.descriptionOf(table, id)) {
    Kestrix_SetTagDescription(tag, description);
  }
}

void storeCanonElements(KXBITMAP *dib, const CanonArray &array, const BYTE *host, DWORD count,
                        DWORD length) {
  // Only the elements the value really holds, whatever count the entry claims.
  DWORD elements = length / 2 < count ? length / 2 : count;
  for (DWORD i = array.first; i < elements; ++i) {
    TagPtr element(Kestrix_CreateTag());
    if (!element) return;
    WORD id = static_cast<WORD>(array.base + i);
    WORD v;
    std::memcpy(&v, host + 2 * i, 2);
    Kestrix_SetTagID(element.get(), id);
    Kestrix_SetTagType(element.get(), KXDT_SHORT);
    Kestrix_SetTagCount(element.get(), 1);
    Kestrix_SetTagLength(element.get(), 2);
    Kestrix_SetTagValue(element.get(), &v);
    setKeyAndDescription(element.get(), TABLE_MN_CANON, id);
    Kestrix_SetMetadata(KXMD_EXIF_MAKERNOTE, dib, Kestrix_GetTagKey(element.get()),
                        element.get());
  }
}

void loadThumbnail(KXBITMAP *dib, const BYTE *jpeg, DWORD length) {
  // Cameras and editors leave placeholders there: only what starts like a JPEG goes to the
  // decoder, so a placeholder costs the thumbnail without a decoder message.
  if (ThumbnailLoadScope::active() || length < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return;
  ThumbnailLoadScope scope;
  KXMEMORY *stream = Kestrix_OpenMemory(const_cast<BYTE *>(jpeg), length);
  MemoryPtr guard(stream);
  if (stream) {
    BitmapPtr thumbnail(Kestrix_LoadFromMemory(KXF_JPEG, stream, 0));
    if (thumbnail) Kestrix_SetThumbnail(dib, thumbnail.get());
  }
}

// IFD1: the JPEG thumbnail's offset and length.
BOOL readThumbnail(KXBITMAP *dib, const BYTE *data, DWORD ifd0, DWORD length, bool be) {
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
    if (id == TAG_JPEG_OFFSET) offset = get32(e + 8, be);
    if (id == TAG_JPEG_LENGTH) size = get32(e + 8, be);
  }
  // 64-bit sum: offset + size must not wrap past the test.
  if (offset && size && uint64_t(offset) + size <= length) loadThumbnail(dib, data + offset, size);
  return TRUE;
}

// One directory of the walk: value offsets in it count from base (or from each entry), in
// its own byte order (a maker note with its own TIFF header differs from the block in both).
struct Frame {
  DWORD dir;
  DWORD entry;
  int table;
  DWORD base;
  bool be;
  bool entryBased;
};

}  // namespace

int &ThumbnailLoadScope::depth() {
  thread_local int depth = 0;
  return depth;
}

BOOL readExifBlock(KXBITMAP *dib, const BYTE *block, size_t length) {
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
  return walkExifDirectories(dib, tiff, ifd0, tiffLength, be);
}

BOOL walkExifDirectories(KXBITMAP *dib, const BYTE *data, DWORD ifd0, DWORD length, bool be) {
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
          const uint64_t base = current.entryBased ? entryPos : current.base;
          if (valueLength > 4) {
            uint64_t at = base + get32(e + 8, order);
            if (at > length || length - at < valueLength) continue;
            valuePos = static_cast<DWORD>(at);
          }

          if (isDirectoryPointer(id)) {
            bool descend = false;
            Frame sub{0, 0, 0, current.base, order, current.entryBased};
            if (id == TAG_MAKER_NOTE) {
              MakerNoteLayout note =
                  identifyMakerNote(dib, data + valuePos, valueLength, order);
              // The note's directory counts from the note itself, starts inside it, and
              // must fit in the data whole, or the note stays an ordinary tag.
              uint64_t dir = uint64_t(valuePos) + note.offset;
              bool noteOrder = note.bigEndian < 0 ? order : note.bigEndian != 0;
              if (note.table && uint64_t(note.offset) + 2 <= valueLength && dir + 2 <= length &&
                  (!note.ownBase || note.base < valueLength) &&
                  dir + 2 + uint64_t(get16(data + dir, noteOrder)) * kEntrySize <= length) {
                DWORD noteBase = note.ownBase ? valuePos + note.base : current.base;
                sub = {static_cast<DWORD>(dir), 0,        note.table,
                       noteBase,                noteOrder, note.entryBased};
                descend = true;
              }
            } else {
              uint64_t at = base + get32(data + valuePos, order);
              if (at < length) {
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
    return readThumbnail(dib, data, ifd0, length, be);
  }
  KX_CATCH_ALL(FALSE)
}

// The block's order is not needed: every layout either follows it or names its own.
MakerNoteLayout identifyMakerNote(KXBITMAP *dib, const BYTE *note, DWORD noteLength, bool) {
  const Bytes n{note, note ? noteLength : 0};
  const Bytes make = dib ? textOf(dib, "Make") : Bytes{nullptr, 0};
  const bool hasMake = make.data != nullptr;

  if (beginsWith(n, "OLYMP\0\x01") || beginsWith(n, "OLYMP\0\x02") || beginsWith(n, "EPSON") ||
      beginsWith(n, "AGFA")) {
    return {TABLE_MN_OLYMPUS, 8};
  }
  if (beginsWith(n, "OLYMPUS\0II\x03\0")) return {0, 0};
  if (beginsWith(n, "Nikon")) {
    // Byte 6 is the note's version: 1 and 2 are the two layouts with a header.
    if (n.length > 6 && note[6] == 1) return {TABLE_MN_NIKON1, 8};
    if (n.length > 6 && note[6] == 2) {
      // Version 2 embeds a TIFF header at byte 10: the note's own byte order, and the
      // base of its directory and value offsets. Without a valid header nothing resolves.
      if (n.length < 18) return {0, 0};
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
      if (ifd > noteLength - 10) return {0, 0};
      return {TABLE_MN_NIKON3, 10 + ifd, true, 10, own ? 1 : 0};
    }
    return {0, 0};
  }
  if (hasMake && beginsWithNoCase(make, "NIKON")) return {TABLE_MN_NIKON2, 0};
  if (hasMake && beginsWithNoCase(make, "Canon")) return {TABLE_MN_CANON, 0};
  if (hasMake && beginsWithNoCase(make, "Casio")) {
    if (beginsWith(n, "QVC\0\0\0")) return {TABLE_MN_CASIO2, 6};
    return {TABLE_MN_CASIO1, 0};
  }
  if (beginsWith(n, "FUJIFILM") || (hasMake && beginsWithNoCase(make, "Fujifilm"))) {
    // Always little-endian whatever the block's order, with the directory offset at bytes
    // 8 to 11 and every value offset counted from the start of the note.
    if (n.length < 12) return {0, 0};
    return {TABLE_MN_FUJIFILM, get32(note + 8, false), true, 0, 0};
  }
  if (beginsWith(n, "KYOCERA            \0\0\0")) {
    // Each value offset counts from its own entry.
    return {TABLE_MN_KYOCERA, 22, false, 0, -1, true};
  }
  if (hasMake && beginsWithNoCase(make, "Minolta")) return {TABLE_MN_MINOLTA, 0};
  if (beginsWith(n, "Panasonic\0\0\0")) return {TABLE_MN_PANASONIC, 12};
  if (hasMake && beginsWithNoCase(make, "LEICA")) return {0, 0};
  if (hasMake && (beginsWithNoCase(make, "Pentax") || beginsWithNoCase(make, "Asahi"))) {
    if (beginsWith(n, "AOC\0")) {
      // Bytes 4 and 5 may name the note's own byte order; offsets stay on the TIFF data.
      int own = beginsWith(n, "AOC\0MM") ? 1 : beginsWith(n, "AOC\0II") ? 0 : -1;
      return {TABLE_MN_PENTAX, 6, false, 0, own};
    }
    return {TABLE_MN_ASAHI, 0};
  }
  if (beginsWith(n, "SONY CAM \0\0\0") || beginsWith(n, "SONY DSC \0\0\0")) {
    return {TABLE_MN_SONY, 12};
  }
  if (beginsWith(n, "SIGMA\0\0\0") || beginsWith(n, "FOVEON\0\0")) {
    const Bytes model = dib ? textOf(dib, "Model") : Bytes{nullptr, 0};
    return {beginsWith(model, "SIGMA SD1\0") ? TABLE_MN_SIGMA_SD1 : TABLE_MN_SIGMA, 10};
  }
  return {0, 0};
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
    if (!Kestrix_SetTagValue(tag, host.data())) return FALSE;

    if (const CanonArray *array = canonArrayOf(tableId, id)) {
      storeCanonElements(dib, *array, host.data(), count, length);
      return TRUE;
    }
    setKeyAndDescription(tag, tableId, id);
    return Kestrix_SetMetadata(TagLibrary::modelOfTable(tableId), dib, Kestrix_GetTagKey(tag),
                               tag);
  }
  KX_CATCH_ALL(FALSE)
}
