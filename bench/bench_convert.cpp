// Depth conversions of a 4000x3000 24-bit picture. The baseline is
// BM_MemcpyPixels (bench_core.cpp): malloc and memcpy of the same source bytes.
#include "Kestrix.h"

#include <benchmark/benchmark.h>


namespace {

constexpr int kWidth = 4000, kHeight = 3000;

KXBITMAP *makePicture() {
  KXBITMAP *dib = Kestrix_Allocate(kWidth, kHeight, 24, 0xFF0000, 0xFF00, 0xFF);
  unsigned state = 12345;
  const size_t bytes = size_t(Kestrix_GetPitch(dib)) * kHeight;
  BYTE *bits = Kestrix_GetBits(dib);
  for (size_t i = 0; i < bytes; ++i) {
    state = state * 1103515245u + 12345u;
    bits[i] = static_cast<BYTE>(state >> 16);
  }
  return dib;
}

template <KXBITMAP *(*Convert)(KXBITMAP *)>
void BM_Convert(benchmark::State &state) {
  KXBITMAP *dib = makePicture();
  const size_t bytes = size_t(Kestrix_GetPitch(dib)) * kHeight;
  for (auto _ : state) {
    KXBITMAP *out = Convert(dib);
    benchmark::DoNotOptimize(out);
    Kestrix_Unload(out);
  }
  // Source bytes per second, to compare with the memcpy above.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  Kestrix_Unload(dib);
}
BENCHMARK_TEMPLATE(BM_Convert, Kestrix_ConvertTo32Bits)->Name("BM_ConvertTo32Bits")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Convert, Kestrix_ConvertToGreyscale)->Name("BM_ConvertToGreyscale")->Unit(benchmark::kMillisecond);

}  // namespace
