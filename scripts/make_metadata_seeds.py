#!/usr/bin/env python3
"""Writes the generated seed blocks of the exif and iptc fuzz targets.

Run from the repository root: scripts/make_metadata_seeds.py
"""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus")


class Tiff:
    """Directories laid out one after another, values appended behind them."""

    def __init__(self, big_endian):
        self.e = ">" if big_endian else "<"
        self.data = bytearray(b"MM\x00\x2a" if big_endian else b"II\x2a\x00")
        self.data += struct.pack(self.e + "I", 8)

    def p16(self, *v):
        return struct.pack(self.e + "%dH" % len(v), *v)

    def p32(self, *v):
        return struct.pack(self.e + "%dI" % len(v), *v)

    def directory(self, entries, next_offset=0):
        """entries: (id, type, count, value bytes). Returns the directory's offset.
        Values over 4 bytes go after the directory."""
        start = len(self.data)
        size = 2 + 12 * len(entries) + 4
        values = bytearray()
        body = bytearray(self.p16(len(entries)))
        for tag, typ, count, value in entries:
            body += self.p16(tag, typ) + self.p32(count)
            if len(value) <= 4:
                body += bytes(value).ljust(4, b"\0")
            else:
                body += self.p32(start + size + len(values))
                values += value
                if len(values) % 2:
                    values += b"\0"
        body += self.p32(next_offset)
        self.data += body + values
        return start

    def patch32(self, at, v):
        self.data[at:at + 4] = self.p32(v)

    def block(self):
        return b"Exif\0\0" + bytes(self.data)


ASCII, SHORT, LONG, RATIONAL, UNDEFINED, DOUBLE = 2, 3, 4, 5, 7, 12


def text(s):
    return s.encode() + b"\0"


def exif_seed(big_endian, make, note_prefix, note_entries, thumbnail):
    t = Tiff(big_endian)
    # IFD0 first with placeholder pointers, patched once the others exist.
    ifd0 = t.directory([
        (0x010F, ASCII, len(text(make)), text(make)),
        (0x0110, ASCII, 6, text("Model")),
        (0x0112, SHORT, 1, t.p16(1)),
        (0x011A, RATIONAL, 1, t.p32(72, 1)),
        (0x8769, LONG, 1, t.p32(0)),
        (0x8825, LONG, 1, t.p32(0)),
    ])
    note_body = bytearray(note_prefix)
    entries = bytearray(t.p16(len(note_entries)))
    for tag, typ, count, value in note_entries:
        entries += t.p16(tag, typ) + t.p32(count) + bytes(value).ljust(4, b"\0")
    entries += t.p32(0)
    note_body += entries
    exif = t.directory([
        (0x829A, RATIONAL, 1, t.p32(1, 250)),
        (0x9204, RATIONAL, 1, t.p32(0, 1)),
        (0x927C, UNDEFINED, len(note_body), bytes(note_body)),
        (0xA005, LONG, 1, t.p32(0)),
    ])
    interop = t.directory([(0x0001, ASCII, 4, text("R98"))])
    gps = t.directory([(0x0001, ASCII, 2, text("N")),
                       (0x0002, RATIONAL, 3, t.p32(48, 1, 51, 1, 30, 1)),
                       (0x0006, DOUBLE, 1, struct.pack(t.e + "d", 35.5))])
    t.patch32(ifd0 + 2 + 12 * 4 + 8, exif)
    t.patch32(ifd0 + 2 + 12 * 5 + 8, gps)
    t.patch32(exif + 2 + 12 * 3 + 8, interop)
    ifd1 = t.directory([(0x0103, SHORT, 1, t.p16(6)),
                        (0x0201, LONG, 1, t.p32(0)),
                        (0x0202, LONG, 1, t.p32(len(thumbnail)))])
    t.patch32(ifd1 + 2 + 12 + 8, len(t.data))
    t.data += thumbnail
    t.patch32(ifd0 + 2 + 12 * 6, ifd1)
    return t.block()


# Not a decodable image: only the markers a JPEG reader looks at first.
FAKE_JPEG = b"\xff\xd8\xff\xdb\x00\x04\x00\x00\xff\xd9"


def iptc_dataset(number, data, record=2):
    return bytes([0x1C, record, number]) + struct.pack(">H", len(data)) + data


def main():
    seeds = {
        "exif/canon-le.bin": exif_seed(False, "Canon", b"", [
            (0x0001, SHORT, 2, struct.pack("<2H", 0, 2)),
            (0x0006, ASCII, 4, b"EOS\0")], FAKE_JPEG),
        "exif/nikon3-be.bin": exif_seed(True, "NIKON CORPORATION",
                                        b"Nikon\0\x02\x10\0\0" + b"MM\0\x2a\0\0\0\x08", [
            (0x0002, SHORT, 2, struct.pack(">2H", 0, 200))], FAKE_JPEG),
        "exif/fujifilm-le.bin": exif_seed(False, "FUJIFILM", b"FUJIFILM" + struct.pack("<I", 12), [
            (0x1000, SHORT, 1, struct.pack("<H", 1))], b""),
        "exif/olympus-be.bin": exif_seed(True, "OLYMPUS", b"OLYMP\0\x01\0", [
            (0x0201, SHORT, 1, struct.pack(">H", 2))], b""),
        "exif/pentax-le.bin": exif_seed(False, "PENTAX", b"AOC\0II", [
            (0x0001, SHORT, 1, struct.pack("<H", 2))], b""),
    }
    datasets = (iptc_dataset(0x00, b"\x00\x04") + iptc_dataset(0x19, b"sun") +
                iptc_dataset(0x19, b"beach") + iptc_dataset(0x5A, b"Paris") +
                iptc_dataset(0x0A, b"5") + iptc_dataset(0x14, b"a") +
                iptc_dataset(0x05, b"x", record=1))
    resource = b"8BIM\x04\x04\0\0" + struct.pack(">I", len(datasets)) + datasets
    if len(datasets) % 2:
        resource += b"\0"
    seeds["iptc/datasets.bin"] = datasets
    seeds["iptc/photoshop.bin"] = b"Photoshop 3.0\0" + b"8BIM\x03\xed\0\0\0\0\0\x10" + \
        b"\0\x48\0\0\0\x01\0\x01\0\x48\0\0\0\x01\0\x01" + resource
    for name, data in seeds.items():
        with open(os.path.join(ROOT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
