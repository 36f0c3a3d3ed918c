// TIFF strip decoding and encoding of a 4000x3000 RGB picture against
// libtiff called directly on the same bytes (and libvips's TIFF load on one
// thread when it is installed):
//   decode, no compression   TIFFReadEncodedStrip of every strip into a fresh block
//   decode, LZW + predictor  the same
//   encode, LZW / Deflate    TIFFWriteEncodedStrip from RGB rows prepared beforehand
#include "BenchSupport.h"

#include <tiffio.h>

#ifdef KX_BENCH_HAVE_VIPS
#include <vips/vips.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace kxbench;

// Smooth gradients with a little noise: compressible like a photograph.
KXBITMAP *photoPicture() {
  KXBITMAP *dib = Kestrix_Allocate(kWidth, kHeight, 24, 0xFF0000, 0xFF00, 0xFF);
  unsigned s = 99;
  for (int y = 0; y < kHeight; ++y) {
    BYTE *line = Kestrix_GetScanLine(dib, y);
    for (int x = 0; x < kWidth; ++x) {
      s = s * 1103515245u + 12345u;
      // Bits 16 to 18 of the generator give noise from 0 to 7; the low bits of such a generator
      // repeat after short periods.
      int n = int((s >> 16) & 7);
      // Each ramp climbs to 249 over the picture, so noise of 7 gives 256, which the mask wraps to
      // 0. The divisors 16, 12 and 28 are matched to the largest x, y and x + y.
      line[3 * x] = BYTE((x / 16 + n) & 255);
      line[3 * x + 1] = BYTE((y / 12 + n) & 255);
      line[3 * x + 2] = BYTE(((x + y) / 28 + n) & 255);
    }
  }
  return dib;
}

std::vector<BYTE> saveKestrix(KXBITMAP *dib, int flags) {
  KXMEMORY *mem = Kestrix_OpenMemory(nullptr, 0);
  if (!Kestrix_SaveToMemory(KXF_TIFF, dib, mem, flags)) std::abort();
  BYTE *data = nullptr;
  DWORD size = 0;
  Kestrix_AcquireMemory(mem, &data, &size);
  std::vector<BYTE> out(data, data + size);
  Kestrix_CloseMemory(mem);
  return out;
}

const std::vector<BYTE> &sample(int flags) {
  static std::vector<BYTE> plain, lzw;
  // Every flag other than TIFF_SAVE_NONE shares the second slot, and whichever comes first fills
  // it. The registered benchmarks pass only NONE and LZW; a further flag would need a slot of its
  // own.
  std::vector<BYTE> &v = flags == TIFF_SAVE_NONE ? plain : lzw;
  // An empty vector means the sample has not been built yet. The returned reference stays valid
  // because the vectors are static.
  if (v.empty()) {
    KXBITMAP *dib = flags == TIFF_SAVE_NONE ? noisePicture(24) : photoPicture();
    v = saveKestrix(dib, flags);
    Kestrix_Unload(dib);
  }
  return v;
}

