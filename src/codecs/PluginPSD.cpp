// Adobe Photoshop documents (the Photoshop File Formats Specification).
// Reads the merged image of bitmap, grey, indexed, RGB, CMYK, multichannel,
// duotone and Lab files at 1, 8, 16 and 32 bits, raw or PackBits, with
// resolution, ICC profile and JPEG thumbnail; layers are skipped, no writer.
#include "Kestrix.h"
#include "codecs/CodecGuard.h"
#include "codecs/CodecIdentity.h"
#include "codecs/Codecs.h"
#include "codecs/PSDResources.h"
#include "convert/ColorSpace.h"
#include "core/Bitmap.h"
#include "core/Limits.h"
#include "io/CodecIO.h"
#include "io/Streams.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Set by PluginPSD_Init and handed to the message calls, so that warnings and failures are
// reported under this plugin's id.
int s_formatId = -1;

// The values are compared directly with the mode word of the file header, so they must not be
// renumbered. The gaps at 5 and 6 are refused in decode().
enum ColorMode {
  MODE_BITMAP = 0, MODE_GRAYSCALE = 1, MODE_INDEXED = 2, MODE_RGB = 3, MODE_CMYK = 4,
  MODE_MULTICHANNEL = 7, MODE_DUOTONE = 8, MODE_LAB = 9
};

// Matched against the big-endian id of each resource in walkResources(). An id without a case
// there is passed over by its size.
enum ResourceId {
  RES_RESOLUTION = 1005, RES_DISPLAY_INFO = 1007, RES_THUMBNAIL_OLD = 1033,
  RES_THUMBNAIL = 1036, RES_ICC = 1039, RES_INDEXED_COUNT = 1046, RES_TRANSPARENT_INDEX = 1047
};

// Photoshop writes at most 56; other tools a few more. The bound keeps the
// PackBits row table (channels x height counts) sane.
const uint16_t kMaxChannels = 1024;

// Carries what the earlier sections of the file yield to the later steps: decode() fills the
// header fields, walkResources() the resource values, and readImageData() consumes most of them.
// The defaults describe a file that has none of the optional resources.
struct PsdParser {
  uint16_t channels = 0, depth = 0, mode = 0;
  uint32_t width = 0, height = 0;
  // For indexed images this is planar: 256 reds, then 256 greens, then 256 blues. It stays empty
  // when the section has length zero.
  std::vector<BYTE> colorModeData;
  bool haveResolution = false;
  // hRes and vRes hold only the whole part of a 16.16 fixed-point value. They mean something only
  // when haveResolution is set.
  uint16_t hRes = 0, hUnit = 0, vRes = 0, vUnit = 0;
  // Stays null unless a JPEG preview decoded successfully. Ownership remains here until
  // psdResourceThumbnail() moves it out.
  BitmapPtr thumbnail;
  std::vector<BYTE> icc;
  int indexedCount = -1;
  int transparentIndex = -1;
  int flags = 0;
};

[[noreturn]] void resourceError() { kxio::fail("Error in Image Resource"); }

// From 28 bytes upwards, the header and payload together use up exactly `size` bytes, which is
// what walkResources() assumes when it sets `used`. A preview that cannot be opened or decoded is
// dropped without failing the image.
void readThumbnail(kxio::Reader &in, PsdParser &p, uint16_t id, uint32_t size) {
  if (size < 28) return;
  uint32_t format = in.be32("thumbnail format");
  in.skip(24, "thumbnail header");
  // Only format 1 is handed to the JPEG loader. The payload of other formats still has to be
  // skipped, or the next resource would be read from the wrong place.
  if (format != 1) {
    in.skip(size - 28, "thumbnail data");
    return;
  }
  std::vector<BYTE> jpeg(size - 28);
  in.read(jpeg.data(), jpeg.size(), "thumbnail data");
  MemoryPtr mem(Kestrix_OpenMemory(jpeg.data(), DWORD(jpeg.size())));
  if (!mem) return;
  BitmapPtr thumb(Kestrix_LoadFromMemory(KXF_JPEG, mem.get(), 0));
  if (!thumb) return;
  // The old thumbnail resource stores blue, green, red.
  if (id == RES_THUMBNAIL_OLD) SwapRedBlueInPlace(thumb.get());
  p.thumbnail = std::move(thumb);
}

