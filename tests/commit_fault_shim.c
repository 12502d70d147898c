// Preloaded into lamello by the commit tests: interferes with the renames
// that put files in place. LAMELLO_TEST_FAULT is "<before|after>:<n>:<action>",
// the action taken before or after the n-th rename of the process: "fail"
// (before only: the rename fails with EIO), "kill" (SIGKILL), or "term"
// (SIGTERM, then a pause for the signal to be taken). With
// LAMELLO_TEST_NO_EXCHANGE set, renameat2 says the file system lacks its
// flags, as some do. With LAMELLO_TEST_FOLDER_SYNC_FAILS set, syncing a
// folder other than a staging folder fails with EIO.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Counted atomically: lamello's workers rename the chunks of a store at once.
static int renames = 0;

// -1: fail the rename numbered `count`; 0: go on.
static int interfere(int after, int count) {
  const char* fault = getenv("LAMELLO_TEST_FAULT");
  char when[8] = "";
  int n = 0;
  char action[8] = "";
  if (fault == NULL || sscanf(fault, "%7[a-z]:%d:%7[a-z]", when, &n, action) != 3 ||
      (strcmp(when, "after") == 0) != after || count != n) {
    return 0;
  }
  if (strcmp(action, "fail") == 0) {
    errno = EIO;
    return -1;
  }
  if (strcmp(action, "kill") == 0) {
    kill(getpid(), SIGKILL);
  }
  if (strcmp(action, "term") == 0) {
    kill(getpid(), SIGTERM);
    const struct timespec pause = {0, 200 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  return 0;
}

int renameat2(int fromFd, const char* from, int toFd, const char* to, unsigned flags) {
  static int (*next)(int, const char*, int, const char*, unsigned) = NULL;
  if (next == NULL) {
    next = (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
  }
  if (flags != 0 && getenv("LAMELLO_TEST_NO_EXCHANGE") != NULL) {
    errno = EINVAL;
    return -1;
  }
  const int count = __atomic_add_fetch(&renames, 1, __ATOMIC_SEQ_CST);
  if (interfere(0, count) != 0) {
    return -1;
  }
  const int result = next(fromFd, from, toFd, to, flags);
  interfere(1, count);
  return result;
}

int renameat(int fromFd, const char* from, int toFd, const char* to) {
  static int (*next)(int, const char*, int, const char*) = NULL;
  if (next == NULL) {
    next = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  }
  const int count = __atomic_add_fetch(&renames, 1, __ATOMIC_SEQ_CST);
  if (interfere(0, count) != 0) {
    return -1;
  }
  const int result = next(fromFd, from, toFd, to);
  interfere(1, count);
  return result;
}

int fsync(int fd) {
  static int (*next)(int) = NULL;
  if (next == NULL) {
    next = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  }
  struct stat status;
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (getenv("LAMELLO_TEST_FOLDER_SYNC_FAILS") != NULL && fstat(fd, &status) == 0 &&
      S_ISDIR(status.st_mode) && length > 0) {
    target[length] = '\0';
    if (strstr(target, ".lamello-staging-") == NULL) {
      errno = EIO;
      return -1;
    }
  }
  return next(fd);
}
