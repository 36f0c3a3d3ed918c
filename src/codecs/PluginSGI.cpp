// SGI: Silicon Graphics image files (.sgi, .rgb), 8 bits per channel.
// Reads 1 to 4 channels, verbatim or run-length encoded, into 8-bit grey,
// 24-bit or 32-bit bitmaps. 16-bit channels and colour-mapped files are refused.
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

int s_formatId = -1;

constexpr unsigned kHeaderSize = 512;
constexpr uint16_t kMagic = 474;
constexpr const char *kMsgRleEof = "EOF in run length encoding";
constexpr const char *kMsgDataEof = "EOF in image data";

struct Header {
  unsigned storage, bpc, dimension, xsize, ysize, zsize, colormap;
};

// Byte of a pixel each channel goes to: grey (and its copies) at 0, alpha at 3;
// red, green, blue at 2, 1, 0.
unsigned channelByte(unsigned channels, unsigned c) {
  if (channels <= 2) return c == 0 ? 0 : 3;
  static const unsigned rgba[4] = {KX_RGBA_RED, KX_RGBA_GREEN, KX_RGBA_BLUE, KX_RGBA_ALPHA};
  return rgba[c];
}

// One run-length row into `out` (stride apart), bounded by the width and by
// the data: count bytes with bit 7 set take that many literals, others repeat
// the next byte; zero counts are passed over.
void decodeRow(const BYTE *data, size_t size, size_t at, BYTE *out, unsigned stride, unsigned width) {
  unsigned x = 0;
  while (x < width) {
    if (at >= size) kxio::fail(kMsgDataEof);
    const BYTE c = data[at++];
    unsigned n = c & 0x7F;
    if (n == 0) continue;
    if (n > width - x) n = width - x;
    if (c & 0x80) {
      if (size - at < n) kxio::fail(kMsgDataEof);
      for (unsigned k = 0; k < n; ++k) out[size_t(x + k) * stride] = data[at + k];
      at += c & 0x7F;
    } else {
      if (at >= size) kxio::fail(kMsgDataEof);
      const BYTE v = data[at++];
      for (unsigned k = 0; k < n; ++k) out[size_t(x + k) * stride] = v;
    }
    x += n;
  }
}

