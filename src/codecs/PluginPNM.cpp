// PNM: portable bitmap, greymap and pixmap files (netpbm's PBM, PGM, PPM).
// Reads P1 to P6 with maxval up to 65535; writes 1-bit, 8-bit and 24-bit
// bitmaps and 16-bit grey and RGB images, binary or as text. One codec serves
// six registrations; messages carry the id of the last one.
#include "Kestrix.h"

#include "codecs/CodecGuard.h"
#include "codecs/RasterKit.h"
#include "core/Bitmap.h"
#include "codecs/CodecIdentity.h"
#include "codecs/Codecs.h"
#include "io/CodecIO.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns a PNM stream into a Kestrix bitmap and back. Decoding parses the header, allocates the
// bitmap, then runs one of two row readers: bit rows for types 1 and 4, sample rows for the
// others. Encoding picks the output kind from the bitmap's type and depth, then writes the header
// and the rows. Files store the top row first while scanline 0 is the bottom one, so both
// directions walk the scanlines from the highest index down. Load and Save wrap this work in
// reportingFailures, using the id below, which PluginPNM_Init sets.
int s_formatId = -1;

constexpr const char *kMsgMagic = "Invalid magic number";

struct Header {
  int type = 0;  // 1 to 6
  // maxval stays 1 for types 1 and 4, whose headers carry no such number; code testing maxval >
  // 255 then treats them as narrow.
  uint32_t width = 0, height = 0, maxval = 1;
};

bool isText(int type) { return type <= 3; }
int channelsOf(int type) { return (type == 3 || type == 6) ? 3 : 1; }
bool isBitmapType(int type) { return type == 1 || type == 4; }

Header readHeader(kxraster::ByteSource &src) {
  int p = src.get(), digit = src.get();
  // End of input gives a negative value from get(), so a file shorter than two bytes fails here as
  // well.
  if (p != 'P' || digit < '1' || digit > '6') kxio::fail(kMsgMagic);
  Header h;
  h.type = digit - '0';
  h.width = kxraster::readHeaderNumber(src);
  h.height = kxraster::readHeaderNumber(src);
  if (!isBitmapType(h.type)) {
    h.maxval = kxraster::readHeaderNumber(src);
    // The lower bound keeps Scale from dividing by zero; the upper one keeps a sample within two
    // bytes and the scale table within 65536 entries.
    if (h.maxval < 1 || h.maxval > 65535) kxio::fail("Invalid max value : " + std::to_string(h.maxval));
  }
  return h;
}

// Picks the pixel layout from the type and maxval: above 255 the samples need 16 bits, so P5 with
// maxval 1023 becomes KXT_UINT16, while maxval 100 gives an 8-bit bitmap.
BitmapPtr allocateFor(const Header &h, int flags) {
  const bool wide = h.maxval > 255;
  switch (h.type) {
    case 3: case 6:
      return wide ? kxraster::allocate(flags, KXT_RGB16, h.width, h.height, 48, 0, 0, 0, false)
                  : kxraster::allocate(flags, KXT_BITMAP, h.width, h.height, 24, 0xFF0000, 0x00FF00, 0x0000FF, false);
    case 2: case 5: {
      if (wide) return kxraster::allocate(flags, KXT_UINT16, h.width, h.height, 16, 0, 0, 0, false);
      BitmapPtr dib = kxraster::allocate(flags, KXT_BITMAP, h.width, h.height, 8, 0, 0, 0, false);
      // 8-bit pixels are palette indices, so the grey ramp is what makes a stored value show as
      // that grey.
      kxraster::greyRamp(dib.get(), 256);
      return dib;
    }
    // Types 1 and 4 land here, since readHeader lets nothing outside 1 to 6 through.
    default: {
      BitmapPtr dib = kxraster::allocate(flags, KXT_BITMAP, h.width, h.height, 1, 0, 0, 0, false);
      kxraster::greyRamp(dib.get(), 2);
      return dib;
    }
  }
}

