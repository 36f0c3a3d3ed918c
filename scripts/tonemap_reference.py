#!/usr/bin/env python3
"""Double-precision references for the Drago and Reinhard tone-mapping tests.

Writes, top row first and red-green-blue, the 24-bit results of Drago
(gamma 2.2, exposure 0.5) then Reinhard (intensity 0.5, contrast 0 (from the
key), adaptation 0.7, colour correction 0.3) for the test's HDR scene.
"""
import sys

import numpy as np

W, H = 48, 40


def scene():
    # Scan line y counts from the bottom; row y of the array is scan line y.
    x = np.arange(W)[None, :]
    y = np.arange(H)[:, None]
    base = 10.0 ** (-2.0 + 4.0 * x / (W - 1))
    r = base * (0.5 + 0.5 * y / H)
    g = np.broadcast_to(base * 0.8, (H, W))
    b = base * (1.0 - 0.5 * y / H)
    return np.stack([r, np.array(g), b], axis=-1).astype(np.float32).astype(np.float64)


M = np.array([[0.4123908, 0.3575843, 0.18048078],
              [0.21263902, 0.7151686, 0.07219231],
              [0.019330818, 0.11919472, 0.95053214]])
Minv = np.array([[3.24097, -1.5373831, -0.49861076],
                 [-0.9692437, 1.8759677, 0.04155508],
                 [0.055630025, -0.20397687, 1.0569715]])


def to8(img):
    v = np.where(np.isnan(img), 0.0, img)
    out = np.floor(v * 255 + 0.5)
    out = np.where(v > 1, 255, np.where(v < 0, 0, out))
    return out.astype(np.uint8)


def drago(rgb, gamma, exposure):
    xyz = rgb @ M.T
    W_ = xyz.sum(-1)
    Y = xyz[..., 1]
    x = np.where(W_ > 0, xyz[..., 0] / np.where(W_ > 0, W_, 1), 0)
    y = np.where(W_ > 0, Y / np.where(W_ > 0, W_, 1), 0)
    Y = np.where(W_ > 0, Y, 0)
    ymax = Y.max()
    ya = np.exp(np.mean(np.log(Y + 2.3e-5)))
    P = ymax / ya
    n = np.log10(P + 1)
    b = np.log(0.85) / -0.693147
    Yw = Y / ya * 2.0 ** exposure
    q = np.log(2 + 8 * (Yw / P) ** b)
    L = np.where(Yw < 1, Yw * (6 + Yw) / (6 + 4 * Yw),
                 np.where(Yw < 2, Yw * (6 + 0.7662 * Yw) / (5.9897 + 3.7658 * Yw), np.log(1 + Yw)))
    Yn = L / q / n
    eps = 1e-6
    ok = (Yn > eps) & (x > eps) & (y > eps)
    X = np.where(ok, x * Yn / np.where(ok, y, 1), eps)
    Z = np.where(ok, X / np.where(ok, x, 1) - X - Yn, eps)
    out = np.stack([X, Yn, Z], -1) @ Minv.T
    g = gamma
    e = 0.9 / g
    if g >= 2.1:
        d = (g - 2) * 7.5
        start, slope = 0.018 / d, 4.5 * d
    elif g > 1.9:
        start, slope = 0.018, 4.5
    else:
        d = (2 - g) * 7.5
        start, slope = 0.018 * d, 4.5 / d
    with np.errstate(invalid="ignore"):
        out = np.where(out <= start, out * slope, 1.099 * np.power(np.maximum(out, 0), e) - 0.099)
    return to8(out)


def reinhard(rgb, intensity, contrast, a, c):
    f = np.exp(-intensity)
    m = contrast
    L = np.maximum(rgb @ np.array([0.2126, 0.7152, 0.0722]), 0)
    lmax, lmin, lmean = L.max(), L.min(), L.mean()
    llog = np.exp(np.mean(np.log(L + 2.3e-5)))
    k = (np.log(lmax) - llog) / (np.log(lmax) - np.log(lmin))
    if k < 0:
        k = (np.log(lmax) - np.log(llog)) / (np.log(lmax) - np.log(lmin))
    if m <= 0:
        m = 0.3 + 0.7 * k ** 1.4
    means = rgb.reshape(-1, 3).mean(0)
    local = c * rgb + (1 - c) * L[..., None]
    glob = c * means[None, None, :] + (1 - c) * lmean
    I = ((a * local + (1 - a) * glob) * f) ** m
    out = rgb / (rgb + I)
    out = (out - out.min()) / (out.max() - out.min())
    return to8(out)


def main():
    rgb = scene()
    parts = [drago(rgb, 2.2, 0.5), reinhard(rgb, 0.5, 0.0, 0.7, 0.3)]
    with open(sys.argv[1], "wb") as fh:
        for img in parts:
            fh.write(img[::-1].tobytes())  # top row first


main()
