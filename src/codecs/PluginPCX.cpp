// PCX: ZSoft Paintbrush files, versions 0 to 5.
// Reads monochrome, 4 to 16-colour planar, 256-colour and 24-bit three-plane
// images, run-length encoded or raw. Other plane layouts are refused; no writer.
#include "Kestrix.h"

#include "codecs/CodecGuard.h"
#include "codecs/RasterKit.h"
#include "core/Bitmap.h"
#include "codecs/CodecIdentity.h"
#include "codecs/Codecs.h"
#include "io/CodecIO.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Decodes a PCX stream into a 1, 4, 8 or 24-bit bitmap. Load hands the stream to decodeImage,
// which checks the first bytes with magicOk, unpacks the header with parseHeader, settles the
// layout and palette, and then expands one line after another with readLine. A decoded line holds
// its planes one behind the other, and decodeImage merges them into pixels. Validate shares
// magicOk with the loader, so both accept the same first four bytes. PluginPCX_Init has to store
// the format id before Load uses it for failure reports.
int s_formatId = -1;

constexpr unsigned kHeaderSize = 128;
constexpr unsigned kPaletteTail = 769;  // marker 0x0C and 256 RGB entries
constexpr BYTE kPaletteMarker = 0x0C;
constexpr BYTE kManufacturer = 10;

struct Header {
  unsigned version, encoding, bitsPerPlane, planes, bytesPerLine, paletteInfo;
  int xmin, ymin, xmax, ymax;
  unsigned hdpi, vdpi;
  BYTE egaPalette[48];
};

// Looks at four bytes, so the caller must have read at least that many: manufacturer, version up
// to 5, encoding 0 or 1, and 1 or 8 bits per plane.
bool magicOk(const BYTE *b) { return b[0] == kManufacturer && b[1] <= 5 && b[2] <= 1 && (b[3] == 1 || b[3] == 8); }

// Needs the full 128-byte header and checks nothing itself; bounds, layout and line size are
// tested in decodeImage.
Header parseHeader(const BYTE *b) {
  Header h;
  h.version = b[1];
  h.encoding = b[2];
  h.bitsPerPlane = b[3];
  h.xmin = kxio::getLE16(b + 4);
  h.ymin = kxio::getLE16(b + 6);
  h.xmax = kxio::getLE16(b + 8);
  h.ymax = kxio::getLE16(b + 10);
  h.hdpi = kxio::getLE16(b + 12);
  h.vdpi = kxio::getLE16(b + 14);
  std::memcpy(h.egaPalette, b + 16, 48);
  h.planes = b[65];
  h.bytesPerLine = kxio::getLE16(b + 66);
  h.paletteInfo = kxio::getLE16(b + 68);
  return h;
}

// One scan line of n bytes. A run reaching past the line end is cut there.
// Bytes a short read leaves behind are zero, not the previous line's.
void readLine(kxraster::ByteSource &src, BYTE *line, size_t n, bool rle) {
  if (!rle) {
    size_t got = src.readSome(line, n);
    std::memset(line + got, 0, n - got);
    return;
  }
  size_t at = 0;
  while (at < n) {
    int c = src.get();
    if (c < 0) break;
    // Two set top bits mark a run with its length in the low six: C5 20 gives five bytes of 20. A
    // literal of C0 or more therefore has to be stored as a run of one, and a run of length zero
    // consumes its two bytes and writes nothing.
    if ((c & 0xC0) == 0xC0) {
      const size_t count = size_t(c & 0x3F);
      int value = src.get();
      if (value < 0) break;
      const size_t k = count < n - at ? count : n - at;
      std::memset(line + at, value, k);
      at += k;
    } else {
      line[at++] = BYTE(c);
    }
  }
  std::memset(line + at, 0, n - at);
}

