// TIFF (Tagged Image File Format, revision 6.0, with the Adobe and GeoTIFF
// extensions) over libtiff, one directory per page.
// Reads bilevel, grey, palette, RGB(A), separated CMYK, YCbCr/Lab (RGBA
// interface), LogLuv, half and full floats, 16-128-bit samples, strips and
// tiles, chunky and planar; writes every pixel type but 16-bit standard bitmaps.
#include "Kestrix.h"
#include "codecs/CodecGuard.h"
#include "codecs/CodecIdentity.h"
#include "codecs/Codecs.h"

#if KX_HAVE_TIFF
#include "codecs/PSDResources.h"
#include "convert/ColorSpace.h"
#include "core/Bitmap.h"
#include "core/Limits.h"
#include "metadata/IPTC.h"
#include "metadata/MetadataStore.h"
#include "metadata/TIFFBridge.h"
#include "metadata/TagLib.h"

#include <tiffio.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#endif

namespace {

// Reads and writes TIFF directories through libtiff, whose input and output are routed to the
// caller's KestrixIO. Open creates a TiffContext that Load, Save and PageCount receive back as
// their data pointer and Close destroys. Loading selects a directory, turns its tags into a
// Header, allocates a bitmap and picks one reader for the layout; most readers pull rows from
// RowSource through a callback, and metadata and thumbnail follow. Saving derives a SaveLayout,
// sets the tags, then writes scan lines. The current directory and the first error text are shared
// state, so helpers restore the one and clear the other. Without libtiff only the identity is
// registered.
constexpr CodecIdentity kIdentity = {"TIFF", "Tagged Image File Format", "tif,tiff", true,
                                     "^[MI][MI][\\x01*][\\x01*]", "image/tiff", true};

#if KX_HAVE_TIFF

int s_formatId = -1;

const char kOpenError[] = "Error encountered while opening TIFF file";
const char kParsingWarning[] =
    "Warning: parsing error. Image may be incomplete or contain invalid data !";

// Largest expansion of one stored byte for the codecs a bomb check can bound:
// an LZW code of 9 bits emits at most 4096 bytes, deflate about 1032.
uint64_t maxExpansion(uint16_t compression) {
  // PackBits turns 2 bytes into at most 128, hence 64. The deflate figure leaves a little room
  // above the real maximum. Zero tells checkPlausible to skip its test.
  switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    case COMPRESSION_LZW: return 4096;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1100;
    default: return 0;  // unbounded (fax, JPEG, LogLuv...)
  }
}

// Largest strip decoded in one piece; longer strips are read row by row.
const uint64_t kMaxStripBuffer = 64u << 20;

// ---- libtiff bridge ---------------------------------------------------------------

// What libtiff's handlers and client procedures reach through the handle.
struct TiffContext {
  // The stream belongs to the caller; the context only borrows it, and it must stay valid until
  // Close has run.
  KestrixIO *io;
  void *handle;
  // Filled in after the open call returns, because libtiff needs the context's address first.
  TIFF *tif = nullptr;
  char error[256] = {};  // first libtiff error since the last clear
};

void clearError(TiffContext &c) { c.error[0] = 0; }

// Keeps the first message and ignores later ones until clearError, since follow-up errors tend to
// hide the cause. Returning 1 marks the error as handled, so libtiff does not also call its global
// handler.
int onError(TIFF *, void *user, const char *module, const char *fmt, va_list ap) {
  auto *c = static_cast<TiffContext *>(user);
  if (c && c->error[0] == 0) {
    char text[224];
    std::vsnprintf(text, sizeof text, fmt, ap);
    std::snprintf(c->error, sizeof c->error, "%s%s%s", module ? module : "", module ? ": " : "",
                  text);
  }
  return 1;
}

// Warnings are libtiff's commentary on files it still reads: not passed on.
int onWarning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

// Our message, with libtiff's first complaint as the reason when it made one.
[[noreturn]] void failWith(TiffContext &c, const char *message) {
  // The text is copied into the exception, so clearing the context later does not affect it.
  if (c.error[0]) throw std::runtime_error(std::string(message) + " (" + c.error + ")");
  throw std::runtime_error(message);
}

tsize_t readProc(thandle_t h, tdata_t buf, tsize_t size) {
  auto *c = static_cast<TiffContext *>(h);
  if (size <= 0) return 0;
  // The stream callback takes an unsigned count. An oversized request is cut down and the shorter
  // count returned, which libtiff sees as a short read.
  unsigned n = size > tsize_t(UINT_MAX) ? UINT_MAX : static_cast<unsigned>(size);
  return static_cast<tsize_t>(c->io->read(buf, 1, n, c->handle));
}

tsize_t writeProc(thandle_t h, tdata_t buf, tsize_t size) {
  auto *c = static_cast<TiffContext *>(h);
  if (size <= 0) return 0;
  if (size > tsize_t(UINT_MAX)) return 0;
  // Written as one item of the full size, so the result is all or nothing: size on success, 0
  // otherwise.
  return c->io->write(buf, static_cast<unsigned>(size), 1, c->handle) == 1 ? size : 0;
}

toff_t seekProc(thandle_t h, toff_t off, int whence) {
  auto *c = static_cast<TiffContext *>(h);
  // The stream takes a long, which has 32 bits on some platforms. Other origins are let through
  // because a negative offset arrives here as a huge unsigned value and turns negative again in
  // the cast.
  if (off > toff_t(LONG_MAX) && whence == SEEK_SET) return toff_t(-1);
  if (c->io->seek(c->handle, static_cast<long>(off), whence) != 0) return toff_t(-1);
  // libtiff expects the new absolute position back, not a success code.
  long at = c->io->tell(c->handle);
  return at < 0 ? toff_t(-1) : toff_t(at);
}

// TIFFClose calls this, but the stream is the caller's and stays open.
int closeProc(thandle_t) { return 0; }

// Measures by seeking to the end and puts the position back afterwards. Zero stands for an unknown
// size, and checkPlausible reads it that way.
toff_t sizeProc(thandle_t h) {
  auto *c = static_cast<TiffContext *>(h);
  long here = c->io->tell(c->handle);
  if (here < 0 || c->io->seek(c->handle, 0, SEEK_END) != 0) return 0;
  long end = c->io->tell(c->handle);
  c->io->seek(c->handle, here, SEEK_SET);
  return end < 0 ? 0 : toff_t(end);
}

// Zero says mapping is not available, so libtiff goes through readProc.
int mapProc(thandle_t, tdata_t *, toff_t *) { return 0; }
void unmapProc(thandle_t, tdata_t, toff_t) {}

struct OptionsFree {
  void operator()(TIFFOpenOptions *o) const { TIFFOpenOptionsFree(o); }
};

// The GeoTIFF fields are registered first because opening for reading already parses the first
// directory. The context address is stored inside the TIFF handle, so the context must not move or
// die before TIFFClose.
TIFF *openTiff(TiffContext *c, bool reading) {
  registerGeoTiffFields();
  std::unique_ptr<TIFFOpenOptions, OptionsFree> opts(TIFFOpenOptionsAlloc());
  if (!opts) return nullptr;
  // One allocation of libtiff's own stays within what a decoder may allocate.
  uint64_t memory = decodeLimit(KXLIMIT_MEMORY);
  // libtiff takes a signed size, and 0 means no limit to it; a limit too large to express is
  // therefore passed as none.
  if (memory > uint64_t(INT64_MAX)) memory = 0;
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), static_cast<tmsize_t>(memory));
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), onError, c);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), onWarning, c);
  // The m in the read mode turns off memory mapping. The options can be freed on return because
  // libtiff copies what it needs during the open.
  return TIFFClientOpenExt("", reading ? "rm" : "w", c, readProc, writeProc, seekProc, closeProc,
                           sizeProc, mapProc, unmapProc, opts.get());
}

// ---- Header ---------------------------------------------------------------------

struct Header {
  // The first fields describe the file's samples; type and bpp describe the bitmap made from them.
  // The two differ when samples are dropped or widened: five 8-bit separated samples give 40 bits
  // in the file and 32 in the bitmap.
  uint32_t width = 0, height = 0;
  uint16_t photometric = 0, compression = 1, spp = 1, bps = 1, planar = PLANARCONFIG_CONTIG;
  uint16_t sampleFormat = 0;  // 0: tag absent
  // Kept apart from the value, because pixelType falls back on sample counts and sizes when the
  // tag is missing.
  bool hasSampleFormat = false;
  bool tiled = false;
  bool bottomUp = false;  // orientation 4: the first row is the bottom one
  KESTRIX_TYPE type = KXT_BITMAP;
  int bpp = 0;
};

