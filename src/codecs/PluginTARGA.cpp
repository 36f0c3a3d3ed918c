// TARGA: Truevision TGA files, with the TGA 2.0 extension area and footer.
// Reads colour-mapped, greyscale and true-colour images of 8, 15, 16, 24 and
// 32 bits, raw or run-length encoded, with the postage stamp as thumbnail;
// writes 8, 16, 24 and 32-bit bitmaps, run-length encoded on request.
#include "Kestrix.h"

#include "codecs/CodecGuard.h"
#include "codecs/RasterKit.h"
#include "core/Bitmap.h"
#include "codecs/CodecIdentity.h"
#include "codecs/Codecs.h"
#include "io/CodecIO.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Decodes TGA streams into bitmaps and encodes bitmaps back to TGA. Load runs decodeImage, which
// parses the header, detours to the end of a seekable stream for the postage stamp, then moves
// forward through image ID, colour map and pixels in file order. The Store types hold the
// per-pixel conversions, and the raw, run-length and stamp readers are templates over them, so a
// new pixel format needs one new Store and its switch cases. Save runs encodeImage, which writes
// strictly forwards and counts bytes to fill in the offsets near the end. The format id set at
// registration is shared by the message calls.
int s_formatId = -1;

constexpr unsigned kHeaderSize = 18;
constexpr unsigned kFooterSize = 26;
constexpr unsigned kExtensionSize = 495;
constexpr unsigned kStampOffsetField = 486;
constexpr char kSignature[] = "TRUEVISION-XFILE.";  // plus its NUL: 18 bytes

// Image types.
constexpr int TGA_CMAP = 1, TGA_RGB = 2, TGA_MONO = 3;
// Each run-length type is its raw counterpart plus 8, and encodeImage relies on that: TGA_RGB 2
// plus 8 gives 10.
constexpr int TGA_RLECMAP = 9, TGA_RLERGB = 10, TGA_RLEMONO = 11;

// The right-to-left bit is handled by a flip after decoding, the top-down bit by choosing scan
// lines while reading.
constexpr unsigned kDescRightToLeft = 0x10;
constexpr unsigned kDescTopDown = 0x20;

constexpr const char *kMsgCorrupted = "Image data corrupted";

// Header fields widened to unsigned, so later products and sums start from plain integers. Both
// sides are at most 65535 because the file stores them in 16 bits.
struct Header {
  unsigned idLength, colorMapType, imageType, cmFirst, cmLength, cmEntrySize;
  unsigned width, height, depth, descriptor;
};

// Expects all 18 header bytes. Multi-byte fields are little-endian and read bytewise, so neither
// alignment nor host order matters. Bytes 8 to 11, the image origin, are not kept.
Header parseHeader(const uint8_t *b) {
  Header h;
  h.idLength = b[0];
  h.colorMapType = b[1];
  h.imageType = b[2];
  h.cmFirst = kxio::getLE16(b + 3);
  h.cmLength = kxio::getLE16(b + 5);
  h.cmEntrySize = b[7];
  h.width = kxio::getLE16(b + 12);
  h.height = kxio::getLE16(b + 14);
  h.depth = b[16];
  h.descriptor = b[17];
  return h;
}

// Colour map bytes, the same whether the map is consumed or passed over.
uint64_t colorMapBytes(const Header &h) {
  // Entry sizes round up to whole bytes: 256 entries of 15 bits take 2 * 256 = 512 bytes. Any
  // non-zero map type counts as a map being present.
  return h.colorMapType ? uint64_t((h.cmEntrySize + 7) / 8) * h.cmLength : 0;
}

bool isRLE(unsigned type) { return type == TGA_RLECMAP || type == TGA_RLERGB || type == TGA_RLEMONO; }

// ---- Pixel stores: one file pixel into the bitmap's pixel format ------------------------

BYTE expand5(unsigned v) { return BYTE((v & 31) * 255 / 31); }

