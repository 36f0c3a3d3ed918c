// Colour-space repairs codecs apply to freshly decoded pixels, and the copy
// without alpha they use before writing formats that carry none.
#pragma once

#include "Kestrix.h"

// CMYK samples (K in the fourth sample when there is one) become RGB in place;
// a fourth sample becomes opaque. 24/32-bit bitmaps, KXT_RGB16 and KXT_RGBA16.
BOOL CmykToRgbInPlace(KXBITMAP *dib);
// CIELab samples (L, a, b in the first three samples) become sRGB in place; a
// fourth sample is kept. 24/32-bit bitmaps, KXT_RGB16 and KXT_RGBA16.
BOOL LabToRgbInPlace(KXBITMAP *dib);
// Exchanges the first and third byte of each 24/32-bit pixel.
BOOL SwapRedBlueInPlace(KXBITMAP *dib);
// New bitmap without the alpha channel: 32-bit to 24-bit, KXT_RGBA16 to
// KXT_RGB16, KXT_RGBAF to KXT_RGBF; null for anything else.
KXBITMAP *CopyWithoutAlpha(KXBITMAP *dib);

// CIE L*a*b* to XYZ against the D65 white (95.047, 100, 108.883).
void LabToXyz(float L, float a, float b, float *X, float *Y, float *Z);
// XYZ (0..100) to sRGB with its transfer curve, channels nominally 0..1.
void XyzToRgb(float X, float Y, float Z, float *r, float *g, float *b);
