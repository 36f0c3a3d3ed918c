// Rotation: exact quarter turns, three-shear rotation with an enlarged canvas,
// and B-spline resampling about an arbitrary centre.
#include "Kestrix.h"
#include "core/Bitmap.h"
#include "toolkit/Pixels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace {

unsigned bytesPerPixel(KXBITMAP *dib) { return Kestrix_GetBPP(dib) / 8; }

BitmapPtr allocateLike(KXBITMAP *src, int64_t width, int64_t height) {
  if (width < 0 || height < 0 || width > INT32_MAX || height > INT32_MAX) return nullptr;
  return BitmapPtr(Kestrix_AllocateT(Kestrix_GetImageType(src), static_cast<int>(width),
                                     static_cast<int>(height), static_cast<int>(Kestrix_GetBPP(src)),
                                     0, 0, 0));
}

// ---- Quarter turns ----------------------------------------------------------
// Result pixel (x', y') in scan-line coordinates takes source pixel
//   90:  (w - 1 - y', x')      180: (w - 1 - x', h - 1 - y')      270: (y', h - 1 - x')

inline void setBit(BYTE *row, unsigned x) { row[x >> 3] |= static_cast<BYTE>(0x80 >> (x & 7)); }

// 1-bit: read a whole source byte and scatter its set bits; padding bits of the
// source would land past the result's last row and are skipped.
void quarterTurn1(KXBITMAP *src, KXBITMAP *dst, int turn) {
  const unsigned w = Kestrix_GetWidth(src), h = Kestrix_GetHeight(src);
  const unsigned srcLine = Kestrix_GetLine(src);
  for (unsigned y = 0; y < h; ++y) {
    const BYTE *row = Kestrix_GetScanLine(src, static_cast<int>(y));
    for (unsigned xb = 0; xb < srcLine; ++xb) {
      const BYTE byte = row[xb];
      if (!byte) continue;
      for (unsigned bit = 0; bit < 8; ++bit) {
        if (!(byte & (0x80 >> bit))) continue;
        const unsigned x = xb * 8 + bit;
        if (x >= w) break;
        switch (turn) {
          case 90: setBit(Kestrix_GetScanLine(dst, static_cast<int>(w - 1 - x)), y); break;
          case 270: setBit(Kestrix_GetScanLine(dst, static_cast<int>(x)), h - 1 - y); break;
          default: setBit(Kestrix_GetScanLine(dst, static_cast<int>(h - 1 - y)), w - 1 - x); break;
        }
      }
    }
  }
}

// Clears the padding after every row's line bytes of a bitmap allocated
// without zeroing.
void clearPadding(KXBITMAP *dib) {
  const size_t line = Kestrix_GetLine(dib), pitch = Kestrix_GetPitch(dib);
  if (line == pitch) return;
  for (unsigned y = 0; y < Kestrix_GetHeight(dib); ++y)
    std::memset(Kestrix_GetScanLine(dib, static_cast<int>(y)) + line, 0, pitch - line);
}

// 90 and 270 degrees in 64 x 64 source tiles, so the source rows and result
// rows one tile touches stay in cache. Within a tile each result row is
// written in one sequential run, reading a source column.
template <unsigned B>
void quarterTurnTiled(KXBITMAP *src, KXBITMAP *dst, int turn) {
  constexpr unsigned kTile = 64;
  const unsigned w = Kestrix_GetWidth(src), h = Kestrix_GetHeight(src);
  const size_t srcPitch = Kestrix_GetPitch(src), dstPitch = Kestrix_GetPitch(dst);
  const BYTE *sbits = Kestrix_GetBits(src);
  BYTE *dbits = Kestrix_GetBits(dst);
  for (unsigned ty = 0; ty < h; ty += kTile) {
    const unsigned yEnd = std::min(h, ty + kTile);
    for (unsigned tx = 0; tx < w; tx += kTile) {
      const unsigned xEnd = std::min(w, tx + kTile);
      for (unsigned x = tx; x < xEnd; ++x) {
        // Source (x, y) lands at (y, w - 1 - x) for 90 and (h - 1 - y, x) for
        // 270; both write their result run forwards (backward stores cost far
        // more), so 270 reads the source column upwards.
        if (turn == 90) {
          const BYTE *s = sbits + size_t(ty) * srcPitch + size_t(x) * B;
          BYTE *d = dbits + size_t(w - 1 - x) * dstPitch + size_t(ty) * B;
          for (unsigned y = ty; y < yEnd; ++y, s += srcPitch, d += B) std::memcpy(d, s, B);
        } else {
          const BYTE *s = sbits + size_t(yEnd - 1) * srcPitch + size_t(x) * B;
          BYTE *d = dbits + size_t(x) * dstPitch + size_t(h - yEnd) * B;
          for (unsigned y = ty; y < yEnd; ++y, s -= srcPitch, d += B) std::memcpy(d, s, B);
        }
      }
    }
  }
}

