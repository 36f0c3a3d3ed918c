// Little- and big-endian fields of bytes already in memory (headers read whole, Exif and
// IPTC blocks); the stream side of the byte kit is io/CodecIO.h.
#pragma once

#include <cstdint>

namespace kxio {

// Little- and big-endian fields in memory (already-read headers).
inline uint16_t getLE16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t getLE32(const uint8_t *p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint16_t getBE16(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t getBE32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
// Fields of a block whose byte order is known only when it is read (TIFF, Exif).
inline uint16_t get16(const uint8_t *p, bool bigEndian) {
  return bigEndian ? getBE16(p) : getLE16(p);
}
inline uint32_t get32(const uint8_t *p, bool bigEndian) {
  return bigEndian ? getBE32(p) : getLE32(p);
}
inline void putLE16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void putLE32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void putBE16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void putBE32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void put16(uint8_t *p, uint16_t v, bool bigEndian) {
  bigEndian ? putBE16(p, v) : putLE16(p, v);
}

}  // namespace kxio
