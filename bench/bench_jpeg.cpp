// Decoding a 2000x1500 baseline JPEG from memory through the codec against
// libjpeg called directly with the same settings (arg 0: fast DCT without fancy
// upsampling, the codec's default; arg 1: accurate DCT).
#include "Kestrix.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <vector>

namespace {

constexpr int kWidth = 2000, kHeight = 1500;

const std::vector<BYTE> &sample() {
  static const std::vector<BYTE> bytes = [] {
    KXBITMAP *dib = Kestrix_Allocate(kWidth, kHeight, 24, 0, 0, 0);
    for (int y = 0; y < kHeight; ++y) {
      BYTE *row = Kestrix_GetScanLine(dib, y);
      for (int x = 0; x < kWidth; ++x) {
        row[3 * x + 0] = static_cast<BYTE>(x * 255 / kWidth);
        row[3 * x + 1] = static_cast<BYTE>(y * 255 / kHeight);
        row[3 * x + 2] = static_cast<BYTE>(((x / 16) ^ (y / 16)) * 37);
      }
    }
    KXMEMORY *mem = Kestrix_OpenMemory(nullptr, 0);
    Kestrix_SaveToMemory(KXF_JPEG, dib, mem, JPEG_SAVE_QUALITY_75);
    BYTE *data = nullptr;
    DWORD size = 0;
    Kestrix_AcquireMemory(mem, &data, &size);
    std::vector<BYTE> out(data, data + size);
    Kestrix_CloseMemory(mem);
    Kestrix_Unload(dib);
    return out;
  }();
  return bytes;
}

void BM_KestrixLoadFromMemory(benchmark::State &state) {
  const std::vector<BYTE> &jpg = sample();
  const int flags = state.range(0) ? JPEG_LOAD_ACCURATE_DCT : 0;
  for (auto _ : state) {
    KXMEMORY *mem = Kestrix_OpenMemory(const_cast<BYTE *>(jpg.data()), static_cast<DWORD>(jpg.size()));
    KXBITMAP *dib = Kestrix_LoadFromMemory(KXF_JPEG, mem, flags);
    if (!dib) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(dib);
    Kestrix_Unload(dib);
    Kestrix_CloseMemory(mem);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}
BENCHMARK(BM_KestrixLoadFromMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LibjpegDirect(benchmark::State &state) {
  const std::vector<BYTE> &jpg = sample();
  for (auto _ : state) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpg.data(), static_cast<unsigned long>(jpg.size()));
    jpeg_read_header(&cinfo, TRUE);
    if (!state.range(0)) {
      cinfo.dct_method = JDCT_IFAST;
      cinfo.do_fancy_upsampling = FALSE;
    }
    cinfo.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&cinfo);
    // Rows padded to 4 bytes and allocated per image, as a bitmap's are.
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
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}
BENCHMARK(BM_LibjpegDirect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
