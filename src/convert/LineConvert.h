// Pixel arithmetic shared by the line converters and the bitmap conversions.
#pragma once

#include "Kestrix.h"

namespace kxconv {

// One message for a conversion that has no path from the bitmap's pixel type and depth,
// so that its null answer is never silent.
inline void refuseConversion(const char *operation, KXBITMAP *dib) {
  static const char *const kTypes[] = {"unknown", "standard", "UINT16", "INT16", "UINT32",
                                       "INT32",   "FLOAT",    "DOUBLE", "COMPLEX", "RGB16",
                                       "RGBA16",  "RGBF",     "RGBAF"};
  const int type = Kestrix_GetImageType(dib);
  const char *name = type >= 0 && type < int(sizeof kTypes / sizeof kTypes[0]) ? kTypes[type] : "unknown";
  Kestrix_OutputMessageProc(KXF_UNKNOWN, "%s: cannot convert a %s bitmap of %d bits per pixel",
                            operation, name, int(Kestrix_GetBPP(dib)));
}

// Luminance of an 8-bit colour in single precision: red and green terms first,
// then blue, truncated. Kept in float so results match stored files bit for bit.
inline BYTE luminance(BYTE red, BYTE green, BYTE blue) {
  float l = static_cast<float>(red) * 0.2126f + static_cast<float>(green) * 0.7152f;
  l = l + static_cast<float>(blue) * 0.0722f;
  return static_cast<BYTE>(l);
}

// Palette index of pixel x: most significant bit first, high nibble first.
inline BYTE index1(const BYTE *row, int x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }
inline BYTE index4(const BYTE *row, int x) {
  return (x & 1) ? (row[x >> 1] & 0x0F) : (row[x >> 1] >> 4);
}

inline WORD readWord(const BYTE *p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
inline void writeWord(BYTE *p, WORD w) {
  p[0] = static_cast<BYTE>(w);
  p[1] = static_cast<BYTE>(w >> 8);
}

// Luminance of a 16-bit word, each channel scaled from its own width.
inline BYTE luminance555(WORD w) {
  float r = static_cast<float>(((w >> 10) & 0x1F) * 255) * 0.2126f / 31.0f;
  float g = static_cast<float>(((w >> 5) & 0x1F) * 255) * 0.7152f / 31.0f;
  float b = static_cast<float>((w & 0x1F) * 255) * 0.0722f / 31.0f;
  return static_cast<BYTE>(r + g + b);
}
inline BYTE luminance565(WORD w) {
  float r = static_cast<float>(((w >> 11) & 0x1F) * 255) * 0.2126f / 31.0f;
  float g = static_cast<float>(((w >> 5) & 0x3F) * 255) * 0.7152f / 63.0f;
  float b = static_cast<float>((w & 0x1F) * 255) * 0.0722f / 31.0f;
  return static_cast<BYTE>(r + g + b);
}

inline WORD pack555(BYTE red, BYTE green, BYTE blue) {
  return static_cast<WORD>(((red >> 3) << 10) | ((green >> 3) << 5) | (blue >> 3));
}
inline WORD pack565(BYTE red, BYTE green, BYTE blue) {
  return static_cast<WORD>(((red >> 3) << 11) | ((green >> 2) << 5) | (blue >> 3));
}

// Channels of a 16-bit word expanded to 8 bits (v * 255 / width max, truncating).
struct Rgb8 {
  BYTE red, green, blue;
};
inline Rgb8 unpack555(WORD w) {
  return {static_cast<BYTE>(((w >> 10) & 0x1F) * 255 / 31),
          static_cast<BYTE>(((w >> 5) & 0x1F) * 255 / 31), static_cast<BYTE>((w & 0x1F) * 255 / 31)};
}
inline Rgb8 unpack565(WORD w) {
  return {static_cast<BYTE>(((w >> 11) & 0x1F) * 255 / 31),
          static_cast<BYTE>(((w >> 5) & 0x3F) * 255 / 63), static_cast<BYTE>((w & 0x1F) * 255 / 31)};
}

}  // namespace kxconv
