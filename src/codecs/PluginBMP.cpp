// BMP: Windows and OS/2 device-independent bitmap files.
// Reads Windows files (40-byte and later info headers), OS/2 v1 and v2 files at
// 1, 4, 8, 16, 24 and 32 bits, uncompressed, bit fields, alpha bit fields, RLE8
// and RLE4; writes Windows files at the same depths, RLE8 on request. Other
// compressions are refused.
#include "Kestrix.h"

#include "codecs/CodecGuard.h"
#include "core/Bitmap.h"
#include "codecs/CodecIdentity.h"
#include "codecs/Codecs.h"
#include "core/Limits.h"
#include "io/CodecIO.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kxio::fail;
using kxio::getLE16;
using kxio::getLE32;
using kxio::Reader;
using kxio::Writer;

int s_formatId = -1;

constexpr WORD BFT_BM = 0x4D42;  // "BM"
constexpr WORD BFT_BA = 0x4142;  // "BA", bitmap array: read like "BM"

constexpr DWORD BI_RGB = 0;
constexpr DWORD BI_RLE8 = 1;
constexpr DWORD BI_RLE4 = 2;
constexpr DWORD BI_BITFIELDS = 3;
constexpr DWORD BI_ALPHABITFIELDS = 6;

constexpr unsigned kFileHeaderSize = 14;
constexpr unsigned kInfoHeaderSize = 40;  // the part of every Windows and OS/2 v2 header we use
constexpr unsigned kV3HeaderSize = 56;    // 40 bytes plus red, green, blue and alpha masks
constexpr unsigned kOS2v1HeaderSize = 12;
constexpr unsigned kOS2v2HeaderSize = 64;
constexpr unsigned kMaskBytes = 12;

// A cut file still loads the rows it holds; one holding less than this share
// of its declared rows is no picture but a request for memory.
constexpr uint64_t kMaxTruncation = 16;

constexpr const char *kMsgBadData = "Error encountered while decoding BMP data";
constexpr const char *kMsgBadRLE8 = "Error encountered while decoding RLE8 BMP data";
constexpr const char *kMsgBadRLE4 = "Error encountered while decoding RLE4 BMP data";
constexpr const char *kMsgCompression = "Unsupported compression type";
constexpr const char *kMsgTruncatedHeader = "BMP header is truncated";
constexpr const char *kHeaderField = "BMP header";  // the reader adds " is truncated"
constexpr const char *kPixelField = "BMP pixel data";

bool readByte(Reader &in, BYTE &b) { return in.readSome(&b, 1) == 1; }
bool readAll(Reader &in, void *buffer, size_t bytes) { return in.readSome(buffer, bytes) == bytes; }

// Seeks without throwing: where data cannot be reached the readers decide.
bool trySeek(Reader &in, int64_t position) {
  return position >= 0 && position <= LONG_MAX &&
         in.io().seek(in.handle(), static_cast<long>(position), SEEK_SET) == 0;
}

struct FileHeader {
  WORD type;
  DWORD offBits;  // from the start of the file header
};

// The 40 interpreted bytes of Windows and OS/2 v2 headers; OS/2 v1 fills the core fields.
struct InfoHeader {
  DWORD size;
  int32_t width;
  int32_t height;
  WORD bitCount;
  DWORD compression;
  int32_t xPelsPerMeter;
  int32_t yPelsPerMeter;
  DWORD clrUsed;
};

InfoHeader parseInfoHeader(const BYTE *b) {
  InfoHeader h{};
  h.size = getLE32(b);
  h.width = static_cast<int32_t>(getLE32(b + 4));
  h.height = static_cast<int32_t>(getLE32(b + 8));
  h.bitCount = getLE16(b + 14);
  h.compression = getLE32(b + 16);
  h.xPelsPerMeter = static_cast<int32_t>(getLE32(b + 24));
  h.yPelsPerMeter = static_cast<int32_t>(getLE32(b + 28));
  h.clrUsed = getLE32(b + 32);
  return h;
}

bool isWindowsHeaderSize(DWORD size) {
  // BITMAPINFOHEADER, its V2/V3 extensions with masks, V4 and V5.
  return size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
}

void checkBitCount(unsigned bpp) {
  switch (bpp) {
    case 1: case 4: case 8: case 16: case 24: case 32: return;
    default: fail("Unsupported bit depth " + std::to_string(bpp));
  }
}

// |INT32_MIN| does not fit an int32.
uint64_t magnitude(int32_t v) { return v < 0 ? uint64_t(-int64_t(v)) : uint64_t(v); }

uint64_t pitchOf(uint64_t width, unsigned bpp) { return ((width * bpp + 7) / 8 + 3) & ~uint64_t(3); }

