// Pictures and baselines shared by the benchmarks. Each benchmark times the
// library beside its baseline in the same run, alternating which goes first,
// and reports the ratio of their medians (counter "ratio", ours / baseline)
// under the same load.
#pragma once

#include "Kestrix.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// A baseline: the bytes copied into a freshly allocated block, whose page
// faults a new bitmap pays too.
inline void copyToFreshBlock(const void *src, size_t bytes) {
  void *block = std::malloc(bytes);
  std::memcpy(block, src, bytes);
  benchmark::DoNotOptimize(block);
  benchmark::ClobberMemory();
  std::free(block);
}

// The baseline of new-bitmap operations: the bytes of their output copied
// into a block touched beforehand (no page faults), what a copy costs at best.
class WarmCopy {
 public:
  WarmCopy(const void *src, size_t bytes) : src_(src), block_(bytes, 1) {}
  explicit WarmCopy(KXBITMAP *dib) : WarmCopy(Kestrix_GetBits(dib), pixelBytes(dib)) {}
  void operator()() {
    std::memcpy(block_.data(), src_, block_.size());
    benchmark::DoNotOptimize(block_.data());
    benchmark::ClobberMemory();
  }
  size_t bytes() const { return block_.size(); }

 private:
  const void *src_;
  std::vector<BYTE> block_;
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs op (timed by the benchmark) and baseline (paused) in every iteration,
// the baseline first in every other one so neither side always runs on the
// caches the other left. Reports the medians of both sides in milliseconds
// ("ours_ms", "base_ms") and their ratio ("ratio", ours / baseline).
template <typename Op, typename Baseline>
void paired(benchmark::State &state, size_t bytes, Op op, Baseline baseline) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ours, theirs;
  auto timeBaseline = [&] {
    state.PauseTiming();
    const auto t = Clock::now();
    baseline();
    theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    state.ResumeTiming();
  };
  bool baselineFirst = false;
  for (auto _ : state) {
    if (baselineFirst) timeBaseline();
    const auto t = Clock::now();
    op();
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (!baselineFirst) timeBaseline();
    baselineFirst = !baselineFirst;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  const double a = median(ours), b = median(theirs);
  state.counters["ours_ms"] = a;
  state.counters["base_ms"] = b;
  state.counters["ratio"] = b > 0 ? a / b : 0;
}

}  // namespace kxbench
