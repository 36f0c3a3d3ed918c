// Gradient-domain compression of a luminance image and the Poisson solvers it uses.
#pragma once

#include "core/Bitmap.h"

namespace tonemap {

// Compresses the large gradients of luminance Y (FLOAT, values >= 0); null for
// a constant image, one smaller than 32 pixels, or a failed allocation.
BitmapPtr compressGradients(KXBITMAP *Y, float alpha, float beta);

// Solves the Poisson equation lap(u) = rhs on the image's own grid with
// reflecting (Neumann) borders, so a field's integral keeps its shape up to a
// constant. rhs must sum to zero, as a divergence of forward differences does.
BitmapPtr solvePoissonNeumann(KXBITMAP *rhs);

}  // namespace tonemap
