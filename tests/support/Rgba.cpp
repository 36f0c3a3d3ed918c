/*
 * Brings images into one form, top-down RGBA8, so that the library's pixels can be compared with
 * those of other decoders. toRgba converts a bitmap in memory, while pilRgba and magickRgba run an
 * external program that writes a text line with the size and alpha state, followed by raw pixels,
 * and then parse that file. firstDifference takes two such results and describes where they part.
 * The external decoders keep their files in per-process directories that live until the process
 * exits.
 */
#include "support/Rgba.h"
#include "support/TestSupport.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kxtest {

namespace {

// Extracts one channel of a masked pixel and stretches it to 0..255. Mask 0x07E0 gives shift 5, 6
// bits and max 63, so a full channel becomes 63 * 255 / 63 = 255; a 5-bit 16 becomes 16 * 255 / 31
// = 131, rounded down.
unsigned maskValue(unsigned pixel, unsigned mask) {
  // Without this return the search for the lowest set bit would never end.
  if (!mask) return 0;
  unsigned shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  unsigned bits = 0;
  while ((mask >> (shift + bits)) & 1) ++bits;
  unsigned v = (pixel & mask) >> shift;
  unsigned max = (1u << bits) - 1;
  return v * 255 / max;
}

}  // namespace

ScratchProcessDir::ScratchProcessDir(const std::string &prefix)
    : path_(prefix + "-" + std::to_string(getpid())) {
  // Clears the directory first, as an earlier process with the same id may have left one behind.
  run("rm -rf '" + path_ + "' && mkdir -p '" + path_ + "'");
}

ScratchProcessDir::~ScratchProcessDir() { run("rm -rf '" + path_ + "'"); }

Rgba toRgba(KXBITMAP *dib) {
  Rgba out;
  if (!dib || !Kestrix_HasPixels(dib)) return out;
  const unsigned w = Kestrix_GetWidth(dib), h = Kestrix_GetHeight(dib);
  const unsigned bpp = Kestrix_GetBPP(dib);
  const KESTRIX_TYPE type = Kestrix_GetImageType(dib);
  const RGBQUAD *pal = Kestrix_GetPalette(dib);
  const bool transparent = Kestrix_IsTransparent(dib);
  const BYTE *table = Kestrix_GetTransparencyTable(dib);
  const unsigned tableCount = Kestrix_GetTransparencyCount(dib);
  out.width = w;
  out.height = h;
  // Everything starts at 255, so alpha is opaque wherever the branches below do not write it.
  out.pixels.assign(size_t(w) * h * 4, 255);
  // Must agree with the branches that write dst[3], because firstDifference uses it to decide
  // whether alpha counts.
  out.hasAlpha = type == KXT_RGBA16 || (type == KXT_BITMAP && transparent && (bpp <= 8 || bpp == 32));
  for (unsigned y = 0; y < h; ++y) {
    const BYTE *row = Kestrix_GetScanLine(dib, static_cast<int>(h - 1 - y));
    BYTE *dst = &out.pixels[size_t(y) * w * 4];
    for (unsigned x = 0; x < w; ++x, dst += 4) {
      if (type == KXT_BITMAP && bpp <= 8) {
        // Packed pixels start at the high end of the byte: at 4 bits x = 0 takes the upper nibble,
        // at 1 bit x = 0 takes bit 7.
        unsigned index = bpp == 8   ? row[x]
                         : bpp == 4 ? (row[x / 2] >> (x % 2 ? 0 : 4)) & 0x0F
                                    : (row[x / 8] >> (7 - x % 8)) & 1;
        dst[0] = pal[index].rgbRed;
        dst[1] = pal[index].rgbGreen;
        dst[2] = pal[index].rgbBlue;
        // The table may be shorter than the palette; entries beyond it stay opaque.
        if (transparent && index < tableCount) dst[3] = table[index];
      } else if (type == KXT_BITMAP && bpp == 16) {
        unsigned p = row[2 * x] | (row[2 * x + 1] << 8);
        dst[0] = BYTE(maskValue(p, Kestrix_GetRedMask(dib)));
        dst[1] = BYTE(maskValue(p, Kestrix_GetGreenMask(dib)));
        dst[2] = BYTE(maskValue(p, Kestrix_GetBlueMask(dib)));
      } else if (type == KXT_BITMAP && (bpp == 24 || bpp == 32)) {
        const BYTE *p = row + x * (bpp / 8);
        dst[0] = p[KX_RGBA_RED];
        dst[1] = p[KX_RGBA_GREEN];
        dst[2] = p[KX_RGBA_BLUE];
        // A 32-bit bitmap that is not marked transparent keeps 255, whatever its fourth byte
        // holds.
        if (bpp == 32 && out.hasAlpha) dst[3] = p[KX_RGBA_ALPHA];
      } else if (type == KXT_UINT16) {
        WORD v;
        std::memcpy(&v, row + 2 * x, 2);
        dst[0] = dst[1] = dst[2] = BYTE(v >> 8);
      } else if (type == KXT_RGB16 || type == KXT_RGBA16) {
        unsigned n = type == KXT_RGB16 ? 3 : 4;
        WORD v[4];
        std::memcpy(v, row + x * n * 2, n * 2);
        // With three channels dst[3] is left at 255. The high byte is kept without rounding:
        // 0x12FF becomes 0x12.
        for (unsigned c = 0; c < n; ++c) dst[c] = BYTE(v[c] >> 8);
      } else {
        // Drops the size and the buffer set above, so an unsupported type gives width 0 and not a
        // blank image.
        return Rgba{};
      }
    }
  }
  return out;
}