// Every Store gives the bytes per pixel in the file (in) and in the bitmap (out), and put converts
// one pixel. The readers derive buffer sizes and strides from these two constants.
struct Store8 {
  static constexpr unsigned in = 1, out = 1;
  static void put(BYTE *d, const BYTE *s) { d[0] = s[0]; }
};
// Sizes match here, yet the pixel still changes, so readRaw may not read such rows straight into
// the bitmap.
struct Store16 {
  static constexpr unsigned in = 2, out = 2;
  static void put(BYTE *d, const BYTE *s) {
    d[0] = s[0];
    d[1] = BYTE(s[1] & 0x7F);  // bit 15 is an attribute bit
  }
};
// Blue sits in the low five bits and red in the high ones. A component of 16 becomes 16 * 255 / 31
// = 131, and 31 becomes exactly 255.
struct Store16To24 {
  static constexpr unsigned in = 2, out = 3;
  static void put(BYTE *d, const BYTE *s) {
    unsigned v = kxio::getLE16(s);
    d[0] = expand5(v);
    d[1] = expand5(v >> 5);
    d[2] = expand5(v >> 10);
  }
};
struct Store24 {
  static constexpr unsigned in = 3, out = 3;
  static void put(BYTE *d, const BYTE *s) {
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
  }
};
struct Store32 {
  static constexpr unsigned in = 4, out = 4;
  static void put(BYTE *d, const BYTE *s) { std::memcpy(d, s, 4); }
};
// Reuses the 24-bit store on a 4-byte source, so the fourth byte is dropped while storeRow still
// steps by 4.
struct Store32To24 {
  static constexpr unsigned in = 4, out = 3;
  static void put(BYTE *d, const BYTE *s) { Store24::put(d, s); }
};

template <typename S>
void storeRow(BYTE *dst, const BYTE *src, unsigned width) {
  for (unsigned x = 0; x < width; ++x) S::put(dst + x * S::out, src + x * S::in);
}

// Rows in file order go to scan lines from the bottom up, or from the top
// down for top-first files (the vertical flip done while reading).
BYTE *fileRow(KXBITMAP *dib, unsigned i, bool topDown) {
  unsigned h = Kestrix_GetHeight(dib);
  return Kestrix_GetScanLine(dib, int(topDown ? h - 1 - i : i));
}

// Raw rows; a short read leaves the rest of the image zero.
template <typename S>
void readRaw(kxio::Reader &in, KXBITMAP *dib, bool topDown) {
  const unsigned w = Kestrix_GetWidth(dib), h = Kestrix_GetHeight(dib);
  const size_t rowBytes = size_t(w) * S::in;
  // Stays empty for equal sizes, since those rows normally go straight into the bitmap; the 16-bit
  // store is the exception and gets its buffer inside the loop.
  std::vector<BYTE> row(S::in == S::out ? 0 : rowBytes);
  const unsigned line = Kestrix_GetLine(dib), pitch = Kestrix_GetPitch(dib);
  for (unsigned y = 0; y < h; ++y) {
    BYTE *dst = fileRow(dib, y, topDown);
    std::memset(dst + line, 0, pitch - line);  // the bitmap is not zeroed for raw rows
    // Direct path for stores that copy bytes unchanged. The 2-byte store is kept out because its
    // attribute bit must be masked.
    if (S::in == S::out && (S::in != 2)) {
      if (in.readSome(dst, rowBytes) != rowBytes) {
        // Clearing starts at row y itself, so pixels of the partly read row are discarded too.
        for (unsigned r = y; r < h; ++r) std::memset(fileRow(dib, r, topDown), 0, Kestrix_GetPitch(dib));
        return;
      }
      continue;
    }
    if (row.size() < rowBytes) row.resize(rowBytes);
    size_t got = in.readSome(row.data(), rowBytes);
    // On this path the pixels that did arrive in a short row are kept and only the tail becomes
    // zero.
    std::memset(row.data() + got, 0, rowBytes - got);
    storeRow<S>(dst, row.data(), w);
    if (got != rowBytes) {
      for (unsigned r = y + 1; r < h; ++r) std::memset(fileRow(dib, r, topDown), 0, Kestrix_GetPitch(dib));
      return;
    }
  }
}

