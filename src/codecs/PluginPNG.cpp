// PNG (ISO/IEC 15948, W3C PNG recommendation) over libpng.
// Reads every colour type and depth into standard or 16-bit bitmaps with
// palette, tRNS, bKGD, pHYs, gAMA, iCCP and text; writes 1/4/8/24/32-bit
// standard bitmaps and UINT16/RGB16/RGBA16, refusing every other layout.
#include "Kestrix.h"
#include "codecs/CodecGuard.h"
#include "core/Bitmap.h"
#include "core/Limits.h"
#include "metadata/MetadataStore.h"
#include "codecs/CodecIdentity.h"
#include "codecs/Codecs.h"
#include "io/CodecIO.h"
#include "metadata/Exif.h"

// Without the library the codec keeps its identity and no load or save.
#if KX_HAVE_PNG
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

int s_formatId = -1;

const BYTE kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
const char kXmpKeyword[] = "XML:com.adobe.xmp";
const char kReadError[] = "Read error: invalid or corrupted PNG file";
const char kWriteError[] = "Write error: the stream refused PNG data";
const char kUnsupported[] = "Unsupported format";

// Deflate never expands data more than about 1032 times; a stream that is
// shorter than the image data it declares divided by this cannot hold it.
const uint64_t kMaxInflateRatio = 1100;
// Largest single allocation libpng may make while reading. Chunk lengths come
// from the file and libpng allocates a text chunk's declared size before it
// finds the data missing; rows and profiles stay far below this.
const png_alloc_size_t kMaxLibpngAllocation = 64u << 20;

const double kScreenGamma = 2.2;

// ---- libpng bridge ---------------------------------------------------------------

// The largest block libpng may allocate on a file's word: the cap above, or
// the decode memory limit when that is lower.
png_alloc_size_t libpngAllocationMax() {
  const uint64_t memory = decodeLimit(KXLIMIT_MEMORY);
  return memory != 0 && memory < kMaxLibpngAllocation ? png_alloc_size_t(memory)
                                                      : kMaxLibpngAllocation;
}

png_voidp cappedMalloc(png_structp, png_alloc_size_t size) {
  return size > libpngAllocationMax() ? nullptr : std::malloc(size);
}

// libpng refuses wider or taller frames in IHDR: no side can exceed the pixel
// limit. A header-only load is not limited.
void setLibpngLimits(png_structp png, bool headerOnly) {
  const uint64_t pixels = headerOnly ? 0 : decodeLimit(KXLIMIT_PIXELS);
  const png_uint_32 side =
      png_uint_32(pixels == 0 ? PNG_UINT_31_MAX : std::min<uint64_t>(pixels, PNG_UINT_31_MAX));
  png_set_user_limits(png, side, side);
  // libpng's own chunk cap stays, lowered to the memory limit when that is lower.
  const png_alloc_size_t chunkMax = png_get_chunk_malloc_max(png);
  png_set_chunk_malloc_max(png, chunkMax ? std::min(chunkMax, libpngAllocationMax())
                                         : libpngAllocationMax());
}

void plainFree(png_structp, png_voidp p) { std::free(p); }
// libpng reports errors by longjmp. Every frame that calls setjmp below is a
// plain function over this POD record: no C++ object lives across the jump.

struct PngCall {
  png_structp png;
  png_infop info;
  KestrixIO *io;
  void *handle;
  char message[256];
  char warning[256];     // the first warning since it was last cleared
  char iccWarning[256];  // the first one about a read iCCP chunk
  png_byte lastRead[8];  // the last chunk header read: the first IDAT's, after the header phase
};

void recordError(png_structp png, png_const_charp text) {
  auto *call = static_cast<PngCall *>(png_get_error_ptr(png));
  if (call && call->message[0] == 0) {
    std::snprintf(call->message, sizeof call->message, "%s", text ? text : "libpng error");
  }
  png_longjmp(png, 1);
}

// Warnings are kept, not reported: a caller decides which ones matter.
void recordWarning(png_structp png, png_const_charp text) {
  auto *call = static_cast<PngCall *>(png_get_error_ptr(png));
  if (!call) return;
  if (!text) text = "libpng warning";
  if (call->warning[0] == 0) std::snprintf(call->warning, sizeof call->warning, "%s", text);
  if (call->iccWarning[0] == 0 && std::strncmp(text, "iCCP", 4) == 0) {
    std::snprintf(call->iccWarning, sizeof call->iccWarning, "%s", text);
  }
}

void readBytes(png_structp png, png_bytep data, png_size_t length) {
  auto *call = static_cast<PngCall *>(png_get_io_ptr(png));
  if (length == 0) return;
  if (length > UINT32_MAX ||
      call->io->read(data, static_cast<unsigned>(length), 1, call->handle) != 1) {
    png_error(png, kReadError);
  }
  if (length == 8) std::memcpy(call->lastRead, data, 8);
}

void writeBytes(png_structp png, png_bytep data, png_size_t length) {
  auto *call = static_cast<PngCall *>(png_get_io_ptr(png));
  if (length == 0) return;
  if (length > UINT32_MAX ||
      call->io->write(data, static_cast<unsigned>(length), 1, call->handle) != 1) {
    png_error(png, kWriteError);
  }
}

void flushNothing(png_structp) {}

// Owns libpng's read or write structures for the C++ frames.
struct ReadStructs {
  PngCall call{};
  ~ReadStructs() {
    if (call.png) png_destroy_read_struct(&call.png, call.info ? &call.info : nullptr, nullptr);
  }
};

struct WriteStructs {
  PngCall call{};
  ~WriteStructs() {
    if (call.png) png_destroy_write_struct(&call.png, call.info ? &call.info : nullptr);
  }
};

