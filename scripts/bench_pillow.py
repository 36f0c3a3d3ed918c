#!/usr/bin/python3
"""Times the library (through ctypes) beside Pillow on one 4000x3000 picture,
the two sides taking turns at going first, one thread each:
  rescale to 1000x750 (Lanczos3, Catmull-Rom, bilinear; reducing_gap=None),
  quantize to 256 colours (Wu against median cut and libimagequant, with PSNR),
  Floyd-Steinberg to 1 bit against convert("1").
Prints ours / Pillow ratios. Usage: bench_pillow.py LIBRARY [ROUNDS]
"""
import sys
import time

import numpy as np
from PIL import Image

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from oracle_resize import Library, psnr  # noqa: E402


def picture():
    h, w = 3000, 4000
    y, x = np.mgrid[0:h, 0:w]
    fx, fy = x / w, y / h
    rng = np.random.default_rng(99)
    n = rng.integers(-16, 16, (h, w))
    r = np.clip(200 * (1 - fy) + 40 * np.cos(fx * 20) + n, 0, 255)
    g = np.clip(255 * fy * fx + n, 0, 255)
    b = np.clip(128 + 100 * np.sin(fx * 9 + fy * 3) + n, 0, 255)
    return np.dstack([r, g, b]).astype(np.uint8)


def paired(rounds, ours, theirs):
    a = b = 0.0
    for i in range(rounds):
        order = (ours, theirs) if i % 2 == 0 else (theirs, ours)
        for f in order:
            t = time.perf_counter()
            f()
            dt = time.perf_counter() - t
            if f is ours:
                a += dt
            else:
                b += dt
    return a / rounds, b / rounds


def main():
    lib = Library(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 6
    a = picture()
    im = Image.fromarray(a)
    dib = lib.from_rgb(a)

    def report(what, t):
        print(f"{what:42s} ours {t[0] * 1000:8.1f} ms  Pillow {t[1] * 1000:8.1f} ms  ratio {t[0] / t[1]:.3f}")

    for name, code, filt in (("lanczos3", 5, Image.LANCZOS), ("catmullrom", 4, Image.BICUBIC),
                             ("bilinear", 2, Image.BILINEAR)):
        report(f"rescale 4000x3000 -> 1000x750 {name}",
               paired(rounds, lambda: lib.Unload(lib.Rescale(dib, 1000, 750, code)),
                      lambda: im.resize((1000, 750), filt, reducing_gap=None)))

    report("Wu 256 colours vs median cut",
           paired(max(2, rounds // 2), lambda: lib.Unload(lib.ColorQuantize(dib, 0)),
                  lambda: im.quantize(256, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)))
    report("Wu 256 colours vs libimagequant (Pillow)",
           paired(2, lambda: lib.Unload(lib.ColorQuantize(dib, 0)),
                  lambda: im.quantize(256, method=Image.Quantize.LIBIMAGEQUANT, dither=Image.Dither.NONE)))
    q = lib.ColorQuantize(dib, 0)
    ours_q = lib.indexed(q)
    lib.Unload(q)
    mc = np.asarray(im.quantize(256, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE).convert("RGB"))
    lq = np.asarray(im.quantize(256, method=Image.Quantize.LIBIMAGEQUANT, dither=Image.Dither.NONE).convert("RGB"))
    print(f"PSNR: Wu {psnr(a, ours_q):.2f} dB, median cut {psnr(a, mc):.2f} dB, libimagequant {psnr(a, lq):.2f} dB")
    t = time.perf_counter()
    n = lib.ColorQuantize(dib, 1)
    print(f"NeuQuant 256 colours, sampling 1: {(time.perf_counter() - t) * 1000:.0f} ms, "
          f"PSNR {psnr(a, lib.indexed(n)):.2f} dB")
    lib.Unload(n)

    report("Floyd-Steinberg to 1 bit vs convert('1')",
           paired(rounds, lambda: lib.Unload(lib.Dither(dib, 0)), lambda: im.convert("1")))
    lib.Unload(dib)


if __name__ == "__main__":
    main()
