#!/usr/bin/python3
"""Rescaling, quantizers and dithering against independent tools.

Loads the shared corpus photos with the library (through ctypes), then
  - rescales them and compares with Pillow's resize and libvips' reduce on the
    same pixels (mean and largest absolute differences per filter),
  - quantizes them to 256 colours and compares the PSNR with Pillow's median cut
    (NeuQuant's is printed for photos up to a megapixel),
  - dithers them and compares every bit with a numpy transcription of the
    halftoning rules.
Usage: oracle_resize.py LIBRARY CORPUS_DIR [--report]. Exit 0 when every check
holds, 1 when one fails, 77 when Pillow or numpy is missing.
"""
import ctypes
import glob
import os
import subprocess
import shutil
import sys
import tempfile

try:
    import numpy as np
    from PIL import Image
except ImportError:
    print("Pillow or numpy missing: oracle checks skipped")
    sys.exit(77)

KXFILTER = {"box": 0, "bicubic": 1, "bilinear": 2, "bspline": 3, "catmullrom": 4, "lanczos3": 5}
PILLOW = {"box": Image.BOX, "bilinear": Image.BILINEAR, "catmullrom": Image.BICUBIC, "lanczos3": Image.LANCZOS}
VIPS = {"bilinear": "linear", "catmullrom": "cubic", "bicubic": "mitchell", "lanczos3": "lanczos3"}


