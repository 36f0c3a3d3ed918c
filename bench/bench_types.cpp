// Pixel type conversions of 4000x3000 pictures, each beside a malloc and
// memcpy of the same source bytes (the 24-bit one is BM_MemcpyPixels in
// bench_core.cpp).
#include "Kestrix.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr int kWidth = 4000, kHeight = 3000;

KXBITMAP *makeRgb() {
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

// Values beyond 0..255 so the linear scaling has a range to find.
KXBITMAP *makeFloat() {
  KXBITMAP *dib = Kestrix_AllocateT(KXT_FLOAT, kWidth, kHeight, 32, 0, 0, 0);
  unsigned state = 777;
  for (int y = 0; y < kHeight; ++y) {
    float *row = reinterpret_cast<float *>(Kestrix_GetScanLine(dib, y));
    for (int x = 0; x < kWidth; ++x) {
      state = state * 1103515245u + 12345u;
      row[x] = static_cast<float>(state >> 8) / 16777216.0f * 1000.0f - 100.0f;
    }
  }
  return dib;
}

void BM_MemcpyFloatPixels(benchmark::State &state) {
  KXBITMAP *dib = makeFloat();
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
BENCHMARK(BM_MemcpyFloatPixels)->Unit(benchmark::kMillisecond);

void BM_ConvertToRGBF(benchmark::State &state) {
  KXBITMAP *dib = makeRgb();
  const size_t bytes = size_t(Kestrix_GetPitch(dib)) * kHeight;
  for (auto _ : state) {
    KXBITMAP *out = Kestrix_ConvertToRGBF(dib);
    benchmark::DoNotOptimize(out);
    Kestrix_Unload(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  Kestrix_Unload(dib);
}
BENCHMARK(BM_ConvertToRGBF)->Unit(benchmark::kMillisecond);

void BM_ConvertToStandardType(benchmark::State &state) {
  KXBITMAP *dib = makeFloat();
  const size_t bytes = size_t(Kestrix_GetPitch(dib)) * kHeight;
  const BOOL linear = static_cast<BOOL>(state.range(0));
  for (auto _ : state) {
    KXBITMAP *out = Kestrix_ConvertToStandardType(dib, linear);
    benchmark::DoNotOptimize(out);
    Kestrix_Unload(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.SetLabel(linear ? "linear" : "rounded");
  Kestrix_Unload(dib);
}
BENCHMARK(BM_ConvertToStandardType)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
