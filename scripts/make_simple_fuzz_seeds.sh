#!/bin/sh
# Seeds for the simple raster formats' fuzz targets, made from a small
# generated picture by netpbm and ImageMagick. Usage: make_simple_fuzz_seeds.sh [fuzz/corpus]
set -e
out=${1:-$(dirname "$0")/../fuzz/corpus}
mkdir -p "$out" && out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work" <<'PY'
import sys
w, h = 9, 6
rgb = bytearray(b'P6\n%d %d\n255\n' % (w, h))
for i in range(w * h):
    rgb += bytes(((i * 40) & 0xE0, (i * 16) & 0xE0, 0 if i % 3 else 255))
open(sys.argv[1] + '/s.ppm', 'wb').write(rgb)
grey = bytearray(b'P5\n%d %d\n255\n' % (w, h)) + bytes((i * 9) & 255 for i in range(w * h))
open(sys.argv[1] + '/s.pgm', 'wb').write(grey)
PY
cd "$work"
pgmtopbm -threshold s.pgm > s.pbm 2>/dev/null || pamditherbw s.pgm | pamtopnm > s.pbm
mkdir -p "$out/targa" "$out/pcx" "$out/pbm" "$out/ppm" "$out/pfm" "$out/hdr" "$out/sgi" "$out/ras" "$out/wbmp"
pamtotga -rgb -norle s.ppm > "$out/targa/seed-rgb.tga"
pamtotga -rgb s.ppm > "$out/targa/seed-rgb-rle.tga"
pamtotga -cmap s.ppm > "$out/targa/seed-cmap-rle.tga"
pamtotga -mono -norle s.pgm > "$out/targa/seed-mono.tga"
/usr/bin/convert s.ppm -define tga:bits-per-pixel=16 "$out/targa/seed-16.tga" 2>/dev/null || true
ppmtopcx s.ppm > "$out/pcx/seed-8bit.pcx"
ppmtopcx -24bit s.ppm > "$out/pcx/seed-24bit.pcx"
ppmtopcx -planes=4 s.ppm > "$out/pcx/seed-planes4.pcx" 2>/dev/null || true
ppmtopcx s.pbm > "$out/pcx/seed-1bit.pcx" 2>/dev/null || true
cp s.pbm "$out/pbm/seed-p4.pbm"
pnmtoplainpnm s.pbm > "$out/pbm/seed-p1.pbm"
cp s.ppm "$out/ppm/seed-p6.ppm"
pnmtoplainpnm s.ppm > "$out/ppm/seed-p3.ppm"
pnmtoplainpnm s.pgm > "$out/ppm/seed-p2.pgm"
pamdepth 1000 s.pgm > "$out/ppm/seed-p5-16.pgm"
pamtopfm s.ppm > "$out/pfm/seed-rgb.pfm"
pamtopfm s.pgm > "$out/pfm/seed-grey.pfm"
/usr/bin/convert s.ppm "$out/hdr/seed-flat.hdr"
/usr/bin/convert s.ppm -resize 20x6! "$out/hdr/seed-rle.hdr"
pnmtosgi -rle s.ppm > "$out/sgi/seed-rgb-rle.sgi"
pnmtosgi -verbatim s.pgm > "$out/sgi/seed-grey.sgi"
pnmtorast -standard s.ppm > "$out/ras/seed-24.ras"
pnmtorast -rle s.pgm > "$out/ras/seed-8-rle.ras"
pnmtorast s.pbm > "$out/ras/seed-1.ras"
pbmtowbmp s.pbm > "$out/wbmp/seed.wbmp"
mkdir -p "$out/iff" "$out/cut" "$out/koala" "$out/pcd"
ppmtoilbm s.ppm > "$out/iff/seed-ilbm.iff"
ppmtoilbm -compress s.ppm > "$out/iff/seed-ilbm-rle.iff"
ppmtoilbm -24force s.ppm > "$out/iff/seed-deep.iff"
/usr/bin/python3 - "$out" <<'PY'
import sys, random
out = sys.argv[1]
random.seed(7)
# Dr. Halo: 6x3, one run, one literal packet and a mixed row.
rows = [[0x86, 5], [0x06, 1, 2, 3, 4, 5, 6], [0x83, 9, 0x03, 1, 2, 3]]
cut = bytes([6, 0, 3, 0, 0, 0])
for r in rows:
    cut += bytes([len(r) + 1, 0] + r + [0])
open(out + '/cut/seed.cut', 'wb').write(cut)
# Koala: load address, then the 10001 documented bytes.
koa = bytes([0x00, 0x60]) + bytes(random.randrange(256) for _ in range(10001))
open(out + '/koala/seed.koa', 'wb').write(koa)
# Photo CD: a header with the orientation byte and the start of the Base/16 image.
pcd = bytearray(0x2000 + 192 * 3 * 4)
pcd[72] = 8
for i in range(0x2000, len(pcd)):
    pcd[i] = (i * 7) & 255
open(out + '/pcd/seed-short.pcd', 'wb').write(bytes(pcd))
PY
