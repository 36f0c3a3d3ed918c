// The hot row loops of the true-colour line converters (24 <-> 32 bits, and
// luminance and 16-bit words from 24- and 32-bit rows), in a portable form and
// in SIMD forms picked at run time. Every form gives the same bytes as the
// portable one.
#pragma once

#include "Kestrix.h"

namespace kxconv {

// target and source hold width pixels (width > 0); nothing past them is read
// or written.
using RowKernel = void (*)(BYTE *target, const BYTE *source, int width);

struct RowKernels {
  const char *name;
  RowKernel bgrToBgra;   // alpha 255
  RowKernel bgraToBgr;   // alpha dropped; also safe with target == source
  RowKernel bgrToGrey;   // luminance, see luminance() in LineConvert.h
  RowKernel bgraToGrey;  // luminance, alpha ignored
  RowKernel bgrTo555, bgrTo565;    // 16-bit words, channels reduced by shifts
  RowKernel bgraTo555, bgraTo565;  // the same, alpha dropped
};

// The fastest set this processor runs.
const RowKernels &rowKernels();

// Every set built in and runnable here, the portable one first.
int rowKernelSetCount();
const RowKernels &rowKernelSet(int index);

}  // namespace kxconv
