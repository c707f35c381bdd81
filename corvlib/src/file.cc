// Local files.
#include "corvlib/file.h"

#include <errno.h>

int HTFile_stat(const char* path, struct stat* out) {
  if (!path || !*path) {
    errno = ENOENT;
    return -1;
  }
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  if (out) *out = st;
  return 0;
}

int HTFile_isRegular(const char* path) {
  struct stat st;
  return HTFile_stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}
