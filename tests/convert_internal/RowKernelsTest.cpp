// Every kernel set built for this processor against plain per-pixel loops
// written here: random rows of many lengths and alignments, every 24-bit colour
// through every kernel, and nothing touched past the row.
#include "convert/RowKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using kxconv::RowKernel;
using kxconv::RowKernels;

namespace {

// Luminance with every step rounded to single precision on its own: red and
// green products summed first, then the blue product, truncated.
BYTE referenceLuma(BYTE red, BYTE green, BYTE blue) {
  volatile float r = static_cast<float>(red) * 0.2126f;
  volatile float g = static_cast<float>(green) * 0.7152f;
  volatile float b = static_cast<float>(blue) * 0.0722f;
  volatile float rg = r + g;
  volatile float l = rg + b;
  return static_cast<BYTE>(static_cast<int>(l));
}

// 5-5-5: red bits 14-10, green 9-5, blue 4-0; 5-6-5: red 15-11, green 10-5.
unsigned referenceWord(BYTE red, BYTE green, BYTE blue, bool is565) {
  return is565 ? (red >> 3) << 11 | (green >> 2) << 5 | blue >> 3
               : (red >> 3) << 10 | (green >> 3) << 5 | blue >> 3;
}

enum class Out { Colour, Grey, Word555, Word565 };

struct Kernel {
  const char *name;
  RowKernel RowKernels::*slot;
  int sourceStep, targetStep;
  Out out;
};

const Kernel kKernels[] = {
    {"bgrToBgra", &RowKernels::bgrToBgra, 3, 4, Out::Colour},
    {"bgraToBgr", &RowKernels::bgraToBgr, 4, 3, Out::Colour},
    {"bgrToGrey", &RowKernels::bgrToGrey, 3, 1, Out::Grey},
    {"bgraToGrey", &RowKernels::bgraToGrey, 4, 1, Out::Grey},
    {"bgrTo555", &RowKernels::bgrTo555, 3, 2, Out::Word555},
    {"bgrTo565", &RowKernels::bgrTo565, 3, 2, Out::Word565},
    {"bgraTo555", &RowKernels::bgraTo555, 4, 2, Out::Word555},
    {"bgraTo565", &RowKernels::bgraTo565, 4, 2, Out::Word565},
};

// The expected target row, pixel by pixel.
std::vector<BYTE> reference(const Kernel &k, const BYTE *s, int width) {
  std::vector<BYTE> t(size_t(width) * k.targetStep);
  for (int x = 0; x < width; ++x) {
    const BYTE *p = s + k.sourceStep * x;
    BYTE *q = t.data() + k.targetStep * x;
    if (k.out == Out::Grey) {
      q[0] = referenceLuma(p[2], p[1], p[0]);
    } else if (k.out != Out::Colour) {
      const unsigned w = referenceWord(p[2], p[1], p[0], k.out == Out::Word565);
      q[0] = static_cast<BYTE>(w);  // little-endian words
      q[1] = static_cast<BYTE>(w >> 8);
    } else {
      q[0] = p[0];
      q[1] = p[1];
      q[2] = p[2];
      if (k.targetStep == 4) q[3] = 0xFF;
    }
  }
  return t;
}

class RowKernelSet : public ::testing::TestWithParam<int> {
 protected:
  const RowKernels &set() const { return kxconv::rowKernelSet(GetParam()); }
};

TEST_P(RowKernelSet, RandomRowsMatchThePerPixelLoops) {
  std::mt19937 random(20261222);
  std::vector<int> widths;
  for (int w = 1; w <= 80; ++w) widths.push_back(w);
  for (int w : {127, 255, 1001, 4099}) widths.push_back(w);
  constexpr size_t kGuard = 24;
  for (const Kernel &k : kKernels) {
    for (int width : widths) {
      for (size_t offset = 0; offset < 4; ++offset) {
        // The source ends at its last pixel byte, so an over-read shows under the
        // address sanitizer; the target has guard bytes on both sides.
        const size_t sourceBytes = size_t(width) * k.sourceStep;
        std::vector<BYTE> source(offset + sourceBytes);
        for (BYTE &b : source) b = static_cast<BYTE>(random());
        const std::vector<BYTE> expected = reference(k, source.data() + offset, width);
        std::vector<BYTE> target(kGuard + offset + expected.size() + kGuard, 0xA5);
        (set().*k.slot)(target.data() + kGuard + offset, source.data() + offset, width);

        const std::vector<BYTE> got(target.begin() + kGuard + offset,
                                    target.begin() + kGuard + offset + expected.size());
        ASSERT_EQ(got, expected) << k.name << " width " << width << " offset " << offset;
        for (size_t i = 0; i < kGuard + offset; ++i) {
          ASSERT_EQ(target[i], 0xA5) << k.name << " wrote before the row, width " << width;
        }
        for (size_t i = kGuard + offset + expected.size(); i < target.size(); ++i) {
          ASSERT_EQ(target[i], 0xA5) << k.name << " wrote past the row, width " << width;
        }
      }
    }
  }
}

TEST_P(RowKernelSet, EveryColourThroughEveryKernel) {
  // One row per red value holding all 65536 green-blue pairs, as 24 and 32
  // bits. Red 255 under 5-6-5 gives the words a signed pack would saturate.
  constexpr int kPixels = 65536;
  std::vector<BYTE> bgr(3 * kPixels), bgra(4 * kPixels), target(4 * kPixels);
  for (int red = 0; red < 256; ++red) {
    for (int i = 0; i < kPixels; ++i) {
      bgr[3 * i] = bgra[4 * i] = static_cast<BYTE>(i);
      bgr[3 * i + 1] = bgra[4 * i + 1] = static_cast<BYTE>(i >> 8);
      bgr[3 * i + 2] = bgra[4 * i + 2] = static_cast<BYTE>(red);
      bgra[4 * i + 3] = static_cast<BYTE>(i * 7);  // alpha plays no part
    }
    for (const Kernel &k : kKernels) {
      const BYTE *source = k.sourceStep == 3 ? bgr.data() : bgra.data();
      const std::vector<BYTE> expected = reference(k, source, kPixels);
      (set().*k.slot)(target.data(), source, kPixels);
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), target.begin()))
          << k.name << ", red " << red;
    }
  }
}

TEST_P(RowKernelSet, ThirtyTwoToTwentyFourInPlace) {
  // A 32-bit row may be narrowed inside its own buffer.
  for (int width : {1, 15, 16, 17, 33, 100}) {
    std::vector<BYTE> row(size_t(width) * 4);
    for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<BYTE>(i * 13 + 5);
    const std::vector<BYTE> expected = reference(kKernels[1], row.data(), width);
    set().bgraToBgr(row.data(), row.data(), width);
    EXPECT_EQ(std::vector<BYTE>(row.begin(), row.begin() + expected.size()), expected)
        << "width " << width;
  }
}

INSTANTIATE_TEST_SUITE_P(BuiltIn, RowKernelSet, ::testing::Range(0, kxconv::rowKernelSetCount()),
                         [](const auto &info) {
                           return std::string(kxconv::rowKernelSet(info.param).name);
                         });

}  // namespace
