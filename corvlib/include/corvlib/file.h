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

CORV_END_DECLS