// Rows are written whole, so the bitmap is allocated unzeroed; this clears
// the padding after a row.
void clearPadding(KXBITMAP *dib, BYTE *row) {
  const unsigned line = Kestrix_GetLine(dib);
  std::memset(row + line, 0, Kestrix_GetPitch(dib) - line);
}

// Sample scaling: s x 255 / maxval for 8-bit results, the integer part of
// s x 65535.0 / maxval for 16-bit ones; samples above maxval count as maxval.
struct Scale {
  // Built once per image, so that scaling a sample is a lookup. With maxval 100, sample 50 gives
  // 50 x 255 / 100 = 127; with maxval 1023, sample 512 gives 32799.
  uint32_t maxval;
  std::vector<uint16_t> table;
  explicit Scale(uint32_t m, bool wide) : maxval(m), table(m + 1) {
    for (uint32_t s = 0; s <= m; ++s) table[s] = wide ? uint16_t(double(s) * 65535.0 / m) : uint16_t(s * 255 / m);
  }
  // The clamp also keeps the index inside the table, because a file can hold samples above its own
  // maxval.
  uint16_t operator()(uint32_t s) const { return table[std::min(s, maxval)]; }
};

// Text sample: a decimal number between any separators.
uint32_t textSample(kxraster::ByteSource &src) { return kxraster::readHeaderNumber(src); }

// Plain PBM pixels are single digits; whitespace between them is optional.
int textBit(kxraster::ByteSource &src) {
  // Characters other than digits and comments are skipped, so "01 10" and "0110" both give four
  // pixels.
  for (;;) {
    int c = src.get();
    if (c < 0) kxio::fail("Parsing error");
    if (c == '0' || c == '1') return c - '0';
    // Digits inside a comment must not count as pixels, so the text is dropped up to the line end.
    if (c == '#') {
      while (c >= 0 && c != '\n' && c != '\r') c = src.get();
    }
  }
}

// Fills a 1-bit bitmap. File bits use 1 for black while the bitmap uses index 0, so both branches
// invert: type 4 a byte at a time, type 1 a pixel at a time.
void readBitmapRows(kxraster::ByteSource &src, KXBITMAP *dib, const Header &h) {
  const unsigned rowBytes = (h.width + 7) / 8;
  for (uint32_t y = 0; y < h.height; ++y) {
    BYTE *row = Kestrix_GetScanLine(dib, int(h.height - 1 - y));
    clearPadding(dib, row);
    if (h.type == 4) {
      // Short reads leave the rest white (file 0 bits read as index 1).
      size_t got = src.readSome(row, rowBytes);
      std::memset(row + got, 0, rowBytes - got);
      for (unsigned i = 0; i < rowBytes; ++i) row[i] = BYTE(~row[i]);
      continue;
    }
    // The loop below sets bits and never clears them, and the memory arrives unzeroed, so the row
    // must start at zero.
    std::memset(row, 0, rowBytes);
    for (uint32_t x = 0; x < h.width; ++x) {
      // 1 is black, palette index 0.
      if (!textBit(src)) row[x >> 3] |= BYTE(0x80 >> (x & 7));
    }
  }
}