// Colours of a palettised Windows or OS/2 v2 file: biClrUsed when it fits the depth.
unsigned paletteColours(const InfoHeader &h) {
  unsigned full = 1u << h.bitCount;
  return (h.clrUsed == 0 || h.clrUsed > full) ? full : h.clrUsed;
}

// Palette entries as read, blue, green, red (and reserved) order; a short read leaves zeros.
struct Palette {
  RGBQUAD entries[256] = {};
  unsigned colours = 0;

  void read(Reader &in, unsigned count, unsigned entrySize) {
    BYTE raw[256 * 4] = {};
    in.readSome(raw, size_t(count) * entrySize);
    colours = count;
    for (unsigned i = 0; i < count; ++i) {
      entries[i].rgbBlue = raw[i * entrySize];
      entries[i].rgbGreen = raw[i * entrySize + 1];
      entries[i].rgbRed = raw[i * entrySize + 2];
      entries[i].rgbReserved = entrySize == 4 ? raw[i * entrySize + 3] : 0;
    }
  }
  void copyTo(KXBITMAP *dib) const {
    std::memcpy(Kestrix_GetPalette(dib), entries, sizeof(RGBQUAD) * colours);
  }
};

// ---- Bit fields ---------------------------------------------------------------------

struct Masks {
  uint32_t red, green, blue, alpha;
};

// The masks a file without bit fields implies: 5-5-5 at 16 bits, 8-8-8 above,
// none for palettes.
Masks defaultMasks(unsigned bpp) {
  if (bpp == 16) return {KX16BIT_555_RED_MASK, KX16BIT_555_GREEN_MASK, KX16BIT_555_BLUE_MASK, 0};
  if (bpp > 8) return {0xFF0000, 0x00FF00, 0x0000FF, 0};
  return {0, 0, 0, 0};
}

bool isStandard888(const Masks &m) {
  return m.red == 0xFF0000 && m.green == 0x00FF00 && m.blue == 0x0000FF;
}

// How the pixels of a 16, 24 or 32-bit file reach the bitmap. 16-bit 5-5-5
// and 5-6-5 and 8-8-8 (alpha in the fourth byte or none) copy as stored;
// any other layout is unpacked by its masks into BGR, or BGRA when the file
// has an alpha mask or 32-bit pixels.
struct Layout {
  Masks masks;
  bool raw;
  unsigned bpp;  // of the bitmap
  bool alphaMask;

  static Layout of(unsigned fileBpp, const Masks &m) {
    Layout l{m, false, fileBpp, m.alpha != 0};
    if (fileBpp == 16 && m.alpha == 0) {
      l.raw = (m.red == KX16BIT_555_RED_MASK && m.green == KX16BIT_555_GREEN_MASK &&
               m.blue == KX16BIT_555_BLUE_MASK) ||
              (m.red == KX16BIT_565_RED_MASK && m.green == KX16BIT_565_GREEN_MASK &&
               m.blue == KX16BIT_565_BLUE_MASK);
    } else if (fileBpp == 24) {
      l.raw = isStandard888(m) && m.alpha == 0;
    } else if (fileBpp == 32) {
      l.raw = isStandard888(m) && (m.alpha == 0 || m.alpha == 0xFF000000u);
    }
    if (!l.raw) {
      l.bpp = (fileBpp == 32 || l.alphaMask) ? 32 : 24;
      l.masks = {0xFF0000, 0x00FF00, 0x0000FF, m.alpha};
    }
    return l;
  }
};

// One mask's bits scaled to 0..255 with rounding.
class Channel {
 public:
  explicit Channel(uint32_t mask) : mask_(mask) {
    if (mask == 0) return;
    while (!((mask >> shift_) & 1u)) ++shift_;
    max_ = mask >> shift_;
  }
  bool present() const { return max_ != 0; }
  BYTE operator()(uint32_t pixel) const {
    if (max_ == 0) return 0;
    uint64_t v = (pixel & mask_) >> shift_;
    return static_cast<BYTE>((v * 255 + max_ / 2) / max_);
  }

 private:
  uint32_t mask_;
  unsigned shift_ = 0;
  uint64_t max_ = 0;
};

// Unpacks one file row of 16, 24 or 32-bit pixels into BGR or BGRA.
class BitFieldUnpacker {
 public:
  BitFieldUnpacker(const Masks &file, unsigned fileBpp, unsigned outBpp)
      : red_(file.red), green_(file.green), blue_(file.blue), alpha_(file.alpha),
        inBytes_(fileBpp / 8), outBytes_(outBpp / 8) {}

