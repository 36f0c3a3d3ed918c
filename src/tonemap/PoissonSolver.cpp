// Poisson solvers: the exported full-multigrid solver (zero border around a
// 2^k + 1 grid, red-black Gauss-Seidel) and the reflecting-border multigrid
// the gradient-domain operator reintegrates with.
#include "Kestrix.h"
#include "core/Bitmap.h"
#include "tonemap/FloatImage.h"
#include "tonemap/GradientDomain.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// A square grid of side s, row-major.
struct Grid {
  int s = 0;
  std::vector<float> v;
  // The cast comes before the product, so a large side does not overflow int. Cells start at zero,
  // which also sets the border.
  explicit Grid(int side = 0) : s(side), v(size_t(side) * side, 0.0f) {}
  float &at(int r, int c) { return v[size_t(r) * s + c]; }
  float at(int r, int c) const { return v[size_t(r) * s + c]; }
};

// One red-black sweep: the first pass updates points with r + c even, the second the odd ones, so
// an update reads neighbours of the other colour only. Skipping the border is what holds it at
// zero.
void relax(Grid &u, const Grid &rhs) {
  const int s = u.s;
  const float h = 1.0f / float(s - 1), h2 = h * h;
  for (int pass = 0; pass < 2; ++pass) {
    for (int r = 1; r < s - 1; ++r) {
      for (int c = 1 + ((r + 1 + pass) & 1); c < s - 1; c += 2) {
        u.at(r, c) = 0.25f * (u.at(r + 1, c) + u.at(r - 1, c) + u.at(r, c + 1) + u.at(r, c - 1) -
                              h2 * rhs.at(r, c));
      }
    }
  }
}

// Computes rhs minus the discrete Laplacian of u. Border entries stay zero, since no equation is
// solved there.
Grid residual(const Grid &u, const Grid &rhs) {
  const int s = u.s;
  const float h = 1.0f / float(s - 1), ih2 = 1.0f / (h * h);
  Grid res(s);
  for (int r = 1; r < s - 1; ++r) {
    for (int c = 1; c < s - 1; ++c) {
      res.at(r, c) = -(u.at(r + 1, c) + u.at(r - 1, c) + u.at(r, c + 1) + u.at(r, c - 1) -
                       4 * u.at(r, c)) * ih2 + rhs.at(r, c);
    }
  }
  return res;
}

// Side 9 becomes 5, and 5 becomes 3. Inner points weigh the centre by 1/2 and its four neighbours
// by 1/8 each, which sums to 1; border points lack a neighbour and are copied.
Grid restrictGrid(const Grid &fine) {
  const int sc = fine.s / 2 + 1;
  Grid coarse(sc);
  for (int i = 0; i < sc; ++i) {
    for (int j = 0; j < sc; ++j) {
      if (i == 0 || j == 0 || i == sc - 1 || j == sc - 1) {
        coarse.at(i, j) = fine.at(2 * i, 2 * j);
      } else {
        coarse.at(i, j) = 0.5f * fine.at(2 * i, 2 * j) +
                          0.125f * (fine.at(2 * i + 1, 2 * j) + fine.at(2 * i - 1, 2 * j) +
                                    fine.at(2 * i, 2 * j + 1) + fine.at(2 * i, 2 * j - 1));
      }
    }
  }
  return coarse;
}

Grid interpolate(const Grid &coarse) {
  const int sc = coarse.s, sf = 2 * sc - 1;
  Grid fine(sf);
  for (int i = 0; i < sc; ++i)
    for (int j = 0; j < sc; ++j) fine.at(2 * i, 2 * j) = coarse.at(i, j);
  for (int r = 1; r < sf; r += 2)
    for (int c = 0; c < sf; c += 2) fine.at(r, c) = 0.5f * (fine.at(r - 1, c) + fine.at(r + 1, c));
  // Must come last: it reads even columns of the odd rows, which the loop before has just filled.
  for (int r = 0; r < sf; ++r)
    for (int c = 1; c < sf; c += 2) fine.at(r, c) = 0.5f * (fine.at(r, c - 1) + fine.at(r, c + 1));
  return fine;
}

