// PFM: portable float maps, greyscale ("Pf") and RGB ("PF") 32-bit floats.
// Reads either byte order (the sign of the scale says which) and writes
// little-endian files. Rows are stored bottom row first, as the format's
// other writers and readers (pfstools, netpbm, ImageMagick, Pillow) keep them.
#include "Kestrix.h"

#include "codecs/CodecGuard.h"
#include "codecs/RasterKit.h"
#include "core/Bitmap.h"
#include "codecs/CodecIdentity.h"
#include "codecs/Codecs.h"
#include "io/CodecIO.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int s_formatId = -1;

// Bounds the scale line, so a stream with no newline cannot grow the string without end. The size
// is tested before the newline, so 255 characters is the longest line accepted.
constexpr size_t kScaleLineMax = 256;

BitmapPtr decodeImage(kxio::Reader &in, int flags) {
  kxraster::ByteSource src(in);
  const int p = src.get(), kind = src.get();
  if (p != 'P' || (kind != 'F' && kind != 'f')) kxio::fail("Invalid magic number");
  const bool rgb = kind == 'F';
  const uint32_t width = kxraster::readHeaderNumber(src);
  const uint32_t height = kxraster::readHeaderNumber(src);

  // The scale is the rest of the current line.
  std::string line;
  for (;;) {
    int c = src.get();
    if (c < 0 || line.size() >= kScaleLineMax) kxio::fail("Read error: invalid PFM header");
    if (c == '\n') break;
    line += char(c);
  }
  char *end = nullptr;
  const float scale = std::strtof(line.c_str(), &end);
  // strtof leaves end at the start when it finds no number. Text after a valid number is ignored.
  if (end == line.c_str()) kxio::fail("Read error: invalid PFM header");
  // Only the sign counts: 1.0 means big-endian, -1.0 little-endian. The magnitude is not applied
  // to the samples.
  const bool bigEndian = scale > 0;

  const unsigned channels = rgb ? 3 : 1;
  BitmapPtr dib = kxraster::allocate(flags, rgb ? KXT_RGBF : KXT_FLOAT, width, height, rgb ? 96 : 32, 0, 0, 0,
                                     false);
  if (flags & LOAD_NOPIXELS) {
    src.rewind();
    return dib;
  }
  // Bytes of samples without padding: 5 RGB pixels take 60.
  const size_t rowBytes = size_t(width) * channels * 4;
  kxraster::checkPlausibleSize(src, uint64_t(rowBytes) * height, 1, "PFM samples");
  // Padding after each row stays zero; the rows themselves are written whole.
  const unsigned pitch = Kestrix_GetPitch(dib.get());
  for (uint32_t y = 0; y < height; ++y) {
    BYTE *row = Kestrix_GetScanLine(dib.get(), int(y));
    std::memset(row + rowBytes, 0, pitch - rowBytes);
    // A short row fails the whole load; no partial image is returned.
    if (src.readSome(row, rowBytes) != rowBytes) kxio::fail("Read error");
    if (bigEndian) {
      // Reverses each 4-byte sample: 1.0 stored as 3F 80 00 00 becomes 00 00 80 3F, the order a
      // little-endian host expects.
      for (size_t i = 0; i < rowBytes; i += 4) {
        std::swap(row[i], row[i + 3]);
        std::swap(row[i + 1], row[i + 2]);
      }
    }
  }
  src.rewind();
  return dib;
}

// Both refusals come before the first write, so an unsuitable bitmap leaves the stream untouched.
void encodeImage(KestrixIO &io, void *handle, KXBITMAP *dib) {
  const KESTRIX_TYPE type = Kestrix_GetImageType(dib);
  if (type != KXT_FLOAT && type != KXT_RGBF) kxio::fail("PFM stores only float and RGB float images");
  if (!Kestrix_HasPixels(dib)) kxio::fail("a header-only bitmap has no pixels to save");
  const unsigned w = Kestrix_GetWidth(dib), h = Kestrix_GetHeight(dib);
  kxio::Writer out(io, handle);
  char head[64];
  // A 640 x 480 RGB image gets the lines PF, 640 480 and -1.000000. Even with two ten-digit sizes
  // the text is 35 characters, well within the buffer.
  int n = std::snprintf(head, sizeof head, "P%c\n%u %u\n%f\n", type == KXT_RGBF ? 'F' : 'f', w, h, -1.0);
  out.write(head, size_t(n));
  const size_t rowBytes = size_t(w) * (type == KXT_RGBF ? 12 : 4);
  // Writes rowBytes rather than the pitch, because the format has no row padding.
  for (unsigned y = 0; y < h; ++y) out.write(Kestrix_GetScanLine(dib, int(y)), rowBytes);
}

KXBITMAP *Load(KestrixIO *io, void *handle, int, int flags, void *) {
  if (!io || !handle) return nullptr;
  return reportingFailures(s_formatId, static_cast<KXBITMAP *>(nullptr), "Memory allocation failed", [&] {
    kxio::Reader in(*io, handle);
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

BOOL Validate(KestrixIO *io, void *handle) {
  BYTE magic[2] = {};
  if (io->read(magic, 1, 2, handle) != 2) return FALSE;
  return magic[0] == 'P' && (magic[1] == 'F' || magic[1] == 'f') ? TRUE : FALSE;
}

// No bit depth is offered for export; SupportsExportType alone names what Save accepts, and it
// must match the type test in encodeImage.
BOOL SupportsExportBPP(int) { return FALSE; }
BOOL SupportsExportType(KESTRIX_TYPE type) { return type == KXT_FLOAT || type == KXT_RGBF; }
BOOL SupportsNoPixels() { return TRUE; }

constexpr CodecIdentity kIdentity = {"PFM", "Portable floatmap", "pfm", true, nullptr, "image/x-portable-floatmap", true};

}  // namespace

void PluginPFM_Init(Plugin *plugin, int format_id) {
  s_formatId = format_id;
  fillIdentity<kIdentity>(plugin);
  plugin->load = Load;
  plugin->save = Save;
  plugin->validate = Validate;
  plugin->supportsExportBPP = SupportsExportBPP;
  plugin->supportsExportType = SupportsExportType;
  plugin->supportsNoPixels = SupportsNoPixels;
}
