#!/bin/sh
# resize, thumbnail and quantize: sizes, depths and palette sizes after each,
# and status 2 on bad arguments. The input is the demo's BMP picture.
set -u
kx=$1; work=$2
rm -rf "$work"; mkdir -p "$work"
fails=0
check() { if ! eval "$1"; then echo "FAILED: $1"; fails=$((fails+1)); fi; }
"$kx" demo "$work/demo" > /dev/null
in="$work/demo/demo-BMP.bmp"
if [ ! -f "$in" ]; then echo "no BMP writer: size commands not checked"; exit 0; fi
size() { "$kx" info "$1" | sed -n 's/^  size: *//p'; }
depth() { "$kx" info "$1" | sed -n 's/^  depth: *\([0-9]*\).*/\1/p'; }
orig=$(size "$in")
w=${orig% x *}; h=${orig#* x }

for c in resize thumbnail quantize; do check '"$kx" $c --help > /dev/null'; done
check '"$kx" resize 40 30 "$in" "$work/r.bmp" && [ "$(size "$work/r.bmp")" = "40 x 30" ]'
check '"$kx" resize "$w" 0 "$in" "$work/same.bmp" && [ "$(size "$work/same.bmp")" = "$orig" ]'
half=$(( (h * (w / 2) + w / 2) / w ))
check '"$kx" resize $((w / 2)) 0 --filter lanczos3 "$in" "$work/half.bmp" && [ "$(size "$work/half.bmp")" = "$((w / 2)) x $half" ]'
for f in box bilinear bspline bicubic catmullrom lanczos3; do
  check '"$kx" resize 0 17 --filter $f "$in" "$work/f-$f.bmp"'
done
check '"$kx" thumbnail 32 "$in" "$work/t.bmp" && size "$work/t.bmp" | grep -q "32"'
check '"$kx" quantize 16 "$in" "$work/q.bmp" && [ "$(depth "$work/q.bmp")" = 8 ]'
check '"$kx" quantize 16 --neuquant "$in" "$work/n.bmp" && [ "$(depth "$work/n.bmp")" = 8 ]'
check '"$kx" quantize 2 --dither bayer8 "$in" "$work/d.bmp" && [ "$(depth "$work/d.bmp")" = 1 ]'
# A palette-only format keeps colour through a quantized palette, not grey.
ctype() { "$kx" info "$1" | sed -n 's/^  colour type: *//p'; }
if "$kx" formats | grep -q '^25 *GIF *yes *yes'; then
  check '"$kx" convert "$in" "$work/pal.gif" 2>/dev/null && [ "$(ctype "$work/pal.gif")" = PALETTE ]'
fi
mkdir -p "$work/many"
check '"$kx" thumbnail 20 -j 3 "$in" "$work/q.bmp" "$work/r.bmp" "$work/many/" && [ "$(ls "$work/many" | wc -l)" = 3 ]'
check '! "$kx" resize 0 0 "$in" "$work/x.bmp" 2>/dev/null'
check '! "$kx" resize 10 10 --filter sharp "$in" "$work/x.bmp" 2>/dev/null'
check '! "$kx" quantize 300 "$in" "$work/x.bmp" 2>/dev/null'
check '! "$kx" quantize 8 --dither fs "$in" "$work/x.bmp" 2>/dev/null'
check '! "$kx" thumbnail 0 "$in" "$work/x.bmp" 2>/dev/null'
[ $fails -eq 0 ] && echo "size commands: all checks passed"
exit $fails
