// The request pool: per-thread bump allocation for data that lives exactly as
// long as one request (strings, header lines, stream objects). Everything is
// released at once by HTPool_release, which the context manager calls when a
// request's activity ends.
#pragma once
#include <stddef.h>

#include "corvlib/export.h"

struct LTHD;

CORV_BEGIN_DECLS

// Allocations are aligned to 16 bytes. Running out of memory is fatal.
CORV_API void* HTPool_alloc(size_t size, LTHD* lthd);
CORV_API void* HTPool_calloc(size_t count, size_t size, LTHD* lthd);
// A NULL text gives NULL.
CORV_API char* HTPool_strdup(const char* text, LTHD* lthd);
// Copies at most length bytes and terminates the copy.
CORV_API char* HTPool_strndup(const char* text, size_t length, LTHD* lthd);
// Joins the texts up to a NULL argument into one pool text.
CORV_API char* HTPool_concat(LTHD* lthd, const char* first, ...);
// Frees everything allocated for the thread's current request; the first
// chunk is kept for the next request.
CORV_API void HTPool_release(LTHD* lthd);
// Frees the pool for good (thread end).
CORV_API void HTPool_destroy(LTHD* lthd);
// Bytes handed out since the last release (statistics and tests).
CORV_API size_t HTPool_used(const LTHD* lthd);

CORV_END_DECLS