  void unpack(const BYTE *in, BYTE *out, unsigned width) const {
    for (unsigned x = 0; x < width; ++x, in += inBytes_, out += outBytes_) {
      uint32_t p = inBytes_ == 2 ? getLE16(in)
                   : inBytes_ == 3 ? uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16
                                   : getLE32(in);
      out[KX_RGBA_BLUE] = blue_(p);
      out[KX_RGBA_GREEN] = green_(p);
      out[KX_RGBA_RED] = red_(p);
      if (outBytes_ == 4) out[KX_RGBA_ALPHA] = alpha_.present() ? alpha_(p) : 255;
    }
  }

 private:
  Channel red_, green_, blue_, alpha_;
  unsigned inBytes_, outBytes_;
};

// Bytes of uncompressed rows as stored.
uint64_t storedBytes(const InfoHeader &h) {
  return pitchOf(magnitude(h.width), h.bitCount) * magnitude(h.height);
}

// ---- Allocation ---------------------------------------------------------------------

// What a load is about to allocate, checked before it does. `fileBytes` is
// the stored size of an uncompressed layout, 0 for run-length data, which may
// expand without bound and is held to the decode limits alone.
void checkPixelBudget(Reader &in, const InfoHeader &h, unsigned bpp, uint64_t fileBytes) {
  const uint64_t width = magnitude(h.width), height = magnitude(h.height);
  const uint64_t bytes = pitchOf(width, bpp) * height;
  // What allocation can never hold keeps its own message.
  if (width > INT32_MAX || height > INT32_MAX || pitchOf(width, bpp) > UINT32_MAX ||
      bytes > UINT32_MAX - 2048) {
    fail(KX_MSG_DIB_ALLOCATION);
  }
  checkDecodeLimits(width, height, bytes);
  if (fileBytes) kxio::checkPlausibleSize(in, fileBytes, kMaxTruncation, kPixelField);
}

BitmapPtr allocate(const InfoHeader &h, bool headerOnly, unsigned bpp, const Masks &m,
                   bool zeroPixels) {
  if (h.width == 0 || h.height == 0) {
    fail("BMP image of " + std::to_string(magnitude(h.width)) + "x" +
         std::to_string(magnitude(h.height)) + " pixels: a zero width or height");
  }
  BitmapPtr dib(allocateBitmap(headerOnly ? TRUE : FALSE, KXT_BITMAP, h.width, h.height,
                               static_cast<int>(bpp), m.red, m.green, m.blue, zeroPixels));
  if (!dib) fail(KX_MSG_DIB_ALLOCATION);
  Kestrix_SetDotsPerMeterX(dib.get(), static_cast<unsigned>(h.xPelsPerMeter));
  Kestrix_SetDotsPerMeterY(dib.get(), static_cast<unsigned>(h.yPelsPerMeter));
  return dib;
}

// ---- Pixel decoders -----------------------------------------------------------------

// Uncompressed rows straight into the scan lines: bottom-up files in one
// read, top-down files row by row, the first file row in the top scan line.
// Answers false on a short read; what was not read is zeroed.
bool readRawRows(Reader &in, KXBITMAP *dib, bool topDown) {
  const size_t pitch = Kestrix_GetPitch(dib);
  const unsigned height = Kestrix_GetHeight(dib);
  if (!topDown) {
    const size_t total = pitch * height;
    size_t got = in.readSome(Kestrix_GetBits(dib), total);
    std::memset(Kestrix_GetBits(dib) + got, 0, total - got);
    return got == total;
  }
  for (unsigned row = 0; row < height; ++row) {
    BYTE *line = Kestrix_GetScanLine(dib, static_cast<int>(height - 1 - row));
    size_t got = in.readSome(line, pitch);
    if (got != pitch) {
      std::memset(line + got, 0, pitch - got);
      for (unsigned rest = row + 1; rest < height; ++rest) {
        std::memset(Kestrix_GetScanLine(dib, static_cast<int>(height - 1 - rest)), 0, pitch);
      }
      return false;
    }
  }
  return true;
}

// Bit-field rows unpacked one at a time; rows past a short read decode as
// zero pixels.
void readBitFieldRows(Reader &in, KXBITMAP *dib, const Masks &file, unsigned fileBpp,
                      bool topDown) {
  const unsigned width = Kestrix_GetWidth(dib), height = Kestrix_GetHeight(dib);
  const BitFieldUnpacker unpacker(file, fileBpp, Kestrix_GetBPP(dib));
  const size_t filePitch = size_t(pitchOf(width, fileBpp));
  std::vector<BYTE> row(filePitch);
  const size_t outPitch = Kestrix_GetPitch(dib), used = size_t(width) * Kestrix_GetBPP(dib) / 8;
  bool complete = true;
  for (unsigned r = 0; r < height; ++r) {
    if (complete) {
      size_t got = in.readSome(row.data(), filePitch);
      if (got != filePitch) {
        std::memset(row.data() + got, 0, filePitch - got);
        complete = false;
      }
    } else if (r > 0) {
      std::fill(row.begin(), row.end(), BYTE(0));
    }
    BYTE *line = Kestrix_GetScanLine(dib, static_cast<int>(topDown ? height - 1 - r : r));
    unpacker.unpack(row.data(), line, width);
    std::memset(line + used, 0, outPitch - used);
  }
}

