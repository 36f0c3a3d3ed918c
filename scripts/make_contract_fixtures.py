#!/usr/bin/python3
"""Writes the contract suite's fixtures under tests/data/<format>/ and their
manifest, tests/data/manifest.csv (file, width, height, bpp, type, pixel hash).

Each fixture is written by an independent tool (Pillow, ImageMagick, cjpeg).
The pixel hash is FNV-1a 64 over Pillow's decoding as top-down RGBA8 (alpha 255
where the file has none, 16-bit samples by their high byte); a fixture whose
decoding by ImageMagick (or, for TGA, PCX and Sun raster, by netpbm) differs
from Pillow's by more than one step is not written. bpp and type are what the library must load the file as.

    /usr/bin/python3 scripts/make_contract_fixtures.py [tests/data]

Needs python3-pil, ImageMagick (convert), libjpeg-turbo-progs (cjpeg) and netpbm.
Re-running rewrites the same files; commit them with the manifest.
"""
import io
import os
import struct
import subprocess
import sys
import tempfile
import zlib

from PIL import Image

W, H = 13, 7


def picture():
    """An RGB picture with gradients and a few flat runs (RLE has work)."""
    im = Image.new("RGB", (W, H))
    for y in range(H):
        for x in range(W):
            if x < 4 and y % 2 == 0:
                im.putpixel((x, y), (200, 30, 30))
            else:
                im.putpixel((x, y), ((x * 19 + y * 7) % 256, (y * 36) % 256, (x * y * 5 + 40) % 256))
    return im


def eight_colours():
    """Channels 0 or 255 only: exact at every bit-field depth."""
    im = Image.new("RGB", (W, H))
    for y in range(H):
        for x in range(W):
            k = (x + 2 * y) % 8
            im.putpixel((x, y), (255 * (k & 1), 255 * (k >> 1 & 1), 255 * (k >> 2 & 1)))
    return im


def with_alpha(im):
    im = im.convert("RGBA")
    for y in range(H):
        for x in range(W):
            r, g, b, _ = im.getpixel((x, y))
            im.putpixel((x, y), (r, g, b, (x * 20 + y * 3) % 256))
    return im


def rgba_bytes(im):
    """Top-down RGBA8 with 16-bit samples reduced to their high byte."""
    if im.mode in ("I;16", "I;16B", "I;16L", "I"):
        grey = bytes(min(v, 65535) >> 8 for v in im.getdata())
        return b"".join(bytes((g, g, g, 255)) for g in grey)
    return im.convert("RGBA").tobytes()


def magick_rgba(path):
    if path.endswith(".psd"):
        path += "[0]"  # the merged image, not the layers after it
    out = subprocess.run(["convert", path, "-set", "colorspace", "sRGB", "-depth", "8", "rgba:-"],
                         check=True, capture_output=True).stdout
    return out


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def png16(path, samples, channels, colour_type):
    """A 16-bit PNG written by hand (Pillow cannot write 16-bit RGB)."""
    raw = b""
    for y in range(H):
        raw += b"\0" + b"".join(struct.pack(">H", v) for v in samples[y * W * channels:(y + 1) * W * channels])

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 16, colour_type, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw)))
        f.write(chunk(b"IEND", b""))


def samples16(channels):
    out = []
    for y in range(H):
        for x in range(W):
            for c in range(channels):
                out.append((x * 4099 + y * 9001 + c * 20011) % 65536)
    return out


