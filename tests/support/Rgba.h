// Top-down RGBA8 view of a bitmap, to compare with what other decoders produce.
#pragma once

#include "Kestrix.h"

#include <string>
#include <vector>

namespace kxtest {

// 1/4/8-bit bitmaps go through their palette (alpha 255), 16-bit through their
// masks (each field scaled to 0..255), 24-bit with alpha 255, 32-bit with the
// fourth byte as alpha. Empty for other types or header-only bitmaps.
std::vector<BYTE> toRgba8(KXBITMAP *dib);

// Largest difference between two equally long RGBA8 buffers, comparing alpha
// too when withAlpha; 256 when the lengths differ.
int maxRgbaDifference(const std::vector<BYTE> &a, const std::vector<BYTE> &b, bool withAlpha);

}  // namespace kxtest
