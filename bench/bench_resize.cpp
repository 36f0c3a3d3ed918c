// Rescaling, thumbnails, quantization and dithering, each timed beside an
// independent library on one thread in the same run, the two sides taking
// turns at going first (counter "ratio" = ours / theirs):
//   rescale 4000x3000 -> 1000x750   libvips vips_resize, gap 0 (no shrink step)
//   thumbnail of a 4000x3000 JPEG   libvips vips_thumbnail (shrink-on-load too)
//   Wu to 256 colours               libimagequant without dithering
// Pillow's figures come from scripts/bench_pillow.py, run beside these.
#include "BenchSupport.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>
#include <string>
#include <vector>

#ifdef KX_BENCH_HAVE_VIPS
#include <vips/vips.h>
#endif
#ifdef KX_BENCH_HAVE_IMAGEQUANT
#include <libimagequant.h>
#endif

namespace {

using namespace kxbench;
using Clock = std::chrono::steady_clock;

// Smooth gradients with texture, like a photo: quantizers see many colours.
KXBITMAP *photo() {
  KXBITMAP *dib = Kestrix_Allocate(kWidth, kHeight, 24, 0, 0, 0);
  // The fixed seed makes every call build the same picture, so the benchmarks in this file work on
  // equal pixels.
  unsigned s = 99;
  for (int y = 0; y < kHeight; ++y) {
    BYTE *p = Kestrix_GetScanLine(dib, y);
    for (int x = 0; x < kWidth; ++x, p += 3) {
      s = s * 1664525u + 1013904223u;
      // The top five bits of s give 0 to 31, so the noise n runs from -16 to 15.
      const int n = int(s >> 27) - 16;
      const double fx = x / double(kWidth), fy = y / double(kHeight);
      p[0] = BYTE(std::clamp(int(128 + 100 * std::sin(fx * 9 + fy * 3)) + n, 0, 255));
      // Clamping has to come before the cast to BYTE. At x = 0 the gradient is 0, and noise of -16
      // would otherwise wrap to 240, a bright speck in a dark area.
      p[1] = BYTE(std::clamp(int(255 * fy * fx) + n, 0, 255));
      p[2] = BYTE(std::clamp(int(200 * (1 - fy) + 40 * std::cos(fx * 20)) + n, 0, 255));
    }
  }
  return dib;
}

// Like kxbench::paired, but the side that runs first alternates every iteration.
template <typename Ours, typename Theirs>
void alternating(benchmark::State &state, Ours ours, Theirs theirs) {
  // a gathers our time and b theirs, summed over the whole run whatever the order of turns.
  Clock::duration a{}, b{};
  bool oursFirst = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      // With oursFirst true, turn 0 gives true == true and runs ours, and turn 1 gives false ==
      // true and runs theirs. With oursFirst false both results flip, so each side still runs
      // exactly once per iteration.
      const bool runOurs = (turn == 0) == oursFirst;
      const auto t0 = Clock::now();
      if (runOurs) ours(); else theirs();
      (runOurs ? a : b) += Clock::now() - t0;
    }
    oursFirst = !oursFirst;
  }
  // The sums are divided by the iteration count to give mean milliseconds per side. The time the
  // benchmark library itself reports covers both sides together, because nothing pauses its timer
  // here, so these counters are the figures to read.
  state.counters["ours_ms"] = std::chrono::duration<double, std::milli>(a).count() / state.iterations();
  state.counters["theirs_ms"] = std::chrono::duration<double, std::milli>(b).count() / state.iterations();
  state.counters["ratio"] = std::chrono::duration<double>(a).count() / std::chrono::duration<double>(b).count();
}

// Freeing the result is part of our measured time, just as writeOut frees the libvips result
// inside theirs. DoNotOptimize keeps the compiler from treating the result as unused.
void unload(KXBITMAP *dib) {
  benchmark::DoNotOptimize(dib);
  Kestrix_Unload(dib);
}

#ifdef KX_BENCH_HAVE_VIPS
void startVips() {
  // A function-local static is initialised once, so several benchmarks can call this while libvips
  // starts a single time. Without the zero cache limit, libvips could answer a repeated operation
  // from its cache, and later iterations would measure a lookup instead of the work.
  static const bool started = [] {
    if (VIPS_INIT("kx_bench")) std::abort();
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    return true;
  }();
  (void)started;
}

void writeOut(VipsImage *out) {
  size_t size = 0;
  // libvips evaluates lazily: an operation only builds a pipeline, and the pixels are computed
  // when something asks for them. Writing to memory forces the full result. The function also
  // drops the caller's reference to out, so out must not be used afterwards.
  void *mem = vips_image_write_to_memory(out, &size);
  if (!mem) std::abort();
  benchmark::DoNotOptimize(mem);
  g_free(mem);
  g_object_unref(out);
}

void BM_RescaleVersusVips(benchmark::State &state) {
  startVips();
  const int filter = int(state.range(0));
  // Any filter other than the first two falls through to the linear kernel, so registering a
  // further filter needs a matching case here.
  const VipsKernel kernel = filter == KXFILTER_LANCZOS3     ? VIPS_KERNEL_LANCZOS3
                            : filter == KXFILTER_CATMULLROM ? VIPS_KERNEL_CUBIC
                                                            : VIPS_KERNEL_LINEAR;
  KXBITMAP *dib = photo();
  // libvips does not copy this memory but reads it during every resize, so dib has to outlive in,
  // which is why in is released first below. The three-band layout also needs rows without
  // padding, which holds as 4000 x 3 = 12000 bytes is a multiple of four.
  VipsImage *in = vips_image_new_from_memory(Kestrix_GetBits(dib), pixelBytes(dib), kWidth,
                                             kHeight, 3, VIPS_FORMAT_UCHAR);
  if (!in) std::abort();
  alternating(
      state, [&] { unload(Kestrix_Rescale(dib, 1000, 750, filter)); },
      [&] {
        VipsImage *out = nullptr;
        // The scale 0.25 is 1000/4000 and also 750/3000, so it must change together with the
        // target size on our side. The null pointer ends the list of named options.
        if (vips_resize(in, &out, 0.25, "kernel", kernel, "gap", 0.0, nullptr)) std::abort();
        writeOut(out);
      });
  g_object_unref(in);
  Kestrix_Unload(dib);
}
// An even iteration count gives each side the first turn equally often, here five times out of
// ten.
BENCHMARK(BM_RescaleVersusVips)
    ->Arg(KXFILTER_LANCZOS3)->Arg(KXFILTER_CATMULLROM)->Arg(KXFILTER_BILINEAR)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

