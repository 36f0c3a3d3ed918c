// Exif block reader: TIFF-structured directories into the Exif metadata models.
#pragma once

#include "Kestrix.h"

#include <cstddef>

#include <string>

// What a walk finds besides tags, for the codec that carries the block to act on.
struct ExifExtras {
  // IFD1's JPEG thumbnail, counted from the start of the block; 0 bytes when there is none.
  size_t thumbnailOffset = 0;
  size_t thumbnailLength = 0;
  // Set when part of the block could not be read as it claims (a warning to report).
  std::string warning;
};

// Tags of one Exif block ("Exif" NUL NUL, then TIFF data) into KXMD_EXIF_MAIN, _EXIF,
// _GPS, _INTEROP and _MAKERNOTE; IFD1's thumbnail range into extras, when given.
// FALSE for a block without the Exif and TIFF headers; otherwise the result of the walk.
// Nothing outside the block is read and nothing is reported.
BOOL readExifBlock(KXBITMAP *dib, const BYTE *block, size_t length,
                   ExifExtras *extras = nullptr);

// Rewrites IFD0's Orientation of a block in place (a SHORT held in its entry); false when
// the block has none to rewrite.
bool setExifOrientation(BYTE *block, size_t length, WORD value);

// Thumbnail decodes running on this thread, by every route (Exif IFD1, JFXX, through the
// registry or not): while one runs, a thumbnail's own thumbnails are not decoded, so
// nested thumbnails cannot recurse without end.
class ThumbnailLoadScope {
 public:
  ThumbnailLoadScope() { ++depth(); }
  ~ThumbnailLoadScope() { --depth(); }
  ThumbnailLoadScope(const ThumbnailLoadScope &) = delete;
  ThumbnailLoadScope &operator=(const ThumbnailLoadScope &) = delete;
  static bool active() { return depth() > 0; }

 private:
  static int &depth();
};

// Walks the TIFF data (length bytes, offsets counted from tiffData) from IFD0.
BOOL walkExifDirectories(KXBITMAP *dib, const BYTE *tiffData, DWORD ifd0Offset, DWORD length,
                         bool bigEndian, ExifExtras *extras = nullptr);

// Where a maker note's value offsets count from, and in which byte order it is written.
// Most notes are plain directories inside the outer TIFF data and share its base and order;
// a few carry their own.
struct MakerNoteLayout {
  int table;              // TagTableId of the note's directory; 0 when not recognised
  DWORD offset;           // directory position counted from the start of the note
  bool ownBase = false;   // value offsets count from note + base instead of the TIFF data
  DWORD base = 0;         // from the start of the note, when ownBase
  int bigEndian = -1;     // -1: the block's order; 0 or 1: the note's own
  bool entryBased = false;  // each value offset counts from its own entry's first byte
};

// Recognises a maker note from its leading bytes and the Make and Model already stored;
// bigEndian is the block's order.
MakerNoteLayout identifyMakerNote(KXBITMAP *dib, const BYTE *note, DWORD noteLength,
                                  bool bigEndian);

// Stores one entry whose id, type, count and length are set on tag; value points at the
// length bytes in the block's order. FALSE when the store refused the tag.
BOOL storeExifTag(KXBITMAP *dib, KXTAG *tag, const BYTE *value, bool bigEndian, int tableId);
