// The reflecting-border Poisson solver recovers a field from its divergence.
#include <gtest/gtest.h>

#include "tonemap/FloatImage.h"
#include "tonemap/GradientDomain.h"

#include <cmath>

namespace {

TEST(PoissonNeumann, RecoversAFieldUpToAConstant) {
  // One square power-of-two size and two oblong ones with odd or uneven sides.
  for (auto [w, h] : {std::pair{37, 53}, std::pair{64, 64}, std::pair{200, 33}}) {
    BitmapPtr field = tonemap::newFloat(unsigned(w), unsigned(h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        tonemap::row(field.get(), unsigned(y))[x] = std::sin(0.11f * x) * std::cos(0.07f * y) + 0.01f * x;
    auto F = [&](int x, int y) { return tonemap::row(field.get(), unsigned(y))[x]; };
    BitmapPtr div = tonemap::newFloat(unsigned(w), unsigned(h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Differences that would cross the border are left out, so a corner sums only two. Every
        // difference is added at one pixel and subtracted at its neighbour, so the total is zero
        // apart from rounding, as a reflecting-border problem needs to be solvable.
        float v = 0;
        if (x + 1 < w) v += F(x + 1, y) - F(x, y);
        if (x > 0) v -= F(x, y) - F(x - 1, y);
        if (y + 1 < h) v += F(x, y + 1) - F(x, y);
        if (y > 0) v -= F(x, y) - F(x, y - 1);
        tonemap::row(div.get(), unsigned(y))[x] = v;
      }
    BitmapPtr u = tonemap::solvePoissonNeumann(div.get());
    ASSERT_TRUE(u);
    // With reflecting borders a solution plus any constant is also a solution, so the shift seen
    // at the first pixel is taken off before comparing.
    const float offset = tonemap::row(u.get(), 0)[0] - F(0, 0);
    float worst = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        worst = std::max(worst, std::fabs(tonemap::row(u.get(), unsigned(y))[x] - offset - F(x, y)));
    EXPECT_LT(worst, 2e-3f) << w << "x" << h;
  }
}

}  // namespace
