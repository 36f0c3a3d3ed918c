// Black-and-white conversion: a plain threshold, Floyd-Steinberg error
// diffusion, Bayer ordered dither and clustered-dot halftones.
#include "Kestrix.h"
#include "core/Bitmap.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Matrices stored by column: line x mod n, position y mod n (scan line 0 is
// the bottom row).
const BYTE kCluster6[6][6] = {
    {9, 11, 10, 8, 6, 7}, {12, 17, 16, 5, 0, 1}, {13, 14, 15, 4, 3, 2},
    {8, 6, 7, 9, 11, 10}, {5, 0, 1, 12, 17, 16}, {4, 3, 2, 13, 14, 15}};

const BYTE kCluster8[8][8] = {
    {18, 20, 19, 16, 13, 11, 12, 15}, {27, 28, 29, 22, 4, 3, 2, 9},
    {26, 31, 30, 21, 5, 0, 1, 10},    {23, 25, 24, 17, 8, 6, 7, 14},
    {13, 11, 12, 15, 18, 20, 19, 16}, {4, 3, 2, 9, 27, 28, 29, 22},
    {5, 0, 1, 10, 26, 31, 30, 21},    {8, 6, 7, 14, 23, 25, 24, 17}};

// Lines 8..15 are lines 0..7 with their halves swapped.
const BYTE kCluster16Half[8][16] = {
    {64, 69, 77, 87, 86, 76, 68, 67, 63, 58, 50, 40, 41, 51, 59, 60},
    {70, 94, 100, 109, 108, 99, 93, 75, 57, 33, 27, 18, 19, 28, 34, 52},
    {78, 101, 114, 116, 115, 112, 98, 83, 49, 26, 13, 11, 12, 15, 29, 44},
    {88, 110, 123, 124, 125, 118, 107, 85, 39, 17, 4, 3, 2, 9, 20, 42},
    {89, 111, 122, 127, 126, 117, 106, 84, 38, 16, 5, 0, 1, 10, 21, 43},
    {79, 102, 119, 121, 120, 113, 97, 82, 48, 25, 8, 6, 7, 14, 30, 45},
    {71, 95, 103, 104, 105, 96, 92, 74, 56, 32, 24, 23, 22, 31, 35, 53},
    {65, 72, 80, 90, 91, 81, 73, 66, 62, 55, 47, 37, 36, 46, 54, 61}};

void setBlackWhite(KXBITMAP *dib) {
  RGBQUAD *pal = Kestrix_GetPalette(dib);
  pal[0] = {0, 0, 0, 0};
  pal[1] = {255, 255, 255, 0};
}

// The 8-bit grey image dithering works on: the source itself when it already
// is one, else a converted copy owned by `owned`. Null when not reducible.
KXBITMAP *greyOf(KXBITMAP *dib, BitmapPtr &owned) {
  if (Kestrix_GetImageType(dib) != KXT_BITMAP) return nullptr;
  switch (Kestrix_GetBPP(dib)) {
    case 8:
      if (Kestrix_GetColorType(dib) == KXC_MINISBLACK) return dib;
      [[fallthrough]];
    case 4: case 16: case 24: case 32:
      owned.reset(Kestrix_ConvertToGreyscale(dib));
      return owned.get();
    default:
      return nullptr;
  }
}

// 1-bit sources come back as clones, a palette image with black and white.
KXBITMAP *cloneBinary(KXBITMAP *dib) {
  KXBITMAP *copy = Kestrix_Clone(dib);
  if (copy && Kestrix_GetColorType(copy) == KXC_PALETTE) setBlackWhite(copy);
  return copy;
}

BitmapPtr newBinary(KXBITMAP *like) {
  BitmapPtr out(allocateBitmap(FALSE, KXT_BITMAP, int(Kestrix_GetWidth(like)),
                               int(Kestrix_GetHeight(like)), 1, 0, 0, 0, true));
  if (out) setBlackWhite(out.get());
  return out;
}

// Packs one row of 0/255 (or any) bytes: value >= T sets the bit (white).
void packRow(BYTE *dst, const BYTE *src, unsigned width, BYTE T) {
  unsigned x = 0;
  for (; x + 8 <= width; x += 8) {
    BYTE v = 0;
    for (unsigned k = 0; k < 8; ++k) v = BYTE((v << 1) | (src[x + k] >= T));
    dst[x >> 3] = v;
  }
  if (x < width) {
    BYTE v = 0;
    for (unsigned k = 0; x + k < width; ++k) v |= BYTE((src[x + k] >= T) << (7 - k));
    dst[x >> 3] = v;
  }
}

// Seeded once per call; signed throughout so the draw spans -128..128.
class BorderNoise {
 public:
  int next() {
    m_seed = int32_t(uint32_t(m_seed) * 1103515245u + 12345u);
    return 63 + (m_seed >> 12) % 129;
  }

