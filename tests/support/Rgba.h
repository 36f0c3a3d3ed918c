// Bitmaps as top-down RGBA8, to compare with other decoders.
#pragma once

#include "Kestrix.h"

#include <string>
#include <vector>

namespace kxtest {

// A directory of this process (ctest runs tests side by side in one
// directory), removed when the object goes.
class ScratchProcessDir {
 public:
  explicit ScratchProcessDir(const std::string &prefix);
  ~ScratchProcessDir();
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

struct Rgba {
  unsigned width = 0, height = 0;
  std::vector<BYTE> pixels;  // top row first, 4 bytes per pixel
  bool hasAlpha = false;     // false: alpha bytes are 255 and carry nothing
};

// 1/4/8-bit through the palette (alpha from the transparency table when
// transparent), 16-bit by masks, 24/32-bit BGR(A), UINT16 and RGB16/RGBA16 by
// their high bytes. Other types give an empty result.
Rgba toRgba(KXBITMAP *dib);

// Decodes a file with PIL into top-down RGBA8 (16-bit grey reduced by its high
// byte). False when PIL refuses the file.
bool pilRgba(const std::string &path, Rgba *out);

// Decodes a file with ImageMagick (/usr/bin/convert, 8 bits per sample) into
// top-down RGBA8 of the samples as stored: a file it takes as linear (gAMA 1)
// is not converted to sRGB. hasAlpha is set as the image has an alpha channel
// or a tRNS chunk. False when it refuses the file or is not installed.
bool magickRgba(const std::string &path, Rgba *out);

// Index and description of the first differing pixel, or empty when equal.
// Alpha is compared only when both sides carry it.
std::string firstDifference(const Rgba &ours, const Rgba &theirs, int tolerance = 0);

}  // namespace kxtest
