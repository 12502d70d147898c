// Preloaded into lamello by one test: libpng's row decoder recurses until
// the thread's stack runs out, as a codec does on a hostile file.
#include <stddef.h>

static int descend(int depth) {
  volatile char frame[1024];
  frame[0] = (char)depth;
  return descend(depth + 1) + frame[0];
}

void png_read_image(void* png, unsigned char** rows) {
  (void)png;
  (void)rows;
  descend(0);
}
