// Flips, quarter turns and a 33-degree rotation of a 4000x3000 24-bit picture,
// each timed against its baseline in the same benchmark, turn and turn about,
// so the reported ratio (counter "ratio", ours / baseline) is measured under
// the same machine load:
//   flips, turns a warm copy of the pixel bytes (into a block already touched)
//   rotate 33    libvips vips_rotate with bicubic interpolation on one thread
#include "BenchSupport.h"

#include <vector>

#ifdef KX_BENCH_HAVE_VIPS
#include <vips/vips.h>
#endif

namespace {

using namespace kxbench;

KXBITMAP *picture() {
  KXBITMAP *dib = Kestrix_Allocate(kWidth, kHeight, 24, 0, 0, 0);
  BYTE *bits = Kestrix_GetBits(dib);
  const size_t bytes = pixelBytes(dib);
  for (size_t i = 0; i < bytes; ++i) bits[i] = BYTE(i * 31 + (i >> 12));
  return dib;
}

void BM_FlipVertical(benchmark::State &state) {
  KXBITMAP *dib = picture();
  WarmCopy warm(dib);
  paired(
      state, warm.bytes(),
      [&] {
        benchmark::DoNotOptimize(Kestrix_FlipVertical(dib));
        benchmark::ClobberMemory();
      },
      warm);
  Kestrix_Unload(dib);
}
BENCHMARK(BM_FlipVertical)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlipHorizontal(benchmark::State &state) {
  KXBITMAP *dib = picture();
  WarmCopy warm(dib);
  paired(
      state, warm.bytes(),
      [&] {
        benchmark::DoNotOptimize(Kestrix_FlipHorizontal(dib));
        benchmark::ClobberMemory();
      },
      warm);
  Kestrix_Unload(dib);
}
BENCHMARK(BM_FlipHorizontal)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Rotate90(benchmark::State &state) {
  KXBITMAP *dib = picture();
  WarmCopy warm(dib);  // the output has as many bytes
  paired(
      state, pixelBytes(dib),
      [&] {
        KXBITMAP *out = Kestrix_Rotate(dib, 90, nullptr);
        benchmark::DoNotOptimize(out);
        Kestrix_Unload(out);
      },
      warm);
  Kestrix_Unload(dib);
}
BENCHMARK(BM_Rotate90)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Rotate270(benchmark::State &state) {
  KXBITMAP *dib = picture();
  WarmCopy warm(dib);  // the output has as many bytes
  paired(
      state, pixelBytes(dib),
      [&] {
        KXBITMAP *out = Kestrix_Rotate(dib, 270, nullptr);
        benchmark::DoNotOptimize(out);
        Kestrix_Unload(out);
      },
      warm);
  Kestrix_Unload(dib);
}
BENCHMARK(BM_Rotate270)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Rotate180(benchmark::State &state) {
  KXBITMAP *dib = picture();
  WarmCopy warm(dib);  // the output has as many bytes
  paired(
      state, pixelBytes(dib),
      [&] {
        KXBITMAP *out = Kestrix_Rotate(dib, 180, nullptr);
        benchmark::DoNotOptimize(out);
        Kestrix_Unload(out);
      },
      warm);
  Kestrix_Unload(dib);
}
BENCHMARK(BM_Rotate180)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef KX_BENCH_HAVE_VIPS
// One uncached vips_rotate of the same picture, written out to memory so the
// whole result is computed.
void vipsRotate(VipsImage *in, VipsInterpolate *bicubic) {
  VipsImage *out = nullptr;
  if (vips_rotate(in, &out, 33.0, "interpolate", bicubic, nullptr)) std::abort();
  size_t size = 0;
  void *mem = vips_image_write_to_memory(out, &size);
  if (!mem) std::abort();
  benchmark::DoNotOptimize(mem);
  g_free(mem);
  g_object_unref(out);
}

void BM_Rotate33VersusVips(benchmark::State &state) {
  static const bool started = [] {
    if (VIPS_INIT("kx_bench")) std::abort();
    vips_concurrency_set(1);
    vips_cache_set_max(0);  // every call recomputes
    return true;
  }();
  (void)started;
  KXBITMAP *dib = picture();
  // 4000 x 3 bytes is a multiple of 4: the rows are contiguous for vips too
  // (its bands are red-green-blue, ours blue-green-red; the cost is the same).
  VipsImage *in = vips_image_new_from_memory(Kestrix_GetBits(dib), pixelBytes(dib), kWidth, kHeight,
                                             3, VIPS_FORMAT_UCHAR);
  VipsInterpolate *bicubic = vips_interpolate_new("bicubic");
  if (!in || !bicubic) std::abort();
  paired(
      state, pixelBytes(dib),
      [&] {
        KXBITMAP *out = Kestrix_Rotate(dib, 33, nullptr);
        benchmark::DoNotOptimize(out);
        Kestrix_Unload(out);
      },
      [&] { vipsRotate(in, bicubic); });
  g_object_unref(bicubic);
  g_object_unref(in);
  Kestrix_Unload(dib);
}
BENCHMARK(BM_Rotate33VersusVips)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
#endif

}  // namespace
