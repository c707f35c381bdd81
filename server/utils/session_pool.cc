// The session pool: a fixed set of SessionInfo records on a doubly linked
// free list. Free records that hold a request buffer are kept at the head
// (taken first); at most HT_SESSION_IDLE_BUFFERS of them keep one, records
// returned beyond that give their buffer back and go to the tail.
#include "server/utils/session_pool.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <vector>

#include "corvlib/input.h"
#include "corvlib/marks.h"
#include "corvlib/trace.h"

namespace {

constexpr HTTraceComponent kTracePool = HT_TRACE_SESSIONPOOL;

struct SessionPool {
  std::mutex lock;
  std::vector<SessionInfo*> records;  // every record, by sequence number
  SessionInfo* head = nullptr;
  SessionInfo* tail = nullptr;
  int inUse = 0;
  int total = 0;
  int idleBuffers = 0;
  int returnedWithoutBuffer = 0;
};

SessionPool g_pool;

void pushHead(SessionInfo* s) {
  s->prev = nullptr;
  s->next = g_pool.head;
  if (g_pool.head)
    g_pool.head->prev = s;
  else
    g_pool.tail = s;
  g_pool.head = s;
}

void pushTail(SessionInfo* s) {
  s->next = nullptr;
  s->prev = g_pool.tail;
  if (g_pool.tail)
    g_pool.tail->next = s;
  else
    g_pool.head = s;
  g_pool.tail = s;
}

SessionInfo* popHead() {
  SessionInfo* s = g_pool.head;
  if (!s) return nullptr;
  g_pool.head = s->next;
  if (g_pool.head)
    g_pool.head->prev = nullptr;
  else
    g_pool.tail = nullptr;
  s->next = s->prev = nullptr;
  return s;
}

void freeOwned(SessionInfo* s) {
  for (void*& p : s->secureData) {
    free(p);
    p = nullptr;
  }
  free(s->clientHost);
  s->clientHost = nullptr;
}

// Frees every record of the pool (nothing may be in use).
void destroyRecords() {
  for (SessionInfo* s : g_pool.records) {
    freeOwned(s);
    HTBuffer_put(s->buffer);
    free(s);
  }
  g_pool.records.clear();
  g_pool.head = g_pool.tail = nullptr;
  g_pool.total = g_pool.inUse = g_pool.idleBuffers = g_pool.returnedWithoutBuffer = 0;
}

}  // namespace

int initSessionPool(int count) {
  std::lock_guard<std::mutex> g(g_pool.lock);
  if (g_pool.inUse > 0) return -1;
  destroyRecords();
  if (count < 0) count = 0;
  g_pool.records.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto* s = static_cast<SessionInfo*>(calloc(1, sizeof(SessionInfo)));
    if (!s) {
      fprintf(stderr, "Error allocating SessionInfo: %d\n", errno);
      destroyRecords();
      return -1;
    }
    s->mark = HT_SESSION_FREE;
    s->sequence = static_cast<uint32_t>(i);
    g_pool.records.push_back(s);
    if (g_pool.idleBuffers < HT_SESSION_IDLE_BUFFERS) {
      s->buffer = HTBuffer_get(0, 0);
      if (!s->buffer) {
        fprintf(stderr, "getSession: Could not obtain buffer for request\n");
        destroyRecords();
        return -1;
      }
      g_pool.idleBuffers++;
    }
    pushHead(s);
  }
  g_pool.total = count;
  return 0;
}

SessionInfo* getSession(void) {
  std::lock_guard<std::mutex> g(g_pool.lock);
  SessionInfo* s = popHead();
  if (!s) return nullptr;
  HT_MARK_CHECK(s->mark == HT_SESSION_FREE, "SessionInfo", s, "on the free list but not free");
  s->useCount++;
  if (s->buffer) {
    g_pool.idleBuffers--;
  } else {
    s->buffer = HTBuffer_get(0, 0);
    if (!s->buffer) {
      fprintf(stderr, "getSession: Could not obtain buffer for request\n");
      s->useCount--;
      pushHead(s);
      return nullptr;
    }
  }
  s->secureData[0] = s->secureData[1] = s->secureData[2] = nullptr;
  s->outboundMapping = 0;
  s->serverSocket = nullptr;
  HTTRACE(kTracePool, "getSession found seq = %lu\n", static_cast<unsigned long>(s->sequence));
  g_pool.inUse++;
  s->inUse = 1;
  s->mark = HT_SESSION_IN_USE;
  return s;
}

void putSession(SessionInfo* s) {
  if (!s) return;
  std::lock_guard<std::mutex> g(g_pool.lock);
  // A record returned twice would sit on the free list twice and be handed
  // to two connections.
  HT_MARK_CHECK(s->mark != HT_SESSION_FREE, "SessionInfo", s, "returned to the pool twice");
  HT_MARK_CHECK(s->mark == HT_SESSION_IN_USE, "SessionInfo", s, "not a session of the pool");
  g_pool.inUse--;
  HTTRACE(kTracePool, "putSession called for sessionP=0x%lx seq = %d\n",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(s)), static_cast<int>(s->sequence));
  // Nothing of this connection may reach the next one: the whole record is
  // cleared except what belongs to the pool (sequence number, buffer, links,
  // use count); the heap texts and secure-session data it owns are freed.
  freeOwned(s);
  const uint32_t sequence = s->sequence;
  HTBuffer* buffer = s->buffer;
  const int useCount = s->useCount - 1;
  *s = SessionInfo{};
  s->mark = HT_SESSION_FREE;
  s->sequence = sequence;
  s->useCount = useCount;
  s->buffer = buffer;
  if (buffer) HTInput_attach(buffer, nullptr);  // forgets the bytes of the connection
  if (!s->buffer) g_pool.returnedWithoutBuffer++;
  if (g_pool.idleBuffers >= HT_SESSION_IDLE_BUFFERS) {
    HTBuffer_put(s->buffer);
    s->buffer = nullptr;
    pushTail(s);
  } else {
    pushHead(s);
    if (s->buffer) g_pool.idleBuffers++;
  }
}

void checkSession(const SessionInfo* s, const char* where) {
  if (!s) return;
  HT_MARK_CHECK_AT(s->mark != HT_SESSION_FREE, "SessionInfo", s, "used after its return to the pool", where);
  HT_MARK_CHECK_AT(s->mark == HT_SESSION_IN_USE, "SessionInfo", s, "not a session of the pool", where);
}

void getSessionStats(int out[4]) {
  std::lock_guard<std::mutex> g(g_pool.lock);
  out[0] = g_pool.inUse;
  out[1] = g_pool.total;
  out[2] = g_pool.returnedWithoutBuffer;
  out[3] = g_pool.idleBuffers;
}
