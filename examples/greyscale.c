/* greyscale: reads any image Kestrix can read and writes it as 8-bit grey PNG.
   Build: cc greyscale.c $(pkg-config --cflags --libs kestrix) -o greyscale */
#include <Kestrix.h>
#include <stdio.h>

static void report(KESTRIX_FORMAT fif, const char *message) {
  fprintf(stderr, "greyscale: %s%s%s\n", fif >= 0 ? Kestrix_GetFormatFromKXF(fif) : "",
          fif >= 0 ? ": " : "", message);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s INPUT OUTPUT.png\n", argv[0]);
    return 2;
  }
  Kestrix_SetOutputMessage(report); /* the library starts itself */
  KESTRIX_FORMAT fif = Kestrix_GetFileType(argv[1], 0);
  if (fif == KXF_UNKNOWN) fif = Kestrix_GetKXFFromFilename(argv[1]);
  if (fif == KXF_UNKNOWN || !Kestrix_KXFSupportsReading(fif)) {
    fprintf(stderr, "greyscale: %s: not a file this library can read\n", argv[1]);
    return 1;
  }
  KXBITMAP *dib = Kestrix_Load(fif, argv[1], 0);
  if (!dib) {
    fprintf(stderr, "greyscale: %s: cannot be loaded\n", argv[1]);
    return 1;
  }
  printf("%s: %u x %u, %u bits\n", argv[1], Kestrix_GetWidth(dib), Kestrix_GetHeight(dib),
         Kestrix_GetBPP(dib));
  KXBITMAP *grey = Kestrix_ConvertToGreyscale(dib);
  BOOL ok = grey && Kestrix_Save(KXF_PNG, grey, argv[2], 0);
  if (!ok) fprintf(stderr, "greyscale: %s: cannot be written\n", argv[2]);
  Kestrix_Unload(grey);
  Kestrix_Unload(dib);
  return ok ? 0 : 1;
}
