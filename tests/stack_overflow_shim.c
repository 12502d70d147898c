// Preloaded into lamello by three tests: libpng's row decoder recurses until
// the thread's stack runs out, as a codec does on a hostile file, or, with
// LAMELLO_TEST_ABORT set, aborts, as libpng itself does on some broken files;
// with LAMELLO_TEST_FAULT set, fsync faults, as a library outside the slices'
// reading may.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <stdlib.h>

static int descend(int depth) {
  volatile char frame[1024];
  frame[0] = (char)depth;
  return descend(depth + 1) + frame[0];
}

void png_read_image(void* png, unsigned char** rows) {
  (void)png;
  (void)rows;
  if (getenv("LAMELLO_TEST_ABORT") != NULL) {
    abort();
  }
  descend(0);
}

int fsync(int fd) {
  if (getenv("LAMELLO_TEST_FAULT") != NULL) {
    *(volatile int*)16 = 0;
  }
  return ((int (*)(int))dlsym(RTLD_NEXT, "fsync"))(fd);
}