// givenLength >= 1: the section length, no length field in the stream.
void walkResources(kxio::Reader &in, PsdParser &p, int64_t givenLength) {
  // A zero givenLength makes the walker read the length field itself, as decode() needs. Otherwise
  // the stream must already stand at the first resource signature.
  uint32_t length = givenLength >= 1 ? uint32_t(givenLength) : in.be32("image resource length");
  if (length == 0) return;
  if (length & 0x80000000u) resourceError();
  int64_t rest = in.remaining();
  // A negative remainder means the stream cannot tell its size, so the length is tested only when
  // the remainder is known.
  if (rest >= 0 && length > uint64_t(rest)) resourceError();
  uint64_t consumed = 0;
  // `consumed` runs ahead of the reads: each addition is checked against what is left of the
  // section first, so `length - consumed` cannot wrap below zero. An entry with an empty name and
  // 5 data bytes takes 4 + 3 + 1 + 4 + 6 = 18 bytes.
  while (consumed < length) {
    if (consumed & 1) resourceError();
    if (length - consumed < 4) resourceError();
    BYTE sig[4];
    in.read(sig, 4, "image resource signature");
    consumed += 4;
    // An unknown signature costs only its own four bytes, and the search goes on from there in
    // steps of four.
    if (std::memcmp(sig, "8BIM", 4) != 0) continue;
    if (length - consumed < 3) resourceError();
    uint16_t id = in.be16("image resource id");
    uint8_t nameLength = in.u8("image resource name");
    // The length byte and the name together fill an even number of bytes, so the padded name is
    // always odd: length 0 gives 1, length 3 gives 3, length 4 gives 5. This keeps every entry
    // starting on an even offset.
    uint32_t namePadded = nameLength + ((nameLength + 1) & 1);
    consumed += 3;
    if (length - consumed < uint64_t(namePadded) + 4) resourceError();
    in.skip(namePadded, "image resource name");
    uint32_t size = in.be32("image resource size");
    consumed += namePadded + 4;
    // Computed in 64 bits because a size of 0xFFFFFFFF would otherwise round up to zero and pass
    // the bounds check below.
    uint64_t padded = uint64_t(size) + (size & 1);
    if (padded > length - consumed) resourceError();
    consumed += padded;
    if (size == 0) continue;
    const int64_t start = in.tell();
    // Counts the bytes a case has actually read. The skip after the switch passes over the rest
    // together with the pad byte, so any case that reads must update it to match.
    uint32_t used = 0;
    switch (id) {
      case RES_RESOLUTION:
        if (size >= 16) {
          // The upper half of the fixed-point number is the whole part: 0x012C0000 gives 300.
          // Fractions are dropped.
          p.hRes = uint16_t(in.be32("horizontal resolution") >> 16);
          p.hUnit = in.be16("horizontal resolution unit");
          in.skip(2, "width unit");
          p.vRes = uint16_t(in.be32("vertical resolution") >> 16);
          p.vUnit = in.be16("vertical resolution unit");
          in.skip(2, "height unit");
          p.haveResolution = true;
          used = 16;
        }
        break;
      case RES_DISPLAY_INFO:
        // Nothing is kept from this resource; it serves only as a consistency check. A bad opacity
        // or padding value ends the whole walk with an error.
        if (size >= 14) {
          in.skip(10, "display info colour");
          uint16_t opacity = in.be16("display info opacity");
          in.u8("display info kind");
          uint8_t padding = in.u8("display info padding");
          used = 14;
          if (opacity > 100) kxio::fail("Invalid DisplayInfo::Opacity value");
          if (padding != 0) kxio::fail("Invalid DisplayInfo::Padding value");
        }
        break;
      case RES_THUMBNAIL_OLD:
      case RES_THUMBNAIL:
        readThumbnail(in, p, id, size);
        used = size;
        break;
      case RES_ICC:
        // The size was already checked against the section, which bounds this allocation. If the
        // resource occurs twice, the later profile replaces the earlier one.
        p.icc.resize(size);
        in.read(p.icc.data(), size, "ICC profile");
        used = size;
        break;
      case RES_INDEXED_COUNT:
        if (size >= 2) {
          p.indexedCount = in.be16("indexed colour count");
          used = 2;
        }
        break;
      case RES_TRANSPARENT_INDEX:
        if (size >= 2) {
          p.transparentIndex = in.be16("transparency index");
          used = 2;
        }
        break;
      default:
        break;
    }
    (void)start;
    in.skip(padded - used, "image resource data");
  }
  if (consumed != length) resourceError();
}

