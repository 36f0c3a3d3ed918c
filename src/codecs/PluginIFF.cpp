// IFF: interleaved bitmaps (FORM ILBM, planar) and FORM PBM (chunky).
// Reads up to 8 bit planes into 8-bit palettised bitmaps and 24 planes into
// 24-bit bitmaps, raw or byte-run compressed; HAM and EHB display modes are
// not interpreted. No writer.
#include "Kestrix.h"

#include "codecs/CodecGuard.h"
#include "codecs/CodecIdentity.h"
#include "codecs/Codecs.h"
#include "codecs/RasterKit.h"
#include "core/Bitmap.h"
#include "io/CodecIO.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns an IFF picture stream into a bitmap by walking its chunks in file order. Load wraps the
// stream in a reader, and decodeImage lets BMHD allocate the bitmap, CMAP fill its palette and
// BODY supply the pixels and end the walk. BMHD must therefore precede the other two. The chunky
// and planar decoders both fetch rows through readRow, passing the returned body offset back in
// for the next row. The format id set at registration is what Load reports failures under.
int s_formatId = -1;

constexpr uint32_t ID_FORM = 0x464F524D, ID_ILBM = 0x494C424D, ID_PBM = 0x50424D20;
constexpr uint32_t ID_BMHD = 0x424D4844, ID_CMAP = 0x434D4150, ID_BODY = 0x424F4459;
constexpr unsigned kBmhdSize = 20;
constexpr BYTE mskHasMask = 1;
constexpr BYTE cmpByteRun1 = 1;

struct Bmhd {
  unsigned width = 0, height = 0, planes = 0, masking = 0, compression = 0;
};

// Takes the most significant byte first, so 0x494C424D gives "ILBM".
std::string chunkName(uint32_t id) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[i] = char(id >> (24 - 8 * i));
  return s;
}

// Byte-run decoding into out[0..n), bounded by the input; what runs past the
// output is dropped. Answers the input bytes consumed.
size_t unpackByteRun(const BYTE *in, size_t size, BYTE *out, size_t n) {
  // Input 02 41 42 43 FE 44 copies three literals, then repeats 44 257 - 254 = 3 times: six bytes
  // out, six consumed. Control byte 128 matches neither branch and is stepped over.
  size_t at = 0, done = 0;
  while (done < n && at < size) {
    const BYTE c = in[at++];
    if (c < 128) {
      const size_t count = size_t(c) + 1;
      const size_t avail = std::min(count, size - at);
      const size_t k = std::min(avail, n - done);
      std::memcpy(out + done, in + at, k);
      done += k;
      // Advances by the literals present, not just those stored, so the next row starts on a
      // control byte even when this one overflowed.
      at += avail;
    } else if (c > 128) {
      if (at >= size) break;
      const size_t count = 257 - size_t(c);
      const size_t k = std::min(count, n - done);
      std::memset(out + done, in[at++], k);
      done += k;
    }
  }
  return at;
}

// One row's bytes: decoded from the body, or copied raw. A short body leaves zeros.
size_t readRow(const std::vector<BYTE> &body, size_t at, bool packed, BYTE *out, size_t n) {
  std::memset(out, 0, n);
  if (at >= body.size()) return at;
  if (packed) return at + unpackByteRun(body.data() + at, body.size() - at, out, n);
  const size_t k = std::min(n, body.size() - at);
  std::memcpy(out, body.data() + at, k);
  // Steps a full row even if fewer bytes were left; the next call then finds the offset past the
  // end and yields a zero row.
  return at + n;
}

void decodeChunky(KXBITMAP *dib, const std::vector<BYTE> &body, bool packed) {
  const unsigned h = Kestrix_GetHeight(dib), line = Kestrix_GetLine(dib);
  // Stored rows are padded to an even length: 5 pixel bytes occupy 6. Only the unpadded part is
  // copied out.
  const size_t rowBytes = (size_t(line) + 1) & ~size_t(1);
  std::vector<BYTE> row(rowBytes);
  size_t at = 0;
  for (unsigned y = 0; y < h; ++y) {
    at = readRow(body, at, packed, row.data(), rowBytes);
    // File rows run top down while scanline 0 is the bottom one, so row 0 goes to h - 1.
    BYTE *out = Kestrix_GetScanLine(dib, int(h - 1 - y));
    std::memcpy(out, row.data(), line);
    if (Kestrix_GetBPP(dib) == 24) {
      for (unsigned x = 0; x < line; x += 3) std::swap(out[x], out[x + 2]);
    }
  }
}

