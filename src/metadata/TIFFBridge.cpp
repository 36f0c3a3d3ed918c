// TIFF metadata bridge: libtiff directory fields to and from KXMD_EXIF_MAIN,
// KXMD_EXIF_EXIF and KXMD_GEOTIFF tags.
#include "metadata/TIFFBridge.h"

#if KX_HAVE_TIFF
#include "metadata/MetadataStore.h"
#include "metadata/TagLib.h"
#include "metadata/TagTables.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Moves tags between a libtiff directory and the bitmap's metadata store. Reading asks libtiff how
// it hands out each field, gathers the value into slots and stores it under the key the tag tables
// give; writing looks up the field again and passes the stored value in the form libtiff expects.
// Fields that do not fit are passed over without an error, and the readers stop only when the
// store refuses a tag. The GeoTIFF fields below are not standard ones, so registerGeoTiffFields
// must run before a file is opened for them to be known.
const TIFFFieldInfo kGeoFields[] = {
    {33550, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char *>("GeoPixelScale")},
    {33920, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
     const_cast<char *>("Intergraph TransformationMatrix")},
    {34264, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char *>("GeoTransformationMatrix")},
    {33922, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char *>("GeoTiePoints")},
    {34735, -1, -1, TIFF_SHORT, FIELD_CUSTOM, 1, 1, const_cast<char *>("GeoKeyDirectory")},
    {34736, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char *>("GeoDoubleParams")},
    {34737, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char *>("GeoASCIIParams")},
    {34263, 1, 1, TIFF_LONG, FIELD_CUSTOM, 1, 1, const_cast<char *>("JPL Carto IFD offset")},
};

// The extender installed before ours, or null; geoTiffExtender passes the call on to it.
TIFFExtendProc s_previousExtender = nullptr;

// libtiff calls this for each TIFF it sets up. Calling the previous extender keeps the fields
// other code registered.
void geoTiffExtender(TIFF *tif) {
  TIFFMergeFieldInfo(tif, kGeoFields, sizeof(kGeoFields) / sizeof(kGeoFields[0]));
  if (s_previousExtender) s_previousExtender(tif);
}

// Written by the codec itself, or meaningless in another file.
bool isSkippedOnWrite(uint32_t tag) {
  static const uint32_t kSkipped[] = {
      254, 256, 257, 258, 259, 262, 266, 273, 274, 277, 278, 279, 282, 283, 284, 288, 289, 292,
      296, 297, 317, 320, 322, 323, 324, 325, 330, 339, 513, 514, 529, 530, 532, 700, 33723,
      34377, 34665, 34675, 34853, 40965};
  return std::find(std::begin(kSkipped), std::end(kSkipped), tag) != std::end(kSkipped);
}

// Up to four outputs of one TIFFGetField call; the largest standard field
// (ColorMap, TransferFunction) hands out three pointers.
union Slot {
  uint64_t u64;
  uint32_t u32;
  uint16_t u16;
  double d;
  float f;
  void *p;
  // libtiff writes a value at the slot's first byte whatever its width, so storeValues can read it
  // from here with the element size alone, in either byte order.
  unsigned char bytes[16];
};

bool isRational(TIFFDataType t) { return t == TIFF_RATIONAL || t == TIFF_SRATIONAL; }

// One element of `size` bytes at p, as a float (rational fields only).
float elementAsFloat(const unsigned char *p, int size) {
  if (size == 8) {
    double d;
    std::memcpy(&d, p, 8);
    return static_cast<float>(d);
  }
  float f;
  std::memcpy(&f, p, 4);
  return f;
}

