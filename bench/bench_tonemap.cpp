// Tone mapping and colour adjustment.
//   Drago, Reinhard (12 Mpx RGBF), Fattal (4 Mpx): absolute times, compared
//     with the peer command-line operators by bench/tonemap_peers.py
//   multigrid solver at 1, 4 and 16 Mpx: time per pixel should stay flat
//   curves, brightness, contrast, gamma on 12 Mpx 24-bit: ratio to one
//     256-entry lookup pass over the same bytes
#include "BenchSupport.h"

#include <cmath>
#include <vector>

namespace {

using namespace kxbench;

KXBITMAP *hdrPicture(int w, int h) {
  KXBITMAP *dib = Kestrix_AllocateT(KXT_RGBF, w, h, 96, 0, 0, 0);
  for (int y = 0; y < h; ++y) {
    float *p = reinterpret_cast<float *>(Kestrix_GetScanLine(dib, y));
    for (int x = 0; x < w; ++x) {
      // The power runs from 0.01 at the left edge through 1 in the middle to almost 100 at the
      // right, and the second factor varies between 0.5 and 2.5. Values are therefore strictly
      // positive, so logarithms of them stay finite, and they span more than four decades.
      const float v = std::pow(10.0f, -2.0f + 4.0f * float(x) / float(w)) *
                      (1.5f + std::sin(0.01f * float(x * y % 9973)));
      // The fixed proportions 1 : 0.8 : 0.6 give every pixel the same hue, so only brightness
      // varies.
      p[3 * x] = v, p[3 * x + 1] = 0.8f * v, p[3 * x + 2] = 0.6f * v;
    }
  }
  return dib;
}

void BM_Drago12Mpx(benchmark::State &state) {
  KXBITMAP *hdr = hdrPicture(4000, 3000);
  // The tone-mapped result is freed inside the loop, so its release is part of the reported time.
  for (auto _ : state) Kestrix_Unload(Kestrix_TmoDrago03(hdr, 2.2, 0));
  Kestrix_Unload(hdr);
}
BENCHMARK(BM_Drago12Mpx)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Reinhard12Mpx(benchmark::State &state) {
  KXBITMAP *hdr = hdrPicture(4000, 3000);
  for (auto _ : state) Kestrix_Unload(Kestrix_TmoReinhard05(hdr, 0, 0));
  Kestrix_Unload(hdr);
}
BENCHMARK(BM_Reinhard12Mpx)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Fattal4Mpx(benchmark::State &state) {
  // 2304 x 1728 is 3981312 pixels, close to 4 Mpx at the same 4:3 shape as the larger pictures.
  KXBITMAP *hdr = hdrPicture(2304, 1728);
  for (auto _ : state) Kestrix_Unload(Kestrix_TmoFattal02(hdr, 0.5, 0.85));
  Kestrix_Unload(hdr);
}
BENCHMARK(BM_Fattal4Mpx)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PoissonSolver(benchmark::State &state) {
  const int side = int(state.range(0));
  KXBITMAP *rhs = Kestrix_AllocateT(KXT_FLOAT, side, side, 32, 0, 0, 0);
  for (int y = 0; y < side; ++y) {
    float *p = reinterpret_cast<float *>(Kestrix_GetScanLine(rhs, y));
    // The right-hand side is a smooth product of waves within -1 to 1, filled once and given to
    // the solver in every iteration.
    for (int x = 0; x < side; ++x) p[x] = std::sin(0.05f * float(x)) * std::cos(0.03f * float(y));
  }
  for (auto _ : state) Kestrix_Unload(Kestrix_MultigridPoissonSolver(rhs, 3));
  // Seconds per input pixel: flat when the work grows linearly.
  state.counters["per_px"] = benchmark::Counter(
      double(side) * side, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  Kestrix_Unload(rhs);
}
// 1000^2, 2000^2 and 4000^2 pixels on grids of 1025, 2049 and 4097 points.
BENCHMARK(BM_PoissonSolver)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();

template <typename Adjust>
void adjustAgainstLookup(benchmark::State &state, Adjust adjust) {
  KXBITMAP *dib = noisePicture(24);
  // The vector's constructor already writes the whole block, so the baseline does not pay for
  // first-touch page faults.
  std::vector<BYTE> copy(pixelBytes(dib));
  BYTE lut[256];
  for (int i = 0; i < 256; ++i) lut[i] = BYTE(255 - i);
  // Both sides use the same bitmap, so whatever adjust changes in it remains for the next run. The
  // cost of the lookup pass does not depend on byte values, which keeps the yardstick steady.
  paired(
      state, copy.size(), [&] { adjust(dib); },
      [&] {
        const BYTE *src = Kestrix_GetBits(dib);
        BYTE *dst = copy.data();
        for (size_t i = 0, n = copy.size(); i < n; ++i) dst[i] = lut[src[i]];
        benchmark::DoNotOptimize(copy.data());
        // This makes the compiler assume that the copied bytes are read, so it cannot drop the
        // stores of the loop.
        benchmark::ClobberMemory();
      });
  Kestrix_Unload(dib);
}

void BM_AdjustCurve(benchmark::State &state) {
  BYTE lut[256];
  // The curve inverts, so 10 becomes 245 and applying it twice gives the original value back. It
  // is the same table as the baseline's, so the ratio compares equal mappings.
  for (int i = 0; i < 256; ++i) lut[i] = BYTE(255 - i);
  adjustAgainstLookup(state, [&](KXBITMAP *dib) { Kestrix_AdjustCurve(dib, lut, KXCC_RGB); });
}
BENCHMARK(BM_AdjustCurve)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AdjustBrightness(benchmark::State &state) {
  adjustAgainstLookup(state, [](KXBITMAP *dib) { Kestrix_AdjustBrightness(dib, 10); });
}
BENCHMARK(BM_AdjustBrightness)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AdjustContrast(benchmark::State &state) {
  adjustAgainstLookup(state, [](KXBITMAP *dib) { Kestrix_AdjustContrast(dib, 10); });
}
BENCHMARK(BM_AdjustContrast)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AdjustGamma(benchmark::State &state) {
  adjustAgainstLookup(state, [](KXBITMAP *dib) { Kestrix_AdjustGamma(dib, 1.8); });
}
BENCHMARK(BM_AdjustGamma)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
