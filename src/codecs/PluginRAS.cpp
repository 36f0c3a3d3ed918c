// RAS: Sun raster files.
// Reads 1, 8, 24 and 32-bit images, raw or byte-encoded run-length, in
// blue-green-red or red-green-blue order, with an RGB colour map; no writer.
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

constexpr uint32_t kMagic = 0x59A66A95;
// Only the byte-encoded type changes how the data is unpacked, and only the RGB type changes the
// colour order. The other four are read alike.
constexpr uint32_t RT_OLD = 0, RT_STANDARD = 1, RT_BYTE_ENCODED = 2, RT_FORMAT_RGB = 3, RT_FORMAT_TIFF = 4,
                   RT_FORMAT_IFF = 5;
constexpr uint32_t RMT_NONE = 0, RMT_EQUAL_RGB = 1, RMT_RAW = 2;
// Introduces a run in byte-encoded data, so a literal byte of this value needs an escape of its
// own.
constexpr BYTE kEscape = 0x80;

// Eight big-endian 32-bit words in file order. The `length` word is read but never relied on;
// sizes are worked out from the dimensions.
struct Header {
  uint32_t magic, width, height, depth, length, type, maptype, maplength;
};

// Byte-encoded run-length input; the pending run carries across rows.
class RunReader {
 public:
  // Keeps a reference, so the byte source must outlive this object.
  explicit RunReader(kxraster::ByteSource &src) : src_(src) {}
  // Fills n bytes; answers false when the data ends first.
  bool read(BYTE *out, size_t n) {
    // 80 04 11 yields five bytes of 11, since the count is one less than the run. 80 00 yields a
    // single literal 80, and any other byte stands for itself.
    for (size_t i = 0; i < n; ++i) {
      if (pending_ == 0) {
        int c = src_.get();
        if (c < 0) return false;
        if (c != kEscape) {
          out[i] = BYTE(c);
          continue;
        }
        int count = src_.get();
        if (count < 0) return false;
        if (count == 0) {
          out[i] = kEscape;
          continue;
        }
        int value = src_.get();
        if (value < 0) return false;
        value_ = BYTE(value);
        // The run is only noted here and paid out below one byte per pass. What is left when `n`
        // is reached stays for the next call, because runs may cross row ends.
        pending_ = unsigned(count) + 1;
      }
      out[i] = value_;
      --pending_;
    }
    return true;
  }

 private:
  kxraster::ByteSource &src_;
  unsigned pending_ = 0;
  BYTE value_ = 0;
};

