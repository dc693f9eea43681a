/* Holds a DLL loaded, as a program that uses it does (a Python producer
 * holds the module's copy of the producer library), for the package tests
 * under Wine:
 *
 *   hold_library DLL
 *
 * Prints "loaded" once the library is in, then waits until it is killed.
 * Exit status 1 when the library can't be loaded. */
#include <windows.h>

#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: hold_library DLL\n");
    return 2;
  }
  if (LoadLibraryA(argv[1]) == NULL) {
    fprintf(stderr, "cannot load %s [err: %lu]\n", argv[1], GetLastError());
    return 1;
  }
  printf("loaded\n");
  fflush(stdout);
  Sleep(INFINITE);
  return 0;
}
