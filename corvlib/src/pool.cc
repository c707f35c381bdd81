// Request pool: a chain of bump-allocated chunks per thread. Large requests
// get a chunk of their own. Releasing keeps the first (standard-size) chunk
// and one large chunk (up to kSpareMax bytes: a reply's socket buffer asks
// for one in every request) so a thread serving request after request does
// not touch malloc at all in the common case.
#include "corvlib/pool.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "corvlib/lthd.h"
#include "corvlib/memory.h"

struct PoolChunk {
  PoolChunk* next;
  size_t size;  // bytes of the data area
  size_t used;
  alignas(16) unsigned char data[];
};

struct HTPoolState {
  PoolChunk* head;  // most recent chunk first; the last one is the kept chunk
  size_t handedOut;
  PoolChunk* spare;  // a large chunk kept from an earlier request, unused
};

namespace {

constexpr size_t kChunkSize = 16 * 1024 - sizeof(PoolChunk);
constexpr size_t kAlign = 16;
constexpr size_t kSpareMax = 64 * 1024;

PoolChunk* newChunk(size_t size) {
  auto* c =
      static_cast<PoolChunk*>(HTMemory_malloc(sizeof(PoolChunk) + size, "corvlib/pool", "HTPool_alloc", __LINE__));
  c->next = nullptr;
  c->size = size;
  c->used = 0;
  return c;
}

HTPoolState* stateOf(LTHD* lthd) {
  if (!lthd->pool) {
    lthd->pool =
        static_cast<HTPoolState*>(HTMemory_calloc(1, sizeof(HTPoolState), "corvlib/pool", "HTPool_state", __LINE__));
  }
  return lthd->pool;
}

}  // namespace

void* HTPool_alloc(size_t size, LTHD* lthd) {
  if (!lthd) lthd = HTThreadCtx_current();
  HTPoolState* st = stateOf(lthd);
  size_t need = (size + kAlign - 1) & ~(kAlign - 1);
  if (need == 0) need = kAlign;
  PoolChunk* c = st->head;
  if (!c || c->size - c->used < need) {
    if (need > kChunkSize / 4) {
      // A big block gets its own chunk behind the current one, so the
      // current chunk keeps serving small requests.
      PoolChunk* big = st->spare;
      if (big && big->size >= need) {
        st->spare = nullptr;
        big->next = nullptr;
      } else {
        big = newChunk(need);
      }
      big->used = need;
      if (c) {
        big->next = c->next;
        c->next = big;
      } else {
        st->head = big;
      }
      st->handedOut += need;
      return big->data;
    }
    c = newChunk(kChunkSize);
    c->next = st->head;
    st->head = c;
  }
  void* p = c->data + c->used;
  c->used += need;
  st->handedOut += need;
  return p;
}

void* HTPool_calloc(size_t count, size_t size, LTHD* lthd) {
  if (size && count > SIZE_MAX / size) HTMemory_outOfMemory("corvlib/pool", "HTPool_calloc", __LINE__, SIZE_MAX);
  size_t n = count * size;
  void* p = HTPool_alloc(n, lthd);
  memset(p, 0, n);
  return p;
}

char* HTPool_strdup(const char* text, LTHD* lthd) {
  if (!text) return nullptr;
  size_t n = strlen(text);
  auto* p = static_cast<char*>(HTPool_alloc(n + 1, lthd));
  memcpy(p, text, n + 1);
  return p;
}

char* HTPool_strndup(const char* text, size_t length, LTHD* lthd) {
  if (!text) return nullptr;
  size_t n = strnlen(text, length);
  auto* p = static_cast<char*>(HTPool_alloc(n + 1, lthd));
  memcpy(p, text, n);
  p[n] = '\0';
  return p;
}

char* HTPool_concat(LTHD* lthd, const char* first, ...) {
  size_t total = 0;
  va_list ap;
  va_start(ap, first);
  for (const char* s = first; s; s = va_arg(ap, const char*)) total += strlen(s);
  va_end(ap);
  auto* out = static_cast<char*>(HTPool_alloc(total + 1, lthd));
  char* w = out;
  va_start(ap, first);
  for (const char* s = first; s; s = va_arg(ap, const char*)) {
    size_t n = strlen(s);
    memcpy(w, s, n);
    w += n;
  }
  va_end(ap);
  *w = '\0';
  return out;
}

void HTPool_release(LTHD* lthd) {
  if (!lthd || !lthd->pool) return;
  HTPoolState* st = lthd->pool;
  PoolChunk* keep = nullptr;
  for (PoolChunk* c = st->head; c;) {
    PoolChunk* next = c->next;
    if (!keep && c->size == kChunkSize) {
      keep = c;
    } else if (c->size > kChunkSize / 4 && c->size <= kSpareMax && (!st->spare || st->spare->size < c->size)) {
      // The largest such chunk stays as the spare for the next request.
      free(st->spare);
      st->spare = c;
      c->used = 0;
    } else {
      free(c);
    }
    c = next;
  }
  if (keep) {
    keep->next = nullptr;
    keep->used = 0;
  }
  st->head = keep;
  st->handedOut = 0;
}

void HTPool_destroy(LTHD* lthd) {
  if (!lthd || !lthd->pool) return;
  for (PoolChunk* c = lthd->pool->head; c;) {
    PoolChunk* next = c->next;
    free(c);
    c = next;
  }
  free(lthd->pool->spare);
  free(lthd->pool);
  lthd->pool = nullptr;
}

size_t HTPool_used(const LTHD* lthd) { return lthd && lthd->pool ? lthd->pool->handedOut : 0; }
