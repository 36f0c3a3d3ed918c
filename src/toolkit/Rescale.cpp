// Rescaling with six reconstruction filters: one weight table per pass, two
// separable passes ordered so the intermediate image is the smaller one.
#include "Kestrix.h"
#include "core/Bitmap.h"
#include "toolkit/Resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
// The vector code is built only for GCC-style compilers on x86-64. Its functions carry a target
// attribute, so the rest of the program needs no AVX2 flag, and haveAvx2 decides at run time
// whether they are called.
#define KX_RESIZE_AVX2 1
#include <immintrin.h>
#endif

// ---- Filters -----------------------------------------------------------------

double CBoxFilter::evaluate(double x) const { return std::fabs(x) <= m_dWidth ? 1.0 : 0.0; }

// A tent: the weight falls linearly with distance, so t = 0.25 gives 0.75 and the neighbour at
// 0.75 gives 0.25.
double CBilinearFilter::evaluate(double x) const {
  const double t = std::fabs(x);
  return t < m_dWidth ? 1.0 - t : 0.0;
}

// These are the Mitchell-Netravali coefficients for B = C = 1/3. The p set serves distances below
// 1 and the q set those from 1 to 2. Both give 1/18 at t = 1 and the q set gives 0 at t = 2, so
// the curve has no jumps; changing one coefficient alone would break that.
CBicubicFilter::CBicubicFilter()
    : CGenericFilter(2),
      p0(8.0 / 9.0), p2(-2.0), p3(7.0 / 6.0),
      q0(16.0 / 9.0), q1(-10.0 / 3.0), q2(2.0), q3(-7.0 / 18.0) {}

// Evaluated in nested form. The inner piece has no linear term, which keeps the curve flat at its
// centre.
double CBicubicFilter::evaluate(double x) const {
  const double t = std::fabs(x);
  if (t < 1) return p0 + t * t * (p2 + t * p3);
  if (t < 2) return q0 + t * (q1 + t * (q2 + t * q3));
  return 0;
}

// The weights at whole distances are 1/6, 2/3 and 1/6, which sum to 1. The centre weight is below
// 1, so this filter smooths even where an output falls exactly on a source sample. It has no
// negative lobes, so results stay within the range of the input.
double CBSplineFilter::evaluate(double x) const {
  const double t = std::fabs(x);
  if (t < 1) return (3 * t * t * t - 6 * t * t + 4) / 6;
  if (t < 2) return (2 - t) * (2 - t) * (2 - t) / 6;
  return 0;
}

// Gives 1 at zero and 0 at every other whole distance, so an output that lands on a source sample
// reproduces it when enlarging. Halfway between samples the four weights are -1/16, 9/16, 9/16 and
// -1/16; the negative ones can push sums outside the sample range, which the store step clamps for
// integers.
double CCatmullRomFilter::evaluate(double x) const {
  // One polynomial per unit interval of the signed argument.
  if (x < -2) return 0;
  if (x < -1) return (x * x * x + 5 * x * x + 8 * x + 4) / 2;
  if (x < 0) return (-3 * x * x * x - 5 * x * x + 2) / 2;
  if (x < 1) return (3 * x * x * x - 5 * x * x + 2) / 2;
  if (x < 2) return (-x * x * x + 5 * x * x - 8 * x + 4) / 2;
  return 0;
}

namespace {
constexpr double kPi = 3.141592653589793;
double sinc(double u) {
  // The limit at zero is 1. Without this case 0 / 0 would give a NaN, which would spread through
  // the weight total to the whole window.
  if (u == 0) return 1;
  const double a = kPi * u;
  return std::sin(a) / a;
}
}  // namespace

// A sinc multiplied by a wider sinc as its window; the second factor reaches zero at t = 3, so the
// curve fades out there instead of being cut off.
double CLanczos3Filter::evaluate(double x) const {
  const double t = std::fabs(x);
  return t < m_dWidth ? sinc(t) * sinc(t / 3) : 0.0;
}

// Returns a new filter owned by the caller, or null for an unknown value, which Kestrix_Rescale
// turns into a null result.
std::unique_ptr<CGenericFilter> makeFilter(int filter) {
  switch (filter) {
    case KXFILTER_BOX: return std::make_unique<CBoxFilter>();
    case KXFILTER_BICUBIC: return std::make_unique<CBicubicFilter>();
    case KXFILTER_BILINEAR: return std::make_unique<CBilinearFilter>();
    case KXFILTER_BSPLINE: return std::make_unique<CBSplineFilter>();
    case KXFILTER_CATMULLROM: return std::make_unique<CCatmullRomFilter>();
    case KXFILTER_LANCZOS3: return std::make_unique<CLanczos3Filter>();
    default: return nullptr;
  }
}

// ---- Weight tables -------------------------------------------------------------

