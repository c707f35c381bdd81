// Local files.
#include "corvlib/file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "corvlib/htstring.h"

// Wraps the system's file calls for C callers: failures come back as return values, and null or
// empty names are refused up front. HTFile_isRegular builds on HTFile_stat, which follows links
// and leaves *out untouched on failure.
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

int HTFile_mkdirAt(int dir, const char* name, int mode) {
  if (!name || !*name) {
    errno = ENOENT;
    return -1;
  }
  if (mkdirat(dir, name, static_cast<mode_t>(mode)) == 0) return 0;
  if (errno != EEXIST) return -1;
  // Someone made it first (another thread of the same program, often): a
  // directory counts as made, anything else, a link included, does not.
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return 0;
  // fstatat may have changed errno, so the reason is put back.
  errno = EEXIST;
  return -1;
}

int HTFile_mkdir(const char* path, int mode) { return HTFile_mkdirAt(AT_FDCWD, path, mode); }

// The result is a heap string that the caller frees.
char* HTFile_path(const char* name) {
  if (!name || !*name) return nullptr;
  std::filesystem::path p(name);
  if (p.is_relative()) {
    std::error_code error;
    std::filesystem::path here = std::filesystem::current_path(error);
    if (error) return nullptr;
    p = here / p;
  }
  // Works on the text alone: with the current directory /srv, "a/../b/" becomes "/srv/b/" and then
  // "/srv/b", while the root keeps its slash.
  std::string normal = p.lexically_normal().string();
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  char* out = nullptr;
  return HTSACopy(&out, normal.c_str());
}