// Reads header, colour map and pixels in stream order. Bad headers throw, while pixel data that
// ends early still gives an image with the missing rows black.
BitmapPtr decodeImage(kxio::Reader &in, int flags) {
  BYTE raw[32];
  in.read(raw, sizeof raw, "Sun raster header");
  Header h{kxio::getBE32(raw), kxio::getBE32(raw + 4), kxio::getBE32(raw + 8), kxio::getBE32(raw + 12),
           kxio::getBE32(raw + 16), kxio::getBE32(raw + 20), kxio::getBE32(raw + 24), kxio::getBE32(raw + 28)};
  if (h.magic != kMagic) kxio::fail("Invalid magic number");
  if (h.depth != 1 && h.depth != 8 && h.depth != 24 && h.depth != 32) kxio::fail(KX_MSG_DIB_ALLOCATION);
  bool rle = false, rgbOrder = false;
  switch (h.type) {
    case RT_OLD: case RT_STANDARD: case RT_FORMAT_TIFF: case RT_FORMAT_IFF: break;
    case RT_BYTE_ENCODED: rle = true; break;
    case RT_FORMAT_RGB: rgbOrder = true; break;
    default: kxio::fail("Unsupported format");
  }
  if (h.width == 0 || h.height == 0 || h.width > INT32_MAX || h.height > INT32_MAX) {
    kxio::fail("image size " + std::to_string(h.width) + "x" + std::to_string(h.height) + " is refused");
  }
  const bool wide = h.depth >= 24;
  // Every row is written or cleared below, so the block is not zeroed first.
  BitmapPtr dib = kxraster::allocate(flags, KXT_BITMAP, h.width, h.height, h.depth, wide ? 0xFF0000 : 0,
                                     wide ? 0x00FF00 : 0, wide ? 0x0000FF : 0, false);

  // Used only on paths with a depth of 1 or 8, where the bitmap has a palette.
  RGBQUAD *pal = Kestrix_GetPalette(dib.get());
  if (h.maptype == RMT_EQUAL_RGB && !wide) {
    // 3 x 2^depth bytes at most; deeper images pass over their map below.
    if (h.maplength > 3u * (1u << h.depth)) kxio::fail("Invalid palette");
    // The map is planar: with 768 bytes there are 256 entries, and entry 5 takes bytes 5, 261 and
    // 517. A shorter map sets only the first entries.
    const unsigned entries = h.maplength / 3;
    std::vector<BYTE> map(h.maplength);
    in.read(map.data(), map.size(), "Sun raster colour map");
    for (unsigned i = 0; i < entries; ++i) {
      pal[i].rgbRed = map[i];
      pal[i].rgbGreen = map[entries + i];
      pal[i].rgbBlue = map[2 * entries + i];
    }
  } else {
    // Maps that are not applied must still be passed over, since the pixels start right behind
    // them.
    if (h.maptype != RMT_NONE) in.skip(h.maplength, "Sun raster colour map");
    if (h.maptype == RMT_NONE && h.depth == 8) kxraster::greyRamp(dib.get(), 256);
    if (h.maptype == RMT_NONE && h.depth == 1) {
      // Monochrome rasters are 1 = black, as every Sun tool writes them.
      pal[0].rgbRed = pal[0].rgbGreen = pal[0].rgbBlue = 255;
      pal[1].rgbRed = pal[1].rgbGreen = pal[1].rgbBlue = 0;
    }
  }
  if (flags & LOAD_NOPIXELS) return dib;

  const size_t rowBytes = h.depth == 1 ? (h.width + 7) / 8 : size_t(h.width) * (h.depth / 8);
  // File rows are padded to an even length: 3 pixels at 24 bits make 9 bytes plus 1. At 32 bits
  // the length is even already.
  const size_t pad = (h.depth != 32 && rowBytes % 2) ? 1 : 0;
  // A three-byte run gives 256 bytes.
  kxio::checkPlausibleSize(in, uint64_t(rowBytes + pad) * h.height, rle ? 85 : 1, "Sun raster image data");
  kxraster::ByteSource src(in);
  RunReader runs(src);
  // Includes the pad byte because byte-encoded runs cover it too. Leaving it out would shift every
  // following row.
  std::vector<BYTE> line(rowBytes + pad);
  const unsigned pitch = Kestrix_GetPitch(dib.get());
  uint32_t y = 0;
  for (; y < h.height; ++y) {
    BYTE *row = Kestrix_GetScanLine(dib.get(), int(h.height - 1 - y));
    // Clears the alignment bytes behind the pixels, which nothing else writes.
    std::memset(row + rowBytes, 0, pitch - rowBytes);
    if (!rle && (h.depth <= 8 || (h.depth == 24 && !rgbOrder))) {
      // Stored as the bitmap holds them: straight into the row.
      if (src.readSome(row, rowBytes) != rowBytes) break;
      if (pad) src.get();
      continue;
    }
    // An encoded row that ends early counts as nothing read, so it is dropped whole.
    const size_t got = rle ? (runs.read(line.data(), line.size()) ? line.size() : 0) : src.readSome(line.data(), line.size());
    if (got < line.size()) break;
    if (h.depth <= 8) {
      std::memcpy(row, line.data(), rowBytes);
    } else if (h.depth == 24) {
      if (!rgbOrder) {
        std::memcpy(row, line.data(), rowBytes);
      } else {
        for (uint32_t x = 0; x < h.width; ++x) {
          row[3 * x + KX_RGBA_RED] = line[3 * x];
          row[3 * x + KX_RGBA_GREEN] = line[3 * x + 1];
          row[3 * x + KX_RGBA_BLUE] = line[3 * x + 2];
        }
      }
    } else {
      // Alpha first, then the colour bytes in the file's order.
      for (uint32_t x = 0; x < h.width; ++x) {
        // Without RGB order the file holds alpha, blue, green, red, so red comes from p[3]; with
        // it, red comes from p[1]. Green is p[2] either way.
        const BYTE *p = &line[4 * x];
        BYTE *d = row + 4 * x;
        d[KX_RGBA_ALPHA] = p[0];
        d[KX_RGBA_RED] = rgbOrder ? p[1] : p[3];
        d[KX_RGBA_GREEN] = p[2];
        d[KX_RGBA_BLUE] = rgbOrder ? p[3] : p[1];
      }
    }
  }
  // Rows the data did not reach are black.
  for (; y < h.height; ++y) std::memset(Kestrix_GetScanLine(dib.get(), int(h.height - 1 - y)), 0, pitch);
  src.rewind();
  return dib;
}

// Exceptions from decodeImage() are turned into the null result here, and release() passes
// ownership of the bitmap to the caller.
KXBITMAP *Load(KestrixIO *io, void *handle, int, int flags, void *) {
  if (!io || !handle) return nullptr;
  return reportingFailures(s_formatId, static_cast<KXBITMAP *>(nullptr), "Memory allocation failed", [&] {
    kxio::Reader in(*io, handle);
    return decodeImage(in, flags).release();
  });
}

// Fewer than four readable bytes count as no match. The bytes are consumed, and the handle is not
// moved back.
BOOL Validate(KestrixIO *io, void *handle) {
  BYTE b[4] = {};
  if (io->read(b, 1, 4, handle) != 4) return FALSE;
  return kxio::getBE32(b) == kMagic ? TRUE : FALSE;
}

BOOL SupportsNoPixels() { return TRUE; }

constexpr CodecIdentity kIdentity = {"RAS", "Sun Raster Image", "ras", true, nullptr, "image/x-cmu-raster", true};

}  // namespace

// Stores the id before any load can report under it, then fills the slots this reader supports.
void PluginRAS_Init(Plugin *plugin, int format_id) {
  s_formatId = format_id;
  fillIdentity<kIdentity>(plugin);
  plugin->load = Load;
  plugin->validate = Validate;
  plugin->supportsNoPixels = SupportsNoPixels;
}