BitmapPtr decodeImage(kxio::Reader &in, int flags) {
  const int64_t start = in.tell();
  BYTE raw[kHeaderSize];
  const size_t got = in.readSome(raw, sizeof raw);
  // The length is tested first so that magicOk sees only bytes that were read. A stream cut after
  // a good start gets the parsing error instead.
  if (got < 4 || !magicOk(raw)) kxio::fail("Invalid magic number");
  if (got < sizeof raw) kxio::fail("Parsing error");
  const Header h = parseHeader(raw);

  if (h.xmax < h.xmin || h.ymax < h.ymin) {
    kxio::fail("Invalid image bounds (" + std::to_string(h.xmin) + "," + std::to_string(h.ymin) + ")-(" +
               std::to_string(h.xmax) + "," + std::to_string(h.ymax) + ")");
  }
  // The bounds are inclusive: xmin 0 and xmax 639 make a width of 640.
  const unsigned width = unsigned(h.xmax - h.xmin + 1), height = unsigned(h.ymax - h.ymin + 1);
  // Two to four 1-bit planes are EGA colour indices: a 4-bit bitmap.
  const bool egaPlanes = h.bitsPerPlane == 1 && h.planes >= 2 && h.planes <= 4;
  const unsigned bpp = egaPlanes ? 4 : h.planes * h.bitsPerPlane;
  const bool layoutOk = (h.planes == 1 && (h.bitsPerPlane == 1 || h.bitsPerPlane == 8)) || egaPlanes ||
                        (h.planes == 3 && h.bitsPerPlane == 8);
  if (!layoutOk) kxio::fail("Unsupported format");
  // The plane loops below index by width, so this keeps them inside the line buffer. A 10-pixel
  // line at 1 bit per plane fails with one byte per line and passes with two.
  if (uint64_t(h.bytesPerLine) * 8 < uint64_t(width) * h.bitsPerPlane) {
    kxio::fail("bytes per line (" + std::to_string(h.bytesPerLine) + ") too few for a width of " +
               std::to_string(width));
  }

  BitmapPtr dib = kxraster::allocate(flags, KXT_BITMAP, width, height, bpp, bpp == 24 ? 0xFF0000 : 0,
                                     bpp == 24 ? 0x00FF00 : 0, bpp == 24 ? 0x0000FF : 0);
  // Dots per inch become dots per metre, rounded: 72 gives 2835.
  Kestrix_SetDotsPerMeterX(dib.get(), unsigned(h.hdpi / 0.0254 + 0.5));
  Kestrix_SetDotsPerMeterY(dib.get(), unsigned(h.vdpi / 0.0254 + 0.5));

  RGBQUAD *pal = Kestrix_GetPalette(dib.get());
  if (bpp == 4) {
    for (unsigned i = 0; i < 16; ++i) {
      pal[i].rgbRed = h.egaPalette[3 * i];
      pal[i].rgbGreen = h.egaPalette[3 * i + 1];
      pal[i].rgbBlue = h.egaPalette[3 * i + 2];
    }
  } else if (bpp == 8) {
    // The grey ramp stands unless a palette is found in the last 769 bytes of the stream, which
    // takes a known position, enough bytes left and the marker.
    kxraster::greyRamp(dib.get(), 256);
    const int64_t left = in.remaining();
    if (start >= 0 && left >= int64_t(kPaletteTail)) {
      in.seek(in.tell() + left - kPaletteTail, "PCX palette");
      BYTE tail[kPaletteTail];
      in.read(tail, sizeof tail, "PCX palette");
      if (tail[0] == kPaletteMarker) {
        for (unsigned i = 0; i < 256; ++i) {
          pal[i].rgbRed = tail[1 + 3 * i];
          pal[i].rgbGreen = tail[2 + 3 * i];
          pal[i].rgbBlue = tail[3 + 3 * i];
        }
      }
      // Reading the tail moved the stream whether or not the marker matched, so it goes back to
      // the first byte after the header.
      in.seek(start + kHeaderSize, "PCX image data");
    }
  } else if (bpp == 1) {
    kxraster::greyRamp(dib.get(), 2);
  }
  // The palette and resolution are set by now, so a header-only load carries them too.
  if (flags & LOAD_NOPIXELS) return dib;

  const bool rle = h.encoding == 1;
  // One encoded line covers all planes, and a run may cross from one plane into the next.
  const size_t n = size_t(h.planes) * h.bytesPerLine;
  // A two-byte run expands to 63 bytes.
  kxio::checkPlausibleSize(in, uint64_t(n) * height, rle ? 31 : 1, "PCX image data");
  kxraster::ByteSource src(in, 2048);
  std::vector<BYTE> line(n);
  const unsigned rowBytes = Kestrix_GetLine(dib.get());
  for (unsigned y = 0; y < height; ++y) {
    readLine(src, line.data(), n, rle);
    BYTE *row = Kestrix_GetScanLine(dib.get(), int(height - 1 - y));
    if (h.planes == 1) {
      // Lines in the file may be padded beyond the bitmap's: with 5 pixels of 8 bits and 6 bytes
      // per line, the sixth byte is dropped.
      std::memcpy(row, line.data(), n < rowBytes ? n : rowBytes);
    } else if (egaPlanes) {
      // Pixels are OR-ed in a nibble at a time, so the row has to start at zero.
      std::memset(row, 0, rowBytes);
      for (unsigned x = 0; x < width; ++x) {
        unsigned v = 0;
        // Plane p supplies bit p of the index, leftmost pixel in the top bit. Pixel 10 is bit 5 of
        // byte 1 in each plane; set in planes 0 and 2 only, it gives index 5.
        for (unsigned p = 0; p < h.planes; ++p) v |= ((line[p * h.bytesPerLine + x / 8] >> (7 - x % 8)) & 1u) << p;
        // Even pixels take the high nibble: indices 5 and 3 make the byte 53 in hexadecimal.
        row[x / 2] |= BYTE(x % 2 ? v : v << 4);
      }
    } else {
      const BYTE *r = line.data(), *g = r + h.bytesPerLine, *b = g + h.bytesPerLine;
      for (unsigned x = 0; x < width; ++x) {
        row[3 * x + KX_RGBA_RED] = r[x];
        row[3 * x + KX_RGBA_GREEN] = g[x];
        row[3 * x + KX_RGBA_BLUE] = b[x];
      }
    }
  }
  src.rewind();
  return dib;
}

KXBITMAP *Load(KestrixIO *io, void *handle, int, int flags, void *) {
  if (!io || !handle) return nullptr;
  return reportingFailures(s_formatId, static_cast<KXBITMAP *>(nullptr), "Memory allocation failed", [&] {
    kxio::Reader in(*io, handle);
    return decodeImage(in, flags).release();
  });
}

// Reads from the current position and does not seek back.
BOOL Validate(KestrixIO *io, void *handle) {
  BYTE b[4] = {};
  if (io->read(b, 1, 4, handle) != 4) return FALSE;
  return magicOk(b) ? TRUE : FALSE;
}

BOOL SupportsNoPixels() { return TRUE; }

constexpr CodecIdentity kIdentity = {"PCX", "Zsoft Paintbrush", "pcx", true, nullptr, "image/x-pcx", true};

}  // namespace

void PluginPCX_Init(Plugin *plugin, int format_id) {
  s_formatId = format_id;
  fillIdentity<kIdentity>(plugin);
  plugin->load = Load;
  plugin->validate = Validate;
  plugin->supportsNoPixels = SupportsNoPixels;
}
