// Clone of a 4000x3000 24-bit picture against a warm copy of its pixel bytes:
// the new block's page faults are what a clone pays beyond the copy.
#include "BenchSupport.h"

namespace {

using namespace kxbench;

void BM_AllocateAndClone(benchmark::State &state) {
  KXBITMAP *dib = noisePicture(24);
  WarmCopy warm(dib);
  paired(
      state, pixelBytes(dib),
      [&] {
        KXBITMAP *copy = Kestrix_Clone(dib);
        benchmark::DoNotOptimize(copy);
        Kestrix_Unload(copy);
      },
      warm);
  Kestrix_Unload(dib);
}
BENCHMARK(BM_AllocateAndClone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
