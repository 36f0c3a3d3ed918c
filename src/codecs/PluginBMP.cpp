// BMP: Windows and OS/2 device-independent bitmap files.
// Reads Windows files (40-byte and later info headers), OS/2 v1 and v2 files at
// 1, 4, 8, 16, 24 and 32 bits, uncompressed, bit fields, RLE8 and RLE4; writes
// Windows files at the same depths, RLE8 on request. Other compressions are refused.
#include "Kestrix.h"

#include "codecs/CodecGuard.h"
#include "core/Bitmap.h"
#include "codecs/CodecIdentity.h"
#include "codecs/Codecs.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

int s_formatId = -1;

constexpr WORD BFT_BM = 0x4D42;  // "BM"
constexpr WORD BFT_BA = 0x4142;  // "BA", bitmap array: read like "BM"

constexpr DWORD BI_RGB = 0;
constexpr DWORD BI_RLE8 = 1;
constexpr DWORD BI_RLE4 = 2;
constexpr DWORD BI_BITFIELDS = 3;

constexpr unsigned kFileHeaderSize = 14;
constexpr unsigned kInfoHeaderSize = 40;  // the part of every Windows and OS/2 v2 header we use
constexpr unsigned kOS2v1HeaderSize = 12;
constexpr unsigned kOS2v2HeaderSize = 64;
constexpr unsigned kMaskBytes = 12;

constexpr const char *kMsgBadData = "Error encountered while decoding BMP data";
constexpr const char *kMsgBadRLE8 = "Error encountered while decoding RLE8 BMP data";
constexpr const char *kMsgBadRLE4 = "Error encountered while decoding RLE4 BMP data";
constexpr const char *kMsgCompression = "Unsupported compression type";
constexpr const char *kMsgTruncatedHeader = "BMP header is truncated";

struct BmpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string &message) { throw BmpError(message); }