void solveCoarsest(Grid &u, const Grid &rhs) {
  std::fill(u.v.begin(), u.v.end(), 0.0f);
  // On side 3 the spacing is 1/2 and the only inner point has zero neighbours, so relax's formula
  // reduces to -0.25 * 0.25 * rhs.
  u.at(1, 1) = -0.0625f * rhs.at(1, 1);
}

// Full multigrid over levels of side 3, 5, 9, ..., finest.size().
void fullMultigrid(Grid &finest, int ng, int ncycle) {
  const size_t levels = static_cast<size_t>(ng);
  std::vector<Grid> rhs(levels), u(levels), work(levels);
  // finest arrives as the right-hand side and leaves as the solution. Level j has side 2^(j + 1) +
  // 1, so finest must have side 2^ng + 1.
  rhs[size_t(ng - 1)] = finest;
  for (int j = ng - 2; j >= 0; --j) rhs[size_t(j)] = restrictGrid(rhs[size_t(j + 1)]);
  u[0] = Grid(3);
  solveCoarsest(u[0], rhs[0]);
  for (int j = 1; j < ng; ++j) {
    // The next coarser solution is the starting guess; with ncycle at 0 or below, the result is
    // just the coarsest solution interpolated upwards.
    u[size_t(j)] = interpolate(u[size_t(j - 1)]);
    work[size_t(j)] = rhs[size_t(j)];
    for (int cycle = 0; cycle < ncycle; ++cycle) {
      for (int jj = j; jj >= 1; --jj) {
        relax(u[size_t(jj)], work[size_t(jj)]);
        work[size_t(jj - 1)] = restrictGrid(residual(u[size_t(jj)], work[size_t(jj)]));
        // The coarser unknown is a correction to the level above, not a solution, so it starts
        // from zero.
        u[size_t(jj - 1)] = Grid(u[size_t(jj)].s / 2 + 1);
      }
      solveCoarsest(u[0], work[0]);
      for (int jj = 1; jj <= j; ++jj) {
        // Corrections climb back up, and the sweep after each addition smooths the error
        // interpolation brings in.
        const Grid up = interpolate(u[size_t(jj - 1)]);
        for (size_t k = 0; k < up.v.size(); ++k) u[size_t(jj)].v[k] += up.v[k];
        relax(u[size_t(jj)], work[size_t(jj)]);
      }
    }
  }
  finest = std::move(u[size_t(ng - 1)]);
}

// ---- Reflecting-border multigrid on the image's own cell grid ---------------

struct Plane {
  int w = 0, h = 0;
  std::vector<float> v;
  Plane() = default;
  Plane(int width, int height) : w(width), h(height), v(size_t(width) * height, 0.0f) {}
  float &at(int x, int y) { return v[size_t(y) * w + x]; }
  float at(int x, int y) const { return v[size_t(y) * w + x]; }
};

// Sum of the in-image neighbours of (x, y) and their count.
inline float neighbourSum(const Plane &u, int x, int y, int &n) {
  float s = 0;
  n = 0;
  if (x > 0) s += u.at(x - 1, y), ++n;
  if (x + 1 < u.w) s += u.at(x + 1, y), ++n;
  if (y > 0) s += u.at(x, y - 1), ++n;
  if (y + 1 < u.h) s += u.at(x, y + 1), ++n;
  return s;
}

// Solves the cell's own equation, sum - n * u = f, for u. Missing neighbours drop out of both sum
// and n, which makes the border reflecting. A 1 x 1 plane has n = 0 and is left alone.
void relaxCell(Plane &u, const Plane &f, int x, int y) {
  int n;
  const float sum = neighbourSum(u, x, y, n);
  if (n) u.at(x, y) = (sum - f.at(x, y)) / float(n);
}