CContributionTable::CContributionTable(const CGenericFilter &filter, unsigned m, unsigned n)
    : m_lineLength(n) {
  // When shrinking, the filter is stretched over the source so that each output averages all the
  // samples it covers. Going from 100 to 25 samples gives scale 0.25, so a filter of width 2
  // reaches 8 source samples to each side and distances are multiplied by 0.25 before evaluation.
  // When enlarging, the filter keeps its own width.
  const double scale = double(n) / double(m);
  double support = filter.getWidth(), factor = 1;
  if (scale < 1) {
    support = filter.getWidth() / scale;
    factor = scale;
  }
  // A window never holds more than the m source samples, so capping it there
  // changes no table while keeping extreme reductions within memory.
  const double window = 2 * std::ceil(support) + 1;
  // The comparison is made in double, so only a value below m is ever cast. A support of 8 gives
  // 17 slots for each output.
  m_windowSize = window >= double(m) ? m : static_cast<unsigned>(window);
  m_storage.assign(size_t(n) * m_windowSize, 0.0);
  m_contributions.resize(n);
  const int last = static_cast<int>(m) - 1;
  for (unsigned u = 0; u < n; ++u) {
    Contribution &c = m_contributions[u];
    // Each output's weights are a slice of one shared block. The block is fully sized before this
    // loop and must not be resized while these pointers are in use.
    c.weights = m_storage.data() + size_t(u) * m_windowSize;
    // Maps the centre of output u to source coordinates, with pixel centres half a unit inside
    // their edges. For 4 samples reduced to 2, u = 0 gives 0.5 / 0.5 - 0.5 = 0.5, midway between
    // samples 0 and 1, and u = 1 gives 2.5.
    const double center = (u + 0.5) / scale - 0.5;
    // Clamped in floating point: the bounds of a huge support would not fit an int.
    const double lo = std::floor(center - support), hi = std::ceil(center + support);
    int left = lo < 0 ? 0 : static_cast<int>(lo);
    int right = hi > last ? last : static_cast<int>(hi);
    // Rounding outward at both ends can give one sample more than the slots hold: centre 0.5 with
    // support 1 spans -1 to 2, four samples for three slots. The leftmost one then lies beyond the
    // support and weighs nothing, so dropping it loses nothing and keeps the writes inside this
    // output's slice.
    if (right - left + 1 > static_cast<int>(m_windowSize)) ++left;
    double total = 0;
    for (int i = left; i <= right; ++i) {
      const double w = filter.evaluate((center - i) * factor) * factor;
      c.weights[i - left] = w;
      total += w;
    }
    // Makes the weights sum to 1, so flat areas keep their value and windows cut off at an edge do
    // not darken. With a tent of width 1 enlarging 2 samples to 4, the first centre is -0.25 and
    // its weights are 0.75 and 0; division turns them into 1 and 0, and the trailing zero is then
    // trimmed. The test on total also prevents division by zero.
    if (total > 0 && total != 1) {
      for (int i = left; i <= right; ++i) c.weights[i - left] /= total;
      while (right > left && c.weights[right - left] == 0) --right;
    }
    c.left = left;
    c.right = right;
    // The longest window sizes the padded tables and the row ring of the faster passes, so it must
    // cover every output.
    m_maxTaps = std::max(m_maxTaps, unsigned(right - left + 1));
  }
}

// ---- Passes --------------------------------------------------------------------

