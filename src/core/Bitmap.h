// Bitmap block layout and the internal helpers every subsystem shares.
#pragma once

#include "Kestrix.h"

#include <cstddef>
#include <memory>

struct MetadataStore;

#define KXBITMAP_ALIGNMENT 16

struct BitmapHeader {
  KESTRIX_TYPE imageType;
  unsigned redMask;
  unsigned greenMask;
  unsigned blueMask;
  RGBQUAD backgroundColor;  // rgbReserved != 0 marks the colour as set
  BOOL transparentFlag;
  int transparencyCount;
  BYTE transparencyTable[256];
  KXICCPROFILE iccProfile;
  MetadataStore *metadata;
  BOOL hasPixels;
  KXBITMAP *thumbnail;
};

struct KXBITMAP {
  void *data;
};

void *Kestrix_Aligned_Malloc(size_t amount, size_t alignment);
void Kestrix_Aligned_Free(void *mem);

// Kestrix_AllocateHeaderT with a choice: zeroPixels false leaves the pixel
// rows (padding included) uninitialised for callers that write every byte.
KXBITMAP *allocateBitmap(BOOL header_only, KESTRIX_TYPE type, int width, int height, int bpp,
                         unsigned red_mask, unsigned green_mask, unsigned blue_mask,
                         bool zeroPixels);

inline BitmapHeader *bitmapHeader(KXBITMAP *dib) {
  return static_cast<BitmapHeader *>(dib->data);
}

// True when the bitmap's masks are exactly 5-6-5; every other 16-bit layout
// (zero masks included) is read and written as 5-5-5.
inline bool hasMasks565(KXBITMAP *dib) {
  return Kestrix_GetRedMask(dib) == KX16BIT_565_RED_MASK &&
         Kestrix_GetGreenMask(dib) == KX16BIT_565_GREEN_MASK &&
         Kestrix_GetBlueMask(dib) == KX16BIT_565_BLUE_MASK;
}

// A colour as a 16-bit pixel of the bitmap's layout (5-6-5 or else 5-5-5).
inline WORD packColour16(KXBITMAP *dib, const RGBQUAD &c) {
  return hasMasks565(dib) ? WORD(((c.rgbRed >> 3) << 11) | ((c.rgbGreen >> 2) << 5) | (c.rgbBlue >> 3))
                          : WORD(((c.rgbRed >> 3) << 10) | ((c.rgbGreen >> 3) << 5) | (c.rgbBlue >> 3));
}

// Owns a bitmap until release(); codecs build into one of these.
struct BitmapUnloader {
  void operator()(KXBITMAP *dib) const { Kestrix_Unload(dib); }
};
using BitmapPtr = std::unique_ptr<KXBITMAP, BitmapUnloader>;

struct MemoryCloser {
  void operator()(KXMEMORY *m) const { Kestrix_CloseMemory(m); }
};
using MemoryPtr = std::unique_ptr<KXMEMORY, MemoryCloser>;

struct TagDeleter {
  void operator()(KXTAG *t) const { Kestrix_DeleteTag(t); }
};
using TagPtr = std::unique_ptr<KXTAG, TagDeleter>;

// Shared by every codec that cannot allocate its result.
extern const char *const KX_MSG_DIB_ALLOCATION;

// Exported entry points end in this: nothing may escape the C interface.
#define KX_CATCH_ALL(failValue) \
  catch (...) {                 \
    return failValue;           \
  }