// Stores the pixel in the low three bytes of v at d: with `wide` as one
// four-byte store whose spare byte lands on the next result pixel, which is
// written later.
inline void put24(BYTE *d, uint32_t v, bool wide) {
  std::memcpy(d, &v, wide ? 4 : 3);  // little-endian: the low bytes first
}

// 24 bits: the tiles as above, four source columns at a time, so each source
// row gives twelve bytes in two loads and every result pixel is one store.
// Both turns write their result runs forwards (backward stores cost far
// more): 90 reads the source columns downwards, 270 upwards.
void quarterTurn24(KXBITMAP *src, KXBITMAP *dst, int turn) {
  constexpr unsigned kTile = 64;
  const unsigned w = Kestrix_GetWidth(src), h = Kestrix_GetHeight(src);
  const ptrdiff_t srcPitch = ptrdiff_t(Kestrix_GetPitch(src));
  const size_t dstPitch = Kestrix_GetPitch(dst);
  const BYTE *sbits = Kestrix_GetBits(src);
  BYTE *dbits = Kestrix_GetBits(dst);
  const ptrdiff_t sstep = turn == 90 ? srcPitch : -srcPitch;
  for (unsigned ty = 0; ty < h; ty += kTile) {
    const unsigned yEnd = std::min(h, ty + kTile);
    // The source row read first and the result position its pixels go to.
    const unsigned yFirst = turn == 90 ? ty : yEnd - 1;
    const size_t pos = turn == 90 ? ty : h - yEnd;
    // The last store of a run is narrow where the next result pixel was
    // written before (270: by the previous tile row) or lies past the row
    // (90: source row h - 1).
    const bool lastWide = turn == 90 ? yEnd < h : false;
    const unsigned rows = yEnd - ty;
    for (unsigned tx = 0; tx < w; tx += kTile) {
      const unsigned xEnd = std::min(w, tx + kTile);
      for (unsigned x = tx; x < xEnd;) {
        const unsigned n = xEnd - x >= 4 ? 4 : 1;
        auto start = [&](unsigned column) {
          return turn == 90 ? dbits + size_t(w - 1 - column) * dstPitch + pos * 3
                            : dbits + size_t(column) * dstPitch + pos * 3;
        };
        BYTE *d0 = start(x);
        const BYTE *s = sbits + size_t(yFirst) * size_t(srcPitch) + size_t(x) * 3;
        if (n == 4) {
          BYTE *d1 = start(x + 1), *d2 = start(x + 2), *d3 = start(x + 3);
          for (unsigned i = 0; i < rows; ++i, s += sstep, d0 += 3, d1 += 3, d2 += 3, d3 += 3) {
            const bool wide = i + 1 < rows || lastWide;
            uint64_t lo;
            uint32_t hi;
            std::memcpy(&lo, s, 8);
            std::memcpy(&hi, s + 8, 4);
            put24(d0, uint32_t(lo), wide);
            put24(d1, uint32_t(lo >> 24), wide);
            put24(d2, uint32_t(lo >> 48) | (hi << 16), wide);
            put24(d3, hi >> 8, wide);
          }
        } else {
          for (unsigned i = 0; i < rows; ++i, s += sstep, d0 += 3) {
            uint32_t v = 0;
            std::memcpy(&v, s, 3);
            put24(d0, v, i + 1 < rows || lastWide);
          }
        }
        x += n;
      }
    }
  }
}