 private:
  int32_t m_seed = 0;
};

inline int diffusedError(int src, int out) { return src + (127 - src) / 2 - out; }

// One interior pixel. The error carried along the row stays in a register:
// the row is one dependency chain, and reloading it would lengthen each step.
inline void diffuse(const int *prev, int *cur, const BYTE *line, BYTE *out, int x, int &carry) {
  const int v = (prev[x + 1] * 3 + prev[x] * 5 + prev[x - 1] + carry * 7) / 16 + line[x];
  const bool white = v > 127;
  out[x] = white ? 255 : 0;
  carry = white ? v - 255 : v;
  cur[x] = carry;
}

// Rows are produced in full but only kept one at a time: outputs of the two
// border columns (diffused down the picture first) are remembered apart.
void floydSteinberg(KXBITMAP *grey, KXBITMAP *out) {
  const int w = int(Kestrix_GetWidth(grey)), h = int(Kestrix_GetHeight(grey));
  auto src = [&](int x, int y) { return int(Kestrix_GetScanLine(grey, y)[x]); };
  BorderNoise noise;
  std::vector<BYTE> leftOut(static_cast<size_t>(h)), rightOut(static_cast<size_t>(h));
  int e = 0;
  for (int y = 0; y < h; ++y) {
    const int t = noise.next();
    e += src(0, y);
    leftOut[size_t(y)] = e > t ? 255 : 0;
    e -= leftOut[size_t(y)];
  }
  e = 0;
  for (int y = 0; y < h; ++y) {
    const int t = noise.next();
    e += src(w - 1, y);
    rightOut[size_t(y)] = e > t ? 255 : 0;
    e -= rightOut[size_t(y)];
  }
  // A one-column picture has one column: the right border pass wrote it last.
  const std::vector<BYTE> &firstCol = w == 1 ? rightOut : leftOut;

  std::vector<BYTE> row(static_cast<size_t>(w));
  std::vector<int> prevStore(static_cast<size_t>(w)), curStore(static_cast<size_t>(w));
  int *prev = prevStore.data(), *cur = curStore.data();
  e = 0;
  const BYTE *line = Kestrix_GetScanLine(grey, 0);
  for (int x = 0; x < w; ++x) {
    const int t = noise.next();
    e += line[x];
    row[size_t(x)] = e > t ? 255 : 0;
    e -= row[size_t(x)];
    prev[x] = diffusedError(line[x], row[size_t(x)]);
  }
  packRow(Kestrix_GetScanLine(out, 0), row.data(), unsigned(w), 128);

  // Rows go in pairs, the second two columns behind the first: it then has the
  // three errors it needs above, and the two error chains run side by side.
  std::vector<BYTE> row2(static_cast<size_t>(w));
  std::vector<int> nextStore(static_cast<size_t>(w));
  int *next = nextStore.data();
  int y = 1;
  for (; y + 1 < h; y += 2) {
    const BYTE *la = Kestrix_GetScanLine(grey, y), *lb = Kestrix_GetScanLine(grey, y + 1);
    BYTE *oa = row.data(), *ob = row2.data();
    oa[0] = firstCol[size_t(y)];
    oa[w - 1] = rightOut[size_t(y)];
    ob[0] = firstCol[size_t(y + 1)];
    ob[w - 1] = rightOut[size_t(y + 1)];
    cur[0] = diffusedError(la[0], oa[0]);
    next[0] = diffusedError(lb[0], ob[0]);
    int ca = cur[0], cb = next[0];
    int x = 1;
    for (; x < w - 1; ++x) {
      diffuse(prev, cur, la, oa, x, ca);
      if (x >= 3) diffuse(cur, next, lb, ob, x - 2, cb);
    }
    cur[w - 1] = diffusedError(la[w - 1], oa[w - 1]);
    for (int xb = std::max(1, w - 3); xb < w - 1; ++xb) diffuse(cur, next, lb, ob, xb, cb);
    next[w - 1] = diffusedError(lb[w - 1], ob[w - 1]);
    packRow(Kestrix_GetScanLine(out, y), oa, unsigned(w), 128);
    packRow(Kestrix_GetScanLine(out, y + 1), ob, unsigned(w), 128);
    std::swap(prev, next);
  }
  for (; y < h; ++y) {
    line = Kestrix_GetScanLine(grey, y);
    row[0] = firstCol[size_t(y)];
    row[size_t(w - 1)] = rightOut[size_t(y)];
    cur[0] = diffusedError(line[0], row[0]);
    int carry = cur[0];
    for (int x = 1; x < w - 1; ++x) diffuse(prev, cur, line, row.data(), x, carry);
    cur[w - 1] = diffusedError(line[w - 1], row[size_t(w - 1)]);
    packRow(Kestrix_GetScanLine(out, y), row.data(), unsigned(w), 128);
    std::swap(prev, cur);
  }
}

