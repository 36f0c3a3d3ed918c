// GIF decode of a 100-frame 640x480 animation, frame by frame and composed,
// against giflib's DGifSlurp on the same bytes and against Pillow (which
// composes every frame it reads). Each iteration runs both sides, the order
// swapped every time; "ratio" is our summed time over theirs.
#include "Kestrix.h"

#include <benchmark/benchmark.h>

#ifdef KX_BENCH_HAVE_GIFLIB
#include <gif_lib.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kFrames = 100, kWidth = 640, kHeight = 480;

// A scene that moves: a gradient, a travelling disc and light noise, each
// frame with its own table, every frame covering the screen.
const std::vector<BYTE> &animation() {
  static const std::vector<BYTE> bytes = [] {
    std::vector<BYTE> out;
    // Built with a document on a new file: the GIF writer page by page.
    char path[] = "/tmp/kx-bench-gif-XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    KXMULTIBITMAP *anim = Kestrix_OpenMultiBitmap(KXF_GIF, path, TRUE, FALSE, TRUE, 0);
    unsigned state = 7;
    for (int f = 0; f < kFrames; ++f) {
      KXBITMAP *frame = Kestrix_Allocate(kWidth, kHeight, 8, 0, 0, 0);
      RGBQUAD *palette = Kestrix_GetPalette(frame);
      for (int i = 0; i < 256; ++i)
        palette[i] = RGBQUAD{BYTE(i), BYTE((i * 3 + f) & 255), BYTE(255 - i), 0};
      const double cx = 320 + 250 * std::cos(f * 0.1), cy = 240 + 180 * std::sin(f * 0.13);
      for (int y = 0; y < kHeight; ++y) {
        BYTE *row = Kestrix_GetScanLine(frame, kHeight - 1 - y);
        for (int x = 0; x < kWidth; ++x) {
          state = state * 1103515245u + 12345u;
          int v = (x + y + f * 4) / 6;
          if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < 80 * 80) v = 200 + (x & 7);
          if ((state >> 27) == 0) v += 1;  // a little dither noise
          row[x] = BYTE(v & 255);
        }
      }
      Kestrix_AppendPage(anim, frame);
      Kestrix_Unload(frame);
    }
    Kestrix_CloseMultiBitmap(anim, 0);
    FILE *f = std::fopen(path, "rb");
    if (f) {
      std::fseek(f, 0, SEEK_END);
      out.resize(size_t(std::ftell(f)));
      std::fseek(f, 0, SEEK_SET);
      if (std::fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
      std::fclose(f);
    }
    std::remove(path);
    return out;
  }();
  return bytes;
}

// Every page of the animation through a document, as a caller reads them.
void decodeAll(int flags) {
  const std::vector<BYTE> &file = animation();
  KXMEMORY *mem = Kestrix_OpenMemory(const_cast<BYTE *>(file.data()), DWORD(file.size()));
  KXMULTIBITMAP *doc = Kestrix_LoadMultiBitmapFromMemory(KXF_GIF, mem, flags);
  for (int i = 0; i < Kestrix_GetPageCount(doc); ++i) {
    KXBITMAP *page = Kestrix_LockPage(doc, i);
    benchmark::DoNotOptimize(page);
    Kestrix_UnlockPage(doc, page, FALSE);
  }
  Kestrix_CloseMultiBitmap(doc, 0);
  Kestrix_CloseMemory(mem);
}

using Clock = std::chrono::steady_clock;

// Both sides every iteration, first one then the other, swapping each time.
void alternate(benchmark::State &state, const std::function<void()> &ours,
               const std::function<double()> &theirs) {
  double a = 0, b = 0;
  bool oursFirst = true;
  for (auto _ : state) {
    auto runOurs = [&] {
      const auto t0 = Clock::now();
      ours();
      a += std::chrono::duration<double>(Clock::now() - t0).count();
    };
    if (oursFirst) runOurs();
    state.PauseTiming();
    b += theirs();
    state.ResumeTiming();
    if (!oursFirst) runOurs();
    oursFirst = !oursFirst;
  }
  state.counters["ratio"] = b > 0 ? a / b : 0;
  state.counters["ours_ms"] = 1000 * a / double(state.iterations());
  state.counters["theirs_ms"] = 1000 * b / double(state.iterations());
}

#ifdef KX_BENCH_HAVE_GIFLIB
struct MemoryInput {
  const BYTE *data;
  size_t size, at;
};
int readMemory(GifFileType *gif, GifByteType *buffer, int n) {
  MemoryInput *in = static_cast<MemoryInput *>(gif->UserData);
  size_t take = std::min(size_t(n), in->size - in->at);
  std::memcpy(buffer, in->data + in->at, take);
  in->at += take;
  return int(take);
}

double slurp() {
  const std::vector<BYTE> &file = animation();
  MemoryInput in{file.data(), file.size(), 0};
  const auto t0 = Clock::now();
  int error = 0;
  GifFileType *gif = DGifOpen(&in, readMemory, &error);
  if (gif && DGifSlurp(gif) == GIF_OK) benchmark::DoNotOptimize(gif->SavedImages);
  DGifCloseFile(gif, &error);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_GifDecodeFramesVsGiflib(benchmark::State &state) {
  alternate(state, [] { decodeAll(0); }, slurp);
}
BENCHMARK(BM_GifDecodeFramesVsGiflib)->Unit(benchmark::kMillisecond)->Iterations(20);
#endif

// Pillow reading (and so composing) every frame, timed inside Python.
double pillow() {
  static const std::string path = [] {
    char name[] = "/tmp/kx-bench-anim-XXXXXX";
    int fd = mkstemp(name);
    const std::vector<BYTE> &file = animation();
    if (fd >= 0) {
      if (write(fd, file.data(), file.size()) != ssize_t(file.size())) std::perror("write");
      close(fd);
    }
    return std::string(name);
  }();
  const std::string command =
      "/usr/bin/python3 -c \"import sys, time\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
      "t = time.perf_counter()\nfor k in range(im.n_frames):\n    im.seek(k); im.load()\n"
      "print(time.perf_counter() - t)\" " + path;
  FILE *p = popen(command.c_str(), "r");
  double seconds = 0;
  if (p) {
    if (std::fscanf(p, "%lf", &seconds) != 1) seconds = 0;
    pclose(p);
  }
  return seconds;
}

void BM_GifDecodeFramesVsPillow(benchmark::State &state) {
  alternate(state, [] { decodeAll(0); }, pillow);
}
BENCHMARK(BM_GifDecodeFramesVsPillow)->Unit(benchmark::kMillisecond)->Iterations(6);

void BM_GifCompositeVsPillow(benchmark::State &state) {
  alternate(state, [] { decodeAll(GIF_LOAD_COMPOSITE); }, pillow);
}
BENCHMARK(BM_GifCompositeVsPillow)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