namespace {

// How one sample is stored. It is a template argument of the passes, so the choice is made once
// for each pass and not for each sample.
enum class Kind { Bit, U8, U16, F32 };

struct Layout {
  Kind kind;
  unsigned channels;
};

// Describes the samples of an image, for example 24 bits as three U8 channels. Returns false for
// anything the passes cannot address sample by sample, including 4-bit and 16-bit KXT_BITMAP
// images, which Kestrix_Rescale therefore converts first.
bool layoutOf(KXBITMAP *dib, Layout &out) {
  const unsigned bpp = Kestrix_GetBPP(dib);
  switch (Kestrix_GetImageType(dib)) {
    case KXT_BITMAP:
      if (bpp == 1) out = {Kind::Bit, 1};
      else if (bpp == 8 || bpp == 24 || bpp == 32) out = {Kind::U8, bpp / 8};
      else return false;
      return true;
    case KXT_UINT16: out = {Kind::U16, 1}; return true;
    case KXT_RGB16: out = {Kind::U16, 3}; return true;
    case KXT_RGBA16: out = {Kind::U16, 4}; return true;
    case KXT_FLOAT: out = {Kind::F32, 1}; return true;
    case KXT_RGBF: out = {Kind::F32, 3}; return true;
    case KXT_RGBAF: out = {Kind::F32, 4}; return true;
    default: return false;
  }
}

template <Kind K>
inline double loadSample(const BYTE *row, size_t k) {
  // k counts samples, not bytes. The leftmost pixel sits in the highest bit: sample 10 is bit 5 of
  // byte 1.
  if constexpr (K == Kind::Bit) return (row[k >> 3] >> (7 - (k & 7))) & 1;
  else if constexpr (K == Kind::U8) return row[k];
  else if constexpr (K == Kind::U16) return reinterpret_cast<const WORD *>(row)[k];
  else return reinterpret_cast<const float *>(row)[k];
}

// Clamped while still floating point: casting an out-of-range double to int
// is undefined, and (int) truncates toward zero so negatives end as 0 anyway.
inline int clampRound(double v, double hi) {
  v += 0.5;
  // Written as a negated test so that a NaN also ends as 0. With hi = 255, -3.2 gives 0, 127.5
  // gives 128 and 300 gives 255.
  if (!(v > 0)) return 0;
  if (v >= hi) return static_cast<int>(hi);
  return static_cast<int>(v);
}

// Bit sources write 8-bit samples; the others keep their own kind.
template <Kind K>
inline void storeSample(BYTE *row, size_t k, double sum) {
  // Bit samples are 0 or 1, so their weighted sum is a coverage fraction that must be stretched to
  // the byte range: 0.5 becomes 128.
  if constexpr (K == Kind::Bit) row[k] = static_cast<BYTE>(clampRound(sum * 255, 255));
  else if constexpr (K == Kind::U8) row[k] = static_cast<BYTE>(clampRound(sum, 255));
  else if constexpr (K == Kind::U16)
    reinterpret_cast<WORD *>(row)[k] = static_cast<WORD>(clampRound(sum, 65535));
  else {
    // Sums beyond float's range become infinities: converting them is undefined.
    constexpr double kMax = std::numeric_limits<float>::max();
    // A NaN fails both comparisons and passes through the plain conversion as a NaN.
    const float v = sum > kMax ? std::numeric_limits<float>::infinity()
                    : sum < -kMax ? -std::numeric_limits<float>::infinity()
                                  : static_cast<float>(sum);
    reinterpret_cast<float *>(row)[k] = v;
  }
}

// Raw view of the two images of a pass. Pitches are in bytes and may differ between source and
// destination; the channel count is common to both.
struct PassGeometry {
  const BYTE *srcBits;
  unsigned srcPitch;
  BYTE *dstBits;
  unsigned dstPitch;
  unsigned channels;
};

// Reference form of the horizontal pass for every sample kind. Each output pixel walks its window
// once and sums the interleaved channels separately; sum has four places, so a layout may not have
// more than four channels.
template <Kind K>
void horizontalScalar(const PassGeometry &g, const CContributionTable &table, unsigned lines) {
  const unsigned n = table.lineLength(), C = g.channels;
  for (unsigned y = 0; y < lines; ++y) {
    const BYTE *src = g.srcBits + size_t(y) * g.srcPitch;
    BYTE *dst = g.dstBits + size_t(y) * g.dstPitch;
    for (unsigned u = 0; u < n; ++u) {
      const Contribution &c = table[u];
      double sum[4] = {0, 0, 0, 0};
      for (int i = c.left; i <= c.right; ++i) {
        const double w = c.weights[i - c.left];
        for (unsigned ch = 0; ch < C; ++ch) sum[ch] += w * loadSample<K>(src, size_t(i) * C + ch);
      }
      for (unsigned ch = 0; ch < C; ++ch) storeSample<K>(dst, size_t(u) * C + ch, sum[ch]);
    }
  }
}

// Walks the source a whole row at a time and adds it, weighted, to a row of running sums, so
// memory is read in order and not down columns. Channels need no special treatment, because every
// sample combines only with those directly above and below it.
template <Kind K>
void verticalScalar(const PassGeometry &g, const CContributionTable &table, unsigned width) {
  const unsigned n = table.lineLength();
  const size_t samples = size_t(width) * g.channels;
  std::vector<double> acc(samples);
  for (unsigned v = 0; v < n; ++v) {
    const Contribution &c = table[v];
    // The sums are reused for each output row and must start from zero.
    std::fill(acc.begin(), acc.end(), 0.0);
    for (int i = c.left; i <= c.right; ++i) {
      const double w = c.weights[i - c.left];
      const BYTE *src = g.srcBits + size_t(i) * g.srcPitch;
      for (size_t k = 0; k < samples; ++k) acc[k] += w * loadSample<K>(src, k);
    }
    BYTE *dst = g.dstBits + size_t(v) * g.dstPitch;
    for (size_t k = 0; k < samples; ++k) storeSample<K>(dst, k, acc[k]);
  }
}

#ifdef KX_RESIZE_AVX2
bool haveAvx2() {
  // The processor is asked once; later calls read the stored answer.
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// Rounds and clamps four sums exactly as clampRound does, packed to bytes.
__attribute__((target("avx2"))) inline uint32_t packBytes(__m256d v) {
  v = _mm256_add_pd(v, _mm256_set1_pd(0.5));
  // The operand order matters: the maximum returns its second operand when the first is a NaN,
  // giving 0 as clampRound does. Clamping before the conversion also keeps it within int range,
  // and the two packs that follow then change no value.
  v = _mm256_min_pd(_mm256_max_pd(v, _mm256_setzero_pd()), _mm256_set1_pd(255.0));
  const __m128i i32 = _mm256_cvttpd_epi32(v);
  const __m128i i16 = _mm_packus_epi32(i32, i32);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(i16, i16)));
}

// Weights padded with zeros to the longest contribution, so four outputs run
// side by side over the same number of taps; a zero weight times a byte adds
// an exact zero, leaving every sum as the unpadded one.
struct PaddedTable {
  unsigned taps;
  std::vector<double> weights;
  std::vector<int> left;
  PaddedTable(const CContributionTable &table) : taps(table.maxTaps()) {
    const unsigned n = table.lineLength();
    weights.assign(size_t(n) * taps, 0.0);
    left.resize(n);
    for (unsigned u = 0; u < n; ++u) {
      const Contribution &c = table[u];
      left[u] = c.left;
      // Copies only the real taps, so the slots after them stay zero. As a result left + taps may
      // point past the end of the source row, and readers must supply buffer space there.
      std::copy(c.weights, c.weights + (c.right - c.left + 1), weights.begin() + size_t(u) * taps);
    }
  }
};

template <unsigned C>
__attribute__((target("avx2"))) inline void widen(const BYTE *p, double *to, bool last) {
  // A 24-bit pixel is normally read with four bytes. The extra byte lands in the fourth lane, is
  // summed along with the others and is dropped when only C bytes are stored.
  int32_t px = 0;
  if (C == 3 && last) std::memcpy(&px, p, 3);  // a row's last 24-bit pixel has no 4th byte
  else std::memcpy(&px, p, 4);
  _mm256_storeu_pd(to, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(px))));
}