// libtiff over a memory block, growable when writing.
struct MemFile {
  std::vector<BYTE> bytes;
  // pos may lie beyond the end of bytes after a seek: a read there returns nothing and a write
  // fills the gap.
  uint64_t pos = 0;
};
tsize_t mRead(thandle_t h, tdata_t b, tsize_t n) {
  auto *f = static_cast<MemFile *>(h);
  // Testing for the end first matters because the sizes are unsigned: with pos 10 and 8 bytes
  // held, 8 - 10 would wrap to a huge count.
  size_t k = f->pos >= f->bytes.size() ? 0 : std::min<uint64_t>(n, f->bytes.size() - f->pos);
  std::memcpy(b, f->bytes.data() + f->pos, k);
  f->pos += k;
  return tsize_t(k);
}
tsize_t mWrite(thandle_t h, tdata_t b, tsize_t n) {
  auto *f = static_cast<MemFile *>(h);
  // Growing zero-fills any gap: with 8 bytes held and pos 12, writing 4 bytes resizes to 16 and
  // leaves bytes 8 to 11 zero. Writes inside the existing range overwrite in place and never
  // shrink the block.
  if (f->pos + n > f->bytes.size()) f->bytes.resize(f->pos + n);
  std::memcpy(f->bytes.data() + f->pos, b, n);
  f->pos += n;
  return n;
}
toff_t mSeek(thandle_t h, toff_t o, int w) {
  auto *f = static_cast<MemFile *>(h);
  // Any mode other than SEEK_CUR and SEEK_END counts from the start. The offset is unsigned, so a
  // negative step arrives wrapped and the addition wraps it back to the right position.
  f->pos = (w == SEEK_CUR ? f->pos : w == SEEK_END ? f->bytes.size() : 0) + o;
  return f->pos;
}
// Nothing is released here, because the MemFile belongs to the caller, who still reads its bytes
// after TIFFClose.
int mClose(thandle_t) { return 0; }
toff_t mSize(thandle_t h) { return static_cast<MemFile *>(h)->bytes.size(); }
// Returning 0 reports that the file cannot be mapped, so libtiff goes through mRead.
int mMap(thandle_t, tdata_t *, toff_t *) { return 0; }
void mUnmap(thandle_t, tdata_t, toff_t) {}

void decodeLibtiff(MemFile &f) {
  // The same MemFile serves every iteration, and the previous one left pos wherever libtiff
  // stopped.
  f.pos = 0;
  TIFF *tif = TIFFClientOpen("", "rm", &f, mRead, mWrite, mSeek, mClose, mSize, mMap, mUnmap);
  if (!tif) std::abort();
  const tmsize_t stripSize = TIFFStripSize(tif);
  const uint32_t strips = TIFFNumberOfStrips(tif);
  const size_t total = size_t(kWidth) * kHeight * 3;
  // The block is allocated and freed in each call, so the cost of fresh memory counts here as it
  // does for a loader that returns a new bitmap.
  BYTE *block = static_cast<BYTE *>(std::malloc(total));
  size_t at = 0;
  for (uint32_t s = 0; s < strips; ++s) {
    // The last strip may hold fewer rows than a full one, so the request is limited to the room
    // left in the block, and at advances by what was really decoded.
    tmsize_t n = TIFFReadEncodedStrip(tif, s, block + at, std::min<tmsize_t>(stripSize, total - at));
    if (n < 0) std::abort();
    at += size_t(n);
  }
  benchmark::DoNotOptimize(block);
  std::free(block);
  TIFFClose(tif);
}

void decodeKestrix(const std::vector<BYTE> &bytes) {
  KXMEMORY *mem = Kestrix_OpenMemory(const_cast<BYTE *>(bytes.data()), DWORD(bytes.size()));
  KXBITMAP *dib = Kestrix_LoadFromMemory(KXF_TIFF, mem, 0);
  if (!dib) std::abort();
  benchmark::DoNotOptimize(dib);
  Kestrix_Unload(dib);
  Kestrix_CloseMemory(mem);
}

void BM_TiffDecodeVersusLibtiff(benchmark::State &state) {
  const int flags = int(state.range(0));
  const std::vector<BYTE> &bytes = sample(flags);
  // The file is copied into the MemFile before timing starts, so both sides decode identical
  // bytes.
  MemFile f{bytes};
  paired(state, size_t(kWidth) * kHeight * 3, [&] { decodeKestrix(bytes); },
         [&] { decodeLibtiff(f); });
}
BENCHMARK(BM_TiffDecodeVersusLibtiff)
    ->Arg(TIFF_SAVE_NONE)
    ->Arg(TIFF_SAVE_LZW)
    ->ArgName("flags")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

