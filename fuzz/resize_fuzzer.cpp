// Rescaling, quantization, dithering, thresholds and thumbnails driven by
// caller-style arguments taken from the input: a small bitmap of any layout,
// then sizes, filters, palette and reserve sizes, reserved colours and
// algorithms, out-of-range values included. Every result must be consistent.
#include "Kestrix.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Once the bytes run out, reads give 0 instead of failing, so an input of any length, even empty,
// drives a complete run. The bytes are borrowed from the caller.
struct Reader {
  const uint8_t *p;
  size_t n;
  uint8_t u8() { return n ? (--n, *p++) : 0; }
  // Reads the byte as two's complement, so 0xFF becomes -1 and negative arguments reach the
  // library.
  int s8() { return int(int8_t(u8())); }
};

struct Layout {
  KESTRIX_TYPE type;
  int bpp;
};
// Picked by a byte modulo the table size, so adding, removing or reordering entries changes what
// saved inputs mean.
const Layout kLayouts[] = {{KXT_BITMAP, 1},  {KXT_BITMAP, 4},  {KXT_BITMAP, 8},   {KXT_BITMAP, 16},
                           {KXT_BITMAP, 24}, {KXT_BITMAP, 32}, {KXT_UINT16, 16},  {KXT_INT16, 16},
                           {KXT_FLOAT, 32},  {KXT_DOUBLE, 64}, {KXT_RGB16, 48},   {KXT_RGBA16, 64},
                           {KXT_RGBF, 96},   {KXT_RGBAF, 128}, {KXT_COMPLEX, 128}};

// Aborts rather than using assert, so a failed check still stops the run in builds with NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

// Sides run from 0 to 47, so empty pictures are requested too. The caller owns the result, which
// is null when allocation is refused.
KXBITMAP *makeBitmap(Reader &in) {
  const Layout l = kLayouts[in.u8() % (sizeof kLayouts / sizeof kLayouts[0])];
  const int w = in.u8() % 48, h = in.u8() % 48;
  const bool mask565 = in.u8() & 1;
  KXBITMAP *dib = Kestrix_AllocateT(l.type, w, h, l.bpp, mask565 ? KX16BIT_565_RED_MASK : 0,
                                    mask565 ? KX16BIT_565_GREEN_MASK : 0, mask565 ? KX16BIT_565_BLUE_MASK : 0);
  if (!dib) return nullptr;
  const size_t bytes = size_t(Kestrix_GetPitch(dib)) * unsigned(h);
  BYTE *bits = Kestrix_GetBits(dib);
  // Input bytes repeat over the picture; float samples may be any bit pattern.
  const size_t avail = in.n;
  // Indexing does not advance the reader, so the palette and table below reuse the same bytes from
  // the start. With three bytes left the pixels repeat p0, p1, p2; with none they count up from 0.
  for (size_t i = 0; i < bytes; ++i) bits[i] = avail ? in.p[i % avail] : BYTE(i);
  if (l.bpp <= 8 && l.type == KXT_BITMAP) {
    RGBQUAD *pal = Kestrix_GetPalette(dib);
    for (unsigned i = 0; i < Kestrix_GetColorsUsed(dib); ++i) pal[i] = {in.u8(), in.u8(), in.u8(), 0};
    BYTE table[256];
    for (BYTE &t : table) t = in.u8();
    // The count stays at 0 unless the first byte is a multiple of 4, and at most 255 fits the
    // 256-byte table.
    Kestrix_SetTransparencyTable(dib, table, in.u8() % 4 == 0 ? in.u8() : 0);
  }
  return dib;
}

// The remainder keeps its sign: sides span -69 to 69 and the filter -7 to 7. Null is accepted for
// any arguments, but a bitmap may come back only for positive sides and filters 0 to 5.
void checkRescale(KXBITMAP *dib, Reader &in) {
  const int w = in.s8() % 70, h = in.s8() % 70, filter = in.s8() % 8;
  KXBITMAP *out = Kestrix_Rescale(dib, w, h, filter);
  if (out) {
    check(w > 0 && h > 0 && filter >= 0 && filter <= 5);
    check(Kestrix_GetWidth(out) == unsigned(w) && Kestrix_GetHeight(out) == unsigned(h));
  }
  Kestrix_Unload(out);
}

void checkQuantize(KXBITMAP *dib, Reader &in) {
  // Algorithm 2 lies outside the enumeration, and size runs from -384 to 381 in steps of 3.
  // Reserve stays within -39 to 39, so it never claims more than the 40 colours below.
  const int algorithm = in.u8() % 3, size = in.s8() * 3, reserve = in.s8() % 40;
  RGBQUAD colours[40];
  for (RGBQUAD &c : colours) c = {in.u8(), in.u8(), in.u8(), 0};
  KXBITMAP *out = Kestrix_ColorQuantizeEx(dib, algorithm, size, reserve, in.u8() & 1 ? colours : nullptr);
  if (out) {
    check(Kestrix_GetBPP(out) == 8 && Kestrix_GetWidth(out) == Kestrix_GetWidth(dib));
    // Mirrors the clamping of the palette size to 2..256: -3 gives 2, 48 stays 48 and 300 gives
    // 256. Every pixel index must lie below it.
    const unsigned limit = size <= 1 ? 2 : size >= 257 ? 256 : unsigned(size);
    for (unsigned y = 0; y < Kestrix_GetHeight(out); ++y)
      for (unsigned x = 0; x < Kestrix_GetWidth(out); ++x) check(Kestrix_GetScanLine(out, int(y))[x] < limit);
  }
  Kestrix_Unload(out);
}

// Runs one of three operations; the first two must give 1-bit pictures of the source's size, while
// a thumbnail must not be wider than its source.
void checkDither(KXBITMAP *dib, Reader &in) {
  const int op = in.u8() % 3;
  KXBITMAP *out = op == 0 ? Kestrix_Dither(dib, in.s8() % 9)
                  : op == 1 ? Kestrix_Threshold(dib, in.u8())
                            : Kestrix_MakeThumbnail(dib, in.s8() % 60, in.u8() & 1);
  if (out && op < 2) {
    check(Kestrix_GetBPP(out) == 1);
    check(Kestrix_GetWidth(out) == Kestrix_GetWidth(dib) && Kestrix_GetHeight(out) == Kestrix_GetHeight(dib));
  }
  if (out && op == 2) check(Kestrix_GetWidth(out) <= Kestrix_GetWidth(dib));
  Kestrix_Unload(out);
}

// Refused arguments are expected here, so their messages are dropped.
void silence(KESTRIX_FORMAT, const char *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Kestrix_SetOutputMessage(silence);
  // First half: the operation and the bitmap; second half: its arguments.
  const size_t half = size / 2;
  // Separate readers keep the bitmap's reads from shifting the arguments. Nine bytes split into
  // four and five.
  Reader in{data, half}, args{data + half, size - half};
  const int which = in.u8() % 3;
  KXBITMAP *dib = makeBitmap(in);
  if (!dib) return 0;
  switch (which) {
    case 0: checkRescale(dib, args); break;
    case 1: checkQuantize(dib, args); break;
    default: checkDither(dib, args); break;
  }
  Kestrix_Unload(dib);
  return 0;
}
