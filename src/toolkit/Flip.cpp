// In-place mirroring of bitmaps of every depth and pixel type.
#include "Kestrix.h"
#include "core/Bitmap.h"
#include "toolkit/Pixels.h"

#include <cstring>

namespace {

// One scratch line, 16-byte aligned, released on every path.
struct AlignedBuffer {
  // The allocation may fail and leave p null, so each user tests it before touching any row.
  explicit AlignedBuffer(size_t bytes) : p(static_cast<BYTE *>(Kestrix_Aligned_Malloc(bytes, KXBITMAP_ALIGNMENT))) {}
  ~AlignedBuffer() { Kestrix_Aligned_Free(p); }
  // A copy would hold the same pointer and free it a second time.
  AlignedBuffer(const AlignedBuffer &) = delete;
  AlignedBuffer &operator=(const AlignedBuffer &) = delete;
  BYTE *p;
};

}  // namespace

extern "C" {

BOOL Kestrix_FlipHorizontal(KXBITMAP *dib) {
  if (!Kestrix_HasPixels(dib)) return FALSE;
  const unsigned width = Kestrix_GetWidth(dib), height = Kestrix_GetHeight(dib);
  const unsigned line = Kestrix_GetLine(dib), bpp = Kestrix_GetBPP(dib);
  if (width == 0 || height == 0) return TRUE;
  AlignedBuffer scratch(line);
  if (!scratch.p) return FALSE;
  // Used only by the default case, for whole-byte pixels: 10 pixels in a 30-byte line give 3. For
  // 1-bit and 4-bit rows the quotient is not a pixel size.
  const unsigned bytespp = line / width;
  for (unsigned y = 0; y < height; ++y) {
    BYTE *row = Kestrix_GetScanLine(dib, static_cast<int>(y));
    // The row is overwritten from its start while its end is still needed, so pixels are read from
    // this copy.
    std::memcpy(scratch.p, row, line);
    const BYTE *from = scratch.p;
    switch (bpp) {
      case 1:
        for (unsigned x = 0; x < width; ++x) {
          // With width 10, pixel 0 comes from pixel 9, which is bit 0x40 of byte 1. Counting from
          // the width and not from the last byte keeps unused trailing bits out of the picture.
          const unsigned s = width - 1 - x;
          const BYTE mask = static_cast<BYTE>(0x80 >> (x & 7));
          if (from[s >> 3] & (0x80 >> (s & 7)))
            row[x >> 3] |= mask;
          else
            row[x >> 3] &= static_cast<BYTE>(~mask);
        }
        break;
      case 4:
        for (unsigned x = 0; x < width; ++x) {
          const unsigned s = width - 1 - x;
          const BYTE v = (s & 1) ? (from[s >> 1] & 0x0F) : (from[s >> 1] >> 4);
          BYTE &d = row[x >> 1];
          d = (x & 1) ? static_cast<BYTE>((d & 0xF0) | v) : static_cast<BYTE>((d & 0x0F) | (v << 4));
        }
        break;
      default:
        reversePixels(row, from, width, bytespp);
        break;
    }
  }
  return TRUE;
}

BOOL Kestrix_FlipVertical(KXBITMAP *dib) {
  if (!Kestrix_HasPixels(dib)) return FALSE;
  const unsigned pitch = Kestrix_GetPitch(dib), height = Kestrix_GetHeight(dib);
  AlignedBuffer scratch(pitch);
  if (!scratch.p) return FALSE;
  BYTE *bits = Kestrix_GetBits(dib);
  // The indices close in from both ends, and an odd middle row stays put: height 5 swaps 0 with 4
  // and 1 with 3. Heights 0 and 1 swap nothing.
  for (unsigned lo = 0, hi = height; lo + 1 < hi; ++lo) {
    --hi;
    BYTE *a = bits + size_t(lo) * pitch, *b = bits + size_t(hi) * pitch;
    std::memcpy(scratch.p, a, pitch);
    std::memcpy(a, b, pitch);
    std::memcpy(b, scratch.p, pitch);
  }
  return TRUE;
}

}  // extern "C"
