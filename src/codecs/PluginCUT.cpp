// CUT: Dr. Halo cut files (8-bit run-length rows; the palette lives in a
// separate file, so pixels load over the grey ramp). No writer; a cut file
// has no signature, so it is read only when named.
#include "Kestrix.h"

#include "codecs/CodecGuard.h"
#include "codecs/CodecIdentity.h"
#include "codecs/Codecs.h"
#include "codecs/RasterKit.h"
#include "core/Bitmap.h"
#include "io/CodecIO.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

int s_formatId = -1;

constexpr const char *kMsgParsing = "Parsing error";

BitmapPtr decodeImage(kxio::Reader &in, int flags) {
  BYTE head[8];
  if (in.readSome(head, sizeof head) != sizeof head) kxio::fail(kMsgParsing);
  const unsigned width = kxio::getLE16(head), height = kxio::getLE16(head + 2);
  BitmapPtr dib = kxraster::allocate(flags, KXT_BITMAP, width, height, 8);
  kxraster::greyRamp(dib.get(), 256);
  if (flags & LOAD_NOPIXELS) return dib;
  // A packet of two bytes gives at most 127 pixels.
  kxio::checkPlausibleSize(in, uint64_t(width) * height, 63, "CUT rows");

  kxraster::ByteSource src(in);
  unsigned x = 0, y = 0;
  BYTE *row = Kestrix_GetScanLine(dib.get(), int(height - 1));
  uint64_t left = uint64_t(width) * height;
  while (left > 0) {
    int b = src.get();
    if (b < 0) kxio::fail(kMsgParsing);
    if (b == 0) {
      // End of row: the next row's byte count follows.
      x = 0;
      if (++y >= height) break;
      row = Kestrix_GetScanLine(dib.get(), int(height - 1 - y));
      if (src.get() < 0 || src.get() < 0) kxio::fail(kMsgParsing);
      continue;
    }
    const unsigned n = unsigned(b) & 0x7F;
    if (n > width - x) kxio::fail(kMsgParsing);
    if (b & 0x80) {
      int value = src.get();
      if (value < 0) kxio::fail(kMsgParsing);
      std::memset(row + x, value, n);
    } else if (src.readSome(row + x, n) != n) {
      kxio::fail(kMsgParsing);
    }
    x += n;
    left -= n;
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

BOOL Validate(KestrixIO *, void *) { return FALSE; }
BOOL SupportsNoPixels() { return TRUE; }

constexpr CodecIdentity kIdentity = {"CUT", "Dr. Halo", "cut", true, nullptr, "image/x-cut", true};

}  // namespace

void PluginCUT_Init(Plugin *plugin, int format_id) {
  s_formatId = format_id;
  fillIdentity<kIdentity>(plugin);
  plugin->load = Load;
  plugin->validate = Validate;
  plugin->supportsNoPixels = SupportsNoPixels;
}
