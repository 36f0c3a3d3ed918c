#!/usr/bin/python3
"""The kestrix command run as a user runs it: real files in temporary folders,
exit codes, standard error and JSON checked. Pillow makes the fixtures and
reads the results back; without it the suite skips."""
import json
import os
import pty
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import warnings
import zlib

KX = os.environ.get("KESTRIX", "kestrix")
if os.sep in KX:
    KX = os.path.abspath(KX)
CORPUS = os.environ.get("KX_CORPUS_DIR", "")

try:
    from PIL import Image, PngImagePlugin
except ImportError:  # pragma: no cover
    Image = None


def run(*args, stdin=None, cwd=None, stdout=subprocess.PIPE):
    return subprocess.run([KX, *args], input=stdin, stdout=stdout, stderr=subprocess.PIPE, cwd=cwd, timeout=120)


def err(r):
    return r.stderr.decode("utf-8", "replace")


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def raw_png(path, w, h, colour_type, idat, extra=b""):
    ihdr = struct.pack(">IIBBBBB", w, h, 8, colour_type, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", idat) + chunk(b"IEND", b""))


def close(a, b, tol):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


@unittest.skipIf(Image is None, "Pillow is not installed")
class CliTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kx-cli-")
        d = cls.tmp
        grad = Image.linear_gradient("L").resize((64, 48))
        rgb = Image.merge("RGB", (grad, grad.transpose(Image.Transpose.FLIP_LEFT_RIGHT), grad.rotate(90)))
        rgb.save(f"{d}/rgb.png")
        rgb.save(f"{d}/photo.jpg", quality=90)
        rgba = Image.new("RGBA", (20, 10), (255, 0, 0, 128))
        rgba.save(f"{d}/rgba.png")
        grad.save(f"{d}/grey.png")
        rgb.convert("1").save(f"{d}/mono.png")
        rgb.convert("CMYK").save(f"{d}/cmyk.jpg")
        # 48-bit PNG: Pillow cannot write it, so the chunks are built here.
        rows = b"".join(b"\0" + struct.pack(">" + "H" * 3 * 8, *([0xFFFF, 0x8000, 0x0000] * 8)) for _ in range(4))
        ihdr = struct.pack(">IIBBBBB", 8, 4, 16, 2, 0, 0, 0)
        with open(f"{d}/rgb48.png", "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
        # 16-bit 5-6-5 BMP through the library itself.
        assert run("convert", "--bpp", "16", f"{d}/rgb.png", f"{d}/rgb565.bmp").returncode == 0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)  # Image.open leaves files to the collector

    def work(self):
        d = tempfile.mkdtemp(dir=self.tmp)
        return d

    # ---- the grammar ----------------------------------------------------------------

    def test_version_and_help_for_every_command(self):
        r = run("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout.decode(), r"^kestrix 3\.15\.3\n$")
        listing = run("--help").stdout.decode()
        names = [l.split()[0] for l in listing.split("Commands:\n")[1].split("\n\n")[0].splitlines()]
        for want in ("convert", "info", "meta", "formats", "crop", "rotate", "jpeg-crop", "jpeg-transform", "demo"):
            self.assertIn(want, names)
        for name in names:
            with self.subTest(command=name):
                h = run(name, "--help")
                self.assertEqual(h.returncode, 0, err(h))
                text = h.stdout.decode()
                self.assertIn("usage: kestrix " + name, text)
                self.assertIn("Examples:\n  kestrix " + name, text)
                self.assertEqual(run("help", name).stdout.decode(), text)

    def test_every_command_is_in_the_manual_page_and_the_readme(self):
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
        with open(os.path.join(root, "tools", "kestrix.1")) as f:
            man = f.read().replace("\\-", "-")
        with open(os.path.join(root, "README.md")) as f:
            readme = f.read()
        listing = run("--help").stdout.decode()
        for line in listing.split("Commands:\n")[1].split("\n\n")[0].splitlines():
            name = line.split()[0]
            with self.subTest(command=name):
                self.assertIn(".B " + name + " ", man)
                self.assertIn("| `kestrix " + name + " ", readme)

    def test_usage_errors_exit_2_and_say_why(self):
        d = self.work()
        cases = [
            (("nosuch",), "unknown command"),
            (("convert", "--nosuch", f"{self.tmp}/rgb.png", f"{d}/x.png"), "unknown option --nosuch"),
            (("convert", f"{self.tmp}/rgb.png"), "needs INPUT... and OUTPUT"),
            (("convert", "-q", "101", f"{self.tmp}/rgb.png", f"{d}/x.jpg"), "--quality takes a whole number"),
            (("convert", f"{self.tmp}/rgb.png", f"{d}/x.nosuchext"), "no format is known"),
            (("convert", f"{self.tmp}/rgb.png", "-"), "needs --to FORMAT"),
            (("convert", "--to", "nosuch", f"{self.tmp}/rgb.png", f"{d}/x.png"), "no format is called"),
            (("convert", "--quality"), "needs a value"),
            (("convert", "--strict=yes", f"{self.tmp}/rgb.png", f"{d}/x.png"), "takes no value"),
            (("rotate", "ninety", f"{self.tmp}/rgb.png", f"{d}/x.png"), "ANGLE takes a number"),
            (("flip", "x", f"{self.tmp}/rgb.png", f"{d}/x.png"), "h or v"),
            (("channel", "purple", f"{self.tmp}/rgb.png", f"{d}/x.png"), "red, green, blue or alpha"),
            (("composite", "--background", "nocolour", f"{self.tmp}/rgba.png", f"{d}/x.png"), "is not a colour"),
            (("convert", f"{self.tmp}/rgb.png", f"{self.tmp}/grey.png", f"{d}/out.png"), "looks like a file name"),
            (("meta", f"{self.tmp}/photo.jpg"), "needs --key"),
            (("meta", "--model", "nosuch", "-k", "Make", f"{self.tmp}/photo.jpg"), "unknown model"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2, err(r))
                self.assertIn(text, err(r))
        self.assertEqual(os.listdir(d), [])

    def test_options_anywhere_before_double_dash_and_short_forms(self):
        d = self.work()
        src = f"{self.tmp}/rgb.png"
        spellings = [
            ("-q", "90", src, f"{d}/a.jpg"),
            (src, "-q90", f"{d}/b.jpg"),
            (src, f"{d}/c.jpg", "--quality=90"),
            ("--quality", "90", "-o", d, src),
        ]
        for args in spellings:
            with self.subTest(args=args):
                r = run("convert", *args)
                self.assertEqual(r.returncode, 0, err(r))
        with open(f"{d}/a.jpg", "rb") as f:
            first = f.read()
        with open(f"{d}/b.jpg", "rb") as f:
            self.assertEqual(f.read(), first)
        with open(f"{d}/c.jpg", "rb") as f:
            self.assertEqual(f.read(), first)
        # After "--" a word starting with a dash is a file.
        shutil.copy(src, f"{d}/-odd.png")
        r = run("convert", "--", "-odd.png", "odd.bmp", cwd=d)
        self.assertEqual(r.returncode, 0, err(r))
        self.assertEqual(Image.open(f"{d}/odd.bmp").size, (64, 48))

    def test_option_registered_twice_is_refused(self):
        clash = os.environ.get("KESTRIX_CLASH")
        if not clash:
            self.skipTest("no clash probe built")
        r = subprocess.run([clash, "--version"], capture_output=True)
        self.assertEqual(r.returncode, 70)
        self.assertIn("option --quality registered twice", err(r))

    def test_a_gathering_command_gets_every_input_and_one_output(self):
        probe = os.environ.get("KESTRIX_GATHER")
        if not probe:
            self.skipTest("no gathering probe built")
        src = self.make_batch(n=3)
        d = self.work()
        r = subprocess.run([probe, "list-inputs", src, f"{self.tmp}/rgb.png", f"{d}/list.bmp"], capture_output=True)
        self.assertEqual(r.returncode, 0, err(r))
        with open(f"{d}/list.bmp") as f:
            self.assertEqual(f.read().split(), [f"{src}/img00.bmp", f"{src}/img01.bmp", f"{src}/img02.bmp", f"{self.tmp}/rgb.png"])
        # The probe writes text whatever the name says: only the planning is under test.
        r = subprocess.run([probe, "list-inputs", f"{self.tmp}/rgb.png", "bmp:-"], capture_output=True)
        self.assertEqual((r.returncode, r.stdout), (0, f"{self.tmp}/rgb.png\n".encode()))
        r = subprocess.run([probe, "list-inputs", "--no-clobber", f"{self.tmp}/rgb.png", f"{d}/list.bmp"], capture_output=True)
        self.assertIn("exists, left as it is", err(r))
        r = subprocess.run([probe, "list-inputs", f"{d}/fail.png", f"{d}/other.bmp"], capture_output=True)
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"kestrix: {d}/other.bmp: refused {d}/fail.png", err(r))
        self.assertFalse(os.path.exists(f"{d}/other.bmp"))

    # ---- saving adapts -----------------------------------------------------------------

    def test_saving_adapts_and_says_so(self):
        t = self.tmp
        # (source, extra options, output name, note expected, Pillow mode, pixel at (0,0), tolerance)
        cases = [
            ("rgba.png", [], "a.jpg", "alpha flattened over white", "RGB", (255, 127, 127), 6),
            ("rgba.png", ["--background", "#000"], "b.jpg", "alpha flattened over #000000", "RGB", (128, 0, 0), 6),
            # BMP keeps the alpha bytes (readers that ignore them see the colour unflattened).
            ("rgba.png", ["--background", "navy"], "c.bmp", None, "RGB", (255, 0, 0), 0),
            ("rgba.png", ["--background", "#00f"], "c2.jpg", "over #0000ff", "RGB", (128, 0, 127), 6),
            ("rgb48.png", [], "d.bmp", "16 bits per channel reduced to 8", "RGB", (255, 128, 0), 0),
            ("rgb48.png", [], "e.jpg", "16 bits per channel reduced to 8", "RGB", (255, 128, 0), 8),
            ("rgb565.bmp", [], "f.png", "16-bit stored as 24-bit colour", "RGB", None, 0),
            ("cmyk.jpg", ["--keep-cmyk"], "g.bmp", "CMYK converted to RGB", "RGB", "cmyk", 3),
            ("rgb.png", ["--type", "rgbf"], "h.jpg", "float samples clipped", "RGB", "rgb", 8),
            ("grey.png", [], "i.jpg", None, "L", None, 0),
            ("mono.png", [], "j.jpg", "1-bit grey stored as 8-bit grey", "L", None, 0),
        ]
        d = self.work()
        for src, opts, out, note, mode, pixel, tol in cases:
            with self.subTest(src=src, out=out):
                r = run("convert", *opts, f"{t}/{src}", f"{d}/{out}")
                self.assertEqual(r.returncode, 0, err(r))
                lines = err(r).splitlines()
                if note:
                    self.assertEqual(len(lines), 1, err(r))
                    self.assertIn(f"{t}/{src}: saved as", lines[0])
                    self.assertIn(note, lines[0])
                else:
                    self.assertEqual(lines, [])
                im = Image.open(f"{d}/{out}")
                self.assertEqual(im.mode, mode)
                if pixel == "cmyk":
                    pixel = Image.open(f"{t}/cmyk.jpg").convert("RGB").getpixel((5, 5))
                    self.assertTrue(close(im.getpixel((5, 5)), pixel, tol), (im.getpixel((5, 5)), pixel))
                elif pixel == "rgb":
                    ref = Image.open(f"{t}/rgb.png").getpixel((30, 20))
                    self.assertTrue(close(im.getpixel((30, 20)), ref, tol), (im.getpixel((30, 20)), ref))
                elif pixel is not None:
                    self.assertTrue(close(im.getpixel((0, 0)), pixel, tol), (im.getpixel((0, 0)), pixel))

    def test_quiet_silences_strict_refuses(self):
        d = self.work()
        r = run("convert", "--quiet", f"{self.tmp}/rgba.png", f"{d}/q.jpg")
        self.assertEqual((r.returncode, err(r)), (0, ""))
        r = run("convert", "--strict", f"{self.tmp}/rgba.png", f"{d}/s.jpg")
        self.assertEqual(r.returncode, 1)
        self.assertIn("--strict refuses", err(r))
        self.assertFalse(os.path.exists(f"{d}/s.jpg"))

    def test_options_that_do_nothing_for_the_format_are_warned_about(self):
        d = self.work()
        r = run("convert", "-q", "90", "--interlace", f"{self.tmp}/rgb.png", f"{d}/x.png")
        self.assertEqual(r.returncode, 0)
        self.assertIn("--quality does nothing for PNG output", err(r))
        self.assertNotIn("--interlace", err(r))
        r = run("convert", "--compression", "9", f"{self.tmp}/rgb.png", f"{d}/x.jpg")
        self.assertIn("--compression does nothing for JPEG output", err(r))

    def test_png_to_png_keeps_samples_and_gamma(self):
        d = self.work()
        rows = b"".join(b"\0" + bytes((x * 7 + y * 3) % 256 for x in range(48)) for y in range(8))
        raw_png(f"{d}/g.png", 16, 8, 2, zlib.compress(rows), chunk(b"gAMA", struct.pack(">I", 100000)))
        r = run("convert", f"{d}/g.png", f"{d}/out.png")
        self.assertEqual((r.returncode, err(r)), (0, ""))
        a, b = Image.open(f"{d}/g.png"), Image.open(f"{d}/out.png")
        self.assertEqual(list(a.getdata()), list(b.getdata()))
        self.assertAlmostEqual(b.info.get("gamma"), 1.0, places=4)

    def test_exif_rotate_writes_an_upright_orientation(self):
        if not shutil.which("exiftool"):
            self.skipTest("exiftool is not installed")
        d = self.work()
        shutil.copy(f"{self.tmp}/photo.jpg", f"{d}/o.jpg")
        subprocess.run(["exiftool", "-q", "-overwrite_original", "-Orientation#=6", f"{d}/o.jpg"], check=True)
        r = run("convert", "--exif-rotate", f"{d}/o.jpg", f"{d}/up.jpg")
        self.assertEqual(r.returncode, 0, err(r))
        o = subprocess.run(["exiftool", "-n", "-s3", "-Orientation", f"{d}/up.jpg"], capture_output=True, text=True)
        self.assertEqual(o.stdout.strip(), "1")
        self.assertEqual(Image.open(f"{d}/up.jpg").size, (48, 64))

    # ---- many files ------------------------------------------------------------------

    def make_batch(self, n=50, broken=None):
        src = self.work()
        for i in range(n):
            Image.new("RGB", (16 + i, 12), (i * 5, 100, 200)).save(f"{src}/img{i:02d}.bmp")
        if broken is not None:
            with open(f"{src}/img{broken:02d}.bmp", "r+b") as f:
                f.truncate(30)
        return src

    def test_batch_of_fifty_with_one_broken(self):
        src = self.make_batch(broken=17)
        out = f"{self.work()}/new/folder"
        r = run("convert", "--to", "png", "-j", "4", "--no-progress", src, out)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(sorted(os.listdir(out)), sorted(f"img{i:02d}.png" for i in range(50) if i != 17))
        self.assertEqual(Image.open(f"{out}/img33.png").size, (49, 12))
        e = err(r)
        self.assertIn(f"{src}/img17.bmp: ", e)
        self.assertIn("1 of 50 files failed:\n  " + f"{src}/img17.bmp\n", e)
        # One line per file outside a terminal.
        r = run("convert", "--to", "jpg", src, out)
        self.assertEqual(sum(1 for l in err(r).splitlines() if "] " in l and l.startswith("kestrix: [")), 50)

    def test_inputs_by_list_glob_and_folder_name_outputs(self):
        src = self.make_batch(n=3)
        out = self.work()
        r = run("convert", f"{src}/img00.bmp", f"{src}/img01.bmp", out + "/")
        self.assertEqual(r.returncode, 0, err(r))
        self.assertEqual(sorted(os.listdir(out)), ["img00.bmp", "img01.bmp"])
        r = run("convert", "--to", "jpg", f"{src}/img0[12].bmp", out)
        self.assertEqual(r.returncode, 0, err(r))
        self.assertIn("img02.jpg", os.listdir(out))
        r = run("convert", f"{src}/nomatch*.bmp", out)
        self.assertEqual(r.returncode, 1)
        self.assertIn("no file matches", err(r))
        # Two inputs that would write one output: the second fails, the first is kept.
        shutil.copy(f"{self.tmp}/rgb.png", f"{src}/img00.png")
        r = run("convert", "--to", "png", f"{src}/img00.bmp", f"{src}/img00.png", f"{out}/dup")
        self.assertEqual(r.returncode, 1)
        self.assertIn("also the output of", err(r))

    def test_no_clobber_leaves_existing_files(self):
        d = self.work()
        with open(f"{d}/x.png", "wb") as f:
            f.write(b"keep")
        r = run("convert", "--no-clobber", f"{self.tmp}/rgb.png", f"{d}/x.png")
        self.assertEqual(r.returncode, 0, err(r))
        self.assertIn("exists, left as it is", err(r))
        with open(f"{d}/x.png", "rb") as f:
            self.assertEqual(f.read(), b"keep")

    def test_progress_bar_on_a_terminal(self):
        src = self.make_batch(n=6)
        out = self.work()
        master, slave = pty.openpty()
        p = subprocess.run([KX, "convert", "--to", "png", src, out], stderr=slave, stdout=subprocess.DEVNULL)
        os.close(slave)
        text = b""
        try:
            while True:
                chunk_ = os.read(master, 65536)
                if not chunk_:
                    break
                text += chunk_
        except OSError:
            pass
        os.close(master)
        self.assertEqual(p.returncode, 0)
        self.assertIn(b"\r[", text)
        self.assertIn(b"6/6", text)
        # A bar, not one line per file.
        self.assertNotIn(b"kestrix: [", text)

    # ---- pipes --------------------------------------------------------------------------

    def test_pipes(self):
        with open(f"{self.tmp}/rgb.png", "rb") as f:
            png = f.read()
        r = run("convert", "-", "bmp:-", stdin=png)
        self.assertEqual(r.returncode, 0, err(r))
        self.assertEqual(r.stdout[:2], b"BM")
        r2 = run("convert", "--to", "png", "-", "-", stdin=r.stdout)
        self.assertEqual(r2.stdout[:8], b"\x89PNG\r\n\x1a\n")
        i = run("info", "--json", "-", stdin=r2.stdout)
        self.assertEqual(json.loads(i.stdout)[0]["width"], 64)
        with open(f"{self.tmp}/photo.jpg", "rb") as f:
            t = run("jpeg-transform", "rotate90", "-", "-", stdin=f.read())
        self.assertEqual(t.returncode, 0, err(t))
        self.assertEqual(t.stdout[:2], b"\xff\xd8")
        self.assertEqual(run("convert", "-", "png:-", stdin=b"").returncode, 1)

    def test_failed_writes_to_standard_output_are_failures(self):
        with open("/dev/full", "wb") as full:
            r = run("convert", f"{self.tmp}/rgb.png", "png:-", stdout=full)
            self.assertEqual(r.returncode, 1)
            self.assertIn("No space left on device", err(r))
            r = run("info", f"{self.tmp}/rgb.png", stdout=full)
            self.assertEqual(r.returncode, 1)
            self.assertIn("standard output", err(r))

    # ---- messages ------------------------------------------------------------------------

    def test_messages_name_the_file_and_the_reason(self):
        d = self.work()
        os.mkdir(f"{d}/empty")
        with open(f"{d}/zero.png", "wb"):
            pass
        with open(f"{self.tmp}/photo.jpg", "rb") as f:
            data = f.read()
        for n in (1, 2):
            with open(f"{d}/cut{n}.jpg", "wb") as f:
                f.write(data[: len(data) // 2])
        cases = [
            (("convert", f"{d}/missing.png", f"{d}/x.png"), f"{d}/missing.png: cannot open: No such file or directory"),
            (("convert", f"{self.tmp}/rgb.png", f"{d}/nodir/x.png"), "cannot write " + f"{d}/nodir/x.png: No such file or directory"),
            (("convert", f"{d}/zero.png", f"{d}/x.png"), f"{d}/zero.png: the file is empty"),
            (("info", f"{d}/empty"), f"{d}/empty: folder holds no files"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 1, err(r))
                self.assertIn(text, err(r))
        # Damaged files: the decoder's warning comes with each file's name.
        r = run("info", "--decode", f"{d}/cut1.jpg", f"{d}/cut2.jpg")
        for n in (1, 2):
            self.assertRegex(err(r), rf"kestrix: {d}/cut{n}.jpg: JPEG: ")

    # ---- info, formats, meta -------------------------------------------------------------

    def test_info_is_header_only_unless_decode(self):
        d = self.work()
        raw_png(f"{d}/claim.png", 65500, 65500, 2, zlib.compress(b"\0" * 400))
        start = time.monotonic()
        r = run("info", "--json", f"{d}/claim.png")
        self.assertLess(time.monotonic() - start, 5)
        self.assertEqual(r.returncode, 0, err(r))
        o = json.loads(r.stdout)[0]
        self.assertEqual((o["width"], o["height"], o["decoded"]), (65500, 65500, False))
        r = run("info", "--decode", f"{d}/claim.png")
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"{d}/claim.png: PNG: ", err(r))
        r = run("info", "--decode", "--json", f"{self.tmp}/rgba.png")
        o = json.loads(r.stdout)[0]
        self.assertEqual((o["colour_type"], o["transparent"], o["decoded"]), ("RGBALPHA", True, True))

    def test_max_pixels_limits_decoding(self):
        r = run("convert", "--max-pixels", "1000", f"{self.tmp}/rgb.png", f"{self.work()}/x.bmp")
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"{self.tmp}/rgb.png: 64 x 48 pixels are more than --max-pixels 1000", err(r))
        self.assertEqual(run("info", "--max-pixels", "1000", f"{self.tmp}/rgb.png").returncode, 0)
        self.assertEqual(run("convert", "--max-pixels", "3072", f"{self.tmp}/rgb.png", f"{self.work()}/x.bmp").returncode, 0)

    def test_info_json_with_metadata_and_latin1_text(self):
        d = self.work()
        meta = PngImagePlugin.PngInfo()
        meta.add_text("Comment", "caf\xe9 \xb0C")
        Image.new("L", (4, 4)).save(f"{d}/t.png", pnginfo=meta)
        text = run("info", f"{d}/t.png").stdout.decode("utf-8")
        self.assertIn("Comment: caf\u00e9 \u00b0C", text)
        r = run("info", "--meta", "--json", f"{d}/t.png", f"{d}/missing.png")
        self.assertEqual(r.returncode, 1)
        a = json.loads(r.stdout)
        self.assertEqual(a[0]["text"], {"Comment": "caf\u00e9 \u00b0C"})
        self.assertIn({"model": "comments", "key": "Comment", "value": "caf\u00e9 \u00b0C"}, a[0]["metadata"])
        self.assertEqual(a[1]["file"], f"{d}/missing.png")
        self.assertIn("No such file", a[1]["error"])

    def test_formats_lists_whole_extension_lists(self):
        table = run("formats").stdout.decode()
        self.assertNotIn("...", table)
        fmts = json.loads(run("formats", "--json").stdout)
        self.assertEqual(len(fmts), 35)
        jpeg = next(f for f in fmts if f["name"] == "JPEG")
        self.assertIn("jpg", jpeg["extensions"])
        for f in fmts:
            self.assertIn(",".join(f["extensions"]), table)

    def test_meta_many_files_xmp_and_json(self):
        if not shutil.which("exiftool"):
            self.skipTest("exiftool is not installed")
        d = self.work()
        subprocess.run(["exiftool", "-q", "-Make=Canon", "-Model=Canon EOS 5D", "-XMP:Title=A title",
                        "-XMP:Rating=3", "-o", f"{d}/tagged.jpg", f"{self.tmp}/photo.jpg"], check=True)
        shutil.copy(f"{self.tmp}/photo.jpg", f"{d}/plain.jpg")
        self.assertEqual(run("meta", "-k", "Model", f"{d}/tagged.jpg").stdout, b"Canon EOS 5D\n")
        self.assertEqual(run("meta", "--model", "xmp", "--key", "dc:title", f"{d}/tagged.jpg").stdout, b"A title\n")
        r = run("meta", "-k", "xmp:Rating", "-k", "Make", f"{d}/tagged.jpg", f"{d}/plain.jpg")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.decode(), f"{d}/tagged.jpg\txmp:Rating\t3\n{d}/tagged.jpg\tMake\tCanon\n")
        self.assertIn(f"{d}/plain.jpg: no tag 'xmp:Rating', 'Make'", err(r))
        a = json.loads(run("meta", "--json", "-k", "Make", d).stdout)
        self.assertEqual(a[1], {"file": f"{d}/tagged.jpg", "tags": {"Make": "Canon"}})
        # The --meta listing keeps its columns and drops trailing blanks.
        listing = run("info", "--meta", f"{d}/tagged.jpg").stdout.decode()
        self.assertRegex(listing, r"\n    exif-main +Make +Canon\n")
        self.assertRegex(listing, r"\n    xmp +dc:title +A title\n")
        self.assertFalse([l for l in listing.splitlines() if l.endswith(" ")])

    def test_real_files_every_message_names_its_file(self):
        if not CORPUS or not os.path.isdir(CORPUS):
            self.skipTest("no corpus folder")
        for fmt in ("BMP", "PNG", "JPEG"):
            folder = os.path.join(CORPUS, fmt)
            if not os.path.isdir(folder):
                continue
            files = sorted(f for f in os.listdir(folder) if not f.startswith(".") and os.path.isfile(os.path.join(folder, f)))
            with self.subTest(fmt=fmt):
                r = run("info", "--decode", "--json", "-j", "4", folder)
                self.assertIn(r.returncode, (0, 1), err(r))
                a = json.loads(r.stdout)
                self.assertEqual([os.path.basename(o["file"]) for o in a], files)
                listing = False
                for line in err(r).splitlines():
                    if " files failed:" in line:
                        listing = True
                        continue
                    if listing:
                        self.assertTrue(line.startswith("  " + folder + "/"), line)
                    else:
                        self.assertTrue(line.startswith("kestrix: " + folder + "/"), line)
                out = self.work()
                r = run("convert", "--quiet", "--to", "png", "-j", "4", folder, out)
                self.assertIn(r.returncode, (0, 1), err(r))
                # Every input either has its output or is in the closing list.
                m = re.search(r"(\d+) of (\d+) files failed", err(r))
                failed = int(m.group(1)) if m else 0
                self.assertEqual(len(os.listdir(out)) + failed, len(files), err(r))

    # ---- the ported commands ----------------------------------------------------------------

    def test_geometry_commands_take_operation_arguments_first(self):
        d = self.work()
        src = f"{self.tmp}/rgb.png"
        for args, size in [(("crop", "10", "5", "30", "25"), (20, 20)), (("rotate", "-90"), (48, 64)),
                           (("flip", "v"), (64, 48)), (("channel", "red"), (64, 48))]:
            with self.subTest(args=args):
                r = run(*args, src, f"{self.tmp}/photo.jpg", d)
                self.assertEqual(r.returncode, 0, err(r))
                self.assertEqual(Image.open(f"{d}/rgb.png").size, size)
                self.assertEqual(Image.open(f"{d}/photo.jpg").size, size)
        for corners in (("30", "5", "10", "25"), ("10", "5", "10", "25")):
            r = run("crop", *corners, src, f"{d}/bad.png")
            self.assertEqual(r.returncode, 2)
            self.assertIn("empty or reversed", err(r))
        r = run("crop", "0", "0", "65", "10", src, f"{d}/bad.png")
        self.assertEqual(r.returncode, 1)
        self.assertIn("not inside the 64x48 image", err(r))
        self.assertFalse(os.path.exists(f"{d}/bad.png"))

    def test_lossless_jpeg_commands(self):
        d = self.work()
        src = f"{self.tmp}/photo.jpg"
        for args in (("jpeg-transform", "--perfect", "rotate90"), ("jpeg-transform", "rotate90", "--perfect")):
            r = run(*args, src, f"{d}/r.jpg")
            self.assertEqual(r.returncode, 0, err(r))
            self.assertEqual(Image.open(f"{d}/r.jpg").size, (48, 64))
        r = run("jpeg-crop", "0", "0", "32", "16", src, f"{d}/c.jpg")
        self.assertEqual(r.returncode, 0, err(r))
        self.assertEqual(Image.open(f"{d}/c.jpg").size, (32, 16))
        for args in (("jpeg-transform", "rotate90", src, f"{d}/x.png"), ("jpeg-crop", "0", "0", "32", "16", src, f"{d}/x.bmp"),
                     ("jpeg-crop", "32", "0", "0", "16", src, f"{d}/x.jpg"), ("jpeg-transform", "spin", src, f"{d}/x.jpg")):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2, err(r))
        self.assertEqual(sorted(os.listdir(d)), ["c.jpg", "r.jpg"])
        r = run("jpeg-transform", "flip-h", f"{self.tmp}/rgb.png", f"{d}/x.jpg")
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"{self.tmp}/rgb.png: a PNG file, not JPEG", err(r))
        self.assertEqual(len(err(r).splitlines()), 1, err(r))

    def test_demo_refuses_a_file_path(self):
        r = run("demo", f"{self.tmp}/rgb.png")
        self.assertEqual(r.returncode, 2)
        self.assertIn("is not a folder", err(r))
        self.assertEqual(r.stdout, b"")


if __name__ == "__main__":
    unittest.main(verbosity=1)
