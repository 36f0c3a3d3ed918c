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
    from PIL import Image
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


if __name__ == "__main__":
    unittest.main()
