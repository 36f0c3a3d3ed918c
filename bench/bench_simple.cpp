// Simple raster formats: uncompressed TARGA, PNM, SGI and Sun raster loads of
// a 4000x3000 24-bit picture against copying the file into a fresh block; the
// TARGA, PCX and SGI run-length decoders in MB/s of output; text PNM and HDR
// against netpbm's and ImageMagick's whole-process reading of the same file.
// Each pair runs turn and turn about, the order swapped every iteration.
#include "BenchSupport.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace kxbench;
using Clock = std::chrono::steady_clock;

// The baseline runs while the benchmark's timer is paused and is timed by hand, so the library's
// own time and byte rate describe op alone. Both durations for the ratio come from the same steady
// clock.
template <typename Op, typename Baseline>
void alternating(benchmark::State &state, size_t bytes, Op op, Baseline baseline) {
  Clock::duration ours{}, theirs{};
  bool oursFirst = true;
  for (auto _ : state) {
    state.PauseTiming();
    // On swapped iterations the baseline goes here, ahead of op; otherwise it goes after op, in
    // the second pause. Exactly one of the two blocks runs in each iteration.
    if (!oursFirst) {
      const auto t = Clock::now();
      baseline();
      theirs += Clock::now() - t;
    }
    state.ResumeTiming();
    const auto t0 = Clock::now();
    op();
    ours += Clock::now() - t0;
    state.PauseTiming();
    if (oursFirst) {
      const auto t = Clock::now();
      baseline();
      theirs += Clock::now() - t;
    }
    state.ResumeTiming();
    oursFirst = !oursFirst;
  }
  // Callers pass the decoded size as bytes, not the file size, so the rate stays comparable
  // between compressed and raw formats.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["ratio"] =
      std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(theirs).count();
}

std::vector<BYTE> saved(KESTRIX_FORMAT fif, KXBITMAP *dib, int flags) {
  KXMEMORY *mem = Kestrix_OpenMemory(nullptr, 0);
  Kestrix_SaveToMemory(fif, dib, mem, flags);
  BYTE *data = nullptr;
  DWORD size = 0;
  Kestrix_AcquireMemory(mem, &data, &size);
  // The bytes are copied into a vector before the stream is closed, so the result does not depend
  // on the lifetime of the stream's block.
  std::vector<BYTE> copy(data, data + size);
  Kestrix_CloseMemory(mem);
  return copy;
}

void put16be(std::vector<BYTE> &f, unsigned v) {
  f.push_back(BYTE(v >> 8));
  f.push_back(BYTE(v));
}
void put32be(std::vector<BYTE> &f, uint32_t v) {
  // The shifts 24, 16, 8 and 0 put the high byte first, and the cast drops the rest: 0x59A66A95
  // becomes 59 A6 6A 95.
  for (int s = 24; s >= 0; s -= 8) f.push_back(BYTE(v >> s));
}

// Pixel bytes with runs: bands of equal pixels broken by noise, so every
// packet kind appears.
std::vector<BYTE> bandedPlane(size_t n, unsigned seed) {
  std::vector<BYTE> v(n);
  unsigned state = seed;
  for (size_t i = 0; i < n; ++i) {
    state = state * 1103515245u + 12345u;
    // Out of every three blocks of 37 bytes the first is noise and the other two hold i / 200,
    // which changes only at multiples of 200. Bytes 37 to 110 are thus a run of 74 zeros, while
    // bytes 148 to 221 split at 200 into 52 zeros and 22 ones.
    v[i] = (i / 37) % 3 ? BYTE(i / 200) : BYTE(state >> 16);
  }
  return v;
}

KXBITMAP *bandedPicture() {
  KXBITMAP *dib = Kestrix_Allocate(kWidth, kHeight, 24, 0xFF0000, 0xFF00, 0xFF);
  for (int y = 0; y < kHeight; ++y) {
    BYTE *row = Kestrix_GetScanLine(dib, y);
    for (int x = 0; x < kWidth; ++x) {
      // Bands are 23 pixels wide and three of every four are uniform within a row: at y = 0,
      // pixels 23 to 45 have v = 7 and store 7, 0, 0. The noise bands depend on x alone, through
      // unsigned multiplication that wraps by design, so they repeat in every row.
      const bool run = (x / 23) % 4 != 0;
      const unsigned v = run ? unsigned(x / 23 * 7 + y) : unsigned(x * 2654435761u >> 13);
      row[3 * x] = BYTE(v);
      row[3 * x + 1] = BYTE(v >> 3);
      row[3 * x + 2] = BYTE(v >> 5);
    }
  }
  return dib;
}

