// Exchange of pixel rows with caller buffers of any pitch, bottom-up or
// top-down, converting depth on export through the line converters.
#include "Kestrix.h"
#include "core/Bitmap.h"

#include <cstdint>
#include <cstring>

namespace {

bool isStandardDepth(unsigned bpp) {
  switch (bpp) {
    case 1: case 4: case 8: case 16: case 24: case 32: return true;
    default: return false;
  }
}

bool hasMasks(unsigned red, unsigned green, unsigned blue, unsigned r, unsigned g, unsigned b) {
  return red == r && green == g && blue == b;
}

// One row of the export: either a plain copy of the line bytes or a converter,
// some of which want the source palette.
struct RowWriter {
  void (*line)(BYTE *, BYTE *, int) = nullptr;
  void (*paletteLine)(BYTE *, BYTE *, int, RGBQUAD *) = nullptr;
  bool copy = false;
};

// How a source of srcBpp bits reaches a target of bpp bits; nothing set when
// the pair has no converter.
RowWriter writerFor(KXBITMAP *dib, unsigned bpp, unsigned red, unsigned green, unsigned blue) {
  RowWriter w;
  unsigned srcBpp = Kestrix_GetBPP(dib);
  if (Kestrix_GetImageType(dib) != KXT_BITMAP) {
    w.copy = true;  // the caller checked the depths are equal
    return w;
  }
  // A 16-bit target is 5-5-5 only for exactly its masks.
  bool target555 = hasMasks(red, green, blue, KX16BIT_555_RED_MASK, KX16BIT_555_GREEN_MASK,
                            KX16BIT_555_BLUE_MASK);
  if (srcBpp == bpp) {
    if (bpp == 16) {
      bool source565 = hasMasks(Kestrix_GetRedMask(dib), Kestrix_GetGreenMask(dib),
                                Kestrix_GetBlueMask(dib), KX16BIT_565_RED_MASK,
                                KX16BIT_565_GREEN_MASK, KX16BIT_565_BLUE_MASK);
      if (source565 && target555) {
        w.line = Kestrix_ConvertLine16_565_To16_555;
        return w;
      }
      if (!source565 && !target555) {
        w.line = Kestrix_ConvertLine16_555_To16_565;
        return w;
      }
    }
    w.copy = true;
    return w;
  }
  switch (srcBpp) {
    case 1:
      switch (bpp) {
        case 8: w.line = Kestrix_ConvertLine1To8; break;
        case 16:
          w.paletteLine = target555 ? Kestrix_ConvertLine1To16_555 : Kestrix_ConvertLine1To16_565;
          break;
        case 24: w.paletteLine = Kestrix_ConvertLine1To24; break;
        case 32: w.paletteLine = Kestrix_ConvertLine1To32; break;
      }
      break;
    case 4:
      switch (bpp) {
        case 8: w.line = Kestrix_ConvertLine4To8; break;
        case 16:
          w.paletteLine = target555 ? Kestrix_ConvertLine4To16_555 : Kestrix_ConvertLine4To16_565;
          break;
        case 24: w.paletteLine = Kestrix_ConvertLine4To24; break;
        case 32: w.paletteLine = Kestrix_ConvertLine4To32; break;
      }
      break;
    case 8:
      switch (bpp) {
        case 16:
          w.paletteLine = target555 ? Kestrix_ConvertLine8To16_555 : Kestrix_ConvertLine8To16_565;
          break;
        case 24: w.paletteLine = Kestrix_ConvertLine8To24; break;
        case 32: w.paletteLine = Kestrix_ConvertLine8To32; break;
      }
      break;
    case 24:
      switch (bpp) {
        case 8: w.line = Kestrix_ConvertLine24To8; break;
        case 16: w.line = target555 ? Kestrix_ConvertLine24To16_555 : Kestrix_ConvertLine24To16_565; break;
        case 32: w.line = Kestrix_ConvertLine24To32; break;
      }
      break;
    case 32:
      switch (bpp) {
        case 8: w.line = Kestrix_ConvertLine32To8; break;
        case 16: w.line = target555 ? Kestrix_ConvertLine32To16_555 : Kestrix_ConvertLine32To16_565; break;
        case 24: w.line = Kestrix_ConvertLine32To24; break;
      }
      break;
  }
  return w;
}

// Bytes that rows 0..height-1 of pitch bytes, the last holding line bytes,
// span; false when that does not fit the address space.
bool spanOf(uint64_t height, uint64_t pitch, uint64_t line, size_t *span) {
  if (height == 0) {
    *span = 0;
    return true;
  }
  uint64_t total = (height - 1) * pitch + line;  // both factors below 2^31
  if (total > static_cast<uint64_t>(PTRDIFF_MAX)) return false;
  *span = static_cast<size_t>(total);
  return true;
}

}  // namespace