// Everything the header phase learns, copied out of libpng before the
// transforms change the info structure.
struct HeaderFacts {
  png_uint_32 width, height;
  int fileBitDepth, fileColorType;  // as in IHDR
  int bitDepth, colorType, interlace, channels;
  KESTRIX_TYPE type;
  int pixelDepth;  // bits per pixel after the transforms
  bool hasTrns;
  png_color_16 trnsColor;
  png_byte trnsAlpha[256];
  int trnsCount;
  bool hasBkgd;
  png_color_16 bkgd;
  size_t rowBytes;
  bool hasGamma;
  double gamma;          // of the gAMA chunk
  bool correctPalette;   // gamma is applied and libpng leaves PLTE as it is
  bool correctRamp;      // gamma goes into the grey ramp, not the samples
};

// libpng leaves the samples alone when file and screen gamma nearly cancel
// (their product within 5% of 1), and so does the palette correction.
bool gammaMatters(double fileGamma) { return std::fabs(fileGamma * kScreenGamma - 1.0) >= 0.05; }

// An 8-bit sample of file gamma g shown on the screen gamma, rounded as
// libpng's 8-bit gamma table rounds.
BYTE gammaCorrect(BYTE value, double fileGamma) {
  return static_cast<BYTE>(
      std::floor(255.0 * std::pow(value / 255.0, 1.0 / (fileGamma * kScreenGamma)) + 0.5));
}

// libpng measures tEXt values with strlen; the raw chunk keeps every byte of its length.
void keepPlainTextRaw(png_structp png) {
  static const png_byte kText[] = {'t', 'E', 'X', 't', 0};
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kText, 1);
}

// Reads the chunks before the image data and installs the transforms.
bool readHeaderPlain(PngCall *call, int flags, HeaderFacts *h) {
  if (setjmp(png_jmpbuf(call->png))) return false;
  png_structp png = call->png;
  png_infop info = call->info;
  png_set_read_fn(png, call, readBytes);
  png_set_sig_bytes(png, 8);
  keepPlainTextRaw(png);
  png_read_info(png, info);

  png_get_IHDR(png, info, &h->width, &h->height, &h->bitDepth, &h->colorType, &h->interlace,
               nullptr, nullptr);
  h->fileBitDepth = h->bitDepth;
  h->fileColorType = h->colorType;
  h->channels = png_get_channels(png, info);
  h->pixelDepth = h->channels * h->bitDepth;

  png_bytep alpha = nullptr;
  png_color_16p trnsColor = nullptr;
  int count = 0;
  h->hasTrns = png_get_tRNS(png, info, &alpha, &count, &trnsColor) != 0;
  if (h->hasTrns) {
    if (trnsColor) h->trnsColor = *trnsColor;
    h->trnsCount = std::min(std::max(count, 0), 256);
    if (alpha) std::memcpy(h->trnsAlpha, alpha, static_cast<size_t>(h->trnsCount));
    else h->trnsCount = 0;
  }
  png_color_16p bkgd = nullptr;
  h->hasBkgd = png_get_bKGD(png, info, &bkgd) != 0 && bkgd;
  if (h->hasBkgd) h->bkgd = *bkgd;

  h->type = KXT_BITMAP;
  if (h->bitDepth == 16) {
    if (h->pixelDepth == 16 && h->colorType == PNG_COLOR_TYPE_GRAY) h->type = KXT_UINT16;
    else if (h->pixelDepth == 48 && h->colorType == PNG_COLOR_TYPE_RGB) h->type = KXT_RGB16;
    else if (h->pixelDepth == 64 && h->colorType == PNG_COLOR_TYPE_RGB_ALPHA) h->type = KXT_RGBA16;
    if (h->type != KXT_BITMAP) {
      png_set_swap(png);
    } else {
      png_set_strip_16(png);
      h->bitDepth = 8;
      h->pixelDepth = h->channels * 8;
    }
  }
  switch (h->colorType) {
    case PNG_COLOR_TYPE_GRAY:
      if (h->pixelDepth == 2) {
        png_set_expand_gray_1_2_4_to_8(png);
        h->pixelDepth = 8;
      }
      break;
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_RGB_ALPHA:
      if (h->type == KXT_BITMAP) png_set_bgr(png);
      break;
    case PNG_COLOR_TYPE_PALETTE:
      if (h->pixelDepth == 2) {
        png_set_packing(png);
        h->pixelDepth = 8;
      }
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      png_set_gray_to_rgb(png);
      png_set_bgr(png);
      h->pixelDepth = 32;
      break;
    default:
      png_error(png, kUnsupported);
  }

  double gamma = 0;
  h->hasGamma = png_get_valid(png, info, PNG_INFO_gAMA) && png_get_gAMA(png, info, &gamma);
  h->gamma = gamma;
  if (h->hasGamma && !(flags & PNG_LOAD_IGNORE_GAMMA) && h->fileColorType == PNG_COLOR_TYPE_GRAY &&
      h->fileBitDepth <= 8 && h->hasTrns) {
    // Corrected samples would merge levels and move the transparent key off
    // its pixels; grey of 8 bits or less has a palette to carry the gamma.
    h->correctRamp = gamma > 0 && gammaMatters(gamma);
  } else if (h->hasGamma && !(flags & PNG_LOAD_IGNORE_GAMMA)) {
    png_set_gamma(png, kScreenGamma, gamma);
    h->correctPalette = h->colorType == PNG_COLOR_TYPE_PALETTE && gamma > 0 && gammaMatters(gamma);
  }
  png_colorp plte = nullptr;
  int plteCount = 0;
  png_color before[256];
  if (h->correctPalette && png_get_PLTE(png, info, &plte, &plteCount) && plte) {
    plteCount = std::min(std::max(plteCount, 0), 256);
    std::memcpy(before, plte, sizeof(png_color) * size_t(plteCount));
  }

  // png_read_image walks the Adam7 passes itself once this is on.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // libpng 1.6 corrects the PLTE entries for some layouts (interlaced ones)
  // and not for others; where it left them, they are corrected like RGB
  // samples. Only 0 and 255 are their own corrections, so equality says it.
  if (h->correctPalette && plte && png_get_PLTE(png, info, &plte, &plteCount) && plte) {
    h->correctPalette = std::memcmp(before, plte, sizeof(png_color) * size_t(std::min(plteCount, 256))) == 0;
  }
  h->colorType = png_get_color_type(png, info);
  h->rowBytes = png_get_rowbytes(png, info);
  return true;
}