// False only when the store refused the tag. A field with no data or an unsuitable layout answers
// true, so that the caller's walk goes on.
bool storeValues(KXBITMAP *dib, int tableId, uint32_t tag, const char *key, TIFFDataType type,
                 const unsigned char *data, uint32_t count, int elementSize) {
  KESTRIX_MDMODEL model = TagLibrary::modelOfTable(tableId);
  const char *description = TagLibrary::shared().descriptionOf(tableId, static_cast<WORD>(tag));
  if (count == 0 || !data) return true;
  if (isRational(type)) {
    // libtiff hands out rationals as floats or doubles, while the tag holds pairs of 32-bit
    // integers; each element therefore becomes 8 bytes, numerator first.
    if (elementSize != 4 && elementSize != 8) return true;
    std::vector<int32_t> pairs(size_t(count) * 2);
    for (uint32_t i = 0; i < count; ++i) {
      auto r = floatToRational(elementAsFloat(data + size_t(i) * elementSize, elementSize));
      pairs[2 * i] = r.first;
      pairs[2 * i + 1] = r.second;
    }
    return storeMetadataTag(dib, model, key, static_cast<WORD>(tag), static_cast<WORD>(type),
                            count, count * 8, pairs.data(), description);
  }
  unsigned size = tagTypeSize(static_cast<WORD>(type));
  // Arrays libtiff keeps in another width (64-bit offsets, colour maps) are not tags.
  if (size == 0 || static_cast<int>(size) != elementSize) return true;
  // Keeps the 32-bit length passed below from wrapping.
  if (uint64_t(count) * size > UINT32_MAX) return true;
  return storeMetadataTag(dib, model, key, static_cast<WORD>(tag), static_cast<WORD>(type), count,
                          count * size, data, description);
}

bool storeText(KXBITMAP *dib, int tableId, uint32_t tag, const char *key, const char *text) {
  if (!text) return true;
  // The closing NUL is counted: "abc" is stored with count and length 4. The writers below insist
  // on that last NUL.
  size_t n = std::strlen(text) + 1;
  if (n > UINT32_MAX) return true;
  return storeMetadataTag(dib, TagLibrary::modelOfTable(tableId), key, static_cast<WORD>(tag),
                          KXDT_ASCII, static_cast<DWORD>(n), static_cast<DWORD>(n), text,
                          TagLibrary::shared().descriptionOf(tableId, static_cast<WORD>(tag)));
}

// The pairs libtiff hands out as two separate values.
bool isPairField(uint32_t tag) { return tag == 297 || tag == 321 || tag == 336 || tag == 530; }

// The field's description decides what TIFFGetField writes into the slots: a count and a pointer,
// a text pointer, two separate values, a pointer to a fixed array, or the value itself. Reading
// the slots in the wrong form would take a number for an address, so the order of the cases
// matters.
bool readTiffTag(TIFF *tif, int tableId, KXBITMAP *dib, uint32_t tag) {
  // 34665 is only the file offset of the Exif directory, and numbers above 0xFFFF are libtiff's
  // own pseudo-tags, never present in a file.
  if (tag == 34665 || tag == 301 || tag > 0xFFFF) return true;
  const TagRow *row = TagLibrary::shared().lookupRow(tableId, static_cast<WORD>(tag));
  if (!row) return true;
  const TIFFField *field = TIFFFindField(tif, tag, TIFF_ANY);
  if (!field) return true;
  TIFFDataType type = TIFFFieldDataType(field);
  int elementSize = TIFFFieldSetGetSize(field);
  int readCount = TIFFFieldReadCount(field);
  Slot s[4] = {};
  if (TIFFFieldPassCount(field)) {
    if (TIFFGetField(tif, tag, &s[0], &s[1], &s[2], &s[3]) != 1) return true;
    // The count is 16 or 32 bits wide depending on the field; reading the other member would give
    // a wrong number on a big-endian machine.
    uint32_t count = TIFFFieldSetGetCountSize(field) == 4 ? s[0].u32 : s[0].u16;
    if (type == TIFF_ASCII) {
      // Bounded by the count, as the bytes need not end in a NUL. storeText then cuts at the first
      // NUL, if there is one, and adds its own.
      std::string text(static_cast<const char *>(s[1].p), count);
      return storeText(dib, tableId, tag, row->fieldName, text.c_str());
    }
    return storeValues(dib, tableId, tag, row->fieldName, type,
                       static_cast<const unsigned char *>(s[1].p), count, elementSize);
  }
  if (TIFFGetField(tif, tag, &s[0], &s[1], &s[2], &s[3]) != 1) return true;
  if (type == TIFF_ASCII) {
    return storeText(dib, tableId, tag, row->fieldName, static_cast<const char *>(s[0].p));
  }
  if (isPairField(tag)) {
    // The element size covers both values. With 4, half is 2: the first value fills bytes 0 and 1,
    // the second bytes 2 and 3, and they are stored as one tag with count 2.
    int half = elementSize / 2;
    unsigned char both[16];
    std::memcpy(both, s[0].bytes, half);
    std::memcpy(both + half, s[1].bytes, half);
    return storeValues(dib, tableId, tag, row->fieldName, type, both, 2, half);
  }
  // A fixed-size array: the first slot holds its address, and the count comes from the field's
  // description.
  if (readCount >= 2) {
    return storeValues(dib, tableId, tag, row->fieldName, type,
                       static_cast<const unsigned char *>(s[0].p), readCount, elementSize);
  }
  if (elementSize > 8) return true;
  // A single value lies in the slot itself, so its bytes are passed and not a pointer read from
  // it.
  return storeValues(dib, tableId, tag, row->fieldName, type, s[0].bytes, 1, elementSize);
}

}  // namespace