// Each row takes one of three routes: text samples through the scale table, binary samples with
// maxval 255 straight into the scanline, or other binary samples through raw and the table. The
// first and last meet in values, which is then stored in the bitmap's layout.
void readGreyOrRgbRows(kxraster::ByteSource &src, KXBITMAP *dib, const Header &h) {
  const bool wide = h.maxval > 255;
  const unsigned channels = channelsOf(h.type);
  const size_t samples = size_t(h.width) * channels;
  const Scale scale(h.maxval, wide);
  const bool identity = h.maxval == 255;
  std::vector<BYTE> raw(isText(h.type) ? 0 : samples * (wide ? 2 : 1));
  std::vector<uint16_t> values(samples);
  for (uint32_t y = 0; y < h.height; ++y) {
    BYTE *row = Kestrix_GetScanLine(dib, int(h.height - 1 - y));
    clearPadding(dib, row);
    if (isText(h.type)) {
      for (size_t i = 0; i < samples; ++i) values[i] = scale(textSample(src));
    } else if (!wide && identity) {
      size_t got = src.readSome(row, samples);  // bytes are the pixels
      std::memset(row + got, 0, samples - got);
      if (channels == 3) {
        for (uint32_t x = 0; x < h.width; ++x) std::swap(row[3 * x], row[3 * x + 2]);  // RGB to BGR
      }
      continue;
    } else {
      size_t got = src.readSome(raw.data(), raw.size());
      // A truncated file leaves the missing samples at zero, that is black, instead of stale bytes
      // from the row before.
      std::memset(raw.data() + got, 0, raw.size() - got);
      if (wide) {
        // Two-byte samples are stored high byte first: bytes 1 and 2 make 1 x 256 + 2 = 258.
        for (size_t i = 0; i < samples; ++i) values[i] = scale(uint32_t(raw[2 * i] << 8) | raw[2 * i + 1]);
      } else {
        for (size_t i = 0; i < samples; ++i) values[i] = scale(raw[i]);
      }
    }
    if (wide) {
      std::memcpy(row, values.data(), samples * 2);  // UINT16 and RGB16 hold red, green, blue in order
    } else if (channels == 3) {
      for (uint32_t x = 0; x < h.width; ++x) {
        row[3 * x + KX_RGBA_RED] = BYTE(values[3 * x]);
        row[3 * x + KX_RGBA_GREEN] = BYTE(values[3 * x + 1]);
        row[3 * x + KX_RGBA_BLUE] = BYTE(values[3 * x + 2]);
      }
    } else {
      for (uint32_t x = 0; x < h.width; ++x) row[x] = BYTE(values[x]);
    }
  }
}

BitmapPtr decodeImage(kxio::Reader &in, int flags) {
  kxraster::ByteSource src(in);
  const Header h = readHeader(src);
  BitmapPtr dib = allocateFor(h, flags);
  // A header-only load stops before the size check and the row readers, so no sample data is
  // needed.
  if (flags & LOAD_NOPIXELS) {
    src.rewind();
    return dib;
  }
  const uint64_t sampleBytes = h.maxval > 255 ? 2 : 1;
  // Widened to 64 bits before multiplying, as 70000 x 70000 would already wrap in 32. A 10 x 3
  // type 4 image needs 2 bytes a row, 6 in all.
  const uint64_t dataBytes = isBitmapType(h.type) ? uint64_t((h.width + 7) / 8) * h.height
                                                  : uint64_t(h.width) * h.height * channelsOf(h.type) * sampleBytes;
  // Text needs at least two characters per sample (one per pixel for P1, whose
  // digits may touch), binary one byte per byte.
  kxraster::checkPlausibleSize(src, isText(h.type) ? (h.type == 1 ? uint64_t(h.width) * h.height : dataBytes * 2) : dataBytes,
                           1, "PNM sample data");
  if (isBitmapType(h.type)) readBitmapRows(src, dib.get(), h);
  else readGreyOrRgbRows(src, dib.get(), h);
  src.rewind();
  return dib;
}

// ---- Encoder ------------------------------------------------------------------------------

// Text lines: a newline once the column counter passes the limit; the counter
// runs on across rows.
class TextOut {
 public:
  // step is the number of characters one field takes, limit the column past which the line ends. A
  // caller must finish with flush(), as nothing else writes out the tail of the buffer.
  TextOut(kxio::Writer &out, unsigned step, unsigned limit) : out_(out), step_(step), limit_(limit) {}
  void field(const char *text) {
    buf_ += text;
    column_ += step_;
    // Tested after adding, so a line may pass the limit by up to one step: with step 4 and limit
    // 66, the 17th field reaches 68 and ends the line.
    if (column_ > limit_) {
      buf_ += '\n';
      column_ = 0;
    }
    if (buf_.size() > 60000) flush();
  }
  void flush() {
    out_.write(buf_.data(), buf_.size());
    buf_.clear();
  }