// 180 degrees: every result row is a source row read backwards.
void halfTurn(KXBITMAP *src, KXBITMAP *dst) {
  const unsigned w = Kestrix_GetWidth(src), h = Kestrix_GetHeight(src);
  const unsigned bpp = bytesPerPixel(src);
  for (unsigned y = 0; y < h; ++y)
    reversePixels(Kestrix_GetScanLine(dst, static_cast<int>(h - 1 - y)),
                  Kestrix_GetScanLine(src, static_cast<int>(y)), w, bpp);
}

BitmapPtr quarterTurn(KXBITMAP *src, int turn) {
  const unsigned w = Kestrix_GetWidth(src), h = Kestrix_GetHeight(src);
  const unsigned bpp = Kestrix_GetBPP(src);
  const unsigned rw = turn == 180 ? w : h, rh = turn == 180 ? h : w;
  // 1-bit turns only set bits and need a zeroed result; every other turn
  // writes each pixel, and the padding is cleared afterwards.
  BitmapPtr dst(allocateBitmap(FALSE, Kestrix_GetImageType(src), static_cast<int>(rw),
                               static_cast<int>(rh), static_cast<int>(bpp), 0, 0, 0, bpp == 1));
  if (!dst) return nullptr;
  if (bpp == 1) {
    quarterTurn1(src, dst.get(), turn);
    return dst;
  }
  if (turn == 180) {
    halfTurn(src, dst.get());
  } else {
    switch (bpp / 8) {
      case 1: quarterTurnTiled<1>(src, dst.get(), turn); break;
      case 2: quarterTurnTiled<2>(src, dst.get(), turn); break;
      case 3: quarterTurn24(src, dst.get(), turn); break;
      case 4: quarterTurnTiled<4>(src, dst.get(), turn); break;
      case 6: quarterTurnTiled<6>(src, dst.get(), turn); break;
      case 8: quarterTurnTiled<8>(src, dst.get(), turn); break;
      case 12: quarterTurnTiled<12>(src, dst.get(), turn); break;
      case 16: quarterTurnTiled<16>(src, dst.get(), turn); break;
      default: return nullptr;
    }
  }
  clearPadding(dst.get());
  return dst;
}

// ---- Shears ---------------------------------------------------------------------

// The left part of a source sample, B + (v - B) x f: rounded for integer
// channels, as computed for float ones.
template <typename T, unsigned N>
struct BlendLeft {
  const T *bk;
  double f;
  void operator()(const T *s, T *left) const {
    for (unsigned c = 0; c < N; ++c) {
      const double v = bk[c] + (double(s[c]) - bk[c]) * f;
      if (std::numeric_limits<T>::is_integer)
        left[c] = static_cast<T>(static_cast<int>(v + 0.5));
      else
        left[c] = static_cast<T>(v);
    }
  }
};

// Bytes: the same values looked up in a table built once per line.
template <unsigned N>
struct BlendLeft<BYTE, N> {
  BYTE table[N][256];
  BlendLeft(const BYTE *bk, double f) {
    for (unsigned c = 0; c < N; ++c)
      for (unsigned v = 0; v < 256; ++v)
        table[c][v] = static_cast<BYTE>(static_cast<int>(bk[c] + (double(v) - bk[c]) * f + 0.5));
  }
  void operator()(const BYTE *s, BYTE *left) const {
    for (unsigned c = 0; c < N; ++c) left[c] = table[c][s[c]];
  }
};

template <typename T, unsigned N>
BlendLeft<T, N> blendLeft(const T *bk, double f) {
  if constexpr (std::is_same<T, BYTE>::value)
    return BlendLeft<T, N>(bk, f);
  else
    return BlendLeft<T, N>{bk, f};
}