// 24/32-bit rows: each pixel widened to four doubles, summed one vector per tap.
// R rows at a time share every weight load; two outputs per row give 2R
// independent sums to hide the add latency. Rows go in segments of outputs
// whose widened source span stays in L1.
template <unsigned C, unsigned R>
__attribute__((target("avx2"))) void horizontalRows(const PassGeometry &g, const PaddedTable &pt,
                                                    unsigned srcWidth, unsigned n, unsigned y0,
                                                    double *bufs, unsigned span) {
  // Must equal kSegment in horizontalU8Pixels, which sizes the buffers from the widest source span
  // of segments of this length.
  constexpr unsigned kSegment = 32;
  const unsigned T = pt.taps;
  const BYTE *src[R];
  BYTE *dst[R];
  for (unsigned r = 0; r < R; ++r) {
    src[r] = g.srcBits + size_t(y0 + r) * g.srcPitch;
    dst[r] = g.dstBits + size_t(y0 + r) * g.dstPitch;
  }
  for (unsigned u0 = 0; u0 < n; u0 += kSegment) {
    const unsigned uEnd = std::min(n, u0 + kSegment);
    const auto range = std::minmax_element(pt.left.begin() + u0, pt.left.begin() + uEnd);
    // The buffers hold source pixels from lo onward, so every position in them is relative to lo.
    const unsigned lo = unsigned(*range.first);
    // Padded taps may reach past the row: those slots hold zeros.
    const unsigned hi = std::min(srcWidth, unsigned(*range.second) + T);
    // Stops the four-byte reads one pixel early when a 24-bit segment touches the end of the row;
    // that last pixel is read with exactly three bytes.
    const unsigned whole = (C == 3 && hi == srcWidth) ? hi - 1 : hi;
    for (unsigned r = 0; r < R; ++r) {
      double *buf = bufs + size_t(r) * span * 4;
      unsigned x = lo;
      if constexpr (C == 3) {
        // Four pixels from one 16-byte load, which stays inside the row.
        for (; x + 6 <= whole; x += 4) {
          if ((x & 15) == 0)  // four source streams at once outrun the hardware prefetcher
            _mm_prefetch(reinterpret_cast<const char *>(src[r] + size_t(x) * 3 + 1024), _MM_HINT_T0);
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src[r] + size_t(x) * 3));
          double *to = buf + size_t(x - lo) * 4;
          _mm256_storeu_pd(to, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(v)));
          // Shifting by three bytes brings the next pixel to the front, so one load supplies four
          // pixels, or 16 doubles.
          _mm256_storeu_pd(to + 4, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(v, 3))));
          _mm256_storeu_pd(to + 8, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(v, 6))));
          _mm256_storeu_pd(to + 12, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(v, 9))));
        }
      }
      for (; x < whole; ++x) widen<C>(src[r] + size_t(x) * C, buf + size_t(x - lo) * 4, false);
      if (whole < hi) widen<C>(src[r] + size_t(whole) * C, buf + size_t(whole - lo) * 4, true);
      // The buffers are reused from segment to segment, so this clears pixels left by an earlier
      // one where padded taps may read.
      std::fill(buf + size_t(hi - lo) * 4, buf + size_t(span) * 4, 0.0);
    }
    unsigned u = u0;
    for (; u + 2 <= uEnd; u += 2) {
      const double *w0 = pt.weights.data() + size_t(u) * T, *w1 = w0 + T;
      // Offsets in doubles, four to a pixel: with lo = 10, an output whose window starts at pixel
      // 13 begins at double 12.
      const size_t o0 = size_t(pt.left[u] - int(lo)) * 4, o1 = size_t(pt.left[u + 1] - int(lo)) * 4;
      if constexpr (R == 4) {
        const double *b0 = bufs, *b1 = b0 + size_t(span) * 4, *b2 = b1 + size_t(span) * 4,
                     *b3 = b2 + size_t(span) * 4;
        // In each name the first digit is the row and the second the output. All eight sums
        // advance by one tap per step, using the same two weight vectors for the four rows.
        __m256d s00 = _mm256_setzero_pd(), s01 = s00, s10 = s00, s11 = s00, s20 = s00, s21 = s00,
                s30 = s00, s31 = s00;
        for (unsigned t = 0; t < T; ++t) {
          const __m256d x0 = _mm256_broadcast_sd(w0 + t), x1 = _mm256_broadcast_sd(w1 + t);
          const size_t k0 = o0 + 4 * size_t(t), k1 = o1 + 4 * size_t(t);
          s00 = _mm256_add_pd(s00, _mm256_mul_pd(_mm256_loadu_pd(b0 + k0), x0));
          s01 = _mm256_add_pd(s01, _mm256_mul_pd(_mm256_loadu_pd(b0 + k1), x1));
          s10 = _mm256_add_pd(s10, _mm256_mul_pd(_mm256_loadu_pd(b1 + k0), x0));
          s11 = _mm256_add_pd(s11, _mm256_mul_pd(_mm256_loadu_pd(b1 + k1), x1));
          s20 = _mm256_add_pd(s20, _mm256_mul_pd(_mm256_loadu_pd(b2 + k0), x0));
          s21 = _mm256_add_pd(s21, _mm256_mul_pd(_mm256_loadu_pd(b2 + k1), x1));
          s30 = _mm256_add_pd(s30, _mm256_mul_pd(_mm256_loadu_pd(b3 + k0), x0));
          s31 = _mm256_add_pd(s31, _mm256_mul_pd(_mm256_loadu_pd(b3 + k1), x1));
        }
        const uint32_t p[8] = {packBytes(s00), packBytes(s01), packBytes(s10), packBytes(s11),
                               packBytes(s20), packBytes(s21), packBytes(s30), packBytes(s31)};
        for (unsigned r = 0; r < 4; ++r) {
          // Copies C bytes and not four, which discards the unused lane of 24-bit pixels and
          // avoids writing past the last pixel of a row.
          std::memcpy(dst[r] + size_t(u) * C, &p[2 * r], C);
          std::memcpy(dst[r] + size_t(u + 1) * C, &p[2 * r + 1], C);
        }
      } else {
        // This branch computes row 0 only, so R has to be 4 or 1.
        __m256d s0 = _mm256_setzero_pd(), s1 = s0;
        for (unsigned t = 0; t < T; ++t) {
          s0 = _mm256_add_pd(s0, _mm256_mul_pd(_mm256_loadu_pd(bufs + o0 + 4 * size_t(t)), _mm256_broadcast_sd(w0 + t)));
          s1 = _mm256_add_pd(s1, _mm256_mul_pd(_mm256_loadu_pd(bufs + o1 + 4 * size_t(t)), _mm256_broadcast_sd(w1 + t)));
        }
        const uint32_t p0 = packBytes(s0), p1 = packBytes(s1);
        std::memcpy(dst[0] + size_t(u) * C, &p0, C);
        std::memcpy(dst[0] + size_t(u + 1) * C, &p1, C);
      }
    }
    // Handles the single output left when a segment has an odd length, which can only be the last
    // one.
    for (; u < uEnd; ++u) {
      const double *w = pt.weights.data() + size_t(u) * T;
      const size_t o = size_t(pt.left[u] - int(lo)) * 4;
      for (unsigned r = 0; r < R; ++r) {
        const double *buf = bufs + size_t(r) * span * 4 + o;
        __m256d a = _mm256_setzero_pd();
        for (unsigned t = 0; t < T; ++t)
          a = _mm256_add_pd(a, _mm256_mul_pd(_mm256_loadu_pd(buf + 4 * t), _mm256_broadcast_sd(w + t)));
        const uint32_t p = packBytes(a);
        std::memcpy(dst[r] + size_t(u) * C, &p, C);
      }
    }
  }
}