bool pilRgba(const std::string &path, Rgba *out) {
  // Not scratchDir(): that empties the test's directory, which may hold path.
  // Per process: ctest runs tests side by side in one directory.
  static const ScratchProcessDir work("pil-work");
  const std::string raw = work.path() + "/pil.rgba";
  // Removes the result of an earlier call, which could otherwise be read as this one's.
  std::remove(raw.c_str());
  // The script compares a grey key with samples after PIL has widened them, so the key is scaled
  // too: at depth 2 the factor is 255 // 3 = 85 and key 1 becomes 85. For 16-bit samples the
  // comparison uses the full value, before the reduction to the high byte, so that greys sharing a
  // high byte with the key stay opaque.
  const std::string script =
      "import sys\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1]); im.load()\n"
      "alpha = im.mode in ('RGBA', 'LA', 'PA') or 'transparency' in im.info\n"
      "key = im.info.get('transparency')\n"
      "depth = open(sys.argv[1], 'rb').read(25)[24]\n"
      "if im.mode in ('1', 'L', 'I', 'I;16') and isinstance(key, int):\n"
      "    # a grey key is a raw sample; PIL's convert ignores it\n"
      "    scale = 1 if depth >= 8 or im.mode != 'L' else 255 // ((1 << depth) - 1)\n"
      "    key = key * 255 if im.mode == '1' else key * scale\n"
      "else:\n"
      "    key = None\n"
      "if im.mode.startswith('I;16') or im.mode == 'I':\n"
      "    data = bytearray()\n"
      "    for v in im.getdata(): g = (v >> 8) & 255; data += bytes((g, g, g, 0 if v == key else 255))\n"
      "elif key is not None:\n"
      "    data = bytearray()\n"
      "    for v in im.convert('L').getdata(): data += bytes((v, v, v, 0 if v == key else 255))\n"
      "else:\n"
      "    data = im.convert('RGBA').tobytes()\n"
      "open(sys.argv[2], 'wb').write(b'%d %d %d\\n' % (im.size[0], im.size[1], alpha) + bytes(data))\n";
  const std::string scriptPath = work.path() + "/pil_rgba.py";
  // The temporary stream is closed at the end of this statement, so the script is fully on disk
  // before Python starts.
  std::ofstream(scriptPath) << script;
  if (run("/usr/bin/python3 '" + scriptPath + "' '" + path + "' '" + raw + "' 2>/dev/null") != 0)
    return false;
  std::vector<BYTE> bytes = readFile(raw);
  // The first newline ends the header. Later bytes of the same value are pixel data.
  auto nl = std::find(bytes.begin(), bytes.end(), BYTE('\n'));
  if (nl == bytes.end()) return false;
  std::istringstream head(std::string(bytes.begin(), nl));
  int alpha = 0;
  head >> out->width >> out->height >> alpha;
  out->hasAlpha = alpha != 0;
  out->pixels.assign(nl + 1, bytes.end());
  // Catches output that was cut short. By then *out is already filled, so callers must not use it
  // after false.
  return out->pixels.size() == size_t(out->width) * out->height * 4;
}

bool magickRgba(const std::string &path, Rgba *out) {
  static const ScratchProcessDir work("magick-work");
  const std::string convert = "/usr/bin/convert";  // not a stand-in earlier on PATH
  if (!fileExists(convert)) return false;
  const std::string raw = work.path() + "/magick.rgba";
  std::remove(raw.c_str());
  // %A answers whether the image has an alpha channel after reading.
  if (run(convert + " '" + path + "' -set colorspace sRGB -depth 8 -print '%w %h %A\\n' rgba:- > '" + raw +
          "' 2>/dev/null") != 0)
    return false;
  std::vector<BYTE> bytes = readFile(raw);
  auto nl = std::find(bytes.begin(), bytes.end(), BYTE('\n'));
  if (nl == bytes.end()) return false;
  std::istringstream head(std::string(bytes.begin(), nl));
  std::string alpha;
  head >> out->width >> out->height >> alpha;
  // %A yields a word, not a number; any word but these two counts as an alpha channel.
  out->hasAlpha = alpha != "False" && alpha != "Undefined";
  out->pixels.assign(nl + 1, bytes.end());
  return out->pixels.size() == size_t(out->width) * out->height * 4;
}

// Sizes are compared first, as the loop indexes both buffers by the width and height of ours. A
// channel differs only when it is off by more than tolerance: with 1, 100 against 101 passes and
// 100 against 102 does not.
std::string firstDifference(const Rgba &ours, const Rgba &theirs, int tolerance) {
  std::ostringstream why;
  if (ours.width != theirs.width || ours.height != theirs.height) {
    why << "size " << ours.width << "x" << ours.height << " vs " << theirs.width << "x"
        << theirs.height;
    return why.str();
  }
  const unsigned channels = ours.hasAlpha && theirs.hasAlpha ? 4 : 3;
  for (size_t i = 0; i < size_t(ours.width) * ours.height; ++i) {
    for (unsigned c = 0; c < channels; ++c) {
      int a = ours.pixels[i * 4 + c], b = theirs.pixels[i * 4 + c];
      if (std::abs(a - b) > tolerance) {
        // Turns the running index back into a position: at width 4, i = 6 is pixel (2,1), counted
        // from the top left.
        why << "pixel (" << i % ours.width << "," << i / ours.width << ") channel " << c << ": "
            << a << " vs " << b;
        return why.str();
      }
    }
  }
  return {};
}

}  // namespace kxtest