// Threshold table of one matrix tile, indexed [y mod n][x mod n]; a pixel is
// white when grey >= table (ordered dither thresholds are stored plus one so
// both kinds share the comparison).
struct Tile {
  int n;
  std::vector<int> t;
};

Tile bayerTile(int order) {
  const int s = 1 << order;
  Tile tile{s, std::vector<int>(size_t(s) * s)};
  for (int b0 = 0; b0 < s; ++b0)
    for (int c0 = 0; c0 < s; ++c0) {
      int b = b0, c = c0, rank = 0;
      for (int k = 0; k < order; ++k) {
        rank = (rank << 2) | (((b ^ c) & 1) << 1) | (c & 1);
        b >>= 1;
        c >>= 1;
      }
      const int threshold = int((rank + 0.5) / (s * s) * 255);
      tile.t[size_t(b0) * s + c0] = threshold + 1;  // threshold < grey
    }
  return tile;
}

Tile clusterTile(KESTRIX_DITHER algorithm) {
  const int n = algorithm == KXD_CLUSTER6x6 ? 6 : algorithm == KXD_CLUSTER8x8 ? 8 : 16;
  Tile tile{n, std::vector<int>(size_t(n) * n)};
  for (int line = 0; line < n; ++line)
    for (int pos = 0; pos < n; ++pos) {
      int v;
      if (n == 6) v = kCluster6[line][pos] * 14;
      else if (n == 8) v = kCluster8[line][pos] * 8;
      else v = kCluster16Half[line & 7][line < 8 ? pos : (pos + 8) & 15] * 2;
      tile.t[size_t(pos) * n + line] = v;  // row = y mod n, column = x mod n
    }
  return tile;
}

void orderedDither(KXBITMAP *grey, KXBITMAP *out, const Tile &tile) {
  const unsigned w = Kestrix_GetWidth(grey), h = Kestrix_GetHeight(grey);
  std::vector<BYTE> row(w);
  for (unsigned y = 0; y < h; ++y) {
    const BYTE *line = Kestrix_GetScanLine(grey, int(y));
    const int *t = tile.t.data() + size_t(y % unsigned(tile.n)) * tile.n;
    for (unsigned x = 0; x < w; ++x) row[x] = line[x] >= t[x % unsigned(tile.n)] ? 255 : 0;
    packRow(Kestrix_GetScanLine(out, int(y)), row.data(), w, 128);
  }
}

}  // namespace

extern "C" {

KXBITMAP *Kestrix_Threshold(KXBITMAP *dib, BYTE T) {
  if (!Kestrix_HasPixels(dib)) return nullptr;
  try {
    if (Kestrix_GetImageType(dib) == KXT_BITMAP && Kestrix_GetBPP(dib) == 1) return cloneBinary(dib);
    BitmapPtr owned;
    KXBITMAP *grey = greyOf(dib, owned);
    if (!grey) return nullptr;
    BitmapPtr out = newBinary(grey);
    if (!out) return nullptr;
    const unsigned w = Kestrix_GetWidth(grey), h = Kestrix_GetHeight(grey);
    for (unsigned y = 0; y < h; ++y)
      packRow(Kestrix_GetScanLine(out.get(), int(y)), Kestrix_GetScanLine(grey, int(y)), w, T);
    if (!Kestrix_CloneMetadata(out.get(), dib)) return nullptr;
    return out.release();
  }
  KX_CATCH_ALL(nullptr)
}

KXBITMAP *Kestrix_Dither(KXBITMAP *dib, KESTRIX_DITHER algorithm) {
  if (!Kestrix_HasPixels(dib)) return nullptr;
  if (algorithm < KXD_FS || algorithm > KXD_BAYER16x16) return nullptr;
  try {
    if (Kestrix_GetImageType(dib) == KXT_BITMAP && Kestrix_GetBPP(dib) == 1) return cloneBinary(dib);
    BitmapPtr owned;
    KXBITMAP *grey = greyOf(dib, owned);
    if (!grey) return nullptr;
    BitmapPtr out = newBinary(grey);
    if (!out) return nullptr;
    if (Kestrix_GetWidth(grey) && Kestrix_GetHeight(grey)) {
      switch (algorithm) {
        case KXD_FS: floydSteinberg(grey, out.get()); break;
        case KXD_BAYER4x4: orderedDither(grey, out.get(), bayerTile(2)); break;
        case KXD_BAYER8x8: orderedDither(grey, out.get(), bayerTile(3)); break;
        case KXD_BAYER16x16: orderedDither(grey, out.get(), bayerTile(4)); break;
        default: orderedDither(grey, out.get(), clusterTile(algorithm)); break;
      }
    }
    if (!Kestrix_CloneMetadata(out.get(), dib)) return nullptr;
    return out.release();
  }
  KX_CATCH_ALL(nullptr)
}

}  // extern "C"