// Reads a tag without libtiff's default, so the caller decides what absence means.
uint16_t fieldOr(TIFF *tif, ttag_t tag, uint16_t fallback) {
  uint16_t v = fallback;
  return TIFFGetField(tif, tag, &v) == 1 ? v : fallback;
}

// Here libtiff's own default wins over the fallback, which serves tags that have neither a value
// nor a default.
uint16_t defaulted16(TIFF *tif, ttag_t tag, uint16_t fallback) {
  uint16_t v = fallback;
  return TIFFGetFieldDefaulted(tif, tag, &v) == 1 ? v : fallback;
}

bool isGreyOrPalette(uint16_t photometric) {
  return photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK ||
         photometric == PHOTOMETRIC_PALETTE;
}

// Colour spaces whose conversion to RGB is left to libtiff; they skip RowSource altogether.
bool usesRgbaInterface(uint16_t photometric) {
  return photometric == PHOTOMETRIC_YCBCR || photometric == PHOTOMETRIC_CIELAB ||
         photometric == PHOTOMETRIC_ICCLAB || photometric == PHOTOMETRIC_ITULAB;
}

// Requires an explicit float sample format, since 16 bits without one are taken as integers.
bool isHalfLayout(const Header &h) {
  return h.hasSampleFormat && h.sampleFormat == SAMPLEFORMAT_IEEEFP && h.bps == 16;
}

KESTRIX_TYPE pixelType(const Header &h) {
  // Total bits per file pixel. Several cases below look at this sum first and use the sample count
  // to tell equal sums apart.
  const unsigned t = unsigned(h.spp) * h.bps;
  if (!h.hasSampleFormat) {
    // Without a sample format a single sample is taken as unsigned: 16 and 32 bits get their own
    // types, the rest become standard bitmaps.
    if (h.spp == 1) return t == 16 ? KXT_UINT16 : t == 32 ? KXT_UINT32 : KXT_BITMAP;
    if (h.spp == 3 && t == 48) return KXT_RGB16;
    if (h.spp >= 4 && h.bps == 16) return KXT_RGBA16;
    return KXT_BITMAP;
  }
  switch (h.sampleFormat) {
    case SAMPLEFORMAT_UINT:
      // Two 8-bit samples also add up to 16 bits, and those belong in a standard bitmap.
      if (t == 16 && h.spp != 2) return KXT_UINT16;
      // Four 8-bit samples make 32 bits too, which is ordinary RGBA rather than one wide integer.
      if (t == 32 && h.spp != 4) return KXT_UINT32;
      if (t == 48 && h.spp == 3) return KXT_RGB16;
      if (h.bps == 16 && h.spp >= 4) return KXT_RGBA16;
      return KXT_BITMAP;
    case SAMPLEFORMAT_INT:
      return t == 16 ? KXT_INT16 : t == 32 ? KXT_INT32 : KXT_BITMAP;
    case SAMPLEFORMAT_IEEEFP:
      // Halves widen to single precision: grey, RGB and RGBA.
      if (h.bps == 16) {
        return h.spp == 1 ? KXT_FLOAT : h.spp == 3 ? KXT_RGBF : h.spp >= 4 ? KXT_RGBAF : KXT_BITMAP;
      }
      if (t == 32) return KXT_FLOAT;
      // Two 32-bit floats keep only the first as grey; one 64-bit sample is a double.
      if (t == 64) return h.spp == 2 ? KXT_FLOAT : KXT_DOUBLE;
      if (t == 96) return KXT_RGBF;
      // Pixels with more than four floats land here as well, and readGeneric copies just the
      // leading four.
      if (t >= 128) return KXT_RGBAF;
      return KXT_BITMAP;
    case SAMPLEFORMAT_COMPLEXIEEEFP:
      return t == 128 ? KXT_COMPLEX : KXT_BITMAP;
    default:
      return KXT_BITMAP;
  }
}

// Zero is for types with no fixed size here; readHeader calls this only after ruling out standard
// bitmaps.
int typeBits(KESTRIX_TYPE type) {
  switch (type) {
    case KXT_UINT16: case KXT_INT16: return 16;
    case KXT_UINT32: case KXT_INT32: case KXT_FLOAT: return 32;
    case KXT_DOUBLE: case KXT_RGBA16: return 64;
    case KXT_RGB16: return 48;
    case KXT_RGBF: return 96;
    case KXT_RGBAF: case KXT_COMPLEX: return 128;
    default: return 0;
  }
}

[[noreturn]] void unableToHandle(const Header &h) {
  char text[160];
  std::snprintf(text, sizeof text,
                "Unable to handle this format: bitspersample = %d, samplesperpixel = %d, "
                "photometric = %d",
                h.bps, h.spp, h.photometric);
  throw std::runtime_error(text);
}

Header readHeader(TiffContext &c) {
  TIFF *tif = c.tif;
  Header h;
  // A missing photometric tag is read as min-is-white.
  h.photometric = fieldOr(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  h.compression = defaulted16(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  if (h.photometric == PHOTOMETRIC_LOGLUV) {
    if (h.compression != COMPRESSION_SGILOG && h.compression != COMPRESSION_SGILOG24) {
      throw std::runtime_error("Only support SGILOG compressed LogLuv data");
    }
    // Asks the codec for float output. libtiff then reports 32-bit float samples for this
    // directory, so this has to come before bits per sample and sample format are read below.
    TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
  }
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &h.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h.height);
  h.spp = defaulted16(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  h.bps = defaulted16(tif, TIFFTAG_BITSPERSAMPLE, 1);
  h.planar = defaulted16(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Uses the plain getter on purpose: the defaulting one would report unsigned integers and hide
  // that the tag is absent.
  h.hasSampleFormat = TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &h.sampleFormat) == 1;
  h.tiled = TIFFIsTiled(tif) != 0;
  // Of the orientations only bottom-left changes the row order; the others are read as if the
  // first row were the top one.
  h.bottomUp = defaulted16(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) == ORIENTATION_BOTLEFT;
  if (h.width == 0 || h.height == 0) {
    throw std::runtime_error("Invalid TIFF image size: width " + std::to_string(h.width) +
                             ", height " + std::to_string(h.height));
  }
  // Bitmap sides are passed on as int, so larger values would turn negative in the casts.
  if (h.width > INT_MAX || h.height > INT_MAX) {
    throw std::runtime_error("TIFF image size " + std::to_string(h.width) + " x " +
                             std::to_string(h.height) + " is out of range");
  }
  if (h.spp == 0) unableToHandle(h);

  bool supported;
  // Depths below 8 are accepted for grey and palette images, 16-bit palette indexes are refused,
  // and 64 or 128 bits pass only as min-is-black.
  switch (h.bps) {
    case 1: case 4: supported = isGreyOrPalette(h.photometric); break;
    case 8: supported = true; break;
    case 16: supported = h.photometric != PHOTOMETRIC_PALETTE; break;
    case 32: supported = true; break;
    case 64: case 128: supported = h.photometric == PHOTOMETRIC_MINISBLACK; break;
    default: supported = false;
  }
  if (!supported) unableToHandle(h);

  // Returns before pixelType, because libtiff delivers 8-bit RGBA whatever the stored samples are.
  if (usesRgbaInterface(h.photometric)) {
    h.type = KXT_BITMAP;
    h.bpp = h.spp >= 4 ? 32 : 24;
    return h;
  }
  h.type = pixelType(h);
  if (h.type != KXT_BITMAP) {
    h.bpp = typeBits(h.type);
    return h;
  }
  const unsigned t = unsigned(h.spp) * h.bps;
  // Two 8-bit samples would otherwise count as a 16-bit bitmap. The index stays in the pixel and
  // the alpha moves to the transparency table.
  if (isGreyOrPalette(h.photometric) && h.bps == 8 && h.spp >= 2) {
    h.bpp = 8;  // index plus alpha
  } else {
    // Caps extra samples: separated data with a fifth sample has 40 bits but is stored as 32.
    h.bpp = static_cast<int>(std::min(t, 32u));
  }
  // 16-bit standard bitmaps would be taken as 5-6-5 RGB they are not.
  if (h.bpp != 1 && h.bpp != 4 && h.bpp != 8 && h.bpp != 24 && h.bpp != 32) unableToHandle(h);
  return h;
}

// ---- Bitmap ---------------------------------------------------------------------

BitmapPtr allocate(const Header &h, bool headerOnly) {
  // Colour masks apply only to standard bitmaps of 24 and 32 bits; palette images and the other
  // pixel types pass zeros.
  const unsigned r = h.type == KXT_BITMAP && h.bpp >= 24 ? 0xFF0000u : 0;
  const unsigned g = h.type == KXT_BITMAP && h.bpp >= 24 ? 0x00FF00u : 0;
  const unsigned b = h.type == KXT_BITMAP && h.bpp >= 24 ? 0x0000FFu : 0;
  if (!headerOnly) {
    // Lines are padded to 32 bits: 5 pixels at 24 bits are 120 bits, which gives 4 words or 16
    // bytes. Header-only bitmaps skip the limits, as they hold no pixels.
    uint64_t line = ((uint64_t(h.width) * h.bpp + 31) / 32) * 4;
    checkDecodeLimits(h.width, h.height, line * h.height);
  }
  KXBITMAP *dib = allocateBitmap(headerOnly ? TRUE : FALSE, h.type, int(h.width), int(h.height),
                                 h.bpp, r, g, b, true);
  if (!dib) throw std::runtime_error("Memory allocation failed");
  return BitmapPtr(dib);
}

void setResolution(TIFF *tif, KXBITMAP *dib) {
  uint16_t unit = defaulted16(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  // 300 per inch stands in for a missing resolution and is set again after a failed read, in case
  // the variable was touched.
  float x = 300, y = 300;
  if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) != 1) x = 300;
  if (TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) != 1) y = 300;
  // Positive values without a unit are treated as dots per inch instead of being lost.
  if (unit == RESUNIT_NONE && x > 0 && y > 0) unit = RESUNIT_INCH;
  auto dpm = [&](float v) -> unsigned {
    // 300 per inch becomes 300 / 0.0254 + 0.5 = 11811.5, truncated to 11811.
    double d = unit == RESUNIT_CENTIMETER ? v * 100.0 + 0.5 : v / 0.0254 + 0.5;
    // Written as a negated comparison so that NaN also ends up as 0.
    if (!(d > 0) || unit == RESUNIT_NONE) return 0;
    // Converting a double beyond the unsigned range is undefined, hence the cap.
    return d > double(UINT_MAX) ? UINT_MAX : static_cast<unsigned>(d);
  };
  Kestrix_SetDotsPerMeterX(dib, dpm(x));
  Kestrix_SetDotsPerMeterY(dib, dpm(y));
}