// A 32-bit file without an alpha mask whose fourth bytes are all zero stores
// no alpha, only padding: it is opaque. Fourth bytes with values stay alpha.
void opaqueWhenFourthBytesAreZero(KXBITMAP *dib) {
  const unsigned width = Kestrix_GetWidth(dib), height = Kestrix_GetHeight(dib);
  for (unsigned y = 0; y < height; ++y) {
    const BYTE *line = Kestrix_GetScanLine(dib, static_cast<int>(y));
    for (unsigned x = 0; x < width; ++x) {
      if (line[4 * x + KX_RGBA_ALPHA] != 0) return;
    }
  }
  for (unsigned y = 0; y < height; ++y) {
    BYTE *line = Kestrix_GetScanLine(dib, static_cast<int>(y));
    for (unsigned x = 0; x < width; ++x) line[4 * x + KX_RGBA_ALPHA] = 255;
  }
}

void markAlpha(KXBITMAP *dib) {
  if (Kestrix_GetColorType(dib) == KXC_RGBALPHA) Kestrix_SetTransparent(dib, TRUE);
}

// 16, 24 and 32-bit pixels by their layout, after the stream is positioned on them.
void readTrueColourPixels(Reader &in, KXBITMAP *dib, const Layout &layout, const Masks &file,
                          unsigned fileBpp, bool topDown) {
  if (layout.raw) {
    readRawRows(in, dib, topDown);
    if (fileBpp == 32 && !layout.alphaMask) opaqueWhenFourthBytesAreZero(dib);
  } else {
    readBitFieldRows(in, dib, file, fileBpp, topDown);
  }
  if (layout.bpp == 32) markAlpha(dib);
}

// The RLE escapes that move the cursor: end of line (0) and delta (2, with dx
// and dy bytes). False on a short read.
bool moveCursor(Reader &in, BYTE escape, int64_t &x, int64_t &y) {
  if (escape == 0) {
    x = 0;
    ++y;
    return true;
  }
  BYTE delta[2];
  if (!readAll(in, delta, 2)) return false;
  x += delta[0];
  y += delta[1];
  return true;
}

// RLE8: runs and absolute runs are clipped at the row end. Answers false when
// the stream ends before an end-of-bitmap code or a run above the last row.
bool decodeRLE8(Reader &in, KXBITMAP *dib) {
  const int64_t width = Kestrix_GetWidth(dib), height = Kestrix_GetHeight(dib);
  int64_t x = 0, y = 0;
  BYTE literal[256];
  for (;;) {
    BYTE n, e;
    if (!readByte(in, n)) return false;
    if (n > 0) {
      if (y >= height) return true;
      BYTE colour;
      if (!readByte(in, colour)) return false;
      int64_t count = std::min<int64_t>(n, width - x);
      if (count > 0) {
        std::memset(Kestrix_GetScanLine(dib, static_cast<int>(y)) + x, colour, size_t(count));
        x += count;
      }
      continue;
    }
    if (!readByte(in, e)) return false;
    switch (e) {
      case 0:
      case 2:
        if (!moveCursor(in, e, x, y)) return false;
        break;
      case 1:
        return true;
      default: {
        if (y >= height) return true;
        // The whole run and its pad byte are consumed even when clipped, or the
        // next code would be read from the middle of the pixel bytes.
        if (!readAll(in, literal, e + (e & 1u))) return false;
        int64_t count = std::min<int64_t>(e, width - x);
        if (count > 0) {
          std::memcpy(Kestrix_GetScanLine(dib, static_cast<int>(y)) + x, literal, size_t(count));
        }
        x += e;
        break;
      }
    }
  }
}