std::string jpegPath() {
  // The JPEG is written once per process and then shared by the thumbnail benchmarks. The process
  // id in its name keeps concurrent runs from overwriting each other's file.
  static const std::string path = [] {
    std::string p = "/tmp/kx_bench_thumb_" + std::to_string(getpid()) + ".jpg";
    KXBITMAP *dib = photo();
    if (!Kestrix_Save(KXF_JPEG, dib, p.c_str(), 90)) std::abort();
    Kestrix_Unload(dib);
    return p;
  }();
  return path;
}

void BM_ThumbnailVersusVips(benchmark::State &state) {
  startVips();
  const std::string path = jpegPath();
  alternating(
      state,
      [&] {
        KXBITMAP *full = Kestrix_Load(KXF_JPEG, path.c_str(), JPEG_LOAD_SIZE_HINT(256));
        unload(Kestrix_MakeThumbnail(full, 256, TRUE));
        Kestrix_Unload(full);
      },
      [&] {
        VipsImage *out = nullptr;
        // The target size of 256 turns 4000x3000 into 256x192. File reading and JPEG decoding
        // count on both sides.
        if (vips_thumbnail(path.c_str(), &out, 256, nullptr)) std::abort();
        writeOut(out);
      });
}
BENCHMARK(BM_ThumbnailVersusVips)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// convert runs as its own process on one thread, writing a PPM nobody reads.
void BM_ThumbnailVersusImageMagick(benchmark::State &state) {
  const std::string path = jpegPath();
  // The geometry 256x256 is a bounding box that keeps the aspect ratio. The measured time also
  // includes starting a shell and the convert process.
  const std::string cmd = "convert -limit thread 1 " + path + " -thumbnail 256x256 ppm:/dev/null";
  alternating(
      state,
      [&] {
        KXBITMAP *full = Kestrix_Load(KXF_JPEG, path.c_str(), JPEG_LOAD_SIZE_HINT(256));
        unload(Kestrix_MakeThumbnail(full, 256, TRUE));
        Kestrix_Unload(full);
      },
      [&] {
        if (std::system(cmd.c_str()) != 0) std::abort();
      });
}
BENCHMARK(BM_ThumbnailVersusImageMagick)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);
#endif

#ifdef KX_BENCH_HAVE_IMAGEQUANT
void BM_WuVersusImageQuant(benchmark::State &state) {
  KXBITMAP *dib = photo();
  // The conversion to RGBA happens before the timed part, so libimagequant is not charged for it.
  std::vector<BYTE> rgba(size_t(kWidth) * kHeight * 4);
  for (int y = 0; y < kHeight; ++y) {
    // Scanline 0 is the bottom row, so output row 0 reads scanline 2999 to get a top-down image.
    // The loop below also swaps blue and red and sets alpha to opaque.
    const BYTE *p = Kestrix_GetScanLine(dib, kHeight - 1 - y);
    BYTE *q = rgba.data() + size_t(y) * kWidth * 4;
    for (int x = 0; x < kWidth; ++x, p += 3, q += 4) {
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
      q[3] = 255;
    }
  }
  std::vector<BYTE> indices(size_t(kWidth) * kHeight);
  alternating(
      state, [&] { unload(Kestrix_ColorQuantize(dib, KXQ_WUQUANT)); },
      [&] {
        // All libimagequant objects are created anew in every iteration, so no histogram or
        // palette carries over from an earlier one.
        liq_attr *attr = liq_attr_create();
        liq_set_max_colors(attr, 256);
        liq_image *img = liq_image_create_rgba(attr, rgba.data(), kWidth, kHeight, 0);
        liq_result *res = nullptr;
        if (liq_image_quantize(img, attr, &res) != LIQ_OK) std::abort();
        // The dithering level must be set before remapping, because the remap step applies it.
        // Remapping then writes one palette index per pixel, which is the size indices was given.
        liq_set_dithering_level(res, 0);
        liq_write_remapped_image(res, img, indices.data(), indices.size());
        benchmark::DoNotOptimize(indices.data());
        liq_result_destroy(res);
        liq_image_destroy(img);
        liq_attr_destroy(attr);
      });
  Kestrix_Unload(dib);
}
BENCHMARK(BM_WuVersusImageQuant)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
#endif

// Absolute times, for the figures Pillow is compared with.
void BM_NeuQuant(benchmark::State &state) {
  KXBITMAP *dib = photo();
  for (auto _ : state) unload(Kestrix_ColorQuantize(dib, KXQ_NNQUANT));
  Kestrix_Unload(dib);
}
// A single iteration means the reported time is one run, not a mean.
BENCHMARK(BM_NeuQuant)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_FloydSteinberg(benchmark::State &state) {
  KXBITMAP *dib = photo();
  for (auto _ : state) unload(Kestrix_Dither(dib, KXD_FS));
  Kestrix_Unload(dib);
}
BENCHMARK(BM_FloydSteinberg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
