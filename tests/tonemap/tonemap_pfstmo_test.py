#!/usr/bin/python3
"""The three tone-mapping operators against pfstmo on generated HDR scenes.

The two are independent implementations of the same papers, with their own
choices of colour space, clamping, normalisation and (for the gradient
operator) solver, so agreement is statistical, not exact:

* rank correlation of per-pixel luminance: an operator that reorders which
  pixels are brighter than which disagrees in rank, whatever its tone curve;
* the ordering of the means of the scene's regions (dark room, wall, object,
  window, lamp): what a viewer reads as "brighter than" must survive;
* for the global Drago curve, the luminance percentiles themselves, since both
  compute the same formula from the same statistics.

Ours runs with display gamma 1 so that both sides are linear; both read the
same PFM files (bottom row first).
"""
import os
import shutil
import subprocess
import tempfile
import unittest

try:
    import numpy as np
    from PIL import Image
    from scipy.stats import spearmanr
except ImportError:  # pragma: no cover
    Image = None

KX = os.path.abspath(os.environ.get("KESTRIX", "kestrix"))
PFS = [shutil.which(t) for t in ("pfsinpfm", "pfsoutpfm", "pfstmo_drago03", "pfstmo_reinhard05", "pfstmo_fattal02")]
W, H = 128, 96
REC709 = np.array([0.2126, 0.7152, 0.0722]) if Image else None


def write_pfm(path, rgb):
    h, w, _ = rgb.shape
    with open(path, "wb") as f:
        f.write(f"PF\n{w} {h}\n-1.0\n".encode())
        f.write(np.ascontiguousarray(rgb[::-1], "<f4").tobytes())


def read_pfm(path):
    with open(path, "rb") as f:
        data = f.read()
    head = data.split(b"\n", 3)
    w, h = map(int, head[1].split())
    scale = float(head[2])
    a = np.frombuffer(head[3], "<f4" if scale < 0 else ">f4", count=w * h * 3)
    return a.reshape(h, w, 3)[::-1].astype(np.float64)