void decodePlanar(KXBITMAP *dib, const std::vector<BYTE> &body, bool packed, const Bmhd &bmhd, unsigned depth) {
  const unsigned w = Kestrix_GetWidth(dib), h = Kestrix_GetHeight(dib);
  // Each plane's row is padded to 16 bits: a width of 17 takes 4 bytes.
  const size_t planeRow = size_t((w + 15) / 16) * 2;
  // Sized by depth, which counts a mask plane too, so that plane is consumed with its row although
  // the loop below never draws it.
  std::vector<BYTE> row(planeRow * depth);
  const bool wide = Kestrix_GetBPP(dib) == 24;
  const unsigned planes = std::min(bmhd.planes, wide ? 24u : 8u);
  size_t at = 0;
  for (unsigned y = 0; y < h; ++y) {
    at = readRow(body, at, packed, row.data(), row.size());
    BYTE *out = Kestrix_GetScanLine(dib, int(h - 1 - y));
    const unsigned bytesPerPixel = wide ? 3 : 1;
    // Plane bits are ORed in below, so the row has to start at zero.
    std::memset(out, 0, size_t(w) * bytesPerPixel);
    for (unsigned j = 0; j < planes; ++j) {
      const BYTE *plane = row.data() + planeRow * j;
      // Plane j supplies bit j % 8 of byte j / 8 in the pixel: plane 10 sets bit 2 of the second
      // byte.
      const BYTE bit = BYTE(1u << (j % 8));
      BYTE *dst = out + j / 8;
      for (unsigned x = 0; x < w; ++x) {
        if ((plane[x / 8] >> (7 - x % 8)) & 1) dst[size_t(x) * bytesPerPixel] |= bit;
      }
    }
    if (wide) {
      // Planes 0 to 7 hold red and landed in byte 0, but the bitmap wants blue there.
      for (unsigned x = 0; x < w; ++x) std::swap(out[3 * x], out[3 * x + 2]);
    }
  }
}

