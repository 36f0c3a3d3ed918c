// NeuQuant colour quantizer: a one-dimensional self-organising network of
// palette entries trained on the picture's pixels, integer arithmetic only.
#include "Kestrix.h"
#include "convert/Quantize.h"
#include "core/Bitmap.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
// Builds a palette by training a line of colour entries on sampled pixels, then maps each pixel to
// a near entry. run drives the order: initNet spreads the entries along the greys, learn pulls
// them towards the samples with shrinking strength and reach, unbias brings them back to 8 bits,
// reserved colours are appended, the palette is written, and buildIndex sorts the entries for
// searchIndex. contest picks the entry to move for each sample, and its AVX2 form must give the
// same picks as the scalar loop.
#define KX_NN_AVX2 1
#include <immintrin.h>
#endif

namespace {

constexpr int kNetBiasShift = 4;     // colour values held x 16 while learning
constexpr int kNCycles = 100;        // learning-rate and radius updates per pass
constexpr int kIntBiasShift = 16;    // unit of frequency and bias
constexpr int kIntBias = 1 << kIntBiasShift;
constexpr int kGammaShift = 10;
constexpr int kBetaShift = 10;
constexpr int kBeta = kIntBias >> kBetaShift;  // winner frequency gain
constexpr int kBetaGamma = kIntBias << (kGammaShift - kBetaShift);
constexpr int kRadiusBiasShift = 6;
constexpr int kRadiusDec = 30;
constexpr int kAlphaBiasShift = 10;
constexpr int kInitAlpha = 1 << kAlphaBiasShift;
constexpr int kRadBiasShift = 8;
constexpr int kRadBias = 1 << kRadBiasShift;
constexpr int kAlphaRadBShift = kAlphaBiasShift + kRadBiasShift;
constexpr int kAlphaRadBias = 1 << kAlphaRadBShift;
constexpr int64_t kPrime1 = 499, kPrime2 = 491, kPrime3 = 487, kPrime4 = 503;
// Three channels of this sum to about 805 million, which still fits an int.
constexpr int kFar = 1 << 28;  // colour of padding entries: never nearest, never the winner

// Rounds up to a multiple of 8, so 250 gives 256, and the vector loop can load full groups without
// passing the end of the arrays.
size_t padded(int n) { return (size_t(n) + 7) & ~size_t(7); }

#ifdef KX_NN_AVX2
bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

class NNQuantizer {
 public:
  // m_initrad has to be declared before m_initradius and m_radpower, which are computed from it. A
  // net of 256 starts with a reach of 32 entries; below 16 entries the reach is 1, which learn
  // treats as none.
  NNQuantizer(KXBITMAP *dib, int netsize)
      : m_dib(dib),
        m_width(Kestrix_GetWidth(dib)),
        m_height(Kestrix_GetHeight(dib)),
        m_line(int64_t(Kestrix_GetLine(dib))),
        m_netsize(netsize),
        m_maxnetpos(netsize - 1),
        m_initrad(netsize < 8 ? 1 : netsize >> 3),
        m_initradius(m_initrad * (1 << kRadiusBiasShift)),
        m_network(size_t(netsize)),
        m_b(padded(netsize), kFar),
        m_g(padded(netsize), kFar),
        m_r(padded(netsize), kFar),
        m_bias(padded(netsize), 0),
        m_freq(padded(netsize), 0),
        m_radpower(size_t(m_initrad), 0) {}

  KXBITMAP *run(int reserveSize, const RGBQUAD *reserve, int sampling);

 private:
  void initNet(int n);
  void learn(int n, int sampling);
  void unbias(int n);
  void buildIndex();
  int searchIndex(int b, int g, int r) const;
  int contest(int n, int b, int g, int r);
#ifdef KX_NN_AVX2
  int contestAvx2(int n, int b, int g, int r);
#endif
  void alterSingle(int alpha, int i, int b, int g, int r);
  void alterNeighbours(int n, int rad, int i, int b, int g, int r);
  void setRadPower(int alpha, int rad);