// SGI: 512-byte header, then planes (verbatim) or the row tables and rows.
std::vector<BYTE> sgiFile(bool rle) {
  // Header bytes not set below stay zero. Fields are big-endian, so small values sit in the second
  // byte of their pair, as with f[5] and f[11], and the width 4000 = 0x0FA0 is stored as 0F A0.
  std::vector<BYTE> f(512, 0);
  f[0] = 0x01;
  f[1] = 0xDA;
  f[2] = rle ? 1 : 0;
  f[3] = 1;
  f[5] = 3;
  f[6] = BYTE(kWidth >> 8), f[7] = BYTE(kWidth);
  f[8] = BYTE(kHeight >> 8), f[9] = BYTE(kHeight);
  f[11] = 3;
  if (!rle) {
    for (unsigned c = 0; c < 3; ++c) {
      // The verbatim form stores three complete planes one after another instead of interleaved
      // pixels, and each plane has its own seed.
      std::vector<BYTE> plane = bandedPlane(size_t(kWidth) * kHeight, 7 + c);
      f.insert(f.end(), plane.begin(), plane.end());
    }
    return f;
  }
  std::vector<std::vector<BYTE>> rows;
  for (unsigned c = 0; c < 3; ++c) {
    for (int y = 0; y < kHeight; ++y) {
      // The seed 7 + c + 3 * y differs for every pair of channel and row, since c is below 3. Rows
      // are collected channel by channel, the order in which the tables further down must list
      // them.
      std::vector<BYTE> src = bandedPlane(kWidth, 7 + c + 3 * y), out;
      for (size_t x = 0; x < src.size();) {
        // A run stops at 127 because the count has to fit in the low seven bits of the packet
        // byte.
        size_t run = 1;
        while (x + run < src.size() && run < 127 && src[x + run] == src[x]) ++run;
        // Two equal bytes gain nothing as a run packet, which itself takes two bytes, so they are
        // left to the literal branch.
        if (run >= 3) {
          out.push_back(BYTE(run));
          out.push_back(src[x]);
          x += run;
          continue;
        }
        // A literal stretch ends where three equal bytes begin, so that the next pass can emit
        // them as a run. At least one byte is always taken: this point is reached only when the
        // bytes at x do not start such a triple or the row ends first. The outer loop therefore
        // always advances.
        size_t lit = 0;
        while (x + lit < src.size() && lit < 127 &&
               !(x + lit + 2 < src.size() && src[x + lit] == src[x + lit + 1] && src[x + lit] == src[x + lit + 2])) {
          ++lit;
        }
        // The high bit marks a literal packet and the low bits carry its length, so five literal
        // bytes start with 0x85, while a run of five starts with 0x05.
        out.push_back(BYTE(0x80 | lit));
        out.insert(out.end(), src.begin() + long(x), src.begin() + long(x + lit));
        x += lit;
      }
      // A zero count ends the row's data.
      out.push_back(0);
      rows.push_back(out);
    }
  }
  // Row data begins after the header and two tables of four bytes per row. With 3 x 3000 = 9000
  // rows that is 512 + 72000 = 72512.
  uint32_t at = uint32_t(512 + rows.size() * 8);
  // All offsets come first, then all lengths, then the rows, each in the same order. An offset is
  // written before at moves past its row.
  for (const auto &r : rows) put32be(f, at), at += uint32_t(r.size());
  for (const auto &r : rows) put32be(f, uint32_t(r.size()));
  for (const auto &r : rows) f.insert(f.end(), r.begin(), r.end());
  return f;
}

std::vector<BYTE> rasFile(KXBITMAP *dib) {
  std::vector<BYTE> f;
  // The header is eight big-endian words. The data length is 4000 x 3 x 3000 = 36000000 bytes, and
  // the last two words declare that there is no colour map.
  for (uint32_t v : {0x59A66A95u, uint32_t(kWidth), uint32_t(kHeight), 24u, uint32_t(kWidth * 3 * kHeight), 1u, 0u, 0u}) {
    put32be(f, v);
  }
  // Scanlines are stored bottom-up and the file top-down, so the loop starts at the last one. Sun
  // raster pads rows to an even length, which 12000 bytes already meets.
  for (int y = kHeight - 1; y >= 0; --y) {
    const BYTE *row = Kestrix_GetScanLine(dib, y);
    f.insert(f.end(), row, row + kWidth * 3);
  }
  return f;
}

