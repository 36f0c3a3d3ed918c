// Geometry and channel functions driven by caller-style arguments: a small
// bitmap of any layout, then angles, rectangles, positions, alpha and
// channels taken from the input, out-of-range values included. Results must
// be consistent and no call may touch memory outside its bitmaps.
#include "Kestrix.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Reads past the end give 0, so short inputs still run every step up to the end.
struct Reader {
  const uint8_t *p;
  size_t n;
  uint32_t u32() {
    uint32_t v = 0;
    // The first byte ends up highest and missing ones count as 0: 01 02 and then the end gives
    // 0x01020000.
    for (int i = 0; i < 4; ++i) v = (v << 8) | (n ? (--n, *p++) : 0);
    return v;
  }
  uint8_t u8() { return n ? (--n, *p++) : 0; }
};

struct Layout {
  KESTRIX_TYPE type;
  int bpp;
};
const Layout kLayouts[] = {{KXT_BITMAP, 1},  {KXT_BITMAP, 4},  {KXT_BITMAP, 8},  {KXT_BITMAP, 16},
                           {KXT_BITMAP, 24}, {KXT_BITMAP, 32}, {KXT_UINT16, 16}, {KXT_FLOAT, 32},
                           {KXT_DOUBLE, 64}, {KXT_COMPLEX, 128}, {KXT_RGB16, 48}, {KXT_RGBA16, 64},
                           {KXT_RGBF, 96},   {KXT_RGBAF, 128}};

// Unlike the palette and integer pixels, float pixels take nothing from the reader. Whatever is
// consumed here moves the start of the second bitmap and of all later arguments.
KXBITMAP *makeBitmap(Reader &in) {
  const Layout l = kLayouts[in.u8() % (sizeof kLayouts / sizeof kLayouts[0])];
  const int w = in.u8() % 40, h = in.u8() % 40;
  KXBITMAP *dib = Kestrix_AllocateT(l.type, w, h, l.bpp, 0, 0, 0);
  if (!dib) return nullptr;
  const size_t bytes = size_t(Kestrix_GetPitch(dib)) * unsigned(h);
  BYTE *bits = Kestrix_GetBits(dib);
  // Float layouts get finite values only; other bytes come from the input.
  const bool floats = l.type == KXT_FLOAT || l.type == KXT_RGBF || l.type == KXT_RGBAF || l.type == KXT_DOUBLE ||
                      l.type == KXT_COMPLEX;
  for (size_t i = 0; i < bytes; ++i) bits[i] = floats ? 0 : in.u8();
  // A lone 0x3F among zero bytes gives a non-zero sample but cannot fill an exponent, so no NaN or
  // infinity arises. The size test keeps an empty picture from being written to.
  if (floats && bytes) bits[bytes / 2] = 0x3F;
  // Depth alone is enough, as the table's entries of 8 bits or fewer are all KXT_BITMAP.
  if (l.bpp <= 8) {
    RGBQUAD *pal = Kestrix_GetPalette(dib);
    for (unsigned i = 0; i < Kestrix_GetColorsUsed(dib); ++i) pal[i] = {in.u8(), in.u8(), in.u8(), 0};
    BYTE table[256];
    for (BYTE &t : table) t = in.u8();
    Kestrix_SetTransparencyTable(dib, table, in.u8());
  }
  return dib;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in{data, size};
  KXBITMAP *a = makeBitmap(in);
  KXBITMAP *b = makeBitmap(in);
  // One of the two may still be allocated; unloading null is allowed, so both are passed.
  if (!a || !b) {
    Kestrix_Unload(a);
    Kestrix_Unload(b);
    return 0;
  }
  const unsigned w = Kestrix_GetWidth(a), h = Kestrix_GetHeight(a);
  // Steps of 1/64 degree, exact in a double: a raw 5760 is 90 degrees. The range also fits the
  // int64_t casts below.
  const double angle = double(int32_t(in.u32())) / 64.0;
  // Sixteen bytes cover the largest pixel in the table, 128 bits.
  BYTE bk[16];
  for (BYTE &v : bk) v = in.u8();

  if (KXBITMAP *r = Kestrix_Rotate(a, angle, bk)) {
    const unsigned rw = Kestrix_GetWidth(r), rh = Kestrix_GetHeight(r);
    // Only non-zero whole multiples of 90 have a size known in advance. Odd quarter turns such as
    // 270 or -90 swap the sides, 180 keeps them.
    if (angle != 0 && angle == double(int64_t(angle)) && int64_t(angle) % 90 == 0)
      check((int64_t(angle) / 90) % 2 ? (rw == h && rh == w) : (rw == w && rh == h));
    Kestrix_Unload(r);
  }
  // The result has no expected size, so it is just released; the call is there to exercise memory
  // access.
  Kestrix_Unload(Kestrix_RotateEx(a, angle, double(int16_t(in.u32())), double(int16_t(in.u32())),
                                  double(int8_t(in.u8())), double(int8_t(in.u8())), in.u8() & 1));

  const int l = int(in.u32()), t = int(in.u32()), r = int(in.u32()), btm = int(in.u32());
  if (KXBITMAP *c = Kestrix_Copy(a, l, t, r, btm)) {
    // Widened before subtracting because two arbitrary ints can differ by more than an int holds.
    // The absolute value allows reversed edges: left 10 and right 4 give a width of 6.
    const int64_t cw = std::llabs(int64_t(r) - l), ch = std::llabs(int64_t(btm) - t);
    check(Kestrix_GetWidth(c) == cw && Kestrix_GetHeight(c) == ch && cw <= w && ch <= h);
    Kestrix_Unload(c);
  }
  const int px = int(in.u32()), py = int(in.u32()), alpha = int(in.u32());
  // Success is allowed only if the source lies wholly inside the target, and it changes the bitmap
  // that all later calls use. The sums are 64-bit so a position near the int limit cannot wrap.
  if (Kestrix_Paste(a, b, px, py, alpha))
    check(px >= 0 && py >= 0 && int64_t(px) + Kestrix_GetWidth(b) <= w && int64_t(py) + Kestrix_GetHeight(b) <= h);

  RGBQUAD app = {in.u8(), in.u8(), in.u8(), 0};
  if (KXBITMAP *c = Kestrix_Composite(a, in.u8() & 1, (in.u8() & 1) ? &app : nullptr, b)) {
    check(Kestrix_GetBPP(c) == 24 && Kestrix_GetWidth(c) == w);
    Kestrix_Unload(c);
  }
  // Values 0 to 10 include one past the last channel, KXCC_PHASE.
  const KESTRIX_COLOR_CHANNEL channel = in.u8() % 11;
  if (KXBITMAP *c = Kestrix_GetChannel(a, channel)) {
    // The extracted channel goes back into its own source first; the second bitmap, whose size and
    // type are unrelated, is tried afterwards.
    Kestrix_SetChannel(a, c, channel);
    Kestrix_Unload(c);
  }
  Kestrix_SetChannel(a, b, channel);
  if (KXBITMAP *c = Kestrix_GetComplexChannel(a, channel)) {
    Kestrix_SetComplexChannel(a, c, channel);
    Kestrix_Unload(c);
  }
  // These work in place and their answers are ignored, so they come last, after the checks that
  // depend on the bitmaps.
  Kestrix_FlipHorizontal(a);
  Kestrix_FlipVertical(b);
  Kestrix_PreMultiplyWithAlpha(a);
  Kestrix_Unload(a);
  Kestrix_Unload(b);
  return 0;
}
