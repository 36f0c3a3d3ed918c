#!/usr/bin/python3
"""Writes small PNG fixtures of every colour type and bit depth, with chosen
ancillary chunks, using only zlib and struct, so the files do not come from
the decoder under test. Usage: make_fixtures.py OUTDIR"""
import os, struct, sys, zlib

W, H = 13, 7  # odd sizes exercise row padding and partial bytes


def chunk(tag, data):
    body = tag + data
    return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xffffffff)


def pack_row(samples, depth):
    if depth == 16:
        return b''.join(struct.pack('>H', s) for s in samples)
    if depth == 8:
        return bytes(samples)
    out, acc, n = bytearray(), 0, 0
    for s in samples:
        acc = (acc << depth) | s
        n += depth
        if n == 8:
            out.append(acc)
            acc, n = 0, 0
    if n:
        out.append(acc << (8 - n))
    return bytes(out)


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def image_data(pixels, channels, depth, interlace):
    # pixels[y][x] is a tuple of `channels` samples
    raw = bytearray()
    passes = ADAM7 if interlace else [(0, 0, 1, 1)]
    for x0, y0, dx, dy in passes:
        cols = range(x0, W, dx)
        if not len(cols):
            continue
        for y in range(y0, H, dy):
            samples = [s for x in cols for s in pixels[y][x]]
            raw += b'\0' + pack_row(samples, depth)
    return zlib.compress(bytes(raw), 9)


def write_png(path, ctype, depth, pixels, interlace=False, extra_before=(), plte=None, extra_after=()):
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[ctype]
    out = b'\x89PNG\r\n\x1a\n'
    out += chunk(b'IHDR', struct.pack('>IIBBBBB', W, H, depth, ctype, 0, 0, 1 if interlace else 0))
    if plte:
        out += chunk(b'PLTE', b''.join(bytes(c) for c in plte))
    for tag, data in extra_before:
        out += chunk(tag, data)
    out += chunk(b'IDAT', image_data(pixels, channels, depth, interlace))
    for tag, data in extra_after:
        out += chunk(tag, data)
    out += chunk(b'IEND', b'')
    with open(path, 'wb') as f:
        f.write(out)


def pattern(channels, maxval, seed):
    return [[tuple((x * 7 + y * 13 + c * 29 + seed * x * y) % (maxval + 1) for c in range(channels))
             for x in range(W)] for y in range(H)]


def main(outdir):
    os.makedirs(outdir, exist_ok=True)
    p = lambda name: os.path.join(outdir, name)
    for il in (False, True):
        s = '-i' if il else ''
        for depth in (1, 2, 4, 8, 16):
            write_png(p('grey%d%s.png' % (depth, s)), 0, depth, pattern(1, (1 << depth) - 1, 3), il)
        for depth in (8, 16):
            write_png(p('greyalpha%d%s.png' % (depth, s)), 4, depth, pattern(2, (1 << depth) - 1, 5), il)
            write_png(p('rgb%d%s.png' % (depth, s)), 2, depth, pattern(3, (1 << depth) - 1, 7), il)
            write_png(p('rgba%d%s.png' % (depth, s)), 6, depth, pattern(4, (1 << depth) - 1, 11), il)
        for depth in (1, 2, 4, 8):
            n = 1 << depth
            plte = [((i * 37) % 256, (i * 91) % 256, (255 - i * 5) % 256) for i in range(n)]
            trns = bytes((i * 50) % 256 for i in range(min(n, 6)))
            write_png(p('palette%d%s.png' % (depth, s)), 3, depth, pattern(1, n - 1, 2), il,
                      [(b'tRNS', trns), (b'bKGD', bytes([n - 1]))], plte)
    # tRNS grey keys and bKGD grey values at each grey depth.
    for depth, key, bg in ((1, 1, 1), (2, 2, 2), (4, 9, 5), (8, 200, 77), (16, 0x1234, 0x8000)):
        write_png(p('grey%d-trns.png' % depth), 0, depth, pattern(1, (1 << depth) - 1, 3), False,
                  [(b'tRNS', struct.pack('>H', key)), (b'bKGD', struct.pack('>H', bg))])
    write_png(p('rgb16-bkgd.png'), 2, 16, pattern(3, 65535, 7), False,
              [(b'bKGD', struct.pack('>HHH', 0xFF00, 0x8000, 0x0100))])
    # Metadata before and after the image data.
    text_before = [(b'pHYs', struct.pack('>IIB', 3780, 2835, 1)),
                   (b'tEXt', b'Title\0Before the pixels'),
                   (b'zTXt', b'Author\0\0' + zlib.compress(b'Compressed author')),
                   (b'iTXt', b'XML:com.adobe.xmp\0\0\0\0\0<x:xmpmeta>packet</x:xmpmeta>')]
    write_png(p('meta.png'), 2, 8, pattern(3, 255, 7), False, text_before,
              extra_after=[(b'tEXt', b'Comment\0After the pixels')])
    # Linear file gamma: corrected output brightens mid greys.
    write_png(p('gamma10.png'), 0, 8, [[(128,)] * W for _ in range(H)], False,
              [(b'gAMA', struct.pack('>I', 100000))])


if __name__ == '__main__':
    main(sys.argv[1])
