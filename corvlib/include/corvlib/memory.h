// Out-of-memory handling: running out of memory is fatal everywhere.
#pragma once
#include <stddef.h>

#include "corvlib/export.h"

CORV_BEGIN_DECLS

// Prints source, function, line and the size asked for to standard error and
// ends the process (abort, so that a core or a sanitizer report shows where).
[[noreturn]] CORV_API void HTMemory_outOfMemory(const char* source, const char* function, int line, size_t size);

// malloc/calloc/realloc/strdup that never return NULL: a failure goes to
// HTMemory_outOfMemory with the caller's names.
CORV_API void* HTMemory_malloc(size_t size, const char* source, const char* function, int line);
CORV_API void* HTMemory_calloc(size_t count, size_t size, const char* source, const char* function, int line);
CORV_API void* HTMemory_realloc(void* block, size_t size, const char* source, const char* function, int line);

CORV_END_DECLS

#define HT_MALLOC(size) HTMemory_malloc((size), __FILE__, __func__, __LINE__)
#define HT_CALLOC(n, size) HTMemory_calloc((n), (size), __FILE__, __func__, __LINE__)
#define HT_REALLOC(p, size) HTMemory_realloc((p), (size), __FILE__, __func__, __LINE__)
