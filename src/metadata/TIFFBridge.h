// Metadata between an open libtiff directory and a bitmap's store: the Exif
// primary and Exif directories, and the GeoTIFF tags.
#pragma once

#include "Kestrix.h"

#include <cstdint>
#include <utility>

typedef struct tiff TIFF;

// Installs the GeoTIFF field definitions as a tag extender, once per process
// (thread-safe); the extender installed before it still runs.
void registerGeoTiffFields();

// Tags of the current directory that `tableId` (TABLE_MAIN_IFD or
// TABLE_EXIF_IFD) names, into the table's model. False when the store refused one.
bool readTiffDirectoryTags(TIFF *tif, int tableId, KXBITMAP *dib);
void readGeoTiffTags(TIFF *tif, KXBITMAP *dib);

// KXMD_EXIF_MAIN tags libtiff can take as they are, into the directory being
// written. Tags the codec writes itself, offsets and IFD pointers are skipped.
bool writeExifMainToTiff(TIFF *tif, int tableId, KXBITMAP *dib);
// KXMD_GEOTIFF tags whose type and length match their field.
void writeGeoTiffTags(TIFF *tif, KXBITMAP *dib);

// Truncated continued fraction of at most four terms, in single precision.
std::pair<int32_t, int32_t> floatToRational(float value);
