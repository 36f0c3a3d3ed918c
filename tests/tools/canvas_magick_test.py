#!/usr/bin/python3
"""kestrix canvas against ImageMagick: -border for even frames, -extent with an
offset for uneven or mixed borders, -crop for cuts on every side. A noisy
picture makes any one-pixel shift or swapped side show; the results must be
equal pixel for pixel."""
import os
import shutil
import subprocess
import tempfile
import unittest

KX = os.path.abspath(os.environ.get("KESTRIX", "kestrix"))
MAGICK = shutil.which("convert")

try:
    import numpy as np
    from PIL import Image
except ImportError:  # pragma: no cover
    Image = None

W, H = 37, 23
COLOUR = "#3C82D2"


def magick_args(l, t, r, b):
    if l == r and t == b and l >= 0 and t >= 0:
        return ["-bordercolor", COLOUR, "-border", f"{l}x{t}"]
    if min(l, t, r, b) < 0 and max(l, t, r, b) <= 0:
        return ["-crop", f"{W + l + r}x{H + t + b}+{-l}+{-t}", "+repage"]
    # -extent's offset is where the new frame starts in the old picture.
    return ["-background", COLOUR, "-gravity", "NorthWest",
            "-extent", f"{W + l + r}x{H + t + b}{-l:+d}{-t:+d}", "+repage"]


@unittest.skipIf(Image is None or MAGICK is None, "Pillow, numpy or ImageMagick is missing")
class CanvasAgainstImageMagick(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = tempfile.mkdtemp(prefix="kx-canvas-")
        rng = np.random.default_rng(8)
        Image.fromarray(rng.integers(0, 256, (H, W, 3), dtype=np.uint8), "RGB").save(f"{cls.d}/in.png")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.d, ignore_errors=True)

    def test_borders_equal_imagemagick_pixel_for_pixel(self):
        cases = [
            (4, 4, 4, 4),        # even frame
            (3, 1, 1, 3),        # even frame reached through -extent
            (0, 5, 0, 0),        # one side only
            (7, 0, 2, 9),        # uneven
            (-5, 3, 6, -4),      # mixed: cut left and bottom, grow the rest
            (-10, 0, -20, 0),    # cut most of the width away
            (-3, -2, -1, -6),    # cut on every side
            (-36, -22, 0, 0),    # down to a single pixel
        ]
        for l, t, r, b in cases:
            with self.subTest(borders=(l, t, r, b)):
                ours, ref = f"{self.d}/kx.png", f"{self.d}/im.png"
                p = subprocess.run([KX, "canvas", "--color", COLOUR, "--", str(l), str(t), str(r), str(b),
                                    f"{self.d}/in.png", ours], capture_output=True, timeout=60)
                self.assertEqual(p.returncode, 0, p.stderr)
                subprocess.run([MAGICK, f"{self.d}/in.png", *magick_args(l, t, r, b), f"PNG24:{ref}"],
                               check=True, capture_output=True, timeout=60)
                with Image.open(ours) as a, Image.open(ref) as e:
                    a, e = np.asarray(a.convert("RGB")), np.asarray(e.convert("RGB"))
                self.assertEqual(a.shape, (H + t + b, W + l + r, 3))
                self.assertEqual(a.shape, e.shape)
                self.assertTrue((a == e).all(), f"{int((a != e).any(-1).sum())} pixels differ")

    def test_borders_that_leave_nothing_are_refused(self):
        # Each negative border alone fits, but together they cut the picture
        # to nothing or less.
        for l, t, r, b in [(-20, 0, -17, 0), (-30, 0, -30, 0), (0, -12, 0, -12), (-40, -40, -40, -40)]:
            with self.subTest(borders=(l, t, r, b)):
                out = f"{self.d}/none.png"
                p = subprocess.run([KX, "canvas", "--", str(l), str(t), str(r), str(b), f"{self.d}/in.png", out],
                                   capture_output=True, timeout=60)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertTrue(p.stderr.strip())
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main(verbosity=2)
