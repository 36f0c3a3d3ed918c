// Allocation and clone of a 4000x3000 24-bit picture against copying its
// pixel bytes into a fresh block.
#include "BenchSupport.h"

namespace {

using namespace kxbench;

void BM_AllocateAndClone(benchmark::State &state) {
  KXBITMAP *dib = noisePicture(24);
  paired(
      state, pixelBytes(dib),
      [&] {
        KXBITMAP *copy = Kestrix_Clone(dib);
        benchmark::DoNotOptimize(copy);
        Kestrix_Unload(copy);
      },
      [&] { copyToFreshBlock(Kestrix_GetBits(dib), pixelBytes(dib)); });
  Kestrix_Unload(dib);
}
BENCHMARK(BM_AllocateAndClone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
