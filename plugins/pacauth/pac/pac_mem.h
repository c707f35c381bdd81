// The pac memory tracker, a debugging aid: the pac routines allocate
// through these wrappers, and once pac_mem_start has run every allocation
// is recorded (up to 2,000 at a time) with its source file and line, so
// that a dump shows what was never freed. With PAC_MEM_CHECK set, a free
// also checks the guard in front of the block for corruption.
//
// Every block has a guard of alignof(max_align_t) bytes in front of it,
// so that the address handed out keeps the alignment malloc gives.
// Memory from these wrappers is freed with pac_mem_free only.
#pragma once
#include <stddef.h>

extern "C" {

enum PacMemKind { kPacMemCalloc = 0, kPacMemMalloc = 1, kPacMemRealloc = 2, kPacMemStrdup = 3 };
enum PacMemOperation { kPacMemRecord = 0, kPacMemForget = 1 };

struct PacMemCounts {
  int allocations;  // recorded allocations since the tracker started
  int frees;        // recorded frees
  int inTable;      // records in use
  int corruptions;  // frees whose guard was overwritten
  int users;        // starts not yet stopped
};

void pac_mem_start(const char* name);
void pac_mem_stop(const char* name);
// Logs every record in use and the totals (message (64, 37)).
void pac_mem_dump(const char* name);
void pac_mem_counts(PacMemCounts* counts);

// Records (kPacMemRecord) or forgets (kPacMemForget) one block of the
// table; does nothing while the tracker has not started. 0, or 1 when a
// record cannot be had (table full) or is not found.
int pac_mem_track(int operation, int kind, const char* name, const char* file, int line, size_t size, void* address);

void* pac_mem_malloc(size_t size, const char* file, int line);
void* pac_mem_calloc(size_t count, size_t size, const char* file, int line);
void* pac_mem_realloc(void* address, size_t size, const char* file, int line);
char* pac_mem_strdup(const char* text, const char* file, int line);
void pac_mem_free(void* address, const char* file, int line);

}  // extern "C"

#define PAC_MALLOC(n) pac_mem_malloc((n), __FILE__, __LINE__)
#define PAC_CALLOC(n, s) pac_mem_calloc((n), (s), __FILE__, __LINE__)
#define PAC_STRDUP(t) pac_mem_strdup((t), __FILE__, __LINE__)
#define PAC_FREE(p) pac_mem_free((p), __FILE__, __LINE__)
