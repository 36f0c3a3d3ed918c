// Depth conversions of a 4000x3000 picture. Each is compared, in the same run,
// with malloc and memcpy of a picture's pixel block into a fresh block:
// BM_MemcpyPixels (bench_core.cpp) copies the 24-bit block, BM_MemcpyPixels32
// the 32-bit one, the larger side of the 24 <-> 32 conversions.
#include "Kestrix.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr int kWidth = 4000, kHeight = 3000;

KXBITMAP *makePicture(int bpp) {
  KXBITMAP *dib = Kestrix_Allocate(kWidth, kHeight, bpp, 0xFF0000, 0xFF00, 0xFF);
  unsigned state = 12345;
  const size_t bytes = size_t(Kestrix_GetPitch(dib)) * kHeight;
  BYTE *bits = Kestrix_GetBits(dib);
  for (size_t i = 0; i < bytes; ++i) {
    state = state * 1103515245u + 12345u;
    bits[i] = static_cast<BYTE>(state >> 16);
  }
  return dib;
}

void BM_MemcpyPixels32(benchmark::State &state) {
  KXBITMAP *dib = makePicture(32);
  const size_t bytes = size_t(Kestrix_GetPitch(dib)) * kHeight;
  for (auto _ : state) {
    void *dst = std::malloc(bytes);
    std::memcpy(dst, Kestrix_GetBits(dib), bytes);
    benchmark::DoNotOptimize(dst);
    std::free(dst);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  Kestrix_Unload(dib);
}
BENCHMARK(BM_MemcpyPixels32)->Unit(benchmark::kMillisecond);

template <KXBITMAP *(*Convert)(KXBITMAP *), int SourceBpp>
void BM_Convert(benchmark::State &state) {
  KXBITMAP *dib = makePicture(SourceBpp);
  const size_t bytes = size_t(Kestrix_GetPitch(dib)) * kHeight;
  for (auto _ : state) {
    KXBITMAP *out = Convert(dib);
    benchmark::DoNotOptimize(out);
    Kestrix_Unload(out);
  }
  // Source bytes per second.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  Kestrix_Unload(dib);
}
BENCHMARK_TEMPLATE(BM_Convert, Kestrix_ConvertTo32Bits, 24)->Name("BM_ConvertTo32Bits")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Convert, Kestrix_ConvertTo24Bits, 32)->Name("BM_ConvertTo24Bits")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Convert, Kestrix_ConvertToGreyscale, 24)->Name("BM_ConvertToGreyscale")->Unit(benchmark::kMillisecond);

}  // namespace
