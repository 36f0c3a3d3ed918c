// Multi-page documents driven by a sequence of operations. Input: a format
// byte (even: GIF, odd: ICO), a 16-bit little-endian length, that many bytes
// of document, then operation bytes. Checks that page counts follow the
// edits, that locked pages block edits, and that a saved document reloads
// with the pages it had.
#include "Kestrix.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// KX_FUZZ_VERBOSE=1 prints the messages, to see why an input was refused.
void quiet(KESTRIX_FORMAT fif, const char *message) {
  if (!message) std::abort();
  // The static reads the environment once, at the first message; later changes to the variable
  // have no effect.
  static const bool verbose = std::getenv("KX_FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "message (%d): %s\n", fif, message);
}

void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Derives a small palette page from one byte: the remainder by 9 sets the side, bits 4 and 5 the
// depth, bit 6 the transparency. Seed 0x52 (82) gives a 2 x 2 GIF page of 4 bits with index 0
// transparent; for ICO the side is 16 whatever the seed. The caller owns the page.
KXBITMAP *makePage(KESTRIX_FORMAT fif, uint8_t seed) {
  int side = fif == KXF_ICO ? 16 : 1 + seed % 9;
  int bpp = (seed & 0x30) == 0 ? 1 : (seed & 0x30) == 0x10 ? 4 : 8;
  KXBITMAP *dib = Kestrix_Allocate(side, side, bpp, 0, 0, 0);
  if (!dib) return nullptr;
  BYTE *bits = Kestrix_GetBits(dib);
  // Covers whole rows including their padding, since the count comes from the pitch and not the
  // width.
  for (unsigned i = 0; i < Kestrix_GetPitch(dib) * Kestrix_GetHeight(dib); ++i)
    bits[i] = BYTE(i * 31 + seed);
  if (seed & 0x40) Kestrix_SetTransparentIndex(dib, 0);
  return dib;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    Kestrix_SetOutputMessage(quiet);
    // Big frames are legal and only slow: keep every input quick.
    Kestrix_SetDecodeLimit(KXLIMIT_PIXELS, 1u << 20);
    return true;
  }();
  (void)once;
  if (size < 3 || size > (1u << 20)) return 0;
  KESTRIX_FORMAT fif = (data[0] & 1) ? KXF_ICO : KXF_GIF;
  // Bytes 0x10 0x01 declare 272 bytes. A length beyond the input is cut to what is there, which
  // then leaves no operation bytes.
  size_t length = data[1] | (size_t(data[2]) << 8);
  if (length > size - 3) length = size - 3;
  std::vector<BYTE> file(data + 3, data + 3 + length);
  const uint8_t *ops = data + 3 + length;
  size_t nops = size - 3 - length;

  // The stream stays open until the document loaded from it has been closed.
  KXMEMORY *source = Kestrix_OpenMemory(file.empty() ? nullptr : file.data(), DWORD(file.size()));
  KXMULTIBITMAP *doc = file.empty() ? nullptr : Kestrix_LoadMultiBitmapFromMemory(fif, source, 0);
  if (!doc) {
    Kestrix_CloseMemory(source);
    return 0;
  }
  // Model of the locks the document should hold: case 0 adds to it, case 1 removes from it, and
  // the edit checks compare against it.
  std::vector<KXBITMAP *> locked;
  // Each operation takes two bytes, opcode and argument, so an odd last byte is ignored and at
  // most 32 operations run.
  for (size_t i = 0; i + 1 < nops && i < 64; i += 2) {
    // Taken before the operation; the checks below compare the new count with this one.
    int count = Kestrix_GetPageCount(doc);
    check(count >= 0, "page count");
    // May lie at or past the page count, so the operations also meet pages that do not exist.
    int arg = ops[i + 1] % 8;
    switch (ops[i] % 8) {
      case 0: {
        KXBITMAP *page = Kestrix_LockPage(doc, arg);
        if (page) locked.push_back(page);
        // A refused lock is accepted for any index; only a successful one has to be in range.
        check(!page || arg < count, "locked a page past the end");
        break;
      }
      case 1:
        if (!locked.empty()) {
          Kestrix_UnlockPage(doc, locked.back(), ops[i + 1] & 1);
          locked.pop_back();
        }
        break;
      case 2: {
        KXBITMAP *page = makePage(fif, ops[i + 1]);
        Kestrix_AppendPage(doc, page);
        int now = Kestrix_GetPageCount(doc);
        // The library may refuse a page, but the count must then stay as it was.
        check(now == count || now == count + 1, "append");
        check(locked.empty() || now == count, "append while locked");
        // Pages count from zero, so the old count is the index of the appended page.
        if (now == count + 1) {
          // What was appended comes back pixel for pixel.
          KXBITMAP *back = Kestrix_LockPage(doc, count);
          check(back && Kestrix_GetBPP(back) == Kestrix_GetBPP(page) &&
                    Kestrix_GetWidth(back) == Kestrix_GetWidth(page) &&
                    Kestrix_GetHeight(back) == Kestrix_GetHeight(page),
                "appended page reads back");
          // Compares palette indices pixel by pixel, so row padding, which makePage also fills,
          // plays no part.
          for (unsigned y = 0; y < Kestrix_GetHeight(page); ++y)
            for (unsigned x = 0; x < Kestrix_GetWidth(page); ++x) {
              BYTE a = 0, b = 0;
              Kestrix_GetPixelIndex(page, x, y, &a);
              Kestrix_GetPixelIndex(back, x, y, &b);
              check(a == b, "appended pixels read back");
            }
          // This lock is not entered in the locked list, so it must be released here. Left held,
          // it would upset the locked count in case 6 and block later edits.
          Kestrix_UnlockPage(doc, back, FALSE);
        }
        Kestrix_Unload(page);
        break;
      }
      case 3: {
        KXBITMAP *page = makePage(fif, ops[i + 1]);
        Kestrix_InsertPage(doc, arg, page);
        int now = Kestrix_GetPageCount(doc);
        // Inserting goes before an existing page: an index equal to the count must leave the
        // document unchanged, unlike an append.
        check(now == count || (now == count + 1 && arg < count), "insert");
        Kestrix_Unload(page);
        break;
      }
      case 4:
        Kestrix_DeletePage(doc, arg);
        // A deletion may only take effect with no page locked and more than one page present, so a
        // document never drops to zero pages.
        check(Kestrix_GetPageCount(doc) == count ||
                  (Kestrix_GetPageCount(doc) == count - 1 && locked.empty() && count > 1),
              "delete");
        break;
      case 5: {
        // Both positions come from one byte: bits 0 to 2 give arg, bits 3 to 5 the other. For
        // example, 0x1A passes 2 and 3.
        BOOL moved = Kestrix_MovePage(doc, arg, ops[i + 1] / 8 % 8);
        check(!moved || locked.empty(), "move while locked");
        check(Kestrix_GetPageCount(doc) == count, "move changes the count");
        break;
      }
      case 6: {
        int n = 0;
        // With a null array the call only reports how many pages are locked, which must match the
        // model.
        check(Kestrix_GetLockedPageNumbers(doc, nullptr, &n) && n == int(locked.size()), "locked count");
        break;
      }
      default: {
        // Opcode 7 saves the document in its current state, possibly with pages locked. Saving may
        // fail, but a stream that was written must load again with the same page count. The
        // document stays open for further operations.
        KXMEMORY *saved = Kestrix_OpenMemory(nullptr, 0);
        if (Kestrix_SaveMultiBitmapToMemory(fif, doc, saved, 0)) {
          Kestrix_SeekMemory(saved, 0, SEEK_SET);
          KXMULTIBITMAP *again = Kestrix_LoadMultiBitmapFromMemory(fif, saved, 0);
          check(again && Kestrix_GetPageCount(again) == count, "saved document reloads");
          Kestrix_CloseMultiBitmap(again, 0);
        }
        Kestrix_CloseMemory(saved);
      }
    }
  }
  // Releases whatever the operations left locked, so that the close below, which has to succeed,
  // meets no held pages.
  for (KXBITMAP *page : locked) Kestrix_UnlockPage(doc, page, FALSE);
  check(Kestrix_CloseMultiBitmap(doc, 0), "close");
  Kestrix_CloseMemory(source);
  return 0;
}