void buildPalette(TIFF *tif, const Header &h, KXBITMAP *dib) {
  RGBQUAD *pal = Kestrix_GetPalette(dib);
  // Bitmaps without a palette make this a no-op.
  if (!pal) return;
  const unsigned entries = Kestrix_GetColorsUsed(dib);
  if (h.photometric == PHOTOMETRIC_PALETTE) {
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) != 1 || !r || !g || !b) return;
    // libtiff's colour map holds 2^bps entries.
    const unsigned n = std::min(entries, 1u << std::min<unsigned>(h.bps, 8));
    bool sixteen = false;
    // The colour map should hold 16-bit values, but some files store 8-bit ones. If none reaches
    // 256 they are taken as they are; otherwise dividing by 257 maps 65535 to 255.
    for (unsigned i = 0; i < n; ++i) sixteen |= r[i] >= 256 || g[i] >= 256 || b[i] >= 256;
    for (unsigned i = 0; i < n; ++i) {
      pal[i].rgbRed = BYTE(sixteen ? r[i] / 257 : r[i]);
      pal[i].rgbGreen = BYTE(sixteen ? g[i] / 257 : g[i]);
      pal[i].rgbBlue = BYTE(sixteen ? b[i] / 257 : b[i]);
    }
    return;
  }
  const bool white = h.photometric == PHOTOMETRIC_MINISWHITE;
  // Spreads the greys evenly over 0 to 255: a step of 255 for 2 entries, 17 for 16 and 1 for 256.
  // The test avoids dividing by zero for a single entry.
  const unsigned step = entries > 1 ? 255 / (entries - 1) : 255;
  for (unsigned i = 0; i < entries; ++i) {
    unsigned v = white ? 255 - i * step : i * step;
    pal[i].rgbRed = pal[i].rgbGreen = pal[i].rgbBlue = BYTE(v);
  }
}

// ---- Reading rows ---------------------------------------------------------------

// The file's rows in order, from strips or tiles, chunky or one plane at a
// time. A strip or tile that does not decode leaves zeros and marks `damaged`.
struct RowSource {
  // Holds h by reference, so the Header must outlive this object. The callback gets file row,
  // plane and a pointer into a reused buffer, valid only during that call.
  TIFF *tif;
  const Header &h;
  bool damaged = false;

  // Bytes of one row of one plane (separate) or of all samples (chunky).
  uint64_t rowBytes() const {
    // Planes hold one sample per pixel, chunky rows hold all of them. Rows round up to whole
    // bytes: 10 pixels of 1 bit take 2 bytes.
    uint64_t samples = h.planar == PLANARCONFIG_SEPARATE ? 1 : h.spp;
    return (uint64_t(h.width) * samples * h.bps + 7) / 8;
  }

  int planes() const { return h.planar == PLANARCONFIG_SEPARATE ? h.spp : 1; }

  // Rows arrive plane by plane, the whole of plane 0 before plane 1, and readIndexAlpha depends on
  // that. planesWanted limits how many planes are read; chunky data counts as one plane.
  template <typename Fn>
  void forEachRow(int planesWanted, Fn fn) {
    if (h.tiled) {
      tiles(planesWanted, fn);
    } else {
      strips(planesWanted, fn);
    }
  }

  template <typename Fn>
  void strips(int planesWanted, Fn fn) {
    const uint64_t rb = rowBytes();
    uint32_t rps = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    // libtiff's default for a missing value is the largest 32-bit number, meaning one strip for
    // the whole image, so it is clamped to the height.
    if (rps == 0 || rps > h.height) rps = h.height;
    const uint64_t bytes = rb * rps;
    // A strip of many samples can dwarf the bitmap it feeds: read it a row at a time.
    if (bytes > kMaxStripBuffer) {
      scanlines(planesWanted, fn, rps);
      return;
    }
    checkDecodeMemory(bytes);
    std::vector<uint8_t> buf(static_cast<size_t>(bytes));
    for (int p = 0; p < std::min(planes(), planesWanted); ++p) {
      for (uint32_t y = 0; y < h.height; y += rps) {
        const uint32_t rows = std::min(rps, h.height - y);
        // The last strip can be shorter: with 100 rows in strips of 32 it holds 4, and only those
        // are requested.
        const tmsize_t want = static_cast<tmsize_t>(rb * rows);
        tmsize_t got = TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y, uint16_t(p)), buf.data(),
                                            want);
        // An error returns -1, treated as zero bytes. What was decoded before a shortfall is kept,
        // and just the tail is cleared so that no data from the previous strip shows through.
        if (got < want) {
          damaged = true;
          std::memset(buf.data() + (got > 0 ? got : 0), 0, size_t(want - (got > 0 ? got : 0)));
        }
        for (uint32_t r = 0; r < rows; ++r) fn(y + r, p, buf.data() + r * rb);
      }
    }
  }

  // rps is passed in so that a failed row can be traced to its strip, the unit in which decoding
  // can start again.
  template <typename Fn>
  void scanlines(int planesWanted, Fn fn, uint32_t rps) {
    const uint64_t rb = rowBytes();
    checkDecodeMemory(rb);
    std::vector<uint8_t> buf(static_cast<size_t>(rb));
    for (int p = 0; p < std::min(planes(), planesWanted); ++p) {
      // Reset for every plane, since planes have strips of their own.
      uint32_t failedStrip = UINT32_MAX;
      for (uint32_t y = 0; y < h.height; ++y) {
        // After a failure the strip's decoder state is lost: its rest reads as zeros.
        const uint32_t strip = y / rps;
        // The order matters: rows of a strip already known to be broken are not requested again.
        // With 32 rows per strip, a failure at row 40 blanks rows 40 to 63, and row 64 is tried
        // afresh.
        if (strip == failedStrip || TIFFReadScanline(tif, buf.data(), y, uint16_t(p)) < 0) {
          damaged = true;
          failedStrip = strip;
          std::memset(buf.data(), 0, buf.size());
        }
        fn(y, p, buf.data());
      }
    }
  }

  template <typename Fn>
  void tiles(int planesWanted, Fn fn) {
    uint32_t tw = 0, th = 0;
    if (TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) != 1 || TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) != 1 ||
        tw == 0 || th == 0) {
      throw std::runtime_error("Invalid tiled TIFF image");
    }
    const uint64_t rb = rowBytes();
    const uint64_t tileRow = TIFFTileRowSize64(tif);
    const uint64_t tileBytes = TIFFTileSize64(tif);
    const uint32_t bandRows = std::min(th, h.height);
    // The copies below trust that th rows of tileRow bytes fit into the tile buffer, so a tile
    // size that disagrees is refused first.
    if (tileRow == 0 || tileBytes < tileRow * th) throw std::runtime_error("Invalid tiled TIFF image");
    checkDecodeMemory(tileBytes);
    checkDecodeMemory(rb * bandRows);
    std::vector<uint8_t> tile(static_cast<size_t>(tileBytes));
    // A band holds complete image rows across one line of tiles, because the callback expects
    // whole rows and a tile covers only part of one.
    std::vector<uint8_t> band(static_cast<size_t>(rb * bandRows));
    const uint64_t pixelBits = uint64_t(h.planar == PLANARCONFIG_SEPARATE ? 1 : h.spp) * h.bps;
    for (int p = 0; p < std::min(planes(), planesWanted); ++p) {
      for (uint32_t y = 0; y < h.height; y += th) {
        const uint32_t rows = std::min(th, h.height - y);  // the last band is clipped
        for (uint32_t x = 0; x < h.width; x += tw) {
          tmsize_t got = TIFFReadTile(tif, tile.data(), x, y, 0, uint16_t(p));
          if (got < static_cast<tmsize_t>(tileBytes)) {
            damaged = true;
            // Clears what the decoder did not deliver; the buffer still holds the previous tile.
            std::memset(tile.data() + (got > 0 ? got : 0), 0,
                        size_t(tileBytes - uint64_t(got > 0 ? got : 0)));
          }
          // TIFF tile widths are multiples of 16, so this lands on a whole byte even at 1 bit per
          // sample.
          const uint64_t offset = uint64_t(x) * pixelBits / 8;
          // For 100 pixels of 8 bits in tiles of 64, the second tile starts at byte 64 and gives
          // 36 bytes; the rest is padding.
          const uint64_t n = std::min(tileRow, rb - offset);  // the last column is clipped
          for (uint32_t r = 0; r < rows; ++r) {
            std::memcpy(band.data() + r * rb + offset, tile.data() + r * tileRow, size_t(n));
          }
        }
        for (uint32_t r = 0; r < rows; ++r) fn(y + r, p, band.data() + r * rb);
      }
    }
  }
};