bool readImagePlain(PngCall *call, png_bytepp rows) {
  if (setjmp(png_jmpbuf(call->png))) return false;
  png_set_benign_errors(call->png, 1);
  png_read_image(call->png, rows);
  png_read_end(call->png, call->info);
  return true;
}

// Rejects a stream that cannot hold the image data its header declares,
// before allocating for it. Streams that cannot tell their end pass.
void checkPlausibleSize(KestrixIO &io, void *handle, const HeaderFacts &h) {
  if (!io.tell || !io.seek) return;
  long here = io.tell(handle);
  if (here < 0 || io.seek(handle, 0, SEEK_END) != 0) return;
  long end = io.tell(handle);
  io.seek(handle, here, SEEK_SET);
  if (end < here) return;
  uint64_t raw = (uint64_t(h.height) * (uint64_t(h.width) * unsigned(h.pixelDepth) + 7) / 8);
  if (raw / kMaxInflateRatio > uint64_t(end - here) + 1024) {
    throw std::runtime_error("Image data too short for the declared size of " +
                             std::to_string(h.width) + "x" + std::to_string(h.height));
  }
}

// A bKGD or tRNS grey sample of the file's bit depth as an 8-bit value.
BYTE greyTo8(unsigned value, int bitDepth) {
  if (bitDepth >= 16) return static_cast<BYTE>(value >> 8);
  unsigned max = (1u << bitDepth) - 1;
  return static_cast<BYTE>(std::min(value, max) * 255 / max);
}

BYTE sampleTo8(unsigned value, int bitDepth) {
  return bitDepth == 16 ? static_cast<BYTE>(value >> 8) : static_cast<BYTE>(value);
}

// Rows libpng writes whole (no Adam7 passes combined into them, whole bytes
// per pixel) are not zeroed first; only their padding is.
KXBITMAP *allocateFor(const HeaderFacts &h, bool headerOnly) {
  const int w = static_cast<int>(h.width), hh = static_cast<int>(h.height);
  const bool zero = h.interlace != PNG_INTERLACE_NONE || h.pixelDepth < 8;
  auto make = [&](int bpp, unsigned r, unsigned g, unsigned b) {
    return allocateBitmap(headerOnly, h.type, w, hh, bpp, r, g, b, zero);
  };
  KXBITMAP *dib = nullptr;
  switch (h.colorType) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
      dib = make(h.pixelDepth, 0, 0, 0);
      break;
    case PNG_COLOR_TYPE_RGB:
      dib = h.type != KXT_BITMAP ? make(48, 0, 0, 0) : make(24, 0xFF0000, 0x00FF00, 0x0000FF);
      break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      dib = h.type != KXT_BITMAP ? make(64, 0, 0, 0) : make(32, 0xFF0000, 0x00FF00, 0x0000FF);
      break;
    default:
      throw std::runtime_error(kUnsupported);
  }
  if (dib && !zero && !headerOnly) {
    const size_t pitch = Kestrix_GetPitch(dib);
    if (h.rowBytes < pitch) {
      for (int y = 0; y < hh; ++y) std::memset(Kestrix_GetScanLine(dib, y) + h.rowBytes, 0, pitch - h.rowBytes);
    }
  }
  return dib;
}

void fillPaletteAndTransparency(KXBITMAP *dib, const ReadStructs &s, const HeaderFacts &h) {
  const int fileBitDepth = h.fileBitDepth;
  RGBQUAD *pal = Kestrix_GetPalette(dib);
  unsigned palSize = Kestrix_GetColorsUsed(dib);
  if (h.colorType == PNG_COLOR_TYPE_GRAY && pal) {
    for (unsigned j = 0; j < palSize; ++j) {
      BYTE v = static_cast<BYTE>(255 * j / (palSize - 1));
      if (h.correctRamp) v = gammaCorrect(v, h.gamma);
      pal[j].rgbRed = pal[j].rgbGreen = pal[j].rgbBlue = v;
    }
    if (h.hasTrns && fileBitDepth < 16) {
      // 2-bit grey was expanded to 8 bits, so its key is scaled the same way.
      unsigned key = h.trnsColor.gray;
      if (fileBitDepth == 2) key = key <= 3 ? key * 85 : palSize;
      if (key < palSize) {
        BYTE table[256];
        std::memset(table, 0xFF, sizeof table);
        table[key] = 0;
        Kestrix_SetTransparencyTable(dib, table, static_cast<int>(palSize));
      }
    }
  } else if (h.colorType == PNG_COLOR_TYPE_PALETTE && pal) {
    png_colorp plte = nullptr;
    int count = 0;
    if (png_get_PLTE(s.call.png, s.call.info, &plte, &count) && plte) {
      unsigned n = std::min(static_cast<unsigned>(std::max(count, 0)), palSize);
      for (unsigned j = 0; j < n; ++j) {
        pal[j].rgbRed = plte[j].red;
        pal[j].rgbGreen = plte[j].green;
        pal[j].rgbBlue = plte[j].blue;
        if (h.correctPalette) {
          pal[j].rgbRed = gammaCorrect(pal[j].rgbRed, h.gamma);
          pal[j].rgbGreen = gammaCorrect(pal[j].rgbGreen, h.gamma);
          pal[j].rgbBlue = gammaCorrect(pal[j].rgbBlue, h.gamma);
        }
      }
    }
    if (h.hasTrns && h.trnsCount > 0) {
      BYTE table[256];
      std::memcpy(table, h.trnsAlpha, static_cast<size_t>(h.trnsCount));
      Kestrix_SetTransparencyTable(dib, table, h.trnsCount);
    }
  }
}