// One line of Ws source pixels spread over Wd destination pixels with integer
// offset k and weight f; edges blend with the background B. Strides are in
// bytes so the same code shears rows (pixel stride) and columns (pitch).
// Only source pixels landing inside 0..Wd-1 are visited, whatever the offset.
template <typename T, unsigned N>
void shearLine(const BYTE *src, size_t srcStride, unsigned ws, BYTE *dst, size_t dstStride,
               unsigned wd, int64_t k, double f, const T *bk) {
  auto at = [&](int64_t i) { return reinterpret_cast<T *>(dst + size_t(i) * dstStride); };
  auto source = [&](int64_t i) { return reinterpret_cast<const T *>(src + size_t(i) * srcStride); };
  auto fill = [&](int64_t from, int64_t to) {
    for (int64_t i = std::max<int64_t>(from, 0); i < std::min<int64_t>(to, wd); ++i)
      std::memcpy(at(i), bk, sizeof(T) * N);
  };
  const auto left = blendLeft<T, N>(bk, f);
  fill(0, k);
  // Source pixels first..last-1 land inside the destination; of those before
  // first only the left part of the last one is carried on.
  const int64_t first = std::clamp<int64_t>(-k, 0, ws);
  const int64_t last = std::clamp<int64_t>(int64_t(wd) - k, first, ws);
  T oldLeft[N], cur[N];
  if (first > 0)
    left(source(first - 1), oldLeft);
  else
    std::memcpy(oldLeft, bk, sizeof oldLeft);
  for (int64_t i = first; i < last; ++i) {
    const T *s = source(i);
    left(s, cur);
    T *d = at(i + k);
    for (unsigned c = 0; c < N; ++c) {
      if (std::numeric_limits<T>::is_integer)
        d[c] = static_cast<T>(int64_t(s[c]) - cur[c] + oldLeft[c]);
      else
        d[c] = static_cast<T>(s[c] - cur[c] + oldLeft[c]);
      oldLeft[c] = cur[c];
    }
  }
  const int64_t end = int64_t(ws) + k;
  if (end >= 0 && end < int64_t(wd)) {
    std::memcpy(at(end), oldLeft, sizeof oldLeft);
    fill(end + 1, wd);
  }
}

using ShearProc = void (*)(const BYTE *, size_t, unsigned, BYTE *, size_t, unsigned, int64_t,
                           double, const void *);

template <typename T, unsigned N>
void shearLineErased(const BYTE *src, size_t ss, unsigned ws, BYTE *dst, size_t ds, unsigned wd,
                     int64_t k, double f, const void *bk) {
  T b[N];
  std::memcpy(b, bk, sizeof b);
  shearLine<T, N>(src, ss, ws, dst, ds, wd, k, f, b);
}

ShearProc shearFor(KXBITMAP *dib) {
  switch (Kestrix_GetImageType(dib)) {
    case KXT_BITMAP:
      switch (Kestrix_GetBPP(dib)) {
        case 8: return shearLineErased<BYTE, 1>;
        case 24: return shearLineErased<BYTE, 3>;
        case 32: return shearLineErased<BYTE, 4>;
        default: return nullptr;
      }
    case KXT_UINT16: return shearLineErased<WORD, 1>;
    case KXT_RGB16: return shearLineErased<WORD, 3>;
    case KXT_RGBA16: return shearLineErased<WORD, 4>;
    case KXT_FLOAT: return shearLineErased<float, 1>;
    case KXT_RGBF: return shearLineErased<float, 3>;
    case KXT_RGBAF: return shearLineErased<float, 4>;
    default: return nullptr;
  }
}

int64_t floorToInt(double v) { return static_cast<int64_t>(std::floor(v)); }

