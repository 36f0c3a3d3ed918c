// PNG codec against libpng called directly on a 4000x3000 24-bit picture.
// Decode: Kestrix_LoadFromMemory against png_read_image of the same bytes
// into bottom-up BGR rows of one block. Encode at the default level: the
// codec into a memory stream against libpng with the same level, strategy,
// filters and chunks into a growing buffer. The Ratio benchmarks alternate
// the two inside every iteration, so load on the machine hits both alike, and
// report codec time / libpng time (and the output size ratio for encode).
#include "Kestrix.h"

#include <benchmark/benchmark.h>
#include <png.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kWidth = 4000, kHeight = 3000;
// Rows are padded to a multiple of 4 bytes: 4000 pixels take 12000, which stays 12000, while a
// width of 4001 would go from 12003 to 12004.
constexpr size_t kStride = (size_t(kWidth) * 3 + 3) & ~size_t(3);

// Gradients with a little noise: compresses like a photo-ish picture, not a flat fill.
KXBITMAP *samplePicture() {
  // Built on the first call and kept for the whole run. All the benchmarks share this one bitmap,
  // so callers must neither change nor unload it.
  static KXBITMAP *dib = [] {
    KXBITMAP *b = Kestrix_Allocate(kWidth, kHeight, 24, 0xFF0000, 0x00FF00, 0x0000FF);
    uint32_t state = 12345;
    for (int y = 0; y < kHeight; ++y) {
      BYTE *row = Kestrix_GetScanLine(b, y);
      for (int x = 0; x < kWidth; ++x) {
        state = state * 1103515245u + 12345u;
        BYTE noise = BYTE((state >> 16) & 7);
        // The byte casts wrap on purpose of the arithmetic: at x = 3999 the gradient gives 254,
        // and noise of 7 makes 261, stored as 5. The third channel reaches 437 before noise, so it
        // wraps along the diagonal too.
        row[3 * x] = BYTE(x * 255 / kWidth + noise);
        row[3 * x + 1] = BYTE(y * 255 / kHeight + noise);
        row[3 * x + 2] = BYTE((x + y) / 16 + noise);
      }
    }
    return b;
  }();
  return dib;
}

// Returns an empty vector when the save fails. The bytes are copied out before the stream is
// closed, so the time of a call covers the encode, that copy and the closing.
std::vector<BYTE> encodeKestrix(KXBITMAP *dib) {
  KXMEMORY *mem = Kestrix_OpenMemory(nullptr, 0);
  std::vector<BYTE> out;
  if (Kestrix_SaveToMemory(KXF_PNG, dib, mem, 0)) {
    BYTE *data = nullptr;
    DWORD size = 0;
    Kestrix_AcquireMemory(mem, &data, &size);
    out.assign(data, data + size);
  }
  Kestrix_CloseMemory(mem);
  return out;
}

const std::vector<BYTE> &samplePng() {
  static const std::vector<BYTE> bytes = encodeKestrix(samplePicture());
  return bytes;
}

// ---- libpng directly -----------------------------------------------------------

struct MemReader {
  const BYTE *data;
  size_t size, pos;
};

void readMem(png_structp png, png_bytep out, png_size_t n) {
  auto *r = static_cast<MemReader *>(png_get_io_ptr(png));
  // pos never passes size, so the subtraction cannot wrap. png_error does not return: it jumps to
  // the setjmp in decodeDirect, which then reports failure.
  if (n > r->size - r->pos) png_error(png, "short");
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
}

// Plain frames for setjmp: only raw pointers live across the libpng calls.
bool decodeDirect(const std::vector<BYTE> &png, BYTE *pixels, png_bytep *rows) {
  MemReader reader{png.data(), png.size(), 0};
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  // setjmp gives 0 on the direct call and nonzero when a libpng error jumps back here. The caller
  // owns pixels and rows, so only the libpng structs are released.
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, nullptr);
    return false;
  }
  png_set_read_fn(p, &reader, readMem);
  png_read_info(p, info);
  // Transformations have to be requested before png_read_update_info, which applies them to the
  // row layout that png_read_image then uses.
  png_set_bgr(p);
  png_read_update_info(p, info);
  // PNG rows run top to bottom and the block is bottom-up: row 0 goes to offset 12000 * 2999 and
  // row 2999 to offset 0. The layout comes from the constants, not the header, so the input must
  // be a 24-bit picture of exactly this size.
  for (int y = 0; y < kHeight; ++y) rows[y] = pixels + kStride * size_t(kHeight - 1 - y);
  png_read_image(p, rows);
  png_read_end(p, info);
  png_destroy_read_struct(&p, &info, nullptr);
  return true;
}