// RLE4: runs are clipped at the end of the image, not of the row, so a run past
// the row end continues on the next row. Pixels are addressed linearly from the
// bottom-left corner.
bool decodeRLE4(Reader &in, KXBITMAP *dib) {
  const int64_t width = Kestrix_GetWidth(dib), height = Kestrix_GetHeight(dib);
  const int64_t total = width * height;
  auto put = [&](int64_t p, unsigned v) {
    BYTE *byte = Kestrix_GetScanLine(dib, static_cast<int>(p / width)) + (p % width) / 2;
    *byte = ((p % width) & 1) ? BYTE((*byte & 0xF0) | v) : BYTE((*byte & 0x0F) | (v << 4));
  };
  int64_t p = 0, x = 0, y = 0;
  BYTE literal[256];
  while (y < height && p < total) {
    BYTE n, e;
    if (!readByte(in, n)) return false;
    if (n > 0) {
      BYTE c;
      if (!readByte(in, c)) return false;
      int64_t k = std::min<int64_t>(n, total - p);
      for (int64_t i = 0; i < k; ++i) put(p + i, (i & 1) ? (c & 0x0F) : (c >> 4));
      p += k;
      x += k;
      continue;
    }
    if (!readByte(in, e)) return false;
    switch (e) {
      case 0:
      case 2:
        if (!moveCursor(in, e, x, y)) return false;
        p = width * y + x;
        break;
      case 1:
        return true;
      default: {
        // Data bytes plus a pad byte to an even count, consumed whole even when clipped.
        unsigned bytes = (e + 1u) / 2;
        if (!readAll(in, literal, bytes + (bytes & 1u))) return false;
        int64_t k = std::min<int64_t>(e, total - p);
        for (int64_t i = 0; i < k; ++i) {
          BYTE b = literal[i / 2];
          put(p + i, (i & 1) ? (b & 0x0F) : (b >> 4));
        }
        p += k;
        x += k;
        break;
      }
    }
  }
  return true;
}

// Pixels of a palettised Windows or OS/2 v2 file, the stream on the pixel data.
// Raw rows are checked against what the stream holds, run-length data against
// the decode limits, before the bitmap is allocated.
BitmapPtr readIndexedImage(Reader &in, const InfoHeader &h, const Palette &palette,
                           bool reportShortRows) {
  const bool rle = h.compression == BI_RLE8 || h.compression == BI_RLE4;
  // The decoders write whole bytes per pixel or nibbles: each needs its own depth.
  if ((h.compression != BI_RGB && !rle) || (h.compression == BI_RLE8 && h.bitCount != 8) ||
      (h.compression == BI_RLE4 && h.bitCount != 4)) {
    fail(kMsgCompression);
  }
  checkPixelBudget(in, h, h.bitCount, rle ? 0 : storedBytes(h));
  // Run-length data need not cover every pixel: what it leaves is index 0.
  BitmapPtr dib = allocate(h, false, h.bitCount, {0, 0, 0, 0}, rle);
  palette.copyTo(dib.get());
  switch (h.compression) {
    case BI_RGB:
      if (!readRawRows(in, dib.get(), h.height < 0) && reportShortRows) fail(kMsgBadData);
      break;
    case BI_RLE8:
      if (!decodeRLE8(in, dib.get())) fail(kMsgBadRLE8);
      break;
    case BI_RLE4:
      if (!decodeRLE4(in, dib.get())) fail(kMsgBadRLE4);
      break;
  }
  return dib;
}

BitmapPtr headerOnlyIndexed(const InfoHeader &h, const Palette &palette) {
  BitmapPtr dib = allocate(h, true, h.bitCount, {0, 0, 0, 0}, true);
  palette.copyTo(dib.get());
  return dib;
}

// OS/2 pixel data that cannot be reached: a picture of index 0.
BitmapPtr unreachableIndexed(Reader &in, const InfoHeader &h, const Palette &palette) {
  checkPixelBudget(in, h, h.bitCount, storedBytes(h));
  BitmapPtr dib = allocate(h, false, h.bitCount, {0, 0, 0, 0}, true);
  palette.copyTo(dib.get());
  return dib;
}

// A true-colour picture once the stream is on its pixels (or they cannot be
// reached: then `positioned` is false and the rows stay zero).
BitmapPtr readTrueColourImage(Reader &in, const InfoHeader &h, const Masks &file, int flags,
                              bool positioned) {
  const Layout layout = Layout::of(h.bitCount, file);
  if (flags & LOAD_NOPIXELS) return allocate(h, true, layout.bpp, layout.masks, true);
  checkPixelBudget(in, h, layout.bpp, storedBytes(h));
  BitmapPtr dib = allocate(h, false, layout.bpp, layout.masks, !positioned);
  if (positioned) {
    readTrueColourPixels(in, dib.get(), layout, file, h.bitCount, h.height < 0);
  } else if (layout.bpp == 32 && !layout.alphaMask) {
    opaqueWhenFourthBytesAreZero(dib.get());  // zero pixels, as a short read leaves them
  }
  return dib;
}

