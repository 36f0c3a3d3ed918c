// Exif reading through a header-only JPEG load: a camera-sized block (IFD0, Exif IFD
// with 400 entries, maker note) and a hostile 64 KiB block of overlapping directories,
// each against the same JPEG without Exif, which is the cost of everything else.
#include "Kestrix.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

void put16(Bytes &b, size_t at, unsigned v) {
  b[at] = BYTE(v >> 8);
  b[at + 1] = BYTE(v);
}
void put32(Bytes &b, size_t at, uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v & 0xFFFF);
}
void entry(Bytes &b, size_t at, unsigned id, unsigned type, uint32_t count, uint32_t value) {
  put16(b, at, id);
  put16(b, at + 2, type);
  put32(b, at + 4, count);
  put32(b, at + 8, value);
}

// Big-endian TIFF data: IFD0 (Make, Exif pointer), an Exif IFD of n SHORT and RATIONAL
// entries, and a Canon note of one 40-element array.
Bytes cameraBlock(unsigned n) {
  const uint32_t ifd0 = 8, exif = ifd0 + 2 + 2 * 12 + 4;
  const uint32_t values = exif + 2 + (n + 1) * 12 + 4;
  const uint32_t note = values + 8 * n + 8;
  const uint32_t array = note + 2 + 12 + 4;
  const uint32_t make = array + 80;
  Bytes t(make + 6, 0);
  t[0] = t[1] = 'M';
  put16(t, 2, 42);
  put32(t, 4, ifd0);
  put16(t, ifd0, 2);
  entry(t, ifd0 + 2, 0x010F, 2, 6, make);
  for (int i = 0; i < 5; ++i) t[make + i] = BYTE("Canon"[i]);
  entry(t, ifd0 + 14, 0x8769, 4, 1, exif);
  put16(t, exif, n + 1);
  for (unsigned i = 0; i < n; ++i) {
    if (i % 2) {
      entry(t, exif + 2 + 12 * i, 0x9000 + i, 5, 1, values + 8 * i);
      put32(t, values + 8 * i, i);
      put32(t, values + 8 * i + 4, 250);
    } else {
      entry(t, exif + 2 + 12 * i, 0x9000 + i, 3, 1, i << 16);
    }
  }
  entry(t, exif + 2 + 12 * n, 0x927C, 7, array + 80 - note, note);
  put16(t, note, 1);
  entry(t, note + 2, 0x0001, 3, 40, array);
  return t;
}

// Every entry an Exif pointer to the two bytes before it: directories that overlap.
Bytes overlappingBlock() {
  const uint32_t n = (65000 - 16) / 12;
  Bytes t(10 + 12 * n + 4, 0);
  t[0] = t[1] = 'M';
  put16(t, 2, 42);
  put32(t, 4, 8);
  put16(t, 8, n);
  for (uint32_t i = 0; i < n; ++i) entry(t, 10 + 12 * i, 0x8769, 4, 1, 8 + 12 * i);
  return t;
}

Bytes jpegWith(const Bytes &tiff) {
  KXBITMAP *dib = Kestrix_Allocate(16, 16, 24, 0, 0, 0);
  KXMEMORY *mem = Kestrix_OpenMemory(nullptr, 0);
  Kestrix_SaveToMemory(KXF_JPEG, dib, mem, 0);
  BYTE *data = nullptr;
  DWORD size = 0;
  Kestrix_AcquireMemory(mem, &data, &size);
  Bytes out(data, data + size);
  Kestrix_CloseMemory(mem);
  Kestrix_Unload(dib);
  if (tiff.empty() || out.size() < 2) return out;
  Bytes segment = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  segment.insert(segment.end(), tiff.begin(), tiff.end());
  put16(segment, 2, unsigned(segment.size() - 2));
  out.insert(out.begin() + 2, segment.begin(), segment.end());
  return out;
}

// Counter "tags": what one load stored in the Exif and maker-note models.
void loadHeader(benchmark::State &state, const Bytes &jpeg) {
  unsigned tags = 0;
  for (auto _ : state) {
    KXMEMORY *mem = Kestrix_OpenMemory(const_cast<BYTE *>(jpeg.data()), DWORD(jpeg.size()));
    KXBITMAP *dib = Kestrix_LoadFromMemory(KXF_JPEG, mem, LOAD_NOPIXELS);
    if (!dib) state.SkipWithError("load failed");
    tags = Kestrix_GetMetadataCount(KXMD_EXIF_MAIN, dib) +
           Kestrix_GetMetadataCount(KXMD_EXIF_EXIF, dib) +
           Kestrix_GetMetadataCount(KXMD_EXIF_MAKERNOTE, dib);
    Kestrix_Unload(dib);
    Kestrix_CloseMemory(mem);
  }
  state.counters["tags"] = tags;
}

void BM_JpegHeaderWithoutExif(benchmark::State &state) {
  static const Bytes jpeg = jpegWith({});
  loadHeader(state, jpeg);
}
BENCHMARK(BM_JpegHeaderWithoutExif)->Unit(benchmark::kMicrosecond);

void BM_JpegHeaderCameraExif(benchmark::State &state) {
  static const Bytes jpeg = jpegWith(cameraBlock(400));
  loadHeader(state, jpeg);
}
BENCHMARK(BM_JpegHeaderCameraExif)->Unit(benchmark::kMicrosecond);

void BM_JpegHeaderOverlappingExif(benchmark::State &state) {
  static const Bytes jpeg = jpegWith(overlappingBlock());
  loadHeader(state, jpeg);
}
BENCHMARK(BM_JpegHeaderOverlappingExif)->Unit(benchmark::kMicrosecond);

}  // namespace