BitmapPtr decodeImage(kxio::Reader &in, int flags) {
  const int64_t start = in.tell();
  BYTE raw[kHeaderSize];
  if (in.readSome(raw, sizeof raw) != sizeof raw) kxio::fail("Incorrect header size");
  if (kxio::getBE16(raw) != kMagic) kxio::fail("Invalid magic number");
  Header h{raw[2], raw[3], kxio::getBE16(raw + 4), kxio::getBE16(raw + 6), kxio::getBE16(raw + 8),
           kxio::getBE16(raw + 10), kxio::getBE32(raw + 104)};
  if (h.bpc != 1) kxio::fail("No 16 bit support");
  if (h.colormap != 0) kxio::fail("No colormap support");
  if (h.storage > 1) kxio::fail("Unsupported storage type " + std::to_string(h.storage));
  const unsigned channels = h.dimension < 3 ? 1 : h.zsize;
  const unsigned height = h.dimension <= 1 ? 1 : h.ysize;
  const unsigned width = h.xsize;
  // Channels first: the row table's size depends on them.
  if (channels < 1 || channels > 4) kxio::fail("Invalid channel count " + std::to_string(channels));
  if (width == 0 || height == 0) kxio::fail("image size " + std::to_string(width) + "x" + std::to_string(height) + " is empty");

  const bool rle = h.storage == 1;
  const uint64_t rows = uint64_t(height) * channels;
  std::vector<uint32_t> starts;
  std::vector<BYTE> file;  // run-length files are decoded from memory
  if (rle) {
    const int64_t left = in.remaining();
    if (left >= 0 && uint64_t(left) < rows * 8) kxio::fail(kMsgRleEof);
    std::vector<BYTE> table(size_t(rows) * 4);
    if (in.readSome(table.data(), table.size()) != table.size()) kxio::fail(kMsgRleEof);
    starts.resize(size_t(rows));
    for (size_t i = 0; i < starts.size(); ++i) starts[i] = kxio::getBE32(&table[4 * i]);
    in.skip(rows * 4, "SGI row length table");
  }

  const unsigned bpp = channels == 1 ? 8 : channels == 3 ? 24 : 32;
  BitmapPtr dib = kxraster::allocate(0, KXT_BITMAP, width, height, bpp, bpp > 8 ? 0xFF0000 : 0,
                                     bpp > 8 ? 0x00FF00 : 0, bpp > 8 ? 0x0000FF : 0, false);
  (void)flags;  // header-only loads are not offered
  if (bpp == 8) kxraster::greyRamp(dib.get(), 256);
  const unsigned stride = bpp / 8, pitch = Kestrix_GetPitch(dib.get()), line = Kestrix_GetLine(dib.get());
  // The planes write every pixel byte; only row padding needs clearing.
  for (unsigned y = 0; y < height; ++y) std::memset(Kestrix_GetScanLine(dib.get(), int(y)) + line, 0, pitch - line);

  if (rle) {
    // Whole file in memory: the row table may point anywhere in it.
    in.seek(start, "SGI image data");
    const int64_t size = in.remaining();
    if (size < 0) kxio::fail("SGI run-length files need a seekable stream");
    checkDecodeMemory(uint64_t(size));
    file.resize(size_t(size));
    file.resize(in.readSome(file.data(), file.size()));
    for (unsigned c = 0; c < channels; ++c) {
      for (unsigned y = 0; y < height; ++y) {
        const uint32_t at = starts[size_t(c) * height + y];
        if (at >= file.size()) kxio::fail(kMsgDataEof);
        decodeRow(file.data(), file.size(), at, Kestrix_GetScanLine(dib.get(), int(y)) + channelByte(channels, c),
                  stride, width);
      }
    }
  } else {
    kxio::checkPlausibleSize(in, uint64_t(width) * rows, 1, "SGI image data");
    const int64_t dataStart = in.tell();
    std::vector<BYTE> planes(size_t(width) * channels);
    if (stride > 1 && dataStart >= 0 && in.io().seek) {
      // Row by row across the planes, so each bitmap row is written in one pass.
      for (unsigned y = 0; y < height; ++y) {
        for (unsigned c = 0; c < channels; ++c) {
          in.seek(dataStart + int64_t((uint64_t(c) * height + y) * width), "SGI image data");
          if (in.readSome(&planes[size_t(c) * width], width) != width) kxio::fail(kMsgDataEof);
        }
        BYTE *row = Kestrix_GetScanLine(dib.get(), int(y));
        for (unsigned c = 0; c < channels; ++c) {
          const BYTE *plane = &planes[size_t(c) * width];
          BYTE *dst = row + channelByte(channels, c);
          for (unsigned x = 0; x < width; ++x) dst[size_t(x) * stride] = plane[x];
        }
      }
    } else {
      for (unsigned c = 0; c < channels; ++c) {
        const unsigned at = channelByte(channels, c);
        for (unsigned y = 0; y < height; ++y) {
          BYTE *row = Kestrix_GetScanLine(dib.get(), int(y)) + at;
          if (stride == 1) {
            if (in.readSome(row, width) != width) kxio::fail(kMsgDataEof);
            continue;
          }
          if (in.readSome(planes.data(), width) != width) kxio::fail(kMsgDataEof);
          for (unsigned x = 0; x < width; ++x) row[size_t(x) * stride] = planes[x];
        }
      }
    }
  }
  if (channels == 2) {
    for (unsigned y = 0; y < height; ++y) {
      BYTE *row = Kestrix_GetScanLine(dib.get(), int(y));
      for (unsigned x = 0; x < width; ++x) row[4 * x + 1] = row[4 * x + 2] = row[4 * x];
    }
  }
  return dib;
}

KXBITMAP *Load(KestrixIO *io, void *handle, int, int flags, void *) {
  if (!io || !handle) return nullptr;
  return reportingFailures(s_formatId, static_cast<KXBITMAP *>(nullptr), "Memory allocation failed", [&] {
    kxio::Reader in(*io, handle);
    return decodeImage(in, flags).release();
  });
}

BOOL Validate(KestrixIO *io, void *handle) {
  BYTE b[2] = {};
  if (io->read(b, 1, 2, handle) != 2) return FALSE;
  return b[0] == 0x01 && b[1] == 0xDA ? TRUE : FALSE;
}

constexpr CodecIdentity kIdentity = {"SGI", "SGI Image Format", "sgi", true, nullptr, "image/x-sgi", true};

}  // namespace

void PluginSGI_Init(Plugin *plugin, int format_id) {
  s_formatId = format_id;
  fillIdentity<kIdentity>(plugin);
  plugin->load = Load;
  plugin->validate = Validate;
}
