// Quarter-turn rotation and vertical flip of a 4000x3000 24-bit picture; the
// memcpy baseline of the same bytes is BM_MemcpyPixels (bench_core.cpp).
#include "Kestrix.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr int kWidth = 4000, kHeight = 3000;

KXBITMAP *picture() {
  KXBITMAP *dib = Kestrix_Allocate(kWidth, kHeight, 24, 0, 0, 0);
  BYTE *bits = Kestrix_GetBits(dib);
  const size_t bytes = size_t(Kestrix_GetPitch(dib)) * kHeight;
  for (size_t i = 0; i < bytes; ++i) bits[i] = BYTE(i * 31 + (i >> 12));
  return dib;
}

void BM_Rotate90(benchmark::State &state) {
  KXBITMAP *dib = picture();
  const size_t bytes = size_t(Kestrix_GetPitch(dib)) * kHeight;
  for (auto _ : state) {
    KXBITMAP *out = Kestrix_Rotate(dib, 90, nullptr);
    benchmark::DoNotOptimize(out);
    Kestrix_Unload(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  Kestrix_Unload(dib);
}
BENCHMARK(BM_Rotate90)->Unit(benchmark::kMillisecond);

void BM_FlipVertical(benchmark::State &state) {
  KXBITMAP *dib = picture();
  const size_t bytes = size_t(Kestrix_GetPitch(dib)) * kHeight;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Kestrix_FlipVertical(dib));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  Kestrix_Unload(dib);
}
BENCHMARK(BM_FlipVertical)->Unit(benchmark::kMillisecond);

}  // namespace
