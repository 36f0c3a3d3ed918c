// Pixel type conversions and raw-bits exchange over fuzzer-chosen types,
// sizes, depths, masks and pitches. Checks: results have the source's size
// and the asked type; raw buffers are never read or written past their span.
#include "Kestrix.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Hands out the input byte by byte and yields zeros once it is used up, so every parameter below
// gets a value even from an empty input. Callers can test n to tell a real zero from an exhausted
// input.
struct Reader {
  const uint8_t *p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

// Takes ownership of dst and unloads it; src stays with the caller. A null dst passes, since a
// conversion may be refused. For KXT_UNKNOWN only the size is checked.
void checkResult(KXBITMAP *src, KXBITMAP *dst, KESTRIX_TYPE type) {
  if (!dst) return;
  check(Kestrix_GetWidth(dst) == Kestrix_GetWidth(src));
  check(Kestrix_GetHeight(dst) == Kestrix_GetHeight(src));
  if (type != KXT_UNKNOWN) check(Kestrix_GetImageType(dst) == type);
  Kestrix_Unload(dst);
}

void quiet(KESTRIX_FORMAT, const char *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Kestrix_SetOutputMessage(quiet);
  Reader in{data, size};
  const KESTRIX_TYPE type = 1 + in.byte() % 12;
  const int width = 1 + in.byte() % 48, height = 1 + in.byte() % 24;
  const int depths[] = {1, 4, 8, 16, 24, 32};
  const int bpp = depths[in.byte() % 6];
  const uint8_t maskChoice = in.byte();
  // Bit 0 picks the 565 or 555 masks for red and green, while bit 1 independently sets blue to
  // zero. Choice 3 therefore gives 565 red and green with no blue, a set matching neither layout.
  const unsigned red = maskChoice & 1 ? KX16BIT_565_RED_MASK : KX16BIT_555_RED_MASK;
  const unsigned green = maskChoice & 1 ? KX16BIT_565_GREEN_MASK : KX16BIT_555_GREEN_MASK;
  const unsigned blue = maskChoice & 2 ? 0u : KX16BIT_555_BLUE_MASK;
  // Covers 0 to 13, one value beyond each end of the range used for the source type.
  const KESTRIX_TYPE target = in.byte() % 14;
  const BOOL linear = in.byte() & 1;
  // Ranges from -8 to 8, so the pitch can be shorter than a row, exact or padded.
  const int pitchDelta = static_cast<int>(in.byte() % 17) - 8;
  const unsigned rawBpp = static_cast<unsigned>(depths[in.byte() % 6]);
  const BOOL topdown = in.byte() & 1;

  KXBITMAP *dib = Kestrix_AllocateT(type, width, height, bpp, red, green, blue);
  if (!dib) return 0;
  // Pixels from the rest of the input, repeated.
  const unsigned line = Kestrix_GetLine(dib);
  for (int y = 0; y < height; ++y) {
    BYTE *row = Kestrix_GetScanLine(dib, y);
    // After the input ends, bytes follow x * 7 + y instead of the reader's zeros; x = 10, y = 2
    // gives 72.
    for (unsigned x = 0; x < line; ++x) row[x] = in.n ? in.byte() : static_cast<BYTE>(x * 7 + y);
  }

  checkResult(dib, Kestrix_ConvertToType(dib, target, linear), target);
  checkResult(dib, Kestrix_ConvertToStandardType(dib, linear), KXT_BITMAP);
  checkResult(dib, Kestrix_ConvertToFloat(dib), KXT_FLOAT);
  checkResult(dib, Kestrix_ConvertToUINT16(dib), KXT_UINT16);
  checkResult(dib, Kestrix_ConvertToRGB16(dib), KXT_RGB16);
  checkResult(dib, Kestrix_ConvertToRGBF(dib), KXT_RGBF);

  // Raw export into a buffer holding exactly the rows the pitch describes.
  const unsigned bits = Kestrix_GetImageType(dib) == KXT_BITMAP ? rawBpp : Kestrix_GetBPP(dib);
  // Rounds up to whole bytes: 13 pixels of 4 bits are 52 bits and take 7 bytes.
  const int rawLine = static_cast<int>((unsigned(width) * bits + 7) / 8);
  const int pitch = rawLine + pitchDelta;
  // A negative pitch would wrap to a huge value in the size_t product below.
  if (pitch >= 0) {
    // The last row counts without padding: 3 rows of 7 bytes at pitch 9 make 2 * 9 + 7 = 25.
    // Writing padding after the last row would overrun the buffer.
    const size_t span = size_t(height - 1) * size_t(pitch) + size_t(rawLine);
    std::vector<BYTE> raw(span);
    const BOOL wrote = Kestrix_ConvertToRawBits(raw.data(), dib, pitch, bits, red, green, blue,
                                                topdown);
    // An export with a pitch shorter than a row must be refused.
    check(!wrote || pitch >= rawLine);
    // Only standard bitmaps are read back. The import must succeed at the same depth; the pixels
    // are not compared.
    if (wrote && Kestrix_GetImageType(dib) == KXT_BITMAP) {
      KXBITMAP *back = Kestrix_ConvertFromRawBits(raw.data(), width, height, pitch, bits, red,
                                                  green, blue, topdown);
      check(back != nullptr);
      check(Kestrix_GetBPP(back) == bits);
      Kestrix_Unload(back);
    }
  }
  Kestrix_Unload(dib);
  Kestrix_SetOutputMessage(nullptr);
  return 0;
}