void writeMem(png_structp png, png_bytep data, png_size_t n) {
  auto *out = static_cast<std::vector<BYTE> *>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
// Memory needs no flushing, but a null callback would make libpng install its stdio flush, which
// treats the io pointer as a FILE.
void flushNothing(png_structp) {}

// What the codec asks of libpng for a 24-bit bitmap at the default level.
bool encodeDirect(KXBITMAP *dib, std::vector<BYTE> *out) {
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  // An error while writing lands here; out then keeps whatever was appended before it.
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    return false;
  }
  png_set_write_fn(p, out, writeMem, flushNothing);
  png_set_pHYs(p, info, Kestrix_GetDotsPerMeterX(dib), Kestrix_GetDotsPerMeterY(dib), PNG_RESOLUTION_METER);
  png_set_compression_strategy(p, 1);
  // Allows libpng to choose among these three filters for each row.
  png_set_filter(p, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE | PNG_FILTER_SUB | PNG_FILTER_PAETH);
  png_set_IHDR(p, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  png_set_bgr(p);
  png_write_info(p, info);
  for (int y = kHeight - 1; y >= 0; --y) png_write_row(p, Kestrix_GetScanLine(dib, y));
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return true;
}

// ---- Benchmarks -----------------------------------------------------------------

bool decodeKestrix(const std::vector<BYTE> &png) {
  KXMEMORY *mem = Kestrix_OpenMemory(const_cast<BYTE *>(png.data()), DWORD(png.size()));
  KXBITMAP *dib = Kestrix_LoadFromMemory(KXF_PNG, mem, 0);
  benchmark::DoNotOptimize(dib);
  bool ok = dib != nullptr;
  Kestrix_Unload(dib);
  Kestrix_CloseMemory(mem);
  return ok;
}

// rows is only scratch space for kHeight pointers, reused between calls and refilled each time
// because the pixel block moves. The block is left uninitialized, so its pages are first touched
// by the decode itself.
bool decodeLibpng(const std::vector<BYTE> &png, std::vector<png_bytep> &rows) {
  std::unique_ptr<BYTE[]> pixels(new BYTE[kStride * kHeight]);  // fresh, as a bitmap is
  bool ok = decodeDirect(png, pixels.get(), rows.data());
  benchmark::DoNotOptimize(pixels.get());
  return ok;
}

using Clock = std::chrono::steady_clock;

void BM_DecodeKestrix(benchmark::State &state) {
  const std::vector<BYTE> &png = samplePng();
  for (auto _ : state)
    if (!decodeKestrix(png)) state.SkipWithError("decode failed");
  // Counts decoded bytes, 36,000,000 per iteration, not the PNG's size. Widening first keeps the
  // product in 64 bits; 60 iterations would already overflow 32.
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}
BENCHMARK(BM_DecodeKestrix)->Unit(benchmark::kMillisecond);

void BM_DecodeLibpng(benchmark::State &state) {
  const std::vector<BYTE> &png = samplePng();
  std::vector<png_bytep> rows(kHeight);
  for (auto _ : state)
    if (!decodeLibpng(png, rows)) state.SkipWithError("decode failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}
BENCHMARK(BM_DecodeLibpng)->Unit(benchmark::kMillisecond);

// t1 both ends the codec's span and starts libpng's, so the two are timed back to back. The
// benchmark's own time covers both sides together; the counter holds the comparison, as a ratio of
// summed times.
void BM_DecodeRatio(benchmark::State &state) {
  const std::vector<BYTE> &png = samplePng();
  std::vector<png_bytep> rows(kHeight);
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!decodeKestrix(png)) state.SkipWithError("decode failed");
    auto t1 = Clock::now();
    if (!decodeLibpng(png, rows)) state.SkipWithError("decode failed");
    auto t2 = Clock::now();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  state.counters["kestrix/libpng"] = double(ours.count()) / double(theirs.count());
}
BENCHMARK(BM_DecodeRatio)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_EncodeKestrix(benchmark::State &state) {
  KXBITMAP *dib = samplePicture();
  for (auto _ : state) benchmark::DoNotOptimize(encodeKestrix(dib).size());
}
BENCHMARK(BM_EncodeKestrix)->Unit(benchmark::kMillisecond);

void BM_EncodeLibpng(benchmark::State &state) {
  KXBITMAP *dib = samplePicture();
  for (auto _ : state) {
    // A new vector each time, so growing the buffer from empty is part of the measured cost.
    std::vector<BYTE> out;
    if (!encodeDirect(dib, &out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.size());
  }
}
BENCHMARK(BM_EncodeLibpng)->Unit(benchmark::kMillisecond);

void BM_EncodeRatio(benchmark::State &state) {
  KXBITMAP *dib = samplePicture();
  Clock::duration ours{}, theirs{};
  size_t oursSize = 0, theirsSize = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    oursSize = encodeKestrix(dib).size();
    auto t1 = Clock::now();
    std::vector<BYTE> out;
    if (!encodeDirect(dib, &out)) state.SkipWithError("encode failed");
    auto t2 = Clock::now();
    theirsSize = out.size();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  state.counters["kestrix/libpng"] = double(ours.count()) / double(theirs.count());
  // Sizes come from the last iteration; above 1 means the codec's file is larger than libpng's.
  state.counters["size ratio"] = double(oursSize) / double(theirsSize);
}
BENCHMARK(BM_EncodeRatio)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
