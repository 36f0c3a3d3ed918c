// PCD: Kodak Photo CD image packs. Reads the Base/16, Base/4 and Base
// resolutions (192 x 128 to 768 x 512), luma and chroma converted to 24-bit
// RGB; the higher resolutions need Huffman data and are not read. No writer.
#include "Kestrix.h"

#include "codecs/CodecGuard.h"
#include "codecs/CodecIdentity.h"
#include "codecs/Codecs.h"
#include "codecs/RasterKit.h"
#include "core/Bitmap.h"
#include "io/CodecIO.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns one of three fixed-size images in the pack into a 24-bit bitmap. The load flags alone pick
// the size and its offset; the header supplies only the orientation. Load wraps the stream in a
// Reader, decodeImage seeks to the chosen image and converts it two luma rows at a time, and clamp
// brings each result into a byte. PluginPCD_Init stores the id that Load passes on for failure
// reports, so it has to run before a load.
int s_formatId = -1;

constexpr unsigned kOrientationByte = 72;

struct Resolution {
  unsigned width, height;
  int64_t offset;
};

// The size flags are compared with the whole flags value; header-only loads
// report the size a full load with the same size flag gives.
Resolution resolutionFor(int flags) {
  switch (flags & ~LOAD_NOPIXELS) {
    case PCD_LOAD_BASE_DIV16: return {192, 128, 0x2000};
    case PCD_LOAD_BASE_DIV4: return {384, 256, 0xB800};
    default: return {768, 512, 0x30000};
  }
}

// Rounds to nearest, then limits: 254.6 and 300 both give 255, -3 gives 0. The limit has to come
// before the cast, because converting an out-of-range double to BYTE is undefined.
BYTE clamp(double v) {
  v = std::floor(v + 0.5);
  return BYTE(v < 0 ? 0 : v > 255 ? 255 : v);
}

BitmapPtr decodeImage(kxio::Reader &in, int flags) {
  const Resolution r = resolutionFor(flags);
  const int64_t start = in.tell();
  BitmapPtr dib = kxraster::allocate(flags, KXT_BITMAP, r.width, r.height, 24, 0xFF0000, 0x00FF00, 0x0000FF, false);
  if (flags & LOAD_NOPIXELS) return dib;

  BYTE head[128];
  in.read(head, sizeof head, "Photo CD header");
  const bool topDown = (head[kOrientationByte] & 0x3F) == 8;
  if (start < 0) kxio::fail("Photo CD needs a stream that can tell its position");
  in.seek(start + r.offset, "Photo CD image data");
  // Two luma rows share one chroma row, hence 3/2 bytes per pixel: 768 x 512 takes 589824 bytes.
  kxio::checkPlausibleSize(in, uint64_t(r.width) * r.height * 3 / 2, 1, "Photo CD image data");

  std::vector<BYTE> y1(r.width), y2(r.width), chroma(r.width);
  // The chroma row holds both components, width / 2 bytes each, so one value of each serves a
  // block of 2 x 2 pixels.
  const BYTE *c1 = chroma.data(), *c2 = chroma.data() + r.width / 2;
  const unsigned pitch = Kestrix_GetPitch(dib.get()), line = Kestrix_GetLine(dib.get());
  unsigned row = 0;
  for (unsigned pair = 0; pair < r.height / 2; ++pair) {
    in.read(y1.data(), r.width, "Photo CD luma");
    in.read(y2.data(), r.width, "Photo CD luma");
    in.read(chroma.data(), r.width, "Photo CD chroma");
    for (const std::vector<BYTE> *luma : {&y1, &y2}) {
      BYTE *out = Kestrix_GetScanLine(dib.get(), int(topDown ? r.height - 1 - row : row));
      std::memset(out + line, 0, pitch - line);
      for (unsigned x = 0; x < r.width; ++x) {
        // Chroma values 156 and 137 are neutral: a and b become 0, and luma 100 gives 141 in all
        // three channels.
        const double l = (*luma)[x] * 1.407488;
        const double a = double(c1[x / 2]) - 156, b = double(c2[x / 2]) - 137;
        out[3 * x + KX_RGBA_RED] = clamp(l + 0.0000256 * a + 1.3230336 * b);
        out[3 * x + KX_RGBA_GREEN] = clamp(l - 0.3954176 * a - 0.67392 * b);
        out[3 * x + KX_RGBA_BLUE] = clamp(l + 2.0360448 * a + 0.0000256 * b);
      }
      ++row;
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

BOOL SupportsNoPixels() { return TRUE; }

constexpr CodecIdentity kIdentity = {"PCD", "Kodak PhotoCD", "pcd", true, nullptr, "image/x-photo-cd", true};

}  // namespace

void PluginPCD_Init(Plugin *plugin, int format_id) {
  s_formatId = format_id;
  fillIdentity<kIdentity>(plugin);
  plugin->load = Load;
  plugin->supportsNoPixels = SupportsNoPixels;
}
