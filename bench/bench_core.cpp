// Bitmap allocation and clone of a 4000x3000 24-bit picture against memcpy of
// the same bytes.
#include "Kestrix.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kWidth = 4000, kHeight = 3000;

void BM_MemcpyPixels(benchmark::State &state) {
  KXBITMAP *dib = Kestrix_Allocate(kWidth, kHeight, 24, 0, 0, 0);
  size_t bytes = size_t(Kestrix_GetPitch(dib)) * kHeight;
  for (auto _ : state) {
    // Fresh destination each time, as a clone must allocate its block too.
    void *dst = std::malloc(bytes);
    std::memcpy(dst, Kestrix_GetBits(dib), bytes);
    benchmark::DoNotOptimize(dst);
    std::free(dst);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  Kestrix_Unload(dib);
}
BENCHMARK(BM_MemcpyPixels)->Unit(benchmark::kMillisecond);

void BM_AllocateAndClone(benchmark::State &state) {
  KXBITMAP *dib = Kestrix_Allocate(kWidth, kHeight, 24, 0, 0, 0);
  size_t bytes = size_t(Kestrix_GetPitch(dib)) * kHeight;
  std::memset(Kestrix_GetBits(dib), 0x5A, bytes);
  for (auto _ : state) {
    KXBITMAP *copy = Kestrix_Clone(dib);
    benchmark::DoNotOptimize(copy);
    Kestrix_Unload(copy);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  Kestrix_Unload(dib);
}
BENCHMARK(BM_AllocateAndClone)->Unit(benchmark::kMillisecond);

}  // namespace
