// Row converters between the standard depths. Every converter touches exactly
// the bytes that width_in_pixels pixels occupy in its source and target rows,
// so partial bytes at the end of 1- and 4-bit rows are never overrun.
#include "convert/LineConvert.h"

#include "convert/RowKernels.h"

#include <cstring>

using namespace kxconv;

namespace {

// Null rows, a null palette or a non-positive width convert nothing.
inline bool usable(const BYTE *target, const BYTE *source, int width) {
  // The width test also protects paletteToTrue, which treats width - 1 as its last pixel: a width
  // of 0 would make it write 3 bytes before the row.
  return target && source && width > 0;
}
// Only the pointer is checked, not the number of entries. The caller must supply a colour for each
// index the row can hold: up to 2, 16 or 256 entries for 1-, 4- and 8-bit sources.
inline bool usable(const BYTE *target, const BYTE *source, int width, const RGBQUAD *palette) {
  return usable(target, source, width) && palette;
}

// 4-bit rows are produced left to right: an even pixel sets the whole byte, so
// the target needs no clearing beforehand.
template <class Nibble>
void writeNibbles(BYTE *target, int width, Nibble nibble) {
  // Pixels 0xA, 0xB, 0xC give the bytes 0xAB, 0xC0: with an odd width the low nibble of the last
  // byte ends up zero.
  for (int x = 0; x < width; ++x) {
    // The mask keeps a value above 15 from spilling into the neighbouring pixel's nibble.
    BYTE v = static_cast<BYTE>(nibble(x) & 0x0F);
    if (x & 1) {
      // The OR relies on the even pixel before it having just cleared this low nibble. Visiting
      // pixels in another order would mix in whatever the target held earlier.
      target[x >> 1] = static_cast<BYTE>(target[x >> 1] | v);
    } else {
      target[x >> 1] = static_cast<BYTE>(v << 4);
    }
  }
}

// Shared by the 1-, 4- and 8-bit sources: index(x) returns the palette position of pixel x, so
// only the caller knows how the source row is packed.
template <class Index>
void paletteTo16(BYTE *target, int width, const RGBQUAD *palette, bool is565, Index index) {
  for (int x = 0; x < width; ++x) {
    // The index is used without a bounds check, so a short palette would be read past its end.
    const RGBQUAD &c = palette[index(x)];
    writeWord(target + 2 * x, is565 ? pack565(c.rgbRed, c.rgbGreen, c.rgbBlue)
                                    : pack555(c.rgbRed, c.rgbGreen, c.rgbBlue));
  }
}

// A palette entry is laid out as a target pixel (blue, green, red, fourth
// byte), so pixels are stored as whole entries.
static_assert(KX_RGBA_BLUE == 0 && KX_RGBA_GREEN == 1 && KX_RGBA_RED == 2 && KX_RGBA_ALPHA == 3,
              "palette entries and pixels share one byte order");
// paletteToTrue copies 4 bytes out of an entry and spaces 32-bit pixels 4 bytes apart, so an entry
// of another size would break both.
static_assert(sizeof(RGBQUAD) == 4, "palette entries are 4 bytes");

// step is the target's bytes per pixel: 4 selects the 32-bit path, and any other value is handled
// as 24-bit. Target pixels are wider than the source indexes, so the two rows must not overlap, or
// indexes would be overwritten before they are read.
template <class Index>
void paletteToTrue(BYTE *target, int width, const RGBQUAD *palette, int step, Index index) {
  if (step == 4) {
    for (int x = 0; x < width; ++x) {
      BYTE *p = target + 4 * x;
      std::memcpy(p, &palette[index(x)], 4);
      // Must follow the copy, which brings along the entry's own fourth byte. Palettes often hold
      // 0 there, which would make the pixel fully transparent.
      p[KX_RGBA_ALPHA] = 0xFF;
    }
    return;
  }
  // 24 bits: each 4-byte store spills into the next pixel, which overwrites
  // it; the last pixel stores only its 3 bytes.
  const int last = width - 1;
  // Has to run left to right. For width 2, pixel 0 writes bytes 0 to 3, then pixel 1 writes bytes
  // 3 to 5 and replaces the stray byte 3.
  for (int x = 0; x < last; ++x) std::memcpy(target + 3 * x, &palette[index(x)], 4);
  // A 4-byte store here would touch one byte beyond the row's pixels. With width 1 the loop above
  // does nothing and this is the only store.
  std::memcpy(target + 3 * last, &palette[index(last)], 3);
}

// Goes from one 16-bit layout to the other through 8-bit channels, with the direction set by the
// two function pointers. Each word is read before the same position is written, so target and
// source may be the same row.
void wordsTo16(BYTE *target, const BYTE *source, int width, Rgb8 (*unpack)(WORD),
               WORD (*pack)(BYTE, BYTE, BYTE)) {
  for (int x = 0; x < width; ++x) {
    Rgb8 c = unpack(readWord(source + 2 * x));
    writeWord(target + 2 * x, pack(c.red, c.green, c.blue));
  }
}

// Here unpack chooses the 16-bit layout and step the target depth, 3 or 4 bytes per pixel. The
// target grows faster than the source is read, so converting within one buffer would destroy
// unread words.
void wordsToTrue(BYTE *target, const BYTE *source, int width, int step, Rgb8 (*unpack)(WORD)) {
  for (int x = 0; x < width; ++x) {
    Rgb8 c = unpack(readWord(source + 2 * x));
    BYTE *p = target + step * x;
    p[KX_RGBA_BLUE] = c.blue;
    p[KX_RGBA_GREEN] = c.green;
    p[KX_RGBA_RED] = c.red;
    // A 24-bit target has no fourth byte: writing one would hit the next pixel or, at the end, run
    // past the row.
    if (step == 4) p[KX_RGBA_ALPHA] = 0xFF;
  }
}

// Luminance of a stretch of pixels through the row kernels, then packed: the
// stretches have an even length, so each starts on a whole target byte.
void trueTo4(BYTE *target, const BYTE *source, int width, int step) {
  // The kernel is picked once for the row, and step must agree with it, since step also advances
  // the source between stretches.
  const RowKernel grey = step == 3 ? rowKernels().bgrToGrey : rowKernels().bgraToGrey;
  // Must stay even, because x / 2 below gives the target byte of each stretch. A width of 300 runs
  // as 256 and 44 pixels, the second starting at target byte 128. An odd size would make two
  // stretches share a byte, and the later one would overwrite a pixel.
  constexpr int kStretch = 256;
  BYTE l[kStretch];
  for (int x = 0; x < width; x += kStretch) {
    // Only the final stretch can be shorter, so only it can have an odd length.
    const int n = width - x < kStretch ? width - x : kStretch;
    grey(l, source + step * x, n);
    // Whole bytes, as writeNibbles leaves them: high nibble first, a last odd
    // pixel with a clear low nibble.
    BYTE *t = target + x / 2;
    int i = 0;
    // The top four bits of each luminance are kept, without rounding: 0xAB and 0xCD pack into
    // 0xAC.
    for (; i + 1 < n; i += 2) t[i / 2] = static_cast<BYTE>((l[i] & 0xF0) | (l[i + 1] >> 4));
    if (i < n) t[i / 2] = static_cast<BYTE>(l[i] & 0xF0);
  }
}

}  // namespace

