// Pictures and baselines shared by the benchmarks. Each benchmark times the
// library beside its baseline in the same run, turn and turn about, and
// reports the ratio (counter "ratio", ours / baseline) under the same load.
#pragma once

#include "Kestrix.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace kxbench {

constexpr int kWidth = 4000, kHeight = 3000;

inline size_t pixelBytes(KXBITMAP *dib) {
  return size_t(Kestrix_GetPitch(dib)) * Kestrix_GetHeight(dib);
}

// A standard bitmap whose bytes are pseudo-random (incompressible, no runs).
inline KXBITMAP *noisePicture(int bpp, int width = kWidth, int height = kHeight) {
  KXBITMAP *dib = Kestrix_Allocate(width, height, bpp, 0xFF0000, 0xFF00, 0xFF);
  unsigned state = 12345;
  BYTE *bits = Kestrix_GetBits(dib);
  for (size_t i = 0, n = pixelBytes(dib); i < n; ++i) {
    state = state * 1103515245u + 12345u;
    bits[i] = static_cast<BYTE>(state >> 16);
  }
  return dib;
}

// The baseline of most benchmarks: the bytes copied into a freshly allocated
// block, whose page faults a new bitmap pays too.
inline void copyToFreshBlock(const void *src, size_t bytes) {
  void *block = std::malloc(bytes);
  std::memcpy(block, src, bytes);
  benchmark::DoNotOptimize(block);
  benchmark::ClobberMemory();
  std::free(block);
}

// Runs op (timed by the benchmark) and baseline (paused) alternately and
// reports the ratio of their summed wall times.
template <typename Op, typename Baseline>
void paired(benchmark::State &state, size_t bytes, Op op, Baseline baseline) {
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    op();
    ours += Clock::now() - t0;
    state.PauseTiming();
    const auto t1 = Clock::now();
    baseline();
    theirs += Clock::now() - t1;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["ratio"] = std::chrono::duration<double>(ours).count() /
                            std::chrono::duration<double>(theirs).count();
}

}  // namespace kxbench