// Sizes the working buffers once, then runs the rows in groups of four and the remaining zero to
// three rows singly. Both variants use the same table and buffers.
template <unsigned C>
void horizontalU8Pixels(const PassGeometry &g, const CContributionTable &table, unsigned srcWidth,
                        unsigned lines) {
  constexpr unsigned kSegment = 32, kRows = 4;
  const unsigned n = table.lineLength();
  const PaddedTable pt(table);
  unsigned span = 0;
  for (unsigned u0 = 0; u0 < n; u0 += kSegment) {
    const auto range = std::minmax_element(pt.left.begin() + u0, pt.left.begin() + std::min(n, u0 + kSegment));
    // The widest stretch of source pixels any segment touches: windows starting between 10 and 41
    // with 3 taps need 31 + 3 = 34 pixels.
    span = std::max(span, unsigned(*range.second - *range.first) + pt.taps);
  }
  std::vector<double> bufs(size_t(span) * 4 * kRows, 0.0);
  unsigned y = 0;
  for (; y + kRows <= lines; y += kRows) horizontalRows<C, kRows>(g, pt, srcWidth, n, y, bufs.data(), span);
  for (; y < lines; ++y) horizontalRows<C, 1>(g, pt, srcWidth, n, y, bufs.data(), span);
}

// Any byte rows, one destination row at a time. Source rows are widened to
// doubles once, into a ring holding the longest window: destination rows only
// move down the source, so a row stays in the ring while any window uses it.
__attribute__((target("avx2"))) void widenRow(const BYTE *src, double *to, size_t samples) {
  // Widens 16 samples per load while a full 16 remain, then finishes singly, so it never reads
  // beyond the given sample count.
  size_t k = 0;
  for (; k + 16 <= samples; k += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + k));
    _mm256_storeu_pd(to + k, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(b)));
    _mm256_storeu_pd(to + k + 4, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(b, 4))));
    _mm256_storeu_pd(to + k + 8, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(b, 8))));
    _mm256_storeu_pd(to + k + 12, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(b, 12))));
  }
  for (; k < samples; ++k) to[k] = src[k];
}

