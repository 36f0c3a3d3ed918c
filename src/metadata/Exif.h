// Exif block reader: TIFF-structured directories into the Exif metadata models.
#pragma once

#include "Kestrix.h"

#include <cstddef>

// Tags of one Exif block ("Exif" NUL NUL, then TIFF data) into KXMD_EXIF_MAIN, _EXIF,
// _GPS, _INTEROP and _MAKERNOTE, and IFD1's JPEG thumbnail as the bitmap's thumbnail.
// FALSE for a block without the Exif and TIFF headers; otherwise the result of the walk.
// Nothing outside the block is read and nothing is reported.
BOOL readExifBlock(KXBITMAP *dib, const BYTE *block, size_t length);

// Walks the TIFF data (length bytes, offsets counted from tiffData) from IFD0.
BOOL walkExifDirectories(KXBITMAP *dib, const BYTE *tiffData, DWORD ifd0Offset, DWORD length,
                         bool bigEndian);

struct MakerNoteLayout {
  int table;     // TagTableId of the note's directory; 0 when not recognised
  DWORD offset;  // directory position counted from the start of the note
};

// Recognises a maker note from its leading bytes and the Make and Model already stored.
MakerNoteLayout identifyMakerNote(KXBITMAP *dib, const BYTE *note, DWORD noteLength,
                                  bool bigEndian);

// Stores one entry whose id, type, count and length are set on tag; value points at the
// length bytes in the block's order. FALSE when the store refused the tag.
BOOL storeExifTag(KXBITMAP *dib, KXTAG *tag, const BYTE *value, bool bigEndian, int tableId);
