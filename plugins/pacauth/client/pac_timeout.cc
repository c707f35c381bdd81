// The time-out table of the pac connection pool.
//
// The table keeps the book of every blocking exchange under way: a slot
// enters its bucket (socket number modulo 17) before a connect or receive
// and leaves it afterwards, and the time-out thread's pass takes off and
// marks the slots whose time has run out. The deadline itself is kept by
// the thread that holds the slot, which polls its socket with the same
// time-out and closes its own socket when the time is up.
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include "plugins/pacauth/client/pac_pool.h"
#include "plugins/pacauth/pac/pac_msg.h"
#include "plugins/pacauth/pac/pac_sys.h"

namespace {

constexpr int kBuckets = 17;
constexpr int kDefaultTimeout = 8;
constexpr int kTraceLevel = 6;

struct Bucket {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  PacAuthSocBind* newest = nullptr;
  PacAuthSocBind* oldest = nullptr;
};

Bucket g_buckets[kBuckets];
std::atomic<int> g_timeout{kDefaultTimeout};
std::atomic<uint32_t> g_clock{0};

unsigned addressOf(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

void unlink(Bucket& b, PacAuthSocBind* s) {
  if (s->older)
    s->older->newer = s->newer;
  else
    b.oldest = s->newer;
  if (s->newer)
    s->newer->older = s->older;
  else
    b.newest = s->older;
  s->older = s->newer = nullptr;
  s->ioStart = 0;
  s->inTable = 0;
}

void trace(int bucket, const PacAuthSocBind* s, const char* what) {
  if (pac_get_debug_level() < kTraceLevel) return;
  char text[256];
  int fd = s->socket.load();
  snprintf(text, sizeof text, "index=%d, PacAuthSocBind=0x%x, socket=%x(%d), ioStart=%u %s", bucket, addressOf(s),
           static_cast<unsigned>(fd), fd, s->ioStart, what);
  pac_msg(6, 40, text);
}

}  // namespace

extern "C" {

void pacauth_timeout_table_init(int seconds) {
  if (seconds >= 0) g_timeout.store(seconds);
}

int pacauth_timeout_seconds(void) { return g_timeout.load(); }

int pacauth_timeout_add(PacAuthSocBind* slot) {
  if (!slot || slot->socket.load() < 0 || g_timeout.load() == 0) return 0;
  // A slot still in the table from an earlier call leaves it first.
  pacauth_timeout_remove(slot);
  int index = slot->socket.load() % kBuckets;
  Bucket& b = g_buckets[index];
  pthread_mutex_lock(&b.mutex);
  slot->bucket = index;
  slot->ioStart = g_clock.load();
  slot->inTable = 1;
  slot->timedOut = 0;
  slot->older = b.newest;
  slot->newer = nullptr;
  if (b.newest)
    b.newest->newer = slot;
  else
    b.oldest = slot;
  b.newest = slot;
  trace(index, slot, "added to timeout table");
  pthread_mutex_unlock(&b.mutex);
  return 1;
}

int pacauth_timeout_remove(PacAuthSocBind* slot) {
  // The bucket is the one the slot entered, whatever became of its socket since.
  if (!slot || g_timeout.load() == 0 || slot->bucket < 0) return 0;
  Bucket& b = g_buckets[slot->bucket];
  pthread_mutex_lock(&b.mutex);
  if (slot->inTable) {
    trace(slot->bucket, slot, "removed from timeout table");
    unlink(b, slot);
  }
  pthread_mutex_unlock(&b.mutex);
  return 1;
}

void pacauth_timeout_pass(void) {
  uint32_t now = pac_time();
  g_clock.store(now);
  uint32_t timeout = static_cast<uint32_t>(g_timeout.load());
  for (int i = 0; i < kBuckets; ++i) {
    Bucket& b = g_buckets[i];
    pthread_mutex_lock(&b.mutex);
    while (PacAuthSocBind* s = b.oldest) {
      if (s->ioStart + timeout > now) break;
      if (pac_get_debug_level() >= kTraceLevel) {
        char text[256];
        int fd = s->socket.load();
        snprintf(text, sizeof text, "index=%d, current=0x%x, socket=%x(%d), ioStart=%u, now=%u timed out", i,
                 addressOf(s), static_cast<unsigned>(fd), fd, s->ioStart, now);
        pac_msg(6, 40, text);
      }
      unlink(b, s);
      s->timedOut = 1;
    }
    pthread_mutex_unlock(&b.mutex);
  }
}

}  // extern "C"