  KXBITMAP *m_dib;
  unsigned m_width, m_height;
  int64_t m_line;  // bytes of pixel data per scan line
  // m_initrad counts entries; m_initradius is the same reach times 64, so that it can shrink in
  // fractions of an entry.
  int m_netsize, m_maxnetpos, m_initrad, m_initradius;
  struct Entry {
    // index is the palette slot, which stays with the colour when buildIndex reorders the entries.
    int b, g, r, index;
  };
  std::vector<Entry> m_network;
  // While learning, colours are held apart (blue, green, red arrays) so the
  // contest runs eight entries per step; padded entries sit far from every colour.
  std::vector<int> m_b, m_g, m_r;
  std::vector<int> m_bias, m_freq, m_radpower;
  int m_netindex[256] = {};
};

void NNQuantizer::initNet(int n) {
  for (int i = 0; i < n; ++i) {
    // Evenly spaced greys, times 16: with n = 256, entry 128 starts at 2048, which is grey 128.
    const int v = (i << (kNetBiasShift + 8)) / n;
    m_b[size_t(i)] = m_g[size_t(i)] = m_r[size_t(i)] = v;
    m_freq[size_t(i)] = kIntBias / n;
    m_bias[size_t(i)] = 0;
  }
}

void NNQuantizer::unbias(int n) {
  auto un = [](int v) {
    // Adds half a unit before dividing by 16, so 2047 becomes 128. From 4088 upwards the rounding
    // would give 256, hence the cap.
    const int t = (v + (1 << (kNetBiasShift - 1))) >> kNetBiasShift;
    return t > 255 ? 255 : t;
  };
  for (int i = 0; i < n; ++i)
    m_network[size_t(i)] = {un(m_b[size_t(i)]), un(m_g[size_t(i)]), un(m_r[size_t(i)]), i};
}

// Sorted by green, with the index of the first entry to try for each green.
void NNQuantizer::buildIndex() {
  // A green that occurs points to the middle of its run, one that does not to the next larger
  // entry. For sorted greens 10, 10, 10, 40, green 10 gets (0 + 3) >> 1 = 1, greens 11 to 39 get
  // 3, and those above 40 get the last entry.
  int previouscol = 0, startpos = 0;
  for (int i = 0; i < m_netsize; ++i) {
    int smallpos = i, smallval = m_network[size_t(i)].g;
    for (int j = i + 1; j < m_netsize; ++j)
      if (m_network[size_t(j)].g < smallval) {
        smallpos = j;
        smallval = m_network[size_t(j)].g;
      }
    if (i != smallpos) std::swap(m_network[size_t(i)], m_network[size_t(smallpos)]);
    if (smallval != previouscol) {
      m_netindex[previouscol] = (startpos + i) >> 1;
      for (int j = previouscol + 1; j < smallval; ++j) m_netindex[j] = i;
      previouscol = smallval;
      startpos = i;
    }
  }
  m_netindex[previouscol] = (startpos + m_maxnetpos) >> 1;
  for (int j = previouscol + 1; j < 256; ++j) m_netindex[j] = m_maxnetpos;
}

int NNQuantizer::searchIndex(int b, int g, int r) const {
  // No distance exceeds 3 * 255 = 765, so the first entry looked at replaces these starting
  // values.
  int bestd = 1000, best = 255;
  // i walks up and j walks down from the starting entry, taking turns.
  int i = m_netindex[g], j = i - 1;
  while (i < m_netsize || j >= 0) {
    if (i < m_netsize) {
      const Entry &p = m_network[size_t(i)];
      int dist = p.g - g;
      // Entries are sorted by green, so once green alone is as far as the best match, nothing
      // further this way can be nearer.
      if (dist >= bestd) {
        i = m_netsize;
      } else {
        ++i;
        // The difference is negative when g lies above every entry's green, hence the abs. Red is
        // added only if green and blue still leave a chance.
        dist = std::abs(dist) + std::abs(p.b - b);
        if (dist < bestd) {
          dist += std::abs(p.r - r);
          if (dist < bestd) {
            bestd = dist;
            best = p.index;
          }
        }
      }
    }
    if (j >= 0) {
      const Entry &p = m_network[size_t(j)];
      int dist = g - p.g;
      if (dist >= bestd) {
        j = -1;
      } else {
        --j;
        dist = std::abs(dist) + std::abs(p.b - b);
        if (dist < bestd) {
          dist += std::abs(p.r - r);
          if (dist < bestd) {
            bestd = dist;
            best = p.index;
          }
        }
      }
    }
  }
  return best;
}

// Finds the nearest entry and the winner by biased distance (the first of
// equals each time), and moves every entry's frequency and bias.
int NNQuantizer::contest(int n, int b, int g, int r) {
#ifdef KX_NN_AVX2
  if (haveAvx2()) return contestAvx2(n, b, g, r);
#endif
  int bestd = INT_MAX, bestbiasd = INT_MAX, bestpos = -1, bestbiaspos = -1;
  for (int i = 0; i < n; ++i) {
    const size_t k = size_t(i);
    const int dist = std::abs(m_b[k] - b) + std::abs(m_g[k] - g) + std::abs(m_r[k] - r);
    if (dist < bestd) {
      bestd = dist;
      bestpos = i;
    }
    // Brings the bias to the scale of the colours: 65536 >> 12 is 16, one 8-bit level. A positive
    // bias makes an entry look nearer than it is.
    const int biasdist = dist - (m_bias[k] >> (kIntBiasShift - kNetBiasShift));
    if (biasdist < bestbiasd) {
      bestbiasd = biasdist;
      bestbiaspos = i;
    }
    // Every entry loses 1/1024 of its frequency and gains bias in return, so one that seldom wins
    // becomes easier to pick.
    const int betafreq = m_freq[k] >> kBetaShift;
    m_freq[k] -= betafreq;
    m_bias[k] += betafreq << kGammaShift;
  }
  // The gain in frequency goes to the truly nearest entry, while the entry returned for moving is
  // the biased winner; the two can differ.
  m_freq[size_t(bestpos)] += kBeta;
  m_bias[size_t(bestpos)] -= kBetaGamma;
  return bestbiaspos;
}

#ifdef KX_NN_AVX2
namespace {
// Lane with the smallest value, the lowest index among equal values.
__attribute__((target("avx2"))) int firstMinimum(__m256i value, __m256i index) {
  // The aligned stores need 32-byte alignment.
  alignas(32) int v[8], ix[8];
  _mm256_store_si256(reinterpret_cast<__m256i *>(v), value);
  _mm256_store_si256(reinterpret_cast<__m256i *>(ix), index);
  int best = 0;
  // Lane order is not entry order: lane 0 may hold entry 8 while lane 3 holds entry 3, so ties are
  // settled by index.
  for (int k = 1; k < 8; ++k)
    if (v[k] < v[best] || (v[k] == v[best] && ix[k] < ix[best])) best = k;
  return ix[best];
}
}  // namespace

// Eight entries per step; each lane keeps its first minimum, and the lanes'
// minima are joined taking the lowest index, which is the scalar order's pick.
__attribute__((target("avx2"))) int NNQuantizer::contestAvx2(int n, int b, int g, int r) {
  const __m256i vb = _mm256_set1_epi32(b), vg = _mm256_set1_epi32(g), vr = _mm256_set1_epi32(r);
  __m256i bestd = _mm256_set1_epi32(INT_MAX), bestpos = _mm256_setzero_si256();
  __m256i bestbd = bestd, bestbpos = bestpos;
  __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i eight = _mm256_set1_epi32(8);
  // Entries from n upwards still hold kFar with zero frequency and bias, so they cannot win and
  // their counters stay 0.
  for (size_t i = 0; i < padded(n); i += 8, idx = _mm256_add_epi32(idx, eight)) {
    const __m256i d = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_abs_epi32(_mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(&m_b[i])), vb)),
                         _mm256_abs_epi32(_mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(&m_g[i])), vg))),
        _mm256_abs_epi32(_mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(&m_r[i])), vr)));
    // A strict comparison keeps the earlier entry on a tie, as the scalar loop does.
    const __m256i lt = _mm256_cmpgt_epi32(bestd, d);
    bestd = _mm256_blendv_epi8(bestd, d, lt);
    bestpos = _mm256_blendv_epi8(bestpos, idx, lt);
    __m256i *biasp = reinterpret_cast<__m256i *>(&m_bias[i]), *freqp = reinterpret_cast<__m256i *>(&m_freq[i]);
    __m256i bias = _mm256_loadu_si256(biasp), freq = _mm256_loadu_si256(freqp);
    const __m256i bd = _mm256_sub_epi32(d, _mm256_srai_epi32(bias, kIntBiasShift - kNetBiasShift));
    const __m256i lt2 = _mm256_cmpgt_epi32(bestbd, bd);
    bestbd = _mm256_blendv_epi8(bestbd, bd, lt2);
    bestbpos = _mm256_blendv_epi8(bestbpos, idx, lt2);
    const __m256i betafreq = _mm256_srai_epi32(freq, kBetaShift);
    freq = _mm256_sub_epi32(freq, betafreq);
    bias = _mm256_add_epi32(bias, _mm256_slli_epi32(betafreq, kGammaShift));
    _mm256_storeu_si256(freqp, freq);
    _mm256_storeu_si256(biasp, bias);
  }
  const int bestp = firstMinimum(bestd, bestpos);
  m_freq[size_t(bestp)] += kBeta;
  m_bias[size_t(bestp)] -= kBetaGamma;
  return firstMinimum(bestbd, bestbpos);
}
#endif