// Run-length pixel stream, continuous across rows. Answers false when a packet
// runs past the last pixel; a short read ends decoding with the rest zero.
template <typename S>
bool readRLE(kxio::Reader &in, KXBITMAP *dib, bool topDown) {
  const unsigned w = Kestrix_GetWidth(dib), h = Kestrix_GetHeight(dib);
  kxraster::ByteSource src(in);
  // A packet holds at most 128 pixels, so this fits the largest literal packet of the store's file
  // pixel size.
  BYTE packet[128 * S::in];
  unsigned y = 0, x = 0;
  BYTE *row = fileRow(dib, 0, topDown);
  uint64_t left = uint64_t(w) * h;
  while (left > 0) {
    int head = src.get();
    if (head < 0) break;
    // The low seven bits hold the count minus one: 0x83 is a run of 4 pixels, 0x03 is 4 literal
    // pixels.
    unsigned count = (unsigned(head) & 0x7F) + 1;
    // Checked before anything is stored, so the loop below cannot step past the last row.
    if (count > left) return false;
    const bool run = (head & 0x80) != 0;
    const size_t want = run ? S::in : size_t(count) * S::in;
    // A packet cut short is dropped whole; the pixels it would have filled keep the zeros the
    // bitmap was allocated with.
    if (src.readSome(packet, want) != want) break;
    left -= count;
    for (unsigned k = 0; k < count; ++k) {
      S::put(row + x * S::out, run ? packet : packet + k * S::in);
      // A packet may continue on the next row, so the wrap is tested per pixel rather than per
      // packet.
      if (++x == w) {
        x = 0;
        // After the final pixel y equals h, and asking for that row would go outside the bitmap.
        if (++y < h) row = fileRow(dib, y, topDown);
      }
    }
  }
  return true;
}

// Raw data counts as sound even when short; false can come only from an overlong run-length
// packet.
template <typename S>
bool readPixels(kxio::Reader &in, KXBITMAP *dib, bool rle, bool topDown) {
  if (rle) return readRLE<S>(in, dib, topDown);
  readRaw<S>(in, dib, topDown);
  return true;
}

// Needs the full colorMapBytes(h) bytes in map. Palette entries outside the file's range keep what
// they held before.
void fillPalette(KXBITMAP *dib, const Header &h, const std::vector<BYTE> &map) {
  RGBQUAD *pal = Kestrix_GetPalette(dib);
  BYTE alpha[256];
  // Entries the map does not cover stay opaque.
  std::memset(alpha, 0xFF, sizeof alpha);
  const unsigned entryBytes = (h.cmEntrySize + 7) / 8;
  bool transparent = false;
  for (unsigned k = 0; k < h.cmLength; ++k) {
    unsigned index = h.cmFirst + k;
    // A map starting at 250 with 10 entries fills 250 to 255 and stops at the seventh, which would
    // be index 256.
    if (index >= 256) break;
    const BYTE *e = map.data() + size_t(k) * entryBytes;
    switch (h.cmEntrySize) {
      case 15: case 16: {
        unsigned v = kxio::getLE16(e);
        pal[index].rgbRed = expand5(v >> 10);
        pal[index].rgbGreen = expand5(v >> 5);
        pal[index].rgbBlue = expand5(v);
        break;
      }
      case 24: case 32:
        pal[index].rgbBlue = e[0];
        pal[index].rgbGreen = e[1];
        pal[index].rgbRed = e[2];
        if (h.cmEntrySize == 32) {
          alpha[index] = e[3];
          // The transparency table is attached only for 32-bit entries; other sizes carry no alpha
          // byte.
          transparent = true;
        }
        break;
      default: return;  // other entry sizes keep the grey ramp
    }
  }
  if (transparent) Kestrix_SetTransparencyTable(dib, alpha, 256);
}

// The postage stamp's bytes, when the footer and extension area point at a
// sound one.
struct Stamp {
  // Empty data means there is no usable stamp, and that is what attachStamp tests.
  unsigned width = 0, height = 0;
  std::vector<BYTE> data;
};