// 8-bit PCX, run-length encoded, of the banded picture's first channel.
std::vector<BYTE> pcxFile() {
  std::vector<BYTE> f(128, 0);
  f[0] = 10, f[1] = 5, f[2] = 1, f[3] = 8;
  // PCX stores the last column and row, not the size, and low byte first: 3999 = 0x0F9F becomes 9F
  // 0F. The bytes per line at 66 hold the full 4000.
  f[8] = BYTE((kWidth - 1)), f[9] = BYTE((kWidth - 1) >> 8);
  f[10] = BYTE((kHeight - 1)), f[11] = BYTE((kHeight - 1) >> 8);
  f[65] = 1;
  f[66] = BYTE(kWidth), f[67] = BYTE(kWidth >> 8);
  for (int y = 0; y < kHeight; ++y) {
    std::vector<BYTE> src = bandedPlane(kWidth, 3 + y);
    for (size_t x = 0; x < src.size();) {
      // The count has only six bits beside the two marker bits, so a run stops at 63.
      size_t run = 1;
      while (x + run < src.size() && run < 63 && src[x + run] == src[x]) ++run;
      // A byte whose top two bits are set would be read as a count, so it needs a count even when
      // it stands alone: a single C5 is written as C1 C5. Four times 10 hex becomes C4 10, and a
      // lone 10 is written as it is.
      if (run > 1 || (src[x] & 0xC0) == 0xC0) {
        f.push_back(BYTE(0xC0 | run));
      }
      f.push_back(src[x]);
      x += run;
    }
  }
  // The marker byte announces the palette of 256 x 3 = 768 bytes that closes an 8-bit PCX file.
  f.push_back(0x0C);
  f.insert(f.end(), 768, 0);
  return f;
}

constexpr size_t kOutputMax = size_t(kWidth) * 3 * kHeight;

// With againstCopy the baseline copies as many bytes as the file holds; otherwise it copies
// outputBytes, which must not exceed kOutputMax, because the source block has that size.
void loadBench(benchmark::State &state, KESTRIX_FORMAT fif, const std::vector<BYTE> &file, size_t outputBytes,
               bool againstCopy) {
  alternating(
      state, outputBytes,
      [&] {
        // Opening and closing the memory stream is part of the measured time, as is freeing the
        // bitmap.
        KXMEMORY *mem = Kestrix_OpenMemory(const_cast<BYTE *>(file.data()), DWORD(file.size()));
        KXBITMAP *dib = Kestrix_LoadFromMemory(fif, mem, 0);
        benchmark::DoNotOptimize(dib);
        Kestrix_Unload(dib);
        Kestrix_CloseMemory(mem);
      },
      [&] {
        if (againstCopy) {
          copyToFreshBlock(file.data(), file.size());
        } else {
          // An output-sized copy as the yardstick of run-length decoders.
          static const std::vector<BYTE> output(kOutputMax, 1);
          copyToFreshBlock(output.data(), outputBytes);
        }
      });
}

const size_t kOutput24 = size_t(kWidth) * 3 * kHeight;

void BM_LoadTarga24Raw(benchmark::State &state) {
  // The benchmark library may call this function several times while it settles the iteration
  // count. The static keeps file creation to one time and outside the timed loop.
  static const std::vector<BYTE> file = [] {
    KXBITMAP *dib = noisePicture(24);
    std::vector<BYTE> f = saved(KXF_TARGA, dib, 0);
    Kestrix_Unload(dib);
    return f;
  }();
  loadBench(state, KXF_TARGA, file, kOutput24, true);
}
BENCHMARK(BM_LoadTarga24Raw)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadPpmRaw(benchmark::State &state) {
  static const std::vector<BYTE> file = [] {
    KXBITMAP *dib = noisePicture(24);
    std::vector<BYTE> f = saved(KXF_PPMRAW, dib, 0);
    Kestrix_Unload(dib);
    return f;
  }();
  loadBench(state, KXF_PPMRAW, file, kOutput24, true);
}
BENCHMARK(BM_LoadPpmRaw)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadSgiVerbatim(benchmark::State &state) {
  static const std::vector<BYTE> file = sgiFile(false);
  loadBench(state, KXF_SGI, file, kOutput24, true);
}
BENCHMARK(BM_LoadSgiVerbatim)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadRas24Raw(benchmark::State &state) {
  static const std::vector<BYTE> file = [] {
    KXBITMAP *dib = noisePicture(24);
    std::vector<BYTE> f = rasFile(dib);
    Kestrix_Unload(dib);
    return f;
  }();
  loadBench(state, KXF_RAS, file, kOutput24, true);
}
BENCHMARK(BM_LoadRas24Raw)->Unit(benchmark::kMillisecond)->UseRealTime();

// Run-length decoders: bytes processed are output bytes, so the rate is MB/s of output.
void BM_DecodeTargaRle(benchmark::State &state) {
  static const std::vector<BYTE> file = [] {
    // Noise would give the run-length encoder hardly any runs, so this file comes from the banded
    // picture.
    KXBITMAP *dib = bandedPicture();
    std::vector<BYTE> f = saved(KXF_TARGA, dib, TARGA_SAVE_COMPRESSED);
    Kestrix_Unload(dib);
    return f;
  }();
  loadBench(state, KXF_TARGA, file, kOutput24, false);
}
BENCHMARK(BM_DecodeTargaRle)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodePcxRle(benchmark::State &state) {
  static const std::vector<BYTE> file = pcxFile();
  // The picture has one byte per pixel, so its output is 12000000 bytes, a third of the 24-bit
  // size.
  loadBench(state, KXF_PCX, file, size_t(kWidth) * kHeight, false);
}
BENCHMARK(BM_DecodePcxRle)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeSgiRle(benchmark::State &state) {
  static const std::vector<BYTE> file = sgiFile(true);
  loadBench(state, KXF_SGI, file, kOutput24, false);
}
BENCHMARK(BM_DecodeSgiRle)->Unit(benchmark::kMillisecond)->UseRealTime();

