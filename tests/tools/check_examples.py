#!/usr/bin/python3
"""The README's C and C++ examples: the files are in the README word for word,
and the programs built from them handle their arguments and report failures."""
import os
import subprocess
import sys
import tempfile
import unittest

README, GREYSCALE, TURN = sys.argv[1:4]
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(README)), "examples")

try:
    from PIL import Image
except ImportError:  # pragma: no cover
    Image = None


class ReadmeExamples(unittest.TestCase):
    def test_readme_holds_the_files_verbatim(self):
        with open(README, encoding="utf-8") as f:
            readme = f.read()
        for name, fence in (("greyscale.c", "```c\n"), ("turn.cpp", "```cpp\n")):
            with open(os.path.join(EXAMPLES, name), encoding="utf-8") as f:
                self.assertIn(fence + f.read() + "```\n", readme, name + " differs from the README")

    def test_arguments_and_failures(self):
        d = tempfile.mkdtemp()
        for prog in (GREYSCALE, TURN):
            with self.subTest(prog=prog):
                r = subprocess.run([prog], capture_output=True, text=True)
                self.assertEqual(r.returncode, 2)
                self.assertIn("usage:", r.stderr)
                r = subprocess.run([prog, f"{d}/missing.jpg", f"{d}/out.png"], capture_output=True, text=True)
                self.assertEqual(r.returncode, 1)
                self.assertIn(f"{d}/missing.jpg", r.stderr)
                self.assertFalse(os.path.exists(f"{d}/out.png"))

    @unittest.skipIf(Image is None, "Pillow is not installed")
    def test_real_files(self):
        d = tempfile.mkdtemp()
        Image.new("RGB", (40, 24), (200, 30, 60)).save(f"{d}/in.jpg")
        r = subprocess.run([GREYSCALE, f"{d}/in.jpg", f"{d}/grey.png"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        with Image.open(f"{d}/grey.png") as im:
            self.assertEqual((im.mode, im.size), ("L", (40, 24)))
        r = subprocess.run([TURN, f"{d}/in.jpg", f"{d}/turned.png"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        with Image.open(f"{d}/turned.png") as im:
            self.assertEqual(im.size, (24, 40))
        r = subprocess.run([TURN, f"{d}/grey.png", f"{d}/x.png"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot be loaded as JPEG", r.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
