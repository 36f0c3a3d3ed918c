/*
 * Keeps two process-wide caps, one on pixels and one on buffer bytes, and throws when a request
 * goes over them. The C functions set and read the same atomics that the checks load, so a new
 * value applies to later checks, whichever thread runs them. A cap of 0 switches its check off.
 */
#include "core/Limits.h"

#include <atomic>
#include <stdexcept>
#include <string>

namespace {

// The KESTRIX_LIMIT value is the index. The defaults are 2^28 (268,435,456) and 2^32.
std::atomic<uint64_t> s_limits[2] = {{uint64_t(1) << 28}, {uint64_t(1) << 32}};

}  // namespace

uint64_t decodeLimit(KESTRIX_LIMIT limit) {
  if (limit != KXLIMIT_PIXELS && limit != KXLIMIT_MEMORY) return 0;
  // Relaxed order is enough, as each cap stands alone and publishes no other data.
  return s_limits[limit].load(std::memory_order_relaxed);
}

void checkDecodeMemory(uint64_t bytes) {
  uint64_t cap = decodeLimit(KXLIMIT_MEMORY);
  if (cap != 0 && bytes > cap) {
    throw std::runtime_error("a buffer of " + std::to_string(bytes) +
                             " bytes exceeds the decode memory limit of " + std::to_string(cap) +
                             " bytes");
  }
}

void checkDecodeLimits(uint64_t width, uint64_t height, uint64_t bytes) {
  uint64_t cap = decodeLimit(KXLIMIT_PIXELS);
  // width and height come from 32-bit fields, so the product cannot wrap.
  if (cap != 0 && (width > UINT32_MAX || height > UINT32_MAX || width * height > cap)) {
    throw std::runtime_error("an image of " + std::to_string(width) + "x" + std::to_string(height) +
                             " pixels exceeds the decode limit of " + std::to_string(cap) +
                             " pixels");
  }
  if (bytes) checkDecodeMemory(bytes);
}

extern "C" {

BOOL Kestrix_SetDecodeLimit(KESTRIX_LIMIT limit, unsigned long long value) {
  if (limit != KXLIMIT_PIXELS && limit != KXLIMIT_MEMORY) return FALSE;
  s_limits[limit].store(value, std::memory_order_relaxed);
  return TRUE;
}

unsigned long long Kestrix_GetDecodeLimit(KESTRIX_LIMIT limit) { return decodeLimit(limit); }

}  // extern "C"
