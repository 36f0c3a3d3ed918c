#!/usr/bin/python3
"""tonemap, adjust, histogram and canvas run as a user runs them; Pillow makes
the fixtures and is the reference for inversion, counts and borders."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

KX = os.path.abspath(os.environ.get("KESTRIX", "kestrix"))

try:
    from PIL import Image, ImageOps
except ImportError:  # pragma: no cover
    Image = None


def run(*args):
    return subprocess.run([KX, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)


@unittest.skipIf(Image is None, "Pillow is not installed")
class ToneAndColourCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = tempfile.mkdtemp(prefix="kx-tone-")
        grad = Image.linear_gradient("L").resize((96, 64))
        cls.rgb = Image.merge("RGB", (grad, grad.transpose(Image.Transpose.FLIP_LEFT_RIGHT), grad.rotate(90)))
        cls.rgb.save(f"{cls.d}/rgb.png")
        Image.new("RGB", (8, 8), (1, 2, 3)).save(f"{cls.d}/small.png")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.d, ignore_errors=True)

    def test_tonemap_each_operator_and_usage_errors(self):
        for op in ("drago", "reinhard", "fattal"):
            r = run("tonemap", op, f"{self.d}/rgb.png", f"{self.d}/tm-{op}.png")
            self.assertEqual(r.returncode, 0, r.stderr)
            with Image.open(f"{self.d}/tm-{op}.png") as im:
                self.assertEqual((im.mode, im.size), ("RGB", (96, 64)))
        self.assertEqual(run("tonemap", "mantiuk", f"{self.d}/rgb.png", f"{self.d}/x.png").returncode, 2)
        r = run("tonemap", "fattal", "--gamma", "2", f"{self.d}/rgb.png", f"{self.d}/y.png")
        self.assertIn("--gamma does nothing for fattal", r.stderr.decode())
        r = run("tonemap", "fattal", f"{self.d}/small.png", f"{self.d}/z.png")
        self.assertEqual(r.returncode, 1)
        self.assertIn("small.png", r.stderr.decode())

    def test_adjust_invert_matches_pillow_and_needs_an_adjustment(self):
        r = run("adjust", "--invert", f"{self.d}/rgb.png", f"{self.d}/inv.png")
        self.assertEqual(r.returncode, 0, r.stderr)
        with Image.open(f"{self.d}/inv.png") as im:
            self.assertEqual(list(im.convert("RGB").getdata()), list(ImageOps.invert(self.rgb).getdata()))
        self.assertEqual(run("adjust", f"{self.d}/rgb.png", f"{self.d}/same.png").returncode, 2)
        self.assertEqual(run("adjust", "--gamma", "0", f"{self.d}/rgb.png", f"{self.d}/g.png").returncode, 2)

    def test_histogram_counts_match_pillow_and_chart_is_written(self):
        r = run("histogram", "--json", "--channel", "green", "--png", f"{self.d}/chart.png", f"{self.d}/rgb.png")
        self.assertEqual(r.returncode, 0, r.stderr)
        report = json.loads(r.stdout)
        self.assertEqual(report[0]["channels"]["green"]["counts"], self.rgb.histogram()[256:512])
        with Image.open(f"{self.d}/chart.png") as im:
            self.assertEqual(im.format, "PNG")
        self.assertEqual(run("histogram", "--channel", "alpha", f"{self.d}/rgb.png").returncode, 2)

    def test_canvas_borders_match_pillow_and_refuse_removing_everything(self):
        r = run("canvas", "3", "4", "5", "6", "--color", "#ff8000", f"{self.d}/rgb.png", f"{self.d}/framed.png")
        self.assertEqual(r.returncode, 0, r.stderr)
        expected = Image.new("RGB", (96 + 8, 64 + 10), (255, 128, 0))
        expected.paste(self.rgb, (3, 4))
        with Image.open(f"{self.d}/framed.png") as im:
            self.assertEqual(list(im.convert("RGB").getdata()), list(expected.getdata()))
        r = run("canvas", "-2", "-2", "-2", "-2", f"{self.d}/rgb.png", f"{self.d}/cut.png")
        self.assertEqual(r.returncode, 0, r.stderr)
        with Image.open(f"{self.d}/cut.png") as im:
            self.assertEqual(list(im.convert("RGB").getdata()), list(self.rgb.crop((2, 2, 94, 62)).getdata()))
        self.assertEqual(run("canvas", "-60", "0", "-50", "0", f"{self.d}/rgb.png", f"{self.d}/gone.png").returncode, 1)


if __name__ == "__main__":
    unittest.main()
