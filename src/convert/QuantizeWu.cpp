// Wu's variance-minimising colour quantizer: boxes split on cumulative
// moments of a 32x32x32 histogram.
#include "Kestrix.h"
#include "convert/Quantize.h"
#include "core/Bitmap.h"

#include <cstdint>
#include <vector>

namespace {

// Reduces an image of three-byte pixels to an 8-bit palettised copy. run() works in a fixed order:
// histogram() files pixels into colour cells and remembers the cell of each pixel, reserveColors()
// overwrites the cells of requested colours, and moments() turns the cells into cumulative sums in
// place. Box sums then cost a few corner lookups, so cut() can try many split positions while
// run() keeps dividing the box of largest variance. The finished boxes become palette entries, and
// the remembered cells lead from pixels to them. The side is 33, not 32, because index 0 on each
// axis is a zero border.
constexpr int kSide = 33;
constexpr int kCells = kSide * kSide * kSide;  // index r * 1089 + g * 33 + b

enum Axis { RED, GREEN, BLUE };

// A block of histogram cells. With exclusive lower bounds, r0 = 0 and r1 = 32 cover cells 1 to 32,
// and two boxes that share a face share the bound without sharing a cell.
struct Box {
  int r0, r1, g0, g1, b0, b1;  // lower bounds exclusive, upper inclusive
  // Counts cells, not pixels. A box of one cell cannot be divided, which run() tests through this
  // field.
  int vol;
};

inline int at(int r, int g, int b) { return r * kSide * kSide + g * kSide + b; }

// Colour sums reach w * h * 255 and reserved cells multiply by the largest
// count: 32 bits overflow from a few megapixels, so counts and sums are 64-bit
// and the squares double.
class WuQuantizer {
 public:
  WuQuantizer(KXBITMAP *dib) : m_dib(dib) {
    m_wt.assign(kCells, 0);
    m_mr.assign(kCells, 0);
    m_mg.assign(kCells, 0);
    m_mb.assign(kCells, 0);
    m_m2.assign(kCells, 0.0);
  }

  KXBITMAP *run(int paletteSize, int reserveSize, const RGBQUAD *reserve);

 private:
  void histogram();
  void reserveColors(int count, const RGBQUAD *reserve);
  void moments();
  template <class T>
  static T vol(const Box &c, const std::vector<T> &m);
  template <class T>
  static T bottom(const Box &c, Axis dir, const std::vector<T> &m);
  template <class T>
  static T top(const Box &c, Axis dir, int pos, const std::vector<T> &m);
  double variance(const Box &c) const;
  double maximize(const Box &c, Axis dir, int first, int last, int &cut, int64_t wr, int64_t wg,
                  int64_t wb, int64_t ww) const;
  bool cut(Box &a, Box &b) const;

