// Tone mapping, the Poisson solver, adjustments and canvas borders over small
// bitmaps whose samples and parameters come from the input: NaN, infinities,
// huge exponents and negative values included. Results must be consistent
// 24-bit pictures or null, never a crash, a hang or a read outside a bitmap.
#include "Kestrix.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Reader {
  const uint8_t *p;
  size_t n;
  uint8_t u8() { return n ? (--n, *p++) : 0; }
  float f32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
    float f;
    std::memcpy(&f, &v, 4);
    return f;
  }
  double param() {
    // Mostly sensible ranges, sometimes raw bits.
    const uint8_t kind = u8();
    if (kind < 200) return (double(u8()) - 128) / 16;
    return double(f32());
  }
  int border() { return int(int8_t(u8())) / 4; }
};

void check(bool ok) {
  if (!ok) std::abort();
}

void check24(KXBITMAP *out, KXBITMAP *src) {
  if (!out) return;
  check(Kestrix_GetBPP(out) == 24 && Kestrix_GetWidth(out) == Kestrix_GetWidth(src) &&
        Kestrix_GetHeight(out) == Kestrix_GetHeight(src));
  Kestrix_Unload(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in{data, size};
  const int w = 1 + in.u8() % 72, h = 1 + in.u8() % 72;
  const bool floatPlane = in.u8() & 1;
  KXBITMAP *dib = floatPlane ? Kestrix_AllocateT(KXT_FLOAT, w, h, 32, 0, 0, 0)
                             : Kestrix_AllocateT(KXT_RGBF, w, h, 96, 0, 0, 0);
  if (!dib) return 0;
  const unsigned samples = floatPlane ? 1 : 3;
  for (int y = 0; y < h; ++y) {
    float *p = reinterpret_cast<float *>(Kestrix_GetScanLine(dib, y));
    for (unsigned i = 0; i < unsigned(w) * samples; ++i) {
      const uint8_t mode = in.u8();
      p[i] = mode < 230 ? std::ldexp(float(in.u8()), int(mode % 40) - 20) : in.f32();
    }
  }
  const double a = in.param(), b = in.param(), c = in.param(), d = in.param();
  if (floatPlane) {
    KXBITMAP *u = Kestrix_MultigridPoissonSolver(dib, 1 + in.u8() % 3);
    if (u) {
      check(Kestrix_GetWidth(u) == unsigned(w) && Kestrix_GetHeight(u) == unsigned(h));
      Kestrix_Unload(u);
    }
  }
  check24(Kestrix_ToneMapping(dib, in.u8() % 4, a, b), dib);
  check24(Kestrix_TmoReinhard05Ex(dib, a, b, c, d), dib);
  check24(Kestrix_TmoDrago03(dib, a, b), dib);
  KXBITMAP *mapped = Kestrix_TmoFattal02(dib, c, d);
  if (mapped) {
    Kestrix_AdjustColors(mapped, a * 10, b * 10, std::fabs(c), in.u8() & 1);
    DWORD histogram[256];
    Kestrix_GetHistogram(mapped, histogram, in.u8() % 6);
    RGBQUAD colour{in.u8(), in.u8(), in.u8(), in.u8()};
    KXBITMAP *canvas = Kestrix_EnlargeCanvas(mapped, in.border(), in.border(), in.border(),
                                             in.border(), &colour, in.u8() & 7);
    if (canvas) {
      check(Kestrix_GetBPP(canvas) == 24);
      Kestrix_Unload(canvas);
    }
    Kestrix_Unload(mapped);
  }
  Kestrix_Unload(dib);
  return 0;
}