// Red-black Gauss-Seidel for sum(u_nb - u) = f; interior cells, which have all
// four neighbours, take the short path.
void smooth(Plane &u, const Plane &f, int sweeps) {
  const int w = u.w, h = u.h;
  for (int s = 0; s < sweeps; ++s) {
    for (int colour = 0; colour < 2; ++colour) {
      for (int y = 0; y < h; ++y) {
        const int first = (y + colour) & 1;
        // Border rows have no row on one side, so up or down would point outside the plane; below
        // width 3 there is no inner column.
        if (y == 0 || y == h - 1 || w < 3) {
          for (int x = first; x < w; x += 2) relaxCell(u, f, x, y);
          continue;
        }
        float *p = &u.v[size_t(y) * w];
        const float *up = p - w, *down = p + w, *rhs = &f.v[size_t(y) * w];
        if (first == 0) relaxCell(u, f, 0, y);
        // Column 0 is already done, so an even start moves on to 2. For w = 5 and first = 0 this
        // loop does column 2 and the check after it column 4.
        for (int x = first == 0 ? 2 : 1; x < w - 1; x += 2)
          p[x] = (p[x - 1] + p[x + 1] + up[x] + down[x] - rhs[x]) * 0.25f;
        if (((w - 1 - first) & 1) == 0) relaxCell(u, f, w - 1, y);
      }
    }
  }
}

Plane residualOf(const Plane &u, const Plane &f) {
  Plane r(u.w, u.h);
  for (int y = 0; y < u.h; ++y) {
    for (int x = 0; x < u.w; ++x) {
      int n;
      const float sum = neighbourSum(u, x, y, n);
      r.at(x, y) = f.at(x, y) - (sum - float(n) * u.at(x, y));
    }
  }
  return r;
}

// Children sum: the coarse operator has twice the spacing.
Plane restrictSum(const Plane &fine) {
  // Sizes round up, so width 5 becomes 3 and the odd last column gets its own coarse cells.
  // Summing also keeps the total, so a residual that sums to zero still does on the coarse plane.
  Plane c((fine.w + 1) / 2, (fine.h + 1) / 2);
  for (int y = 0; y < fine.h; ++y)
    for (int x = 0; x < fine.w; ++x) c.at(x / 2, y / 2) += fine.at(x, y);
  return c;
}

// Bilinear prolongation between cell centres, added to the fine solution.
void addProlonged(Plane &fine, const Plane &c) {
  for (int y = 0; y < fine.h; ++y) {
    // A fine centre lies a quarter of a coarse cell from its parent's centre, so the weights per
    // axis are 3/4 and 1/4, and their products 9/16, 3/16 and 1/16. Row 5 blends coarse rows 2 and
    // 3, row 4 blends 2 and 1; the clamp repeats the border cell.
    const int Y = y / 2, Yn = std::clamp(y & 1 ? Y + 1 : Y - 1, 0, c.h - 1);
    for (int x = 0; x < fine.w; ++x) {
      const int X = x / 2, Xn = std::clamp(x & 1 ? X + 1 : X - 1, 0, c.w - 1);
      fine.at(x, y) += 0.5625f * c.at(X, Y) + 0.1875f * (c.at(Xn, Y) + c.at(X, Yn)) +
                       0.0625f * c.at(Xn, Yn);
    }
  }
}

// With reflecting borders, adding a constant to a solution gives another one, so the mean is
// pinned to zero to stop drift.
void removeMean(Plane &u) {
  double sum = 0;
  for (float v : u.v) sum += v;
  const float mean = float(sum / double(u.v.size()));
  for (float &v : u.v) v -= mean;
}

void vCycle(Plane &u, const Plane &f) {
  // Small planes are solved by sweeps alone, which ends the recursion: 4 x 4 gets 60 + 4 * 8 = 92.
  if (u.w * u.h <= 16) {
    smooth(u, f, 60 + 4 * (u.w + u.h));
    removeMean(u);
    return;
  }
  smooth(u, f, 2);
  Plane r = restrictSum(residualOf(u, f));
  Plane e(r.w, r.h);
  // e is not reset between the two calls, so the second refines what the first left.
  vCycle(e, r);
  vCycle(e, r);  // W-cycle: cheap on the coarse levels, robust for thin images
  addProlonged(u, e);
  smooth(u, f, 2);
}

}  // namespace

