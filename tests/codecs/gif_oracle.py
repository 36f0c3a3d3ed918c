# Pillow's reading of a GIF for the codec tests: one line per frame,
# "frame INDEX DURATION DISPOSAL TRANSPARENCY X0 Y0 X1 Y1", a first line
# "gif FRAMES LOOP", and frame 0 inside its rectangle as RGB bytes in OUT.
import sys
from PIL import Image

im = Image.open(sys.argv[1])
loop = im.info.get("loop", -1)
print("gif", im.n_frames, loop)
for k in range(im.n_frames):
    im.seek(k)
    x0, y0, x1, y1 = im.tile[0][1] if im.tile else (0, 0, 0, 0)
    t = im.info.get("transparency", -1)
    print("frame", k, im.info.get("duration", -1), getattr(im, "disposal_method", 0),
          t if isinstance(t, int) else -1, x0, y0, x1, y1)
    if k == 0:
        im.load()
        open(sys.argv[2], "wb").write(im.convert("RGB").crop((x0, y0, x1, y1)).tobytes())
