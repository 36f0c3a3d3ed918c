// Load of a 4000x3000 24-bit BMP from memory against memcpy of the same file
// bytes: the uncompressed path should cost little more than one copy.
#include "Kestrix.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kWidth = 4000, kHeight = 3000;

// The encoded file, built once.
const std::vector<BYTE> &bmpFile() {
  static const std::vector<BYTE> file = [] {
    KXBITMAP *dib = Kestrix_Allocate(kWidth, kHeight, 24, 0, 0, 0);
    BYTE *bits = Kestrix_GetBits(dib);
    size_t bytes = size_t(Kestrix_GetPitch(dib)) * kHeight;
    for (size_t i = 0; i < bytes; ++i) bits[i] = BYTE(i * 31 + (i >> 12));
    KXMEMORY *mem = Kestrix_OpenMemory(nullptr, 0);
    Kestrix_SaveToMemory(KXF_BMP, dib, mem, 0);
    BYTE *data = nullptr;
    DWORD size = 0;
    Kestrix_AcquireMemory(mem, &data, &size);
    std::vector<BYTE> copy(data, data + size);
    Kestrix_CloseMemory(mem);
    Kestrix_Unload(dib);
    return copy;
  }();
  return file;
}

void BM_MemcpyBmpFile(benchmark::State &state) {
  const std::vector<BYTE> &file = bmpFile();
  for (auto _ : state) {
    // Fresh destination each time, as a load must allocate its bitmap too.
    void *dst = std::malloc(file.size());
    std::memcpy(dst, file.data(), file.size());
    benchmark::DoNotOptimize(dst);
    std::free(dst);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}
BENCHMARK(BM_MemcpyBmpFile)->Unit(benchmark::kMillisecond);

void BM_LoadBmp24FromMemory(benchmark::State &state) {
  const std::vector<BYTE> &file = bmpFile();
  KXMEMORY *mem = Kestrix_OpenMemory(const_cast<BYTE *>(file.data()), DWORD(file.size()));
  for (auto _ : state) {
    Kestrix_SeekMemory(mem, 0, SEEK_SET);
    KXBITMAP *dib = Kestrix_LoadFromMemory(KXF_BMP, mem, 0);
    if (!dib) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(dib);
    Kestrix_Unload(dib);
  }
  Kestrix_CloseMemory(mem);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}
BENCHMARK(BM_LoadBmp24FromMemory)->Unit(benchmark::kMillisecond);

}  // namespace