__attribute__((target("avx2"))) void verticalU8(const PassGeometry &g,
                                                const CContributionTable &table,
                                                unsigned width) {
  const unsigned n = table.lineLength(), ring = table.maxTaps();
  const size_t samples = size_t(width) * g.channels;
  // Rounds the row length up to a multiple of 16 doubles, for example 50 samples to 64.
  const size_t stride = (samples + 15) & ~size_t(15);
  std::vector<double> rows(stride * ring);
  // Records which source row each slot holds; -1 matches no row, so every slot is filled on first
  // use.
  std::vector<int> held(ring, -1);
  std::vector<const double *> tap(ring);
  for (unsigned v = 0; v < n; ++v) {
    const Contribution &c = table[v];
    const int taps = c.right - c.left + 1;
    for (int t = 0; t < taps; ++t) {
      const int i = c.left + t;
      // The rows of a window are consecutive and no more than ring, so they fall in distinct
      // slots. With a ring of 5, rows 7 to 11 use slots 2, 3, 4, 0 and 1; when the window moves on
      // to 8 to 12, row 12 replaces row 7 and the other four are reused.
      const unsigned slot = unsigned(i) % ring;
      double *row = rows.data() + stride * slot;
      if (held[slot] != i) {
        widenRow(g.srcBits + size_t(i) * g.srcPitch, row, samples);
        held[slot] = i;
      }
      // Slots wrap around, so the row pointers are listed in tap order to line up with the
      // weights.
      tap[size_t(t)] = row;
    }
    BYTE *dst = g.dstBits + size_t(v) * g.dstPitch;
    size_t k = 0;
    for (; k + 16 <= samples; k += 16) {
      // Sixteen samples are carried through all taps before being stored, so the sums stay in
      // registers.
      __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
      for (int t = 0; t < taps; ++t) {
        const double *p = tap[size_t(t)] + k;
        const __m256d w = _mm256_broadcast_sd(c.weights + t);
        a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(p), w));
        a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(p + 4), w));
        a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(p + 8), w));
        a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(p + 12), w));
      }
      const uint32_t out[4] = {packBytes(a0), packBytes(a1), packBytes(a2), packBytes(a3)};
      std::memcpy(dst + k, out, 16);
    }
    // Samples left after the blocks of 16 use the same weights and the same rounding as the vector
    // code.
    for (; k < samples; ++k) {
      double sum = 0;
      for (int t = 0; t < taps; ++t) sum += c.weights[t] * tap[size_t(t)][k];
      storeSample<Kind::U8>(dst, k, sum);
    }
  }
}
#endif

// Greyscale rows: four outputs at a time over padded taps for independent sums.
void horizontalU8Grey(const PassGeometry &g, const CContributionTable &table, unsigned srcWidth,
                      unsigned lines) {
  const unsigned n = table.lineLength();
  unsigned T = table.maxTaps();
  std::vector<double> weights(size_t(n) * T, 0.0);
  std::vector<int> left(n);
  for (unsigned u = 0; u < n; ++u) {
    const Contribution &c = table[u];
    left[u] = c.left;
    std::copy(c.weights, c.weights + (c.right - c.left + 1), weights.begin() + size_t(u) * T);
  }
  // The extra T zeros let a padded window that starts near the right edge read past the row's last
  // pixel: left is at most srcWidth - 1, so the furthest read is at srcWidth + T - 2.
  std::vector<double> buf(srcWidth + T, 0.0);
  for (unsigned y = 0; y < lines; ++y) {
    const BYTE *src = g.srcBits + size_t(y) * g.srcPitch;
    BYTE *dst = g.dstBits + size_t(y) * g.dstPitch;
    for (unsigned x = 0; x < srcWidth; ++x) buf[x] = src[x];
    unsigned u = 0;
    for (; u + 4 <= n; u += 4) {
      // The weights of four consecutive outputs lie T apart in this block, which is why the sums
      // below index w at t, T + t, 2 * T + t and 3 * T + t.
      const double *w = weights.data() + size_t(u) * T;
      const double *b0 = &buf[left[u]], *b1 = &buf[left[u + 1]], *b2 = &buf[left[u + 2]],
                   *b3 = &buf[left[u + 3]];
      double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      for (unsigned t = 0; t < T; ++t) {
        s0 += w[t] * b0[t];
        s1 += w[T + t] * b1[t];
        s2 += w[2 * T + t] * b2[t];
        s3 += w[3 * T + t] * b3[t];
      }
      dst[u] = static_cast<BYTE>(clampRound(s0, 255));
      dst[u + 1] = static_cast<BYTE>(clampRound(s1, 255));
      dst[u + 2] = static_cast<BYTE>(clampRound(s2, 255));
      dst[u + 3] = static_cast<BYTE>(clampRound(s3, 255));
    }
    for (; u < n; ++u) {
      const double *w = weights.data() + size_t(u) * T;
      double s = 0;
      for (unsigned t = 0; t < T; ++t) s += w[t] * buf[left[u] + t];
      dst[u] = static_cast<BYTE>(clampRound(s, 255));
    }
  }
}

// Equal lengths: a block copy, or the 1-to-8 expansion for bit sources.
void copyPass(KXBITMAP *src, KXBITMAP *dst, bool bits) {
  const unsigned height = Kestrix_GetHeight(src);
  if (bits) {
    const int width = static_cast<int>(Kestrix_GetWidth(src));
    for (unsigned y = 0; y < height; ++y)
      Kestrix_ConvertLine1To8(Kestrix_GetScanLine(dst, int(y)), Kestrix_GetScanLine(src, int(y)),
                              width);
  } else {
    // Copies all rows as one block, padding included. This relies on both images having the same
    // pitch, which holds here because width, height and depth are equal.
    std::memcpy(Kestrix_GetBits(dst), Kestrix_GetBits(src), size_t(Kestrix_GetPitch(src)) * height);
  }
}

PassGeometry geometry(KXBITMAP *src, KXBITMAP *dst, unsigned channels) {
  return {Kestrix_GetBits(src), Kestrix_GetPitch(src), Kestrix_GetBits(dst), Kestrix_GetPitch(dst),
          channels};
}

