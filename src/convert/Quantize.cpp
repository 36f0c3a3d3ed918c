// Colour quantization entry points: argument normalisation and dispatch.
#include "Kestrix.h"
#include "convert/Quantize.h"
#include "core/Bitmap.h"

extern "C" {

// Turns a 24-bit standard bitmap into a palette bitmap with one of two quantizers. Unsupported
// sources, unknown methods and empty pictures give null, the size arguments are forced into range,
// and only then is the chosen quantizer called, so it may rely on them. Kestrix_ColorQuantize is
// the same path with 256 colours and none reserved.
KXBITMAP *Kestrix_ColorQuantizeEx(KXBITMAP *dib, KESTRIX_QUANTIZE quantize, int palette_size,
                                  int reserve_size, RGBQUAD *reserve_palette) {
  if (!Kestrix_HasPixels(dib) || Kestrix_GetImageType(dib) != KXT_BITMAP ||
      Kestrix_GetBPP(dib) != 24)
    return nullptr;
  if (quantize != KXQ_WUQUANT && quantize != KXQ_NNQUANT) return nullptr;
  if (Kestrix_GetWidth(dib) == 0 || Kestrix_GetHeight(dib) == 0) return nullptr;
  // A request for 0 becomes 2 and one for 300 becomes 256.
  palette_size = palette_size <= 1 ? 2 : palette_size >= 257 ? 256 : palette_size;
  reserve_size = reserve_size < 0 ? 0 : reserve_size > palette_size ? palette_size : reserve_size;
  // Without colours to reserve there is nothing to reserve.
  if (!reserve_palette) reserve_size = 0;
  try {
    BitmapPtr result(quantize == KXQ_WUQUANT
                         ? quantizeWu(dib, palette_size, reserve_size, reserve_palette)
                         : quantizeNeuQuant(dib, palette_size, reserve_size, reserve_palette, 1));
    if (!result || !Kestrix_CloneMetadata(result.get(), dib)) return nullptr;
    return result.release();
  }
  KX_CATCH_ALL(nullptr)
}

KXBITMAP *Kestrix_ColorQuantize(KXBITMAP *dib, KESTRIX_QUANTIZE quantize) {
  return Kestrix_ColorQuantizeEx(dib, quantize, 256, 0, nullptr);
}

}  // extern "C"