// Scan line of file row y: the bitmap is stored bottom-up.
BYTE *lineOf(KXBITMAP *dib, const Header &h, uint32_t y) {
  return Kestrix_GetScanLine(dib, h.bottomUp ? int(y) : int(h.height - 1 - y));
}

// Compares the bytes the image needs with the most the whole stream could expand to: 1000 bytes of
// LZW can give 4,096,000 at best. It runs before allocation, so a tiny file cannot demand a huge
// bitmap. An unbounded codec or unknown size passes.
void checkPlausible(TiffContext &c, const Header &h) {
  uint64_t ratio = maxExpansion(h.compression);
  if (ratio == 0) return;
  uint64_t size = sizeProc(&c);
  if (size == 0) return;
  RowSource src{c.tif, h};
  uint64_t need = src.rowBytes() * h.height * uint64_t(src.planes());
  if (size * ratio < need) {
    throw std::runtime_error("TIFF data too short for a " + std::to_string(h.width) + " x " +
                             std::to_string(h.height) + " image");
  }
}

void readRgbaInterface(TiffContext &c, const Header &h, KXBITMAP *dib) {
  const uint64_t pixels = uint64_t(h.width) * h.height;
  checkDecodeMemory(pixels * 4);
  std::vector<uint32_t> raster(static_cast<size_t>(pixels));
  // The last argument makes libtiff stop at the first error rather than return a partly filled
  // raster.
  if (!TIFFReadRGBAImage(c.tif, h.width, h.height, raster.data(), 1)) {
    failWith(c, "Unsupported format");
  }
  if (h.spp > 4) {
    Kestrix_OutputMessageProc(s_formatId, "Warning: %d additional alpha channel(s) ignored",
                              h.spp - 4);
  }
  bool anyAlpha = false;
  for (uint32_t r = 0; r < h.height; ++r) {
    // libtiff's raster starts at the lower left, as the bitmap does, so rows map one to one and
    // lineOf is not used.
    BYTE *line = Kestrix_GetScanLine(dib, int(r));
    const uint32_t *src = raster.data() + size_t(r) * h.width;
    if (h.bpp == 32) {
      for (uint32_t x = 0; x < h.width; ++x) {
        uint32_t v = src[x];
        line[4 * x + 0] = BYTE(TIFFGetB(v));
        line[4 * x + 1] = BYTE(TIFFGetG(v));
        line[4 * x + 2] = BYTE(TIFFGetR(v));
        line[4 * x + 3] = BYTE(TIFFGetA(v));
        anyAlpha |= TIFFGetA(v) != 0;
      }
    } else {
      for (uint32_t x = 0; x < h.width; ++x) {
        uint32_t v = src[x];
        line[3 * x + 0] = BYTE(TIFFGetB(v));
        line[3 * x + 1] = BYTE(TIFFGetG(v));
        line[3 * x + 2] = BYTE(TIFFGetR(v));
      }
    }
  }
  // If every alpha is zero the channel is taken as unused; otherwise the whole image would be
  // invisible.
  if (h.bpp == 32) Kestrix_SetTransparent(dib, anyAlpha ? TRUE : FALSE);
}