 private:
  kxio::Writer &out_;
  unsigned step_, limit_, column_ = 0;
  std::string buf_;
};

// Any nonzero flags value selects text. Unsupported types and header-only bitmaps are refused
// before the Writer exists, so they produce no output.
void encodeImage(KestrixIO &io, void *handle, KXBITMAP *dib, int flags) {
  const KESTRIX_TYPE type = Kestrix_GetImageType(dib);
  const unsigned bpp = Kestrix_GetBPP(dib);
  int kind = 0;  // 1 bitmap, 2 greymap, 3 pixmap
  uint32_t maxval = 255;
  if (type == KXT_UINT16) kind = 2, maxval = 65535;
  else if (type == KXT_RGB16) kind = 3, maxval = 65535;
  else if (type == KXT_BITMAP && bpp == 8) kind = 2;
  else if (type == KXT_BITMAP && bpp == 24) kind = 3;
  else if (type == KXT_BITMAP && bpp == 1) kind = 1;
  if (!kind) kxio::fail("PNM cannot store a bitmap of type " + std::to_string(int(type)) + " at " +
                        std::to_string(bpp) + " bits per pixel");
  if (!Kestrix_HasPixels(dib)) kxio::fail("a header-only bitmap has no pixels to save");
  const bool text = flags != 0;
  const unsigned w = Kestrix_GetWidth(dib), h = Kestrix_GetHeight(dib);
  kxio::Writer out(io, handle);
  char head[64];
  // Binary types sit three above their text twins: a pixmap is P3 as text and P6 as binary.
  int n = std::snprintf(head, sizeof head, "P%d\n%u %u\n", kind + (text ? 0 : 3), w, h);
  if (kind != 1) n += std::snprintf(head + n, sizeof head - n, "%u\n", maxval);
  out.write(head, size_t(n));

  // 1-bit rows are written as they look: a pixel is black (1) when its
  // palette colour is dark, whichever index that is.
  const BYTE darkOf[2] = {BYTE(kind == 1 && kxraster::isDarkEntry(dib, 0)), BYTE(kind == 1 && kxraster::isDarkEntry(dib, 1))};

  if (!text) {
    const unsigned samples = kind == 3 ? w * 3 : w;
    std::vector<BYTE> row(kind == 1 ? (w + 7) / 8 : size_t(samples) * (maxval > 255 ? 2 : 1));
    for (unsigned y = h; y-- > 0;) {
      const BYTE *src = Kestrix_GetScanLine(dib, int(y));
      if (kind == 1) {
        std::memcpy(row.data(), src, row.size());
        // If index 0 alone is dark, the bits are inverted, since 1 means black in the file. If
        // index 1 alone is dark, they already fit. If both entries match, the row is one solid
        // colour.
        if (darkOf[0] && !darkOf[1]) {
          for (BYTE &b : row) b = BYTE(~b);
        } else if (darkOf[0] == darkOf[1]) {
          std::memset(row.data(), darkOf[0] ? 0xFF : 0, row.size());
        }
        // Clears the unused low bits of the last byte: for width 10 the mask is 0xC0, keeping two
        // pixels. Without the test, a multiple of 8 would shift by 8 and wipe eight real pixels.
        if (w % 8) row.back() &= BYTE(0xFF << (8 - w % 8));
      } else if (maxval > 255) {
        const auto *v = reinterpret_cast<const uint16_t *>(src);
        for (unsigned i = 0; i < samples; ++i) kxio::putBE16(&row[2 * i], v[i]);
      } else if (kind == 3) {
        for (unsigned x = 0; x < w; ++x) {
          row[3 * x] = src[3 * x + KX_RGBA_RED];
          row[3 * x + 1] = src[3 * x + KX_RGBA_GREEN];
          row[3 * x + 2] = src[3 * x + KX_RGBA_BLUE];
        }
      } else {
        std::memcpy(row.data(), src, w);
      }
      out.write(row.data(), row.size());
    }
    return;
  }

  const bool wide = maxval > 255;
  // step must match the widths in the format strings below, separator included: "%3u " is 4
  // characters, three "%5u " are 18. The limits keep lines within 70 characters, for example 35
  // one-bit pixels of 2.
  unsigned step = 0, limit = 0;
  if (kind == 1) step = 2, limit = 68;
  else if (kind == 2) step = wide ? 6 : 4, limit = wide ? 64 : 66;
  else step = wide ? 18 : 12, limit = wide ? 52 : 58;
  TextOut lines(out, step, limit);
  char field[32];
  for (unsigned y = h; y-- > 0;) {
    const BYTE *src = Kestrix_GetScanLine(dib, int(y));
    const auto *v = reinterpret_cast<const uint16_t *>(src);
    for (unsigned x = 0; x < w; ++x) {
      if (kind == 1) {
        // The leftmost pixel is the top bit: x = 10 reads byte 1, bit 5.
        const unsigned index = (src[x >> 3] >> (7 - (x & 7))) & 1;
        std::snprintf(field, sizeof field, "%c ", darkOf[index] ? '1' : '0');
      } else if (kind == 2) {
        std::snprintf(field, sizeof field, wide ? "%5u " : "%3u ", unsigned(wide ? v[x] : src[x]));
      } else if (wide) {
        std::snprintf(field, sizeof field, "%5u %5u %5u ", unsigned(v[3 * x]), unsigned(v[3 * x + 1]),
                      unsigned(v[3 * x + 2]));
      } else {
        std::snprintf(field, sizeof field, "%3u %3u %3u ", unsigned(src[3 * x + KX_RGBA_RED]),
                      unsigned(src[3 * x + KX_RGBA_GREEN]), unsigned(src[3 * x + KX_RGBA_BLUE]));
      }
      lines.field(field);
    }
  }
  lines.flush();
}

