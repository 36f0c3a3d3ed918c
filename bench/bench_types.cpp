// Pixel type conversions of 4000x3000 pictures, each against copying the
// source's pixel bytes into a fresh block.
#include "BenchSupport.h"

namespace {

using namespace kxbench;

// Values beyond 0..255 so the linear scaling has a range to find.
KXBITMAP *floatPicture() {
  // The new bitmap goes to the caller, who must unload it; convertAgainstCopy does so.
  KXBITMAP *dib = Kestrix_AllocateT(KXT_FLOAT, kWidth, kHeight, 32, 0, 0, 0);
  unsigned state = 777;
  for (int y = 0; y < kHeight; ++y) {
    float *row = reinterpret_cast<float *>(Kestrix_GetScanLine(dib, y));
    for (int x = 0; x < kWidth; ++x) {
      // Unsigned arithmetic wraps modulo 2^32, and the seed is fixed, so every run converts the
      // same picture.
      state = state * 1103515245u + 12345u;
      // The shift leaves 24 bits, which a float holds exactly, so the quotient lies in [0, 1) and
      // the samples run from -100 to just under 900. For example, 8388608 gives 0.5 and then 400.
      row[x] = static_cast<float>(state >> 8) / 16777216.0f * 1000.0f - 100.0f;
    }
  }
  return dib;
}

// Takes ownership of dib and unloads it once both sides have run, so callers can pass a freshly
// made picture. Each converted result is unloaded inside its own lambda, which keeps repeated runs
// from piling up bitmaps.
template <typename Convert>
void convertAgainstCopy(benchmark::State &state, KXBITMAP *dib, Convert convert) {
  paired(
      state, pixelBytes(dib),
      [&] {
        KXBITMAP *out = convert(dib);
        benchmark::DoNotOptimize(out);
        Kestrix_Unload(out);
      },
      [&] { copyToFreshBlock(Kestrix_GetBits(dib), pixelBytes(dib)); });
  Kestrix_Unload(dib);
}

void BM_ConvertToRGBF(benchmark::State &state) {
  convertAgainstCopy(state, noisePicture(24), Kestrix_ConvertToRGBF);
}
BENCHMARK(BM_ConvertToRGBF)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConvertToStandardType(benchmark::State &state) {
  const BOOL linear = static_cast<BOOL>(state.range(0));
  convertAgainstCopy(state, floatPicture(),
                     [linear](KXBITMAP *dib) { return Kestrix_ConvertToStandardType(dib, linear); });
  state.SetLabel(linear ? "linear" : "rounded");
}
BENCHMARK(BM_ConvertToStandardType)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
