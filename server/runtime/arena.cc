// Arenas of chunks; the per-thread arena under a thread-specific key.
#include "server/runtime/arena.h"

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

#include "corvlib/memory.h"

namespace {

// The header, rounded up so that the data area keeps malloc's 16-byte
// alignment.
constexpr size_t kHeader = (sizeof(ArenaChunk) + ARENA_ALIGN - 1) / ARENA_ALIGN * ARENA_ALIGN;
// Larger requests cannot be real; refusing them keeps the sums below from
// overflowing.
constexpr size_t kMaxRequest = SIZE_MAX / 4;

size_t roundUp(size_t size) { return (size + ARENA_ALIGN - 1) & ~static_cast<size_t>(ARENA_ALIGN - 1); }

pthread_once_t g_keyOnce = PTHREAD_ONCE_INIT;
pthread_key_t g_key;

void arenaKeyDestructor(void* arena) { arenaFree(static_cast<Arena*>(arena)); }

void createKey() {
  if (pthread_key_create(&g_key, arenaKeyDestructor) != 0)
    HTMemory_outOfMemory(__FILE__, __func__, __LINE__, sizeof(pthread_key_t));
}

}  // namespace

ArenaChunk* arenaChunkNew(size_t size) {
  if (size > kMaxRequest) return nullptr;
  size_t data = roundUp(size);
  if (data < ARENA_MIN_CHUNK) data = ARENA_MIN_CHUNK;
  // A chunk is large and its size chosen by the caller: a failure here is
  // reported to the caller rather than ending the process.
  auto* block = static_cast<char*>(malloc(kHeader + data));
  if (!block) return nullptr;
  auto* chunk = reinterpret_cast<ArenaChunk*>(block);
  chunk->start = block + kHeader;
  chunk->size = data;
  chunk->free = data;
  chunk->next = nullptr;
  return chunk;
}

Arena* arenaNew(size_t firstSize) {
  auto* arena = static_cast<Arena*>(HT_CALLOC(1, sizeof(Arena)));
  if (firstSize != 0) {
    arena->first = arenaChunkNew(firstSize);
    if (!arena->first) {
      free(arena);
      return nullptr;
    }
  }
  return arena;
}

void* arenaAlloc(Arena* arena, size_t size) {
  if (!arena || size > kMaxRequest) return nullptr;
  size = size == 0 ? ARENA_ALIGN : roundUp(size);
  ArenaChunk* chunk = arena->first;
  while (chunk && chunk->free < size) chunk = chunk->next;
  if (!chunk) {
    chunk = arenaChunkNew(size);
    if (!chunk) return nullptr;
    chunk->next = arena->first;
    arena->first = chunk;
  }
  void* p = chunk->start + (chunk->size - chunk->free);
  chunk->free -= size;
  return p;
}

void* arenaAllocArray(Arena* arena, size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) return nullptr;
  return arenaAlloc(arena, total);
}

void arenaReset(Arena* arena) {
  if (!arena) return;
  for (ArenaChunk* c = arena->first; c; c = c->next) c->free = c->size;
}

void arenaFree(Arena* arena) {
  if (!arena) return;
  for (ArenaChunk* c = arena->first; c;) {
    ArenaChunk* next = c->next;
    free(c);
    c = next;
  }
  free(arena);
}

Arena* arenaForThread(void) {
  pthread_once(&g_keyOnce, createKey);
  auto* arena = static_cast<Arena*>(pthread_getspecific(g_key));
  if (!arena) {
    arena = arenaNew(0);
    pthread_setspecific(g_key, arena);
  }
  return arena;
}

void* arenaThreadAlloc(size_t size) { return arenaAlloc(arenaForThread(), size); }

void arenaThreadReset(void) { arenaReset(arenaForThread()); }
