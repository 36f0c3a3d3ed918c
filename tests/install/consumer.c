/*
 * Plain C program that exits with 1 on a wrong version and 2 on a wrong format count.
 */
#include <Kestrix.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  if (strcmp(Kestrix_GetVersion(), "3.15.3") != 0) return 1;
  if (Kestrix_GetKXFCount() != 35) return 2;
  printf("installed Kestrix %s with %d formats\n", Kestrix_GetVersion(), Kestrix_GetKXFCount());
  return 0;
}