void fillBackground(KXBITMAP *dib, const HeaderFacts &h) {
  if (!h.hasBkgd) return;
  const int fileBitDepth = h.fileBitDepth, fileColorType = h.fileColorType;
  RGBQUAD bg{};
  if (fileColorType == PNG_COLOR_TYPE_PALETTE) {
    // libpng resolves the index through PLTE into 8-bit colour values.
    bg.rgbRed = static_cast<BYTE>(h.bkgd.red);
    bg.rgbGreen = static_cast<BYTE>(h.bkgd.green);
    bg.rgbBlue = static_cast<BYTE>(h.bkgd.blue);
  } else if (!(fileColorType & PNG_COLOR_MASK_COLOR)) {
    bg.rgbRed = bg.rgbGreen = bg.rgbBlue = greyTo8(h.bkgd.gray, fileBitDepth);
  } else {
    bg.rgbRed = sampleTo8(h.bkgd.red, fileBitDepth);
    bg.rgbGreen = sampleTo8(h.bkgd.green, fileBitDepth);
    bg.rgbBlue = sampleTo8(h.bkgd.blue, fileBitDepth);
  }
  Kestrix_SetBackgroundColor(dib, &bg);
}

void setAsciiTag(KXBITMAP *dib, KESTRIX_MDMODEL model, const char *key, const char *text,
                 size_t length) {
  std::string value(text, length);
  DWORD n = static_cast<DWORD>(length);
  storeMetadataTagOrThrow(dib, model, key, 0, KXDT_ASCII, n, n, value.c_str());
}

void storeText(KXBITMAP *dib, const char *key, const char *text, size_t length) {
  if (std::strcmp(key, kXmpKeyword) == 0) {
    setAsciiTag(dib, KXMD_XMP, "XMLPacket", text, length);
  } else {
    setAsciiTag(dib, KXMD_COMMENTS, key, text, length);
  }
}

// zTXt and iTXt as libpng decoded them; tEXt from its raw chunk (keyword, NUL, Latin-1
// text to the chunk's end), so that a value keeps every byte it holds.
void copyText(KXBITMAP *dib, png_structp png, png_infop info) {
  png_textp text = nullptr;
  int count = png_get_text(png, info, &text, nullptr);
  for (int i = 0; i < count && text; ++i) {
    const png_text &t = text[i];
    if (!t.key || !t.text) continue;
    storeText(dib, t.key, t.text, std::max(t.text_length, t.itxt_length));
  }
  png_unknown_chunkp chunks = nullptr;
  const int unknown = png_get_unknown_chunks(png, info, &chunks);
  for (int i = 0; i < unknown && chunks; ++i) {
    const png_unknown_chunk &c = chunks[i];
    if (std::memcmp(c.name, "tEXt", 4) != 0 || !c.data) continue;
    const void *nul = std::memchr(c.data, 0, std::min<size_t>(c.size, 80));
    const size_t keyLength = nul ? size_t(static_cast<const png_byte *>(nul) - c.data) : 0;
    if (keyLength == 0) continue;  // no keyword of 1 to 79 bytes: not a text chunk
    const std::string key(reinterpret_cast<const char *>(c.data), keyLength);
    storeText(dib, key.c_str(), reinterpret_cast<const char *>(c.data) + keyLength + 1,
              c.size - keyLength - 1);
  }
}

// eXIf holds the TIFF data of an Exif block: stored as the "ExifRaw" block a JPEG carries
// and read into the Exif models.
void copyExif(KXBITMAP *dib, png_structp png, png_infop info) {
  png_bytep exif = nullptr;
  png_uint_32 length = 0;
  if (!png_get_eXIf_1(png, info, &length, &exif) || !exif || length == 0) return;
  std::vector<BYTE> block = {'E', 'x', 'i', 'f', 0, 0};
  block.insert(block.end(), exif, exif + length);
  readExifBlock(dib, block.data(), block.size());
  const DWORD n = static_cast<DWORD>(block.size());
  storeMetadataTagOrThrow(dib, KXMD_EXIF_RAW, "ExifRaw", 0, KXDT_BYTE, n, n, block.data());
}

// The text and Exif chunks after the image data, for a header-only load: the chunk walk
// steps over every IDAT by its length (nothing is inflated), and the chunks it keeps are
// parsed by libpng in a small stream of their own, after a 1x1 header and before an
// empty IDAT at which the parse stops.
struct ChunkStream {
  std::vector<BYTE> bytes;
  size_t at = 0;
};

void readChunkStream(png_structp png, png_bytep data, png_size_t length) {
  auto *in = static_cast<ChunkStream *>(png_get_io_ptr(png));
  if (length > in->bytes.size() - in->at) png_error(png, kReadError);
  std::memcpy(data, in->bytes.data() + in->at, length);
  in->at += length;
}

bool readTrailingChunksPlain(PngCall *call, ChunkStream *in) {
  if (setjmp(png_jmpbuf(call->png))) return false;
  png_set_read_fn(call->png, in, readChunkStream);
  png_set_benign_errors(call->png, 1);
  keepPlainTextRaw(call->png);
  png_read_info(call->png, call->info);
  return true;
}

void appendChunk(std::vector<BYTE> &out, const char *type, const BYTE *data, uint32_t length) {
  BYTE head[8];
  kxio::putBE32(head, length);
  std::memcpy(head + 4, type, 4);
  out.insert(out.end(), head, head + 8);
  if (length) out.insert(out.end(), data, data + length);
  uLong crc = crc32(0L, head + 4, 4);
  if (length) crc = crc32(crc, data, length);
  BYTE tail[4];
  kxio::putBE32(tail, static_cast<uint32_t>(crc));
  out.insert(out.end(), tail, tail + 4);
}

