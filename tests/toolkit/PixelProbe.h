// Reads pixels of any layout in picture coordinates (row 0 at the top), so the
// geometry tests state where a pixel must land without using the library's
// own addressing code.
#pragma once

#include "support/TestSupport.h"

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace kxtest {

struct Layout {
  KESTRIX_TYPE type;
  int bpp;
  const char *name;
};

// Every layout the flips handle; the rotations take all but 4-bit, 16-bit
// standard, the 32/64-bit scalars and complex.
inline const std::vector<Layout> &allLayouts() {
  static const std::vector<Layout> layouts = {
      {KXT_BITMAP, 1, "bitmap1"},   {KXT_BITMAP, 4, "bitmap4"},   {KXT_BITMAP, 8, "bitmap8"},
      {KXT_BITMAP, 16, "bitmap16"}, {KXT_BITMAP, 24, "bitmap24"}, {KXT_BITMAP, 32, "bitmap32"},
      {KXT_UINT16, 16, "uint16"},   {KXT_INT16, 16, "int16"},     {KXT_UINT32, 32, "uint32"},
      {KXT_INT32, 32, "int32"},     {KXT_FLOAT, 32, "float"},     {KXT_DOUBLE, 64, "double"},
      {KXT_COMPLEX, 128, "complex"}, {KXT_RGB16, 48, "rgb16"},    {KXT_RGBA16, 64, "rgba16"},
      {KXT_RGBF, 96, "rgbf"},       {KXT_RGBAF, 128, "rgbaf"}};
  return layouts;
}

inline std::string layoutName(const ::testing::TestParamInfo<Layout> &info) { return info.param.name; }

// The bytes of picture pixel (x, y); for 1- and 4-bit layouts, the index.
inline std::vector<BYTE> pixelAt(KXBITMAP *dib, unsigned x, unsigned y) {
  const unsigned bpp = Kestrix_GetBPP(dib);
  const BYTE *row = Kestrix_GetScanLine(dib, static_cast<int>(Kestrix_GetHeight(dib) - 1 - y));
  if (bpp == 1) return {static_cast<BYTE>((row[x / 8] >> (7 - x % 8)) & 1)};
  if (bpp == 4) return {static_cast<BYTE>(x % 2 ? row[x / 2] & 0x0F : row[x / 2] >> 4)};
  const BYTE *p = row + size_t(x) * (bpp / 8);
  return std::vector<BYTE>(p, p + bpp / 8);
}

inline BYTE *pixelPtr(KXBITMAP *dib, unsigned x, unsigned y) {
  return Kestrix_GetScanLine(dib, static_cast<int>(Kestrix_GetHeight(dib) - 1 - y)) +
         size_t(x) * (Kestrix_GetBPP(dib) / 8);
}

// Checks every pixel (x, y) of `result` against source pixel from(x, y).
inline ::testing::AssertionResult landsAt(
    KXBITMAP *source, KXBITMAP *result,
    const std::function<std::pair<unsigned, unsigned>(unsigned, unsigned)> &from) {
  for (unsigned y = 0; y < Kestrix_GetHeight(result); ++y) {
    for (unsigned x = 0; x < Kestrix_GetWidth(result); ++x) {
      auto s = from(x, y);
      if (pixelAt(result, x, y) != pixelAt(source, s.first, s.second)) {
        std::ostringstream os;
        os << "result pixel (" << x << ", " << y << ") differs from source pixel (" << s.first
           << ", " << s.second << ")";
        return ::testing::AssertionFailure() << os.str();
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Top-down red-green-blue bytes of a 24-bit bitmap, the raw "rgb:" layout
// other tools read and write.
inline std::vector<BYTE> rgbRaw(KXBITMAP *dib) {
  std::vector<BYTE> out;
  for (unsigned y = 0; y < Kestrix_GetHeight(dib); ++y)
    for (unsigned x = 0; x < Kestrix_GetWidth(dib); ++x) {
      const BYTE *p = pixelPtr(dib, x, y);
      out.insert(out.end(), {p[2], p[1], p[0]});
    }
  return out;
}

// Runs ImageMagick on the raw picture of `dib` with `operation`, answering the
// raw result; empty when the tool fails.
inline std::vector<BYTE> imageMagick(KXBITMAP *dib, const std::string &operation) {
  const std::string dir = scratchDir();
  writeFile(dir + "/in.rgb", rgbRaw(dib));
  const std::string size = std::to_string(Kestrix_GetWidth(dib)) + "x" + std::to_string(Kestrix_GetHeight(dib));
  if (run("convert -size " + size + " -depth 8 rgb:" + dir + "/in.rgb " + operation + " -depth 8 rgb:" + dir +
          "/out.rgb") != 0)
    return {};
  return readFile(dir + "/out.rgb");
}

// PIL is looked for in the system interpreter, where the Debian package puts it.
inline bool havePil() { return run("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0; }

// Runs a Python script inside `dir` (which holds its inputs and receives its outputs).
inline bool runPython(const std::string &dir, const std::string &script) {
  writeFile(dir + "/script.py", std::vector<BYTE>(script.begin(), script.end()));
  return run("cd '" + dir + "' && /usr/bin/python3 script.py") == 0;
}

// One comment tag, so a test can see metadata travel to a result.
inline void addComment(KXBITMAP *dib) {
  KXTAG *tag = Kestrix_CreateTag();
  Kestrix_SetTagKey(tag, "Comment");
  Kestrix_SetTagType(tag, KXDT_ASCII);
  Kestrix_SetTagCount(tag, 2);
  Kestrix_SetTagLength(tag, 2);
  Kestrix_SetTagValue(tag, "c");
  Kestrix_SetMetadata(KXMD_COMMENTS, dib, "Comment", tag);
  Kestrix_DeleteTag(tag);
}

}  // namespace kxtest