void registerGeoTiffFields() {
  static std::once_flag once;
  // Must happen only once: a second call would get geoTiffExtender back as the previous extender,
  // which would then call itself without end.
  std::call_once(once, [] { s_previousExtender = TIFFSetTagExtender(geoTiffExtender); });
}

// Whole numbers in range become value/1 and non-finite ones 0/1. Others are expanded into a
// continued fraction of at most four terms: 2.5 gives the terms 2 and 2, which fold back to 5/2.
std::pair<int32_t, int32_t> floatToRational(float value) {
  if (std::isfinite(value) && value >= -2147483648.0f && value < 2147483648.0f &&
      value == std::trunc(value)) {
    return {static_cast<int32_t>(value), 1};
  }
  if (!std::isfinite(value)) return {0, 1};
  float x = std::fabs(value);
  // Zero has already returned as a whole number. The work is done on the magnitude, and the sign
  // goes to the numerator only.
  int32_t sign = value > 0 ? 1 : -1;
  // Magnitudes that do not fit 32 bits are clamped to the largest numerator.
  if (x >= 2147483648.0f) return {sign * INT32_MAX, 1};
  int32_t terms[4];
  int n = 0;
  terms[n++] = static_cast<int32_t>(std::floor(x));
  float f = x - std::floor(x);
  while (f != 0.0f && n < 4) {
    float r = 1.0f / f;
    // The next term would not fit an int32_t, so the tiny remainder is dropped: 1e-10 has the
    // single term 0 and ends as 0/1.
    if (!(r < 2147483648.0f)) break;
    float t = std::floor(r);
    terms[n++] = static_cast<int32_t>(t);
    f = r - t;
  }
  // Folds from the last term back: term + 1/(num/den) is (term * num + den)/num, so the old
  // numerator becomes the denominator. 64 bits hold the intermediate products.
  int64_t num = terms[n - 1], den = 1;
  for (int i = n - 2; i >= 0; --i) {
    int64_t next = int64_t(terms[i]) * num + den;
    den = num;
    num = next;
  }
  // A huge term (a value just above an integer) can push the fraction past 32 bits.
  while (num > INT32_MAX || den > INT32_MAX) {
    num >>= 1;
    den >>= 1;
  }
  if (den == 0) den = 1;
  return {static_cast<int32_t>(sign * num), static_cast<int32_t>(den)};
}