def scenes():
    yy, xx = np.mgrid[0:H, 0:W].astype(np.float64)
    rng = np.random.default_rng(7)
    # Three decades left to right, tinted top to bottom.
    base = 10.0 ** (-1.5 + 3.0 * xx / (W - 1))
    ramp = np.stack([base * (0.7 + 0.3 * yy / H), base, base * (1.0 - 0.3 * yy / H)], -1)
    ramp_regions = {f"band{i}": (slice(8, H - 8), slice(i * W // 6 + 4, (i + 1) * W // 6 - 4)) for i in range(6)}
    # A textured dark room, a wall, a grey object, a window and a lamp.
    lum = 0.02 * (1 + 0.5 * rng.random((H, W)))
    regions = {
        "room": (slice(60, 90), slice(4, 40)),
        "wall": (slice(10, 50), slice(4, 40)),
        "object": (slice(60, 88), slice(50, 80)),
        "window": (slice(8, 48), slice(60, 120)),
        "lamp": (slice(70, 78), slice(100, 108)),
    }
    lum[regions["wall"]] = 0.2 * (1 + 0.3 * np.sin(xx[regions["wall"]] / 2.0))
    lum[regions["object"]] = 1.5
    lum[regions["window"]] = 80.0 * (1 + 0.2 * np.cos(yy[regions["window"]] / 3.0))
    lum[regions["lamp"]] = 3000.0
    room = np.stack([lum * 1.1, lum, lum * 0.8], -1)
    order = ["room", "wall", "object", "window", "lamp"]
    return {"ramp": (ramp, ramp_regions, list(ramp_regions)), "room": (room, regions, order)}


def luminance(rgb):
    return rgb @ REC709


def region_order(y, regions):
    means = {k: float(y[s].mean()) for k, s in regions.items()}
    return sorted(means, key=means.get)


@unittest.skipIf(Image is None or not all(PFS), "numpy, Pillow, scipy or pfstools is missing")
class ToneMappingAgainstPfstmo(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = tempfile.mkdtemp(prefix="kx-pfstmo-")
        cls.scenes = scenes()
        for name, (rgb, _, _) in cls.scenes.items():
            write_pfm(f"{cls.d}/{name}.pfm", rgb.astype(np.float32))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.d, ignore_errors=True)

    def ours(self, scene, op, *params):
        out = f"{self.d}/{scene}-{op}-kx.png"
        p = subprocess.run([KX, "tonemap", op, *params, f"{self.d}/{scene}.pfm", out], capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        with Image.open(out) as im:
            return luminance(np.asarray(im.convert("RGB"), np.float64) / 255.0)

    def theirs(self, scene, tool, *params):
        out = f"{self.d}/{scene}-{tool}.pfm"
        cmd = f"pfsinpfm {self.d}/{scene}.pfm | {tool} {' '.join(params)} | pfsoutpfm {out}"
        subprocess.run(cmd, shell=True, check=True, capture_output=True, timeout=60)
        return luminance(read_pfm(out))

    def compare(self, op, params, tool, tparams, min_rho):
        for scene, (_, regions, _) in self.scenes.items():
            with self.subTest(scene=scene):
                a, b = self.ours(scene, op, *params), self.theirs(scene, tool, *tparams)
                # Pixels pfstmo clips to its black or white point are ties that
                # carry no order; rank the rest.
                keep = (b > b.min()) & (b < b.max())
                rho = spearmanr(a[keep], b[keep]).correlation
                q = [5, 50, 95]
                print(f"{op} {scene}: rank correlation {rho:.4f}, percentiles ours "
                      f"{np.round(np.percentile(a, q), 3)} pfstmo {np.round(np.percentile(b, q), 3)}")
                self.assertGreater(rho, min_rho)
                self.assertEqual(region_order(a, regions), region_order(b, regions))
                yield scene, a, b

    def test_drago(self):
        # One global curve of luminance on both sides: only 8-bit rounding
        # (1/255) and float-versus-double arithmetic separate them, so ranks
        # agree almost perfectly and percentiles within 0.01.
        for _, a, b in self.compare("drago", ["--gamma", "1"], "pfstmo_drago03", ["--bias", "0.85"], 0.99):
            for q in (5, 25, 50, 75, 95):
                self.assertAlmostEqual(np.percentile(a, q), np.percentile(b, q), delta=0.01, msg=f"percentile {q}")

    def test_reinhard(self):
        # Same photoreceptor model with local adaptation; pfstmo stretches its
        # result to the full range and we do not, so levels differ and only
        # the order is compared. Local adaptation may reorder near edges: 0.95.
        for _ in self.compare("reinhard", [], "pfstmo_reinhard05", [], 0.95):
            pass

    def test_fattal(self):
        # Gradient attenuation then reintegration with different solvers and
        # boundaries, and pfstmo clips percentiles and applies its own gamma.
        # Most of the room scene is faint noise, whose pixel-to-pixel order is
        # just what two local operators treat differently (about 0.79 seen), so
        # rank agreement is looser (0.7); but the regions must keep their order,
        # the ramp must not turn round and the wall keeps its texture.
        for scene, a, b in self.compare("fattal", [], "pfstmo_fattal02",
                                        ["--beta", "0.85", "--saturation", "0.5"], 0.7):
            cols = a.mean(axis=0)
            if scene == "ramp":
                self.assertTrue((np.diff(cols) > 0).all(), f"ramp is not monotonic: {np.round(cols[::16], 3)}")
            else:
                rgb, regions, _ = self.scenes[scene]
                wall = regions["wall"]
                ref = luminance(rgb)[wall].mean(axis=0)
                got = a[wall].mean(axis=0)
                self.assertGreater(np.corrcoef(ref, got)[0, 1], 0.9, "the wall's texture was flattened")


if __name__ == "__main__":
    unittest.main(verbosity=2)
