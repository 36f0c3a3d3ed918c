// KOALA: Commodore 64 Koala Painter pictures (multicolour bitmap, 160 x 200
// double-width pixels). Reads the 10001-byte layout, with or without its load
// address, into a 320 x 200 4-bit bitmap with the C64 palette; no writer.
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
#include <vector>

namespace {

// Stays -1 until PluginKOALA_Init stores the assigned id; Load passes it along when reporting
// failures.
int s_formatId = -1;

constexpr unsigned kBitmapBytes = 8000, kScreenBytes = 1000, kColourBytes = 1000;
// 8000 + 1000 + 1000 + 1 = 10001 bytes, the last one being the background colour.
constexpr unsigned kDataBytes = kBitmapBytes + kScreenBytes + kColourBytes + 1;
constexpr BYTE kLoadAddress[2] = {0x00, 0x60};
constexpr unsigned kWidth = 320, kHeight = 200;

constexpr BYTE kPalette[16][3] = {
    {0, 0, 0},       {255, 255, 255}, {170, 17, 17},   {12, 204, 204}, {221, 51, 221}, {0, 187, 0},
    {0, 0, 204},     {255, 255, 140}, {204, 119, 34},  {136, 68, 0},   {255, 153, 136}, {92, 92, 92},
    {170, 170, 170}, {140, 255, 178}, {39, 148, 255},  {196, 196, 196}};

// The first two bytes are either the load address, which is dropped, or already bitmap data, which
// is kept as data[0] and data[1]. Both paths fill the same 10001-byte buffer without seeking back.
BitmapPtr decodeImage(kxio::Reader &in, int) {
  std::vector<BYTE> data(kDataBytes);
  BYTE first[2];
  in.read(first, 2, "Koala data");
  if (first[0] == kLoadAddress[0] && first[1] == kLoadAddress[1]) {
    in.read(data.data(), kDataBytes, "Koala data");
  } else {
    data[0] = first[0];
    data[1] = first[1];
    in.read(data.data() + 2, kDataBytes - 2, "Koala data");
  }
  const BYTE *bitmap = data.data(), *screen = bitmap + kBitmapBytes, *colour = screen + kScreenBytes;
  // Index 1000 is one past the colour cells, so this is byte 10000, the final one.
  const BYTE background = colour[kColourBytes];

  BitmapPtr dib = kxraster::allocate(0, KXT_BITMAP, kWidth, kHeight, 4);
  RGBQUAD *pal = Kestrix_GetPalette(dib.get());
  for (unsigned i = 0; i < 16; ++i) {
    pal[i].rgbRed = kPalette[i][0];
    pal[i].rgbGreen = kPalette[i][1];
    pal[i].rgbBlue = kPalette[i][2];
  }
  for (unsigned y = 0; y < kHeight; ++y) {
    BYTE *row = Kestrix_GetScanLine(dib.get(), int(kHeight - 1 - y));
    for (unsigned x = 0; x < kWidth / 2; ++x) {
      // 40 x 25 cells of 8 rows; four double pixels of 2 bits per byte.
      const unsigned cell = (y / 8) * 40 + x / 4;
      // The eight bytes of a cell are consecutive, leftmost pixel in the top bits. For x = 5, y =
      // 10: cell 41, byte 41 * 8 + 2 = 330, shift 4.
      const unsigned value = (bitmap[cell * 8 + y % 8] >> (6 - 2 * (x % 4))) & 3;
      unsigned c = 0;
      switch (value) {
        // Value 0 is shared by the whole picture; the other three are chosen per cell. Each result
        // is a nibble, so it stays within the 16 palette entries.
        case 0: c = background & 0x0F; break;
        case 1: c = screen[cell] >> 4; break;
        case 2: c = screen[cell] & 0x0F; break;
        default: c = colour[cell] & 0x0F; break;
      }
      // Both nibbles get the same index, making one double-width pixel two output pixels: colour 5
      // is stored as 0x55.
      row[x] = BYTE(c << 4 | c);
    }
  }
  return dib;
}

KXBITMAP *Load(KestrixIO *io, void *handle, int, int flags, void *) {
  if (!io || !handle) return nullptr;
  return reportingFailures(s_formatId, static_cast<KXBITMAP *>(nullptr), "Memory allocation failed", [&] {
    kxio::Reader in(*io, handle);
    // Ownership of the bitmap passes to the caller.
    return decodeImage(in, flags).release();
  });
}

// Accepts only data starting with the load address; a bare layout yields FALSE here although
// decodeImage can read it.
BOOL Validate(KestrixIO *io, void *handle) {
  BYTE b[2] = {};
  if (io->read(b, 1, 2, handle) != 2) return FALSE;
  return b[0] == kLoadAddress[0] && b[1] == kLoadAddress[1] ? TRUE : FALSE;
}

constexpr CodecIdentity kIdentity = {"KOALA", "C64 Koala Graphics", "koa", true, nullptr, "image/x-koala", true};

}  // namespace

void PluginKOALA_Init(Plugin *plugin, int format_id) {
  s_formatId = format_id;
  fillIdentity<kIdentity>(plugin);
  plugin->load = Load;
  plugin->validate = Validate;
}
