#include "metadata/TIFFBridge.h"

#include <gtest/gtest.h>

#include <cmath>

#if KX_HAVE_TIFF

// Rationals libtiff hands out as floats become the fraction of at most four
// continued-fraction terms.
TEST(TIFFBridge, FloatsBecomeRationals) {
  struct Case {
    float value;
    int32_t num, den;
  } cases[] = {{72.0f, 72, 1}, {0.5f, 1, 2}, {1.5f, 3, 2}, {-0.25f, -1, 4}, {0.01f, 1, 100},
               {-7.0f, -7, 1}, {0.0f, 0, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    auto r = floatToRational(c.value);
    EXPECT_EQ(r.first, c.num);
    EXPECT_EQ(r.second, c.den);
  }
  // 0.4 in single precision: close, denominator positive, sign on the numerator.
  auto r = floatToRational(-0.4f);
  EXPECT_GT(r.second, 0);
  EXPECT_LT(r.first, 0);
  EXPECT_NEAR(double(r.first) / r.second, -0.4, 1e-6);
  // Values that cannot be a 32-bit fraction stay finite and keep their sign.
  for (float v : {3.0e9f, -3.0e9f, 1e-12f, NAN, INFINITY}) {
    auto big = floatToRational(v);
    EXPECT_NE(big.second, 0) << v;
    if (v > 1) EXPECT_GT(big.first, 0);
    if (v < -1) EXPECT_LT(big.first, 0);
  }
}

#endif