// Windows headers of 40 bytes and later versions. Offsets below count from the
// start of the file header.
BitmapPtr loadWindows(Reader &in, int64_t start, const FileHeader &fh, int flags) {
  BYTE raw[kV3HeaderSize] = {};
  in.read(raw, kInfoHeaderSize, kHeaderField);
  InfoHeader h = parseInfoHeader(raw);
  checkBitCount(h.bitCount);
  const int64_t headerEnd = kFileHeaderSize + int64_t(h.size);

  if (h.bitCount <= 8) {
    Palette palette;
    if (h.size != kInfoHeaderSize && !trySeek(in, start + headerEnd)) fail(kMsgTruncatedHeader);
    palette.read(in, paletteColours(h), 4);
    if (flags & LOAD_NOPIXELS) return headerOnlyIndexed(h, palette);
    if (fh.offBits > headerEnd + 4 * int64_t(palette.colours) && !trySeek(in, start + fh.offBits)) {
      fail(kMsgBadData);
    }
    return readIndexedImage(in, h, palette, true);
  }

  if (h.compression != BI_RGB && h.compression != BI_BITFIELDS &&
      h.compression != BI_ALPHABITFIELDS) {
    fail(kMsgCompression);
  }
  Masks masks = defaultMasks(h.bitCount);
  int64_t dataStart = headerEnd;
  if (h.compression != BI_RGB) {
    // Right after the 40 bytes: behind a 40-byte header, inside the later ones,
    // whose alpha mask follows from 56 bytes on. Alpha bit fields add it behind
    // a 40-byte header.
    const bool alphaAfter = h.size == kInfoHeaderSize && h.compression == BI_ALPHABITFIELDS;
    const bool alphaInside = h.size >= kV3HeaderSize;
    in.read(raw + kInfoHeaderSize, kMaskBytes + ((alphaAfter || alphaInside) ? 4 : 0),
            kHeaderField);
    masks = {getLE32(raw + 40), getLE32(raw + 44), getLE32(raw + 48),
             (alphaAfter || alphaInside) ? getLE32(raw + 52) : 0};
    if (h.size == kInfoHeaderSize) dataStart += alphaAfter ? 16 : kMaskBytes;
  }
  if (flags & LOAD_NOPIXELS) return readTrueColourImage(in, h, masks, flags, false);
  // Data that cannot be reached or is short leaves zero rows.
  bool positioned = true;
  if (fh.offBits > dataStart) {
    positioned = trySeek(in, start + fh.offBits);
  } else if (h.size != kInfoHeaderSize) {
    positioned = trySeek(in, start + dataStart);
  }
  return readTrueColourImage(in, h, masks, flags, positioned);
}

// OS/2 v2: 64-byte header of which the first 40 bytes are read; palette entries
// of 3 or 4 bytes, told apart by the room between header and pixel data.
BitmapPtr loadOS2v2(Reader &in, int64_t start, const FileHeader &fh, int flags) {
  BYTE raw[kInfoHeaderSize];
  in.read(raw, sizeof raw, kHeaderField);
  InfoHeader h = parseInfoHeader(raw);
  checkBitCount(h.bitCount);
  const int64_t headerEnd = kFileHeaderSize + kOS2v2HeaderSize;

  if (h.bitCount <= 8) {
    Palette palette;
    palette.colours = paletteColours(h);
    int64_t entrySize = (int64_t(fh.offBits) - headerEnd) / palette.colours;
    if (entrySize == 3 || entrySize == 4) {
      if (!trySeek(in, start + headerEnd)) fail(kMsgTruncatedHeader);
      palette.read(in, palette.colours, static_cast<unsigned>(entrySize));
    }
    if (flags & LOAD_NOPIXELS) return headerOnlyIndexed(h, palette);
    // Short or unreachable data is no error in OS/2 files: rows stay zero.
    if (fh.offBits > 54 + 3 * int64_t(palette.colours) && !trySeek(in, start + fh.offBits)) {
      return unreachableIndexed(in, h, palette);
    }
    return readIndexedImage(in, h, palette, false);
  }

  // Compression 3 means Huffman 1D here, 4 RLE24: neither is decoded.
  if (h.compression != BI_RGB) fail(kMsgCompression);
  const Masks masks = defaultMasks(h.bitCount);
  if (flags & LOAD_NOPIXELS) return readTrueColourImage(in, h, masks, flags, false);
  int64_t dataPos = fh.offBits > 54 + 3 * int64_t(h.clrUsed) ? fh.offBits : headerEnd;
  return readTrueColourImage(in, h, masks, flags, trySeek(in, start + dataPos));
}

