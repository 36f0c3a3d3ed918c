// turn: turns a JPEG upright by its Exif orientation and then by ANGLE degrees,
// writes it as PNG through a memory stream and reads the result back.
// Build: c++ -std=c++17 turn.cpp $(pkg-config --cflags --libs kestrix) -o turn
#include <Kestrix.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

struct Unload {
  void operator()(KXBITMAP *d) const { Kestrix_Unload(d); }
};
struct Close {
  void operator()(KXMEMORY *m) const { Kestrix_CloseMemory(m); }
};
using Bitmap = std::unique_ptr<KXBITMAP, Unload>;
using Memory = std::unique_ptr<KXMEMORY, Close>;

static int fail(const char *what, const char *file) {
  std::fprintf(stderr, "turn: %s: %s\n", file, what);
  return 1;
}

int main(int argc, char **argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s INPUT.jpg OUTPUT.png [ANGLE]\n", argv[0]);
    return 2;
  }
  const double angle = argc == 4 ? std::atof(argv[3]) : 90;
  Kestrix_SetOutputMessage([](KESTRIX_FORMAT, const char *message) {
    std::fprintf(stderr, "turn: %s\n", message);
  });
  Bitmap photo(Kestrix_Load(KXF_JPEG, argv[1], JPEG_LOAD_EXIF_ROTATE));
  if (!photo) return fail("cannot be loaded as JPEG", argv[1]);
  Bitmap turned(Kestrix_Rotate(photo.get(), angle, nullptr));
  if (!turned) return fail("cannot be turned", argv[1]);
  Memory mem(Kestrix_OpenMemory(nullptr, 0));  // growable, writable
  if (!mem || !Kestrix_SaveToMemory(KXF_PNG, turned.get(), mem.get(), 0))
    return fail("cannot be encoded as PNG", argv[2]);
  BYTE *bytes = nullptr;
  DWORD size = 0;
  Kestrix_AcquireMemory(mem.get(), &bytes, &size);
  std::FILE *out = std::fopen(argv[2], "wb");
  if (!out) return fail("cannot be created", argv[2]);
  const bool written = std::fwrite(bytes, 1, size, out) == size;
  if (std::fclose(out) != 0 || !written) return fail("cannot be written", argv[2]);
  Kestrix_SeekMemory(mem.get(), 0, SEEK_SET);
  Bitmap back(Kestrix_LoadFromMemory(KXF_PNG, mem.get(), 0));
  if (!back) return fail("does not read back", argv[2]);
  std::printf("%s: %u x %u PNG of %u bytes\n", argv[2], Kestrix_GetWidth(back.get()),
              Kestrix_GetHeight(back.get()), static_cast<unsigned>(size));
  return 0;
}
