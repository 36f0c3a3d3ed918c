// PNG decode of a 2000x1500 RGB picture from memory: the codec through
// Kestrix_LoadFromMemory against libpng reading the same bytes directly
// (png_read_image into a fresh buffer, BGR order as the codec asks for).
#include "Kestrix.h"

#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr int kWidth = 2000, kHeight = 1500;

// Gradients with a little noise: compresses like a photo-ish picture, not a flat fill.
const std::vector<BYTE> &samplePng() {
  static const std::vector<BYTE> bytes = [] {
    KXBITMAP *dib = Kestrix_Allocate(kWidth, kHeight, 24, 0xFF0000, 0x00FF00, 0x0000FF);
    uint32_t state = 12345;
    for (int y = 0; y < kHeight; ++y) {
      BYTE *row = Kestrix_GetScanLine(dib, y);
      for (int x = 0; x < kWidth; ++x) {
        state = state * 1103515245u + 12345u;
        BYTE noise = BYTE((state >> 16) & 7);
        row[3 * x] = BYTE(x * 255 / kWidth + noise);
        row[3 * x + 1] = BYTE(y * 255 / kHeight + noise);
        row[3 * x + 2] = BYTE((x + y) / 16 + noise);
      }
    }
    KXMEMORY *mem = Kestrix_OpenMemory(nullptr, 0);
    Kestrix_SaveToMemory(KXF_PNG, dib, mem, 0);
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
  const std::vector<BYTE> &png = samplePng();
  for (auto _ : state) {
    KXMEMORY *mem = Kestrix_OpenMemory(const_cast<BYTE *>(png.data()), DWORD(png.size()));
    KXBITMAP *dib = Kestrix_LoadFromMemory(KXF_PNG, mem, 0);
    if (!dib) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(dib);
    Kestrix_Unload(dib);
    Kestrix_CloseMemory(mem);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}
BENCHMARK(BM_KestrixLoadFromMemory)->Unit(benchmark::kMillisecond);

struct MemReader {
  const BYTE *data;
  size_t size, pos;
};

void readMem(png_structp png, png_bytep out, png_size_t n) {
  auto *r = static_cast<MemReader *>(png_get_io_ptr(png));
  if (r->pos + n > r->size) png_error(png, "short");
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
}

// Plain frame for setjmp: only raw pointers live across png_read_image.
bool decodeDirect(const std::vector<BYTE> &png, BYTE *pixels, png_bytep *rows) {
  MemReader reader{png.data(), png.size(), 0};
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, nullptr);
    return false;
  }
  png_set_read_fn(p, &reader, readMem);
  png_read_info(p, info);
  png_set_bgr(p);
  png_read_update_info(p, info);
  size_t stride = (size_t(kWidth) * 3 + 3) & ~size_t(3);
  for (int y = 0; y < kHeight; ++y) rows[y] = pixels + stride * size_t(kHeight - 1 - y);
  png_read_image(p, rows);
  png_read_end(p, info);
  png_destroy_read_struct(&p, &info, nullptr);
  return true;
}

void BM_LibpngDirect(benchmark::State &state) {
  const std::vector<BYTE> &png = samplePng();
  size_t stride = (size_t(kWidth) * 3 + 3) & ~size_t(3);
  std::vector<png_bytep> rows(kHeight);
  for (auto _ : state) {
    std::vector<BYTE> pixels(stride * kHeight);  // fresh, as a bitmap is
    if (!decodeDirect(png, pixels.data(), rows.data())) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(pixels.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}
BENCHMARK(BM_LibpngDirect)->Unit(benchmark::kMillisecond);

}  // namespace