// Three shears by a (|a| <= 45 or 315 < a < 360, clockwise as displayed).
BitmapPtr shearRotate(KXBITMAP *src, double a, const BYTE *bk) {
  ShearProc shear = shearFor(src);
  if (!shear) return nullptr;
  const unsigned w = Kestrix_GetWidth(src), h = Kestrix_GetHeight(src);
  const size_t bpp = bytesPerPixel(src);
  const double r = a * 3.141592653589793 / 180;
  const double s = std::sin(r), t = std::tan(r / 2), c = std::cos(r);

  const int64_t w1 = int64_t(w) + static_cast<int64_t>(h * std::fabs(t) + 0.5);
  BitmapPtr first = allocateLike(src, w1, h);
  if (!first) return nullptr;
  for (unsigned y = 0; y < h; ++y) {
    const double shift = t >= 0 ? t * (y + 0.5) : t * (y + 0.5 - h);
    shear(Kestrix_GetScanLine(src, static_cast<int>(y)), bpp, w,
          Kestrix_GetScanLine(first.get(), static_cast<int>(y)), bpp, static_cast<unsigned>(w1),
          floorToInt(shift), shift - std::floor(shift), bk);
  }

  const int64_t h2 = static_cast<int64_t>(w * std::fabs(s) + h * c + 0.5) + 1;
  BitmapPtr second = allocateLike(src, w1, h2);
  if (!second) return nullptr;
  {
    double offset = s > 0 ? s * (double(w) - 1) : -s * (double(w) - double(w1));
    const size_t p1 = Kestrix_GetPitch(first.get()), p2 = Kestrix_GetPitch(second.get());
    for (int64_t x = 0; x < w1; ++x) {
      shear(Kestrix_GetBits(first.get()) + size_t(x) * bpp, p1, h,
            Kestrix_GetBits(second.get()) + size_t(x) * bpp, p2, static_cast<unsigned>(h2),
            floorToInt(offset), offset - std::floor(offset), bk);
      offset -= s;
    }
  }
  first.reset();

  const int64_t w3 = static_cast<int64_t>(h * std::fabs(s) + w * c + 0.5) + 1;
  BitmapPtr third = allocateLike(src, w3, h2);
  if (!third) return nullptr;
  {
    double offset = s >= 0 ? -t * s * (double(w) - 1) : t * (-s * (double(w) - 1) + 1 - double(h2));
    for (int64_t y = 0; y < h2; ++y) {
      shear(Kestrix_GetScanLine(second.get(), static_cast<int>(y)), bpp, static_cast<unsigned>(w1),
            Kestrix_GetScanLine(third.get(), static_cast<int>(y)), bpp, static_cast<unsigned>(w3),
            floorToInt(offset), offset - std::floor(offset), bk);
      offset += t;
    }
  }
  return third;
}

// Clockwise rotation by a degrees: quarter turns, then shears for the rest.
BitmapPtr rotateClockwise(KXBITMAP *src, double a, const BYTE *bk) {
  a = std::fmod(a, 360.0);
  if (a < 0) a += 360;
  if (a >= 360) a -= 360;
  BitmapPtr turned;
  int turn = 0;
  if (a > 45 && a <= 135) turn = 90;
  else if (a > 135 && a <= 225) turn = 180;
  else if (a > 225 && a <= 315) turn = 270;
  if (turn) {
    turned = quarterTurn(src, turn);
    if (!turned) return nullptr;
    a -= turn;
  }
  if (a == 0) return turned ? std::move(turned) : BitmapPtr(Kestrix_Clone(src));
  return shearRotate(turned ? turned.get() : src, a, bk);
}

bool rotatable(KXBITMAP *dib) {
  switch (Kestrix_GetImageType(dib)) {
    case KXT_UINT16: case KXT_FLOAT: case KXT_RGB16: case KXT_RGBA16: case KXT_RGBF: case KXT_RGBAF:
      return true;
    case KXT_BITMAP:
      switch (Kestrix_GetBPP(dib)) {
        case 1: case 8: case 24: case 32: return true;
        default: return false;
      }
    default: return false;
  }
}

// ---- B-spline resampling ------------------------------------------------------

constexpr double kPole = -0.2679491924311228;  // sqrt(3) - 2

// Samples to cubic B-spline coefficients in place (mirror boundaries).
void prefilter(double *c, size_t n, size_t stride) {
  if (n <= 1) return;
  auto at = [&](size_t i) -> double & { return c[i * stride]; };
  const double z = kPole;
  const double gain = (1 - z) * (1 - 1 / z);
  for (size_t i = 0; i < n; ++i) at(i) *= gain;

  constexpr size_t kHorizon = 28;  // ceil(ln 2^-52 / ln |z|)
  if (kHorizon < n) {
    double zn = z, sum = at(0);
    for (size_t i = 1; i < kHorizon; ++i) {
      sum += zn * at(i);
      zn *= z;
    }
    at(0) = sum;
  } else {
    double zn = z, iz = 1 / z, z2n = std::pow(z, double(n - 1));
    double sum = at(0) + z2n * at(n - 1);
    z2n *= z2n * iz;
    for (size_t i = 1; i + 1 < n; ++i) {
      sum += (zn + z2n) * at(i);
      zn *= z;
      z2n *= iz;
    }
    at(0) = sum / (1 - zn * zn);
  }
  for (size_t i = 1; i < n; ++i) at(i) += z * at(i - 1);
  at(n - 1) = (z / (z * z - 1)) * (z * at(n - 2) + at(n - 1));
  for (size_t i = n - 1; i-- > 0;) at(i) = z * (at(i + 1) - at(i));
}

