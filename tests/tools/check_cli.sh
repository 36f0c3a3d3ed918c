#!/bin/sh
# The command-line program: listing, errors with non-zero status, and the demo.
set -u
kx=$1; work=$2
rm -rf "$work"; mkdir -p "$work"
fails=0
check() { if ! eval "$1"; then echo "FAILED: $1"; fails=$((fails+1)); fi; }
check '"$kx" formats > "$work/formats.txt"'
check '[ "$(grep -c "^[0-9]" "$work/formats.txt")" -eq 35 ]'
check 'grep -q "^34 *RAW" "$work/formats.txt"'
check '! "$kx" nosuchcommand 2>/dev/null'
check '! "$kx" info "$work/missing.bmp" 2>/dev/null'
check '! "$kx" convert "$work/missing.bmp" "$work/out.xyz" 2>/dev/null'
check '"$kx" convert --help > /dev/null'
check '"$kx" demo "$work/demo" > "$work/demo.txt"'
# Tag text: listing and single lookups on whatever the demo could write.
check '"$kx" meta --help > /dev/null'
check '"$kx" info --help | grep -q -- "--meta"'
check '! "$kx" meta "$work/missing.bmp" --model comments --key Comment 2>/dev/null'
check '! "$kx" meta "$work/missing.bmp" --model nosuch --key Comment 2>/dev/null'
for f in "$work"/demo/*; do
  [ -f "$f" ] || continue
  check '"$kx" info --meta "$f" | grep -q "^  metadata: "'
  check '! "$kx" meta "$f" --model custom --key NoSuchKey 2>/dev/null'
done
exit $fails
