// Identification plus loading of arbitrary bytes through every readable codec
// (or one codec, when built with KX_FUZZ_FORMAT). A failed load must answer
// null; a successful one a consistent bitmap.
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

void checkBitmap(KXBITMAP *dib) {
  unsigned w = Kestrix_GetWidth(dib), h = Kestrix_GetHeight(dib);
  if (!Kestrix_HasPixels(dib)) return;
  // Touch the first and last byte of every row so ASan sees any short block.
  volatile BYTE sink = 0;
  unsigned line = Kestrix_GetLine(dib);
  for (unsigned y = 0; y < h && line; ++y) {
    const BYTE *row = Kestrix_GetScanLine(dib, static_cast<int>(y));
    sink = static_cast<BYTE>(sink + row[0] + row[line - 1]);
  }
  (void)w;
  (void)sink;
}

void tryLoad(KESTRIX_FORMAT fif, KXMEMORY *mem, int flags) {
  Kestrix_SeekMemory(mem, 0, SEEK_SET);
  s_messages = 0;
  // A header-only probe first: skip declared sizes too big to decode quickly.
  if (Kestrix_KXFSupportsNoPixels(fif)) {
    KXBITMAP *head = Kestrix_LoadFromMemory(fif, mem, flags | LOAD_NOPIXELS);
    bool huge = head && uint64_t(Kestrix_GetWidth(head)) * Kestrix_GetHeight(head) > (1u << 24);
    Kestrix_Unload(head);
    if (huge) return;
    Kestrix_SeekMemory(mem, 0, SEEK_SET);
  }
  KXBITMAP *dib = Kestrix_LoadFromMemory(fif, mem, flags);
  if (dib) checkBitmap(dib);
  Kestrix_Unload(dib);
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
  if (fif != KXF_UNKNOWN && Kestrix_KXFSupportsReading(fif)) tryLoad(fif, mem, 0);
#endif
  Kestrix_CloseMemory(mem);
  return 0;
}
