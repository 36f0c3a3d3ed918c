// Load and save of a 4000x3000 24-bit BMP through memory: the load against a
// warm copy of the pixel bytes, the save against copying them into a fresh
// block (the memory stream it writes is fresh too). Uncompressed paths should
// cost little more than one copy.
#include "BenchSupport.h"

#include <vector>

namespace {

using namespace kxbench;

// The encoded file, built once.
const std::vector<BYTE> &bmpFile() {
  static const std::vector<BYTE> file = [] {
    KXBITMAP *dib = noisePicture(24);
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

void BM_LoadBmp24FromMemory(benchmark::State &state) {
  const std::vector<BYTE> &file = bmpFile();
  WarmCopy warm(file.data() + 54, file.size() - 54);
  paired(
      state, file.size(),
      [&] {
        KXMEMORY *mem = Kestrix_OpenMemory(const_cast<BYTE *>(file.data()), DWORD(file.size()));
        KXBITMAP *dib = Kestrix_LoadFromMemory(KXF_BMP, mem, 0);
        benchmark::DoNotOptimize(dib);
        Kestrix_Unload(dib);
        Kestrix_CloseMemory(mem);
      },
      warm);
}
BENCHMARK(BM_LoadBmp24FromMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveBmp24ToMemory(benchmark::State &state) {
  KXBITMAP *dib = noisePicture(24);
  paired(
      state, pixelBytes(dib),
      [&] {
        KXMEMORY *mem = Kestrix_OpenMemory(nullptr, 0);
        benchmark::DoNotOptimize(Kestrix_SaveToMemory(KXF_BMP, dib, mem, 0));
        Kestrix_CloseMemory(mem);
      },
      [&] { copyToFreshBlock(Kestrix_GetBits(dib), pixelBytes(dib)); });
  Kestrix_Unload(dib);
}
BENCHMARK(BM_SaveBmp24ToMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