// IEEE 754 binary16 to binary32.
float halfToFloat(uint16_t v) {
  uint32_t sign = uint32_t(v & 0x8000) << 16;
  uint32_t exp = (v >> 10) & 0x1F, mant = v & 0x3FF;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      // Keeps the sign, so negative zero survives.
      bits = sign;
    } else {  // subnormal: normalise
      // Shifts the mantissa until its hidden bit appears and lowers the exponent to match. For
      // 0x0200 one shift is enough, e is 0, and the exponent field 112 gives 2^-15.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400) == 0);
      bits = sign | uint32_t(127 - 15 - e) << 23 | (mant & 0x3FF) << 13;
    }
  } else if (exp == 31) {
    // All exponent bits set means infinity or NaN; the mantissa is carried over, so a NaN stays
    // one.
    bits = sign | 0x7F800000u | mant << 13;
  } else {
    // Adds the difference of the two biases, 127 - 15 = 112. For 0x3C00 the exponent 15 becomes
    // 127, which is 1.0.
    bits = sign | (exp + 112) << 23 | mant << 13;
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

void readHalf(RowSource &src, const Header &h, KXBITMAP *dib) {
  // Floats written per bitmap pixel. Samples beyond the fourth are skipped, but they still count
  // in the file's pixel stride.
  const unsigned out = h.spp >= 4 ? 4 : h.spp;
  if (h.planar == PLANARCONFIG_SEPARATE) {
    src.forEachRow(out, [&](uint32_t y, int p, const uint8_t *row) {
      float *dst = reinterpret_cast<float *>(lineOf(dib, h, y));
      for (uint32_t x = 0; x < h.width; ++x) {
        uint16_t v;
        std::memcpy(&v, row + 2 * size_t(x), 2);
        // The plane number selects the channel, so pixels are completed over several passes.
        dst[size_t(x) * out + p] = halfToFloat(v);
      }
    });
    return;
  }
  src.forEachRow(1, [&](uint32_t y, int, const uint8_t *row) {
    float *dst = reinterpret_cast<float *>(lineOf(dib, h, y));
    for (uint32_t x = 0; x < h.width; ++x) {
      for (unsigned s = 0; s < out; ++s) {
        uint16_t v;
        // Steps through the file by its sample count and through the bitmap by out, which differ
        // when there are extra samples.
        std::memcpy(&v, row + 2 * (size_t(x) * h.spp + s), 2);
        dst[size_t(x) * out + s] = halfToFloat(v);
      }
    }
  });
}

void readLogLuv(RowSource &src, const Header &h, KXBITMAP *dib) {
  if (h.planar == PLANARCONFIG_SEPARATE) {
    throw std::runtime_error("Unable to handle PLANARCONFIG_SEPARATE LogLuv images");
  }
  src.forEachRow(1, [&](uint32_t y, int, const uint8_t *row) {
    float *dst = reinterpret_cast<float *>(lineOf(dib, h, y));
    for (uint32_t x = 0; x < h.width; ++x) {
      float xyz[3];
      // Copied out because the row buffer is bytes. With three samples each pixel takes 12 bytes,
      // the codec's XYZ triple in floats.
      std::memcpy(xyz, row + 12 * size_t(x) * h.spp / 3, 12);
      const float X = xyz[0], Y = xyz[1], Z = xyz[2];
      // Converts XYZ to RGB. Each row of factors sums to 1, so X = Y = Z = 1 gives 1, 1, 1.
      // writeDirectoryFields applies the opposite conversion.
      dst[3 * x + 0] = 2.690f * X - 1.276f * Y - 0.414f * Z;
      dst[3 * x + 1] = -1.022f * X + 1.978f * Y + 0.044f * Z;
      dst[3 * x + 2] = 0.061f * X - 0.224f * Y + 1.163f * Z;
    }
  });
}

// The bitmap has no room for alpha per pixel, so it becomes alpha per palette index. When pixels
// of one index disagree, the last one read decides.
void readIndexAlpha(TIFF *tif, RowSource &src, const Header &h, KXBITMAP *dib) {
  buildPalette(tif, h, dib);
  BYTE table[256];
  // Indexes no pixel uses stay opaque.
  std::memset(table, 255, sizeof table);
  if (h.planar == PLANARCONFIG_SEPARATE) {
    src.forEachRow(2, [&](uint32_t y, int p, const uint8_t *row) {
      BYTE *line = lineOf(dib, h, y);
      if (p == 0) {
        std::memcpy(line, row, h.width);
      } else {
        // Works because plane 0 is complete by now, so line already holds the indexes that alpha
        // belongs to.
        for (uint32_t x = 0; x < h.width; ++x) table[line[x]] = row[x];
      }
    });
  } else {
    src.forEachRow(1, [&](uint32_t y, int, const uint8_t *row) {
      BYTE *line = lineOf(dib, h, y);
      for (uint32_t x = 0; x < h.width; ++x) {
        line[x] = row[size_t(x) * h.spp];
        table[line[x]] = row[size_t(x) * h.spp + 1];
      }
    });
  }
  Kestrix_SetTransparencyTable(dib, table, 256);
  Kestrix_SetTransparent(dib, TRUE);
}

// Samples as stored, the first bitmap-pixel bytes of each file pixel; a fifth
// separated sample goes to `alpha` when given.
void readGeneric(RowSource &src, const Header &h, KXBITMAP *dib, KXBITMAP *alpha) {
  const size_t line = Kestrix_GetLine(dib);
  // Zero for 1 and 4-bit bitmaps; those take the whole-row copy further down, which does not use
  // it.
  const unsigned pixelBytes = unsigned(h.bpp) / 8;
  const unsigned sampleBytes = h.bps / 8;
  if (h.planar == PLANARCONFIG_SEPARATE && h.spp > 1) {
    // Each plane's samples go to their byte position in every pixel.
    const int wanted = alpha ? 5 : int(pixelBytes / std::max(1u, sampleBytes));
    // Without an alpha bitmap the plane count is pixel bytes over sample bytes: 6 / 2 = 3 for
    // 16-bit RGB. Further planes are not read.
    src.forEachRow(std::max(1, wanted), [&](uint32_t y, int p, const uint8_t *row) {
      if (p == 4) {
        std::memcpy(lineOf(alpha, h, y), row, size_t(h.width) * sampleBytes);
        return;
      }
      BYTE *dst = lineOf(dib, h, y) + size_t(p) * sampleBytes;
      for (uint32_t x = 0; x < h.width; ++x) {
        std::memcpy(dst + size_t(x) * pixelBytes, row + size_t(x) * sampleBytes, sampleBytes);
      }
    });
    return;
  }
  const uint64_t rb = src.rowBytes();
  // Bytes per pixel in the file. It exceeds pixelBytes when the file has samples the bitmap cannot
  // hold, as with five 8-bit inks and extras against 4 bytes.
  const size_t filePixel = (size_t(h.spp) * h.bps) / 8;
  src.forEachRow(1, [&](uint32_t y, int, const uint8_t *row) {
    BYTE *dst = lineOf(dib, h, y);
    if (h.bpp < 8 || filePixel == pixelBytes) {
      // Bounded by the shorter of file row and scan line, so neither buffer is overrun.
      std::memcpy(dst, row, size_t(std::min<uint64_t>(rb, line)));
    } else {
      for (uint32_t x = 0; x < h.width; ++x) {
        std::memcpy(dst + size_t(x) * pixelBytes, row + size_t(x) * filePixel, pixelBytes);
      }
    }
    if (alpha) {
      BYTE *a = lineOf(alpha, h, y);
      for (uint32_t x = 0; x < h.width; ++x) {
        // The fifth sample starts behind four others: byte 4 at 8 bits, byte 8 at 16 bits.
        std::memcpy(a + size_t(x) * sampleBytes, row + size_t(x) * filePixel + 4 * sampleBytes,
                    sampleBytes);
      }
    }
  });
}

// The file stores red first, while the 24 and 32-bit bitmaps keep blue in the first byte.
// Separated pixels are inks and must keep their order; other pixel types are left as read.
void swapRedBlueIfRgb(KXBITMAP *dib, const Header &h) {
  if (h.type == KXT_BITMAP && h.bpp >= 24 && h.photometric != PHOTOMETRIC_SEPARATED) {
    SwapRedBlueInPlace(dib);
  }
}

// ---- Metadata -------------------------------------------------------------------

void readMetadata(TiffContext &c, const Header &h, KXBITMAP *dib, int flags, bool dropIcc) {
  TIFF *tif = c.tif;
  uint32_t n = 0;
  void *data = nullptr;
  // After a conversion to RGB the embedded profile would describe inks the bitmap no longer holds,
  // so it is left out.
  if (!dropIcc && TIFFGetField(tif, TIFFTAG_ICCPROFILE, &n, &data) == 1 && data && n > 0) {
    Kestrix_CreateICCProfile(dib, data, long(n));
  }
  if (h.photometric == PHOTOMETRIC_SEPARATED && (flags & TIFF_LOAD_KEEP_CMYK)) {
    KXICCPROFILE *icc = Kestrix_GetICCProfile(dib);
    // An empty profile is created to carry the flag when the file had none. saveLayout looks for
    // that flag, so kept CMYK pixels are saved as separated again.
    if (icc && icc->size == 0) icc = Kestrix_CreateICCProfile(dib, nullptr, 0);
    if (icc) icc->flags |= KXICC_COLOR_IS_CMYK;
  }
  // The rich-TIFF IPTC field is UNDEFINED bytes in libtiff, counted in bytes.
  if (TIFFGetField(tif, TIFFTAG_RICHTIFFIPTC, &n, &data) == 1 && data && n > 0) {
    readIptcBlock(dib, static_cast<const BYTE *>(data), n);
  }
  if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &n, &data) == 1 && data && n > 0) {
    storeMetadataTag(dib, KXMD_XMP, "XMLPacket", TIFFTAG_XMLPACKET, KXDT_ASCII, n, n, data);
  }
  readGeoTiffTags(tif, dib);
  readTiffDirectoryTags(tif, TABLE_MAIN_IFD, dib);
  toff_t exif = 0;
  if (TIFFGetField(tif, TIFFTAG_EXIFIFD, &exif) == 1 && exif) {
    // Reading the EXIF directory replaces the current one inside libtiff. It therefore comes after
    // the tags of the main directory, and that directory is selected again for attachThumbnail.
    tdir_t current = TIFFCurrentDirectory(tif);
    if (TIFFReadEXIFDirectory(tif, exif)) readTiffDirectoryTags(tif, TABLE_EXIF_IFD, dib);
    TIFFSetDirectory(tif, current);
  }
}

// ---- Load -----------------------------------------------------------------------

BitmapPtr decodeDirectory(TiffContext &c, int flags, bool withThumbnail);

// Tries the first sub-directory, then the Photoshop resource block. The main directory has to be
// current on entry and is current again on return.
void attachThumbnail(TiffContext &c, KXBITMAP *dib) {
  TIFF *tif = c.tif;
  const tdir_t current = TIFFCurrentDirectory(tif);
  uint16_t count = 0;
  uint64_t *offsets = nullptr;
  if (TIFFGetField(tif, TIFFTAG_SUBIFD, &count, &offsets) == 1 && count > 0 && offsets) {
    // The array belongs to the current directory and is freed when another is selected, so the
    // offset is copied first.
    const uint64_t first = offsets[0];
    BitmapPtr thumb;
    if (TIFFSetSubDirectory(tif, first)) {
      try {
        // Passing false keeps a thumbnail from looking for a thumbnail of its own, which ends the
        // recursion after one level.
        thumb = decodeDirectory(c, 0, false);
      } catch (const std::exception &) {
        // A broken thumbnail leaves the image without one.
      }
    }
    // Needed even after a failed switch, because the Photoshop tag below is looked up in the main
    // directory.
    TIFFSetDirectory(tif, current);
    clearError(c);
    // A sub-directory that did not decode falls through to the Photoshop thumbnail.
    if (thumb) {
      Kestrix_SetThumbnail(dib, thumb.get());
      return;
    }
  }
  uint32_t n = 0;
  void *data = nullptr;
  if (TIFFGetField(tif, TIFFTAG_PHOTOSHOP, &n, &data) == 1 && data && n > 0) {
    BitmapPtr thumb = psdResourceThumbnail(static_cast<const BYTE *>(data), n);
    if (thumb) Kestrix_SetThumbnail(dib, thumb.get());
  }
}

