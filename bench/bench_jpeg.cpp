// The JPEG codec against libjpeg called directly on the same 4000x3000 4:2:0
// picture with the same settings. Each iteration runs both sides in turn, so
// the "vs_libjpeg" counter is a ratio from one run (1.0 = no overhead):
//   BM_JpegDecode/0 fast DCT without fancy upsampling (the codec's default),
//   BM_JpegDecode/1 JPEG_LOAD_ACCURATE_DCT (accurate DCT, fancy upsampling);
//   BM_JpegEncode   quality 90, libjpeg's default sampling;
//   BM_JpegSizeHint 1/8-scale load against the full default load ("speedup"),
//                   textured and smooth pictures.
#include "Kestrix.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <vector>

namespace {

constexpr int kWidth = 4000, kHeight = 3000;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Smooth gradients with a texture, so neither side meets mostly empty blocks;
// without it (smooth) most blocks carry a few coefficients only.
KXBITMAP *picture(bool texture) {
  KXBITMAP *dib = Kestrix_Allocate(kWidth, kHeight, 24, 0, 0, 0);
  unsigned noise = 1;
  for (int y = 0; y < kHeight; ++y) {
    BYTE *row = Kestrix_GetScanLine(dib, y);
    for (int x = 0; x < kWidth; ++x) {
      noise = noise * 1103515245u + 12345u;
      const int n = texture ? static_cast<int>((noise >> 16) & 15) : 0;
      row[3 * x + 0] = static_cast<BYTE>(x * 200 / kWidth + n);
      row[3 * x + 1] = static_cast<BYTE>(y * 200 / kHeight + n);
      row[3 * x + 2] = static_cast<BYTE>(((x / 24) ^ (y / 24)) * 37);
    }
  }
  return dib;
}

KXBITMAP *sourceBitmap() {
  static KXBITMAP *dib = picture(true);
  return dib;
}

std::vector<BYTE> encodeSample(KXBITMAP *dib) {
  KXMEMORY *mem = Kestrix_OpenMemory(nullptr, 0);
  Kestrix_SaveToMemory(KXF_JPEG, dib, mem, JPEG_SAVE_CHROMA_420 | 90);
  BYTE *data = nullptr;
  DWORD size = 0;
  Kestrix_AcquireMemory(mem, &data, &size);
  std::vector<BYTE> out(data, data + size);
  Kestrix_CloseMemory(mem);
  return out;
}

const std::vector<BYTE> &smoothSample() {
  static const std::vector<BYTE> bytes = [] {
    KXBITMAP *dib = picture(false);
    std::vector<BYTE> out = encodeSample(dib);
    Kestrix_Unload(dib);
    return out;
  }();
  return bytes;
}

const std::vector<BYTE> &sample() {
  static const std::vector<BYTE> bytes = encodeSample(sourceBitmap());
  return bytes;
}

bool kestrixDecode(const std::vector<BYTE> &jpg, int flags) {
  KXMEMORY *mem = Kestrix_OpenMemory(const_cast<BYTE *>(jpg.data()), static_cast<DWORD>(jpg.size()));
  KXBITMAP *dib = Kestrix_LoadFromMemory(KXF_JPEG, mem, flags);
  const bool ok = dib != nullptr;
  benchmark::DoNotOptimize(dib);
  Kestrix_Unload(dib);
  Kestrix_CloseMemory(mem);
  return ok;
}

// Bottom-up BGR rows padded to 4 bytes, allocated per image, as a bitmap's are.
void libjpegDecode(const std::vector<BYTE> &jpg, bool accurate, unsigned denom = 1) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpg.data(), static_cast<unsigned long>(jpg.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (!accurate) {
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_fancy_upsampling = FALSE;
  }
  cinfo.out_color_space = JCS_EXT_BGR;
  cinfo.scale_denom = denom;
  jpeg_start_decompress(&cinfo);
  const size_t pitch = (cinfo.output_width * 3 + 3) & ~size_t(3);
  BYTE *pixels = static_cast<BYTE *>(std::malloc(pitch * cinfo.output_height));
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = pixels + pitch * (cinfo.output_height - 1 - cinfo.output_scanline);
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  benchmark::DoNotOptimize(pixels);
  std::free(pixels);
}

void BM_JpegDecode(benchmark::State &state) {
  const std::vector<BYTE> &jpg = sample();
  const bool accurate = state.range(0) != 0;
  double ours = 0, direct = 0;
  for (auto _ : state) {
    Clock::time_point t = Clock::now();
    if (!kestrixDecode(jpg, accurate ? JPEG_LOAD_ACCURATE_DCT : 0)) state.SkipWithError("decode failed");
    const double k = secondsSince(t);
    t = Clock::now();
    libjpegDecode(jpg, accurate);
    direct += secondsSince(t);
    ours += k;
    state.SetIterationTime(k);
  }
  state.counters["vs_libjpeg"] = ours / direct;
  state.counters["file_MB"] = jpg.size() / 1e6;
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}
BENCHMARK(BM_JpegDecode)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Quality 90, libjpeg's defaults otherwise (4:2:0), JFIF marker at 72 dpi.
size_t libjpegEncode(KXBITMAP *dib) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char *out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = kWidth;
  cinfo.image_height = kHeight;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  cinfo.density_unit = 1;
  cinfo.X_density = cinfo.Y_density = 72;
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  for (int y = kHeight - 1; y >= 0; --y) {
    JSAMPROW row = Kestrix_GetScanLine(dib, y);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return size;
}

void BM_JpegEncode(benchmark::State &state) {
  KXBITMAP *dib = sourceBitmap();
  double ours = 0, direct = 0;
  for (auto _ : state) {
    Clock::time_point t = Clock::now();
    KXMEMORY *mem = Kestrix_OpenMemory(nullptr, 0);
    if (!Kestrix_SaveToMemory(KXF_JPEG, dib, mem, 90)) state.SkipWithError("encode failed");
    Kestrix_CloseMemory(mem);
    const double k = secondsSince(t);
    t = Clock::now();
    benchmark::DoNotOptimize(libjpegEncode(dib));
    direct += secondsSince(t);
    ours += k;
    state.SetIterationTime(k);
  }
  state.counters["vs_libjpeg"] = ours / direct;
}
BENCHMARK(BM_JpegEncode)->UseManualTime()->Unit(benchmark::kMillisecond);

// Arg 0: the textured picture; 1: the smooth one, less bound by entropy decoding.
void BM_JpegSizeHint(benchmark::State &state) {
  const std::vector<BYTE> &jpg = state.range(0) ? smoothSample() : sample();
  double hinted = 0, full = 0, direct8 = 0, direct = 0;
  for (auto _ : state) {
    Clock::time_point t = Clock::now();
    if (!kestrixDecode(jpg, JPEG_LOAD_SIZE_HINT(500))) state.SkipWithError("decode failed");
    const double h = secondsSince(t);
    t = Clock::now();
    kestrixDecode(jpg, 0);
    full += secondsSince(t);
    hinted += h;
    state.SetIterationTime(h);
    t = Clock::now();
    libjpegDecode(jpg, false, 8);
    direct8 += secondsSince(t);
    t = Clock::now();
    libjpegDecode(jpg, false);
    direct += secondsSince(t);
  }
  state.counters["speedup"] = full / hinted;
  // The same ratio for libjpeg alone: the bound set by entropy decoding, which
  // scaling cannot skip.
  state.counters["libjpeg_speedup"] = direct / direct8;
  state.counters["file_MB"] = jpg.size() / 1e6;
}
BENCHMARK(BM_JpegSizeHint)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