// ---- Image data -------------------------------------------------------------------

struct Layout {
  KESTRIX_TYPE type;
  int bpp;
  unsigned stored;  // channels kept in the bitmap
};

// Picks the bitmap type from mode and depth. Multichannel files with one or two channels are
// treated as grey, and readImageData() repeats that substitution for its own mode variable, so the
// two must stay in step.
Layout layoutOf(const PsdParser &p) {
  unsigned mode = p.mode;
  if (mode == MODE_MULTICHANNEL && p.channels < 3) mode = MODE_GRAYSCALE;
  switch (mode) {
    case MODE_RGB: case MODE_CMYK: case MODE_MULTICHANNEL: case MODE_LAB: {
      if (p.channels < 3) kxio::fail("Invalid number of channels");
      // Channels past the fourth have no place in the bitmap: an RGB file with 6 channels stores 4
      // of them.
      unsigned n = mode == MODE_MULTICHANNEL ? 4 : std::min<unsigned>(p.channels, 4);
      if (p.depth == 16) return {n == 3 ? KXT_RGB16 : KXT_RGBA16, n == 3 ? 48 : 64, n};
      if (p.depth == 32) return {n == 3 ? KXT_RGBF : KXT_RGBAF, n == 3 ? 96 : 128, n};
      if (p.depth != 8) kxio::fail("Unsupported depth " + std::to_string(p.depth) + " for colour mode " + std::to_string(mode));
      return {KXT_BITMAP, int(8 * n), n};
    }
    case MODE_BITMAP: case MODE_GRAYSCALE: case MODE_INDEXED: case MODE_DUOTONE:
      if (p.depth == 16) return {KXT_UINT16, 16, 1};
      if (p.depth == 32) return {KXT_FLOAT, 32, 1};
      // Only depths 1 and 8 arrive here, since decode() refuses the others and 16 and 32 are
      // handled above.
      return {KXT_BITMAP, p.depth, 1};
    default:
      kxio::fail("Unsupported color mode");
  }
}

// One decoded row of channel c into the bitmap, samples big-endian in the row.
void storeRow(KXBITMAP *dib, const PsdParser &p, const Layout &l, unsigned c, uint32_t y,
              const BYTE *row) {
  BYTE *line = Kestrix_GetScanLine(dib, int(p.height - 1 - y));
  if (p.depth == 1) {
    std::memcpy(line, row, (p.width + 7) / 8);
    return;
  }
  const unsigned bytes = p.depth / 8;
  const unsigned pixel = unsigned(l.bpp) / 8;
  // The file is planar and the bitmap interleaved, so each call fills one sample of every pixel
  // and leaves the rest alone. For 64-bit pixels, channel 2 starts at byte 4 and moves on by 8.
  BYTE *dst = line + c * bytes;
  for (uint32_t x = 0; x < p.width; ++x, dst += pixel, row += bytes) {
    // Reverses the bytes of a sample, so 12 34 in the file becomes 34 12 in memory. With one byte
    // per sample this is a plain copy.
    for (unsigned b = 0; b < bytes; ++b) dst[b] = row[bytes - 1 - b];
  }
}

// Rows are packed without alignment: 10 pixels take 2 bytes at 1 bit and 20 bytes at 16 bits. Both
// readers size their row buffer with this, and storeRow() relies on it.
size_t rowBytesOf(const PsdParser &p) {
  return p.depth == 1 ? (size_t(p.width) + 7) / 8 : size_t(p.width) * (p.depth / 8);
}

// Channels follow one another as whole planes, so the loop can stop after the last stored one and
// leave any extra planes unread.
void readRaw(kxio::Reader &in, KXBITMAP *dib, const PsdParser &p, const Layout &l) {
  const size_t rb = rowBytesOf(p);
  kxio::checkPlausibleSize(in, uint64_t(rb) * p.height * l.stored, 1, "PSD image data");
  std::vector<BYTE> row(rb);
  for (unsigned c = 0; c < l.stored && c < p.channels; ++c) {
    for (uint32_t y = 0; y < p.height; ++y) {
      size_t got = in.readSome(row.data(), rb);
      if (got < rb) std::memset(row.data() + got, 0, rb - got);  // short data reads as zeros
      storeRow(dib, p, l, c, y, row.data());
    }
  }
}

