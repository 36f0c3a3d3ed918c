#!/bin/sh
# Writes small generated JPEG seeds for the JPEG fuzz target into fuzz/corpus/jpeg/
# (run from the repository root; needs ImageMagick's convert, cjpeg and exiftool).
set -eu
out=fuzz/corpus/jpeg
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
convert -size 24x16 gradient:red-blue "$tmp/rgb.ppm"
convert -size 24x16 gradient:white-black "$tmp/grey.pgm"
cjpeg -quality 50 "$tmp/rgb.ppm" > "$out/seed-420.jpg"
cjpeg -sample 1x1 -restart 1 "$tmp/rgb.ppm" > "$out/seed-444-restart.jpg"
cjpeg -sample 2x1 -progressive "$tmp/rgb.ppm" > "$out/seed-422-progressive.jpg"
cjpeg -arithmetic "$tmp/rgb.ppm" > "$out/seed-arithmetic.jpg"
cjpeg -grayscale -optimize "$tmp/grey.pgm" > "$out/seed-grey.jpg"
convert "$tmp/rgb.ppm" -colorspace CMYK -quality 60 "$out/seed-cmyk.jpg"
# Metadata markers: comment, Exif with orientation and a thumbnail-sized block, XMP.
cp "$out/seed-420.jpg" "$out/seed-metadata.jpg"
exiftool -q -overwrite_original -Comment=kx -Orientation=6 -n -Artist=kx -XMP:Title=kx \
  "$out/seed-metadata.jpg"