bool readTiffDirectoryTags(TIFF *tif, int tableId, KXBITMAP *dib) {
  if (!tif || !dib) return false;
  // libtiff lists only the custom fields here; the standard ones are kept apart and have to be
  // asked for by number, which the second pass does for the main directory. A field met in both
  // passes is stored again under the same key, replacing the first copy.
  int custom = TIFFGetTagListCount(tif);
  for (int i = 0; i < custom; ++i) {
    if (!readTiffTag(tif, tableId, dib, TIFFGetTagListEntry(tif, i))) return false;
  }
  if (tableId != TABLE_MAIN_IFD) return true;
  // Standard fields: every row of the table, ascending like libtiff's field list.
  std::vector<WORD> ids;
  for (const TagRow *r = tagTableRows(TABLE_MAIN_IFD); r && r->fieldName; ++r) ids.push_back(r->id);
  std::sort(ids.begin(), ids.end());
  for (WORD id : ids) {
    // Rows the file has no value for are passed over inside readTiffTag.
    if (!readTiffTag(tif, tableId, dib, id)) return false;
  }
  return true;
}

void readGeoTiffTags(TIFF *tif, KXBITMAP *dib) {
  for (const TIFFFieldInfo &g : kGeoFields) {
    const TIFFField *field = TIFFFindField(tif, g.field_tag, TIFF_ANY);
    if (!field) continue;
    const char *key = TagLibrary::shared().fieldNameOf(TABLE_GEOTIFF, static_cast<WORD>(g.field_tag),
                                                       nullptr);
    if (!key) continue;
    Slot s[4] = {};
    if (TIFFGetField(tif, g.field_tag, &s[0], &s[1], &s[2], &s[3]) != 1) continue;
    bool ok;
    // GeoASCIIParams is the one field registered without a count, so its text pointer is in the
    // first slot. The others hand out the count first and the pointer second.
    if (g.field_type == TIFF_ASCII) {
      ok = storeText(dib, TABLE_GEOTIFF, g.field_tag, key, static_cast<const char *>(s[0].p));
    } else {
      uint32_t count = TIFFFieldSetGetCountSize(field) == 4 ? s[0].u32 : s[0].u16;
      ok = storeValues(dib, TABLE_GEOTIFF, g.field_tag, key, g.field_type,
                       static_cast<const unsigned char *>(s[1].p), count,
                       TIFFFieldSetGetSize(field));
    }
    // Stops at the first refusal; the tags stored until then stay.
    if (!ok) return;
  }
}

void writeGeoTiffTags(TIFF *tif, KXBITMAP *dib) {
  if (Kestrix_GetMetadataCount(KXMD_GEOTIFF, dib) == 0) return;
  for (const TIFFFieldInfo &g : kGeoFields) {
    const char *key = TagLibrary::shared().fieldNameOf(TABLE_GEOTIFF, static_cast<WORD>(g.field_tag),
                                                       nullptr);
    KXTAG *tag = nullptr;
    if (!key || !Kestrix_GetMetadata(KXMD_GEOTIFF, dib, key, &tag) || !tag) continue;
    const void *value = Kestrix_GetTagValue(tag);
    DWORD count = Kestrix_GetTagCount(tag), length = Kestrix_GetTagLength(tag);
    // The type must be the registered one, since libtiff reads the memory as that type and nothing
    // is converted.
    if (!value || count == 0 || Kestrix_GetTagType(tag) != g.field_type) continue;
    if (g.field_type == TIFF_ASCII) {
      const char *text = static_cast<const char *>(value);
      // libtiff takes the text up to its NUL, so a value without one at its end would be read past
      // its length.
      if (length == 0 || text[length - 1] != '\0') continue;
      TIFFSetField(tif, g.field_tag, text);
    } else {
      if (uint64_t(count) * tagTypeSize(static_cast<WORD>(g.field_type)) != length) continue;
      // These fields take a 16-bit count, passed as an int through the variable arguments.
      if (count > 0xFFFF) continue;
      TIFFSetField(tif, g.field_tag, static_cast<int>(count), value);
    }
  }
}

