// Fatal out-of-memory path and the allocation wrappers that use it.
#include "corvlib/memory.h"

#include <stdio.h>
#include <stdlib.h>

// Wraps the C allocators so that callers need no NULL check: a failed request prints the call site
// and size to stderr and aborts the process.
void HTMemory_outOfMemory(const char* source, const char* function, int line, size_t size) {
  fprintf(stderr, "Out of memory: %s %s line %d, %zu bytes\n", source ? source : "?", function ? function : "?", line,
          size);
  fflush(stderr);
  abort();
}

void* HTMemory_malloc(size_t size, const char* source, const char* function, int line) {
  // malloc(0) may return NULL without having failed, so at least one byte is requested.
  void* p = malloc(size ? size : 1);
  if (!p) HTMemory_outOfMemory(source, function, line, size);
  return p;
}

void* HTMemory_calloc(size_t count, size_t size, const char* source, const char* function, int line) {
  // A zero count or size is raised to 1 for the same reason.
  void* p = calloc(count ? count : 1, size ? size : 1);
  if (!p) HTMemory_outOfMemory(source, function, line, count * size);
  return p;
}

void* HTMemory_realloc(void* block, size_t size, const char* source, const char* function, int line) {
  // A size of 0 could free the block, so it shrinks to one byte instead and remains the caller's
  // to free.
  void* p = realloc(block, size ? size : 1);
  if (!p) HTMemory_outOfMemory(source, function, line, size);
  return p;
}
