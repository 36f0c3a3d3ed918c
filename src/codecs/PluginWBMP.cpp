// WBMP: wireless bitmaps, type 0 (uncompressed, 1 bit per pixel, 1 = white).
// Reads and writes 1-bit bitmaps; extension headers are passed over.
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

// Load and Save run decodeImage and encodeImage inside reportingFailures, so a failure in any
// helper ends as a null or FALSE result reported under s_formatId. PluginWBMP_Init stores that id
// and installs the callbacks, so it has to run before them. Sizes pass through the multi-byte
// integer helpers in both directions, and rows are flipped because the file starts with the top
// row while the last scan line holds it.
int s_formatId = -1;

// Four 7-bit groups are more than any WBMP field needs.
constexpr unsigned kMaxGroups = 4;

// Multi-byte integer: 7 bits a byte, most significant group first, bit 7 set
// on every byte but the last.
uint32_t readMultiByte(kxio::Reader &in, const char *field) {
  // Bytes 0x81 0x00 give (1 << 7) | 0 = 128. Four groups hold 28 bits, so the shift cannot
  // overflow.
  uint32_t value = 0;
  for (unsigned i = 0; i < kMaxGroups; ++i) {
    const BYTE b = in.u8(field);
    value = (value << 7) | (b & 0x7F);
    if (!(b & 0x80)) return value;
  }
  kxio::fail(std::string(field) + " is longer than " + std::to_string(kMaxGroups) + " bytes");
}

void writeMultiByte(kxio::Writer &out, uint32_t value) {
  // Five groups of 7 bits cover 32. They come out lowest first, hence the reversed output loop:
  // 300 is stored as 0x2C, 0x02 and written as 0x82 0x2C. Zero still yields one byte.
  BYTE bytes[5];
  int n = 0;
  do {
    bytes[n++] = BYTE(value & 0x7F);
    value >>= 7;
  } while (value);
  for (int i = n - 1; i >= 0; --i) out.u8(BYTE(bytes[i] | (i ? 0x80 : 0)));
}

BitmapPtr decodeImage(kxio::Reader &in, int) {
  if (readMultiByte(in, "WBMP type") != 0) kxio::fail("Unsupported format");
  BYTE fixed = in.u8("WBMP fixed header");
  // Extension headers, each announcing the next with bit 7.
  while (fixed & 0x80) {
    const BYTE ext = in.u8("WBMP extension header");
    const unsigned kind = (ext >> 5) & 3;
    if (kind == 3) {
      in.skip(((ext >> 4) & 7) + (ext & 15u), "WBMP extension parameter");
    } else if (kind == 0) {
      readMultiByte(in, "WBMP extension field");
    }
    fixed = ext;
  }
  const uint32_t width = readMultiByte(in, "WBMP width");
  const uint32_t height = readMultiByte(in, "WBMP height");
  const size_t rowBytes = (size_t(width) + 7) / 8;
  // Rows are uncompressed, so the expansion factor is 1. An empty size skips this check and is
  // refused by allocate instead.
  if (width && height) kxio::checkPlausibleSize(in, uint64_t(rowBytes) * height, 1, "WBMP rows");
  BitmapPtr dib = kxraster::allocate(0, KXT_BITMAP, width, height, 1);
  // Index 0 becomes black and index 1 white, so file bits can be copied unchanged.
  kxraster::greyRamp(dib.get(), 2);
  for (uint32_t y = 0; y < height; ++y) {
    // A short last row keeps zeros (black) where the data ends.
    if (in.readSome(Kestrix_GetScanLine(dib.get(), int(height - 1 - y)), rowBytes) != rowBytes) break;
  }
  return dib;
}

void encodeImage(KestrixIO &io, void *handle, KXBITMAP *dib) {
  if (Kestrix_GetImageType(dib) != KXT_BITMAP || Kestrix_GetBPP(dib) != 1) {
    kxio::fail("Only 1-bit depth bitmaps can be saved as WBMP");
  }
  if (!Kestrix_HasPixels(dib)) kxio::fail("a header-only bitmap has no pixels to save");
  const unsigned w = Kestrix_GetWidth(dib), h = Kestrix_GetHeight(dib);
  kxio::Writer out(io, handle);
  // Type 0, then a fixed header with bit 7 clear: no extension headers follow.
  out.u8(0);
  out.u8(0);
  writeMultiByte(out, w);
  writeMultiByte(out, h);
  // Bits are written as they look: 1 where the palette colour is light.
  const bool light0 = !kxraster::isDarkEntry(dib, 0), light1 = !kxraster::isDarkEntry(dib, 1);
  const size_t rowBytes = (size_t(w) + 7) / 8;
  std::vector<BYTE> row(rowBytes);
  for (unsigned y = h; y-- > 0;) {
    // Work on a copy, because the steps below change bits and the source bitmap must stay intact.
    std::memcpy(row.data(), Kestrix_GetScanLine(dib, int(y)), rowBytes);
    if (light0 && !light1) {
      for (BYTE &b : row) b = BYTE(~b);
    } else if (light0 == light1) {
      // Both colours fall on the same side of half luma, so the row becomes uniformly white or
      // black.
      std::memset(row.data(), light0 ? 0xFF : 0, rowBytes);
    }
    // Clears padding bits that inverting or filling may have set. For w = 10 the mask is 0xC0,
    // keeping the top two bits.
    if (w % 8) row.back() &= BYTE(0xFF << (8 - w % 8));
    out.write(row.data(), rowBytes);
  }
}

KXBITMAP *Load(KestrixIO *io, void *handle, int, int flags, void *) {
  if (!io || !handle) return nullptr;
  return reportingFailures(s_formatId, static_cast<KXBITMAP *>(nullptr), "Memory allocation failed", [&] {
    kxio::Reader in(*io, handle);
    // Ownership passes to the caller only on success; a throw earlier lets BitmapPtr free the
    // bitmap.
    return decodeImage(in, flags).release();
  });
}

BOOL Save(KestrixIO *io, KXBITMAP *dib, void *handle, int, int, void *) {
  if (!io || !dib || !handle) return FALSE;
  return reportingFailures(s_formatId, BOOL(FALSE), "Memory allocation failed", [&] {
    encodeImage(*io, handle, dib);
    return BOOL(TRUE);
  });
}

BOOL SupportsExportBPP(int bpp) { return bpp == 1; }
BOOL SupportsExportType(KESTRIX_TYPE type) { return type == KXT_BITMAP; }

constexpr CodecIdentity kIdentity = {"WBMP", "Wireless Bitmap", "wap,wbmp,wbm", true, nullptr, "image/vnd.wap.wbmp", true};

}  // namespace

void PluginWBMP_Init(Plugin *plugin, int format_id) {
  s_formatId = format_id;
  fillIdentity<kIdentity>(plugin);
  plugin->load = Load;
  plugin->save = Save;
  plugin->supportsExportBPP = SupportsExportBPP;
  plugin->supportsExportType = SupportsExportType;
}