// False when the table is not the main directory or the bitmap has no such tags; true otherwise,
// also when single tags were passed over.
bool writeExifMainToTiff(TIFF *tif, int tableId, KXBITMAP *dib) {
  if (tableId != TABLE_MAIN_IFD || Kestrix_GetMetadataCount(KXMD_EXIF_MAIN, dib) == 0) return false;
  KXTAG *tag = nullptr;
  KXMETADATAFIND *find = Kestrix_FindFirstMetadata(KXMD_EXIF_MAIN, dib, &tag);
  if (!find) return true;
  do {
    const char *key = Kestrix_GetTagKey(tag);
    // The key decides the field number; the stored id serves only when the table does not know the
    // key. A continue below still reaches the loop's condition, which fetches the next tag.
    int id = key ? TagLibrary::shared().idOfFieldName(TABLE_MAIN_IFD, key) : -1;
    if (id < 0) id = Kestrix_GetTagID(tag);
    uint32_t t = static_cast<uint32_t>(id);
    if (isSkippedOnWrite(t)) continue;
    const TIFFField *field = TIFFFindField(tif, t, TIFF_ANY);
    if (!field) continue;
    TIFFDataType type = TIFFFieldDataType(field);
    const void *value = Kestrix_GetTagValue(tag);
    DWORD count = Kestrix_GetTagCount(tag), length = Kestrix_GetTagLength(tag);
    if (!value || count == 0 || Kestrix_GetTagType(tag) != type) continue;
    // A page name already set on the directory wins over the tag's.
    if (t == 285) {
      char *name = nullptr;
      if (TIFFGetField(tif, 285, &name) == 1 && name) continue;
    }
    if (type == TIFF_ASCII) {
      if (length == 0 || static_cast<const char *>(value)[length - 1] != '\0') continue;
      TIFFSetField(tif, t, static_cast<const char *>(value));
      continue;
    }
    int size = TIFFFieldSetGetSize(field);
    unsigned typeSize = tagTypeSize(static_cast<WORD>(type));
    // libtiff's element in memory must be as wide as the tag's. A rational that libtiff takes as a
    // 4-byte float is passed over, because the tag holds 8-byte pairs.
    if (size != static_cast<int>(typeSize) || uint64_t(count) * typeSize != length) continue;
    if (TIFFFieldPassCount(field)) {
      if (TIFFFieldSetGetCountSize(field) == 2 && count > 0xFFFF) continue;
      // The count argument must have the width the field expects, as variable arguments are not
      // converted.
      if (TIFFFieldSetGetCountSize(field) == 4) {
        TIFFSetField(tif, t, static_cast<uint32_t>(count), value);
      } else {
        TIFFSetField(tif, t, static_cast<int>(count), value);
      }
      continue;
    }
    int readCount = TIFFFieldWriteCount(field);
    if (readCount >= 2) {
      // libtiff is given no count here and reads the fixed number of elements, so the tag must
      // hold exactly that many.
      if (count != static_cast<DWORD>(readCount)) continue;
      TIFFSetField(tif, t, value);
      continue;
    }
    if (count != 1) continue;
    // One value, passed the way varargs promote it.
    switch (type) {
      case TIFF_BYTE: case TIFF_UNDEFINED: TIFFSetField(tif, t, int(*static_cast<const uint8_t *>(value))); break;
      case TIFF_SBYTE: TIFFSetField(tif, t, int(*static_cast<const int8_t *>(value))); break;
      case TIFF_SHORT: TIFFSetField(tif, t, int(*static_cast<const uint16_t *>(value))); break;
      case TIFF_SSHORT: TIFFSetField(tif, t, int(*static_cast<const int16_t *>(value))); break;
      case TIFF_LONG: TIFFSetField(tif, t, *static_cast<const uint32_t *>(value)); break;
      case TIFF_SLONG: TIFFSetField(tif, t, *static_cast<const int32_t *>(value)); break;
      case TIFF_FLOAT: TIFFSetField(tif, t, double(*static_cast<const float *>(value))); break;
      case TIFF_DOUBLE: TIFFSetField(tif, t, *static_cast<const double *>(value)); break;
      default: break;
    }
  } while (Kestrix_FindNextMetadata(find, &tag));
  Kestrix_FindCloseMetadata(find);
  return true;
}

#endif  // KX_HAVE_TIFF