// Picks the fastest horizontal routine for the sample kind. Byte images with three or four
// channels need AVX2 for their own routine and otherwise use the scalar one; greyscale bytes have
// a portable routine.
template <Kind K>
void horizontalOf(const PassGeometry &g, const CContributionTable &t, unsigned srcWidth,
                  unsigned lines) {
  if constexpr (K == Kind::U8) {
#ifdef KX_RESIZE_AVX2
    if (g.channels == 3 && haveAvx2()) return horizontalU8Pixels<3>(g, t, srcWidth, lines);
    if (g.channels == 4 && haveAvx2()) return horizontalU8Pixels<4>(g, t, srcWidth, lines);
#endif
    if (g.channels == 1) return horizontalU8Grey(g, t, srcWidth, lines);
  }
  horizontalScalar<K>(g, t, lines);
}

// Byte rows use the ring version when AVX2 is present, whatever their channel count; everything
// else goes through the scalar pass.
template <Kind K>
void verticalOf(const PassGeometry &g, const CContributionTable &t, unsigned width) {
  if constexpr (K == Kind::U8) {
#ifdef KX_RESIZE_AVX2
    if (haveAvx2()) return verticalU8(g, t, width);
#endif
  }
  verticalScalar<K>(g, t, width);
}

// Resizes the width only, so both images must have the same height. Equal widths skip filtering
// altogether, which means that filters that would soften the image leave that direction unchanged.
void horizontalPass(const CGenericFilter &f, KXBITMAP *src, KXBITMAP *dst, const Layout &l) {
  const unsigned m = Kestrix_GetWidth(src), n = Kestrix_GetWidth(dst);
  if (m == n) return copyPass(src, dst, l.kind == Kind::Bit);
  const CContributionTable table(f, m, n);
  const PassGeometry g = geometry(src, dst, l.channels);
  const unsigned lines = Kestrix_GetHeight(src);
  switch (l.kind) {
    case Kind::Bit: return horizontalOf<Kind::Bit>(g, table, m, lines);
    case Kind::U8: return horizontalOf<Kind::U8>(g, table, m, lines);
    case Kind::U16: return horizontalOf<Kind::U16>(g, table, m, lines);
    case Kind::F32: return horizontalOf<Kind::F32>(g, table, m, lines);
  }
}

// The vertical counterpart: both images must have the same width, and equal heights become a plain
// copy.
void verticalPass(const CGenericFilter &f, KXBITMAP *src, KXBITMAP *dst, const Layout &l) {
  const unsigned m = Kestrix_GetHeight(src), n = Kestrix_GetHeight(dst);
  if (m == n) return copyPass(src, dst, l.kind == Kind::Bit);
  const CContributionTable table(f, m, n);
  const PassGeometry g = geometry(src, dst, l.channels);
  const unsigned width = Kestrix_GetWidth(src);
  switch (l.kind) {
    case Kind::Bit: return verticalOf<Kind::Bit>(g, table, width);
    case Kind::U8: return verticalOf<Kind::U8>(g, table, width);
    case Kind::U16: return verticalOf<Kind::U16>(g, table, width);
    case Kind::F32: return verticalOf<Kind::F32>(g, table, width);
  }
}

}  // namespace

// Returns a new bitmap owned by the caller, or null if the layout is not supported or an
// allocation fails. The intermediate image is released on every path.
KXBITMAP *CResizeEngine::scale(KXBITMAP *src, unsigned dst_width, unsigned dst_height) {
  Layout layout;
  if (!layoutOf(src, layout)) return nullptr;
  const KESTRIX_TYPE type = Kestrix_GetImageType(src);
  const unsigned srcWidth = Kestrix_GetWidth(src), srcHeight = Kestrix_GetHeight(src);
  const unsigned bpp = Kestrix_GetBPP(src), dstBpp = bpp == 1 ? 8 : bpp;
  const unsigned rm = Kestrix_GetRedMask(src), gm = Kestrix_GetGreenMask(src),
                 bm = Kestrix_GetBlueMask(src);
  // The passes write every sample; only the row padding needs clearing.
  auto allocate = [&](unsigned w, unsigned h) {
    BitmapPtr p(allocateBitmap(FALSE, type, int(w), int(h), int(dstBpp), rm, gm, bm, false));
    if (!p) return p;
    const unsigned line = Kestrix_GetLine(p.get()), pitch = Kestrix_GetPitch(p.get());
    if (pitch > line)
      for (unsigned y = 0; y < h; ++y) std::memset(Kestrix_GetScanLine(p.get(), int(y)) + line, 0, pitch - line);
    if (dstBpp == 8) {
      RGBQUAD *pal = Kestrix_GetPalette(p.get());
      // Filtering works on raw sample values, so an image whose 0 means white keeps that meaning,
      // and its 8-bit result needs a palette running from 255 down to 0.
      const bool inverted = Kestrix_GetColorType(src) == KXC_MINISWHITE;
      for (int i = 0; i < 256; ++i)
        pal[i].rgbRed = pal[i].rgbGreen = pal[i].rgbBlue = BYTE(inverted ? 255 - i : i);
    }
    return p;
  };
  BitmapPtr dst = allocate(dst_width, dst_height);
  if (!dst) return nullptr;
  // The first pass turns bits into bytes even when it only copies, so the second pass must read
  // the intermediate image as U8.
  const Layout second = {layout.kind == Kind::Bit ? Kind::U8 : layout.kind, layout.channels};
  // The order is chosen from the width alone, keeping the intermediate image at the narrower
  // width. Scaling 100 x 100 to 400 x 50 goes through 100 x 50, where the opposite order would
  // need 400 x 100.
  if (srcWidth < dst_width) {
    BitmapPtr mid = allocate(srcWidth, dst_height);
    if (!mid) return nullptr;
    verticalPass(*m_pFilter, src, mid.get(), layout);
    horizontalPass(*m_pFilter, mid.get(), dst.get(), second);
  } else {
    BitmapPtr mid = allocate(dst_width, srcHeight);
    if (!mid) return nullptr;
    horizontalPass(*m_pFilter, src, mid.get(), layout);
    verticalPass(*m_pFilter, mid.get(), dst.get(), second);
  }
  return dst.release();
}

