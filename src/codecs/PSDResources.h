// The Photoshop image-resource walk, shared with the TIFF codec, which finds
// thumbnails in the resources a TIFF tag carries.
#pragma once

#include "Kestrix.h"
#include "core/Bitmap.h"

#include <cstddef>

// The thumbnail of an image-resource block (no length field), or null.
BitmapPtr psdResourceThumbnail(const BYTE *data, size_t length);
