#!/bin/sh
# Writes the TIFF test fixtures into the current directory with ImageMagick
# and libtiff's tiffcp; see README.md. Fails if a tool refuses.
set -eu
convert -size 37x23 gradient:red-blue \( -size 23x37 gradient:lime-black -rotate 90 \) \
  -compose screen -composite -alpha off -depth 8 -define tiff:rows-per-strip=8 -compress none rgb.tif
tiffcp -t -w 16 -l 16 rgb.tif rgb-tiled.tif
tiffcp -p separate rgb.tif rgb-planar.tif
tiffcp -p separate -t -w 16 -l 16 rgb.tif rgb-planar-tiled.tif
tiffcp -c lzw rgb.tif rgb-lzw.tif
tiffcp -c zip rgb.tif rgb-zip.tif
tiffcp -c packbits rgb.tif rgb-packbits.tif
tiffcp -c jpeg:r:95 -r 16 rgb.tif rgb-jpeg.tif
tiffcp -c jpeg:95 -r 16 rgb.tif rgb-ycbcr.tif
convert rgb.tif -depth 16 rgb16.tif
convert rgb.tif -flip -orient BottomLeft bottomup.tif
convert rgb.tif -colorspace Gray -type Grayscale -depth 8 -compress none grey.tif
tiffcp -t -w 16 -l 16 grey.tif grey-tiled.tif
convert rgb.tif +dither -colors 16 -type Palette -compress none pal.tif
convert grey.tif -threshold 50% -type Bilevel -depth 1 -compress none bilevel.tif
tiffcp -c g4 bilevel.tif bilevel-g4.tif
tiffcp -c g3:2d bilevel.tif bilevel-g3.tif
convert rgb.tif -colorspace CMYK -depth 8 -compress none cmyk.tif
tiffcp -t -w 16 -l 16 cmyk.tif cmyk-tiled.tif
tiffcp -p separate cmyk.tif cmyk-planar.tif
convert -size 20x20 xc:cyan -colorspace CMYK -depth 8 -compress none cyan-cmyk.tif
tiffcp -t -w 16 -l 16 cyan-cmyk.tif cyan-cmyk-tiled.tif
convert rgb.tif -colorspace CMYK -alpha set -channel A -evaluate set 60% +channel -depth 8 \
  -compress none cmyka.tif