void readPackBits(kxio::Reader &in, KXBITMAP *dib, const PsdParser &p, const Layout &l) {
  const size_t rb = rowBytesOf(p);
  // The table has an entry for every row of every channel, including channels that are not stored.
  // The product is formed in 64 bits and checked before the table is allocated.
  const uint64_t rows = uint64_t(p.channels) * p.height;
  kxio::checkPlausibleSize(in, rows * 2, 1, "PackBits row table");
  checkDecodeMemory(rows * 2);
  std::vector<uint16_t> counts(static_cast<size_t>(rows));
  uint64_t total = 0;
  uint16_t largest = 0;
  for (auto &n : counts) {
    n = in.be16("PackBits row table");
    largest = std::max(largest, n);
    total += n;
  }
  // Each PackBits byte pair expands to at most 128 bytes.
  kxio::checkPlausibleSize(in, uint64_t(rb) * p.height * std::min<unsigned>(l.stored, p.channels),
                           64, "PSD image data");
  (void)total;
  // One input buffer sized for the longest row serves all rows, so no count from the table can
  // exceed it.
  std::vector<BYTE> packed(largest), row(rb);
  size_t r = 0;
  for (unsigned c = 0; c < p.channels; ++c) {
    for (uint32_t y = 0; y < p.height; ++y, ++r) {
      // Exactly the tabled number of bytes is taken for each row, whatever they decode to. A
      // damaged row therefore cannot shift the start of the next one.
      size_t n = in.readSome(packed.data(), counts[r]);
      // A row whose data ends early keeps zeros in its tail instead of bytes from the row before.
      std::memset(row.data(), 0, rb);
      size_t i = 0, o = 0;
      while (i < n && o < rb) {
        int h = packed[i++];
        // A header below 128 announces h + 1 literal bytes, one above 128 repeats the next byte
        // 257 - h times, and 128 itself does nothing. FD 07 01 20 30 thus gives four times 07,
        // then 20 30.
        if (h < 128) {
          // `k` is limited by the input left and `w` by the room in the row. Input advances by
          // `k`, so literals that do not fit are consumed but not written.
          size_t k = std::min<size_t>(size_t(h) + 1, n - i);
          size_t w = std::min(k, rb - o);
          std::memcpy(row.data() + o, packed.data() + i, w);
          i += k;
          o += w;
        } else if (h > 128) {
          if (i >= n) break;
          size_t k = std::min<size_t>(257 - h, rb - o);
          std::memset(row.data() + o, packed[i++], k);
          o += k;
        }
      }
      // Extra channels are still read, which moves the stream past their rows, but their samples
      // are dropped.
      if (c < l.stored) storeRow(dib, p, l, c, y, row.data());
    }
  }
}

// Inverts the first `samples` samples of every pixel (all when 0).
void invertSamples(KXBITMAP *dib, const Layout &l, unsigned samples) {
  const unsigned height = Kestrix_GetHeight(dib), width = Kestrix_GetWidth(dib);
  // Callers pass only three- or four-sample layouts, so l.stored is also the distance between
  // pixels in samples, even when fewer samples are inverted.
  const unsigned n = samples ? samples : l.stored;
  for (unsigned y = 0; y < height; ++y) {
    BYTE *line = Kestrix_GetScanLine(dib, int(y));
    if (l.type == KXT_BITMAP) {
      for (unsigned x = 0; x < width; ++x)
        for (unsigned s = 0; s < n; ++s) line[x * l.stored + s] = BYTE(255 - line[x * l.stored + s]);
    } else if (l.type == KXT_RGB16 || l.type == KXT_RGBA16) {
      auto *w = reinterpret_cast<uint16_t *>(line);
      for (unsigned x = 0; x < width; ++x)
        for (unsigned s = 0; s < n; ++s) w[x * l.stored + s] = uint16_t(65535 - w[x * l.stored + s]);
    } else {
      // Floating-point samples are mirrored around the range 0 to 1, so 0.25 becomes 0.75. Values
      // outside that range are not clamped.
      auto *f = reinterpret_cast<float *>(line);
      for (unsigned x = 0; x < width; ++x)
        for (unsigned s = 0; s < n; ++s) f[x * l.stored + s] = 1.0f - f[x * l.stored + s];
    }
  }
}