WORD le16(const BYTE *p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
DWORD le32(const BYTE *p) {
  return DWORD(p[0]) | (DWORD(p[1]) << 8) | (DWORD(p[2]) << 16) | (DWORD(p[3]) << 24);
}
void put16(BYTE *p, unsigned v) {
  p[0] = BYTE(v);
  p[1] = BYTE(v >> 8);
}
void put32(BYTE *p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = BYTE(v >> (8 * i));
}

// The stream a load or save works on.
struct Stream {
  KestrixIO &io;
  void *handle;

  bool read(void *buffer, size_t bytes) {
    return bytes == 0 || io.read(buffer, 1, static_cast<unsigned>(bytes), handle) == bytes;
  }
  bool readByte(BYTE &b) { return read(&b, 1); }
  bool seekTo(int64_t position) {
    return position >= 0 && position <= LONG_MAX &&
           io.seek(handle, static_cast<long>(position), SEEK_SET) == 0;
  }
  bool write(const void *buffer, size_t bytes) {
    return bytes == 0 ||
           io.write(const_cast<void *>(buffer), 1, static_cast<unsigned>(bytes), handle) == bytes;
  }
};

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
  h.size = le32(b);
  h.width = static_cast<int32_t>(le32(b + 4));
  h.height = static_cast<int32_t>(le32(b + 8));
  h.bitCount = le16(b + 14);
  h.compression = le32(b + 16);
  h.xPelsPerMeter = static_cast<int32_t>(le32(b + 24));
  h.yPelsPerMeter = static_cast<int32_t>(le32(b + 28));
  h.clrUsed = le32(b + 32);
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

// Colours of a palettised Windows or OS/2 v2 file: biClrUsed when it fits the depth.
unsigned paletteColours(const InfoHeader &h) {
  unsigned full = 1u << h.bitCount;
  return (h.clrUsed == 0 || h.clrUsed > full) ? full : h.clrUsed;
}

BitmapPtr allocate(const InfoHeader &h, int flags, unsigned r, unsigned g, unsigned b) {
  BitmapPtr dib(Kestrix_AllocateHeader((flags & LOAD_NOPIXELS) ? TRUE : FALSE, h.width, h.height,
                                       h.bitCount, r, g, b));
  if (!dib) fail(KX_MSG_DIB_ALLOCATION);
  return dib;
}

// The masks a file without bit fields implies: 5-5-5 at 16 bits, 8-8-8 above,
// none for palettes.
void defaultMasks(unsigned bpp, unsigned masks[3]) {
  if (bpp == 16) {
    masks[0] = KX16BIT_555_RED_MASK;
    masks[1] = KX16BIT_555_GREEN_MASK;
    masks[2] = KX16BIT_555_BLUE_MASK;
  } else if (bpp > 8) {
    masks[0] = 0xFF0000;
    masks[1] = 0x00FF00;
    masks[2] = 0x0000FF;
  } else {
    masks[0] = masks[1] = masks[2] = 0;
  }
}

BitmapPtr allocateWithDefaultMasks(const InfoHeader &h, int flags) {
  unsigned masks[3];
  defaultMasks(h.bitCount, masks);
  return allocate(h, flags, masks[0], masks[1], masks[2]);
}

void readMasks(Stream &in, unsigned masks[3]) {
  BYTE m[kMaskBytes];
  if (!in.read(m, sizeof m)) fail(kMsgTruncatedHeader);
  for (int i = 0; i < 3; ++i) masks[i] = le32(m + 4 * i);
}

// Palette of 3- or 4-byte entries in blue, green, red order; a short read leaves zeros.
void readPalette(Stream &in, KXBITMAP *dib, unsigned colours, unsigned entrySize) {
  BYTE raw[256 * 4] = {};
  in.read(raw, size_t(colours) * entrySize);
  RGBQUAD *pal = Kestrix_GetPalette(dib);
  for (unsigned i = 0; i < colours; ++i) {
    pal[i].rgbBlue = raw[i * entrySize];
    pal[i].rgbGreen = raw[i * entrySize + 1];
    pal[i].rgbRed = raw[i * entrySize + 2];
    pal[i].rgbReserved = entrySize == 4 ? raw[i * entrySize + 3] : 0;
  }
}

// Uncompressed rows. Bottom-up files land in one read; top-down files row by
// row, the first file row in the top scan line. Answers false on a short read;
// rows not read stay zero.
bool readRawRows(Stream &in, KXBITMAP *dib, bool topDown) {
  unsigned pitch = Kestrix_GetPitch(dib), height = Kestrix_GetHeight(dib);
  // A zero width may come with any height: nothing to read, and no loop over rows.
  if (height == 0 || pitch == 0) return true;
  if (!topDown) return in.io.read(Kestrix_GetBits(dib), pitch, height, in.handle) == height;
  for (unsigned row = 0; row < height; ++row) {
    if (!in.read(Kestrix_GetScanLine(dib, static_cast<int>(height - 1 - row)), pitch)) return false;
  }
  return true;
}

// The RLE escapes that move the cursor: end of line (0) and delta (2, with dx
// and dy bytes). False on a short read.
bool moveCursor(Stream &in, BYTE escape, int64_t &x, int64_t &y) {
  if (escape == 0) {
    x = 0;
    ++y;
    return true;
  }
  BYTE delta[2];
  if (!in.read(delta, 2)) return false;
  x += delta[0];
  y += delta[1];
  return true;
}

// RLE8: runs and absolute runs are clipped at the row end. Answers false when
// the stream ends before an end-of-bitmap code or a run above the last row.
bool decodeRLE8(Stream &in, KXBITMAP *dib) {
  const int64_t width = Kestrix_GetWidth(dib), height = Kestrix_GetHeight(dib);
  int64_t x = 0, y = 0;
  BYTE literal[256];
  for (;;) {
    BYTE n, e;
    if (!in.readByte(n)) return false;
    if (n > 0) {
      if (y >= height) return true;
      BYTE colour;
      if (!in.readByte(colour)) return false;
      int64_t count = std::min<int64_t>(n, width - x);
      if (count > 0) {
        std::memset(Kestrix_GetScanLine(dib, static_cast<int>(y)) + x, colour, size_t(count));
        x += count;
      }
      continue;
    }
    if (!in.readByte(e)) return false;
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
        if (!in.read(literal, e + (e & 1u))) return false;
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
bool decodeRLE4(Stream &in, KXBITMAP *dib) {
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
    if (!in.readByte(n)) return false;
    if (n > 0) {
      BYTE c;
      if (!in.readByte(c)) return false;
      int64_t k = std::min<int64_t>(n, total - p);
      for (int64_t i = 0; i < k; ++i) put(p + i, (i & 1) ? (c & 0x0F) : (c >> 4));
      p += k;
      x += k;
      continue;
    }
    if (!in.readByte(e)) return false;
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
        if (!in.read(literal, bytes + (bytes & 1u))) return false;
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

// Pixels of a palettised Windows or OS/2 v2 file after the palette.
void readIndexedPixels(Stream &in, KXBITMAP *dib, const InfoHeader &h, bool reportShortRows) {
  switch (h.compression) {
    case BI_RGB:
      if (!readRawRows(in, dib, h.height < 0) && reportShortRows) fail(kMsgBadData);
      return;
    // The decoders write whole bytes per pixel or nibbles: each needs its own depth.
    case BI_RLE8:
      if (h.bitCount != 8) fail(kMsgCompression);
      if (!decodeRLE8(in, dib)) fail(kMsgBadRLE8);
      return;
    case BI_RLE4:
      if (h.bitCount != 4) fail(kMsgCompression);
      if (!decodeRLE4(in, dib)) fail(kMsgBadRLE4);
      return;
    default:
      fail(kMsgCompression);
  }
}

void setResolution(KXBITMAP *dib, const InfoHeader &h) {
  Kestrix_SetDotsPerMeterX(dib, static_cast<unsigned>(h.xPelsPerMeter));
  Kestrix_SetDotsPerMeterY(dib, static_cast<unsigned>(h.yPelsPerMeter));
}

void markAlpha(KXBITMAP *dib) {
  if (Kestrix_GetWidth(dib) == 0) return;  // no pixels to classify, however many rows
  if (Kestrix_GetColorType(dib) == KXC_RGBALPHA) Kestrix_SetTransparent(dib, TRUE);
}

// Windows headers of 40 bytes and later versions; only the first 40 bytes are read.
// Offsets below count from the start of the file header.
BitmapPtr loadWindows(Stream &in, int64_t start, const FileHeader &fh, int flags) {
  BYTE raw[kInfoHeaderSize];
  if (!in.read(raw, sizeof raw)) fail(kMsgTruncatedHeader);
  InfoHeader h = parseInfoHeader(raw);
  checkBitCount(h.bitCount);
  const bool topDown = h.height < 0;
  const int64_t headerEnd = kFileHeaderSize + int64_t(h.size);

  if (h.bitCount <= 8) {
    unsigned colours = paletteColours(h);
    BitmapPtr dib = allocate(h, flags, 0, 0, 0);
    setResolution(dib.get(), h);
    if (h.size != kInfoHeaderSize && !in.seekTo(start + headerEnd)) fail(kMsgTruncatedHeader);
    readPalette(in, dib.get(), colours, 4);
    if (flags & LOAD_NOPIXELS) return dib;
    if (fh.offBits > headerEnd + 4 * int64_t(colours) && !in.seekTo(start + fh.offBits)) {
      fail(kMsgBadData);
    }
    readIndexedPixels(in, dib.get(), h, true);
    return dib;
  }

  if (h.compression != BI_RGB && h.compression != BI_BITFIELDS) fail(kMsgCompression);
  unsigned masks[3];
  defaultMasks(h.bitCount, masks);
  int64_t dataStart = headerEnd;
  if (h.compression == BI_BITFIELDS) {
    // Right after the 40 bytes: behind a 40-byte header, inside the later ones.
    readMasks(in, masks);
    if (h.size == kInfoHeaderSize) dataStart += kMaskBytes;
  }
  BitmapPtr dib = allocate(h, flags, masks[0], masks[1], masks[2]);
  setResolution(dib.get(), h);
  if (flags & LOAD_NOPIXELS) return dib;
  // Data that cannot be reached or is short leaves zero rows.
  bool positioned = true;
  if (fh.offBits > dataStart) {
    positioned = in.seekTo(start + fh.offBits);
  } else if (h.size != kInfoHeaderSize) {
    positioned = in.seekTo(start + dataStart);
  }
  if (positioned) readRawRows(in, dib.get(), topDown);
  if (h.bitCount != 16) markAlpha(dib.get());
  return dib;
}

// OS/2 v2: 64-byte header of which the first 40 bytes are read; palette entries
// of 3 or 4 bytes, told apart by the room between header and pixel data.
BitmapPtr loadOS2v2(Stream &in, int64_t start, const FileHeader &fh, int flags) {
  BYTE raw[kInfoHeaderSize];
  if (!in.read(raw, sizeof raw)) fail(kMsgTruncatedHeader);
  InfoHeader h = parseInfoHeader(raw);
  checkBitCount(h.bitCount);
  const int64_t headerEnd = kFileHeaderSize + kOS2v2HeaderSize;

  if (h.bitCount <= 8) {
    unsigned colours = paletteColours(h);
    BitmapPtr dib = allocate(h, flags, 0, 0, 0);
    setResolution(dib.get(), h);
    int64_t entrySize = (int64_t(fh.offBits) - headerEnd) / colours;
    if (entrySize == 3 || entrySize == 4) {
      if (!in.seekTo(start + headerEnd)) fail(kMsgTruncatedHeader);
      readPalette(in, dib.get(), colours, static_cast<unsigned>(entrySize));
    }
    if (flags & LOAD_NOPIXELS) return dib;
    // Short or unreachable data is no error in OS/2 files: rows stay zero.
    if (fh.offBits > 54 + 3 * int64_t(colours) && !in.seekTo(start + fh.offBits)) return dib;
    readIndexedPixels(in, dib.get(), h, false);
    return dib;
  }

  // Compression 3 means Huffman 1D here, 4 RLE24: neither is decoded.
  if (h.compression != BI_RGB) fail(kMsgCompression);
  BitmapPtr dib = allocateWithDefaultMasks(h, flags);
  setResolution(dib.get(), h);
  if (flags & LOAD_NOPIXELS) return dib;
  int64_t dataPos = fh.offBits > 54 + 3 * int64_t(h.clrUsed) ? fh.offBits : headerEnd;
  if (in.seekTo(start + dataPos)) readRawRows(in, dib.get(), h.height < 0);
  if (h.bitCount != 16) markAlpha(dib.get());
  return dib;
}

// OS/2 v1: 12-byte core header, unsigned dimensions, always bottom-up, 3-byte
// palette entries, no compression.
BitmapPtr loadOS2v1(Stream &in, int64_t start, const FileHeader &fh, int flags) {
  BYTE raw[kOS2v1HeaderSize];
  if (!in.read(raw, sizeof raw)) fail(kMsgTruncatedHeader);
  InfoHeader h{};
  h.size = le32(raw);
  h.width = le16(raw + 4);
  h.height = le16(raw + 6);
  h.bitCount = le16(raw + 10);
  checkBitCount(h.bitCount);

  BitmapPtr dib = allocateWithDefaultMasks(h, flags);
  Kestrix_SetDotsPerMeterX(dib.get(), 2835);  // 72 dpi: the core header has no resolution
  Kestrix_SetDotsPerMeterY(dib.get(), 2835);
  if (h.bitCount <= 8) readPalette(in, dib.get(), 1u << h.bitCount, 3);
  if (flags & LOAD_NOPIXELS) return dib;
  if (h.bitCount > 8 || in.seekTo(start + fh.offBits)) readRawRows(in, dib.get(), false);
  if (h.bitCount > 16) markAlpha(dib.get());
  return dib;
}

BitmapPtr decodeImage(Stream &in, int flags) {
  const int64_t start = in.io.tell(in.handle);
  BYTE raw[kFileHeaderSize] = {};
  bool complete = in.read(raw, sizeof raw);
  FileHeader fh{le16(raw), le32(raw + 10)};
  if (fh.type != BFT_BM && fh.type != BFT_BA) fail("Invalid magic number");
  BYTE sizeBytes[4];
  if (!complete || !in.read(sizeBytes, 4)) fail(kMsgTruncatedHeader);
  DWORD headerSize = le32(sizeBytes);
  in.io.seek(in.handle, -4, SEEK_CUR);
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

bool encodeImage(Stream &out, KXBITMAP *dib, int flags) {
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
  BYTE fileHeader[kFileHeaderSize] = {};
  put16(fileHeader, BFT_BM);
  put32(fileHeader + 2, static_cast<DWORD>(fileSize));
  put32(fileHeader + 10, static_cast<DWORD>(offBits));
  if (!out.write(fileHeader, sizeof fileHeader)) return false;

  const BITMAPINFOHEADER *bih = Kestrix_GetInfoHeader(dib);
  BYTE info[kInfoHeaderSize] = {};
  put32(info, kInfoHeaderSize);
  put32(info + 4, width);
  put32(info + 8, height);
  put16(info + 12, 1);
  put16(info + 14, bpp);
  put32(info + 16, bpp == 16 ? BI_BITFIELDS : rle8 ? BI_RLE8 : BI_RGB);
  // A compressed bitmap must state its data size; uncompressed ones keep theirs.
  put32(info + 20, rle8 ? static_cast<DWORD>(dataSize) : bih->biSizeImage);
  put32(info + 24, static_cast<DWORD>(bih->biXPelsPerMeter));
  put32(info + 28, static_cast<DWORD>(bih->biYPelsPerMeter));
  put32(info + 32, bih->biClrUsed);
  put32(info + 36, bih->biClrImportant);
  if (!out.write(info, sizeof info)) return false;

  if (bpp == 16) {
    // Pixels are stored as they are: 5-6-5 when the bitmap says so, else 5-5-5,
    // and the masks written must say which.
    const bool is565 = hasMasks565(dib);
    BYTE masks[kMaskBytes];
    put32(masks, is565 ? KX16BIT_565_RED_MASK : KX16BIT_555_RED_MASK);
    put32(masks + 4, is565 ? KX16BIT_565_GREEN_MASK : KX16BIT_555_GREEN_MASK);
    put32(masks + 8, KX16BIT_555_BLUE_MASK);
    if (!out.write(masks, sizeof masks)) return false;
  }

  if (colours) {
    if (!out.write(Kestrix_GetPalette(dib), size_t(colours) * sizeof(RGBQUAD))) return false;
  }

  if (!rle8) {
    return height == 0 || pitch == 0 ||
           out.io.write(Kestrix_GetBits(dib), pitch, height, out.handle) == height;
  }
  return out.write(rleData.data(), rleData.size());
}

// ---- Slots -----------------------------------------------------------------

KXBITMAP *Load(KestrixIO *io, void *handle, int, int flags, void *) {
  if (!io || !handle) return nullptr;
  return reportingFailures(s_formatId, static_cast<KXBITMAP *>(nullptr), KX_MSG_DIB_ALLOCATION, [&] {
    Stream in{*io, handle};
    return decodeImage(in, flags).release();
  });
}

BOOL Save(KestrixIO *io, KXBITMAP *dib, void *handle, int, int flags, void *) {
  if (!io || !dib || !handle) return FALSE;
  try {
    Stream out{*io, handle};
    return encodeImage(out, dib, flags) ? TRUE : FALSE;
  } catch (const std::exception &) {
    return FALSE;  // saving reports nothing: only the encoder's buffer can throw
  }
}

BOOL Validate(KestrixIO *io, void *handle) {
  BYTE magic[2] = {};
  io->read(magic, 1, 2, handle);
  WORD type = le16(magic);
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