// Index reflected into 0..len-1; the index is a whole number held in a double
// so far-off sample positions cannot overflow an integer.
size_t mirror(double index, size_t len) {
  if (len == 1) return 0;
  const double period = 2.0 * double(len) - 2;
  double k = std::fmod(std::fabs(index), period);
  if (k >= double(len)) k = period - k;
  return static_cast<size_t>(k);
}

void splineWeights(double d, double w[4]) {
  w[3] = d * d * d / 6;
  w[0] = 1.0 / 6 + d * (d - 1) / 2 - w[3];
  w[2] = d + w[0] - 2 * w[3];
  w[1] = 1 - w[0] - w[2] - w[3];
}

double interpolate(const std::vector<double> &coef, size_t width, size_t height, double x, double y) {
  const double fx = std::floor(x), fy = std::floor(y);
  double wx[4], wy[4];
  splineWeights(x - fx, wx);
  splineWeights(y - fy, wy);
  size_t cols[4];
  for (int i = 0; i < 4; ++i) cols[i] = mirror(fx - 1 + i, width);
  double v = 0;
  for (int j = 0; j < 4; ++j) {
    const double *row = coef.data() + mirror(fy - 1 + j, height) * width;
    double sum = 0;
    for (int i = 0; i < 4; ++i) sum += wx[i] * row[cols[i]];
    v += wy[j] * sum;
  }
  return v;
}

// Rounds to 0..255, clamping in floating point first (NaN gives 0).
BYTE toByte(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 254.5) return 255;
  return static_cast<BYTE>(static_cast<int>(v + 0.5));
}

struct Motion {
  double c, s, x0, y0;
  bool mask;
};

// Resamples byte channel `channel` of `stride`-byte pixels of src into the same
// channel of dst (same size), both addressed top-down.
void resampleChannel(KXBITMAP *src, KXBITMAP *dst, unsigned stride, unsigned channel, const Motion &m) {
  const size_t w = Kestrix_GetWidth(src), h = Kestrix_GetHeight(src);
  if (w == 0 || h == 0) return;
  std::vector<double> coef(w * h);
  for (size_t y = 0; y < h; ++y) {
    const BYTE *row = Kestrix_GetScanLine(src, static_cast<int>(h - 1 - y));
    for (size_t x = 0; x < w; ++x) coef[y * w + x] = row[x * stride + channel];
  }
  for (size_t y = 0; y < h; ++y) prefilter(coef.data() + y * w, w, 1);
  for (size_t x = 0; x < w; ++x) prefilter(coef.data() + x, h, w);
  for (size_t y = 0; y < h; ++y) {
    BYTE *row = Kestrix_GetScanLine(dst, static_cast<int>(h - 1 - y));
    for (size_t x = 0; x < w; ++x) {
      const double xs = m.c * double(x) - m.s * double(y) + m.x0;
      const double ys = m.s * double(x) + m.c * double(y) + m.y0;
      BYTE out = 0;
      const bool outside = xs <= -0.5 || xs >= double(w) - 0.5 || ys <= -0.5 || ys >= double(h) - 0.5;
      // Positions that overflowed to infinity have no neighbourhood: left at 0.
      if (std::isfinite(xs) && std::isfinite(ys) && !(m.mask && outside)) {
        const double v = interpolate(coef, w, h, xs, ys);
        out = toByte(v);
      }
      row[x * stride + channel] = out;
    }
  }
}

}  // namespace

