// Local files: the status of a path.
#pragma once
#include <sys/stat.h>

#include "corvlib/export.h"

CORV_BEGIN_DECLS

// The status of the file a path names (links followed) into *out when out
// is given: 0 when it exists, -1 when it does not or cannot be looked up
// (errno set; a NULL or empty path gives ENOENT).
CORV_API int HTFile_stat(const char* path, struct stat* out);
// 1 when the path names a regular file, else 0.
CORV_API int HTFile_isRegular(const char* path);
// Makes a directory with the given mode (before the umask): 0 when it was
// made or a directory of that name already exists, -1 otherwise (errno
// set). HTFile_mkdirAt takes a name relative to the open directory dir
// (AT_FDCWD for the current one) and follows no symbolic link in its last
// step: a link where the directory should be is a failure.
CORV_API int HTFile_mkdir(const char* path, int mode);
CORV_API int HTFile_mkdirAt(int dir, const char* name, int mode);
// The path a file name given on a command line names, as a heap text for
// the caller to free(): absolute (a relative name is taken from the
// current directory) with "." steps, ".." steps and repeated "/" folded
// away lexically. NULL for a NULL or empty name (or when the current
// directory cannot be read).
CORV_API char* HTFile_path(const char* name);

CORV_END_DECLS
