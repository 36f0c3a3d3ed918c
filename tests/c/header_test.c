/* The public header is plain C99 and the library starts itself. */
#include "Kestrix.h"

#include <stdio.h>
#include <string.h>

/* Each failed check returns its own exit code, 1 to 6, so the status identifies it. */
int main(void) {
  KXBITMAP *dib;
  RGBQUAD c;
  if (sizeof(BITMAPINFOHEADER) != 40 || sizeof(RGBQUAD) != 4) return 1;
  if (strcmp(Kestrix_GetVersion(), "3.15.3") != 0) return 2;
  if (Kestrix_GetKXFCount() != 35) return 3;
  dib = Kestrix_Allocate(4, 3, 24, 0, 0, 0);
  if (!dib) return 4;
  c.rgbRed = 10; c.rgbGreen = 20; c.rgbBlue = 30; c.rgbReserved = 0;
  /* Column 3, row 2 is the last pixel of a 4 x 3 bitmap. */
  if (!Kestrix_SetPixelColor(dib, 3, 2, &c)) return 5;
  /* Cleared so that a 20 can't be left over from the write. */
  memset(&c, 0, sizeof(c));
  if (!Kestrix_GetPixelColor(dib, 3, 2, &c) || c.rgbGreen != 20) return 6;
  Kestrix_Unload(dib);
  printf("ok\n");
  return 0;
}