BitmapPtr decodeImage(kxio::Reader &in, int) {
  if (in.be32("IFF header") != ID_FORM) kxio::fail("Invalid magic number: not an IFF FORM");
  const uint32_t formSize = in.be32("IFF header");
  const uint32_t formType = in.be32("IFF header");
  if (formType != ID_ILBM && formType != ID_PBM) kxio::fail("Unsupported IFF form " + chunkName(formType));
  // The form size includes the 4-byte type just read; this check keeps the subtraction below from
  // wrapping.
  if (formSize <= 4) kxio::fail("IFF form holds no chunks");
  const int64_t left = in.remaining();
  // Chunks end with the form or the file, whichever comes first.
  uint64_t formLeft = formSize - 4;
  if (left >= 0) formLeft = std::min<uint64_t>(formLeft, uint64_t(left));

  Bmhd bmhd;
  unsigned depth = 0;
  BitmapPtr dib;
  for (;;) {
    if (formLeft < 8) kxio::fail("IFF form ends before its BODY chunk");
    const uint32_t id = in.be32("IFF chunk header");
    const uint32_t size = in.be32("IFF chunk header");
    formLeft -= 8;
    // Odd chunks carry a pad byte, so size 5 occupies 6. The 64-bit sum keeps 0xFFFFFFFF from
    // wrapping to zero.
    const uint64_t padded = uint64_t(size) + (size & 1);
    // Also bounds the CMAP allocation and the subtraction at the loop's end. BODY is exempt
    // because it is clamped instead.
    if (id != ID_BODY && padded > formLeft) kxio::fail("IFF chunk " + chunkName(id) + " runs past the form");
    if (id == ID_BMHD) {
      if (size < kBmhdSize) kxio::fail("IFF BMHD chunk is too short");
      BYTE b[kBmhdSize];
      in.read(b, sizeof b, "IFF BMHD chunk");
      in.skip(padded - kBmhdSize, "IFF BMHD chunk");
      bmhd.width = kxio::getBE16(b);
      bmhd.height = kxio::getBE16(b + 2);
      bmhd.planes = b[8];
      bmhd.masking = b[9];
      bmhd.compression = b[10];
      depth = bmhd.planes + (bmhd.masking == mskHasMask ? 1 : 0);
      if (bmhd.planes == 0 || (depth > 8 && bmhd.planes != 24)) {
        kxio::fail("Unsupported IFF depth of " + std::to_string(bmhd.planes) + " planes");
      }
      const unsigned bpp = bmhd.planes == 24 ? 24 : 8;
      dib = kxraster::allocate(0, KXT_BITMAP, bmhd.width, bmhd.height, bpp, bpp == 24 ? 0xFF0000 : 0,
                               bpp == 24 ? 0x00FF00 : 0, bpp == 24 ? 0x0000FF : 0);
    } else if (id == ID_CMAP && dib && Kestrix_GetBPP(dib.get()) == 8) {
      std::vector<BYTE> map(size);
      in.read(map.data(), map.size(), "IFF CMAP chunk");
      in.skip(padded - size, "IFF CMAP chunk");
      RGBQUAD *pal = Kestrix_GetPalette(dib.get());
      // Ignores an incomplete last triple and anything beyond 256 colours.
      for (unsigned i = 0; i < std::min(size / 3, 256u); ++i) {
        pal[i].rgbRed = map[3 * i];
        pal[i].rgbGreen = map[3 * i + 1];
        pal[i].rgbBlue = map[3 * i + 2];
      }
    } else if (id == ID_BODY) {
      if (!dib) kxio::fail("IFF BODY chunk before its BMHD");
      // The body may be cut short; read what the form holds.
      const uint64_t bodySize = std::min<uint64_t>(size, formLeft);
      checkDecodeMemory(bodySize);
      std::vector<BYTE> body(static_cast<size_t>(bodySize));
      // Shrinks to the bytes actually read, so missing rows come out as zeros.
      body.resize(in.readSome(body.data(), body.size()));
      const bool packed = bmhd.compression == cmpByteRun1;
      if (formType == ID_PBM) decodeChunky(dib.get(), body, packed);
      else decodePlanar(dib.get(), body, packed, bmhd, depth);
      // Chunks after BODY are not read, so a late CMAP has no effect.
      return dib;
    } else {
      in.skip(padded, "IFF chunk");
    }
    formLeft -= padded;
  }
}

KXBITMAP *Load(KestrixIO *io, void *handle, int, int flags, void *) {
  if (!io || !handle) return nullptr;
  return reportingFailures(s_formatId, static_cast<KXBITMAP *>(nullptr), "Memory allocation failed", [&] {
    kxio::Reader in(*io, handle);
    // Ownership passes to the caller here; until then a failure frees the bitmap.
    return decodeImage(in, flags).release();
  });
}

BOOL Validate(KestrixIO *io, void *handle) {
  BYTE b[12] = {};
  // Covers the FORM id, its size and the form type; the size is not checked.
  if (io->read(b, 1, 12, handle) != 12) return FALSE;
  const uint32_t type = kxio::getBE32(b + 8);
  return kxio::getBE32(b) == ID_FORM && (type == ID_ILBM || type == ID_PBM) ? TRUE : FALSE;
}

constexpr CodecIdentity kIdentity = {"IFF", "IFF Interleaved Bitmap", "iff,lbm", true, nullptr, "image/x-iff", true};

}  // namespace

void PluginIFF_Init(Plugin *plugin, int format_id) {
  s_formatId = format_id;
  fillIdentity<kIdentity>(plugin);
  plugin->load = Load;
  plugin->validate = Validate;
}