void NNQuantizer::alterSingle(int alpha, int i, int b, int g, int r) {
  const size_t k = size_t(i);
  // Moves the entry alpha / 1024 of the way to the colour: at 512, 1600 goes to 1200 for a target
  // of 800. As alpha never exceeds 1024 there is no overshoot, and values stay within the colour
  // range.
  m_b[k] -= (alpha * (m_b[k] - b)) / kInitAlpha;
  m_g[k] -= (alpha * (m_g[k] - g)) / kInitAlpha;
  m_r[k] -= (alpha * (m_r[k] - r)) / kInitAlpha;
}

void NNQuantizer::alterNeighbours(int n, int rad, int i, int b, int g, int r) {
  // Starts at 1 because alterSingle has already moved the winner. The strength is at most 262144
  // and a difference at most 4080, so the product stays below 2^31.
  for (int k = 1; k < rad; ++k) {
    const int a = m_radpower[size_t(k)];
    auto move = [&](size_t e) {
      m_b[e] -= (a * (m_b[e] - b)) / kAlphaRadBias;
      m_g[e] -= (a * (m_g[e] - g)) / kAlphaRadBias;
      m_r[e] -= (a * (m_r[e] - r)) / kAlphaRadBias;
    };
    if (i + k < n) move(size_t(i + k));
    if (i - k >= 0) move(size_t(i - k));
  }
}