void readTrailingChunks(KXBITMAP *dib, const PngCall &call) {
  if (std::memcmp(call.lastRead + 4, "IDAT", 4) != 0) return;
  kxio::Reader in(*call.io, call.handle);
  ChunkStream kept;
  kept.bytes.assign(kSignature, kSignature + 8);
  const BYTE ihdr[13] = {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0};  // 1x1, 8-bit grey
  appendChunk(kept.bytes, "IHDR", ihdr, sizeof ihdr);
  const size_t header = kept.bytes.size();
  // libpng has read the first IDAT's header: its data and CRC come next.
  uint64_t skip = uint64_t(kxio::getBE32(call.lastRead)) + 4;
  try {
    for (;;) {
      in.skip(skip, "PNG chunk");
      BYTE head[8];
      if (in.readSome(head, 8) != 8) break;
      const uint32_t length = kxio::getBE32(head);
      if (std::memcmp(head + 4, "IEND", 4) == 0) break;
      const bool wanted = std::memcmp(head + 4, "tEXt", 4) == 0 ||
                          std::memcmp(head + 4, "zTXt", 4) == 0 ||
                          std::memcmp(head + 4, "iTXt", 4) == 0 ||
                          std::memcmp(head + 4, "eXIf", 4) == 0;
      skip = uint64_t(length) + 4;
      if (!wanted) continue;
      // libpng would refuse a larger chunk; a stream too short for it is cut.
      if (length > kMaxLibpngAllocation) break;
      const int64_t left = in.remaining();
      if (left >= 0 && uint64_t(left) < skip) break;
      const size_t at = kept.bytes.size();
      kept.bytes.resize(at + 8 + skip);
      std::memcpy(kept.bytes.data() + at, head, 8);
      in.read(kept.bytes.data() + at + 8, skip, "PNG chunk");
      skip = 0;
    }
  } catch (const std::exception &) {
    // A cut or unreadable tail costs the chunks after the cut, as a full load would
    // lose them too; the header stands.
  }
  if (kept.bytes.size() == header) return;
  appendChunk(kept.bytes, "IDAT", nullptr, 0);
  ReadStructs tail;
  tail.call.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &tail.call, recordError,
                                           recordWarning, nullptr, cappedMalloc, plainFree);
  if (!tail.call.png) throw std::bad_alloc();
  tail.call.info = png_create_info_struct(tail.call.png);
  if (!tail.call.info) throw std::bad_alloc();
  png_set_sig_bytes(tail.call.png, 0);
  if (!readTrailingChunksPlain(&tail.call, &kept)) return;
  copyText(dib, tail.call.png, tail.call.info);
  copyExif(dib, tail.call.png, tail.call.info);
}

// A pixel index past the PLTE entries names no colour (libpng, with benign
// errors allowed, passes it through): such a file is refused.
void checkPaletteIndices(const ReadStructs &s, const HeaderFacts &h, KXBITMAP *dib) {
  if (h.fileColorType != PNG_COLOR_TYPE_PALETTE) return;
  png_colorp plte = nullptr;
  int count = 0;
  if (!png_get_PLTE(s.call.png, s.call.info, &plte, &count)) count = 0;
  const unsigned bits = static_cast<unsigned>(h.pixelDepth), width = h.width;
  if (count >= (1 << bits)) return;
  unsigned largest = 0;
  for (png_uint_32 y = 0; y < h.height; ++y) {
    const BYTE *row = Kestrix_GetScanLine(dib, static_cast<int>(y));
    for (unsigned x = 0; x < width; ++x) {
      const unsigned shift = 8 - bits - (x * bits) % 8;
      largest = std::max(largest, unsigned(row[x * bits / 8] >> shift) & ((1u << bits) - 1));
    }
  }
  if (largest >= unsigned(count)) {
    throw std::runtime_error("Palette index " + std::to_string(largest) + " beyond the " +
                             std::to_string(count) + " PLTE entries");
  }
}

KXBITMAP *decodeImage(KestrixIO &io, void *handle, int flags) {
  ReadStructs s;
  s.call.io = &io;
  s.call.handle = handle;
  s.call.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &s.call, recordError,
                                        recordWarning, nullptr, cappedMalloc, plainFree);
  if (!s.call.png) throw std::bad_alloc();
  s.call.info = png_create_info_struct(s.call.png);
  if (!s.call.info) throw std::bad_alloc();

  const bool headerOnly = (flags & LOAD_NOPIXELS) != 0;
  setLibpngLimits(s.call.png, headerOnly);
  HeaderFacts h{};
  if (!readHeaderPlain(&s.call, flags, &h)) throw std::runtime_error(s.call.message);

  if (!headerOnly) {
    const uint64_t pitch = ((uint64_t(h.width) * unsigned(h.pixelDepth) + 31) / 32) * 4;
    checkDecodeLimits(h.width, h.height, pitch * h.height);
    checkPlausibleSize(io, handle, h);
  }
  BitmapPtr dib(allocateFor(h, headerOnly));
  if (!dib) throw std::runtime_error(KX_MSG_DIB_ALLOCATION);

  fillPaletteAndTransparency(dib.get(), s, h);
  fillBackground(dib.get(), h);

  png_uint_32 resX = 0, resY = 0;
  int unit = 0;
  if (png_get_pHYs(s.call.png, s.call.info, &resX, &resY, &unit) && unit == PNG_RESOLUTION_METER) {
    Kestrix_SetDotsPerMeterX(dib.get(), resX);
    Kestrix_SetDotsPerMeterY(dib.get(), resY);
  }

  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profileLength = 0;
  // libpng drops a profile that contradicts the image (an RGB profile on a
  // grey file) with a warning; the pixels are still good, so the load goes on
  // and says, once it has succeeded, that the profile was left out.
  std::string iccNote;
  if (png_get_iCCP(s.call.png, s.call.info, &name, &compression, &profile, &profileLength) &&
      profile && profileLength > 0) {
    if (!Kestrix_CreateICCProfile(dib.get(), profile, static_cast<long>(profileLength))) {
      throw std::runtime_error(KX_MSG_DIB_ALLOCATION);
    }
  } else if (s.call.iccWarning[0]) {
    iccNote = std::string("ICC profile not loaded: ") + s.call.iccWarning;
  }

  if (!headerOnly) {
    if (h.rowBytes > Kestrix_GetLine(dib.get())) {
      throw std::runtime_error("PNG row size does not match the bitmap");
    }
    std::vector<png_bytep> rows(h.height);
    for (png_uint_32 r = 0; r < h.height; ++r) {
      rows[r] = Kestrix_GetScanLine(dib.get(), static_cast<int>(h.height - 1 - r));
    }
    if (!readImagePlain(&s.call, rows.data())) throw std::runtime_error(s.call.message);
    checkPaletteIndices(s, h, dib.get());
    if (Kestrix_GetBPP(dib.get()) == 32 && Kestrix_GetImageType(dib.get()) == KXT_BITMAP) {
      Kestrix_SetTransparent(dib.get(), Kestrix_GetColorType(dib.get()) == KXC_RGBALPHA);
    }
  }
  copyText(dib.get(), s.call.png, s.call.info);
  copyExif(dib.get(), s.call.png, s.call.info);
  if (headerOnly) readTrailingChunks(dib.get(), s.call);
  if (!iccNote.empty()) Kestrix_OutputMessageProc(s_formatId, "%s", iccNote.c_str());
  return dib.release();
}

