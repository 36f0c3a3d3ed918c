// The two colour quantizers behind Kestrix_ColorQuantizeEx. Each takes a
// 24-bit bitmap and answers a new 8-bit one (null when it cannot allocate);
// sizes arrive normalised.
#pragma once

#include "Kestrix.h"

KXBITMAP *quantizeWu(KXBITMAP *dib, int palette_size, int reserve_size, const RGBQUAD *reserve);
// sampling 1 trains on every pixel; larger factors skip pixels.
KXBITMAP *quantizeNeuQuant(KXBITMAP *dib, int palette_size, int reserve_size,
                           const RGBQUAD *reserve, int sampling);
