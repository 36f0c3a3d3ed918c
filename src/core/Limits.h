// Decode limits: the process-wide caps on what a file may make a decoder allocate.
#pragma once

#include "Kestrix.h"

#include <cstdint>

// Current value of a limit (0: none).
uint64_t decodeLimit(KESTRIX_LIMIT limit);

// Throws a message naming the size and the limit when an image of
// width x height pixels, or a buffer of `bytes`, exceeds the limits.
// Pass bytes 0 to check the pixel count only.
void checkDecodeLimits(uint64_t width, uint64_t height, uint64_t bytes = 0);
// Throws when one buffer of `bytes` exceeds the memory limit.
void checkDecodeMemory(uint64_t bytes);