// ---- Encoder ------------------------------------------------------------------------

// What the write phase hands to libpng; the buffers belong to the C++ caller.
struct SaveJob {
  int width, height, bitDepth, colorType, interlace;
  bool invertMono, bgr, stripFiller, swap16;
  int level;          // -1: libpng's default
  bool filtered;      // 16 bits per pixel and more
  png_uint_32 resX, resY;
  png_color palette[256];
  int paletteCount;
  const BYTE *iccData;
  png_uint_32 iccSize;
  png_text *texts;
  int textCount;
  const BYTE *exif;  // TIFF data of the Exif block, for eXIf
  png_uint_32 exifLength;
  png_byte trnsAlpha[256];
  int trnsCount;
  bool hasTrnsGrey;
  png_color_16 trnsColor;
  bool hasBkgd;
  png_color_16 bkgd;
  KXBITMAP *dib;
};

bool writeImagePlain(PngCall *call, const SaveJob *job) {
  if (setjmp(png_jmpbuf(call->png))) return false;
  png_structp png = call->png;
  png_infop info = call->info;
  png_set_write_fn(png, call, writeBytes, flushNothing);
  // Faults in the ancillary data we hand over drop that chunk with a warning
  // instead of failing the save; the caller is told after the write.
  png_set_benign_errors(png, 1);
  if (job->resX && job->resY) png_set_pHYs(png, info, job->resX, job->resY, PNG_RESOLUTION_METER);
  if (job->level >= 0) png_set_compression_level(png, job->level);
  if (job->filtered) {
    png_set_compression_strategy(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE | PNG_FILTER_SUB | PNG_FILTER_PAETH);
  } else {
    png_set_compression_strategy(png, 0);
  }
  if (job->invertMono) png_set_invert_mono(png);
  png_set_IHDR(png, info, static_cast<png_uint_32>(job->width), static_cast<png_uint_32>(job->height),
               job->bitDepth, job->colorType, job->interlace, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  if (job->bgr) png_set_bgr(png);
  if (job->colorType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, job->palette, job->paletteCount);
  if (job->iccSize) {
    // libpng checks the profile (its header, its colour space against the
    // colour type); a profile it refuses is left out and the image written.
    call->warning[0] = 0;
    png_set_iCCP(png, info, "Embedded Profile", 0, job->iccData, job->iccSize);
    if (!png_get_valid(png, info, PNG_INFO_iCCP)) {
      std::snprintf(call->iccWarning, sizeof call->iccWarning, "%s",
                    call->warning[0] ? call->warning : "refused by libpng");
    }
  }
  if (job->textCount) png_set_text(png, info, job->texts, job->textCount);
  if (job->exifLength) png_set_eXIf_1(png, info, job->exifLength, const_cast<png_bytep>(job->exif));
  if (job->trnsCount) png_set_tRNS(png, info, job->trnsAlpha, job->trnsCount, nullptr);
  if (job->hasTrnsGrey) {
    png_color_16 key = job->trnsColor;
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  if (job->hasBkgd) {
    png_color_16 bkgd = job->bkgd;
    png_set_bKGD(png, info, &bkgd);
  }
  png_write_info(png, info);
  if (job->swap16) png_set_swap(png);
  if (job->stripFiller) png_set_filler(png, 0, PNG_FILLER_AFTER);
  int passes = job->interlace == PNG_INTERLACE_ADAM7 ? png_set_interlace_handling(png) : 1;
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = job->height - 1; y >= 0; --y) png_write_row(png, Kestrix_GetScanLine(job->dib, y));
  }
  png_write_end(png, info);
  return true;
}

bool exportableType(KESTRIX_TYPE type) {
  return type == KXT_BITMAP || type == KXT_UINT16 || type == KXT_RGB16 || type == KXT_RGBA16;
}

bool exportableBPP(int bpp) {
  return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24 || bpp == 32;
}

int paletteIndexOf(const RGBQUAD *pal, int count, const RGBQUAD &c, int hint) {
  auto same = [&](int i) {
    return pal[i].rgbRed == c.rgbRed && pal[i].rgbGreen == c.rgbGreen && pal[i].rgbBlue == c.rgbBlue;
  };
  if (hint >= 0 && hint < count && same(hint)) return hint;
  for (int i = 0; i < count; ++i) {
    if (same(i)) return i;
  }
  return -1;
}

unsigned short scaleTo(BYTE v, int bitDepth) {
  if (bitDepth == 16) return static_cast<unsigned short>(v * 257);
  unsigned max = (1u << bitDepth) - 1;
  return static_cast<unsigned short>((v * max + 127) / 255);
}