// OS/2 v1: 12-byte core header, unsigned dimensions, always bottom-up, 3-byte
// palette entries, no compression.
BitmapPtr loadOS2v1(Reader &in, int64_t start, const FileHeader &fh, int flags) {
  BYTE raw[kOS2v1HeaderSize];
  in.read(raw, sizeof raw, kHeaderField);
  InfoHeader h{};
  h.size = getLE32(raw);
  h.width = getLE16(raw + 4);
  h.height = getLE16(raw + 6);
  h.bitCount = getLE16(raw + 10);
  h.xPelsPerMeter = h.yPelsPerMeter = 2835;  // 72 dpi: the core header has no resolution
  checkBitCount(h.bitCount);

  if (h.bitCount <= 8) {
    Palette palette;
    palette.read(in, 1u << h.bitCount, 3);
    if (flags & LOAD_NOPIXELS) return headerOnlyIndexed(h, palette);
    if (!trySeek(in, start + fh.offBits)) return unreachableIndexed(in, h, palette);
    return readIndexedImage(in, h, palette, false);
  }
  return readTrueColourImage(in, h, defaultMasks(h.bitCount), flags, true);
}

BitmapPtr decodeImage(Reader &in, int flags) {
  const int64_t start = in.tell();
  BYTE raw[kFileHeaderSize] = {};
  const bool complete = readAll(in, raw, sizeof raw);
  FileHeader fh{getLE16(raw), getLE32(raw + 10)};
  if (fh.type != BFT_BM && fh.type != BFT_BA) fail("Invalid magic number");
  if (!complete) fail(kMsgTruncatedHeader);
  const DWORD headerSize = in.le32(kHeaderField);
  in.io().seek(in.handle(), -4, SEEK_CUR);
  if (isWindowsHeaderSize(headerSize)) return loadWindows(in, start, fh, flags);
  if (headerSize == kOS2v2HeaderSize) return loadOS2v2(in, start, fh, flags);
  if (headerSize == kOS2v1HeaderSize) return loadOS2v1(in, start, fh, flags);
  char text[64];
  std::snprintf(text, sizeof text, "unknown bmp subtype with id %d", static_cast<int>(headerSize));
  fail(text);
}

// ---- Saving ----------------------------------------------------------------

// Encodes the whole picture first, so the headers can give the real data size.
class RLE8Encoder {
 public:
  // One scan line, ended by an end-of-line code.
  void encodeLine(const BYTE *line, size_t length) {
    literalCount_ = 0;
    size_t i = 0;
    while (i < length) {
      if (i + 1 < length && line[i] == line[i + 1]) {
        size_t j = i + 1;
        while (j + 1 < length && j < i + 254 && line[j] == line[j + 1]) ++j;
        size_t run = j - i + 1;
        if (run >= 4) {
          flushLiteral();
          out_.push_back(BYTE(run));
          out_.push_back(line[i]);
        } else {
          for (size_t k = i; k <= j; ++k) addLiteral(line[k]);
        }
        i = j + 1;
      } else {
        addLiteral(line[i]);
        ++i;
      }
    }
    flushLiteral();
    out_.push_back(0);
    out_.push_back(0);
  }

  const std::vector<BYTE> &finish() {
    out_.push_back(0);
    out_.push_back(1);  // end of bitmap
    return out_;
  }

 private:
  // One byte at a time, so a run of 2 or 3 joining a nearly full buffer cannot overrun it.
  void addLiteral(BYTE b) {
    literal_[literalCount_++] = b;
    if (literalCount_ == kMaxLiteral) flushLiteral();
  }

  void flushLiteral() {
    size_t m = literalCount_;
    literalCount_ = 0;
    if (m == 0) return;
    if (m < 3) {
      // Absolute runs need at least 3 bytes: shorter ones go as runs of one.
      for (size_t k = 0; k < m; ++k) {
        out_.push_back(1);
        out_.push_back(literal_[k]);
      }
      return;
    }
    out_.push_back(0);
    out_.push_back(BYTE(m));
    out_.insert(out_.end(), literal_, literal_ + m);
    if (m & 1) out_.push_back(0);
  }

  static constexpr size_t kMaxLiteral = 254;
  BYTE literal_[kMaxLiteral];
  size_t literalCount_ = 0;
  std::vector<BYTE> out_;
};

