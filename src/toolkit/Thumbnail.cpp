// Thumbnails: fit into a square keeping the aspect ratio, optionally turning
// high-range pixels into a displayable standard bitmap.
#include "Kestrix.h"
#include "core/Bitmap.h"

namespace {

// Both parameters 0: the operator's defaults.
KXBITMAP *toneMapped(KXBITMAP *dib) { return Kestrix_ToneMapping(dib, KXTMO_DRAGO03, 0, 0); }

// Returns a new bitmap and leaves thumb with the caller; null means the type has no conversion
// here or the conversion failed.
KXBITMAP *displayable(KXBITMAP *thumb) {
  switch (Kestrix_GetImageType(thumb)) {
    case KXT_UINT16: return Kestrix_ConvertTo8Bits(thumb);
    case KXT_FLOAT: return Kestrix_ConvertToStandardType(thumb, TRUE);
    case KXT_RGB16: return Kestrix_ConvertTo24Bits(thumb);
    case KXT_RGBA16: return Kestrix_ConvertTo32Bits(thumb);
    case KXT_RGBF: return toneMapped(thumb);
    case KXT_RGBAF: {
      // Tone mapping gets a temporary RGBF copy, which BitmapPtr frees on return.
      BitmapPtr rgbf(Kestrix_ConvertToRGBF(thumb));
      return rgbf ? toneMapped(rgbf.get()) : nullptr;
    }
    default: return nullptr;
  }
}

}  // namespace

extern "C" {

KXBITMAP *Kestrix_MakeThumbnail(KXBITMAP *dib, int max_pixel_size, BOOL convert) {
  if (!Kestrix_HasPixels(dib) || max_pixel_size <= 0) return nullptr;
  try {
    const unsigned width = Kestrix_GetWidth(dib), height = Kestrix_GetHeight(dib);
    const unsigned limit = unsigned(max_pixel_size);
    // Both sides must be strictly below the limit: 100 x 50 with limit 100 still goes through the
    // rescale. A clone keeps its pixel type, whatever convert says.
    if (width < limit && height < limit) return Kestrix_Clone(dib);
    int newWidth, newHeight;
    if (width > height) {
      newWidth = max_pixel_size;
      // Adding 0.5 rounds to nearest: 1000 x 333 with limit 100 gives 33.3, so 33.
      newHeight = int(height * (double(max_pixel_size) / width) + 0.5);
    } else {
      newHeight = max_pixel_size;
      newWidth = int(width * (double(max_pixel_size) / height) + 0.5);
    }
    // A very long image can round to zero: 1000 x 2 with limit 100 gives int(0.7) = 0, raised to
    // 1.
    if (newWidth == 0) newWidth = 1;
    if (newHeight == 0) newHeight = 1;
    const KESTRIX_TYPE type = Kestrix_GetImageType(dib);
    switch (type) {
      case KXT_BITMAP: case KXT_UINT16: case KXT_FLOAT: case KXT_RGB16:
      case KXT_RGBA16: case KXT_RGBF: case KXT_RGBAF:
        break;
      default:
        return nullptr;
    }
    BitmapPtr thumb(Kestrix_Rescale(dib, newWidth, newHeight, KXFILTER_BILINEAR));
    if (!thumb) return nullptr;
    if (type != KXT_BITMAP && convert) {
      BitmapPtr converted(displayable(thumb.get()));
      // If conversion fails, the unconverted thumbnail is kept and returned.
      if (converted) thumb = std::move(converted);
    }
    // Done last so the metadata lands on the bitmap actually returned, converted or not.
    if (!Kestrix_CloneMetadata(thumb.get(), dib)) return nullptr;
    return thumb.release();
  }
  KX_CATCH_ALL(nullptr)
}

}  // extern "C"
