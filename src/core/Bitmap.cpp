// Bitmap container: the single aligned block holding header, info header,
// palette and pixel rows, with transparency, background, ICC and thumbnail.
#include "core/Bitmap.h"
#include "core/TagStore.h"

#if defined(__linux__)
#include <sys/mman.h>
#define KX_HUGE_BLOCKS 1
#else
// Without the mapped path every block comes from malloc with a mapped length of 0, which is the
// only kind Kestrix_Aligned_Free then knows.
#define KX_HUGE_BLOCKS 0
#endif

#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

// A namespace-scope const has internal linkage by default; the extern declaration in Bitmap.h is
// what lets other files link to this pointer.
const char *const KX_MSG_DIB_ALLOCATION =
    "DIB allocation failed, maybe caused by an invalid image size or by a lack of memory";

namespace {

// 72 / 0.0254 = 2834.6, rounded up to a whole number.
constexpr unsigned kDefaultDotsPerMeter = 2835;  // 72 dots per inch

// Works for any positive m, not just powers of two: roundUp(41, 16) = 56 / 16 * 16 = 48. The sum v
// + m - 1 can wrap near SIZE_MAX, so sizes that large must be refused before the call.
size_t roundUp(size_t v, size_t m) { return (v + m - 1) / m * m; }

// |INT_MIN| does not fit an int: widen before negating.
unsigned absDimension(int v) {
  // For -2147483648 this gives 2147483648, which allocateBitmap then refuses because it exceeds
  // INT32_MAX.
  return v < 0 ? static_cast<unsigned>(-static_cast<int64_t>(v)) : static_cast<unsigned>(v);
}

// Bits per pixel forced by the pixel type; 0 for an unknown type.
unsigned bppForType(KESTRIX_TYPE type, int requested) {
  switch (type) {
    // Only this type listens to the requested depth, and a depth outside the list silently becomes
    // 8, so a request for 12 bits yields an 8-bit bitmap.
    case KXT_BITMAP:
      switch (requested) {
        case 1: case 4: case 8: case 16: case 24: case 32:
          return static_cast<unsigned>(requested);
        default:
          return 8;
      }
    case KXT_UINT16: case KXT_INT16: return 16;
    case KXT_UINT32: case KXT_INT32: case KXT_FLOAT: return 32;
    case KXT_DOUBLE: return 64;
    case KXT_COMPLEX: return 128;
    case KXT_RGB16: return 48;
    case KXT_RGBA16: return 64;
    case KXT_RGBF: return 96;
    case KXT_RGBAF: return 128;
    default: return 0;
  }
}

// Bytes in front of the pixel rows. The 8 matches the gap infoHeaderOf leaves before the 40-byte
// info header, so 8 + 40 = 48 keeps the end on a 16-byte boundary. Palettes are rounded up as
// well: 1 bit has two entries, 8 bytes, padded to 16, while 8 bits has 256 entries, 1024 bytes,
// with no padding. Kestrix_Clone copies by this size, so it must stay in step with infoHeaderOf.
size_t headerPartSize(unsigned bpp) {
  size_t size = roundUp(sizeof(BitmapHeader), KXBITMAP_ALIGNMENT) + 8 + sizeof(BITMAPINFOHEADER);
  if (bpp >= 1 && bpp <= 8) size = roundUp(size + sizeof(RGBQUAD) * (size_t(1) << bpp), KXBITMAP_ALIGNMENT);
  return size;
}

BITMAPINFOHEADER *infoHeaderOf(void *block) {
  // The info header ends on a 16-byte boundary so the palette after it is aligned.
  uintptr_t p = reinterpret_cast<uintptr_t>(block) + sizeof(BitmapHeader);
  // sizeof(BITMAPINFOHEADER) is 40 and 40 % 16 = 8, so this adds 8 and the header ends 48 bytes
  // past the rounded address. Rounding the address equals rounding the offset only because the
  // block itself starts on a 16-byte boundary.
  p = roundUp(p, KXBITMAP_ALIGNMENT) + (KXBITMAP_ALIGNMENT - sizeof(BITMAPINFOHEADER) % KXBITMAP_ALIGNMENT);
  return reinterpret_cast<BITMAPINFOHEADER *>(p);
}

// Pitch of a row, or 0 when the row does not fit 32 bits.
uint64_t pitchOf(uint64_t width, unsigned bpp) {
  // Bits round up to whole bytes, then bytes to a multiple of 4: 5 pixels at 24 bits take 15 bytes
  // and a pitch of 16. The 64-bit arithmetic lets allocateBitmap compare the result with
  // UINT32_MAX before it is narrowed.
  uint64_t line = (width * bpp + 7) / 8;
  return (line + 3) & ~uint64_t(3);
}

}  // namespace