#ifdef KX_BENCH_HAVE_VIPS
void BM_TiffDecodeVersusVips(benchmark::State &state) {
  static const bool started = [] {
    if (VIPS_INIT("kx_bench")) std::abort();
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    return true;
  }();
  (void)started;
  const int flags = int(state.range(0));
  const std::vector<BYTE> &bytes = sample(flags);
  paired(state, size_t(kWidth) * kHeight * 3, [&] { decodeKestrix(bytes); }, [&] {
    VipsImage *out = nullptr;
    // Loading only sets up a lazy pipeline that reads from bytes, which must therefore stay alive
    // until the write to memory below has pulled all pixels through it.
    if (vips_tiffload_buffer(const_cast<BYTE *>(bytes.data()), bytes.size(), &out, nullptr)) std::abort();
    size_t size = 0;
    void *mem = vips_image_write_to_memory(out, &size);
    if (!mem) std::abort();
    benchmark::DoNotOptimize(mem);
    g_free(mem);
    g_object_unref(out);
  });
}
BENCHMARK(BM_TiffDecodeVersusVips)
    ->Arg(TIFF_SAVE_NONE)
    ->Arg(TIFF_SAVE_LZW)
    ->ArgName("flags")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);
#endif

void encodeLibtiff(const std::vector<BYTE> &rgb, uint16_t compression) {
  MemFile f;
  TIFF *tif = TIFFClientOpen("", "w", &f, mRead, mWrite, mSeek, mClose, mSize, mMap, mUnmap);
  if (!tif) std::abort();
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(kWidth));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(kHeight));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  // The predictor tag belongs to the codec, so libtiff accepts it only after the compression has
  // been set.
  TIFFSetField(tif, TIFFTAG_PREDICTOR, compression == COMPRESSION_LZW ? PREDICTOR_HORIZONTAL : PREDICTOR_NONE);
  // The default strip height is worked out from the row size, so width, samples and bit depth have
  // to be set before this call.
  const uint32_t rps = TIFFDefaultStripSize(tif, UINT32_MAX);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);
  const size_t row = size_t(kWidth) * 3;
  for (uint32_t y = 0, s = 0; y < uint32_t(kHeight); y += rps, ++s) {
    // The final strip gets only the rows that remain, which keeps the read inside rgb when rps
    // does not divide the height.
    const uint32_t rows = std::min<uint32_t>(rps, kHeight - y);
    if (TIFFWriteEncodedStrip(tif, s, const_cast<BYTE *>(rgb.data() + y * row), tmsize_t(rows * row)) < 0)
      std::abort();
  }
  // Closing writes the directory into the MemFile, so it must come before the bytes are taken as
  // the finished file.
  TIFFClose(tif);
  benchmark::DoNotOptimize(f.bytes.data());
}

void BM_TiffEncodeVersusLibtiff(benchmark::State &state) {
  const int flags = int(state.range(0));
  KXBITMAP *dib = photoPicture();
  // The baseline gets top-down RGB rows ready made.
  std::vector<BYTE> rgb(size_t(kWidth) * kHeight * 3);
  // This loop reverses the row order and swaps blue and red before the timing, so libtiff is
  // charged for encoding alone.
  for (int y = 0; y < kHeight; ++y) {
    const BYTE *src = Kestrix_GetScanLine(dib, kHeight - 1 - y);
    BYTE *dst = rgb.data() + size_t(y) * kWidth * 3;
    for (int x = 0; x < kWidth; ++x) {
      dst[3 * x] = src[3 * x + 2];
      dst[3 * x + 1] = src[3 * x + 1];
      dst[3 * x + 2] = src[3 * x];
    }
  }
  // Any flag other than LZW is encoded as Deflate here, so a new argument needs its own mapping to
  // compare like with like.
  const uint16_t compression = flags == TIFF_SAVE_LZW ? COMPRESSION_LZW : COMPRESSION_DEFLATE;
  // Our time includes copying the finished file out of the memory stream into a vector.
  paired(state, rgb.size(), [&] { benchmark::DoNotOptimize(saveKestrix(dib, flags).size()); },
         [&] { encodeLibtiff(rgb, compression); });
  Kestrix_Unload(dib);
}
BENCHMARK(BM_TiffEncodeVersusLibtiff)
    ->Arg(TIFF_SAVE_LZW)
    ->Arg(TIFF_SAVE_DEFLATE)
    ->ArgName("flags")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

}  // namespace
