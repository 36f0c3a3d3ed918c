// Identification plus loading of arbitrary bytes through every readable codec
// (or one codec, when built with KX_FUZZ_FORMAT). A failed load must answer
// null with a message; a successful one a bitmap whose header agrees with its
// pixels and with the header-only load of the same bytes. Anything else aborts.
#include "Kestrix.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int s_messages = 0;
void countMessage(KESTRIX_FORMAT, const char *message) {
  ++s_messages;
  if (!message) std::abort();
}

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "load oracle: %s\n", what);
  std::abort();
}

// Bits per pixel each pixel type allows.
bool depthFitsType(KESTRIX_TYPE type, unsigned bpp) {
  switch (type) {
    case KXT_BITMAP: return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
    case KXT_UINT16:
    case KXT_INT16: return bpp == 16;
    case KXT_UINT32:
    case KXT_INT32:
    case KXT_FLOAT: return bpp == 32;
    case KXT_DOUBLE:
    case KXT_RGBA16: return bpp == 64;
    case KXT_RGB16: return bpp == 48;
    case KXT_RGBF: return bpp == 96;
    case KXT_COMPLEX:
    case KXT_RGBAF: return bpp == 128;
    default: return false;
  }
}

void checkHeader(KXBITMAP *dib) {
  unsigned w = Kestrix_GetWidth(dib), bpp = Kestrix_GetBPP(dib);
  KESTRIX_TYPE type = Kestrix_GetImageType(dib);
  if (!depthFitsType(type, bpp)) fail("depth does not fit the pixel type");
  // Row sizes are 32-bit quantities; a header-only load may declare rows wider.
  if (uint64_t(w) * bpp + 31 <= UINT32_MAX) {
    if (Kestrix_GetLine(dib) != (uint64_t(w) * bpp + 7) / 8)
      fail("line bytes disagree with width and depth");
    if (Kestrix_GetPitch(dib) < Kestrix_GetLine(dib)) fail("pitch shorter than a line");
  } else if (Kestrix_HasPixels(dib) && Kestrix_GetHeight(dib) > 0) {
    fail("pixels allocated for rows wider than 4 GiB");
  }
  bool paletted = type == KXT_BITMAP && bpp <= 8;
  if (paletted != (Kestrix_GetColorsUsed(dib) != 0)) fail("palette presence disagrees with depth");
  if (paletted && (Kestrix_GetColorsUsed(dib) != (1u << bpp) || !Kestrix_GetPalette(dib)))
    fail("palette size disagrees with depth");
  if (Kestrix_GetTransparencyCount(dib) > 256) fail("transparency table over 256 entries");
}

void checkPixels(KXBITMAP *dib) {
  if (!Kestrix_HasPixels(dib) || !Kestrix_GetBits(dib)) fail("full load without pixels");
  // Touch the first and last byte of every row so ASan sees any short block.
  volatile BYTE sink = 0;
  unsigned line = Kestrix_GetLine(dib), h = Kestrix_GetHeight(dib);
  for (unsigned y = 0; y < h && line; ++y) {
    const BYTE *row = Kestrix_GetScanLine(dib, static_cast<int>(y));
    sink = static_cast<BYTE>(sink + row[0] + row[line - 1]);
  }
  (void)sink;
}

void checkFailure(const char *what) {
#ifndef KX_FUZZ_ALLOW_SILENT_NULL  // for codecs whose format defines silent refusals
  if (s_messages == 0) fail(what);
#else
  (void)what;
#endif
}

void tryLoad(KESTRIX_FORMAT fif, KXMEMORY *mem, int flags) {
  if (!Kestrix_KXFSupportsReading(fif)) return;
  KXBITMAP *head = nullptr;
  // A header-only probe first: skip declared sizes too big to decode quickly.
  if (Kestrix_KXFSupportsNoPixels(fif)) {
    Kestrix_SeekMemory(mem, 0, SEEK_SET);
    s_messages = 0;
    head = Kestrix_LoadFromMemory(fif, mem, flags | LOAD_NOPIXELS);
    if (!head) {
      checkFailure("header-only load answered null without a message");
    } else {
      checkHeader(head);
      if (Kestrix_HasPixels(head)) fail("header-only load carries pixels");
      if (uint64_t(Kestrix_GetWidth(head)) * Kestrix_GetHeight(head) > (1u << 24)) {
        Kestrix_Unload(head);
        return;
      }
    }
  }
  Kestrix_SeekMemory(mem, 0, SEEK_SET);
  s_messages = 0;
  KXBITMAP *dib = Kestrix_LoadFromMemory(fif, mem, flags);
  if (!dib) {
    checkFailure("load answered null without a message");
  } else {
    checkHeader(dib);
    checkPixels(dib);
    if (head && (Kestrix_GetWidth(head) != Kestrix_GetWidth(dib) ||
                 Kestrix_GetHeight(head) != Kestrix_GetHeight(dib) ||
                 Kestrix_GetBPP(head) != Kestrix_GetBPP(dib) ||
                 Kestrix_GetImageType(head) != Kestrix_GetImageType(dib)))
      fail("header-only load disagrees with the full load");
  }
  Kestrix_Unload(dib);
  Kestrix_Unload(head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    Kestrix_SetOutputMessage(countMessage);
    // Codecs without a header-only probe (GIF) would decode huge legal frames slowly.
    Kestrix_SetDecodeLimit(KXLIMIT_PIXELS, 1u << 24);
    return true;
  }();
  (void)once;
  if (size == 0 || size > (1u << 22)) return 0;
  KXMEMORY *mem = Kestrix_OpenMemory(const_cast<BYTE *>(data), static_cast<DWORD>(size));
  if (!mem) return 0;
#ifdef KX_FUZZ_FORMAT
  tryLoad(KX_FUZZ_FORMAT, mem, 0);
#else
  KESTRIX_FORMAT fif = Kestrix_GetFileTypeFromMemory(mem, 0);
  if (fif != KXF_UNKNOWN) tryLoad(fif, mem, 0);
#endif
  Kestrix_CloseMemory(mem);
  return 0;
}