// False for what cannot be written; a failed write throws.
bool encodeImage(Writer &out, KXBITMAP *dib, int flags) {
  const unsigned bpp = Kestrix_GetBPP(dib);
  if (Kestrix_GetImageType(dib) != KXT_BITMAP || !Kestrix_HasPixels(dib)) return false;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return false;
  const unsigned width = Kestrix_GetWidth(dib), height = Kestrix_GetHeight(dib);
  const unsigned pitch = Kestrix_GetPitch(dib);
  const unsigned colours = bpp <= 8 ? Kestrix_GetColorsUsed(dib) : 0;
  const bool rle8 = bpp == 8 && (flags & BMP_SAVE_RLE8);

  RLE8Encoder encoder;
  if (rle8) {
    for (unsigned y = 0; y < height; ++y) encoder.encodeLine(Kestrix_GetScanLine(dib, int(y)), width);
  }
  const std::vector<BYTE> &rleData = encoder.finish();

  uint64_t offBits = kFileHeaderSize + kInfoHeaderSize + 4ull * colours;
  if (bpp == 16) offBits += kMaskBytes;
  const uint64_t dataSize = rle8 ? rleData.size() : uint64_t(height) * pitch;
  const uint64_t fileSize = offBits + dataSize;
  if (fileSize > UINT32_MAX) return false;
  out.le16(BFT_BM);
  out.le32(static_cast<DWORD>(fileSize));
  out.le32(0);  // reserved
  out.le32(static_cast<DWORD>(offBits));

  const BITMAPINFOHEADER *bih = Kestrix_GetInfoHeader(dib);
  out.le32(kInfoHeaderSize);
  out.le32(width);
  out.le32(height);
  out.le16(1);
  out.le16(static_cast<uint16_t>(bpp));
  out.le32(bpp == 16 ? BI_BITFIELDS : rle8 ? BI_RLE8 : BI_RGB);
  // A compressed bitmap must state its data size; uncompressed ones keep theirs.
  out.le32(rle8 ? static_cast<DWORD>(dataSize) : bih->biSizeImage);
  out.le32(static_cast<DWORD>(bih->biXPelsPerMeter));
  out.le32(static_cast<DWORD>(bih->biYPelsPerMeter));
  out.le32(bih->biClrUsed);
  out.le32(bih->biClrImportant);

  if (bpp == 16) {
    // Pixels are stored as they are: 5-6-5 when the bitmap says so, else 5-5-5,
    // and the masks written must say which.
    const bool is565 = hasMasks565(dib);
    out.le32(is565 ? KX16BIT_565_RED_MASK : KX16BIT_555_RED_MASK);
    out.le32(is565 ? KX16BIT_565_GREEN_MASK : KX16BIT_555_GREEN_MASK);
    out.le32(KX16BIT_555_BLUE_MASK);
  }
  if (colours) out.write(Kestrix_GetPalette(dib), size_t(colours) * sizeof(RGBQUAD));
  if (rle8) {
    out.write(rleData.data(), rleData.size());
  } else {
    out.write(Kestrix_GetBits(dib), size_t(height) * pitch);
  }
  return true;
}

// ---- Slots -----------------------------------------------------------------

KXBITMAP *Load(KestrixIO *io, void *handle, int, int flags, void *) {
  if (!io || !handle) return nullptr;
  return reportingFailures(s_formatId, static_cast<KXBITMAP *>(nullptr), KX_MSG_DIB_ALLOCATION, [&] {
    Reader in(*io, handle);
    return decodeImage(in, flags).release();
  });
}

BOOL Save(KestrixIO *io, KXBITMAP *dib, void *handle, int, int flags, void *) {
  if (!io || !dib || !handle) return FALSE;
  try {
    Writer out(*io, handle);
    return encodeImage(out, dib, flags) ? TRUE : FALSE;
  } catch (const std::exception &) {
    return FALSE;  // saving reports nothing: a failed write answers FALSE
  }
}

BOOL Validate(KestrixIO *io, void *handle) {
  BYTE magic[2] = {};
  Reader(*io, handle).readSome(magic, 2);
  WORD type = getLE16(magic);
  return (type == BFT_BM || type == BFT_BA) ? TRUE : FALSE;
}

BOOL SupportsExportBPP(int bpp) {
  return (bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32) ? TRUE : FALSE;
}

BOOL SupportsExportType(KESTRIX_TYPE type) { return type == KXT_BITMAP ? TRUE : FALSE; }

BOOL SupportsNoPixels() { return TRUE; }

}  // namespace

namespace {
constexpr CodecIdentity kIdentity = {
    "BMP", "Windows or OS/2 Bitmap", "bmp", true, "^BM", "image/bmp", true};
}  // namespace

void PluginBMP_Init(Plugin *plugin, int format_id) {
  s_formatId = format_id;
  fillIdentity<kIdentity>(plugin);
  plugin->load = Load;
  plugin->save = Save;
  plugin->validate = Validate;
  plugin->supportsExportBPP = SupportsExportBPP;
  plugin->supportsExportType = SupportsExportType;
  plugin->supportsNoPixels = SupportsNoPixels;
}