// Two words sit before every block: what to release (the malloc pointer or the
// mapping) and the mapping's length (0 for malloc'd blocks).
namespace {

// Valid only for pointers handed out by alignedBlock, which leaves room for both words in front of
// the block.
void *&releaseBase(void *mem) { return reinterpret_cast<void **>(mem)[-1]; }
size_t &mappedLength(void *mem) { return reinterpret_cast<size_t *>(mem)[-2]; }

#if KX_HUGE_BLOCKS
// A fresh block faults in page by page as it is first written, and those
// faults cost several times the writing itself. Large blocks are mapped on a
// 2 MiB boundary in whole 2 MiB pages and advised as huge pages, so they fault
// in 512 times less often; the pages arrive zeroed.
constexpr size_t kHugePage = size_t(2) << 20;
// 4 MiB. Smaller requests go to malloc.
constexpr size_t kLargeBlock = 2 * kHugePage;  // below this, rounding would waste too much

// Returns null when the size is too large or the mapping fails; alignedBlock then tries malloc
// instead.
void *mapLargeBlock(size_t amount) {
  // Keeps the additions below from wrapping: the 16 bytes in front, the round-up to 2 MiB and the
  // extra 2 MiB of span.
  if (amount > SIZE_MAX - 2 * kHugePage - KXBITMAP_ALIGNMENT) return nullptr;
  // The 16 bytes hold the two bookkeeping words. A request of exactly 4 MiB therefore no longer
  // fits two huge pages and gets a length of 6 MiB.
  const size_t length = roundUp(amount + KXBITMAP_ALIGNMENT, kHugePage);
  // mmap promises only ordinary page alignment, so one extra huge page is reserved; wherever the
  // mapping starts, an aligned range of the full length lies inside it.
  const size_t span = length + kHugePage;
  void *raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = roundUp(start, kHugePage);
  // Give back the slack on both sides of the aligned range.
  if (aligned > start) munmap(raw, aligned - start);
  if (start + span > aligned + length) {
    munmap(reinterpret_cast<void *>(aligned + length), start + span - (aligned + length));
  }
  void *block = reinterpret_cast<void *>(aligned);
#ifdef MADV_HUGEPAGE
  madvise(block, length, MADV_HUGEPAGE);  // a hint: refused, the block still works
#endif
  void *mem = static_cast<char *>(block) + KXBITMAP_ALIGNMENT;
  // Only the aligned range is still mapped, so its start and trimmed length are recorded, not the
  // address and span mmap was asked for.
  releaseBase(mem) = block;
  mappedLength(mem) = length;
  return mem;
}
#endif

// The block allocator; *zeroed tells whether the block arrived zeroed.
void *alignedBlock(size_t amount, bool *zeroed) {
  *zeroed = false;
#if KX_HUGE_BLOCKS
  if (amount >= kLargeBlock) {
    if (void *mem = mapLargeBlock(amount)) {
      *zeroed = true;
      return mem;
    }
  }
#endif
  constexpr size_t alignment = KXBITMAP_ALIGNMENT;
  // Two alignments are reserved: one for the bookkeeping words and one for moving the pointer
  // forward to a boundary.
  if (amount > SIZE_MAX - 2 * alignment) return nullptr;
  void *base = std::malloc(amount + 2 * alignment);
  if (!base) return nullptr;
  uintptr_t b = reinterpret_cast<uintptr_t>(base);
  // Moves forward by 17 to 32 bytes: a base with remainder 0 moves 32, one with remainder 8 moves
  // 24. The result is on a 16-byte boundary, and amount bytes still fit, since at most 32 of the
  // spare bytes are used up.
  void *mem = reinterpret_cast<void *>(b + 2 * alignment - (b % alignment));
  releaseBase(mem) = base;
  mappedLength(mem) = 0;
  return mem;
}

}  // namespace