// Moves the stream position, so the caller must seek back. Offsets in the file count from start,
// which lets an image embedded further into a stream work. A failed check returns an empty stamp
// rather than failing the load.
Stamp readStamp(kxio::Reader &in, int64_t start, int64_t size, unsigned depthBytes) {
  Stamp stamp;
  // Header and footer together take 18 + 26 = 44 bytes; anything smaller cannot hold both.
  if (size < int64_t(kHeaderSize + kFooterSize)) return stamp;
  const int64_t footerPos = start + size - kFooterSize;
  uint8_t footer[kFooterSize];
  in.seek(footerPos, "TGA footer");
  in.read(footer, sizeof footer, "TGA footer");
  // The footer is two 4-byte offsets followed by the signature, hence the compare at byte 8.
  if (std::memcmp(footer + 8, kSignature, 18) != 0) return stamp;
  const uint32_t extOffset = kxio::getLE32(footer);
  // Widened before adding, so an offset near the 32-bit limit cannot wrap and pass the test. The
  // whole extension area has to end before the footer.
  if (extOffset == 0 || int64_t(extOffset) + kExtensionSize > footerPos - start) return stamp;
  uint8_t ext[kExtensionSize];
  in.seek(start + extOffset, "TGA extension area");
  in.read(ext, sizeof ext, "TGA extension area");
  const uint32_t stampOffset = kxio::getLE32(ext + kStampOffsetField);
  // The stamp's two size bytes must lie before the footer.
  if (stampOffset == 0 || int64_t(stampOffset) + 2 > footerPos - start) return stamp;
  in.seek(start + stampOffset, "TGA postage stamp");
  stamp.width = in.u8("TGA postage stamp");
  stamp.height = in.u8("TGA postage stamp");
  // Stamps shorter than their size declares are ignored.
  const uint64_t available = uint64_t(footerPos - start - stampOffset - 2);
  // Stamp pixels are uncompressed and use the image's own depth: 64 x 48 at 3 bytes needs 9216
  // bytes.
  const uint64_t needed = uint64_t(stamp.width) * stamp.height * depthBytes;
  // A fresh Stamp is returned because width and height are already filled in at this point.
  if (needed == 0 || needed > available) return Stamp();
  stamp.data.resize(size_t(needed));
  in.read(stamp.data.data(), stamp.data.size(), "TGA postage stamp");
  return stamp;
}

template <typename S>
void storeStamp(KXBITMAP *thumb, const Stamp &stamp) {
  for (unsigned y = 0; y < stamp.height; ++y) {
    // Stamp rows are stored top first, so row 0 goes to the highest scan line.
    storeRow<S>(Kestrix_GetScanLine(thumb, int(stamp.height - 1 - y)),
                stamp.data.data() + size_t(y) * stamp.width * S::in, stamp.width);
  }
}

// The thumbnail takes the depth and masks of the main bitmap, so the store chosen here has to
// match the one used for the pixels. Call it after the palette is filled, since 8-bit stamps copy
// palette and transparency from dib.
void attachStamp(KXBITMAP *dib, const Header &h, const Stamp &stamp, bool to24) {
  if (stamp.data.empty()) return;
  const unsigned bpp = Kestrix_GetBPP(dib);
  BitmapPtr thumb(Kestrix_Allocate(int(stamp.width), int(stamp.height), int(bpp), Kestrix_GetRedMask(dib),
                                   Kestrix_GetGreenMask(dib), Kestrix_GetBlueMask(dib)));
  // Failing to allocate a thumbnail leaves the image itself intact.
  if (!thumb) return;
  switch (h.depth) {
    case 8:
      storeStamp<Store8>(thumb.get(), stamp);
      std::memcpy(Kestrix_GetPalette(thumb.get()), Kestrix_GetPalette(dib), 256 * sizeof(RGBQUAD));
      if (Kestrix_IsTransparent(dib)) {
        Kestrix_SetTransparencyTable(thumb.get(), Kestrix_GetTransparencyTable(dib),
                                     int(Kestrix_GetTransparencyCount(dib)));
      }
      break;
    case 15: case 16:
      if (to24) storeStamp<Store16To24>(thumb.get(), stamp);
      else storeStamp<Store16>(thumb.get(), stamp);
      break;
    case 24: storeStamp<Store24>(thumb.get(), stamp); break;
    case 32:
      if (to24) storeStamp<Store32To24>(thumb.get(), stamp);
      else storeStamp<Store32>(thumb.get(), stamp);
      break;
  }
  Kestrix_SetThumbnail(dib, thumb.get());
}