// Works on the directory that is current in libtiff. Metadata is read after the pixels, since the
// CMYK path may swap the bitmap for a new one and anything attached earlier would be lost with the
// old.
BitmapPtr decodeDirectory(TiffContext &c, int flags, bool withThumbnail) {
  TIFF *tif = c.tif;
  const bool headerOnly = (flags & LOAD_NOPIXELS) != 0;
  Header h = readHeader(c);
  const bool separated = h.photometric == PHOTOMETRIC_SEPARATED;
  const bool keepCmyk = (flags & TIFF_LOAD_KEEP_CMYK) != 0;
  // Separated pixels keep at most four samples; a fifth becomes alpha.
  const bool withAlphaPlane =
      separated && h.spp > 4 && !keepCmyk && !headerOnly && (h.bps == 8 || h.bps == 16);
  if (!headerOnly) {
    // Every strip would fail: refuse before allocating the image.
    if (!TIFFIsCODECConfigured(h.compression)) {
      throw std::runtime_error("Unsupported TIFF compression " + std::to_string(h.compression));
    }
    checkPlausible(c, h);
  }
  // A header-only load describes what the full load ends with: separated
  // pixels without extra samples become RGB.
  Header shape = h;
  // Only the bitmap's shape changes; h keeps the file's own layout, which the readers and the
  // metadata step still need.
  if (headerOnly && separated && !keepCmyk && h.spp <= 4) {
    if (h.type == KXT_RGBA16) shape.type = KXT_RGB16, shape.bpp = 48;
    if (h.type == KXT_BITMAP && h.bpp == 32) shape.bpp = 24;
  }
  BitmapPtr dib = allocate(shape, headerOnly);
  setResolution(tif, dib.get());
  bool dropIcc = false;

  if (!headerOnly) {
    RowSource src{tif, h};
    // The order of these tests decides the reader. Converted colour spaces, LogLuv and half floats
    // need special decoding and are ruled out before the plain sample copies.
    if (usesRgbaInterface(h.photometric)) {
      readRgbaInterface(c, h, dib.get());
    } else if (h.photometric == PHOTOMETRIC_LOGLUV) {
      readLogLuv(src, h, dib.get());
    } else if (isHalfLayout(h)) {
      readHalf(src, h, dib.get());
    } else if (isGreyOrPalette(h.photometric) && h.bps == 8 && h.spp >= 2) {
      readIndexAlpha(tif, src, h, dib.get());
    } else {
      if (h.bpp <= 8 && h.type == KXT_BITMAP) buildPalette(tif, h, dib.get());
      BitmapPtr alpha;
      if (withAlphaPlane) {
        // Matches the depth of the stored sample, so readGeneric can copy it without scaling.
        KESTRIX_TYPE at = h.bps == 16 ? KXT_UINT16 : KXT_BITMAP;
        alpha.reset(allocateBitmap(FALSE, at, int(h.width), int(h.height), h.bps, 0, 0, 0, true));
        if (!alpha) throw std::runtime_error("Failed to allocate temporary alpha channel");
      }
      readGeneric(src, h, dib.get(), alpha.get());
      if (separated && !keepCmyk) {
        // The fourth channel held black, which has no meaning after this step. The fifth sample
        // replaces it below, or the channel is removed.
        CmykToRgbInPlace(dib.get());
        dropIcc = true;
        if (alpha) {
          Kestrix_SetChannel(dib.get(), alpha.get(), KXCC_ALPHA);
          if (h.type == KXT_BITMAP) Kestrix_SetTransparent(dib.get(), TRUE);
        } else if (h.bpp == 32 || h.type == KXT_RGBA16) {
          KXBITMAP *plain = CopyWithoutAlpha(dib.get());
          if (!plain) {
            throw std::runtime_error(
                "Cannot allocate memory for buffer. CMYK image converted to RGB + pending Alpha");
          }
          // The copy replaces the bitmap that setResolution was applied to, so the resolution is
          // carried over by hand.
          Kestrix_SetDotsPerMeterX(plain, Kestrix_GetDotsPerMeterX(dib.get()));
          Kestrix_SetDotsPerMeterY(plain, Kestrix_GetDotsPerMeterY(dib.get()));
          dib.reset(plain);
        }
      } else {
        swapRedBlueIfRgb(dib.get(), h);
      }
    }
    // Damage is reported once for the whole image, and the bitmap is still returned with zeros in
    // the broken parts.
    if (src.damaged) Kestrix_OutputMessageProc(s_formatId, "%s", kParsingWarning);
  } else if (h.bpp <= 8 && h.type == KXT_BITMAP) {
    buildPalette(tif, h, dib.get());
  }
  // Errors from damaged strips have been dealt with; clearing them keeps them from being quoted as
  // the reason for a later failure.
  clearError(c);
  // A header-only load of separated data drops the profile as well, in line with what the full
  // load returns.
  readMetadata(c, h, dib.get(), flags, dropIcc || (separated && !keepCmyk));
  clearError(c);
  if (withThumbnail) attachThumbnail(c, dib.get());
  return dib;
}

// ---- Save -----------------------------------------------------------------------

struct SaveLayout {
  // Describes the samples as they go into the file. Tags, compression and row packing all follow
  // from it, so they cannot disagree.
  uint16_t spp, bps, photometric, sampleFormat;
  bool alphaExtra = false;  // one unassociated-alpha extra sample
  bool indexAlpha = false;  // 8-bit transparent: index and alpha pairs
  bool cmyk = false;
};

SaveLayout saveLayout(KXBITMAP *dib, int flags) {
  const KESTRIX_TYPE type = Kestrix_GetImageType(dib);
  const unsigned bpp = Kestrix_GetBPP(dib);
  KXICCPROFILE *icc = Kestrix_GetICCProfile(dib);
  // CMYK comes from the profile flag or from the save flag. It matters only for 32-bit and
  // 16-bit-per-channel RGBA pixels, where the fourth channel can hold black.
  const bool cmyk = (icc && (icc->flags & KXICC_COLOR_IS_CMYK)) || (flags & TIFF_SAVE_CMYK);
  SaveLayout l{1, uint16_t(bpp), PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT};
  switch (type) {
    case KXT_BITMAP:
      if (bpp == 1 || bpp == 4 || bpp == 8) {
        switch (Kestrix_GetColorType(dib)) {
          case KXC_MINISWHITE: l.photometric = PHOTOMETRIC_MINISWHITE; break;
          case KXC_MINISBLACK: l.photometric = PHOTOMETRIC_MINISBLACK; break;
          default: l.photometric = PHOTOMETRIC_PALETTE; break;
        }
        // Turns each pixel into an index and alpha pair, the layout readIndexAlpha takes apart on
        // loading.
        if (bpp == 8 && Kestrix_IsTransparent(dib)) {
          l.spp = 2;
          l.indexAlpha = true;
        }
        l.bps = uint16_t(bpp);
      } else if (bpp == 24) {
        l = {3, 8, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT};
      } else if (bpp == 32) {
        l = {4, 8, cmyk ? uint16_t(PHOTOMETRIC_SEPARATED) : uint16_t(PHOTOMETRIC_RGB),
             SAMPLEFORMAT_UINT};
        l.cmyk = cmyk;
        // With inks the fourth sample is black, so it must not be declared as alpha.
        l.alphaExtra = !cmyk;
      } else {
        throw std::runtime_error("Unsupported format: " + std::to_string(bpp) +
                                 "-bit standard bitmaps cannot be saved as TIFF");
      }
      break;
    case KXT_RGB16: l = {3, 16, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT}; break;
    case KXT_RGBA16:
      l = {4, 16, cmyk ? uint16_t(PHOTOMETRIC_SEPARATED) : uint16_t(PHOTOMETRIC_RGB),
           SAMPLEFORMAT_UINT};
      l.cmyk = cmyk;
      l.alphaExtra = !cmyk;
      break;
    case KXT_RGBF:
      // The LogLuv choice also fixes the compression, and it makes the row loop convert RGB to
      // XYZ.
      l = {3, 32, (flags & TIFF_SAVE_LOGLUV) ? uint16_t(PHOTOMETRIC_LOGLUV) : uint16_t(PHOTOMETRIC_RGB),
           SAMPLEFORMAT_IEEEFP};
      break;
    case KXT_RGBAF: l = {4, 32, PHOTOMETRIC_RGB, SAMPLEFORMAT_IEEEFP}; break;
    case KXT_UINT16: case KXT_UINT32: l = {1, uint16_t(bpp), PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT}; break;
    case KXT_INT16: case KXT_INT32: l = {1, uint16_t(bpp), PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_INT}; break;
    case KXT_FLOAT: case KXT_DOUBLE: l = {1, uint16_t(bpp), PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_IEEEFP}; break;
    case KXT_COMPLEX: l = {1, 128, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_COMPLEXIEEEFP}; break;
    default: throw std::runtime_error("Unsupported format");
  }
  return l;
}

