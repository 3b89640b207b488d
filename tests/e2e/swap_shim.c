// SPDX-License-Identifier: Apache-2.0

/* Preloaded into korvane by test_hostile.py: swaps the directory $SWAP_DIR
 * for a symbolic link to $SWAP_TARGET at a chosen moment of a scan, so that
 * a race between the walk or the digest and an attacker plays out the same
 * way on every run. $SWAP_AT chooses the moment:
 *   walk    when the walk lists its second directory (the first below the root);
 *   digest  when a file whose name begins with "big" is opened by its name.
 * The directory itself moves to $SWAP_DIR.moved. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int swapped;
static int listings;

static int swap_at(const char* moment) {
  const char* at = getenv("SWAP_AT");
  return at != NULL && strcmp(at, moment) == 0;
}

static void swap_now(void) {
  if (__atomic_exchange_n(&swapped, 1, __ATOMIC_SEQ_CST)) return;
  const char* dir = getenv("SWAP_DIR");
  const char* target = getenv("SWAP_TARGET");
  char moved[4096];
  snprintf(moved, sizeof moved, "%s.moved", dir);
  if (rename(dir, moved) != 0 || symlink(target, dir) != 0) {
    perror("swap_shim");
    abort();
  }
}

DIR* fdopendir(int fd) {
  DIR* (*real)(int) = (DIR * (*)(int)) dlsym(RTLD_NEXT, "fdopendir");
  if (swap_at("walk") && __atomic_add_fetch(&listings, 1, __ATOMIC_SEQ_CST) == 2) swap_now();
  return real(fd);
}

static int open_at(const char* symbol, int dir, const char* path, int flags, mode_t mode) {
  int (*real)(int, const char*, int, ...) = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, symbol);
  if (swap_at("digest") && strncmp(path, "big", 3) == 0) swap_now();
  return real(dir, path, flags, mode);
}

#define MODE_ARG(flags, mode)                  \
  mode_t mode = 0;                             \
  if ((flags) & (O_CREAT | O_TMPFILE)) {       \
    va_list ap;                                \
    va_start(ap, flags);                       \
    mode = (mode_t)va_arg(ap, int);            \
    va_end(ap);                                \
  }

int openat(int dir, const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  return open_at("openat", dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  return open_at("openat64", dir, path, flags, mode);
}
