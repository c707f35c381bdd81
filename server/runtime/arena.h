// Bump-allocation arenas: memory handed out from large chunks and given back
// only all at once (arenaReset, arenaFree). Every thread has one arena,
// freed when the thread ends.
#pragma once
#include <stddef.h>

#include "server/runtime/rt_api.h"

// Smallest data area of a chunk, and the alignment of every allocation.
#define ARENA_MIN_CHUNK 500000
#define ARENA_ALIGN 16

struct ArenaChunk {
  char* start;  // the data area, just after this header
  size_t size;  // bytes of the data area
  size_t free;  // bytes not handed out yet (at the end of the data area)
  ArenaChunk* next;
};

struct Arena {
  ArenaChunk* first;  // most recent chunk first
};

CORV_BEGIN_DECLS

// A new arena, with a first chunk of firstSize bytes when it is not 0.
// NULL when the first chunk cannot be had.
QEL_RT_API Arena* arenaNew(size_t firstSize);
// A chunk whose data area holds size bytes (rounded up to ARENA_ALIGN), at
// least ARENA_MIN_CHUNK; NULL when memory is short.
QEL_RT_API ArenaChunk* arenaChunkNew(size_t size);
// size bytes aligned to ARENA_ALIGN, from the most recent chunk with room,
// else from a new chunk put first. NULL when no chunk can be had or the size
// is absurd. A size of 0 still gives a distinct block.
QEL_RT_API void* arenaAlloc(Arena* arena, size_t size);
// count x size bytes; NULL when the product overflows.
QEL_RT_API void* arenaAllocArray(Arena* arena, size_t count, size_t size);
// Everything handed out becomes free again; the chunks stay for reuse.
QEL_RT_API void arenaReset(Arena* arena);
// Frees every chunk and the arena. NULL is accepted.
QEL_RT_API void arenaFree(Arena* arena);

// The calling thread's arena, made on first use, freed when the thread ends.
QEL_RT_API Arena* arenaForThread(void);
QEL_RT_API void* arenaThreadAlloc(size_t size);
QEL_RT_API void arenaThreadReset(void);

CORV_END_DECLS
