#!/usr/bin/python3
"""Times the peer tone-mapping operators (pfstmo_drago03, pfstmo_reinhard05,
pfstmo_fattal02) on the scenes bench_tonemap.cpp maps, so their times can be
set beside the library's: each operator's time is its pipeline minus the same
pipeline without the operator (reading and writing the PFM), median of runs.
Usage: bench/tonemap_peers.py [runs]"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np


def scene(w, h):
    x = np.arange(w, dtype=np.float32)[None, :]
    y = np.arange(h, dtype=np.float32)[:, None]
    v = 10.0 ** (-2.0 + 4.0 * x / w) * (1.5 + np.sin(0.01 * ((x * y) % 9973)))
    return np.stack([v, 0.8 * v, 0.6 * v], -1).astype(np.float32)


def write_pfm(path, img):
    h, w, _ = img.shape
    with open(path, "wb") as fh:
        fh.write(b"PF\n%d %d\n-1.0\n" % (w, h))
        fh.write(img[::-1].astype("<f4").tobytes())


def timed(cmd, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    if not shutil.which("pfstmo_drago03"):
        print("pfstools not installed")
        return
    tmp = tempfile.mkdtemp()
    big, mid = os.path.join(tmp, "big.pfm"), os.path.join(tmp, "mid.pfm")
    write_pfm(big, scene(4000, 3000))
    write_pfm(mid, scene(2304, 1728))
    out = os.path.join(tmp, "out.pfm")
    for name, src, op in [("drago 12 Mpx", big, "pfstmo_drago03"),
                          ("reinhard 12 Mpx", big, "pfstmo_reinhard05"),
                          ("fattal 4 Mpx", mid, "pfstmo_fattal02")]:
        base = timed(f"pfsinpfm {src} | pfsoutpfm {out}", runs)
        full = timed(f"pfsinpfm {src} | {op} | pfsoutpfm {out}", runs)
        print(f"{name}: {op} {1000 * (full - base):.0f} ms (pipeline {1000 * full:.0f} ms, i/o {1000 * base:.0f} ms)")
    shutil.rmtree(tmp)


main()