// The first match wins, so with several flags set the order here decides. Requests that do not
// suit the pixels fall through to a later rule: a fax flag on 8-bit data ends up as LZW.
uint16_t chooseCompression(const SaveLayout &l, int flags, bool *jpeg) {
  const unsigned pixelBits = unsigned(l.spp) * l.bps;
  *jpeg = false;
  // Comes before the flags because LogLuv data needs its own codec.
  if (l.photometric == PHOTOMETRIC_LOGLUV) return COMPRESSION_SGILOG;
  if (flags & TIFF_SAVE_PACKBITS) return COMPRESSION_PACKBITS;
  if (flags & TIFF_SAVE_DEFLATE) return COMPRESSION_DEFLATE;
  if (flags & TIFF_SAVE_ADOBE_DEFLATE) return COMPRESSION_ADOBE_DEFLATE;
  if (flags & TIFF_SAVE_NONE) return COMPRESSION_NONE;
  if (pixelBits == 1 && (flags & TIFF_SAVE_CCITT_G3)) return COMPRESSION_CCITTFAX3;
  if (pixelBits == 1 && (flags & TIFF_SAVE_CCITT_G4)) return COMPRESSION_CCITTFAX4;
  if (flags & TIFF_SAVE_LZW) return COMPRESSION_LZW;
  if (flags & TIFF_SAVE_JPEG) {
    // JPEG is used for 8-bit grey and 24-bit colour. Palette indexes would be ruined by lossy
    // coding, so they take LZW.
    if ((pixelBits == 8 && l.photometric != PHOTOMETRIC_PALETTE) || pixelBits == 24) {
      *jpeg = true;
      return COMPRESSION_JPEG;
    }
    return COMPRESSION_LZW;
  }
  if (pixelBits == 1) return COMPRESSION_CCITTFAX4;
  switch (pixelBits) {
    // Covers the pixel sizes saveLayout produces above 1 bit, 16 being both single samples and
    // index and alpha pairs.
    case 4: case 8: case 16: case 24: case 32: case 48: case 64: case 96: case 128:
      return COMPRESSION_LZW;
    default:
      return COMPRESSION_NONE;
  }
}

// Sets the tags of one directory and writes its rows; the caller then closes the directory. Layout
// and compression tags have to be in place before the first scan line, because libtiff fixes its
// encoder and strip layout at that point.
void writeDirectoryFields(TiffContext &c, KXBITMAP *dib, int page, int flags, bool thumbnail,
                          bool thumbnailFollows) {
  TIFF *tif = c.tif;
  const SaveLayout l = saveLayout(dib, flags);
  const uint32_t width = Kestrix_GetWidth(dib), height = Kestrix_GetHeight(dib);
  if (width == 0 || height == 0) throw std::runtime_error("Cannot save an empty bitmap as TIFF");

  KXICCPROFILE *icc = Kestrix_GetICCProfile(dib);
  if (icc && icc->data && icc->size > 0) TIFFSetField(tif, TIFFTAG_ICCPROFILE, icc->size, icc->data);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.spp);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bps);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.photometric);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, l.sampleFormat);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  if (l.alphaExtra || l.indexAlpha) {
    uint16_t kind = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
  }
  if (l.cmyk) {
    TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
    TIFFSetField(tif, TIFFTAG_NUMBEROFINKS, 4);
  }
  if (l.photometric == PHOTOMETRIC_LOGLUV) TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  // Stored as whole dots per inch: 11811 per metre times 0.0254 is 299.999, rounded to 300.
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(std::lround(Kestrix_GetDotsPerMeterX(dib) * 0.0254)));
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(std::lround(Kestrix_GetDotsPerMeterY(dib) * 0.0254)));
  if (page < 0) {
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, thumbnail ? FILETYPE_REDUCEDIMAGE : 0);
  } else {
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    // The second number is the page total; 0 means it is not known, as pages are written one by
    // one.
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, page, 0);
    char name[32];
    std::snprintf(name, sizeof name, "Page %d", page);
    TIFFSetField(tif, TIFFTAG_PAGENAME, name);
  }
  if (l.photometric == PHOTOMETRIC_PALETTE) {
    // The tag needs all 2^bps entries whatever the palette uses; unused ones stay zero.
    // Multiplying by 257 maps 255 to 65535, and buildPalette divides by the same number.
    const size_t n = size_t(1) << l.bps;
    std::vector<uint16_t> r(n), g(n), b(n);
    const RGBQUAD *pal = Kestrix_GetPalette(dib);
    const unsigned used = std::min<unsigned>(Kestrix_GetColorsUsed(dib), unsigned(n));
    for (unsigned i = 0; pal && i < used; ++i) {
      r[i] = uint16_t(pal[i].rgbRed * 257);
      g[i] = uint16_t(pal[i].rgbGreen * 257);
      b[i] = uint16_t(pal[i].rgbBlue * 257);
    }
    TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  }
  bool jpeg = false;
  const uint16_t compression = chooseCompression(l, flags, &jpeg);
  // Set before the strip size and the tags below, as libtiff knows predictor and fax options only
  // once their codec is selected.
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  uint32_t rps = TIFFDefaultStripSize(tif, UINT32_MAX);
  // JPEG works in blocks of 8 rows, so the count moves up to a multiple of 8: 20 becomes 24, and
  // 16 also becomes 24.
  if (jpeg) rps = (rps / 8) * 8 + 8;
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);
  if (compression == COMPRESSION_LZW || compression == COMPRESSION_DEFLATE ||
      compression == COMPRESSION_ADOBE_DEFLATE) {
    // Storing differences between neighbours helps smooth samples of 8 or 16 bits. Palette indexes
    // have no such order, so they are written plain.
    const bool predict = (l.bps == 8 || l.bps == 16) && unsigned(l.spp) * l.bps >= 8 &&
                         l.photometric != PHOTOMETRIC_PALETTE && compression == COMPRESSION_LZW;
    TIFFSetField(tif, TIFFTAG_PREDICTOR, predict ? PREDICTOR_HORIZONTAL : PREDICTOR_NONE);
  }
  if (compression == COMPRESSION_CCITTFAX3) {
    TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, 5u);
    // Replaces the bit order set earlier, for this codec alone.
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
  }

  // Profile aside, metadata goes with the main image; thumbnails get none of the blocks below.
  if (!thumbnail) {
    BYTE *block = nullptr;
    DWORD length = 0;
    if (Kestrix_GetMetadataCount(KXMD_IPTC, dib) > 0 && writeIptcBlock(dib, &block, &length) &&
        block) {
      // Bytes, padded to whole 32-bit words for readers that count in longs.
      std::vector<BYTE> padded((length / 4) * 4 + 4, 0);
      // The buffer size rounds up and adds a word when the length is already a multiple of 4: 10
      // becomes 12, 12 becomes 16. The tail stays zero.
      std::memcpy(padded.data(), block, length);
      std::free(block);
      TIFFSetField(tif, TIFFTAG_RICHTIFFIPTC, uint32_t(padded.size()), padded.data());
    }
    KXTAG *xmp = nullptr;
    if (Kestrix_GetMetadata(KXMD_XMP, dib, "XMLPacket", &xmp) && xmp && Kestrix_GetTagValue(xmp)) {
      TIFFSetField(tif, TIFFTAG_XMLPACKET, uint32_t(Kestrix_GetTagLength(xmp)),
                   Kestrix_GetTagValue(xmp));
    }
    writeExifMainToTiff(tif, TABLE_MAIN_IFD, dib);
    writeGeoTiffTags(tif, dib);
    if (thumbnailFollows) {
      uint64_t placeholder = 0;
      // Reserves one sub-directory slot. libtiff treats the next directory written as that child
      // and fills in its offset, so encode has to write the thumbnail straight after this one.
      TIFFSetField(tif, TIFFTAG_SUBIFD, 1, &placeholder);
    }
  }

  // Rows from the top: scan line height - 1 first.
  const tmsize_t scanline = TIFFScanlineSize(tif);
  if (scanline <= 0) failWith(c, "Memory allocation failed");
  std::vector<uint8_t> row(static_cast<size_t>(scanline));
  const unsigned bpp = Kestrix_GetBPP(dib);
  const size_t lineBytes = Kestrix_GetLine(dib);
  const BYTE *table = Kestrix_GetTransparencyTable(dib);
  for (uint32_t y = 0; y < height; ++y) {
    const BYTE *src = Kestrix_GetScanLine(dib, int(height - 1 - y));
    if (l.indexAlpha) {
      for (uint32_t x = 0; x < width; ++x) {
        row[2 * x] = src[x];
        // Indexes beyond the table, or a missing table, give an opaque pixel.
        row[2 * x + 1] = table && int(src[x]) < Kestrix_GetTransparencyCount(dib) ? table[src[x]] : 255;
      }
    } else if (l.photometric == PHOTOMETRIC_LOGLUV) {
      const float *in = reinterpret_cast<const float *>(src);
      float *out = reinterpret_cast<float *>(row.data());
      for (uint32_t x = 0; x < width; ++x) {
        const float R = in[3 * x], G = in[3 * x + 1], B = in[3 * x + 2];
        // Converts RGB to XYZ for the LogLuv codec. Each row of factors sums to 1, so white stays
        // 1, 1, 1.
        out[3 * x + 0] = 0.497f * R + 0.339f * G + 0.164f * B;
        out[3 * x + 1] = 0.256f * R + 0.678f * G + 0.066f * B;
        out[3 * x + 2] = 0.023f * R + 0.113f * G + 0.864f * B;
      }
    } else {
      // Limited to the shorter length: bitmap lines and file rows need not be equally long.
      std::memcpy(row.data(), src, std::min(lineBytes, size_t(scanline)));
      if (Kestrix_GetImageType(dib) == KXT_BITMAP && bpp >= 24 && !l.cmyk) {
        const unsigned step = bpp / 8;
        // Puts red first, as RGB files need. It works on the copy in row, so the caller's bitmap
        // is unchanged.
        for (uint32_t x = 0; x < width; ++x) std::swap(row[x * step], row[x * step + 2]);
      }
    }
    if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) failWith(c, "Write error while saving TIFF");
  }
}

