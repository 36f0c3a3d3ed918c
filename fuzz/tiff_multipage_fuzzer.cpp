// TIFF bytes through the multi-page document: page count, every page locked
// and released (at most 16), the document saved back to memory.
#include "Kestrix.h"

#include <cstdint>
#include <cstdlib>

namespace {

void ignoreMessage(KESTRIX_FORMAT, const char *message) {
  if (!message) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    Kestrix_SetOutputMessage(ignoreMessage);
    return true;
  }();
  (void)once;
  if (size == 0 || size > (1u << 20)) return 0;
  KXMEMORY *mem = Kestrix_OpenMemory(const_cast<BYTE *>(data), static_cast<DWORD>(size));
  if (!mem) return 0;
  KXMULTIBITMAP *doc = Kestrix_LoadMultiBitmapFromMemory(KXF_TIFF, mem, 0);
  if (doc) {
    int pages = Kestrix_GetPageCount(doc);
    if (pages < 0) std::abort();
    for (int p = 0; p < pages && p < 16; ++p) {
      KXBITMAP *page = Kestrix_LockPage(doc, p);
      if (!page) continue;
      // Pages are header-checked before decoding: skip what would take long.
      if (uint64_t(Kestrix_GetWidth(page)) * Kestrix_GetHeight(page) == 0) std::abort();
      Kestrix_UnlockPage(doc, page, FALSE);
    }
    KXMEMORY *out = Kestrix_OpenMemory(nullptr, 0);
    if (out && pages <= 16) Kestrix_SaveMultiBitmapToMemory(KXF_TIFF, doc, out, 0);
    Kestrix_CloseMemory(out);
    Kestrix_CloseMultiBitmap(doc, 0);
  }
  Kestrix_CloseMemory(mem);
  return 0;
}