BitmapPtr decodeImage(kxio::Reader &in, int flags) {
  const int64_t start = in.tell();
  const int64_t size = in.remaining();
  uint8_t raw[kHeaderSize];
  in.read(raw, sizeof raw, "TGA header");
  const Header h = parseHeader(raw);
  Stamp stamp;
  if (start >= 0 && size >= 0) {
    // Tried only when position and remaining size are known; the seek afterwards returns to the
    // byte behind the header.
    stamp = readStamp(in, start, size, (h.depth + 7) / 8);
    in.seek(start + kHeaderSize, "TGA header");
  }
  in.skip(h.idLength, "TGA image ID");

  // Affects depths 15, 16 and 32. Images of 8 bits keep their palette form.
  const bool to24 = (flags & TARGA_LOAD_AS_24BIT) != 0;
  unsigned bpp = 0;
  bool typeFits = false;
  switch (h.depth) {
    case 8:
      bpp = 8;
      typeFits = h.imageType == TGA_CMAP || h.imageType == TGA_MONO || h.imageType == TGA_RLECMAP ||
                 h.imageType == TGA_RLEMONO;
      break;
    case 15: case 16: bpp = to24 ? 24 : 16; typeFits = h.imageType == TGA_RGB || h.imageType == TGA_RLERGB; break;
    case 24: bpp = 24; typeFits = h.imageType == TGA_RGB || h.imageType == TGA_RLERGB; break;
    case 32: bpp = to24 ? 24 : 32; typeFits = h.imageType == TGA_RGB || h.imageType == TGA_RLERGB; break;
    default: kxio::fail("Unsupported pixel depth " + std::to_string(h.depth));
  }
  // Refuses pairs the stores cannot serve, such as true colour at 8 bits or colour-mapped at 16.
  if (!typeFits) {
    kxio::fail("Unsupported image type " + std::to_string(h.imageType) + " at " +
               std::to_string(h.depth) + " bits");
  }
  const bool is16 = bpp == 16;
  // Raw rows are written whole (short ones cleared), so only RLE needs a zeroed block.
  BitmapPtr dib = kxraster::allocate(flags, KXT_BITMAP, h.width, h.height, bpp,
                                     is16 ? KX16BIT_555_RED_MASK : bpp > 16 ? 0xFF0000 : 0,
                                     is16 ? KX16BIT_555_GREEN_MASK : bpp > 16 ? 0x00FF00 : 0,
                                     is16 ? KX16BIT_555_BLUE_MASK : bpp > 16 ? 0x0000FF : 0, isRLE(h.imageType));

  const uint64_t mapBytes = colorMapBytes(h);
  // Greyscale types that carry a map get it as palette too, because the test looks at the map and
  // not at the image type.
  if (bpp == 8 && h.colorMapType) {
    std::vector<BYTE> map(static_cast<size_t>(mapBytes));
    in.read(map.data(), map.size(), "TGA colour map");
    fillPalette(dib.get(), h, map);
  } else {
    // A true-colour file may still contain a map, which has to be passed over to reach the pixels.
    in.skip(mapBytes, "TGA colour map");
  }

  attachStamp(dib.get(), h, stamp, to24);
  // A header-only load leaves here with palette and thumbnail already attached.
  if (flags & LOAD_NOPIXELS) return dib;

  const bool rle = isRLE(h.imageType);
  const unsigned fileBytes = (h.depth + 7) / 8;
  // A run packet of 1 + fileBytes bytes expands to 128 pixels at most.
  kxio::checkPlausibleSize(in, uint64_t(h.width) * h.height * fileBytes,
                           rle ? (128 * fileBytes) / (1 + fileBytes) + 1 : 1, "TGA pixel data");
  const bool topDown = (h.descriptor & kDescTopDown) != 0;
  bool sound = true;
  switch (h.depth) {
    case 8: sound = readPixels<Store8>(in, dib.get(), rle, topDown); break;
    case 15: case 16:
      sound = to24 ? readPixels<Store16To24>(in, dib.get(), rle, topDown)
                   : readPixels<Store16>(in, dib.get(), rle, topDown);
      break;
    case 24: sound = readPixels<Store24>(in, dib.get(), rle, topDown); break;
    case 32:
      sound = to24 ? readPixels<Store32To24>(in, dib.get(), rle, topDown)
                   : readPixels<Store32>(in, dib.get(), rle, topDown);
      break;
  }
  if (h.descriptor & kDescRightToLeft) Kestrix_FlipHorizontal(dib.get());
  // An overlong packet keeps what was decoded before it.
  if (!sound) Kestrix_OutputMessageProc(s_formatId, "%s", kMsgCorrupted);
  return dib;
}

