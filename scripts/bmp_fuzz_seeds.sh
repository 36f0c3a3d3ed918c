#!/bin/sh
# Regenerates the small BMP seeds in fuzz/corpus/bmp/: one per header variant,
# depth and compression, from an 11x5 picture (ImageMagick), plus an RLE4 file
# built byte by byte (no common tool writes RLE4).
set -eu
out=${1:-fuzz/corpus/bmp}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
convert -size 11x5 gradient:red-blue -fill '#3c8' -draw 'point 3,2' "$tmp/src.png"
convert "$tmp/src.png" -colors 2 -type Palette BMP3:"$out/seed-1bit.bmp"
convert "$tmp/src.png" -colors 16 -compress None BMP3:"$out/seed-4bit.bmp"
convert "$tmp/src.png" -colors 40 -compress RLE BMP3:"$out/seed-8bit-rle8.bmp"
convert "$tmp/src.png" -define bmp:subtype=RGB565 BMP:"$out/seed-16bit-565-v5.bmp"
convert "$tmp/src.png" -type TrueColor BMP3:"$out/seed-24bit.bmp"
convert "$tmp/src.png" -alpha set -channel A -evaluate set 50% +channel \
  -define bmp3:alpha=true BMP3:"$out/seed-32bit-alpha.bmp"
convert "$tmp/src.png" -colors 16 BMP2:"$out/seed-os2v1-4bit.bmp"
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
def bmp(path, w, h, bpp, comp, palette, data, size=40, magic=b'BM', entry=4):
    hdr = struct.pack('<IiiHHIIiiII', size, w, h, 1, bpp, comp, 0, 2835, 2835, 0, 0)
    hdr += b'\0' * (size - 40)
    pal = b''.join(bytes(c[:entry]) for c in palette)
    off = 14 + size + len(pal)
    with open(path, 'wb') as f:
        f.write(magic + struct.pack('<IHHI', off + len(data), 0, 0, off) + hdr + pal + data)
pal16 = [(i * 16, 255 - i * 16, i * 8, 0) for i in range(16)]
rle4 = bytes([5, 0x12, 0, 3, 0x34, 0x50, 0, 0, 0, 2, 1, 1, 4, 0x67, 0, 5, 0x89, 0xAB, 0xC0, 0, 0, 1])
bmp(f'{out}/seed-4bit-rle4.bmp', 7, 4, 4, 2, pal16, rle4)
# OS/2 v2 (64-byte header, 3-byte palette entries), "BA" magic.
bmp(f'{out}/seed-os2v2-4bit.bmp', 7, 2, 4, 0, pal16, bytes(range(8)), size=64, magic=b'BA', entry=3)
# Top-down 24-bit.
bmp(f'{out}/seed-24bit-topdown.bmp', 3, -2, 24, 0, [], bytes(range(24)))
# Bit fields unpacked by their masks: 4-4-4-4 in a 56-byte header, 1-5-5-5 as
# alpha bit fields behind a 40-byte header, 10-10-10-2 in a V5 header.
def masks(*m):
    return struct.pack('<' + 'I' * len(m), *m)
def fields(path, w, h, bpp, comp, size, m, data):
    hdr = struct.pack('<IiiHHIIiiII', size, w, h, 1, bpp, comp, 0, 2835, 2835, 0, 0)
    if size > 40:
        hdr += (m + b'\0' * size)[:size - 40]
        m = b''
    off = 14 + len(hdr) + len(m)
    with open(path, 'wb') as f:
        f.write(b'BM' + struct.pack('<IHHI', off + len(data), 0, 0, off) + hdr + m + data)
fields(f'{out}/seed-16bit-4444-v3.bmp', 3, 2, 16, 3, 56, masks(0xF00, 0xF0, 0xF, 0xF000),
       bytes(range(16)))
fields(f'{out}/seed-16bit-1555-alphabitfields.bmp', 3, 2, 16, 6, 40,
       masks(0x7C00, 0x3E0, 0x1F, 0x8000), bytes(range(100, 116)))
fields(f'{out}/seed-32bit-1010102-v5.bmp', 3, 2, 32, 3, 124,
       masks(0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000), bytes(range(24)))
PY