namespace {

// Resolution comes through the metadata copy; the CMYK marking describes the
// samples, which filtering leaves in the same space.
bool finishResult(KXBITMAP *result, KXBITMAP *src) {
  if (!Kestrix_CloneMetadata(result, src)) return false;
  // The marking is carried over only if type and depth are unchanged. A result that went through a
  // conversion, or a bit image that became bytes, no longer holds the source's samples.
  if (Kestrix_GetImageType(result) == Kestrix_GetImageType(src) &&
      Kestrix_GetBPP(result) == Kestrix_GetBPP(src)) {
    KXICCPROFILE *to = Kestrix_GetICCProfile(result);
    const KXICCPROFILE *from = Kestrix_GetICCProfile(src);
    // Replaces this one bit and keeps the other flags of the result's profile.
    to->flags = WORD((to->flags & ~KXICC_COLOR_IS_CMYK) | (from->flags & KXICC_COLOR_IS_CMYK));
  }
  return true;
}

// Must accept the same types as layoutOf. Depth is not checked here, since unsupported depths of
// KXT_BITMAP are converted before scaling.
bool rescalableType(KESTRIX_TYPE type) {
  switch (type) {
    case KXT_BITMAP: case KXT_UINT16: case KXT_RGB16: case KXT_RGBA16:
    case KXT_FLOAT: case KXT_RGBF: case KXT_RGBAF:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" {

// Checks the arguments, converts images whose stored values cannot be averaged, scales, and then
// copies the metadata. The caller owns the returned bitmap; every failure gives null.
KXBITMAP *Kestrix_Rescale(KXBITMAP *dib, int dst_width, int dst_height, KESTRIX_FILTER filter) {
  if (!Kestrix_HasPixels(dib) || dst_width <= 0 || dst_height <= 0) return nullptr;
  if (Kestrix_GetWidth(dib) == 0 || Kestrix_GetHeight(dib) == 0) return nullptr;
  // The weight tables and row buffers are vectors that can throw when memory runs out, and no
  // exception may leave this C function.
  try {
    const KESTRIX_TYPE type = Kestrix_GetImageType(dib);
    if (!rescalableType(type)) {
      Kestrix_OutputMessageProc(KXF_UNKNOWN, "Rescale: pixel type %d has no filtering arithmetic",
                                int(type));
      return nullptr;
    }
    std::unique_ptr<CGenericFilter> f = makeFilter(filter);
    if (!f) return nullptr;
    // The engine is only lent the filter; f is declared first and so outlives it.
    CResizeEngine engine(f.get());
    const unsigned w = unsigned(dst_width), h = unsigned(dst_height);
    const unsigned bpp = Kestrix_GetBPP(dib);
    BitmapPtr result;
    // Palette indices are labels, not intensities: the mean of entries 10 and 20 is entry 15,
    // which may be an unrelated colour. Such images are filtered as real colours instead, and
    // 4-bit ones always take this path.
    if (type == KXT_BITMAP && (bpp == 4 || Kestrix_GetColorType(dib) == KXC_PALETTE)) {
      // A transparent image goes through 32 bits, so that alpha is filtered with the colours, and
      // stays at that depth. An opaque one is quantized again after scaling.
      if (Kestrix_IsTransparent(dib)) {
        BitmapPtr rgba(Kestrix_ConvertTo32Bits(dib));
        if (!rgba) return nullptr;
        result.reset(engine.scale(rgba.get(), w, h));
      } else {
        BitmapPtr rgb(Kestrix_ConvertTo24Bits(dib));
        if (!rgb) return nullptr;
        BitmapPtr scaled(engine.scale(rgb.get(), w, h));
        if (!scaled) return nullptr;
        result.reset(Kestrix_ColorQuantize(scaled.get(), KXQ_NNQUANT));
      }
    } else if (type == KXT_BITMAP && bpp == 16) {
      // Pixels of 16 bits pack several channels into one word and cannot be weighted as single
      // numbers, so they are expanded to 24 bits and the result stays at that depth.
      BitmapPtr rgb(Kestrix_ConvertTo24Bits(dib));
      if (!rgb) return nullptr;
      result.reset(engine.scale(rgb.get(), w, h));
    } else {
      result.reset(engine.scale(dib, w, h));
    }
    // If the metadata cannot be copied, the finished image is discarded too, so the caller never
    // gets a partly completed result.
    if (!result || !finishResult(result.get(), dib)) return nullptr;
    return result.release();
  }
  KX_CATCH_ALL(nullptr)
}

}  // extern "C"