namespace tonemap {

BitmapPtr solvePoissonNeumann(KXBITMAP *rhs) {
  const int w = int(Kestrix_GetWidth(rhs)), h = int(Kestrix_GetHeight(rhs));
  Plane f(w, h), u(w, h);
  double fmax = 0;
  for (int y = 0; y < h; ++y) {
    const float *p = row(rhs, unsigned(y));
    for (int x = 0; x < w; ++x) {
      f.at(x, y) = p[x];
      fmax = std::max(fmax, double(std::fabs(p[x])));
    }
  }
  // An all-zero rhs skips the loop and yields zeros. Otherwise cycles stop once the largest
  // residual is at most 1e-5 of the largest rhs value, or after 40, whichever comes first.
  for (int cycle = 0; cycle < 40 && fmax > 0; ++cycle) {
    vCycle(u, f);
    removeMean(u);
    const Plane r = residualOf(u, f);
    double rmax = 0;
    for (float v : r.v) rmax = std::max(rmax, double(std::fabs(v)));
    if (rmax <= 1e-5 * fmax) break;
  }
  BitmapPtr out = newFloat(unsigned(w), unsigned(h));
  if (!out) return nullptr;
  for (int y = 0; y < h; ++y) std::copy_n(&u.at(0, y), w, row(out.get(), unsigned(y)));
  return out;
}

}  // namespace tonemap

extern "C" {

// Returns a new FLOAT image, passed through normalise and owned by the caller. A null input, one
// without pixels or one of another type gives null.
KXBITMAP *Kestrix_MultigridPoissonSolver(KXBITMAP *laplacian, int ncycle) {
  try {
    if (!laplacian || !Kestrix_HasPixels(laplacian)) return nullptr;
    if (Kestrix_GetImageType(laplacian) != KXT_FLOAT) {
      Kestrix_OutputMessageProc(KXF_UNKNOWN, "Multigrid algorithm: the right-hand side must be a FLOAT image");
      return nullptr;
    }
    const int w = int(Kestrix_GetWidth(laplacian)), h = int(Kestrix_GetHeight(laplacian));
    // The whole image sits inside the zero border: 2^k - 1 >= max(w, h).
    int side = 2;
    while (side - 1 < std::max(w, h)) side *= 2;
    // A longest side of 100 stops at side = 128, giving a grid of 129 and ng = 7. A longest side
    // of 128 already needs 256, since 127 inner points cannot hold it.
    const int n = side + 1;
    int ng = 0;
    while ((1 << ng) < side) ++ng;
    const int kMaxLevels = 15;
    Grid grid(n);
    // Picture row r of the input is grid row r + 1; scan lines run bottom-up.
    for (int r = 0; r < h; ++r) {
      const float *p = tonemap::row(laplacian, unsigned(h - 1 - r));
      // The offsets of 1 leave row 0 and column 0 to the border; points beyond the picture keep a
      // right-hand side of zero.
      std::copy_n(p, w, &grid.at(r + 1, 1));
    }
    if (ng > kMaxLevels) {
      Kestrix_OutputMessageProc(KXF_UNKNOWN, "Multigrid algorithm: ng = %d while NGMAX = %d, increase NGMAX.", ng,
                                kMaxLevels);
    } else {
      fullMultigrid(grid, ng, ncycle);
    }
    BitmapPtr out = tonemap::newFloat(unsigned(w), unsigned(h));
    if (!out) return nullptr;
    for (int r = 0; r < h; ++r) std::copy_n(&grid.at(r + 1, 1), w, tonemap::row(out.get(), unsigned(h - 1 - r)));
    tonemap::normalise(out.get());
    Kestrix_CloneMetadata(out.get(), laplacian);
    return out.release();
  }
  KX_CATCH_ALL(nullptr)
}

}  // extern "C"