// Whole-process peers read a file; our side loads the same file.
std::string writeTemp(const std::vector<BYTE> &bytes, const char *suffix) {
  // Within one process only the suffix tells files apart. Both HDR benchmarks use the same path
  // and write the same content to it, so a benchmark with different data needs another suffix.
  std::string path = "/tmp/kx_bench_simple_" + std::to_string(getpid()) + suffix;
  FILE *f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return path;
}

void fileLoadVsCommand(benchmark::State &state, KESTRIX_FORMAT fif, const std::string &path, const std::string &command,
                       size_t bytes) {
  alternating(
      state, bytes,
      [&] {
        KXBITMAP *dib = Kestrix_Load(fif, path.c_str(), 0);
        benchmark::DoNotOptimize(dib);
        Kestrix_Unload(dib);
      },
      [&] {
        // A non-zero exit status marks the benchmark as failed, so a missing tool does not show up
        // as a very fast peer.
        if (std::system(command.c_str()) != 0) state.SkipWithError("peer command failed");
      });
}

void BM_LoadPpmTextVsPamtopnm(benchmark::State &state) {
  static const std::string path = [] {
    // Text takes several characters per sample, and this picture is a quarter of the usual pixel
    // count; its decoded size is 9000000 bytes.
    KXBITMAP *dib = noisePicture(24, 2000, 1500);
    std::vector<BYTE> f = saved(KXF_PPM, dib, PNM_SAVE_AS_TEXT);
    Kestrix_Unload(dib);
    return writeTemp(f, ".ppm");
  }();
  fileLoadVsCommand(state, KXF_PPM, path, "pamtopnm '" + path + "' > /dev/null", size_t(2000) * 1500 * 3);
}
BENCHMARK(BM_LoadPpmTextVsPamtopnm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

KXBITMAP *hdrPicture() {
  KXBITMAP *dib = Kestrix_AllocateT(KXT_RGBF, 2000, 1500, 96, 0, 0, 0);
  for (int y = 0; y < 1500; ++y) {
    float *row = reinterpret_cast<float *>(Kestrix_GetScanLine(dib, y));
    for (int x = 0; x < 2000; ++x) {
      row[3 * x] = float(x % 97) * 0.1f;
      row[3 * x + 1] = float(y % 13) * 2.5f;
      // This channel switches between 0.01 and 100 every 50 pixels, so neighbouring stretches
      // differ by four orders of magnitude.
      row[3 * x + 2] = (x / 50) % 2 ? 100.0f : 0.01f;
    }
  }
  return dib;
}

void BM_LoadHdrVsConvert(benchmark::State &state) {
  static const std::string path = [] {
    KXBITMAP *dib = hdrPicture();
    std::vector<BYTE> f = saved(KXF_HDR, dib, 0);
    Kestrix_Unload(dib);
    return writeTemp(f, ".hdr");
  }();
  // Each pixel decodes to three floats, hence 12 bytes. The null: target makes convert read the
  // picture without writing a result.
  fileLoadVsCommand(state, KXF_HDR, path, "/usr/bin/convert '" + path + "' null: 2>/dev/null",
                    size_t(2000) * 1500 * 12);
}
BENCHMARK(BM_LoadHdrVsConvert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

void BM_SaveHdrVsConvert(benchmark::State &state) {
  static KXBITMAP *dib = hdrPicture();
  // path is built from dib, so the two statics must keep this order.
  static const std::string path = writeTemp(saved(KXF_HDR, dib, 0), ".hdr");
  // Both sides write to this same file in turn, and it is removed after the last iteration.
  const std::string out = path + ".out.hdr";
  alternating(
      state, size_t(2000) * 1500 * 12,
      [&] { benchmark::DoNotOptimize(Kestrix_Save(KXF_HDR, dib, out.c_str(), 0)); },
      [&] {
        // ImageMagick reading and writing the same picture, whole process.
        if (std::system(("/usr/bin/convert '" + path + "' '" + out + "' 2>/dev/null").c_str()) != 0) {
          state.SkipWithError("convert failed");
        }
      });
  std::remove(out.c_str());
}
BENCHMARK(BM_SaveHdrVsConvert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

}  // namespace
