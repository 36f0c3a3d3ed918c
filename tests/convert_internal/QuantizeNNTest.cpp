#include "convert/Quantize.h"

#include <gtest/gtest.h>

namespace {

// Sizes past 715 megapixels once wrapped w * h * 3 in 32 bits, sampling a
// negative byte count (or a bogus step) instead of every pixel.
TEST(NeuQuantSchedule, CountsBytesOfHugePicturesIn64Bits) {
  const NeuQuantSchedule s = neuQuantSchedule(40000, 20000, 1);
  EXPECT_EQ(s.length, 2400000000LL);
  EXPECT_EQ(s.samples, 800000000LL);
  EXPECT_EQ(s.delta, 8000000LL);
  EXPECT_EQ(s.step, 3 * 499);  // 2.4e9 is not a multiple of 499
  EXPECT_EQ(s.alphadec, 30);
}

TEST(NeuQuantSchedule, StepAvoidsPrimesDividingTheLength) {
  EXPECT_EQ(neuQuantSchedule(499, 1, 1).step, 3 * 491);
  EXPECT_EQ(neuQuantSchedule(499 * 491, 1, 1).step, 3 * 487);
  EXPECT_EQ(neuQuantSchedule(499 * 491, 487, 1).step, 3 * 503);
  // A factor too large for the picture falls back to every pixel.
  EXPECT_EQ(neuQuantSchedule(100, 100, 200).samples, 10000);
  EXPECT_EQ(neuQuantSchedule(1000, 1000, 10).samples, 100000);
  EXPECT_EQ(neuQuantSchedule(1000, 1000, 10).alphadec, 33);
  EXPECT_EQ(neuQuantSchedule(3, 3, 1).delta, 1);
}

}  // namespace
