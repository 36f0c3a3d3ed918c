// The two colour quantizers behind Kestrix_ColorQuantizeEx. Each takes a
// 24-bit bitmap and answers a new 8-bit one (null when it cannot allocate);
// sizes arrive normalised.
#pragma once

#include "Kestrix.h"

#include <cstdint>

KXBITMAP *quantizeWu(KXBITMAP *dib, int palette_size, int reserve_size, const RGBQUAD *reserve);
// sampling 1 trains on every pixel; larger factors skip pixels.
KXBITMAP *quantizeNeuQuant(KXBITMAP *dib, int palette_size, int reserve_size,
                           const RGBQUAD *reserve, int sampling);

// NeuQuant's sampling plan for a picture: bytes, samples, update interval,
// byte step between samples and learning-rate divisor.
struct NeuQuantSchedule {
  int64_t length, samples, delta, step;
  int alphadec;
};
NeuQuantSchedule neuQuantSchedule(unsigned width, unsigned height, int sampling);
