#!/bin/sh
# Small GIF and ICO fuzz seeds made by independent tools (Pillow, ImageMagick,
# icoutils). Usage: scripts/make_gif_ico_seeds.sh [fuzz/corpus]
set -eu
out=${1:-fuzz/corpus}
mkdir -p "$out/gif" "$out/ico"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
/usr/bin/python3 - "$out/gif" "$tmp" <<'PY'
import sys
from PIL import Image, ImageDraw
gif, tmp = sys.argv[1], sys.argv[2]
def frame(size, colours, seed):
    im = Image.new("P", size, 0)
    im.putpalette([(i * 37 + seed) % 256 for i in range(3 * colours)])
    d = ImageDraw.Draw(im)
    for i in range(colours):
        d.rectangle([i % size[0], (i * 3) % size[1], (i * 5) % size[0] + 2, (i * 7) % size[1] + 2], fill=i)
    return im
frame((8, 5), 2, 1).save(f"{gif}/seed-1bit.gif")
frame((13, 9), 16, 2).save(f"{gif}/seed-4bit-interlaced.gif", interlace=True)
frame((20, 17), 256, 3).save(f"{gif}/seed-8bit.gif")
frames = [frame((16, 12), 4, k) for k in range(3)]
frames[0].save(f"{gif}/seed-anim.gif", save_all=True, append_images=frames[1:], duration=[30, 40, 50],
               loop=2, disposal=[1, 2, 3], transparency=0, comment=b"seed comment")
for k in range(4):
    frame((16, 16), 16, k).convert("RGBA").save(f"{tmp}/icon{k}.png")
Image.open(f"{tmp}/icon0.png").resize((48, 48)).save(f"{tmp}/icon48.png")
Image.open(f"{tmp}/icon0.png").resize((256, 256)).save(f"{tmp}/icon256.png")
PY
convert -size 12x10 gradient:red-blue -colors 8 "$out/gif/seed-87a-magick.gif"
icotool -c -o "$out/ico/seed-16x16.ico" "$tmp/icon0.png"
icotool -c -o "$out/ico/seed-multi.ico" "$tmp/icon1.png" "$tmp/icon48.png"
icotool -c -o "$out/ico/seed-png256.ico" -r "$tmp/icon256.png" "$tmp/icon2.png"
convert "$tmp/icon3.png" -colors 16 -type Palette "$out/ico/seed-magick-4bit.ico"
