// Entity-tag preconditions (If-Match, If-None-Match) of local documents. A
// local file's entity tag is the ETag line of its metafile (HTMetaFile);
// a document without a metafile or without an ETag line has no tag.
#pragma once
#include "server/utils/engine_export.h"

struct LTHD;
struct HTRqstObj;

// The current HTOut.status when the preconditions hold, 412 when they fail,
// 304 when a GET or HEAD is to be answered with a 304 reply. An If-Match
// list of tags fails for a document without a tag. An If-None-Match list
// that decided nothing clears HTIfModifiedSince.
int HTPrecond_check(HTRqstObj* request, LTHD* lthd);
// 1 when a document with this tag may be served, 0 when a precondition
// fails. Without a tag an If-Match list other than "*" fails.
HT_EXPORT int HTPrecond_etagMatches(const char* tag, LTHD* lthd);
