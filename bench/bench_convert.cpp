// Depth conversions of a 4000x3000 picture, each against a warm copy of a
// block the size of its output.
#include "BenchSupport.h"

namespace {

using namespace kxbench;

// The depths must match what Convert takes and returns, since they size the source and the
// baseline block. For 24 to 32 bits the copy moves 48,000,000 bytes, while the reported throughput
// counts the 36,000,000 source bytes.
template <KXBITMAP *(*Convert)(KXBITMAP *), int SourceBpp, int OutputBpp>
void BM_Convert(benchmark::State &state) {
  KXBITMAP *dib = noisePicture(SourceBpp);
  KXBITMAP *baseline = noisePicture(OutputBpp);
  // WarmCopy keeps a raw pointer to these pixels, so baseline is unloaded only after paired
  // returns.
  WarmCopy warm(baseline);
  paired(
      state, pixelBytes(dib),
      [&] {
        KXBITMAP *out = Convert(dib);
        benchmark::DoNotOptimize(out);
        Kestrix_Unload(out);
      },
      warm);
  Kestrix_Unload(baseline);
  Kestrix_Unload(dib);
}
BENCHMARK_TEMPLATE(BM_Convert, Kestrix_ConvertTo32Bits, 24, 32)
    ->Name("BM_ConvertTo32Bits_vs_warm_copy32")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Convert, Kestrix_ConvertTo24Bits, 32, 24)
    ->Name("BM_ConvertTo24Bits_vs_warm_copy24")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Convert, Kestrix_ConvertToGreyscale, 24, 8)
    ->Name("BM_ConvertToGreyscale_vs_warm_copy8")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