extern "C" {

BOOL Kestrix_ConvertToRawBits(BYTE *bits, KXBITMAP *dib, int pitch, unsigned bpp,
                              unsigned red_mask, unsigned green_mask, unsigned blue_mask,
                              BOOL topdown) {
  if (!bits || !dib || !Kestrix_HasPixels(dib) || pitch < 0) return FALSE;
  unsigned srcBpp = Kestrix_GetBPP(dib);
  // Samples of the other types are no colour bytes or 5-5-5 words: they are
  // only copied, at their own depth.
  if (Kestrix_GetImageType(dib) != KXT_BITMAP) {
    if (bpp != srcBpp) return FALSE;
  } else if (!isStandardDepth(bpp)) {
    return FALSE;
  }
  unsigned width = Kestrix_GetWidth(dib), height = Kestrix_GetHeight(dib);
  uint64_t line = (uint64_t(width) * bpp + 7) / 8;
  size_t span;
  if (line > static_cast<uint64_t>(pitch) || !spanOf(height, unsigned(pitch), line, &span)) {
    return FALSE;
  }
  RowWriter writer = writerFor(dib, bpp, red_mask, green_mask, blue_mask);
  if (!writer.copy && !writer.line && !writer.paletteLine) return FALSE;
  RGBQUAD *palette = Kestrix_GetPalette(dib);
  for (unsigned i = 0; i < height; ++i) {
    unsigned row = topdown ? height - 1 - i : i;
    BYTE *source = Kestrix_GetScanLine(dib, static_cast<int>(row));
    BYTE *target = bits + size_t(i) * unsigned(pitch);
    if (writer.copy) {
      std::memcpy(target, source, static_cast<size_t>(line));
    } else if (writer.line) {
      writer.line(target, source, static_cast<int>(width));
    } else {
      writer.paletteLine(target, source, static_cast<int>(width), palette);
    }
  }
  return TRUE;
}

KXBITMAP *Kestrix_ConvertFromRawBits(BYTE *bits, int width, int height, int pitch, unsigned bpp,
                                     unsigned red_mask, unsigned green_mask, unsigned blue_mask,
                                     BOOL topdown) {
  // Other depths would be allocated as 8 bits and read past the caller's rows.
  if (!bits || pitch < 0 || !isStandardDepth(bpp)) return nullptr;
  BitmapPtr dib(Kestrix_Allocate(width, height, static_cast<int>(bpp), red_mask, green_mask,
                                 blue_mask));
  if (!dib) return nullptr;
  unsigned rows = Kestrix_GetHeight(dib.get());
  unsigned line = Kestrix_GetLine(dib.get());
  size_t span;
  if (line > static_cast<unsigned>(pitch) || !spanOf(rows, unsigned(pitch), line, &span)) {
    return nullptr;
  }
  for (unsigned i = 0; i < rows; ++i) {
    unsigned row = topdown ? rows - 1 - i : i;
    std::memcpy(Kestrix_GetScanLine(dib.get(), static_cast<int>(row)),
                bits + size_t(i) * unsigned(pitch), line);
  }
  return dib.release();
}

}  // extern "C"