// Expects the stream at the compression word, with header, colour table and resources already in
// `p`. Sets *dropIcc when the pixels no longer match the file's profile, and otherwise leaves it
// untouched.
BitmapPtr readImageData(kxio::Reader &in, PsdParser &p, bool *dropIcc) {
  uint16_t compression = in.be16("compression");
  if (compression > 1) kxio::fail("Error in Image Data: unsupported compression " + std::to_string(compression));
  if (compression == 1 && p.depth > 16) {
    kxio::fail("Error in Image Data: unsupported RLE with depth " + std::to_string(p.depth));
  }
  const Layout l = layoutOf(p);
  const bool headerOnly = (p.flags & LOAD_NOPIXELS) != 0;
  // A header-only load describes what the full load ends with: inks become
  // RGB without alpha.
  Layout shape = l;
  // Mirrors the alpha removal after the CMYK conversion further down. If one condition changes,
  // the other must follow, or a header-only load would announce a different pixel format from the
  // full one.
  if (headerOnly && (p.mode == MODE_CMYK || (p.mode == MODE_MULTICHANNEL && p.channels >= 3)) &&
      !(p.flags & PSD_KEEP_CMYK) && (p.channels == 3 || p.channels == 4 || p.mode == MODE_CMYK)) {
    if (l.type == KXT_RGBA16) shape = {KXT_RGB16, 48, 3};
    else if (l.type == KXT_RGBAF) shape = {KXT_RGBF, 96, 3};
    else if (l.type == KXT_BITMAP && l.bpp == 32) shape = {KXT_BITMAP, 24, 3};
  }
  if (!headerOnly) {
    // Rows in the bitmap are rounded up to 4 bytes: 5 pixels at 24 bits are 120 bits and take 16
    // bytes.
    const uint64_t line = ((uint64_t(p.width) * l.bpp + 31) / 32) * 4;
    checkDecodeLimits(p.width, p.height, line * p.height);
  }
  BitmapPtr dib(allocateBitmap(headerOnly ? TRUE : FALSE, shape.type, int(p.width), int(p.height),
                               shape.bpp, 0, 0, 0, true));
  if (!dib) throw std::bad_alloc();
  if (p.thumbnail) Kestrix_SetThumbnail(dib.get(), p.thumbnail.get());

  // Palettes are headers too.
  unsigned mode = p.mode;
  if (mode == MODE_MULTICHANNEL && p.channels < 3) mode = MODE_GRAYSCALE;
  // Images with more than 8 bits per pixel have no palette, so this also serves as the test for
  // one.
  if (RGBQUAD *pal = Kestrix_GetPalette(dib.get())) {
    const unsigned n = Kestrix_GetColorsUsed(dib.get());
    for (unsigned i = 0; i < n; ++i) {
      // For bitmap mode, index 0 is white and index 1 black. With 256 entries each index is its
      // own grey level, and an indexed file without a usable table keeps that ramp.
      BYTE v = BYTE(n == 2 ? (mode == MODE_BITMAP ? 255 * (1 - i) : 255 * i) : i);
      pal[i].rgbRed = pal[i].rgbGreen = pal[i].rgbBlue = v;
    }
    if (mode == MODE_INDEXED) {
      // Files without resource 1046 still carry their 256 colours here.
      if (p.colorModeData.size() == 768) {
        // The table is planar, so entry 10 takes its red from byte 10, green from byte 266 and
        // blue from byte 522.
        for (unsigned i = 0; i < std::min(n, 256u); ++i) {
          pal[i].rgbRed = p.colorModeData[i];
          pal[i].rgbGreen = p.colorModeData[256 + i];
          pal[i].rgbBlue = p.colorModeData[512 + i];
        }
      } else {
        Kestrix_OutputMessageProc(s_formatId,
                                  "Indexed image has no palette. Using the default grayscale one.");
      }
    }
  }
  // Palette and thumbnail are in place by now; no pixel data has been read.
  if (headerOnly) return dib;

  if (compression == 0) {
    readRaw(in, dib.get(), p, l);
  } else {
    readPackBits(in, dib.get(), p, l);
  }

  const bool keepCmyk = (p.flags & PSD_KEEP_CMYK) != 0;
  // Ink samples are stored inverted, so they are turned round before any conversion. The local
  // `mode` is tested because a multichannel file with under three channels has become grey and
  // must be left alone.
  if (mode == MODE_CMYK || mode == MODE_MULTICHANNEL) {
    if (mode == MODE_MULTICHANNEL && (l.bpp == 32 || l.type == KXT_RGBA16)) {
      invertSamples(dib.get(), l, 3);
    } else {
      invertSamples(dib.get(), l, 0);
    }
    if (!keepCmyk) {
      // After this the samples are RGB and a profile for inks would misdescribe them, so decode()
      // is told not to attach it.
      CmykToRgbInPlace(dib.get());
      *dropIcc = true;
      if (p.channels == 3 || p.channels == 4 || mode == MODE_CMYK) {
        // The copy replaces the converted bitmap, dropping its fourth sample. If it cannot be
        // made, the bitmap with four samples is returned instead.
        if (KXBITMAP *plain = CopyWithoutAlpha(dib.get())) dib.reset(plain);
      }
    }
    return dib;
  }
  if (mode == MODE_LAB && !(p.flags & PSD_KEEP_LAB)) {
    LabToRgbInPlace(dib.get());
    return dib;
  }
  // storeRow() put the file's first channel first in each pixel, and 8-bit colour bitmaps need the
  // outer two exchanged. The 16-bit and floating-point types keep the file's order, and one-sample
  // images have nothing to swap.
  if (l.type == KXT_BITMAP && l.bpp >= 24) SwapRedBlueInPlace(dib.get());
  return dib;
}

