// Tables of known tags: field names and descriptions by table and id.
#pragma once

#include "Kestrix.h"

struct TagRow {
  WORD id;
  const char *fieldName;    // never null, except in the terminating row
  const char *description;  // may be null
};

enum TagTableId {
  TABLE_MAIN_IFD = 1,
  TABLE_EXIF_IFD = 2,
  TABLE_GPS_IFD = 3,
  TABLE_INTEROP_IFD = 4,
  TABLE_MN_CANON = 5,
  TABLE_MN_CASIO1 = 6,
  TABLE_MN_CASIO2 = 7,
  TABLE_MN_FUJIFILM = 8,
  TABLE_MN_KYOCERA = 9,
  TABLE_MN_MINOLTA = 10,
  TABLE_MN_NIKON1 = 11,
  TABLE_MN_NIKON2 = 12,
  TABLE_MN_NIKON3 = 13,
  TABLE_MN_OLYMPUS = 14,
  TABLE_MN_PANASONIC = 15,
  TABLE_MN_ASAHI = 16,
  TABLE_MN_PENTAX = 17,
  TABLE_MN_SONY = 18,
  TABLE_MN_SIGMA_SD1 = 19,
  TABLE_MN_SIGMA = 20,
  TABLE_IPTC = 21,
  TABLE_GEOTIFF = 22,
  TABLE_ANIMATION = 23
};

class TagLibrary {
 public:
  static TagLibrary &shared();

  bool registerTable(int tableId, const TagRow *rows);
  const TagRow *lookupRow(int tableId, WORD id) const;
  // Without a row: "Tag 0x%04X" into buffer (at least 16 bytes) or null.
  const char *fieldNameOf(int tableId, WORD id, char *buffer) const;
  const char *descriptionOf(int tableId, WORD id) const;
  int idOfFieldName(int tableId, const char *name) const;
  static KESTRIX_MDMODEL modelOfTable(int tableId);

  struct Impl;
  ~TagLibrary();

 private:
  TagLibrary();
  Impl *impl_;
};