// Text chunks of the comments model and the XMP packet, NUL-terminated:
// tag values are counted bytes and libpng measures with strlen.
void collectTexts(KXBITMAP *dib, std::vector<std::string> &store, std::vector<png_text> &texts) {
  std::vector<std::pair<std::string, std::string>> entries;
  KXTAG *tag = nullptr;
  KXMETADATAFIND *find = Kestrix_FindFirstMetadata(KXMD_COMMENTS, dib, &tag);
  if (find) {
    do {
      const char *key = Kestrix_GetTagKey(tag);
      const char *value = static_cast<const char *>(Kestrix_GetTagValue(tag));
      if (!key) continue;
      entries.emplace_back(key, value ? std::string(value, Kestrix_GetTagLength(tag)) : std::string());
    } while (Kestrix_FindNextMetadata(find, &tag));
    Kestrix_FindCloseMetadata(find);
  }
  std::sort(entries.begin(), entries.end());
  if (Kestrix_GetMetadata(KXMD_XMP, dib, "XMLPacket", &tag) && Kestrix_GetTagLength(tag) > 0 &&
      Kestrix_GetTagValue(tag)) {
    entries.emplace_back(kXmpKeyword, std::string(static_cast<const char *>(Kestrix_GetTagValue(tag)),
                                                  Kestrix_GetTagLength(tag)));
  }
  store.clear();
  store.reserve(entries.size() * 2);
  for (auto &e : entries) {
    // A value with embedded NULs ends at the first, as libpng would read it.
    e.second.resize(std::strlen(e.second.c_str()));
    store.push_back(e.first);
    store.push_back(e.second);
  }
  texts.assign(entries.size(), png_text{});
  for (size_t i = 0; i < entries.size(); ++i) {
    png_text &t = texts[i];
    t.compression = PNG_ITXT_COMPRESSION_NONE;
    t.key = const_cast<char *>(store[2 * i].c_str());
    t.text = const_cast<char *>(store[2 * i + 1].c_str());
    t.text_length = 0;
    t.itxt_length = store[2 * i + 1].size();
    t.lang = nullptr;
    t.lang_key = nullptr;
  }
}

// Grey bitmaps: one fully transparent index becomes the tRNS grey key; any
// other table (partial alpha, several keys) is kept exactly by a palette file.
void planGreyTransparency(KXBITMAP *dib, SaveJob &job) {
  if (!Kestrix_IsTransparent(dib)) return;
  int count = static_cast<int>(Kestrix_GetTransparencyCount(dib));
  const BYTE *table = Kestrix_GetTransparencyTable(dib);
  int colours = 1 << job.bitDepth;
  count = std::min(count, colours);
  int key = -1;
  bool exact = true;
  for (int i = 0; i < count; ++i) {
    if (table[i] == 255) continue;
    if (table[i] == 0 && key < 0) {
      key = i;
      continue;
    }
    exact = false;
  }
  if (key < 0 && exact) return;
  if (exact) {
    int max = colours - 1;
    job.hasTrnsGrey = true;
    job.trnsColor.gray = static_cast<png_uint_16>(job.invertMono ? max - key : key);
    return;
  }
  const RGBQUAD *pal = Kestrix_GetPalette(dib);
  job.colorType = PNG_COLOR_TYPE_PALETTE;
  job.invertMono = false;
  job.paletteCount = colours;
  for (int i = 0; i < colours; ++i) {
    job.palette[i] = png_color{pal[i].rgbRed, pal[i].rgbGreen, pal[i].rgbBlue};
  }
  job.trnsCount = count;
  std::memcpy(job.trnsAlpha, table, static_cast<size_t>(count));
}

void planBackground(KXBITMAP *dib, SaveJob &job) {
  RGBQUAD bg{};
  if (!Kestrix_GetBackgroundColor(dib, &bg)) return;
  job.bkgd = png_color_16{};
  switch (job.colorType) {
    case PNG_COLOR_TYPE_PALETTE: {
      int index = paletteIndexOf(Kestrix_GetPalette(dib), job.paletteCount, bg, bg.rgbReserved);
      if (index < 0) return;  // bKGD of a palette file can only name an entry
      job.bkgd.index = static_cast<png_byte>(index);
      break;
    }
    case PNG_COLOR_TYPE_GRAY:
      job.bkgd.gray = scaleTo(bg.rgbRed, job.bitDepth);
      break;
    default:
      job.bkgd.red = scaleTo(bg.rgbRed, job.bitDepth);
      job.bkgd.green = scaleTo(bg.rgbGreen, job.bitDepth);
      job.bkgd.blue = scaleTo(bg.rgbBlue, job.bitDepth);
      break;
  }
  job.hasBkgd = true;
}

// libpng fails the whole save on a keyword it cannot repair: one with no
// printable Latin-1 character but the space. Such chunks are left out; the
// answer says whether any was, `first` names the first.
bool dropUnwritableKeywords(std::vector<png_text> &texts, std::string *first) {
  bool dropped = false;
  auto unwritable = [&](const png_text &t) {
    for (const char *c = t.key; *c; ++c) {
      const unsigned char ch = static_cast<unsigned char>(*c);
      if ((ch > 32 && ch <= 126) || ch >= 161) return false;
    }
    if (!dropped) *first = t.key;
    dropped = true;
    return true;
  };
  texts.erase(std::remove_if(texts.begin(), texts.end(), unwritable), texts.end());
  return dropped;
}