  // Borrowed: it is read again after the splitting, so it must outlive run(), and nothing here
  // frees it.
  KXBITMAP *m_dib;
  std::vector<int64_t> m_wt, m_mr, m_mg, m_mb;
  std::vector<double> m_m2;
  std::vector<uint16_t> m_qadd;  // cell index per pixel
};

void WuQuantizer::histogram() {
  const unsigned width = Kestrix_GetWidth(m_dib), height = Kestrix_GetHeight(m_dib);
  m_qadd.resize(size_t(width) * height);
  for (unsigned y = 0; y < height; ++y) {
    const BYTE *p = Kestrix_GetScanLine(m_dib, int(y));
    uint16_t *q = m_qadd.data() + size_t(y) * width;
    for (unsigned x = 0; x < width; ++x, p += 3) {
      const int b = p[0], g = p[1], r = p[2];
      // The offset 1123 is 1089 + 33 + 1, which moves each 5-bit channel from 0..31 to 1..32 and
      // keeps the zero border free. Pure red (255, 0, 0) lands at 31 * 1089 + 1123 = 34882; the
      // largest index, for white, is 35936 and still fits 16 bits.
      const int ind = (r >> 3) * 1089 + (g >> 3) * 33 + (b >> 3) + 1123;
      q[x] = uint16_t(ind);
      // The sums take the full 8-bit values, not the shifted ones, so palette means keep the
      // precision the cell index drops.
      m_wt[ind] += 1;
      m_mr[ind] += r;
      m_mg[ind] += g;
      m_mb[ind] += b;
      m_m2[ind] += double(r * r + g * g + b * b);
    }
  }
}

// Must run between histogram() and moments(), while the cells still hold plain counts. A reserved
// cell is replaced, not added to: its pixels' own sums are lost and it acts as w pixels of exactly
// the reserved colour. If two reserved colours fall into one cell, the later one wins.
void WuQuantizer::reserveColors(int count, const RGBQUAD *reserve) {
  int64_t most = 0;
  for (int i = 0; i < kCells; ++i)
    if (m_wt[i] > most) most = m_wt[i];
  // One more than the fullest cell, so a reserved colour outweighs any single cell of the image
  // and pulls the splits and the means towards itself.
  const int64_t w = most + 1;
  for (int k = 0; k < count; ++k) {
    const int b = reserve[k].rgbBlue, g = reserve[k].rgbGreen, r = reserve[k].rgbRed;
    const int ind = (r >> 3) * 1089 + (g >> 3) * 33 + (b >> 3) + 1123;
    m_wt[ind] = w;
    m_mr[ind] = w * r;
    m_mg[ind] = w * g;
    m_mb[ind] = w * b;
    m_m2[ind] = double(w) * double(r * r + g * g + b * b);
  }
}

// Afterwards a cell holds the sum over all cells whose three indices are not greater than its own.
// It works in place and is not repeatable: a second call would accumulate the accumulated values.
void WuQuantizer::moments() {
  int64_t areaW[kSide], areaR[kSide], areaG[kSide], areaB[kSide];
  double area2[kSide];
  for (int r = 1; r < kSide; ++r) {
    for (int i = 0; i < kSide; ++i) {
      // The area sums cover one red plane, so they restart with r; the line sums below restart
      // with g.
      areaW[i] = areaR[i] = areaG[i] = areaB[i] = 0;
      area2[i] = 0;
    }
    for (int g = 1; g < kSide; ++g) {
      int64_t lineW = 0, lineR = 0, lineG = 0, lineB = 0;
      double line2 = 0;
      for (int b = 1; b < kSide; ++b) {
        const int ind = at(r, g, b), prev = at(r - 1, g, b);
        lineW += m_wt[ind];
        lineR += m_mr[ind];
        lineG += m_mg[ind];
        lineB += m_mb[ind];
        line2 += m_m2[ind];
        areaW[b] += lineW;
        areaR[b] += lineR;
        areaG[b] += lineG;
        areaB[b] += lineB;
        area2[b] += line2;
        // The plane at r - 1 is already cumulative, because r ascends; adding this plane's area
        // gives the full sum. For r = 1 the previous plane is the zero border.
        m_wt[ind] = m_wt[prev] + areaW[b];
        m_mr[ind] = m_mr[prev] + areaR[b];
        m_mg[ind] = m_mg[prev] + areaG[b];
        m_mb[ind] = m_mb[prev] + areaB[b];
        m_m2[ind] = m_m2[prev] + area2[b];
      }
    }
  }
}

// Inclusion and exclusion over the eight corners: subtracting the three lower faces removes the
// edges twice, so these are added back, and the last corner is subtracted. It needs the tables
// after moments().
template <class T>
T WuQuantizer::vol(const Box &c, const std::vector<T> &m) {
  return m[at(c.r1, c.g1, c.b1)] - m[at(c.r1, c.g1, c.b0)] - m[at(c.r1, c.g0, c.b1)] +
         m[at(c.r1, c.g0, c.b0)] - m[at(c.r0, c.g1, c.b1)] + m[at(c.r0, c.g1, c.b0)] +
         m[at(c.r0, c.g0, c.b1)] - m[at(c.r0, c.g0, c.b0)];
}

// Part of vol() that does not depend on the upper bound along dir.
template <class T>
T WuQuantizer::bottom(const Box &c, Axis dir, const std::vector<T> &m) {
  // Adding top() with pos equal to the box's own upper bound gives vol() again, so maximize()
  // computes this half once and only top() per position.
  switch (dir) {
    case RED:
      return -m[at(c.r0, c.g1, c.b1)] + m[at(c.r0, c.g1, c.b0)] + m[at(c.r0, c.g0, c.b1)] -
             m[at(c.r0, c.g0, c.b0)];
    case GREEN:
      return -m[at(c.r1, c.g0, c.b1)] + m[at(c.r1, c.g0, c.b0)] + m[at(c.r0, c.g0, c.b1)] -
             m[at(c.r0, c.g0, c.b0)];
    default:
      return -m[at(c.r1, c.g1, c.b0)] + m[at(c.r1, c.g0, c.b0)] + m[at(c.r0, c.g1, c.b0)] -
             m[at(c.r0, c.g0, c.b0)];
  }
}

// The rest of vol() with the upper bound along dir replaced by pos.
template <class T>
T WuQuantizer::top(const Box &c, Axis dir, int pos, const std::vector<T> &m) {
  switch (dir) {
    case RED:
      return m[at(pos, c.g1, c.b1)] - m[at(pos, c.g1, c.b0)] - m[at(pos, c.g0, c.b1)] +
             m[at(pos, c.g0, c.b0)];
    case GREEN:
      return m[at(c.r1, pos, c.b1)] - m[at(c.r1, pos, c.b0)] - m[at(c.r0, pos, c.b1)] +
             m[at(c.r0, pos, c.b0)];
    default:
      return m[at(c.r1, c.g1, pos)] - m[at(c.r1, c.g0, pos)] - m[at(c.r0, c.g1, pos)] +
             m[at(c.r0, c.g0, pos)];
  }
}

// Sum of squares minus the squared length of the colour sum over the weight, which is the squared
// error of painting the box in its mean, not an average per pixel. It divides by the weight, so
// the box must not be empty; run() calls it just after a successful cut(), which leaves weight in
// both halves.
double WuQuantizer::variance(const Box &c) const {
  const double dr = double(vol(c, m_mr)), dg = double(vol(c, m_mg)), db = double(vol(c, m_mb));
  const double xx = vol(c, m_m2);
  return xx - (dr * dr + dg * dg + db * db) / double(vol(c, m_wt));
}

// Finds the plane along dir that best divides the box; cut stays -1 if none does. The box's sum of
// squares is the same for every plane, so the largest sum of squared length over weight of both
// halves means the smallest remaining error.
double WuQuantizer::maximize(const Box &c, Axis dir, int first, int last, int &cut, int64_t wr,
                             int64_t wg, int64_t wb, int64_t ww) const {
  const int64_t baseR = bottom(c, dir, m_mr), baseG = bottom(c, dir, m_mg),
                baseB = bottom(c, dir, m_mb), baseW = bottom(c, dir, m_wt);
  double best = 0;
  cut = -1;
  // Cell i belongs to the lower half, so last, the box's upper bound, is left out: it would leave
  // the upper half without cells.
  for (int i = first; i < last; ++i) {
    int64_t hr = baseR + top(c, dir, i, m_mr), hg = baseG + top(c, dir, i, m_mg),
            hb = baseB + top(c, dir, i, m_mb), hw = baseW + top(c, dir, i, m_wt);
    // A plane with all the weight on one side separates nothing and would divide by zero here or
    // below.
    if (hw == 0 || hw == ww) continue;
    double score = (double(hr) * hr + double(hg) * hg + double(hb) * hb) / double(hw);
    hr = wr - hr;
    hg = wg - hg;
    hb = wb - hb;
    hw = ww - hw;
    score += (double(hr) * hr + double(hg) * hg + double(hb) * hb) / double(hw);
    if (score > best) {
      best = score;
      cut = i;
    }
  }
  return best;
}

// Shrinks a to the lower part and fills b with the upper part. On false neither box has been
// touched.
bool WuQuantizer::cut(Box &a, Box &b) const {
  const int64_t wr = vol(a, m_mr), wg = vol(a, m_mg), wb = vol(a, m_mb), ww = vol(a, m_wt);
  int cutr, cutg, cutb;
  const double maxr = maximize(a, RED, a.r0 + 1, a.r1, cutr, wr, wg, wb, ww);
  const double maxg = maximize(a, GREEN, a.g0 + 1, a.g1, cutg, wr, wg, wb, ww);
  const double maxb = maximize(a, BLUE, a.b0 + 1, a.b1, cutb, wr, wg, wb, ww);
  Axis dir;
  if (maxr >= maxg && maxr >= maxb) {
    // Testing red is enough: a maximum above 0 comes with a valid position, and when none of the
    // axes has one the three maxima are 0 and the tie leads here.
    if (cutr < 0) return false;
    dir = RED;
  } else if (maxg >= maxr && maxg >= maxb) {
    dir = GREEN;
  } else {
    dir = BLUE;
  }
  // The upper corner must be copied before the switch lowers one bound of a.
  b.r1 = a.r1;
  b.g1 = a.g1;
  b.b1 = a.b1;
  switch (dir) {
    case RED:
      b.r0 = a.r1 = cutr;
      b.g0 = a.g0;
      b.b0 = a.b0;
      break;
    case GREEN:
      b.g0 = a.g1 = cutg;
      b.r0 = a.r0;
      b.b0 = a.b0;
      break;
    case BLUE:
      b.b0 = a.b1 = cutb;
      b.r0 = a.r0;
      b.g0 = a.g0;
      break;
  }
  a.vol = (a.r1 - a.r0) * (a.g1 - a.g0) * (a.b1 - a.b0);
  b.vol = (b.r1 - b.r0) * (b.g1 - b.g0) * (b.b1 - b.b0);
  return true;
}

KXBITMAP *WuQuantizer::run(int paletteSize, int reserveSize, const RGBQUAD *reserve) {
  histogram();
  if (reserveSize > 0) reserveColors(reserveSize, reserve);
  moments();

  std::vector<Box> cube(static_cast<size_t>(paletteSize));
  std::vector<double> vv(static_cast<size_t>(paletteSize), 0.0);
  // Needs a palette size of at least 1. The first box holds the whole histogram.
  cube[0] = {0, 32, 0, 32, 0, 32, 32 * 32 * 32};
  int next = 0, boxes = 1;
  for (int i = 1; i < paletteSize;) {
    if (cut(cube[next], cube[i])) {
      // A single cell gets 0, so the search below does not pick it again.
      vv[next] = cube[next].vol > 1 ? variance(cube[next]) : 0;
      vv[i] = cube[i].vol > 1 ? variance(cube[i]) : 0;
      boxes = i + 1;
    } else {
      vv[next] = 0;  // box i was not made: it takes no part in the search
    }
    next = 0;
    double best = vv[0];
    for (int k = 1; k < boxes; ++k)
      if (vv[k] > best) {
        best = vv[k];
        next = k;
      }
    if (best <= 0) break;
    // After a failed cut boxes is unchanged, so the same slot is tried again with another box.
    i = boxes;
  }
  // The squares served variance() alone; the other tables are still needed for the means.
  m_m2 = std::vector<double>();

  BitmapPtr out(allocateBitmap(FALSE, KXT_BITMAP, int(Kestrix_GetWidth(m_dib)),
                               int(Kestrix_GetHeight(m_dib)), 8, 0, 0, 0, false));
  if (!out) return nullptr;
  // Maps a cell to its box number. The number is stored in a byte, so a palette size may not
  // exceed 256.
  std::vector<BYTE> tag(kCells, 0);
  RGBQUAD *pal = Kestrix_GetPalette(out.get());
  for (int k = 0; k < boxes; ++k) {
    const Box &c = cube[size_t(k)];
    for (int r = c.r0 + 1; r <= c.r1; ++r)
      for (int g = c.g0 + 1; g <= c.g1; ++g)
        for (int b = c.b0 + 1; b <= c.b1; ++b) tag[size_t(at(r, g, b))] = BYTE(k);
    const int64_t w = vol(c, m_wt);
    // Cuts leave weight on both sides, so a zero weight can occur only in an undivided first box
    // over an empty histogram.
    if (w) {
      // Float as the mean was always taken; clamped before the conversion.
      auto mean = [w](int64_t sum) {
        float v = float(sum) / float(w) + 0.5f;
        return BYTE(v >= 255 ? 255 : v <= 0 ? 0 : int(v));
      };
      pal[k].rgbRed = mean(vol(c, m_mr));
      pal[k].rgbGreen = mean(vol(c, m_mg));
      pal[k].rgbBlue = mean(vol(c, m_mb));
    } else {
      pal[k].rgbRed = pal[k].rgbGreen = pal[k].rgbBlue = 0;
    }
  }
  const unsigned width = Kestrix_GetWidth(m_dib), height = Kestrix_GetHeight(m_dib);
  const unsigned pitch = Kestrix_GetPitch(out.get());
  for (unsigned y = 0; y < height; ++y) {
    BYTE *row = Kestrix_GetScanLine(out.get(), int(y));
    const uint16_t *q = m_qadd.data() + size_t(y) * width;
    for (unsigned x = 0; x < width; ++x) row[x] = tag[q[x]];
    // Clears the padding bytes between the width and the pitch, which no pixel writes.
    for (unsigned x = width; x < pitch; ++x) row[x] = 0;
  }
  return out.release();
}

}  // namespace

// The quantizer lives for one call, since moments() destroys the histogram. The caller owns the
// returned bitmap, or gets null if it could not be allocated.
KXBITMAP *quantizeWu(KXBITMAP *dib, int palette_size, int reserve_size, const RGBQUAD *reserve) {
  WuQuantizer q(dib);
  return q.run(palette_size, reserve_size, reserve);
}
