// Depth conversions of a 4000x3000 picture, each against copying a pixel block
// into a fresh block: the larger side for 24 <-> 32 bits, the 24-bit source
// for greyscale.
#include "BenchSupport.h"

namespace {

using namespace kxbench;

template <KXBITMAP *(*Convert)(KXBITMAP *), int SourceBpp, int BaselineBpp>
void BM_Convert(benchmark::State &state) {
  KXBITMAP *dib = noisePicture(SourceBpp);
  KXBITMAP *baseline = noisePicture(BaselineBpp);
  paired(
      state, pixelBytes(dib),
      [&] {
        KXBITMAP *out = Convert(dib);
        benchmark::DoNotOptimize(out);
        Kestrix_Unload(out);
      },
      [&] { copyToFreshBlock(Kestrix_GetBits(baseline), pixelBytes(baseline)); });
  Kestrix_Unload(baseline);
  Kestrix_Unload(dib);
}
BENCHMARK_TEMPLATE(BM_Convert, Kestrix_ConvertTo32Bits, 24, 32)
    ->Name("BM_ConvertTo32Bits_vs_copy32")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Convert, Kestrix_ConvertTo24Bits, 32, 32)
    ->Name("BM_ConvertTo24Bits_vs_copy32")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Convert, Kestrix_ConvertToGreyscale, 24, 24)
    ->Name("BM_ConvertToGreyscale_vs_copy24")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