void NNQuantizer::setRadPower(int alpha, int rad) {
  // Strength falls with the square of the distance: with alpha 1024 and rad 32, distance 16 gives
  // 196608, three quarters of the full 262144. With rad 0 the loop does not run, so nothing is
  // divided by zero.
  for (int k = 0; k < rad; ++k)
    m_radpower[size_t(k)] = alpha * (((rad * rad - k * k) * kRadBias) / (rad * rad));
}

}  // namespace

NeuQuantSchedule neuQuantSchedule(unsigned width, unsigned height, int sampling) {
  NeuQuantSchedule s;
  // Byte offsets in 64 bits: w * h * 3 passes 2^31 from about 715 megapixels.
  s.length = int64_t(width) * height * 3;
  // A picture too small for the factor is read in full: 10000 pixels at a factor of 100 would
  // leave just 100 samples.
  if (sampling > 1 && sampling >= s.length / 3 / 100) sampling = 1;
  s.alphadec = 30 + (sampling - 1) / 3;
  s.samples = s.length / (3 * int64_t(sampling));
  s.delta = s.samples / kNCycles;
  // Fewer than 100 samples would give 0, which learn uses as a divisor.
  if (s.delta == 0) s.delta = 1;
  // A multiple of 3 keeps each sample at the start of a pixel, and a prime that does not divide
  // the length makes the walk reach every pixel before it repeats. For 1000 x 499 the first prime
  // divides, so the step is 3 * 491.
  if (s.length % kPrime1 != 0) s.step = 3 * kPrime1;
  else if (s.length % kPrime2 != 0) s.step = 3 * kPrime2;
  else if (s.length % kPrime3 != 0) s.step = 3 * kPrime3;
  else s.step = 3 * kPrime4;
  return s;
}