// Only one alignment is supported; the assert checks it in debug builds and the argument has no
// other effect. The contents must be treated as uninitialised, because whether they arrive zeroed
// depends on which path served the request.
void *Kestrix_Aligned_Malloc(size_t amount, size_t alignment) {
  assert(alignment == KXBITMAP_ALIGNMENT);
  (void)alignment;
  bool zeroed;
  return alignedBlock(amount, &zeroed);
}

void Kestrix_Aligned_Free(void *mem) {
  if (!mem) return;
#if KX_HUGE_BLOCKS
  // A nonzero length marks a mapped block, which must go back through munmap; free would be handed
  // an address malloc never returned. Both words live inside the memory being released, so they
  // are read first.
  if (size_t length = mappedLength(mem)) {
    munmap(releaseBase(mem), length);
    return;
  }
#endif
  std::free(releaseBase(mem));
}

// The one allocator. Callers that overwrite every pixel row (clone,
// conversions, turns) pass zeroPixels false; header and palette are zeroed.
KXBITMAP *allocateBitmap(BOOL header_only, KESTRIX_TYPE type, int width, int height, int bpp,
                         unsigned red_mask, unsigned green_mask, unsigned blue_mask,
                         bool zeroPixels) {
  try {
    // The sign is dropped here: a height of -100 makes a 100-row bitmap, and the header keeps no
    // trace of the direction.
    unsigned w = absDimension(width), h = absDimension(height);
    unsigned depth = bppForType(type, bpp);
    if (depth == 0) return nullptr;
    // Line, pitch and DIB size are 32-bit quantities: refuse what they cannot hold,
    // and biWidth/biHeight are signed.
    if (w > INT32_MAX || h > INT32_MAX) return nullptr;
    uint64_t pitch = pitchOf(w, depth);
    size_t header = headerPartSize(depth);
    uint64_t total = header;
    // A header-only bitmap skips the pixel size limits and gets no row storage, yet its width,
    // height and depth are recorded below as for any other.
    if (!header_only) {
      if (pitch > UINT32_MAX) return nullptr;
      uint64_t pixels = pitch * h;
      if (h != 0 && pixels / h != pitch) return nullptr;
      // The DIB size (40 + palette + pixels) must fit 32 bits too.
      if (pixels > UINT32_MAX - 40 - 1024) return nullptr;
      total += pixels;
      if (total > SIZE_MAX) return nullptr;
    }
    KXBITMAP *dib = static_cast<KXBITMAP *>(std::malloc(sizeof(KXBITMAP)));
    if (!dib) return nullptr;
    bool zeroed = false;
    void *block = alignedBlock(static_cast<size_t>(total), &zeroed);
    if (!block) {
      std::free(dib);
      return nullptr;
    }
    // A mapped block is already zero, and writing it here would fault in all its pages early. In a
    // malloc'd block the header part is cleared in every case, because the thumbnail, ICC profile,
    // background colour and biClrUsed rely on starting as null or zero.
    if (!zeroed) std::memset(block, 0, zeroPixels ? static_cast<size_t>(total) : header);
    dib->data = block;
    BitmapHeader *bh = bitmapHeader(dib);
    bh->imageType = type;
    bh->redMask = red_mask;
    bh->greenMask = green_mask;
    bh->blueMask = blue_mask;
    bh->transparencyCount = 0;
    // 0xFF is opaque, so entries beyond a later, shorter table do not read as transparent.
    std::memset(bh->transparencyTable, 0xFF, sizeof(bh->transparencyTable));
    bh->hasPixels = header_only ? FALSE : TRUE;
    // The store is a separate allocation owned by this header; Kestrix_Unload destroys it.
    bh->metadata = createMetadataStore();
    if (!bh->metadata) {
      Kestrix_Aligned_Free(block);
      std::free(dib);
      return nullptr;
    }
    BITMAPINFOHEADER *bih = infoHeaderOf(block);
    bih->biSize = sizeof(BITMAPINFOHEADER);
    bih->biWidth = static_cast<int32_t>(w);
    bih->biHeight = static_cast<int32_t>(h);
    bih->biPlanes = 1;
    bih->biBitCount = static_cast<WORD>(depth);
    bih->biXPelsPerMeter = kDefaultDotsPerMeter;
    bih->biYPelsPerMeter = kDefaultDotsPerMeter;
    // 2, 16 or 256 entries for 1, 4 or 8 bits. Deeper bitmaps keep the 0 from the clearing above,
    // which Kestrix_GetColorsUsed reports and Kestrix_GetDIBSize uses to count no palette.
    if (depth <= 8) bih->biClrUsed = bih->biClrImportant = 1u << depth;
    // Only 8-bit bitmaps start with a grey ramp; 1- and 4-bit palettes start all black.
    if (type == KXT_BITMAP && depth == 8) {
      RGBQUAD *pal = reinterpret_cast<RGBQUAD *>(bih + 1);
      for (int i = 0; i < 256; ++i) {
        pal[i].rgbRed = pal[i].rgbGreen = pal[i].rgbBlue = static_cast<BYTE>(i);
      }
    }
    return dib;
  }
  KX_CATCH_ALL(nullptr)
}