// ---- Encoder ------------------------------------------------------------------------------

// Counts what it writes, so offsets hold on streams that cannot tell.
struct CountingWriter {
  kxio::Writer out;
  // Counts from the first byte written through this object, so it is an offset into the TGA file
  // even when the stream began elsewhere.
  uint64_t written = 0;
  void write(const void *p, size_t n) {
    out.write(p, n);
    written += n;
  }
  void u8(uint8_t v) { write(&v, 1); }
  void le16(uint16_t v) {
    uint8_t b[2];
    kxio::putLE16(b, v);
    write(b, 2);
  }
  void le32(uint32_t v) {
    uint8_t b[4];
    kxio::putLE32(b, v);
    write(b, 4);
  }
};

bool isEqualPixel(const BYTE *a, const BYTE *b, unsigned size) { return std::memcmp(a, b, size) == 0; }

void writeToPacket(std::vector<BYTE> &out, const BYTE *pixel, unsigned size) {
  out.insert(out.end(), pixel, pixel + size);
}

// One row as run and raw packets; runs need two equal neighbours and no
// packet crosses the row end.
void saveRLE(std::vector<BYTE> &out, const BYTE *row, unsigned width, unsigned size) {
  // In a literal stretch c is the number of pixels in packet; in a run it is the run length minus
  // one. The row A A A B comes out as 82 A 00 B: a run of three, then one literal.
  out.clear();
  if (width == 0) return;
  std::vector<BYTE> packet;
  packet.reserve(128 * size);
  unsigned c = 0;
  bool runMode = false;
  const BYTE *runPixel = nullptr;
  auto emitRaw = [&](unsigned header) {
    out.push_back(BYTE(header));
    out.insert(out.end(), packet.begin(), packet.end());
    packet.clear();
  };
  auto emitRun = [&](unsigned header) {
    out.push_back(BYTE(header));
    writeToPacket(out, runPixel, size);
  };
  // Compares each pixel with its right neighbour, so the last pixel is left to the code after the
  // loop. A row one pixel wide goes straight there.
  for (unsigned x = 0; x + 1 < width; ++x) {
    const BYTE *p = row + size_t(x) * size;
    const BYTE *next = p + size;
    if (!isEqualPixel(p, next, size)) {
      if (runMode) {
        // The current pixel still belongs to the run, so it is covered by this packet and the next
        // pixel starts afresh.
        emitRun(c | 0x80);
        runMode = false;
        c = 0;
        continue;
      }
      writeToPacket(packet, p, size);
    } else if (!runMode) {
      // Pending literals must go out before the run to keep pixel order; the header holds the
      // count minus one.
      if (c > 0) emitRaw(c - 1);
      runMode = true;
      runPixel = p;
      c = 1;
      continue;
    }
    // The packet has reached 128 pixels, the most seven bits can express, so it is closed and
    // counting restarts.
    if (c == 127) {
      if (runMode) emitRun(0xFF);
      else emitRaw(0x7F);
      runMode = false;
      c = 0;
    } else {
      ++c;
    }
  }
  const BYTE *last = row + size_t(width - 1) * size;
  // An open run already includes the last pixel. Otherwise that pixel joins the pending literals,
  // making c + 1 of them, so c is the right header.
  if (runMode) {
    emitRun(c | 0x80);
  } else {
    writeToPacket(packet, last, size);
    emitRaw(c);
  }
}