// Writes the image and then its thumbnail as two directories in a row. The flag passed with the
// first announces the second, so neither call may be dropped or moved on its own.
void encode(TiffContext &c, KXBITMAP *dib, int page, int flags) {
  if (!Kestrix_HasPixels(dib)) throw std::runtime_error("Cannot save a header-only bitmap");
  KXBITMAP *thumb = Kestrix_GetThumbnail(dib);
  clearError(c);
  writeDirectoryFields(c, dib, page, flags, false, thumb != nullptr);
  if (!TIFFWriteDirectory(c.tif)) failWith(c, "Write error while saving TIFF");
  if (thumb) {
    writeDirectoryFields(c, thumb, page, flags, true, false);
    if (!TIFFWriteDirectory(c.tif)) failWith(c, "Write error while saving TIFF");
  }
}

// ---- Slots ----------------------------------------------------------------------

void *Open(KestrixIO *io, void *handle, BOOL read) {
  if (!io || !handle) return nullptr;
  try {
    // Owned here until the open has succeeded, so every early exit frees it. After release the
    // context belongs to the caller, who hands it back to Close.
    std::unique_ptr<TiffContext> c(new TiffContext{io, handle});
    c->tif = openTiff(c.get(), read != FALSE);
    if (!c->tif) {
      if (c->error[0]) {
        Kestrix_OutputMessageProc(s_formatId, "Error while opening TIFF: data is invalid (%s)",
                                  c->error);
      } else {
        Kestrix_OutputMessageProc(s_formatId, "Error while opening TIFF: data is invalid");
      }
      return nullptr;
    }
    return c.release();
  } catch (...) {
    // No exception may leave this slot, so anything thrown during setup ends as a message and a
    // null result.
    Kestrix_OutputMessageProc(s_formatId, "Memory allocation failed");
  }
  return nullptr;
}

void Close(KestrixIO *, void *, void *data) {
  auto *c = static_cast<TiffContext *>(data);
  if (!c) return;
  // Closing comes first, because libtiff may still flush data through the callbacks, and those use
  // the context.
  if (c->tif) TIFFClose(c->tif);
  delete c;
}

int PageCount(KestrixIO *, void *, void *data) {
  auto *c = static_cast<TiffContext *>(data);
  if (!c || !c->tif) return 0;
  int n = static_cast<int>(TIFFNumberOfDirectories(c->tif));
  // Counting walks the directory chain and can log errors in a damaged file; they should not be
  // quoted by a later Load.
  clearError(*c);
  return n;
}

KXBITMAP *Load(KestrixIO *io, void *handle, int page, int flags, void *data) {
  auto *c = static_cast<TiffContext *>(data);
  if (!io || !handle || !c || !c->tif) return nullptr;
  return reportingFailures(s_formatId, static_cast<KXBITMAP *>(nullptr), KX_MSG_DIB_ALLOCATION, [&] {
    clearError(*c);
    // Page -1 asks for the first directory; other negative numbers and pages libtiff cannot select
    // are refused.
    if (page != -1 && (page < 0 || !TIFFSetDirectory(c->tif, tdir_t(page)))) {
      throw std::runtime_error(kOpenError);
    }
    // An earlier Load may have left another directory current, so the first one is selected again.
    if (page == -1 && TIFFCurrentDirectory(c->tif) != 0) TIFFSetDirectory(c->tif, 0);
    clearError(*c);
    return decodeDirectory(*c, flags, true).release();
  });
}

BOOL Save(KestrixIO *io, KXBITMAP *dib, void *handle, int page, int flags, void *data) {
  auto *c = static_cast<TiffContext *>(data);
  if (!io || !dib || !handle || !c || !c->tif) return FALSE;
  // Failures inside encode arrive as exceptions, and FALSE is the result handed over for that
  // case.
  return reportingFailures(s_formatId, BOOL(FALSE), "Memory allocation failed", [&] {
    encode(*c, dib, page, flags);
    return BOOL(TRUE);
  });
}

BOOL Validate(KestrixIO *io, void *handle) {
  BYTE sig[4] = {};
  if (io->read(sig, 1, 4, handle) != 4) return FALSE;
  // Little-endian and big-endian marks, each with the number 42 in its own byte order. BigTIFF
  // files use 43 and are not matched.
  static const BYTE le[4] = {0x49, 0x49, 0x2A, 0x00}, be[4] = {0x4D, 0x4D, 0x00, 0x2A};
  return std::memcmp(sig, le, 4) == 0 || std::memcmp(sig, be, 4) == 0;
}

BOOL SupportsExportBPP(int bpp) {
  // 16 is missing because saveLayout refuses 16-bit standard bitmaps; wider pixel types are
  // covered by the type check.
  return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24 || bpp == 32;
}
// Relies on the order of the enum values, so a type added between these two would be reported as
// supported.
BOOL SupportsExportType(KESTRIX_TYPE type) { return type >= KXT_BITMAP && type <= KXT_RGBAF; }
BOOL SupportsYes() { return TRUE; }

#endif  // KX_HAVE_TIFF

}  // namespace

void PluginTIFF_Init(Plugin *plugin, int format_id) {
  // Runs with or without libtiff, so the format is still listed by name when the remaining slots
  // are left unset.
  fillIdentity<kIdentity>(plugin);
#if KX_HAVE_TIFF
  s_formatId = format_id;
  plugin->open = Open;
  plugin->close = Close;
  plugin->pageCount = PageCount;
  plugin->load = Load;
  plugin->save = Save;
  plugin->validate = Validate;
  plugin->supportsExportBPP = SupportsExportBPP;
  plugin->supportsExportType = SupportsExportType;
  plugin->supportsICCProfiles = SupportsYes;
  plugin->supportsNoPixels = SupportsYes;
#else
  (void)format_id;
#endif
}