extern "C" {

KXBITMAP *Kestrix_AllocateHeaderT(BOOL header_only, KESTRIX_TYPE type, int width, int height,
                                  int bpp, unsigned red_mask, unsigned green_mask,
                                  unsigned blue_mask) {
  return allocateBitmap(header_only, type, width, height, bpp, red_mask, green_mask, blue_mask,
                        true);
}

KXBITMAP *Kestrix_AllocateT(KESTRIX_TYPE type, int width, int height, int bpp, unsigned red_mask,
                            unsigned green_mask, unsigned blue_mask) {
  return Kestrix_AllocateHeaderT(FALSE, type, width, height, bpp, red_mask, green_mask, blue_mask);
}

KXBITMAP *Kestrix_Allocate(int width, int height, int bpp, unsigned red_mask, unsigned green_mask,
                           unsigned blue_mask) {
  return Kestrix_AllocateHeaderT(FALSE, KXT_BITMAP, width, height, bpp, red_mask, green_mask,
                                 blue_mask);
}

KXBITMAP *Kestrix_AllocateHeader(BOOL header_only, int width, int height, int bpp,
                                 unsigned red_mask, unsigned green_mask, unsigned blue_mask) {
  return Kestrix_AllocateHeaderT(header_only, KXT_BITMAP, width, height, bpp, red_mask,
                                 green_mask, blue_mask);
}

// Copies the whole block in one go, then replaces each pointer in the copied header with something
// the copy owns. The BitmapPtr unloads the partial copy on every failing path.
KXBITMAP *Kestrix_Clone(KXBITMAP *dib) {
  if (!dib || !dib->data) return nullptr;
  BitmapPtr copy;
  try {
    BitmapHeader *src = bitmapHeader(dib);
    unsigned width = Kestrix_GetWidth(dib), height = Kestrix_GetHeight(dib);
    unsigned bpp = Kestrix_GetBPP(dib);
    // Rows may stay uninitialised because the memcpy below overwrites them all, padding included.
    // A header-only source gives a header-only copy.
    copy.reset(allocateBitmap(!src->hasPixels, src->imageType, static_cast<int>(width),
                              static_cast<int>(height), static_cast<int>(bpp), src->redMask,
                              src->greenMask, src->blueMask, false));
    if (!copy) return nullptr;
    BitmapHeader *dst = bitmapHeader(copy.get());
    // The memcpy overwrites this pointer with the source's store, so it is kept aside and put back
    // afterwards.
    MetadataStore *ownStore = dst->metadata;
    size_t bytes = headerPartSize(bpp);
    if (src->hasPixels) bytes += size_t(Kestrix_GetPitch(dib)) * height;
    std::memcpy(copy->data, dib->data, bytes);

    dst->metadata = ownStore;
    // Until these are reset, the copy points at the source's thumbnail and profile. Nothing
    // between the memcpy and here may return or throw, or unloading the copy would free memory the
    // source still owns.
    dst->thumbnail = nullptr;
    dst->iccProfile.data = nullptr;
    dst->iccProfile.size = 0;
    if (src->iccProfile.data && src->iccProfile.size) {
      dst->iccProfile.data = std::malloc(src->iccProfile.size);
      // Running out of memory here costs only the profile; the clone carries on without one. A
      // failed thumbnail clone, by contrast, fails the whole call.
      if (dst->iccProfile.data) {
        std::memcpy(dst->iccProfile.data, src->iccProfile.data, src->iccProfile.size);
        dst->iccProfile.size = src->iccProfile.size;
      }
    }
    copyMetadataModels(*src->metadata, *dst->metadata);
    if (src->thumbnail && Kestrix_HasPixels(src->thumbnail)) {
      dst->thumbnail = Kestrix_Clone(src->thumbnail);
      if (!dst->thumbnail) return nullptr;
    }
    return copy.release();
  }
  KX_CATCH_ALL(nullptr)
}

// The header lies inside the block, so what it points to is released before the block. The
// thumbnail is a full bitmap and goes through this same function, with null ending the recursion.
void Kestrix_Unload(KXBITMAP *dib) {
  if (!dib) return;
  if (dib->data) {
    BitmapHeader *bh = bitmapHeader(dib);
    std::free(bh->iccProfile.data);
    destroyMetadataStore(bh->metadata);
    Kestrix_Unload(bh->thumbnail);
    Kestrix_Aligned_Free(dib->data);
  }
  std::free(dib);
}

// ---- Information -------------------------------------------------------------

BOOL Kestrix_HasPixels(KXBITMAP *dib) { return dib ? bitmapHeader(dib)->hasPixels : FALSE; }

KESTRIX_TYPE Kestrix_GetImageType(KXBITMAP *dib) {
  return dib ? bitmapHeader(dib)->imageType : KXT_UNKNOWN;
}

BITMAPINFOHEADER *Kestrix_GetInfoHeader(KXBITMAP *dib) {
  return dib ? infoHeaderOf(dib->data) : nullptr;
}

// BITMAPINFO begins with the info header and continues with the colour table, which is how the
// block is laid out, so the same address serves both.
BITMAPINFO *Kestrix_GetInfo(KXBITMAP *dib) {
  return reinterpret_cast<BITMAPINFO *>(Kestrix_GetInfoHeader(dib));
}

unsigned Kestrix_GetColorsUsed(KXBITMAP *dib) { return dib ? Kestrix_GetInfoHeader(dib)->biClrUsed : 0; }
unsigned Kestrix_GetBPP(KXBITMAP *dib) { return dib ? Kestrix_GetInfoHeader(dib)->biBitCount : 0; }
unsigned Kestrix_GetWidth(KXBITMAP *dib) {
  return dib ? static_cast<unsigned>(Kestrix_GetInfoHeader(dib)->biWidth) : 0;
}
unsigned Kestrix_GetHeight(KXBITMAP *dib) {
  return dib ? static_cast<unsigned>(Kestrix_GetInfoHeader(dib)->biHeight) : 0;
}

// Bytes that carry pixels, without the padding Kestrix_GetPitch includes: 10 pixels at 1 bit give
// a line of 2 and a pitch of 4.
unsigned Kestrix_GetLine(KXBITMAP *dib) {
  if (!dib) return 0;
  return static_cast<unsigned>((uint64_t(Kestrix_GetWidth(dib)) * Kestrix_GetBPP(dib) + 7) / 8);
}

unsigned Kestrix_GetPitch(KXBITMAP *dib) {
  return dib ? static_cast<unsigned>(pitchOf(Kestrix_GetWidth(dib), Kestrix_GetBPP(dib))) : 0;
}

// A 5 x 3 bitmap at 8 bits gives 40 + 1024 + 8 * 3 = 1088. The rows are counted even for a
// header-only bitmap, and the internal BitmapHeader is not.
unsigned Kestrix_GetDIBSize(KXBITMAP *dib) {
  if (!dib) return 0;
  return static_cast<unsigned>(sizeof(BITMAPINFOHEADER) + Kestrix_GetColorsUsed(dib) * sizeof(RGBQUAD) +
                               uint64_t(Kestrix_GetPitch(dib)) * Kestrix_GetHeight(dib));
}

// The palette follows the info header directly. From 16 bits up there is none, and callers get
// null.
RGBQUAD *Kestrix_GetPalette(KXBITMAP *dib) {
  if (!dib || Kestrix_GetBPP(dib) >= 16) return nullptr;
  return reinterpret_cast<RGBQUAD *>(Kestrix_GetInfoHeader(dib) + 1);
}

unsigned Kestrix_GetDotsPerMeterX(KXBITMAP *dib) {
  return dib ? static_cast<unsigned>(Kestrix_GetInfoHeader(dib)->biXPelsPerMeter) : 0;
}
unsigned Kestrix_GetDotsPerMeterY(KXBITMAP *dib) {
  return dib ? static_cast<unsigned>(Kestrix_GetInfoHeader(dib)->biYPelsPerMeter) : 0;
}
void Kestrix_SetDotsPerMeterX(KXBITMAP *dib, unsigned res) {
  if (dib) Kestrix_GetInfoHeader(dib)->biXPelsPerMeter = static_cast<int32_t>(res);
}
void Kestrix_SetDotsPerMeterY(KXBITMAP *dib, unsigned res) {
  if (dib) Kestrix_GetInfoHeader(dib)->biYPelsPerMeter = static_cast<int32_t>(res);
}

unsigned Kestrix_GetRedMask(KXBITMAP *dib) { return dib ? bitmapHeader(dib)->redMask : 0; }
unsigned Kestrix_GetGreenMask(KXBITMAP *dib) { return dib ? bitmapHeader(dib)->greenMask : 0; }
unsigned Kestrix_GetBlueMask(KXBITMAP *dib) { return dib ? bitmapHeader(dib)->blueMask : 0; }

// ---- Transparency --------------------------------------------------------------

unsigned Kestrix_GetTransparencyCount(KXBITMAP *dib) {
  return dib ? static_cast<unsigned>(bitmapHeader(dib)->transparencyCount) : 0;
}

BYTE *Kestrix_GetTransparencyTable(KXBITMAP *dib) {
  return dib ? bitmapHeader(dib)->transparencyTable : nullptr;
}

void Kestrix_SetTransparent(KXBITMAP *dib, BOOL enabled) {
  if (!dib) return;
  unsigned bpp = Kestrix_GetBPP(dib);
  // Only palette and 32-bit bitmaps can be flagged; for other depths the flag is forced to FALSE
  // whatever was asked.
  bitmapHeader(dib)->transparentFlag = (bpp <= 8 || bpp == 32) ? enabled : FALSE;
}

void Kestrix_SetTransparencyTable(KXBITMAP *dib, BYTE *table, int count) {
  if (!dib || Kestrix_GetBPP(dib) > 8) return;
  if (count < 0) count = 0;  // a negative request means an empty table
  if (count > 256) count = 256;
  BitmapHeader *bh = bitmapHeader(dib);
  // Set even when the count is 0. Entries past the count keep their earlier values.
  bh->transparentFlag = TRUE;
  bh->transparencyCount = count;
  if (table) {
    // memmove, because the caller may pass the pointer from Kestrix_GetTransparencyTable, making
    // source and target the same memory.
    std::memmove(bh->transparencyTable, table, static_cast<size_t>(count));
  } else {
    std::memset(bh->transparencyTable, 0xFF, static_cast<size_t>(count));
  }
}

// Replaces the whole table, so at most one entry ends up transparent. With 16 colours and index 3,
// 16 entries are stored and only entry 3 is 0. An index out of range, such as -1, makes every
// entry opaque.
void Kestrix_SetTransparentIndex(KXBITMAP *dib, int index) {
  if (!dib) return;
  unsigned n = Kestrix_GetColorsUsed(dib);
  if (n == 0) return;
  BYTE table[256];
  std::memset(table, 0xFF, sizeof(table));
  if (index >= 0 && static_cast<unsigned>(index) < n && index < 256) table[index] = 0;
  Kestrix_SetTransparencyTable(dib, table, static_cast<int>(n > 256 ? 256 : n));
}

// Finds the first fully transparent entry; partly transparent ones are passed over. Returns -1
// when there is none.
int Kestrix_GetTransparentIndex(KXBITMAP *dib) {
  if (!dib) return -1;
  BitmapHeader *bh = bitmapHeader(dib);
  for (int i = 0; i < bh->transparencyCount && i < 256; ++i) {
    if (bh->transparencyTable[i] == 0) return i;
  }
  return -1;
}

// ---- Background colour -------------------------------------------------------------

BOOL Kestrix_HasBackgroundColor(KXBITMAP *dib) {
  return dib && bitmapHeader(dib)->backgroundColor.rgbReserved != 0;
}

BOOL Kestrix_GetBackgroundColor(KXBITMAP *dib, RGBQUAD *bkcolor) {
  if (!dib || !bkcolor || !Kestrix_HasBackgroundColor(dib)) return FALSE;
  const RGBQUAD stored = bitmapHeader(dib)->backgroundColor;
  *bkcolor = stored;
  // In the header this byte only marks the colour as set, so the mark is not passed on. For 8-bit
  // bitmaps it then carries the index of the first palette entry with exactly this colour; 0 means
  // either entry 0 or no match.
  bkcolor->rgbReserved = 0;
  if (Kestrix_GetBPP(dib) == 8) {
    const RGBQUAD *pal = Kestrix_GetPalette(dib);
    unsigned n = Kestrix_GetColorsUsed(dib);
    for (unsigned i = 0; i < n; ++i) {
      if (pal[i].rgbRed == stored.rgbRed && pal[i].rgbGreen == stored.rgbGreen &&
          pal[i].rgbBlue == stored.rgbBlue) {
        bkcolor->rgbReserved = static_cast<BYTE>(i);
        break;
      }
    }
  }
  return TRUE;
}

BOOL Kestrix_SetBackgroundColor(KXBITMAP *dib, RGBQUAD *bkcolor) {
  if (!dib) return FALSE;
  RGBQUAD &bg = bitmapHeader(dib)->backgroundColor;
  if (bkcolor) {
    bg = *bkcolor;
    // Whatever the caller had in this byte is replaced by the mark Kestrix_HasBackgroundColor
    // tests, so black can be a set colour too. A null argument clears the mark along with the
    // colour.
    bg.rgbReserved = 1;
  } else {
    std::memset(&bg, 0, sizeof(bg));
  }
  return TRUE;
}

// ---- ICC profile --------------------------------------------------------------------

KXICCPROFILE *Kestrix_GetICCProfile(KXBITMAP *dib) {
  return dib ? &bitmapHeader(dib)->iccProfile : nullptr;
}

// Returns the profile slot inside the header, not null, even when no bytes were stored; a failed
// copy shows as null data and size 0. A null data pointer or a size of 0 or less removes the
// current profile.
KXICCPROFILE *Kestrix_CreateICCProfile(KXBITMAP *dib, void *data, long size) {
  if (!dib) return nullptr;
  KXICCPROFILE &icc = bitmapHeader(dib)->iccProfile;
  // Copy before freeing: the caller may pass the bitmap's own profile bytes.
  void *copy = nullptr;
  // Where long has 64 bits, a size may exceed what the DWORD field holds; such a profile is not
  // stored.
  if (size > 0 && data && static_cast<unsigned long>(size) <= UINT32_MAX) {
    copy = std::malloc(static_cast<size_t>(size));
    if (copy) std::memcpy(copy, data, static_cast<size_t>(size));
  }
  std::free(icc.data);
  icc.data = copy;
  icc.size = copy ? static_cast<DWORD>(size) : 0;
  return &icc;
}

void Kestrix_DestroyICCProfile(KXBITMAP *dib) {
  if (!dib) return;
  KXICCPROFILE &icc = bitmapHeader(dib)->iccProfile;
  std::free(icc.data);
  icc.data = nullptr;
  icc.size = 0;
}

// ---- Thumbnail ------------------------------------------------------------------------

KXBITMAP *Kestrix_GetThumbnail(KXBITMAP *dib) { return dib ? bitmapHeader(dib)->thumbnail : nullptr; }

BOOL Kestrix_SetThumbnail(KXBITMAP *dib, KXBITMAP *thumbnail) {
  if (!dib) return FALSE;
  BitmapHeader *bh = bitmapHeader(dib);
  // Passing back the pointer from Kestrix_GetThumbnail changes nothing, so that pointer stays
  // valid instead of being swapped for a clone and freed.
  if (thumbnail == bh->thumbnail) return TRUE;
  // Clone first: the argument may be owned by the thumbnail being replaced.
  KXBITMAP *copy = (thumbnail && Kestrix_HasPixels(thumbnail)) ? Kestrix_Clone(thumbnail) : nullptr;
  // The bitmap holds its own clone, so the caller still has to unload the argument. A null
  // argument, or one without pixels, just removes the current thumbnail.
  Kestrix_Unload(bh->thumbnail);
  bh->thumbnail = copy;
  return TRUE;
}

}  // extern "C"