class Library:
    def __init__(self, path):
        k = ctypes.CDLL(path)
        vp, ci = ctypes.c_void_p, ctypes.c_int
        sig = {
            "Kestrix_GetFileType": (ci, [ctypes.c_char_p, ci]),
            "Kestrix_Load": (vp, [ci, ctypes.c_char_p, ci]),
            "Kestrix_Unload": (None, [vp]),
            "Kestrix_ConvertTo24Bits": (vp, [vp]),
            "Kestrix_Allocate": (vp, [ci, ci, ci, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint]),
            "Kestrix_GetWidth": (ctypes.c_uint, [vp]),
            "Kestrix_GetHeight": (ctypes.c_uint, [vp]),
            "Kestrix_GetBPP": (ctypes.c_uint, [vp]),
            "Kestrix_GetPitch": (ctypes.c_uint, [vp]),
            "Kestrix_GetBits": (vp, [vp]),
            "Kestrix_GetPalette": (vp, [vp]),
            "Kestrix_Rescale": (vp, [vp, ci, ci, ci]),
            "Kestrix_ColorQuantize": (vp, [vp, ci]),
            "Kestrix_Dither": (vp, [vp, ci]),
            "Kestrix_Initialise": (None, [ci]),
        }
        for name, (res, args) in sig.items():
            f = getattr(k, name)
            f.restype, f.argtypes = res, args
            setattr(self, name[len("Kestrix_"):], f)
        self.Initialise(0)

    def rows(self, dib, bytes_per_row):
        """Top-down array of the bitmap's rows (bottom-up in memory)."""
        h, pitch = self.GetHeight(dib), self.GetPitch(dib)
        raw = ctypes.string_at(self.GetBits(dib), pitch * h)
        a = np.frombuffer(raw, np.uint8).reshape(h, pitch)[::-1, :bytes_per_row]
        return a.copy()

    def rgb(self, dib):
        w = self.GetWidth(dib)
        return self.rows(dib, w * 3).reshape(-1, w, 3)[:, :, ::-1]

    def from_rgb(self, a):
        h, w, _ = a.shape
        dib = self.Allocate(w, h, 24, 0, 0, 0)
        pitch = self.GetPitch(dib)
        buf = np.zeros((h, pitch), np.uint8)
        buf[:, : w * 3] = a[::-1, :, ::-1].reshape(h, w * 3)
        ctypes.memmove(self.GetBits(dib), buf.tobytes(), buf.size)
        return dib

    def from_grey(self, a):
        h, w = a.shape
        dib = self.Allocate(w, h, 8, 0, 0, 0)
        pitch = self.GetPitch(dib)
        buf = np.zeros((h, pitch), np.uint8)
        buf[:, :w] = a[::-1]
        ctypes.memmove(self.GetBits(dib), buf.tobytes(), buf.size)
        return dib

    def bits(self, dib):
        w = self.GetWidth(dib)
        packed = self.rows(dib, (w + 7) // 8)
        return np.unpackbits(packed, axis=1)[:, :w]

    def indexed(self, dib):
        w = self.GetWidth(dib)
        idx = self.rows(dib, w)
        pal = np.frombuffer(ctypes.string_at(self.GetPalette(dib), 1024), np.uint8).reshape(256, 4)
        return pal[idx][:, :, [2, 1, 0]]


def photos(lib, corpus):
    names = sorted(glob.glob(os.path.join(corpus, "JPEG", "*.jp*g")) + glob.glob(os.path.join(corpus, "PNG", "*.png")))
    for path in names:
        fif = lib.GetFileType(path.encode(), 0)
        if fif < 0:
            continue
        dib = lib.Load(fif, path.encode(), 0)
        if not dib:
            continue
        rgb = lib.ConvertTo24Bits(dib)
        lib.Unload(dib)
        if not rgb:
            continue
        w, h = lib.GetWidth(rgb), lib.GetHeight(rgb)
        if w >= 64 and h >= 64 and w * h <= 4_000_000:
            a = lib.rgb(rgb)
            if len(np.unique(a.reshape(-1, 3), axis=0)) > 2000:  # photographs, not drawings
                yield os.path.basename(path), rgb, a
                continue
        lib.Unload(rgb)


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return 99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


# ---- numpy transcriptions of the halftoning rules ----------------------------------

CLUSTER6 = [[9, 11, 10, 8, 6, 7], [12, 17, 16, 5, 0, 1], [13, 14, 15, 4, 3, 2],
            [8, 6, 7, 9, 11, 10], [5, 0, 1, 12, 17, 16], [4, 3, 2, 13, 14, 15]]


def bayer(order):
    s = 1 << order
    t = np.zeros((s, s), int)
    for b0 in range(s):
        for c0 in range(s):
            b, c, rank = b0, c0, 0
            for _ in range(order):
                rank = (rank << 2) | (((b ^ c) & 1) << 1) | (c & 1)
                b >>= 1
                c >>= 1
            t[b0, c0] = int((rank + 0.5) / (s * s) * 255)
    return t


def ordered(grey_scan, kind):
    """grey_scan: rows in scan-line order (bottom row first)."""
    h, w = grey_scan.shape
    y, x = np.mgrid[0:h, 0:w]
    if kind == "bayer4":
        t = bayer(2)
        return (t[y % 4, x % 4] < grey_scan).astype(np.uint8)
    t = np.array(CLUSTER6) * 14  # [line = x mod 6][position = y mod 6]
    return (grey_scan >= t[x % 6, y % 6]).astype(np.uint8)


def floyd(src):
    """src: int rows in scan-line order."""
    h, w = src.shape
    out = np.zeros((h, w), int)
    seed = 0

    def draw():
        nonlocal seed
        seed = (seed * 1103515245 + 12345) & 0xFFFFFFFF
        s = seed - (1 << 32) if seed & 0x80000000 else seed
        q = s >> 12
        r = abs(q) % 129
        return 63 + (r if q >= 0 else -r)

    def trunc(a, b):
        q = abs(a) // b
        return q if a >= 0 else -q

    for col in (0, w - 1):
        e = 0
        for y in range(h):
            t = draw()
            e += src[y, col]
            out[y, col] = 255 if e > t else 0
            e -= out[y, col]
    e = 0
    prev = [0] * w
    for x in range(w):
        t = draw()
        e += src[0, x]
        out[0, x] = 255 if e > t else 0
        e -= out[0, x]
        prev[x] = src[0, x] + trunc(127 - src[0, x], 2) - out[0, x]
    for y in range(1, h):
        cur = [0] * w
        cur[0] = src[y, 0] + trunc(127 - src[y, 0], 2) - out[y, 0]
        for x in range(1, w - 1):
            v = trunc(prev[x + 1] * 3 + prev[x] * 5 + prev[x - 1] + cur[x - 1] * 7, 16) + src[y, x]
            if v > 127:
                out[y, x] = 255
                cur[x] = v - 255
            else:
                out[y, x] = 0
                cur[x] = v
        cur[w - 1] = src[y, w - 1] + trunc(127 - src[y, w - 1], 2) - out[y, w - 1]
        prev = cur
    return (out // 255).astype(np.uint8)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    lib = Library(sys.argv[1])
    corpus = sys.argv[2]
    failures = []
    have_vips = shutil.which("vips") is not None
    tmp = tempfile.mkdtemp()
    stats = {}
    below = []
    count = 0
    for name, dib, a in photos(lib, corpus):
        count += 1
        h, w, _ = a.shape
        dw, dh = max(1, w // 4), max(1, h // 4)
        for filt, code in KXFILTER.items():
            ours_dib = lib.Rescale(dib, dw, dh, code)
            ours = lib.rgb(ours_dib).astype(int)
            lib.Unload(ours_dib)
            if filt in PILLOW:
                theirs = np.asarray(Image.fromarray(a).resize((dw, dh), PILLOW[filt], reducing_gap=None)).astype(int)
                d = np.abs(ours - theirs)
                stats.setdefault(("Pillow", filt), []).append((d.mean(), d.max()))
            if have_vips and filt in VIPS and w % 4 == 0 and h % 4 == 0:
                src = os.path.join(tmp, "in.ppm")
                dst = os.path.join(tmp, "out.ppm")
                Image.fromarray(a).save(src)
                r = subprocess.run(["vips", "reduce", src, dst, "4", "4", "--kernel", VIPS[filt]],
                                   capture_output=True)
                if r.returncode == 0:
                    theirs = np.asarray(Image.open(dst).convert("RGB")).astype(int)
                    if theirs.shape == ours.shape:
                        d = np.abs(ours - theirs)
                        stats.setdefault(("libvips", filt), []).append((d.mean(), d.max()))
        q = lib.ColorQuantize(dib, 0)
        ours_q = lib.indexed(q)
        lib.Unload(q)
        n = lib.ColorQuantize(dib, 1) if w * h <= 1_000_000 else None
        nn = lib.indexed(n) if n else None
        if n:
            lib.Unload(n)
        pil = np.asarray(Image.fromarray(a).quantize(256, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE).convert("RGB"))
        p_ours, p_pil = psnr(a, ours_q), psnr(a, pil)
        p_nn = psnr(a, nn) if nn is not None else float("nan")
        print(f"{name}: {w}x{h} PSNR Wu {p_ours:.2f} dB, NeuQuant {p_nn:.2f} dB, Pillow median cut {p_pil:.2f} dB")
        # Wu maps every colour of a 32x32x32 histogram cell to one entry, which caps
        # it on smooth, low-noise pictures; more than 3 dB short is a fault.
        if p_ours < p_pil:
            below.append(f"{name} ({p_ours - p_pil:+.2f} dB)")
        if p_ours < p_pil - 3:
            failures.append(f"{name}: Wu PSNR {p_ours:.2f} dB, Pillow's {p_pil:.2f} dB")
        # Halftones of a crop (the FS transcription is plain Python).
        crop = a[:48, :64]
        grey = np.asarray(Image.fromarray(crop).convert("L"))
        gdib = lib.from_grey(grey)
        scan = grey[::-1].astype(int)
        for kind, code in (("fs", 0), ("bayer4", 1), ("cluster6", 3)):
            d = lib.Dither(gdib, code)
            got = lib.bits(d)[::-1]
            lib.Unload(d)
            want = floyd(scan) if kind == "fs" else ordered(scan, kind)
            if not np.array_equal(got, want):
                failures.append(f"{name}: {kind} differs from the reference in {int((got != want).sum())} pixels")
        lib.Unload(gdib)
        lib.Unload(dib)
    # Floyd-Steinberg on odd shapes: rows left over after pairs, narrow pictures.
    rng = np.random.default_rng(3)
    for h, w in [(1, 1), (5, 1), (1, 7), (7, 2), (9, 3), (6, 4), (7, 5), (8, 6), (13, 37), (2, 100)]:
        g = rng.integers(0, 256, (h, w)).astype(np.uint8)
        gdib = lib.from_grey(g)
        d = lib.Dither(gdib, 0)
        got = lib.bits(d)[::-1]
        lib.Unload(d)
        lib.Unload(gdib)
        if not np.array_equal(got, floyd(g[::-1].astype(int))):
            failures.append(f"fs on random {w}x{h} differs from the reference")
    if count == 0:
        print("no corpus photographs found: checks skipped")
        return 77
    for (tool, filt), v in sorted(stats.items()):
        mean = np.mean([m for m, _ in v])
        worst = max(x for _, x in v)
        print(f"resize 1/4 {filt:10s} vs {tool:7s}: mean |diff| {mean:.3f}, largest {worst} over {len(v)} photos")
        # Fixed-point rounding in the other tools stays within a level or two on average.
        if mean > 2.0:
            failures.append(f"{filt} differs from {tool} by {mean:.3f} on average")
    print(f"Wu at or above Pillow's median cut on {count - len(below)} of {count} photos"
          + (f"; below on {', '.join(below)}" if below else ""))
    for f in failures:
        print("FAILED:", f)
    shutil.rmtree(tmp, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