extern "C" {

KXBITMAP *Kestrix_Rotate(KXBITMAP *dib, double angle, const void *bkcolor) {
  if (!Kestrix_HasPixels(dib)) return nullptr;
  try {
    if (angle == 0) return Kestrix_Clone(dib);
    // Non-finite angles have no remainder to normalise.
    if (!std::isfinite(angle) || !rotatable(dib)) return nullptr;
    const unsigned bpp = Kestrix_GetBPP(dib);
    if (bpp == 1 && std::fmod(-angle, 90.0) != 0) return nullptr;

    BYTE background[16] = {};
    if (bkcolor) std::memcpy(background, bkcolor, bpp / 8);
    BitmapPtr result = rotateClockwise(dib, -angle, background);
    if (!result) return nullptr;
    KXBITMAP *out = result.get();

    if (bpp == 1) {
      RGBQUAD *pal = Kestrix_GetPalette(out);
      const BYTE first = Kestrix_GetColorType(dib) == KXC_MINISBLACK ? 0 : 255;
      pal[0].rgbRed = pal[0].rgbGreen = pal[0].rgbBlue = first;
      pal[1].rgbRed = pal[1].rgbGreen = pal[1].rgbBlue = static_cast<BYTE>(255 - first);
      pal[0].rgbReserved = pal[1].rgbReserved = 0;
    } else if (bpp == 8 && Kestrix_GetImageType(dib) == KXT_BITMAP) {
      std::memcpy(Kestrix_GetPalette(out), Kestrix_GetPalette(dib), 256 * sizeof(RGBQUAD));
      Kestrix_SetTransparencyTable(out, Kestrix_GetTransparencyTable(dib),
                                   static_cast<int>(Kestrix_GetTransparencyCount(dib)));
      Kestrix_SetTransparent(out, Kestrix_IsTransparent(dib));
      RGBQUAD bg;
      if (Kestrix_GetBackgroundColor(dib, &bg)) Kestrix_SetBackgroundColor(out, &bg);
    }
    // Same pixel layout as the source: its profile (and CMYK marking) still applies.
    copyIccProfile(out, dib);
    if (!Kestrix_CloneMetadata(out, dib)) return nullptr;
    return result.release();
  }
  KX_CATCH_ALL(nullptr)
}

KXBITMAP *Kestrix_RotateClassic(KXBITMAP *dib, double angle) {
  return Kestrix_Rotate(dib, angle, nullptr);
}

KXBITMAP *Kestrix_RotateEx(KXBITMAP *dib, double angle, double x_shift, double y_shift,
                           double x_origin, double y_origin, BOOL use_mask) {
  if (!Kestrix_HasPixels(dib)) return nullptr;
  // Bytes of 32-bit float or integer pixels are no intensities to resample.
  if (Kestrix_GetImageType(dib) != KXT_BITMAP) return nullptr;
  const unsigned bpp = Kestrix_GetBPP(dib);
  if (bpp != 8 && bpp != 24 && bpp != 32) return nullptr;
  if (!std::isfinite(angle) || !std::isfinite(x_shift) || !std::isfinite(y_shift) ||
      !std::isfinite(x_origin) || !std::isfinite(y_origin))
    return nullptr;
  try {
    const int w = static_cast<int>(Kestrix_GetWidth(dib)), h = static_cast<int>(Kestrix_GetHeight(dib));
    const double r = angle * 0.017453292519943295;
    Motion m;
    m.c = std::cos(r);
    m.s = std::sin(r);
    m.x0 = x_origin - (m.c * (x_shift + x_origin) - m.s * (y_shift + y_origin));
    m.y0 = y_origin - (m.s * (x_shift + x_origin) + m.c * (y_shift + y_origin));
    m.mask = use_mask != 0;

    BitmapPtr result;
    if (bpp == 8) {
      result.reset(Kestrix_Allocate(w, h, 8, 0, 0, 0));  // grey palette: indices become levels
      if (!result) return nullptr;
      resampleChannel(dib, result.get(), 1, 0, m);
      if (Kestrix_GetColorType(dib) == KXC_MINISBLACK) copyIccProfile(result.get(), dib);
    } else {
      result.reset(Kestrix_Allocate(w, h, static_cast<int>(bpp), 0xFF0000, 0x00FF00, 0x0000FF));
      if (!result) return nullptr;
      for (unsigned channel = 0; channel < bpp / 8; ++channel)
        resampleChannel(dib, result.get(), bpp / 8, channel, m);
      copyIccProfile(result.get(), dib);
    }
    if (!Kestrix_CloneMetadata(result.get(), dib)) return nullptr;
    return result.release();
  }
  KX_CATCH_ALL(nullptr)
}

}  // extern "C"