// Pixel row as written: 5-6-5 bitmaps become 5-5-5, the layout TGA knows.
const BYTE *outputRow(KXBITMAP *dib, int y, std::vector<BYTE> &scratch) {
  // The result points into the bitmap or into scratch, so it holds only until the next call with
  // the same scratch.
  const BYTE *src = Kestrix_GetScanLine(dib, y);
  if (Kestrix_GetBPP(dib) != 16 || !hasMasks565(dib)) return src;
  const unsigned w = Kestrix_GetWidth(dib);
  scratch.resize(size_t(w) * 2);
  for (unsigned x = 0; x < w; ++x) {
    unsigned v = kxio::getLE16(src + 2 * x);
    unsigned r = (v >> 11) & 31, g6 = (v >> 5) & 63, b = v & 31;
    // Green loses its lowest bit: 0xFFFF becomes 0x7FFF.
    kxio::putLE16(scratch.data() + 2 * x, uint16_t((r << 10) | ((g6 >> 1) << 5) | b));
  }
  return scratch.data();
}

// The stamp has no depth field and one byte per side, so depths must agree and both sides must lie
// between 1 and 255.
bool canStamp(KXBITMAP *dib, KXBITMAP *thumb) {
  return thumb && Kestrix_GetImageType(thumb) == KXT_BITMAP && Kestrix_HasPixels(thumb) &&
         Kestrix_GetBPP(thumb) == Kestrix_GetBPP(dib) && Kestrix_GetWidth(thumb) <= 255 &&
         Kestrix_GetHeight(thumb) <= 255 && Kestrix_GetWidth(thumb) > 0 && Kestrix_GetHeight(thumb) > 0;
}

// Scan lines go out in storage order, bottom row first, which matches leaving the top-down bit
// clear in the descriptor.
void encodeImage(KestrixIO &io, void *handle, KXBITMAP *dib, int flags) {
  const unsigned bpp = Kestrix_GetBPP(dib);
  if (Kestrix_GetImageType(dib) != KXT_BITMAP || (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)) {
    kxio::fail("Only 8, 16, 24 and 32-bit bitmaps can be saved as TARGA");
  }
  if (!Kestrix_HasPixels(dib)) kxio::fail("a header-only bitmap has no pixels to save");
  const unsigned w = Kestrix_GetWidth(dib), h = Kestrix_GetHeight(dib);
  if (w > 0xFFFF || h > 0xFFFF) kxio::fail("TARGA images are at most 65535 pixels on a side");
  const bool palette = bpp == 8;
  const bool rle = (flags & TARGA_SAVE_COMPRESSED) != 0;
  const bool transparent = Kestrix_IsTransparent(dib) != 0;
  CountingWriter out{kxio::Writer(io, handle)};

  uint8_t header[kHeaderSize] = {};
  header[1] = palette ? 1 : 0;
  header[2] = BYTE((palette ? TGA_CMAP : TGA_RGB) + (rle ? 8 : 0));
  // The palette is written in full, 256 entries, for any 8-bit bitmap, grey ones included.
  kxio::putLE16(header + 5, palette ? 256 : 0);
  header[7] = palette ? (transparent ? 32 : 24) : 0;
  kxio::putLE16(header + 12, uint16_t(w));
  kxio::putLE16(header + 14, uint16_t(h));
  header[16] = BYTE(bpp);
  header[17] = bpp == 32 ? 8 : 0;  // attribute (alpha) bits
  out.write(header, sizeof header);

  if (palette) {
    const RGBQUAD *pal = Kestrix_GetPalette(dib);
    const BYTE *alpha = Kestrix_GetTransparencyTable(dib);
    const unsigned alphaCount = Kestrix_GetTransparencyCount(dib);
    std::vector<BYTE> map;
    for (unsigned i = 0; i < 256; ++i) {
      map.push_back(pal[i].rgbBlue);
      map.push_back(pal[i].rgbGreen);
      map.push_back(pal[i].rgbRed);
      // Entries beyond the end of the transparency table are written as opaque.
      if (transparent) map.push_back(i < alphaCount ? alpha[i] : 0xFF);
    }
    out.write(map.data(), map.size());
  }

  const unsigned size = bpp / 8;
  std::vector<BYTE> scratch, packed;
  for (unsigned y = 0; y < h; ++y) {
    const BYTE *row = outputRow(dib, int(y), scratch);
    if (rle) {
      saveRLE(packed, row, w, size);
      out.write(packed.data(), packed.size());
    } else {
      out.write(row, size_t(w) * size);
    }
  }

  // Zero in the footer means there is no extension area; the footer itself is written either way.
  uint32_t extOffset = 0;
  KXBITMAP *thumb = Kestrix_GetThumbnail(dib);
  if (canStamp(dib, thumb)) {
    extOffset = uint32_t(out.written);
    uint8_t ext[kExtensionSize] = {};
    kxio::putLE16(ext, kExtensionSize);
    // The stamp follows the extension area directly, so its offset is known before it is written.
    kxio::putLE32(ext + kStampOffsetField, extOffset + kExtensionSize);
    ext[494] = bpp == 32 ? 3 : 0;
    out.write(ext, sizeof ext);
    const unsigned tw = Kestrix_GetWidth(thumb), th = Kestrix_GetHeight(thumb);
    out.u8(BYTE(tw));
    out.u8(BYTE(th));
    // Runs from the top scan line down, the order storeStamp expects on reading.
    for (unsigned y = th; y-- > 0;) out.write(outputRow(thumb, int(y), scratch), size_t(tw) * size);
  }
  out.le32(extOffset);
  out.le32(0);
  out.write(kSignature, 18);
}

