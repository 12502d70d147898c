// Preloaded into lamello by the changing-slice tests: changes one slice file
// at one of its opens. LAMELLO_TEST_SLICE is the slice's path as lamello is
// given it; LAMELLO_TEST_CHANGE is "<n>:<action>": just before the n-th open
// of that path, "replace" renames LAMELLO_TEST_REPLACEMENT over it, "cut"
// cuts it to half its size and "grow" appends 64 bytes to it; "fail" fails
// that open and every later one with EIO, in this process alone. With
// LAMELLO_TEST_TRIGGER, the opens counted are those of that path instead.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int opens = 0;

// Whether the open is to fail. With LAMELLO_TEST_OPEN_DELAY_MS set, every
// open of a path ending in ".png" first waits that long, for a run that must
// last, however fast the machine.
static int change(const char* path) {
  const char* delay = getenv("LAMELLO_TEST_OPEN_DELAY_MS");
  const size_t length = path != NULL ? strlen(path) : 0;
  if (delay != NULL && length > 4 && strcmp(path + length - 4, ".png") == 0) {
    usleep((useconds_t)atoi(delay) * 1000);
  }
  const char* slice = getenv("LAMELLO_TEST_SLICE");
  const char* plan = getenv("LAMELLO_TEST_CHANGE");
  int n = 0;
  char action[8] = "";
  const char* trigger = getenv("LAMELLO_TEST_TRIGGER");
  if (path == NULL || slice == NULL || plan == NULL ||
      strcmp(path, trigger != NULL ? trigger : slice) != 0 ||
      sscanf(plan, "%d:%7[a-z]", &n, action) != 2) {
    return 0;
  }
  const int open = __atomic_add_fetch(&opens, 1, __ATOMIC_SEQ_CST);
  if (strcmp(action, "fail") == 0 && open >= n) {
    errno = EIO;
    return 1;
  }
  if (open != n) {
    return 0;
  }
  struct stat status;
  if (strcmp(action, "replace") == 0) {
    rename(getenv("LAMELLO_TEST_REPLACEMENT"), slice);
  } else if (strcmp(action, "cut") == 0 && stat(slice, &status) == 0) {
    truncate(slice, status.st_size / 2);
  } else if (strcmp(action, "grow") == 0) {
    static int (*real_open)(const char*, int, ...) = NULL;
    if (real_open == NULL) {
      real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    }
    const int fd = real_open(slice, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      char tail[64] = {0};
      if (write(fd, tail, sizeof tail) < 0) {
        perror("slice_change_shim");
      }
      close(fd);
    }
  }
  return 0;
}

// The mode of an open that creates, from its variable arguments.
#define TAKE_MODE(flags)                                                                           \
  va_list arguments;                                                                               \
  va_start(arguments, flags);                                                                      \
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;             \
  va_end(arguments);

#define OPEN_LIKE(name)                                                                            \
  int name(const char* path, int flags, ...) {                                                     \
    static int (*real)(const char*, int, ...) = NULL;                                              \
    if (real == NULL) {                                                                            \
      real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name);                              \
    }                                                                                              \
    TAKE_MODE(flags)                                                                               \
    return change(path) ? -1 : real(path, flags, mode);                                            \
  }
OPEN_LIKE(open)
OPEN_LIKE(open64)

#define OPENAT_LIKE(name)                                                                          \
  int name(int folder, const char* path, int flags, ...) {                                         \
    static int (*real)(int, const char*, int, ...) = NULL;                                         \
    if (real == NULL) {                                                                            \
      real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name);                         \
    }                                                                                              \
    TAKE_MODE(flags)                                                                               \
    return change(path) ? -1 : real(folder, path, flags, mode);                                    \
  }
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

#define FOPEN_LIKE(name)                                                                           \
  FILE* name(const char* path, const char* mode) {                                                 \
    static FILE* (*real)(const char*, const char*) = NULL;                                         \
    if (real == NULL) {                                                                            \
      real = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, #name);                       \
    }                                                                                              \
    return change(path) ? NULL : real(path, mode);                                                 \
  }
FOPEN_LIKE(fopen)
FOPEN_LIKE(fopen64)

// With LAMELLO_TEST_FINALIZE_DELAY_MS set, MPI's end waits that long first:
// a stop then comes after the run's output is in place.
int MPI_Finalize(void) {
  const char* delay = getenv("LAMELLO_TEST_FINALIZE_DELAY_MS");
  if (delay != NULL) {
    usleep((useconds_t)atoi(delay) * 1000);
  }
  static int (*real)(void) = NULL;
  if (real == NULL) {
    real = (int (*)(void))dlsym(RTLD_NEXT, "MPI_Finalize");
  }
  return real != NULL ? real() : 0;
}