void encodeImage(KestrixIO &io, void *handle, KXBITMAP *dib, int flags) {
  const KESTRIX_TYPE type = Kestrix_GetImageType(dib);
  const int bpp = static_cast<int>(Kestrix_GetBPP(dib));
  if (!exportableType(type) || (type == KXT_BITMAP && !exportableBPP(bpp))) {
    throw std::runtime_error("PNG cannot store a bitmap of type " + std::to_string(type) + " at " +
                             std::to_string(bpp) + " bits per pixel");
  }
  SaveJob job{};
  job.dib = dib;
  job.width = static_cast<int>(Kestrix_GetWidth(dib));
  job.height = static_cast<int>(Kestrix_GetHeight(dib));
  job.bitDepth = type == KXT_BITMAP ? std::min(bpp, 8) : 16;
  job.swap16 = job.bitDepth == 16;
  job.interlace = (flags & PNG_SAVE_INTERLACED) ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE;
  int level = flags & PNG_SAVE_ZLIB_LEVEL_MASK;
  job.level = (level >= 1 && level <= 9) ? level : (flags & PNG_SAVE_NO_COMPRESSION) ? 0 : -1;
  job.filtered = bpp >= 16;
  job.resX = Kestrix_GetDotsPerMeterX(dib);
  job.resY = Kestrix_GetDotsPerMeterY(dib);

  switch (Kestrix_GetColorType(dib)) {
    case KXC_MINISWHITE:
      job.invertMono = true;
      job.colorType = PNG_COLOR_TYPE_GRAY;
      break;
    case KXC_MINISBLACK:
      job.colorType = PNG_COLOR_TYPE_GRAY;
      break;
    case KXC_RGB:
      job.colorType = PNG_COLOR_TYPE_RGB;
      job.bgr = type == KXT_BITMAP;
      job.stripFiller = type == KXT_BITMAP && bpp == 32;
      break;
    case KXC_PALETTE: {
      job.colorType = PNG_COLOR_TYPE_PALETTE;
      job.paletteCount = 1 << job.bitDepth;
      const RGBQUAD *pal = Kestrix_GetPalette(dib);
      for (int i = 0; i < job.paletteCount; ++i) {
        job.palette[i] = png_color{pal[i].rgbRed, pal[i].rgbGreen, pal[i].rgbBlue};
      }
      if (Kestrix_IsTransparent(dib) && Kestrix_GetTransparencyCount(dib) > 0) {
        job.trnsCount = std::min(static_cast<int>(Kestrix_GetTransparencyCount(dib)), job.paletteCount);
        std::memcpy(job.trnsAlpha, Kestrix_GetTransparencyTable(dib), static_cast<size_t>(job.trnsCount));
      }
      break;
    }
    case KXC_RGBALPHA:
      job.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
      job.bgr = type == KXT_BITMAP;
      break;
    default:
      throw std::runtime_error("PNG cannot store CMYK bitmaps");
  }
  if (job.colorType == PNG_COLOR_TYPE_GRAY && type == KXT_BITMAP) planGreyTransparency(dib, job);
  planBackground(dib, job);

  KXICCPROFILE *icc = Kestrix_GetICCProfile(dib);
  if (icc && icc->size && icc->data) {
    job.iccData = static_cast<const BYTE *>(icc->data);
    job.iccSize = icc->size;
  }
  std::vector<std::string> textStore;
  std::vector<png_text> texts;
  collectTexts(dib, textStore, texts);
  std::string leftOut;
  const bool dropped = dropUnwritableKeywords(texts, &leftOut);
  job.texts = texts.data();
  job.textCount = static_cast<int>(texts.size());
  // The Exif block as a JPEG carries it: eXIf takes the TIFF data after its header.
  KXTAG *exif = nullptr;
  if (Kestrix_GetMetadata(KXMD_EXIF_RAW, dib, "ExifRaw", &exif) && exif &&
      Kestrix_GetTagValue(exif) && Kestrix_GetTagLength(exif) > 6 + 8 &&
      std::memcmp(Kestrix_GetTagValue(exif), "Exif\0\0", 6) == 0) {
    job.exif = static_cast<const BYTE *>(Kestrix_GetTagValue(exif)) + 6;
    job.exifLength = Kestrix_GetTagLength(exif) - 6;
  }

  WriteStructs s;
  s.call.io = &io;
  s.call.handle = handle;
  s.call.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s.call, recordError, recordWarning);
  if (!s.call.png) throw std::bad_alloc();
  s.call.info = png_create_info_struct(s.call.png);
  if (!s.call.info) throw std::bad_alloc();
  if (!writeImagePlain(&s.call, &job)) throw std::runtime_error(s.call.message);
  if (dropped) {
    Kestrix_OutputMessageProc(s_formatId, "Text chunk with an invalid keyword left out: \"%s\"",
                              leftOut.c_str());
  }
  if (s.call.iccWarning[0]) {
    Kestrix_OutputMessageProc(s_formatId, "ICC profile not written: %s", s.call.iccWarning);
  } else if (s.call.warning[0]) {
    Kestrix_OutputMessageProc(s_formatId, "PNG written with a warning: %s", s.call.warning);
  }
}

// ---- Slots ------------------------------------------------------------------------------

KXBITMAP *Load(KestrixIO *io, void *handle, int, int flags, void *) {
  if (!io || !handle) return nullptr;
  return reportingFailures(s_formatId, static_cast<KXBITMAP *>(nullptr), KX_MSG_DIB_ALLOCATION, [&] {
    BYTE sig[8] = {};
    if (io->read(sig, 1, 8, handle) != 8 || png_sig_cmp(sig, 0, 8) != 0) {
      throw std::runtime_error("Invalid PNG signature");
    }
    return decodeImage(*io, handle, flags);
  });
}

BOOL Save(KestrixIO *io, KXBITMAP *dib, void *handle, int, int flags, void *) {
  if (!io || !dib || !handle) return FALSE;
  return reportingFailures(s_formatId, BOOL(FALSE), KX_MSG_DIB_ALLOCATION, [&] {
    encodeImage(*io, handle, dib, flags);
    return BOOL(TRUE);
  });
}

BOOL Validate(KestrixIO *io, void *handle) {
  BYTE sig[8] = {};
  return io->read(sig, 1, 8, handle) == 8 && std::memcmp(sig, kSignature, 8) == 0;
}

BOOL SupportsExportBPP(int bpp) { return exportableBPP(bpp) ? TRUE : FALSE; }
BOOL SupportsExportType(KESTRIX_TYPE type) { return exportableType(type) ? TRUE : FALSE; }
BOOL SupportsICCProfiles() { return TRUE; }
BOOL SupportsNoPixels() { return TRUE; }

}  // namespace

#endif  // KX_HAVE_PNG

namespace {
constexpr CodecIdentity kIdentity = {
    "PNG", "Portable Network Graphics", "png", true, "^.PNG\r", "image/png", true};
}  // namespace

void PluginPNG_Init(Plugin *plugin, int format_id) {
  fillIdentity<kIdentity>(plugin);
#if KX_HAVE_PNG
  s_formatId = format_id;
  plugin->load = Load;
  plugin->save = Save;
  plugin->validate = Validate;
  plugin->supportsExportBPP = SupportsExportBPP;
  plugin->supportsExportType = SupportsExportType;
  plugin->supportsICCProfiles = SupportsICCProfiles;
  plugin->supportsNoPixels = SupportsNoPixels;
#else
  (void)format_id;
#endif
}
