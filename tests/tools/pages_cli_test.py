#!/usr/bin/python3
"""pages, extract, append and delete-page run as a user runs them; Pillow makes
the frames and reads the animations back."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

KX = os.path.abspath(os.environ.get("KESTRIX", "kestrix"))

try:
    from PIL import Image, ImageDraw
except ImportError:  # pragma: no cover
    Image = None


def run(*args):
    return subprocess.run([KX, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)


@unittest.skipIf(Image is None, "Pillow is not installed")
class PageCommands(unittest.TestCase):
    def setUp(self):
        self.d = tempfile.mkdtemp(prefix="kx-pages-")
        for i, colour in enumerate([(255, 0, 0), (0, 255, 0), (0, 0, 255)]):
            Image.new("RGB", (20 + i, 10), colour).save(f"{self.d}/f{i}.png")

    def tearDown(self):
        shutil.rmtree(self.d, ignore_errors=True)

    def test_append_builds_an_animation_pillow_reads(self):
        gif = f"{self.d}/anim.gif"
        r = run("append", "--delay", "120", f"{self.d}/f0.png", f"{self.d}/f1.png", f"{self.d}/f2.png", gif)
        self.assertEqual(r.returncode, 0, r.stderr)
        with Image.open(gif) as im:
            self.assertEqual(im.n_frames, 3)
            for k in range(3):
                im.seek(k)
                self.assertEqual(im.info["duration"], 120)
        listing = json.loads(run("pages", "--json", gif).stdout)
        self.assertEqual([p["width"] for p in listing["pages"]], [20, 21, 22])
        self.assertEqual(sorted(os.listdir(self.d)), ["anim.gif", "f0.png", "f1.png", "f2.png"])

    def test_delete_and_extract_pages(self):
        gif = f"{self.d}/anim.gif"
        self.assertEqual(run("append", f"{self.d}/f0.png", f"{self.d}/f1.png", f"{self.d}/f2.png", gif).returncode, 0)
        self.assertEqual(run("delete-page", "1", gif).returncode, 0)
        r = run("extract", "1", gif, f"{self.d}/out.png")
        self.assertEqual(r.returncode, 0, r.stderr)
        with Image.open(f"{self.d}/out.png") as im:
            self.assertEqual(im.size, (22, 10))
            self.assertEqual(im.convert("RGB").getpixel((3, 3)), (0, 0, 255))
        r = run("extract", "--composite", "all", gif, f"{self.d}/frame-%02d.png")
        self.assertEqual(r.returncode, 0, r.stderr)
        for k in range(2):  # composed frames are of the logical screen, the first frame's size
            with Image.open(f"{self.d}/frame-{k:02d}.png") as im:
                self.assertEqual(im.size, (20, 10))
        self.assertEqual(run("extract", "all", gif, f"{self.d}/plain.png").returncode, 2)
        info = run("info", gif).stdout.decode()
        self.assertIn("pages:        2", info)
        self.assertIn("frame times:", info)

    def test_refusals_leave_the_document(self):
        gif = f"{self.d}/one.gif"
        self.assertEqual(run("append", f"{self.d}/f0.png", gif).returncode, 0)
        with open(gif, "rb") as f:
            before = f.read()
        r = run("delete-page", "0", gif)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("last page", r.stderr.decode())
        self.assertNotEqual(run("extract", "5", gif, f"{self.d}/x.png").returncode, 0)
        self.assertEqual(run("extract", "x", gif, f"{self.d}/x.png").returncode, 2)
        with open(gif, "rb") as f:
            self.assertEqual(f.read(), before)


def partial_frame_animation(path):
    """Three frames where the later two cover only a small square, so a raw
    frame and a composed one differ in size and content."""
    base = Image.new("RGB", (16, 12), (255, 0, 0))
    second = base.copy()
    ImageDraw.Draw(second).rectangle([5, 3, 8, 6], fill=(0, 0, 255))
    third = second.copy()
    ImageDraw.Draw(third).rectangle([2, 6, 4, 9], fill=(0, 255, 0))
    base.save(path, save_all=True, append_images=[second, third], duration=[30, 40, 50], loop=0)


@unittest.skipIf(Image is None, "Pillow is not installed")
class ConvertPages(unittest.TestCase):
    def setUp(self):
        self.d = tempfile.mkdtemp(prefix="kx-convert-pages-")
        self.frames = []
        for i, colour in enumerate([(255, 0, 0), (0, 255, 0), (0, 0, 255)]):
            self.frames.append(f"{self.d}/f{i}.png")
            Image.new("RGB", (20 + i, 10), colour).save(self.frames[-1])

    def tearDown(self):
        shutil.rmtree(self.d, ignore_errors=True)

    def test_several_inputs_build_one_document(self):
        gif = f"{self.d}/anim.gif"
        for _ in range(2):  # a second run replaces the animation, it does not add to it
            r = run("convert", *self.frames, gif, "--delay", "10")
            self.assertEqual(r.returncode, 0, r.stderr)
        with Image.open(gif) as im:
            self.assertEqual(im.size, (22, 10))  # the screen holds the widest frame
            self.assertEqual(im.n_frames, 3)
            for k in range(3):
                im.seek(k)
                self.assertEqual(im.info["duration"], 10)
                self.assertEqual(im.convert("RGB").getpixel((k, 5)),
                                 [(255, 0, 0), (0, 255, 0), (0, 0, 255)][k])
        listing = json.loads(run("pages", "--json", gif).stdout)
        self.assertEqual([p["width"] for p in listing["pages"]], [20, 21, 22])
        # Every frame of an animation given as an input is a page; its own timing stays.
        joined = f"{self.d}/joined.gif"
        self.assertEqual(run("convert", gif, self.frames[0], joined).returncode, 0)
        with Image.open(joined) as im:
            self.assertEqual(im.n_frames, 4)
            im.seek(2)
            self.assertEqual(im.info["duration"], 10)
        tif = f"{self.d}/doc.tif"
        self.assertEqual(run("convert", *self.frames[:2], tif).returncode, 0)
        with Image.open(tif) as im:
            self.assertEqual(im.n_frames, 2)
        # A format without pages still wants a folder for several inputs.
        self.assertEqual(run("convert", *self.frames, f"{self.d}/out.png").returncode, 2)
        self.assertFalse(os.path.exists(f"{self.d}/out.png"))

    def test_pattern_writes_every_frame(self):
        gif = f"{self.d}/gen.gif"
        partial_frame_animation(gif)
        r = run("convert", gif, f"{self.d}/raw-%03d.png")
        self.assertEqual(r.returncode, 0, r.stderr)
        sizes = []
        for k in range(3):
            with Image.open(f"{self.d}/raw-{k:03d}.png") as im:
                sizes.append(im.size)
        self.assertEqual(sizes, [(16, 12), (4, 4), (3, 4)])
        self.assertFalse(os.path.exists(f"{self.d}/raw-003.png"))

    @unittest.skipIf(shutil.which("convert") is None, "ImageMagick is not installed")
    def test_composite_frames_match_coalesce(self):
        gif = f"{self.d}/gen.gif"
        partial_frame_animation(gif)
        r = run("convert", "--composite", gif, f"{self.d}/c-%d.png")
        self.assertEqual(r.returncode, 0, r.stderr)
        subprocess.run(["convert", gif, "-coalesce", f"{self.d}/im-%d.png"], check=True)
        for k in range(3):
            with Image.open(f"{self.d}/c-{k}.png") as ours, Image.open(f"{self.d}/im-{k}.png") as theirs:
                self.assertEqual(ours.size, (16, 12))
                self.assertEqual(list(ours.convert("RGB").getdata()), list(theirs.convert("RGB").getdata()), k)

    def test_patterns_and_their_refusals(self):
        r = run("convert", self.frames[0], f"{self.d}/one-%02d-100%%.png")
        self.assertEqual(r.returncode, 0, r.stderr)
        with Image.open(f"{self.d}/one-00-100%.png") as im:
            self.assertEqual(im.size, (20, 10))
        gif = f"{self.d}/gen.gif"
        partial_frame_animation(gif)
        before = sorted(os.listdir(self.d))
        for bad in ["x-%s.png", "x-%d-%d.png", "x-%.png", "x-%x.png", "x-%0100d.png"]:
            r = run("convert", gif, f"{self.d}/{bad}")
            self.assertEqual(r.returncode, 2, (bad, r.stderr))
            self.assertIn("pattern", r.stderr.decode())
        self.assertEqual(run("convert", gif, self.frames[0], f"{self.d}/x-%d.png").returncode, 2)
        self.assertEqual(run("extract", "all", gif, f"{self.d}/x-%d%%s%d.png").returncode, 2)
        self.assertEqual(sorted(os.listdir(self.d)), before)


if __name__ == "__main__":
    unittest.main()
