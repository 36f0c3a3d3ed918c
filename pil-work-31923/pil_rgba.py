import sys
from PIL import Image
im = Image.open(sys.argv[1]); im.load()
alpha = im.mode in ('RGBA', 'LA', 'PA') or 'transparency' in im.info
key = im.info.get('transparency')
depth = open(sys.argv[1], 'rb').read(25)[24]
if im.mode in ('1', 'L', 'I', 'I;16') and isinstance(key, int):
    # a grey key is a raw sample; PIL's convert ignores it
    scale = 1 if depth >= 8 or im.mode != 'L' else 255 // ((1 << depth) - 1)
    key = key * 255 if im.mode == '1' else key * scale
else:
    key = None
if im.mode.startswith('I;16') or im.mode == 'I':
    data = bytearray()
    for v in im.getdata(): g = (v >> 8) & 255; data += bytes((g, g, g, 0 if v == key else 255))
elif key is not None:
    data = bytearray()
    for v in im.convert('L').getdata(): data += bytes((v, v, v, 0 if v == key else 255))
else:
    data = im.convert('RGBA').tobytes()
open(sys.argv[2], 'wb').write(b'%d %d %d\n' % (im.size[0], im.size[1], alpha) + bytes(data))