def main():
    data = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), "..", "tests", "data"))
    tmp = tempfile.mkdtemp()
    src = os.path.join(tmp, "src.ppm")
    picture().save(src)
    src8 = os.path.join(tmp, "src8.ppm")
    eight_colours().save(src8)
    srca = os.path.join(tmp, "srca.png")
    with_alpha(picture()).save(srca)

    def pil(im, fmt, **kw):
        return lambda path: im.save(path, fmt, **kw)

    def magick(source, *args):
        def make(path):
            prefix, name = args[-1], path
            subprocess.run(["convert", source] + list(args[:-1]) + [prefix + name], check=True)
        return make

    def cjpeg(*args, grey=False):
        def make(path):
            subprocess.run(["cjpeg"] + list(args) + ["-outfile", path, src], check=True)
        return make

    def netpbm(source, *command):
        def make(path):
            with open(source, "rb") as f, open(path, "wb") as out:
                subprocess.run(list(command), stdin=f, stdout=out, stderr=subprocess.DEVNULL, check=True)
        return make

    def netpbm_plain(im):
        def make(path):
            raw = os.path.join(tmp, "plain-source.pnm")
            im.save(raw, "PPM")
            netpbm(raw, "pnmtoplainpnm")(path)
        return make

    pic = picture()
    # (file, writer, bpp, type, ImageMagick tolerance)
    fixtures = [
        ("bmp/pil-1bit.bmp", pil(pic.convert("1"), "BMP"), 1, "BITMAP", 0),
        ("bmp/im-4bit.bmp", magick(src, "-colors", "16", "-compress", "None", "BMP3:"), 4, "BITMAP", 0),
        ("bmp/pil-8bit-grey.bmp", pil(pic.convert("L"), "BMP"), 8, "BITMAP", 0),
        ("bmp/im-8bit-rle8.bmp", magick(src, "-colors", "200", "-compress", "RLE", "BMP3:"), 8, "BITMAP", 0),
        ("bmp/im-16bit-565.bmp", magick(src8, "-define", "bmp:subtype=RGB565", "BMP:"), 16, "BITMAP", 0),
        ("bmp/pil-24bit.bmp", pil(pic, "BMP"), 24, "BITMAP", 0),
        # Pillow reads the fourth byte of 32-bit files as padding: the alpha stays 255.
        ("bmp/im-32bit.bmp", magick(src, "-alpha", "set", "-define", "bmp3:alpha=true", "BMP3:"), 32, "BITMAP", 0),
        ("bmp/im-os2-8bit.bmp", magick(src, "-colors", "200", "BMP2:"), 8, "BITMAP", 0),
        ("png/pil-grey1.png", pil(pic.convert("1"), "PNG"), 1, "BITMAP", 0),
        ("png/pil-grey8.png", pil(pic.convert("L"), "PNG"), 8, "BITMAP", 0),
        ("png/pil-palette4.png", pil(pic.quantize(16).convert("P"), "PNG", bits=4), 4, "BITMAP", 0),
        ("png/pil-palette8-trns.png", pil(pic.quantize(100), "PNG", transparency=3), 8, "BITMAP", 0),
        ("png/pil-rgb8.png", pil(pic, "PNG"), 24, "BITMAP", 0),
        ("png/im-rgb8-interlaced.png", magick(src, "-strip", "-interlace", "PNG", "PNG24:"), 24, "BITMAP", 0),
        ("png/pil-rgba8.png", pil(with_alpha(pic), "PNG"), 32, "BITMAP", 0),
        ("png/hand-grey16.png", lambda p: png16(p, samples16(1), 1, 0), 16, "UINT16", 1),
        ("png/hand-rgb16.png", lambda p: png16(p, samples16(3), 3, 2), 48, "RGB16", 1),
        ("png/hand-rgba16.png", lambda p: png16(p, samples16(4), 4, 6), 64, "RGBA16", 1),
        ("jpeg/cjpeg-grey.jpg", cjpeg("-grayscale"), 8, "BITMAP", 1),
        ("jpeg/cjpeg-444.jpg", cjpeg("-sample", "1x1"), 24, "BITMAP", 1),
        ("jpeg/cjpeg-420.jpg", cjpeg("-sample", "2x2"), 24, "BITMAP", 1),
        ("jpeg/cjpeg-progressive.jpg", cjpeg("-progressive", "-sample", "2x1"), 24, "BITMAP", 1),
        ("tiff/pil-rgb-lzw.tif", pil(pic, "TIFF", compression="tiff_lzw"), 24, "BITMAP", 0),
        ("tiff/pil-grey-deflate.tif", pil(pic.convert("L"), "TIFF", compression="tiff_adobe_deflate"), 8, "BITMAP", 0),
        ("tiff/pil-bilevel-g4.tif", pil(pic.convert("1"), "TIFF", compression="group4"), 1, "BITMAP", 0),
        ("tiff/pil-rgba-packbits.tif", pil(with_alpha(pic), "TIFF", compression="packbits"), 32, "BITMAP", 0),
        ("tiff/im-rgb-tiled.tif", magick(src, "-define", "tiff:tile-geometry=16x16", "-depth", "8", "TIFF:"), 24, "BITMAP", 0),
        ("tiff/im-rgb16.tif", magick(src, "-depth", "16", "TIFF:"), 48, "RGB16", 1),
        ("psd/im-rgb.psd", magick(src, "-depth", "8", "PSD:"), 24, "BITMAP", 0),
        ("psd/im-grey-rle.psd", magick(src, "-colorspace", "Gray", "-depth", "8", "-compress", "RLE", "PSD:"), 8, "BITMAP", 0),
        # Simple raster formats.
        ("targa/pil-24bit.tga", pil(pic, "TGA"), 24, "BITMAP", 0),
        ("targa/pil-24bit-rle.tga", pil(pic, "TGA", compression="tga_rle"), 24, "BITMAP", 0),
        ("targa/pil-8bit-grey.tga", pil(pic.convert("L"), "TGA"), 8, "BITMAP", 0),
        ("targa/netpbm-cmap-rle.tga", netpbm(src, "pamtotga", "-cmap"), 8, "BITMAP", 0),
        ("pcx/pil-1bit.pcx", pil(pic.convert("1"), "PCX"), 1, "BITMAP", 0),
        ("pcx/pil-8bit.pcx", pil(pic.quantize(100), "PCX"), 8, "BITMAP", 0),
        ("pcx/pil-24bit.pcx", pil(pic, "PCX"), 24, "BITMAP", 0),
        ("pcx/netpbm-planes4.pcx", netpbm(src8, "ppmtopcx", "-planes=4"), 4, "BITMAP", 0),
        ("pbmraw/pil-p4.pbm", pil(pic.convert("1"), "PPM"), 1, "BITMAP", 0),
        ("pgmraw/pil-p5.pgm", pil(pic.convert("L"), "PPM"), 8, "BITMAP", 0),
        ("ppmraw/pil-p6.ppm", pil(pic, "PPM"), 24, "BITMAP", 0),
        ("pbm/netpbm-p1.pbm", netpbm_plain(pic.convert("1")), 1, "BITMAP", 0),
        ("pgm/netpbm-p2.pgm", netpbm_plain(pic.convert("L")), 8, "BITMAP", 0),
        ("ppm/netpbm-p3.ppm", netpbm_plain(pic), 24, "BITMAP", 0),
        ("sgi/pil-rgb.sgi", pil(pic, "SGI"), 24, "BITMAP", 0),
        ("sgi/netpbm-rgb-rle.sgi", netpbm(src, "pnmtosgi", "-rle"), 24, "BITMAP", 0),
        ("sgi/pil-grey.sgi", pil(pic.convert("L"), "SGI"), 8, "BITMAP", 0),
        ("ras/netpbm-mapped.ras", netpbm(src, "pnmtorast", "-standard"), 8, "BITMAP", 0),
        ("ras/im-24bit.ras", magick(src, "-type", "TrueColor", "SUN:"), 24, "BITMAP", 0),
        ("ras/netpbm-8bit.ras", netpbm(src8, "pnmtorast", "-standard"), 8, "BITMAP", 0),
    ]

    # Where ImageMagick reads a format differently (it shows small bottom-left TGA
    # files upside down), the format's netpbm decoder is the second opinion.
    second_opinion = {"targa": "tgatoppm", "pcx": "pcxtoppm", "ras": "rasttopnm"}

    def netpbm_rgba(decoder, path):
        out = subprocess.run([decoder, path], check=True, capture_output=True).stdout
        return rgba_bytes(Image.open(io.BytesIO(out)))

    def agree(a, b, tolerance):
        return len(a) == len(b) and max(abs(x - y) for x, y in zip(a, b)) <= tolerance

    rows = []
    for name, make, bpp, ptype, tolerance in fixtures:
        path = os.path.join(data, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        make(path)
        im = Image.open(path)
        ours = rgba_bytes(im)
        theirs = magick_rgba(path)
        decoder = second_opinion.get(name.split("/")[0])
        if not agree(ours, theirs, tolerance) and decoder:
            theirs = netpbm_rgba(decoder, path)
        if not agree(ours, theirs, tolerance):
            os.remove(path)
            print("skipped %s: Pillow and ImageMagick disagree" % name, file=sys.stderr)
            continue
        rows.append("%s,%d,%d,%d,%s,%s" % (name, im.size[0], im.size[1], bpp, ptype, fnv1a64(ours)))

    write_bad_and_regression(data)
    # An sRGB profile from littlecms, for the profile round trip of every codec.
    from PIL import ImageCms
    os.makedirs(os.path.join(data, "icc"), exist_ok=True)
    with open(os.path.join(data, "icc", "srgb.icc"), "wb") as f:
        f.write(ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes())
    with open(os.path.join(data, "manifest.csv"), "w") as f:
        f.write("file,width,height,bpp,type,hash\n")
        f.write("\n".join(rows) + "\n")


def write_bad_and_regression(data):
    """Files each codec must refuse with one message, derived from the fixtures."""
    def derive(source, target, edit):
        with open(os.path.join(data, source), "rb") as f:
            b = bytearray(f.read())
        edit(b)
        path = os.path.join(data, target)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b)

    def put(b, at, fmt, value):
        b[at:at + struct.calcsize(fmt)] = struct.pack(fmt, value)

    def fix_png_crc(b, at):
        length = struct.unpack(">I", b[at:at + 4])[0]
        put(b, at + 8 + length, ">I", zlib.crc32(bytes(b[at + 4:at + 8 + length])))

    # BMP: info header fields out of range.
    derive("bmp/pil-24bit.bmp", "bmp/bad/bit-count-7.bmp", lambda b: put(b, 28, "<H", 7))
    derive("bmp/pil-24bit.bmp", "bmp/bad/compression-9.bmp", lambda b: put(b, 30, "<I", 9))
    derive("bmp/pil-24bit.bmp", "bmp/bad/info-header-size-13.bmp", lambda b: put(b, 14, "<I", 13))
    # PNG: a broken checksum, an impossible colour type and depth, a cut stream.
    derive("png/pil-rgb8.png", "png/bad/ihdr-crc.png", lambda b: b.__setitem__(29, b[29] ^ 0xFF))

    def colour_type_5(b):
        b[25] = 5
        fix_png_crc(b, 8)
    derive("png/pil-rgb8.png", "png/bad/colour-type-5.png", colour_type_5)

    def depth_3(b):
        b[24] = 3
        fix_png_crc(b, 8)
    derive("png/pil-rgb8.png", "png/bad/rgb-depth-3.png", depth_3)
    derive("png/pil-rgb8.png", "png/bad/no-image-data.png", lambda b: b.__delitem__(slice(33, None)))
    # JPEG: the stream ends after the start marker; a frame of 0 components.
    derive("jpeg/cjpeg-420.jpg", "jpeg/bad/only-soi.jpg", lambda b: b.__delitem__(slice(2, None)))

    def zero_components(b):
        at = b.find(b"\xff\xc0")
        b[at + 9] = 0
    derive("jpeg/cjpeg-420.jpg", "jpeg/bad/sof-zero-components.jpg", zero_components)

    # TIFF: a directory past the end; no image width; 2-bit samples.
    derive("tiff/pil-rgb-lzw.tif", "tiff/bad/ifd-past-end.tif", lambda b: put(b, 4, "<I", len(b) + 4096))

    def tiff_entry(b, tag):
        ifd = struct.unpack("<I", b[4:8])[0]
        for i in range(struct.unpack("<H", b[ifd:ifd + 2])[0]):
            at = ifd + 2 + 12 * i
            if struct.unpack("<H", b[at:at + 2])[0] == tag:
                return at
        raise ValueError(tag)

    derive("tiff/pil-grey-deflate.tif", "tiff/bad/width-0.tif", lambda b: put(b, tiff_entry(b, 256) + 8, "<H", 0))
    derive("tiff/pil-grey-deflate.tif", "tiff/bad/bits-2.tif", lambda b: put(b, tiff_entry(b, 258) + 8, "<H", 2))
    # PSD: a bad version, depth 2, an image-resource section longer than the file.
    derive("psd/im-rgb.psd", "psd/bad/version-3.psd", lambda b: put(b, 4, ">H", 3))
    derive("psd/im-rgb.psd", "psd/bad/depth-2.psd", lambda b: put(b, 22, ">H", 2))

    def psd_resources_past_end(b):
        colour_mode = struct.unpack(">I", b[26:30])[0]
        put(b, 30 + colour_mode, ">I", 0x7FFFFFF0)
    derive("psd/im-rgb.psd", "psd/bad/resources-past-end.psd", psd_resources_past_end)
    # Strips past the end of the file and a huge declared size load what is sound or fail.
    derive("tiff/pil-rgb-lzw.tif", "tiff/regression/strip-offset-past-end.tif",
           lambda b: put(b, tiff_entry(b, 273) + 8, "<I", len(b) + 100))
    derive("tiff/pil-grey-deflate.tif", "tiff/regression/huge-declared-size.tif",
           lambda b: (put(b, tiff_entry(b, 256) + 8, "<I", 0x7FFFFF), put(b, tiff_entry(b, 257) + 8, "<I", 0x7FFFFF)))
    derive("psd/im-rgb.psd", "psd/regression/huge-declared-size.psd",
           lambda b: (put(b, 14, ">I", 30000), put(b, 18, ">I", 30000)))

    # Regression: headers declaring sizes far beyond the data.
    def huge(b):
        put(b, 18, "<i", 0x5F0AABFF)
        put(b, 22, "<i", 0x7FFD)
    derive("bmp/pil-24bit.bmp", "bmp/regression/huge-declared-size.bmp", huge)

    def png_huge(b):
        put(b, 16, ">I", 0x7FFFFFFF)
        put(b, 20, ">I", 0x7FFFFFFF)
        fix_png_crc(b, 8)
    derive("png/pil-rgb8.png", "png/regression/huge-declared-size.png", png_huge)

    def jpeg_huge(b):
        at = b.find(b"\xff\xc0")
        put(b, at + 5, ">H", 0xFFFF)
        put(b, at + 7, ">H", 0xFFFF)
    derive("jpeg/cjpeg-420.jpg", "jpeg/regression/huge-declared-size.jpg", jpeg_huge)

    # Simple raster formats: fields out of range, and sizes the file cannot hold.
    derive("targa/pil-24bit.tga", "targa/bad/depth-12.tga", lambda b: put(b, 16, "B", 12))
    derive("targa/pil-24bit.tga", "targa/bad/zero-width.tga", lambda b: put(b, 12, "<H", 0))
    derive("targa/pil-24bit.tga", "targa/regression/huge-declared-size.tga",
           lambda b: (put(b, 12, "<H", 0xFFFF), put(b, 14, "<H", 0xFFFF)))
    derive("pcx/pil-24bit.pcx", "pcx/bad/two-planes.pcx", lambda b: put(b, 65, "B", 2))
    derive("pcx/pil-24bit.pcx", "pcx/bad/bytes-per-line-below-width.pcx", lambda b: put(b, 66, "<H", 2))
    derive("pcx/pil-24bit.pcx", "pcx/bad/x-max-below-x-min.pcx", lambda b: put(b, 4, "<H", 100))
    derive("ppmraw/pil-p6.ppm", "ppmraw/bad/maxval-0.ppm", lambda b: b.__setitem__(slice(0, len(b)), b"P6\n13 7\n0\n" + b[b.find(b"255\n") + 4:]))
    derive("ppmraw/pil-p6.ppm", "ppmraw/bad/width-20-digits.ppm", lambda b: b.__setitem__(slice(0, len(b)), b"P6\n99999999999999999999 7\n255\n"))
    derive("sgi/pil-rgb.sgi", "sgi/bad/five-channels.sgi", lambda b: put(b, 10, ">H", 5))
    derive("sgi/pil-rgb.sgi", "sgi/bad/16-bit-channels.sgi", lambda b: put(b, 3, "B", 2))
    derive("sgi/netpbm-rgb-rle.sgi", "sgi/regression/row-offset-outside.sgi", lambda b: put(b, 512, ">I", 0x7FFFFFFF))
    derive("ras/netpbm-mapped.ras", "ras/bad/type-9.ras", lambda b: put(b, 20, ">I", 9))
    derive("ras/netpbm-8bit.ras", "ras/bad/palette-over-768.ras", lambda b: put(b, 28, ">I", 771))
    derive("ras/netpbm-mapped.ras", "ras/regression/huge-declared-size.ras",
           lambda b: (put(b, 4, ">I", 60000), put(b, 8, ">I", 60000)))


if __name__ == "__main__":
    main()