namespace {

void NNQuantizer::learn(int n, int sampling) {
  const NeuQuantSchedule plan = neuQuantSchedule(m_width, m_height, sampling);
  const int64_t lengthcount = plan.length, samplepixels = plan.samples, delta = plan.delta,
                step = plan.step;
  const int alphadec = plan.alphadec;
  int alpha = kInitAlpha;
  int radius = m_initradius;
  int rad = radius >> kRadiusBiasShift;
  if (rad <= 1) rad = 0;
  setRadPower(alpha, rad);

  const BYTE *bits = Kestrix_GetBits(m_dib);
  const int64_t pitch = Kestrix_GetPitch(m_dib);
  int64_t pos = 0;
  for (int64_t i = 0; i < samplepixels; ++i) {
    // pos counts pixel bytes without row padding. With 30 bytes per line and a pitch of 32, pos 66
    // is row 2, byte 6, at offset 70.
    const BYTE *p = bits + (pos / m_line) * pitch + pos % m_line;
    const int b = p[0] << kNetBiasShift, g = p[1] << kNetBiasShift, r = p[2] << kNetBiasShift;
    const int j = contest(n, b, g, r);
    alterSingle(alpha, j, b, g, r);
    if (rad) alterNeighbours(n, rad, j, b, g, r);
    // One step can pass the end many times in a tiny picture, so the wrap has to be a loop.
    pos += step;
    while (pos >= lengthcount) pos -= lengthcount;
    // With a divisor of 30 the first update takes alpha from 1024 to 990, and for 256 entries the
    // radius from 2048 to 1980, a reach of 30. The strengths must be rebuilt whenever either
    // changes.
    if ((i + 1) % delta == 0) {
      alpha -= alpha / alphadec;
      radius -= radius / kRadiusDec;
      rad = radius >> kRadiusBiasShift;
      if (rad <= 1) rad = 0;
      setRadPower(alpha, rad);
    }
  }
}

KXBITMAP *NNQuantizer::run(int reserveSize, const RGBQUAD *reserve, int sampling) {
  // Entries left to train. If all are reserved, n is 0 and training is skipped, as initNet would
  // divide by it.
  const int n = m_netsize - reserveSize;
  if (n > 0) {
    initNet(n);
    learn(n, sampling);
    unbias(n);
  }
  // Reserved colours take the last slots and keep their exact values.
  for (int k = 0; k < reserveSize; ++k) {
    const int i = n + k;
    m_network[size_t(i)] = {reserve[k].rgbBlue, reserve[k].rgbGreen, reserve[k].rgbRed, i};
  }
  BitmapPtr out(allocateBitmap(FALSE, KXT_BITMAP, int(m_width), int(m_height), 8, 0, 0, 0, false));
  if (!out) return nullptr;
  RGBQUAD *pal = Kestrix_GetPalette(out.get());
  // Must come before buildIndex, which sorts m_network; until then position and palette slot are
  // the same.
  for (int i = 0; i < m_netsize; ++i) {
    const Entry &e = m_network[size_t(i)];
    pal[i].rgbBlue = BYTE(e.b);
    pal[i].rgbGreen = BYTE(e.g);
    pal[i].rgbRed = BYTE(e.r);
  }
  buildIndex();
  const unsigned pitch = Kestrix_GetPitch(out.get());
  for (unsigned y = 0; y < m_height; ++y) {
    const BYTE *s = Kestrix_GetScanLine(m_dib, int(y));
    BYTE *d = Kestrix_GetScanLine(out.get(), int(y));
    for (unsigned x = 0; x < m_width; ++x, s += 3) d[x] = BYTE(searchIndex(s[0], s[1], s[2]));
    // Clears the bytes between the last pixel and the end of the row.
    for (unsigned x = m_width; x < pitch; ++x) d[x] = 0;
  }
  return out.release();
}

}  // namespace

KXBITMAP *quantizeNeuQuant(KXBITMAP *dib, int palette_size, int reserve_size,
                           const RGBQUAD *reserve, int sampling) {
  NNQuantizer q(dib, palette_size);
  return q.run(reserve_size, reserve, sampling < 1 ? 1 : sampling);
}