// ---- Slots ------------------------------------------------------------------------------

KXBITMAP *Load(KestrixIO *io, void *handle, int, int flags, void *) {
  if (!io || !handle) return nullptr;
  return reportingFailures(s_formatId, static_cast<KXBITMAP *>(nullptr), KX_MSG_DIB_ALLOCATION, [&] {
    kxio::Reader in(*io, handle);
    // release() hands ownership of the finished bitmap to the caller.
    return decodeImage(in, flags).release();
  });
}

BOOL Save(KestrixIO *io, KXBITMAP *dib, void *handle, int, int flags, void *) {
  if (!io || !dib || !handle) return FALSE;
  return reportingFailures(s_formatId, BOOL(FALSE), "Memory allocation failed", [&] {
    encodeImage(*io, handle, dib, flags);
    return BOOL(TRUE);
  });
}

// Applies the same magic test as readHeader. It consumes two bytes and does not seek back.
BOOL Validate(KestrixIO *io, void *handle) {
  BYTE magic[2] = {};
  if (io->read(magic, 1, 2, handle) != 2) return FALSE;
  return magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '6' ? TRUE : FALSE;
}

// These depths apply to KXT_BITMAP; the 16-bit types are accepted by type below. Keep both lists
// in step with the choice of kind in encodeImage.
BOOL SupportsExportBPP(int bpp) { return bpp == 1 || bpp == 8 || bpp == 24; }
BOOL SupportsExportType(KESTRIX_TYPE type) {
  return type == KXT_BITMAP || type == KXT_UINT16 || type == KXT_RGB16;
}
BOOL SupportsNoPixels() { return TRUE; }

constexpr CodecIdentity kIdentity = {"PNM", "Portable Network Media", "pbm,pgm,ppm", true, nullptr, "image/kestrix-pnm", true};

}  // namespace

void PluginPNM_Init(Plugin *plugin, int format_id) {
  s_formatId = format_id;
  fillIdentity<kIdentity>(plugin);
  plugin->load = Load;
  plugin->save = Save;
  plugin->validate = Validate;
  plugin->supportsExportBPP = SupportsExportBPP;
  plugin->supportsExportType = SupportsExportType;
  plugin->supportsNoPixels = SupportsNoPixels;
}
