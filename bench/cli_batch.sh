#!/bin/sh
# Batch speed of the kestrix program beside ImageMagick's mogrify and libvips
# (each through GNU parallel, one thread per job, the same job count), and
# header reading beside vipsheader. Prints files per second; higher is better.
# Usage: bench/cli_batch.sh [KESTRIX]   env: JOBS (default: every core), COUNT
# (200), SIZE (3000x2000), WORK (a scratch folder, removed at the end).
set -eu
kx=${1:-build-bench/tools/kestrix}
jobs=${JOBS:-$(nproc)}
count=${COUNT:-200}
size=${SIZE:-3000x2000}
work=${WORK:-$(mktemp -d)}
for tool in "$kx" mogrify vips vipsheader parallel /usr/bin/python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool (scripts/setup.sh bench)"; exit 1; }
done
export MAGICK_THREAD_LIMIT=1 VIPS_CONCURRENCY=1 OMP_NUM_THREADS=1
mkdir -p "$work/src"
echo "generating $count photo-sized JPEGs ($size) in $work"
/usr/bin/python3 - "$work/src" "$count" "$size" <<'PY'
import sys
from PIL import Image, ImageFilter
out, count, size = sys.argv[1], int(sys.argv[2]), tuple(int(v) for v in sys.argv[3].split("x"))
# Smooth shapes with sensor-like noise: compresses like a photograph, not like a flat test card.
base = Image.merge("RGB", [Image.effect_noise(size, s).filter(ImageFilter.GaussianBlur(r))
                           for s, r in ((60, 6), (50, 3), (70, 9))])
base = Image.blend(base, Image.linear_gradient("L").resize(size).convert("RGB"), 0.4)
for i in range(count):
    base.rotate(i % 7, fillcolor=(i, 90, 160)).save(f"{out}/photo{i:03d}.jpg", quality=88)
PY
seconds() { /usr/bin/python3 -c 'import time; print(time.monotonic())'; }
# label, then the command: files per second of wall time, and CPU seconds per
# file (user + system of every process), which other load on the machine
# disturbs less.
rate() {
  label=$1; shift
  rm -rf "$work/out"; mkdir -p "$work/out"
  /usr/bin/time -o "$work/time" -f "%e %U %S" "$@" >/dev/null 2>&1 || echo "  ($label failed)"
  n=$(ls "$work/out" | wc -l)
  /usr/bin/python3 -c "
import sys
n = int(sys.argv[1]); wall, user, sys_ = (float(v) for v in open(sys.argv[2]).read().split()[-3:])
print(f'  {sys.argv[3]:<30} {n:4d} files {wall:7.2f} s {n / wall:8.2f} files/s {(user + sys_) / max(n, 1):6.3f} CPU s/file')
" "$n" "$work/time" "$label"
}
echo "JPEG to PNG, $jobs jobs"
# Two rounds, the order of the tools swapped in the second.
for round in 1 2; do
  if [ $round = 1 ]; then order="kx im vips"; else order="vips im kx"; fi
  for t in $order; do
    case $t in
      kx) rate "kestrix convert -j $jobs" "$kx" convert --quiet --to png -j "$jobs" "$work/src" "$work/out" ;;
      im) rate "parallel mogrify" parallel -j "$jobs" -X mogrify -path "$work/out" -format png ::: "$work"/src/*.jpg ;;
      vips) rate "parallel vips copy" parallel -j "$jobs" vips copy {} "$work/out/{/.}.png" ::: "$work"/src/*.jpg ;;
    esac
  done
done
if "$kx" thumbnail --help >/dev/null 2>&1; then
  echo "JPEG to 256-pixel JPEG thumbnails, $jobs jobs"
  for round in 1 2; do
    if [ $round = 1 ]; then order="kx im vips"; else order="vips im kx"; fi
    for t in $order; do
      case $t in
        kx) rate "kestrix thumbnail -j $jobs" "$kx" thumbnail --quiet 256 -j "$jobs" "$work/src" "$work/out" ;;
        im) rate "parallel mogrify -thumbnail" parallel -j "$jobs" -X mogrify -path "$work/out" -thumbnail 256x256 ::: "$work"/src/*.jpg ;;
        vips) rate "parallel vipsthumbnail" parallel -j "$jobs" vipsthumbnail {} -s 256 -o "$work/out/%s.jpg" ::: "$work"/src/*.jpg ;;
      esac
    done
  done
else
  echo "thumbnails: this kestrix has no thumbnail command yet, not measured"
fi
echo "header of a 20000x20000 PNG, 20 runs each"
/usr/bin/python3 - "$work/big.png" <<'PY'
import struct, sys, zlib
def chunk(k, d): return struct.pack(">I", len(d)) + k + d + struct.pack(">I", zlib.crc32(k + d) & 0xFFFFFFFF)
c = zlib.compressobj(9)
row = b"\0" + b"\x80" * 3 * 20000
data = b"".join(c.compress(row) for _ in range(20000)) + c.flush()
with open(sys.argv[1], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 20000, 20000, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", data) + chunk(b"IEND", b""))
PY
for round in 1 2; do
  for t in kx vh; do
    [ $round = 2 ] && t=$([ $t = kx ] && echo vh || echo kx)
    t0=$(seconds)
    for i in $(seq 20); do
      if [ $t = kx ]; then "$kx" info "$work/big.png" >/dev/null; else vipsheader "$work/big.png" >/dev/null; fi
    done
    t1=$(seconds)
    /usr/bin/python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'  {sys.argv[3]:<30} {(b-a)/20*1000:7.1f} ms per file')" "$t0" "$t1" "$([ $t = kx ] && echo 'kestrix info' || echo vipsheader)"
  done
done
/usr/bin/time -f "  kestrix info peak memory: %M KB" "$kx" info "$work/big.png" >/dev/null
/usr/bin/time -f "  vipsheader peak memory:   %M KB" vipsheader "$work/big.png" >/dev/null
[ -n "${WORK:-}" ] || rm -rf "$work"
