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
# info --meta on camera metadata: every directory listed, binary values as bytes, never raw
# bytes on the terminal. A file exiftool writes, and the corpus camera files when present.
if command -v exiftool >/dev/null 2>&1 && command -v convert >/dev/null 2>&1; then
  convert -size 16x8 xc:gray "$work/plain.jpg"
  exiftool -q -Make=Canon '-Model=Canon EOS 5D' -ExposureTime=1/250 -GPSLatitude=48.5 \
    -GPSLatitudeRef=N -InteropIndex=R98 -IPTC:Keywords=sun -IPTC:Keywords=beach \
    '-XMP:Title=A title' -o "$work/tagged.jpg" "$work/plain.jpg"
  "$kx" info --meta "$work/tagged.jpg" > "$work/tagged.txt" 2>&1
  for line in 'exif-main  Make  Canon' 'exif-exif  ExposureTime  1/250 sec' \
              'gps  GPSLatitude  48:30:0.00' 'interop  InteroperabilityIndex  R98' \
              'iptc  Keywords  sun;beach' 'xmp  XMLPacket  [0-9]* bytes' 'xmp  dc:title  A title' 'exif-raw  ExifRaw  [0-9]* bytes: 45 78 69 66 00 00'; do
    # Columns are padded: two blanks or more between fields.
    pat=$(printf '%s' "$line" | sed 's/  /  */g')
    check 'grep -q "^    $pat" "$work/tagged.txt"'
  done
  # "exif" looks in the primary directory, then the private one.
  check '[ "$("$kx" meta "$work/tagged.jpg" --model exif --key Make)" = Canon ]'
  check '[ "$("$kx" meta "$work/tagged.jpg" --model exif --key ExposureTime)" = "1/250 sec" ]'
  check '! "$kx" meta "$work/tagged.jpg" --model exif --key GPSLatitude 2>/dev/null'
fi
corpus=$(dirname "$0")/../../../shared/corpus/JPEG
for f in exiftool__NikonD2Hs.jpg exiftool__Casio2.jpg exiftool__Sanyo.jpg exiftool__Google.jpg; do
  [ -f "$corpus/$f" ] || continue
  check '"$kx" info --meta "$corpus/$f" > "$work/$f.txt" 2>"$work/$f.err"'
  check '[ ! -s "$work/$f.err" ]'
  check '! LC_ALL=C grep -q "[^ -~]" "$work/$f.txt"'
  check 'grep -q "^    exif-main  *Model  " "$work/$f.txt"'
done
if [ -f "$corpus/exiftool__NikonD2Hs.jpg" ]; then
  n="$work/exiftool__NikonD2Hs.jpg.txt"
  check 'grep -q "^    makernote  *SerialNumber  *3001006" "$n"'
  check 'grep -q "^    makernote  *Lens  *500/10 500/10 18/10 18/10" "$n"'
  check 'grep -q "^    makernote  *AFInfo  *4 bytes: 00 00 00 01" "$n"'
fi
# info on PNG: the file gamma is applied when decoding, so it is read from the chunks.
if command -v python3 >/dev/null 2>&1; then
  python3 - "$work" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
ihdr = struct.pack(">IIBBBBB", 2, 1, 8, 0, 0, 0, 0)
idat = zlib.compress(b"\0\x10\x80")
for name, extra in (("gamma.png", chunk(b"gAMA", struct.pack(">I", 45455))), ("plain.png", b"")):
    with open(sys.argv[1] + "/" + name, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", idat) + chunk(b"IEND", b""))
PY
  check '"$kx" info "$work/gamma.png" | grep -q "^  gamma: *0.45455 "'
  check '"$kx" info "$work/plain.png" | grep -q "^  gamma: *none$"'
fi
# TIFF: the compression scheme by name, and what info reports of it.
if "$kx" formats | grep -q "^18 *TIFF .*yes"; then
  printf 'P6\n4 2\n255\n%s' "$(printf '\001\002\003%.0s' 1 2 3 4 5 6 7 8)" > "$work/small.ppm"
  check '"$kx" convert --compression packbits "$work/small.ppm" "$work/small.tif"'
  check '"$kx" info "$work/small.tif" | grep -q "^  compression: *PackBits"'
  check '"$kx" info "$work/small.tif" | grep -q "^  pages: *1$"'
  check '! "$kx" convert --compression lzma "$work/small.ppm" "$work/bad.tif" 2>/dev/null'
fi
exit $fails
