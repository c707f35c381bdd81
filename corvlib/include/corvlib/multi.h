// Local documents: the multi-format and welcome-file
// search that turns a translated path into the file to serve.
#pragma once
#include <sys/stat.h>

#include "corvlib/export.h"
#include "corvlib/file.h"

struct LTHD;
struct HTRqstObj;

CORV_BEGIN_DECLS

// The file that serves a local path, as a request-pool text, with its
// status in *st; NULL when there is none.
//   - An existing file is itself.
//   - A directory asked for with a trailing "/" gives its first welcome file
//     that exists (corvlib/suffix.h, for the connection's local address),
//     else the directory itself; without the "/" the directory itself.
//   - A path that does not exist is searched for in several formats: every
//     regular file of the directory whose name is the path's last part
//     followed by "." and further suffixes is a variant; the variant whose
//     type and language the request accepts best wins (ties: the first by
//     name). The reply then varies on Accept and Accept-Language.
CORV_API char* HTMulti(HTRqstObj* request, const char* path, struct stat* st, LTHD* lthd);

CORV_END_DECLS
