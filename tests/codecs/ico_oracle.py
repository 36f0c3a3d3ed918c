# Pillow's reading of an icon for the codec tests: one line per directory
# entry, "entry OFFSET WIDTH HEIGHT", its pixels as RGBA in OUT/OFFSET.rgba.
import sys
from PIL import Image

im = Image.open(sys.argv[1])
for i, e in enumerate(im.ico.entry):
    try:
        frame = im.ico.frame(i).convert("RGBA")
    except Exception:
        continue
    print("entry", e["offset"], frame.size[0], frame.size[1])
    open("%s/%d.rgba" % (sys.argv[2], e["offset"]), "wb").write(frame.tobytes())