extern "C" {

// ---- to 4 bits ----------------------------------------------------------------

void Kestrix_ConvertLine1To4(BYTE *target, BYTE *source, int width_in_pixels) {
  if (!usable(target, source, width_in_pixels)) return;
  // No palette is taken, so a set bit becomes 15 and a clear one 0 whatever colours the source
  // gave them.
  writeNibbles(target, width_in_pixels, [&](int x) { return index1(source, x) ? 15 : 0; });
}

void Kestrix_ConvertLine8To4(BYTE *target, BYTE *source, int width_in_pixels, RGBQUAD *palette) {
  if (!usable(target, source, width_in_pixels, palette)) return;
  // The result is a grey level and not an index into the source palette. A luminance of 200 is
  // stored as 200 >> 4 = 12.
  writeNibbles(target, width_in_pixels, [&](int x) {
    const RGBQUAD &c = palette[source[x]];
    return luminance(c.rgbRed, c.rgbGreen, c.rgbBlue) >> 4;
  });
}

void Kestrix_ConvertLine16To4_555(BYTE *target, BYTE *source, int width_in_pixels) {
  if (!usable(target, source, width_in_pixels)) return;
  writeNibbles(target, width_in_pixels,
               [&](int x) { return luminance555(readWord(source + 2 * x)) >> 4; });
}

void Kestrix_ConvertLine16To4_565(BYTE *target, BYTE *source, int width_in_pixels) {
  if (!usable(target, source, width_in_pixels)) return;
  writeNibbles(target, width_in_pixels,
               [&](int x) { return luminance565(readWord(source + 2 * x)) >> 4; });
}

void Kestrix_ConvertLine24To4(BYTE *target, BYTE *source, int width_in_pixels) {
  if (!usable(target, source, width_in_pixels)) return;
  // The last argument is the source's bytes per pixel, which also selects the matching grey
  // kernel.
  trueTo4(target, source, width_in_pixels, 3);
}

void Kestrix_ConvertLine32To4(BYTE *target, BYTE *source, int width_in_pixels) {
  if (!usable(target, source, width_in_pixels)) return;
  trueTo4(target, source, width_in_pixels, 4);
}

// ---- to 8 bits ------------------------------------------------------------------

void Kestrix_ConvertLine1To8(BYTE *target, BYTE *source, int width_in_pixels) {
  if (!usable(target, source, width_in_pixels)) return;
  // Bits are spread to the ends of the 8-bit range, giving black or white without a palette.
  for (int x = 0; x < width_in_pixels; ++x) target[x] = index1(source, x) ? 255 : 0;
}

void Kestrix_ConvertLine4To8(BYTE *target, BYTE *source, int width_in_pixels) {
  if (!usable(target, source, width_in_pixels)) return;
  // Unlike the 1-bit case, values are not stretched to 255: index 15 stays 15. The target row
  // therefore still needs the source's palette to show the right colours.
  for (int x = 0; x < width_in_pixels; ++x) target[x] = index4(source, x);
}

void Kestrix_ConvertLine16To8_555(BYTE *target, BYTE *source, int width_in_pixels) {
  if (!usable(target, source, width_in_pixels)) return;
  for (int x = 0; x < width_in_pixels; ++x) target[x] = luminance555(readWord(source + 2 * x));
}

void Kestrix_ConvertLine16To8_565(BYTE *target, BYTE *source, int width_in_pixels) {
  if (!usable(target, source, width_in_pixels)) return;
  for (int x = 0; x < width_in_pixels; ++x) target[x] = luminance565(readWord(source + 2 * x));
}

void Kestrix_ConvertLine24To8(BYTE *target, BYTE *source, int width_in_pixels) {
  if (!usable(target, source, width_in_pixels)) return;
  // The kernel does the whole row in one call, including any leftover pixels, so nothing is
  // finished off here.
  rowKernels().bgrToGrey(target, source, width_in_pixels);
}

void Kestrix_ConvertLine32To8(BYTE *target, BYTE *source, int width_in_pixels) {
  if (!usable(target, source, width_in_pixels)) return;
  rowKernels().bgraToGrey(target, source, width_in_pixels);
}

// ---- to 16 bits 5-5-5 -------------------------------------------------------------

void Kestrix_ConvertLine1To16_555(BYTE *target, BYTE *source, int width_in_pixels,
                                  RGBQUAD *palette) {
  if (!usable(target, source, width_in_pixels, palette)) return;
  // The false argument selects 5-5-5 packing; the 5-6-5 versions differ from these only in passing
  // true.
  paletteTo16(target, width_in_pixels, palette, false, [&](int x) { return index1(source, x); });
}

void Kestrix_ConvertLine4To16_555(BYTE *target, BYTE *source, int width_in_pixels,
                                  RGBQUAD *palette) {
  if (!usable(target, source, width_in_pixels, palette)) return;
  paletteTo16(target, width_in_pixels, palette, false, [&](int x) { return index4(source, x); });
}

void Kestrix_ConvertLine8To16_555(BYTE *target, BYTE *source, int width_in_pixels,
                                  RGBQUAD *palette) {
  if (!usable(target, source, width_in_pixels, palette)) return;
  paletteTo16(target, width_in_pixels, palette, false, [&](int x) { return source[x]; });
}

void Kestrix_ConvertLine16_565_To16_555(BYTE *target, BYTE *source, int width_in_pixels) {
  if (!usable(target, source, width_in_pixels)) return;
  // Green drops from 6 bits to 5, so converting the row back later cannot restore each original
  // value.
  wordsTo16(target, source, width_in_pixels, unpack565, pack555);
}

void Kestrix_ConvertLine24To16_555(BYTE *target, BYTE *source, int width_in_pixels) {
  if (!usable(target, source, width_in_pixels)) return;
  rowKernels().bgrTo555(target, source, width_in_pixels);
}

void Kestrix_ConvertLine32To16_555(BYTE *target, BYTE *source, int width_in_pixels) {
  if (!usable(target, source, width_in_pixels)) return;
  rowKernels().bgraTo555(target, source, width_in_pixels);
}

// ---- to 16 bits 5-6-5 ---------------------------------------------------------------

void Kestrix_ConvertLine1To16_565(BYTE *target, BYTE *source, int width_in_pixels,
                                  RGBQUAD *palette) {
  if (!usable(target, source, width_in_pixels, palette)) return;
  paletteTo16(target, width_in_pixels, palette, true, [&](int x) { return index1(source, x); });
}

void Kestrix_ConvertLine4To16_565(BYTE *target, BYTE *source, int width_in_pixels,
                                  RGBQUAD *palette) {
  if (!usable(target, source, width_in_pixels, palette)) return;
  paletteTo16(target, width_in_pixels, palette, true, [&](int x) { return index4(source, x); });
}

void Kestrix_ConvertLine8To16_565(BYTE *target, BYTE *source, int width_in_pixels,
                                  RGBQUAD *palette) {
  if (!usable(target, source, width_in_pixels, palette)) return;
  paletteTo16(target, width_in_pixels, palette, true, [&](int x) { return source[x]; });
}

void Kestrix_ConvertLine16_555_To16_565(BYTE *target, BYTE *source, int width_in_pixels) {
  if (!usable(target, source, width_in_pixels)) return;
  // Only the layout changes: the source has 5 bits of green, so the sixth bit in the target adds
  // no detail.
  wordsTo16(target, source, width_in_pixels, unpack555, pack565);
}

void Kestrix_ConvertLine24To16_565(BYTE *target, BYTE *source, int width_in_pixels) {
  if (!usable(target, source, width_in_pixels)) return;
  rowKernels().bgrTo565(target, source, width_in_pixels);
}

void Kestrix_ConvertLine32To16_565(BYTE *target, BYTE *source, int width_in_pixels) {
  if (!usable(target, source, width_in_pixels)) return;
  rowKernels().bgraTo565(target, source, width_in_pixels);
}

// ---- to 24 bits ---------------------------------------------------------------------

void Kestrix_ConvertLine1To24(BYTE *target, BYTE *source, int width_in_pixels, RGBQUAD *palette) {
  if (!usable(target, source, width_in_pixels, palette)) return;
  // With a step of 3 the fourth byte of a palette entry never survives in the target, so
  // transparency kept there is lost.
  paletteToTrue(target, width_in_pixels, palette, 3, [&](int x) { return index1(source, x); });
}

void Kestrix_ConvertLine4To24(BYTE *target, BYTE *source, int width_in_pixels, RGBQUAD *palette) {
  if (!usable(target, source, width_in_pixels, palette)) return;
  paletteToTrue(target, width_in_pixels, palette, 3, [&](int x) { return index4(source, x); });
}

void Kestrix_ConvertLine8To24(BYTE *target, BYTE *source, int width_in_pixels, RGBQUAD *palette) {
  if (!usable(target, source, width_in_pixels, palette)) return;
  paletteToTrue(target, width_in_pixels, palette, 3, [&](int x) { return source[x]; });
}

void Kestrix_ConvertLine16To24_555(BYTE *target, BYTE *source, int width_in_pixels) {
  if (!usable(target, source, width_in_pixels)) return;
  // The 5-5-5 and 5-6-5 versions differ only in the unpack function. Passing the wrong one would
  // misread green and red without any error.
  wordsToTrue(target, source, width_in_pixels, 3, unpack555);
}

void Kestrix_ConvertLine16To24_565(BYTE *target, BYTE *source, int width_in_pixels) {
  if (!usable(target, source, width_in_pixels)) return;
  wordsToTrue(target, source, width_in_pixels, 3, unpack565);
}

void Kestrix_ConvertLine32To24(BYTE *target, BYTE *source, int width_in_pixels) {
  if (!usable(target, source, width_in_pixels)) return;
  rowKernels().bgraToBgr(target, source, width_in_pixels);
}

// ---- to 32 bits ---------------------------------------------------------------------

void Kestrix_ConvertLine1To32(BYTE *target, BYTE *source, int width_in_pixels, RGBQUAD *palette) {
  if (!usable(target, source, width_in_pixels, palette)) return;
  // With a step of 4 each pixel comes out opaque, whatever the palette's fourth byte holds.
  paletteToTrue(target, width_in_pixels, palette, 4, [&](int x) { return index1(source, x); });
}

void Kestrix_ConvertLine4To32(BYTE *target, BYTE *source, int width_in_pixels, RGBQUAD *palette) {
  if (!usable(target, source, width_in_pixels, palette)) return;
  paletteToTrue(target, width_in_pixels, palette, 4, [&](int x) { return index4(source, x); });
}

void Kestrix_ConvertLine8To32(BYTE *target, BYTE *source, int width_in_pixels, RGBQUAD *palette) {
  if (!usable(target, source, width_in_pixels, palette)) return;
  paletteToTrue(target, width_in_pixels, palette, 4, [&](int x) { return source[x]; });
}

void Kestrix_ConvertLine16To32_555(BYTE *target, BYTE *source, int width_in_pixels) {
  if (!usable(target, source, width_in_pixels)) return;
  // The step of 4 also makes wordsToTrue set alpha to 0xFF; the top bit of a 5-5-5 word is not
  // carried over as transparency.
  wordsToTrue(target, source, width_in_pixels, 4, unpack555);
}

void Kestrix_ConvertLine16To32_565(BYTE *target, BYTE *source, int width_in_pixels) {
  if (!usable(target, source, width_in_pixels)) return;
  wordsToTrue(target, source, width_in_pixels, 4, unpack565);
}

void Kestrix_ConvertLine24To32(BYTE *target, BYTE *source, int width_in_pixels) {
  if (!usable(target, source, width_in_pixels)) return;
  rowKernels().bgrToBgra(target, source, width_in_pixels);
}

}  // extern "C"
