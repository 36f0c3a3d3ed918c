// The tag library: registration and lookup over the static tables.
#include "metadata/TagLib.h"
#include "metadata/TagTables.h"

#include <cstdio>
#include <cstring>
#include <map>

// Indexes the static tag tables by table id and tag id, and answers name, description and
// reverse-name queries from that index. The constructor fills it once from tagTableRows, and the
// maps hold pointers to those rows, not copies, so a registered array must outlive the library.
// Queries by id go through lookupRow, while idOfFieldName scans one table by name.
struct TagLibrary::Impl {
  std::map<int, std::map<WORD, const TagRow *>> tables;
};

TagLibrary::TagLibrary() : impl_(new Impl) {
  for (int id = TABLE_MAIN_IFD; id <= TABLE_ANIMATION; ++id) registerTable(id, tagTableRows(id));
}

TagLibrary::~TagLibrary() { delete impl_; }

TagLibrary &TagLibrary::shared() {
  static TagLibrary library;  // thread-safe one-time initialisation
  return library;
}

bool TagLibrary::registerTable(int tableId, const TagRow *rows) {
  // The first registration of an id stands: a repeated id or a null array is refused and changes
  // nothing.
  if (!rows || impl_->tables.count(tableId)) return false;
  std::map<WORD, const TagRow *> &byId = impl_->tables[tableId];
  // Should an id occur twice in the array, the later row replaces the earlier.
  for (const TagRow *r = rows; r->fieldName; ++r) byId[r->id] = r;
  return true;
}

const TagRow *TagLibrary::lookupRow(int tableId, WORD id) const {
  auto t = impl_->tables.find(tableId);
  if (t == impl_->tables.end()) return nullptr;
  auto r = t->second.find(id);
  return r == t->second.end() ? nullptr : r->second;
}

const char *TagLibrary::fieldNameOf(int tableId, WORD id, char *buffer) const {
  if (const TagRow *r = lookupRow(tableId, id)) return r->fieldName;
  if (!buffer) return nullptr;
  std::snprintf(buffer, 16, "Tag 0x%04X", static_cast<unsigned>(id));
  return buffer;
}

const char *TagLibrary::descriptionOf(int tableId, WORD id) const {
  const TagRow *r = lookupRow(tableId, id);
  return r ? r->description : nullptr;
}

int TagLibrary::idOfFieldName(int tableId, const char *name) const {
  auto t = impl_->tables.find(tableId);
  if (t == impl_->tables.end() || !name) return -1;
  // The comparison is case-sensitive and runs in ascending id order, so the lowest id wins a
  // shared name.
  for (const auto &entry : t->second) {
    if (std::strcmp(entry.second->fieldName, name) == 0) return entry.first;
  }
  return -1;
}

KESTRIX_MDMODEL TagLibrary::modelOfTable(int tableId) {
  switch (tableId) {
    case TABLE_MAIN_IFD: return KXMD_EXIF_MAIN;
    case TABLE_EXIF_IFD: return KXMD_EXIF_EXIF;
    case TABLE_GPS_IFD: return KXMD_EXIF_GPS;
    case TABLE_INTEROP_IFD: return KXMD_EXIF_INTEROP;
    case TABLE_IPTC: return KXMD_IPTC;
    case TABLE_GEOTIFF: return KXMD_GEOTIFF;
    case TABLE_ANIMATION: return KXMD_ANIMATION;
    default:
      // Relies on the maker note ids being contiguous, 5 to 20.
      return (tableId >= TABLE_MN_CANON && tableId <= TABLE_MN_SIGMA) ? KXMD_EXIF_MAKERNOTE
                                                                       : KXMD_NODATA;
  }
}