// ---- Slots ------------------------------------------------------------------------------

KXBITMAP *Load(KestrixIO *io, void *handle, int, int flags, void *) {
  if (!io || !handle) return nullptr;
  return reportingFailures(s_formatId, static_cast<KXBITMAP *>(nullptr), "Memory allocation failed", [&] {
    kxio::Reader in(*io, handle);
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

BOOL Validate(KestrixIO *io, void *handle) {
  const long start = io->tell(handle);
  uint8_t b[kHeaderSize];
  // A TGA 2.0 footer identifies any depth, 15-bit files included.
  if (io->seek(handle, -18, SEEK_END) == 0 && io->tell(handle) >= start &&
      io->read(b, 1, 18, handle) == 18 && std::memcmp(b, kSignature, 18) == 0) {
    io->seek(handle, start, SEEK_SET);
    return TRUE;
  }
  io->seek(handle, start, SEEK_SET);
  if (io->read(b, 1, kHeaderSize, handle) != kHeaderSize) return FALSE;
  io->seek(handle, start, SEEK_SET);
  const unsigned type = b[2], depth = b[16];
  const bool typeOk = type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
  // Depth 15 is absent here, so such files are recognised through their footer alone.
  const bool depthOk = depth == 8 || depth == 16 || depth == 24 || depth == 32;
  return typeOk && depthOk ? TRUE : FALSE;
}

BOOL SupportsExportBPP(int bpp) { return bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32; }
BOOL SupportsExportType(KESTRIX_TYPE type) { return type == KXT_BITMAP; }
BOOL SupportsNoPixels() { return TRUE; }

constexpr CodecIdentity kIdentity = {"TARGA", "Truevision Targa", "tga,targa", true, nullptr, "image/x-tga", true};

}  // namespace

// Stores the id before the slots are set, so messages from Load and Save carry the right format.
void PluginTARGA_Init(Plugin *plugin, int format_id) {
  s_formatId = format_id;
  fillIdentity<kIdentity>(plugin);
  plugin->load = Load;
  plugin->save = Save;
  plugin->validate = Validate;
  plugin->supportsExportBPP = SupportsExportBPP;
  plugin->supportsExportType = SupportsExportType;
  plugin->supportsNoPixels = SupportsNoPixels;
}
