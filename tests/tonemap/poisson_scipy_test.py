#!/usr/bin/python3
"""Kestrix_MultigridPoissonSolver checked with scipy.

The solver works on the smallest (2^k + 1)-point square grid whose zero border
leaves the whole picture inside, with spacing h = 1 / 2^k, and rescales its
answer to 0..1. That rescaling is affine, out = a * u + b, so the Laplacian of
what comes back is a * rhs: the checks fit that one scale, demand it is
positive (a flipped picture would be a fault), and measure the residual. scipy
also solves the same grid directly, which pins the answer itself and not only
its Laplacian near the border.
"""
import ctypes
import os
import unittest

try:
    import numpy as np
    import scipy.sparse as sp
    import scipy.sparse.linalg as spla
except ImportError:  # pragma: no cover
    sp = None

LIB = os.environ.get("KESTRIX_LIB", "libkestrixplus.so.3")
KXT_FLOAT = 6


def load_lib():
    lib = ctypes.CDLL(LIB)
    lib.Kestrix_AllocateT.restype = ctypes.c_void_p
    lib.Kestrix_AllocateT.argtypes = [ctypes.c_int] * 4 + [ctypes.c_uint] * 3
    lib.Kestrix_MultigridPoissonSolver.restype = ctypes.c_void_p
    lib.Kestrix_MultigridPoissonSolver.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.Kestrix_GetScanLine.restype = ctypes.c_void_p
    lib.Kestrix_GetScanLine.argtypes = [ctypes.c_void_p, ctypes.c_int]
    for f in ("Kestrix_GetWidth", "Kestrix_GetHeight"):
        getattr(lib, f).restype = ctypes.c_uint
        getattr(lib, f).argtypes = [ctypes.c_void_p]
    lib.Kestrix_Unload.argtypes = [ctypes.c_void_p]
    return lib


def to_bitmap(lib, a):
    """Top row first in a, bottom-up scan lines in the bitmap."""
    h, w = a.shape
    dib = lib.Kestrix_AllocateT(KXT_FLOAT, w, h, 32, 0, 0, 0)
    assert dib
    for r in range(h):
        ctypes.memmove(lib.Kestrix_GetScanLine(dib, h - 1 - r), np.ascontiguousarray(a[r], np.float32).ctypes.data, 4 * w)
    return dib


def from_bitmap(lib, dib):
    w, h = lib.Kestrix_GetWidth(dib), lib.Kestrix_GetHeight(dib)
    out = np.empty((h, w), np.float32)
    for r in range(h):
        ctypes.memmove(out[r].ctypes.data, lib.Kestrix_GetScanLine(dib, h - 1 - r), 4 * w)
    return out.astype(np.float64)


def laplacian5(u):
    return u[:-2, 1:-1] + u[2:, 1:-1] + u[1:-1, :-2] + u[1:-1, 2:] - 4 * u[1:-1, 1:-1]


def direct_solve(rhs):
    """Zero-border grid of the solver's size, solved exactly by scipy."""
    h, w = rhs.shape
    side = 2
    while side - 1 < max(w, h):
        side *= 2
    m = side - 1  # unknowns per side
    f = np.zeros((m, m))
    f[:h, :w] = rhs
    one = np.ones(m)
    d = sp.diags([one[:-1], -2 * one, one[:-1]], [-1, 0, 1])
    eye = sp.identity(m)
    a = (sp.kron(eye, d) + sp.kron(d, eye)) * float(side) ** 2
    u = spla.spsolve(a.tocsc(), f.ravel()).reshape(m, m)
    return u[:h, :w]


def normalised(u):
    return (u - u.min()) / (u.max() - u.min())


@unittest.skipIf(sp is None, "scipy is not installed")
class PoissonAgainstScipy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = load_lib()

    def solve(self, rhs, ncycle=3):
        src = to_bitmap(self.lib, rhs)
        dst = self.lib.Kestrix_MultigridPoissonSolver(src, ncycle)
        self.lib.Kestrix_Unload(src)
        self.assertTrue(dst, "solver returned null")
        out = from_bitmap(self.lib, dst)
        self.lib.Kestrix_Unload(dst)
        return out

    def test_laplacian_of_result_is_a_scaled_right_hand_side(self):
        rng = np.random.default_rng(16)
        yy, xx = np.mgrid[0:37, 0:53]
        cases = {
            # A smooth source and sink pair, a random field and a point charge.
            "dipole": np.exp(-((xx - 15) ** 2 + (yy - 18) ** 2) / 30.0) - np.exp(-((xx - 38) ** 2 + (yy - 18) ** 2) / 30.0),
            "noise": rng.standard_normal((37, 53)),
            "point": np.where((xx == 26) & (yy == 18), -50.0, 0.0),
        }
        for name, rhs in cases.items():
            with self.subTest(name):
                out = self.solve(rhs)
                # The floor is 1e-6, not 0, so later logarithms stay finite.
                self.assertAlmostEqual(out.min(), 0.0, places=5)
                self.assertAlmostEqual(out.max(), 1.0, places=6)
                lap = laplacian5(out)
                f = rhs[1:-1, 1:-1]
                k = float((lap * f).sum() / (f * f).sum())
                self.assertGreater(k, 0.0, "the rescaling reversed the solution")
                rel = np.linalg.norm(lap - k * f) / np.linalg.norm(k * f)
                print(f"poisson {name}: scale {k:.4g}, relative interior residual {rel:.2e}")
                # Three full-multigrid cycles in single precision leave well
                # under a percent; an off-by-one row or a wrong sign gives O(1).
                self.assertLess(rel, 1e-2)

    def test_solution_matches_a_direct_solve_of_the_same_grid(self):
        # Power-of-two sides and a thin strip: the sizes where a grid too small
        # would put the last row or column on the zero border.
        yy, xx = np.mgrid[0:64, 0:64]
        cases = {
            "64x64": np.sin(xx / 5.0) * np.cos(yy / 7.0) + 0.3,
            "strip": np.cos(np.arange(5 * 40).reshape(5, 40) / 3.0) - 0.2,
        }
        for name, rhs in cases.items():
            with self.subTest(name):
                ours = self.solve(rhs)
                ref = normalised(direct_solve(rhs))
                err = np.abs(ours - ref).max()
                print(f"poisson {name}: max difference from direct solve {err:.2e}")
                # Both are normalised to 0..1; 1e-2 is a hundredth of the range.
                self.assertLess(err, 1e-2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
