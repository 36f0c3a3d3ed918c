#!/bin/sh
# Geometry commands: sizes after each, round trips that must restore the file,
# and non-zero status on bad arguments. The input is the demo's BMP picture.
set -u
kx=$1; work=$2
rm -rf "$work"; mkdir -p "$work"
fails=0
check() { if ! eval "$1"; then echo "FAILED: $1"; fails=$((fails+1)); fi; }
"$kx" demo "$work/demo" > /dev/null
in="$work/demo/demo-BMP.bmp"
if [ ! -f "$in" ]; then echo "no BMP writer: geometry commands not checked"; exit 0; fi
size() { "$kx" info "$1" | sed -n 's/^  size: *//p'; }
depth() { "$kx" info "$1" | sed -n 's/^  depth: *\([0-9]*\).*/\1/p'; }
orig=$(size "$in")
w=${orig% x *}; h=${orig#* x }

for c in rotate flip crop channel composite; do check '"$kx" $c --help > /dev/null'; done
check '"$kx" rotate 90 "$in" "$work/r90.bmp"'
check '[ "$(size "$work/r90.bmp")" = "$h x $w" ]'
check '"$kx" rotate -270 "$in" "$work/r-270.bmp" && cmp -s "$work/r90.bmp" "$work/r-270.bmp"'
check '"$kx" rotate 180 "$work/r90.bmp" "$work/r270.bmp" && "$kx" rotate 90 "$work/r270.bmp" "$work/r360.bmp"'
check 'cmp -s "$work/r360.bmp" "$in"'
check '"$kx" rotate 30 "$in" "$work/r30.bmp"'
check '[ "$(size "$work/r30.bmp")" != "$orig" ]'
check '"$kx" flip h "$in" "$work/h.bmp" && ! cmp -s "$work/h.bmp" "$in"'
check '"$kx" flip h "$work/h.bmp" "$work/hh.bmp" && cmp -s "$work/hh.bmp" "$in"'
check '"$kx" flip v "$in" "$work/v.bmp" && "$kx" flip v "$work/v.bmp" "$work/vv.bmp" && cmp -s "$work/vv.bmp" "$in"'
check '"$kx" crop 10 20 50 30 "$in" "$work/crop.bmp" && [ "$(size "$work/crop.bmp")" = "40 x 10" ]'
check '"$kx" crop 0 0 "$w" "$h" "$in" "$work/whole.bmp" && cmp -s "$work/whole.bmp" "$in"'
check '"$kx" channel green "$in" "$work/green.bmp" && [ "$(depth "$work/green.bmp")" = 8 ]'
check '"$kx" composite --background "#102030" "$in" "$work/flat.bmp" && [ "$(depth "$work/flat.bmp")" = 24 ]'
check '"$kx" composite "$in" "$work/flat2.bmp" && cmp -s "$work/flat.bmp" "$work/flat2.bmp"'
# --type on convert: high-range types through PNG and back to standard bitmaps.
type() { "$kx" info "$1" | sed -n 's/^  type: *//p'; }
check '"$kx" convert --type rgb16 "$in" "$work/rgb16.png" && [ "$(type "$work/rgb16.png")" = RGB16 ]'
check '"$kx" convert --type bitmap "$work/rgb16.png" "$work/back.bmp" && cmp -s "$work/back.bmp" "$in"'
check '"$kx" convert --type uint16 "$in" "$work/grey16.png" && [ "$(type "$work/grey16.png")" = UINT16 ]'
check '"$kx" convert --type bitmap "$work/grey16.png" "$work/grey.bmp" && [ "$(depth "$work/grey.bmp")" = 8 ]'
check '! "$kx" convert --type complex "$in" "$work/x.png" 2>/dev/null'
check '! "$kx" convert --type purple "$in" "$work/x.png" 2>/dev/null'

check '! "$kx" rotate "$in" "$work/x.bmp" 2>/dev/null'
check '! "$kx" rotate ninety "$in" "$work/x.bmp" 2>/dev/null'
check '! "$kx" flip x "$in" "$work/x.bmp" 2>/dev/null'
check '! "$kx" crop 0 0 $((w + 1)) 5 "$in" "$work/x.bmp" 2>/dev/null'
check '! "$kx" crop 0 0 -5 5 "$in" "$work/x.bmp" 2>/dev/null'
check '! "$kx" channel alpha "$in" "$work/x.bmp" 2>/dev/null'
check '! "$kx" channel purple "$in" "$work/x.bmp" 2>/dev/null'
check '! "$kx" composite --background nocolour "$in" "$work/x.bmp" 2>/dev/null'
check '! "$kx" rotate 90 "$work/missing.bmp" "$work/x.bmp" 2>/dev/null'
check '[ ! -e "$work/x.bmp" ] && [ ! -e "$work/x.png" ]'
exit $fails