// Unit 1 is per inch and unit 2 per centimetre; 300 per inch gives 11811 and 118 per centimetre
// gives 11800. Any other unit falls back to 2835, which is 72 per inch.
unsigned dotsPerMetre(uint16_t res, uint16_t unit) {
  if (unit == 1) return unsigned(res / 0.0254 + 0.5);
  if (unit == 2) return unsigned(res * 100.0 + 0.5);
  return 2835;
}

// The sections follow each other without an offset table, so each one must be consumed exactly
// before the next can be read: header, colour mode data, resources, layers, image data.
BitmapPtr decode(kxio::Reader &in, int flags) {
  PsdParser p;
  p.flags = flags;
  BYTE header[26];
  in.read(header, 26, "PSD header");
  if (std::memcmp(header, "8BPS", 4) != 0 || kxio::getBE16(header + 4) != 1) kxio::fail("Error in header");
  // Non-zero reserved bytes are tolerated with one warning, however many there are.
  for (int i = 6; i < 12; ++i) {
    if (header[i]) {
      Kestrix_OutputMessageProc(s_formatId, "Warning: file header reserved member is not equal to zero");
      break;
    }
  }
  p.channels = kxio::getBE16(header + 12);
  p.height = kxio::getBE32(header + 14);
  p.width = kxio::getBE32(header + 18);
  p.depth = kxio::getBE16(header + 22);
  p.mode = kxio::getBE16(header + 24);
  if (p.channels == 0 || p.channels > kMaxChannels) kxio::fail("Error in header: " + std::to_string(p.channels) + " channels");
  if (p.width == 0 || p.height == 0 || p.width > 300000 || p.height > 300000) {
    kxio::fail("Error in header: image size " + std::to_string(p.width) + " x " + std::to_string(p.height));
  }
  // Other depths would overrun rows laid out for these.
  if (p.depth != 1 && p.depth != 8 && p.depth != 16 && p.depth != 32) {
    kxio::fail("Error in header: unsupported depth " + std::to_string(p.depth));
  }
  if (p.depth == 1 && p.mode != MODE_BITMAP) kxio::fail("Error in header: 1-bit data in colour mode " + std::to_string(p.mode));
  if (p.mode == 5 || p.mode == 6 || p.mode > 9) kxio::fail("Unsupported color mode");

  uint32_t cmLength = in.be32("colour mode data length");
  if (cmLength > 0) {
    int64_t rest = in.remaining();
    // The fixed cap of 16 MiB bounds the allocation even when the stream cannot tell how much is
    // left.
    if ((rest >= 0 && cmLength > uint64_t(rest)) || cmLength > (1u << 24)) kxio::fail("Error in colour mode data");
    p.colorModeData.resize(cmLength);
    in.read(p.colorModeData.data(), cmLength, "colour mode data");
  }
  walkResources(in, p, 0);

  uint32_t maskLength = in.be32("layer and mask length");
  int64_t rest = in.remaining();
  if ((maskLength & 0x80000000u) || (rest >= 0 && maskLength > uint64_t(rest))) kxio::fail("Error in Mask Info");
  in.skip(maskLength, "layer and mask information");

  bool dropIcc = false;
  BitmapPtr dib = readImageData(in, p, &dropIcc);
  if (p.haveResolution) {
    Kestrix_SetDotsPerMeterX(dib.get(), dotsPerMetre(p.hRes, p.hUnit));
    Kestrix_SetDotsPerMeterY(dib.get(), dotsPerMetre(p.vRes, p.vUnit));
  } else {
    Kestrix_SetDotsPerMeterX(dib.get(), 2835);
    Kestrix_SetDotsPerMeterY(dib.get(), 2835);
  }
  const bool keepCmyk = (flags & PSD_KEEP_CMYK) != 0;
  const bool inks = p.mode == MODE_CMYK || p.mode == MODE_MULTICHANNEL;
  // Attached only now because both the bitmap and the decision in dropIcc come out of
  // readImageData().
  if (!dropIcc && !p.icc.empty()) {
    Kestrix_CreateICCProfile(dib.get(), p.icc.data(), long(p.icc.size()));
  }
  if (keepCmyk && inks) {
    KXICCPROFILE *icc = Kestrix_GetICCProfile(dib.get());
    // The CMYK mark lives in the profile's flags, so an image without a profile gets an empty one
    // to carry it.
    if (!icc || !icc->data) icc = Kestrix_CreateICCProfile(dib.get(), nullptr, 0);
    if (icc) icc->flags |= KXICC_COLOR_IS_CMYK;
  }
  return dib;
}

