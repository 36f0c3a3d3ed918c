// Raw CCITT Group 3 fax (ITU-T T.4, one-dimensional coding), no header.
// The page is taken as 1728 pixels wide at 204 x 196 dpi; rows are counted as
// they decode. libtiff's Group 3 decoder runs over an in-memory TIFF whose one
// strip is the input, a row at a time; a damaged row repeats the one above.
#include "Kestrix.h"
#include "codecs/CodecGuard.h"
#include "codecs/CodecIdentity.h"
#include "codecs/Codecs.h"

#if KX_HAVE_TIFF
#include "core/Bitmap.h"
#include "core/Limits.h"
#include "io/CodecIO.h"

#include <tiffio.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>
#endif

namespace {

constexpr CodecIdentity kIdentity = {"G3", "Raw fax format CCITT G.3", "g3", true, nullptr,
                                     "image/fax-g3", false};

#if KX_HAVE_TIFF

int s_formatId = -1;

const uint32_t kWidth = 1728;
const size_t kRowBytes = kWidth / 8;
const float kRowsPerInch = 196.0f;
const unsigned kDotsPerMetreX = 8031;  // 204 pixels per inch
const char kNoRows[] = "Error when decoding raw fax file : check the decoder options";

// ---- The in-memory TIFF around the input ---------------------------------------------

struct MemoryFile {
  std::vector<uint8_t> bytes;
  uint64_t position = 0;
  bool rowFailed = false;  // an error while decoding the current row
  bool rowWarned = false;  // a warning (wrong row length) while decoding it
};

tsize_t memRead(thandle_t h, tdata_t buf, tsize_t size) {
  auto *f = static_cast<MemoryFile *>(h);
  if (size <= 0 || f->position >= f->bytes.size()) return 0;
  size_t n = std::min<uint64_t>(uint64_t(size), f->bytes.size() - f->position);
  std::memcpy(buf, f->bytes.data() + f->position, n);
  f->position += n;
  return tsize_t(n);
}
tsize_t memWrite(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t memSeek(thandle_t h, toff_t off, int whence) {
  auto *f = static_cast<MemoryFile *>(h);
  uint64_t base = whence == SEEK_CUR ? f->position : whence == SEEK_END ? f->bytes.size() : 0;
  f->position = base + off;
  return f->position;
}
int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<MemoryFile *>(h)->bytes.size(); }
int memMap(thandle_t, tdata_t *, toff_t *) { return 0; }
void memUnmap(thandle_t, tdata_t, toff_t) {}

// A bad code word is an error and spoils the row. A row of the wrong length
// is only a warning: the decoder pads or cuts it, and the row is kept.
int onError(TIFF *, void *user, const char *, const char *, va_list) {
  static_cast<MemoryFile *>(user)->rowFailed = true;
  return 1;
}
int onWarning(TIFF *, void *user, const char *, const char *, va_list) {
  static_cast<MemoryFile *>(user)->rowWarned = true;
  return 1;
}

void putEntry(uint8_t *p, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
  kxio::putLE16(p, tag);
  kxio::putLE16(p + 2, type);
  kxio::putLE32(p + 4, count);
  if (type == TIFF_SHORT && count == 1) {
    kxio::putLE16(p + 8, uint16_t(value));
    kxio::putLE16(p + 10, 0);
  } else {
    kxio::putLE32(p + 8, value);
  }
}

// A little-endian TIFF: header, one directory, the input as its only strip.
void buildTiff(MemoryFile &f, const std::vector<uint8_t> &input, uint32_t rows) {
  const uint16_t entries = 12;
  const uint32_t ifd = 8, resolution = ifd + 2 + entries * 12 + 4, data = resolution + 16;
  f.bytes.assign(data, 0);
  uint8_t *p = f.bytes.data();
  p[0] = 'I';
  p[1] = 'I';
  kxio::putLE16(p + 2, 42);
  kxio::putLE32(p + 4, ifd);
  kxio::putLE16(p + ifd, entries);
  uint8_t *e = p + ifd + 2;
  putEntry(e + 0 * 12, TIFFTAG_IMAGEWIDTH, TIFF_LONG, 1, kWidth);
  putEntry(e + 1 * 12, TIFFTAG_IMAGELENGTH, TIFF_LONG, 1, rows);
  putEntry(e + 2 * 12, TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 1, 1);
  putEntry(e + 3 * 12, TIFFTAG_COMPRESSION, TIFF_SHORT, 1, COMPRESSION_CCITTFAX3);
  putEntry(e + 4 * 12, TIFFTAG_PHOTOMETRIC, TIFF_SHORT, 1, PHOTOMETRIC_MINISWHITE);
  putEntry(e + 5 * 12, TIFFTAG_FILLORDER, TIFF_SHORT, 1, FILLORDER_MSB2LSB);
  putEntry(e + 6 * 12, TIFFTAG_STRIPOFFSETS, TIFF_LONG, 1, data);
  putEntry(e + 7 * 12, TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, 1, 1);
  putEntry(e + 8 * 12, TIFFTAG_ROWSPERSTRIP, TIFF_LONG, 1, rows);
  putEntry(e + 9 * 12, TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, 1, uint32_t(input.size()));
  putEntry(e + 10 * 12, TIFFTAG_YRESOLUTION, TIFF_RATIONAL, 1, resolution);
  putEntry(e + 11 * 12, TIFFTAG_GROUP3OPTIONS, TIFF_LONG, 1, 0);
  kxio::putLE32(p + resolution, uint32_t(kRowsPerInch * 10));
  kxio::putLE32(p + resolution + 4, 10);
  f.bytes.insert(f.bytes.end(), input.begin(), input.end());
}

struct TiffCloser {
  void operator()(TIFF *t) const { TIFFClose(t); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions *o) const { TIFFOpenOptionsFree(o); }
};

// ---- Load -----------------------------------------------------------------------------

BitmapPtr decode(KestrixIO &io, void *handle) {
  kxio::Reader in(io, handle);
  int64_t length = in.remaining();
  if (length < 0) throw std::runtime_error("Read error at scanline 0");
  // The strip byte count is 32 bits.
  if (length > int64_t(UINT32_MAX) - 4096) throw std::runtime_error("Raw fax data is too large");
  checkDecodeMemory(uint64_t(length));
  std::vector<uint8_t> input(static_cast<size_t>(length));
  if (length > 0) in.read(input.data(), input.size(), "fax data");
  if (input.empty()) throw std::runtime_error(kNoRows);

  // Every row starts at an end-of-line code of at least 12 bits, so the input
  // holds fewer rows than this.
  const uint32_t maxRows = uint32_t(std::min<uint64_t>(uint64_t(length) * 8 / 12 + 2, INT_MAX));
  MemoryFile f;
  buildTiff(f, input, maxRows);
  std::vector<uint8_t>().swap(input);

  std::unique_ptr<TIFFOpenOptions, OptionsFree> opts(TIFFOpenOptionsAlloc());
  if (!opts) throw std::bad_alloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), onError, &f);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), onWarning, &f);
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("(FakeInput)", "rm", &f, memRead, memWrite,
                                                          memSeek, memClose, memSize, memMap,
                                                          memUnmap, opts.get()));
  if (!tif) throw std::runtime_error("Can not create fake input file");
  float yres = kRowsPerInch;
  TIFFGetField(tif.get(), TIFFTAG_YRESOLUTION, &yres);

  std::vector<uint8_t> rows;
  std::vector<uint8_t> current(kRowBytes), lastGood(kRowBytes, 0);
  bool lastComplained = false;
  for (uint32_t row = 0; row < maxRows; ++row) {
    f.rowFailed = f.rowWarned = false;
    // -1: the input ran out inside this row or before it began. A damaged
    // row just before that was decoded from the page's end codes and padding.
    if (TIFFReadScanline(tif.get(), current.data(), row, 0) < 0) {
      if (lastComplained) rows.resize(rows.size() - kRowBytes);
      break;
    }
    lastComplained = f.rowFailed || f.rowWarned;
    if (f.rowFailed) {
      current = lastGood;
    } else {
      lastGood = current;
    }
    checkDecodeLimits(kWidth, uint64_t(row) + 1);
    rows.insert(rows.end(), current.begin(), current.end());
  }
  const size_t count = rows.size() / kRowBytes;
  if (count == 0) throw std::runtime_error(kNoRows);

  BitmapPtr dib(allocateBitmap(FALSE, KXT_BITMAP, int(kWidth), int(count), 1, 0, 0, 0, false));
  if (!dib) throw std::bad_alloc();
  RGBQUAD *pal = Kestrix_GetPalette(dib.get());
  pal[0].rgbRed = pal[0].rgbGreen = pal[0].rgbBlue = 255;
  pal[1].rgbRed = pal[1].rgbGreen = pal[1].rgbBlue = 0;
  Kestrix_SetDotsPerMeterX(dib.get(), kDotsPerMetreX);
  Kestrix_SetDotsPerMeterY(dib.get(), unsigned(yres / 0.0254 + 0.5));
  const unsigned pitch = Kestrix_GetPitch(dib.get());
  for (size_t r = 0; r < count; ++r) {
    BYTE *line = Kestrix_GetScanLine(dib.get(), int(count - 1 - r));
    std::memcpy(line, rows.data() + r * kRowBytes, kRowBytes);
    std::memset(line + kRowBytes, 0, pitch - kRowBytes);
  }
  return dib;
}

KXBITMAP *Load(KestrixIO *io, void *handle, int, int, void *) {
  if (!io || !handle) return nullptr;
  return reportingFailures(s_formatId, static_cast<KXBITMAP *>(nullptr), "Memory allocation failed",
                           [&] { return decode(*io, handle).release(); });
}

const char *NoSignature() { return nullptr; }

#endif  // KX_HAVE_TIFF

}  // namespace

void PluginG3_Init(Plugin *plugin, int format_id) {
  fillIdentity<kIdentity>(plugin);
#if KX_HAVE_TIFF
  s_formatId = format_id;
  plugin->load = Load;
  plugin->regExpr = NoSignature;
#else
  (void)format_id;
#endif
}
