// Pixel-level helpers shared by the toolkit, the conversions and the codecs.
#pragma once

#include "Kestrix.h"

#include <cassert>
#include <cstring>

// Copies one pixel of any supported layout (1 to 16 bytes). The sizes are
// spelled out so each copy compiles to a fixed-size move.
inline void AssignPixel(BYTE *dst, const BYTE *src, unsigned bytesperpixel) {
  switch (bytesperpixel) {
    case 1: *dst = *src; return;
    case 2: std::memcpy(dst, src, 2); return;
    case 3: std::memcpy(dst, src, 3); return;
    case 4: std::memcpy(dst, src, 4); return;
    case 6: std::memcpy(dst, src, 6); return;
    case 8: std::memcpy(dst, src, 8); return;
    case 12: std::memcpy(dst, src, 12); return;
    case 16: std::memcpy(dst, src, 16); return;
    default:
      assert(!"AssignPixel: unsupported pixel size");
      return;
  }
}

// Gives dst the ICC profile of src (bytes and flags): results whose pixel
// layout equals the source's must keep e.g. the CMYK marking.
inline void copyIccProfile(KXBITMAP *dst, KXBITMAP *src) {
  KXICCPROFILE *from = Kestrix_GetICCProfile(src);
  if (!dst || !from) return;
  KXICCPROFILE *to = Kestrix_CreateICCProfile(dst, from->data, static_cast<long>(from->size));
  if (to) to->flags = from->flags;
}