// ---- Slots ------------------------------------------------------------------------

KXBITMAP *Load(KestrixIO *io, void *handle, int, int flags, void *) {
  if (!io || !handle) {
    Kestrix_OutputMessageProc(s_formatId, "Cannot open file");
    return nullptr;
  }
  // The decoder reports errors by throwing, and this wrapper keeps the exceptions from crossing
  // the plugin interface. release() hands the finished bitmap to the caller.
  return reportingFailures(s_formatId, static_cast<KXBITMAP *>(nullptr), KX_MSG_DIB_ALLOCATION, [&] {
    kxio::Reader in(*io, handle);
    return decode(in, flags).release();
  });
}

// Looks at the signature alone, so a file with another version number passes here and is refused
// by decode(). The four bytes read are not given back.
BOOL Validate(KestrixIO *io, void *handle) {
  BYTE sig[4] = {};
  return io->read(sig, 1, 4, handle) == 4 && std::memcmp(sig, "8BPS", 4) == 0;
}

BOOL SupportsExportBPP(int) { return FALSE; }
BOOL SupportsExportType(KESTRIX_TYPE) { return FALSE; }
BOOL SupportsYes() { return TRUE; }

constexpr CodecIdentity kIdentity = {"PSD", "Adobe Photoshop", "psd", false, nullptr,
                                     "image/vnd.adobe.photoshop", true};

}  // namespace

BitmapPtr psdResourceThumbnail(const BYTE *data, size_t length) {
  // The upper limit agrees with walkResources(), which rejects lengths with the top bit set.
  if (!data || length == 0 || length > 0x7FFFFFFF) return nullptr;
  try {
    MemoryPtr mem(Kestrix_OpenMemory(const_cast<BYTE *>(data), DWORD(length)));
    if (!mem) return nullptr;
    KestrixIO io;
    setMemoryIO(&io);
    kxio::Reader in(io, mem.get());
    PsdParser p;
    // The buffer must begin directly with a resource signature, because the length is supplied
    // here and not read from the data. Other resources are parsed too, but are discarded with `p`.
    walkResources(in, p, int64_t(length));
    // The move is needed because a member is not moved implicitly on return. The result is null
    // when the block holds no usable preview.
    return std::move(p.thumbnail);
  } catch (const std::exception &) {
    return nullptr;  // a broken resource block only costs the thumbnail
  }
}

void PluginPSD_Init(Plugin *plugin, int format_id) {
  s_formatId = format_id;
  fillIdentity<kIdentity>(plugin);
  plugin->load = Load;
  plugin->validate = Validate;
  plugin->supportsExportBPP = SupportsExportBPP;
  plugin->supportsExportType = SupportsExportType;
  plugin->supportsICCProfiles = SupportsYes;
  plugin->supportsNoPixels = SupportsYes;
}
