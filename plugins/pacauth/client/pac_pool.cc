// The pac connection pool: slot choice, the authorization exchange and
// the sleeper and time-out threads.
#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>

#include "plugins/pacauth/client/pac_pool.h"
#include "plugins/pacauth/client/pac_pool_internal.h"
#include "plugins/pacauth/pac/pac_mem.h"
#include "plugins/pacauth/pac/pac_msg.h"
#include "plugins/pacauth/pac/pac_sys.h"
#include "plugins/pacauth/pac/pac_timings.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSendAttempts = 3;
constexpr int kPings = 3;

// Null means there is no pool: pacauth_send_to_pacd and pacauth_ping_server then return 1 at once.
// It is atomic because they read it without taking a lock.
std::atomic<PacServerList*> g_list{nullptr};

// Woken when a slot is given back or connected (waits on the global mutex).
pthread_cond_t g_slotChanged;
// Ends the pool's threads early (waits on g_stopMutex).
pthread_mutex_t g_stopMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_stopChanged;
bool g_stopping = false;  // under g_stopMutex
pthread_t g_sleeper, g_timeoutThread;
// True only after both threads were created and until they are joined, so a second stop doesn't
// join them again.
bool g_threads = false;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

// Both conditions are timed against pac_monotonic_after, so they need the monotonic clock, which a
// static initializer can't select. Every function that uses them goes through g_once first.
void makeConditions() {
  pac_cond_init_monotonic(&g_slotChanged);
  pac_cond_init_monotonic(&g_stopChanged);
}

// Sleeps the given time unless the pool stops first; false when it stops.
bool restFor(int ms) {
  pthread_once(&g_once, makeConditions);
  struct timespec until = pac_monotonic_after(ms);
  pthread_mutex_lock(&g_stopMutex);
  // The deadline is absolute, so a spurious wake-up doesn't lengthen the rest. The flag is tested
  // before waiting, so a stop that came earlier ends the rest at once.
  while (!g_stopping && pthread_cond_timedwait(&g_stopChanged, &g_stopMutex, &until) != ETIMEDOUT) {
  }
  bool go = !g_stopping;
  pthread_mutex_unlock(&g_stopMutex);
  return go;
}

bool stopping() {
  pthread_mutex_lock(&g_stopMutex);
  bool s = g_stopping;
  pthread_mutex_unlock(&g_stopMutex);
  return s;
}

// One choice under the global mutex: from the list's cursor, each entry's
// slots from its slot cursor on; the first free, enabled and connected
// slot is taken.
int chooseLocked(PacServerList* list, PacAuthSocBind** slot) {
  *slot = nullptr;
  if (!list->first) {
    pac_msg(61, 30, "pacd");
    return 1;
  }
  // The cursor spreads requests over the servers. With entries A, B, C and the cursor at A, a busy
  // A lets B supply the slot, and the cursor still moves just one step, to B.
  if (!list->cursor) list->cursor = list->first;
  PacServerEntry* start = list->cursor;
  PacServerEntry* e = start;
  do {
    // slotCursor can be left one past the last slot by the line below, so it wraps here. It
    // advances on every visit, even when the entry has no usable slot.
    int index = e->slotCursor > kPacSlotsPerServer - 1 ? 0 : e->slotCursor;
    e->slotCursor = index + 1;
    for (int i = 0; i < kPacSlotsPerServer && !*slot; ++i) {
      PacAuthSocBind* s = &e->slots[(index + i) % kPacSlotsPerServer];
      if (s->inUse.load() || !s->enabled.load() || !s->connected.load()) continue;
      // The caller must hold the global mutex: the test of inUse and this store are separate
      // steps, and two threads could otherwise take the same slot.
      s->inUse.store(1);
      *slot = s;
      pac_msg(61, 29, "pacd", static_cast<unsigned>(s->socket.load()), e->hostname, e->port);
    }
    e = e->next ? e->next : list->first;
  } while (!*slot && e != start);
  list->cursor = start->next ? start->next : list->first;
  if (!*slot) pac_msg(61, 30, "pacd");
  return *slot ? 0 : 1;
}

// An enabled slot counts even while disconnected, because the sleeper may still connect it. With
// none enabled, waiting is pointless.
bool anyEnabled(const PacServerList* list) {
  for (const PacServerEntry* e = list->first; e; e = e->next) {
    for (const PacAuthSocBind& s : e->slots) {
      if (s.enabled.load()) return true;
    }
  }
  return false;
}

// A free slot for a request, waiting for one to be given back or
// connected until the deadline; message (61, 32) once per wait.
int obtainSlot(PacServerList* list, Clock::time_point deadline, PacAuthSocBind** slot) {
  pthread_once(&g_once, makeConditions);
  if (pac_global_lock() != 0) return 1;
  bool announced = false;
  int rc = 0;
  // The choice comes before the deadline test, so a free slot is taken even when the time has run
  // out. The remainder is cut to whole milliseconds: 0.9 ms left counts as 0 and ends the wait.
  while (chooseLocked(list, slot) != 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !anyEnabled(list)) {
      rc = 1;
      break;
    }
    if (!announced) {
      pac_msg(61, 32, pac_thread_id(), 1);
      announced = true;
    }
    struct timespec until = pac_monotonic_after(static_cast<int>(left));
    // The wait gives up the global mutex, which lets releaseSlot run. Its result isn't needed,
    // since the loop tries the slots again and then checks the deadline itself.
    pthread_cond_timedwait(&g_slotChanged, pac_global_mutex(), &until);
  }
  pac_global_unlock();
  return rc;
}

// Sends a request block by block: every block but the last whole, the
// last one as its text only.
int sendBlocks(PacAuthSocBind* slot, const char* text, int blocks) {
  int timeout = pacauth_timeout_seconds();
  for (int i = 0; i < blocks; ++i) {
    const char* block = text + static_cast<size_t>(i) * kPacBlockSize;
    // With 3 blocks, blocks 0 and 1 go out at kPacBlockSize bytes each and block 2 up to its first
    // NUL. strnlen keeps the scan inside the block when it has no NUL, and an empty block is
    // skipped.
    size_t length = i + 1 < blocks ? static_cast<size_t>(kPacBlockSize) : strnlen(block, kPacBlockSize);
    if (length == 0) continue;
    if (int rc = pac_send_all(slot->socket.load(), block, length, timeout)) return rc;
  }
  return 0;
}

}  // namespace

namespace pacpool {

// Reads one reply of exactly kPacBlockSize bytes and parses it. Every failure drops the
// connection, but the slot stays in use, so the caller must release it in either case.
int receiveReply(PacAuthSocBind* slot, char* block, PacReply* reply, int trace) {
  memset(block, 0, kPacBlockBuffer);
  pacauth_timeout_add(slot);
  size_t got = 0;
  int rc = pac_recv_exact(slot->socket.load(), block, kPacBlockSize, pacauth_timeout_seconds(), &got);
  // The slot leaves the time-out table before any path below closes its socket.
  pacauth_timeout_remove(slot);
  if (rc != 0) {
    if (trace) pac_msg(1, 20, rc, "recv");
    dropConnection(slot);
    return 1;
  }
  if (got < kPacBlockSize) {
    // The daemon closed the connection before a whole reply.
    if (trace) pac_msg(8, 3, static_cast<unsigned>(slot->socket.load()));
    dropConnection(slot);
    return 1;
  }
  if (trace) pac_msg(4, 14, block);
  if (pac_parse_message(block, reply) != 0) {
    // A connection that carried a reply it could not parse is out of step.
    dropConnection(slot);
    return 1;
  }
  return 0;
}

// Only the connection ends: inUse and enabled stay as they are, so the holder must still release
// the slot and the sleeper can reconnect it. A second call finds -1 and closes nothing.
void dropConnection(PacAuthSocBind* slot) {
  int fd = slot->socket.load();
  if (fd >= 0) pac_close_socket(&fd, 0);
  slot->socket.store(-1);
  slot->connected.store(0);
}

void forgetBlock(PacReply* reply) {
  reply->password = reply->clientAddress = reply->clientHost = reply->url = reply->groupText = nullptr;
}

// The flag changes under the global mutex, so a waiter can't miss the wake-up between its failed
// choice and its wait. The sleeper also releases through here, which is how a newly connected slot
// reaches waiting requests.
void releaseSlot(PacAuthSocBind* slot) {
  pthread_once(&g_once, makeConditions);
  pthread_mutex_lock(pac_global_mutex());
  slot->inUse.store(0);
  pthread_cond_broadcast(&g_slotChanged);
  pthread_mutex_unlock(pac_global_mutex());
}

}  // namespace pacpool

extern "C" {

void pacauth_pool_use(PacServerList* list) { g_list.store(list); }

int pacauth_pool_start(PacServerList* list, int timeout_seconds) {
  pthread_once(&g_once, makeConditions);
  pacauth_timeout_table_init(timeout_seconds);
  pacauth_pool_use(list);
  pthread_mutex_lock(&g_stopMutex);
  // Cleared before the threads exist, so that a pool started again after a stop doesn't end after
  // its first pass.
  g_stopping = false;
  pthread_mutex_unlock(&g_stopMutex);
  if (int rc = pthread_create(&g_timeoutThread, nullptr, pacauth_timeout_thread, nullptr)) {
    pac_msg(1, 51, "pacauth_timeout_thread", rc);
    return 51;
  }
  if (int rc = pthread_create(&g_sleeper, nullptr, pacauth_sleeper_thread, list)) {
    pac_msg(1, 51, "pacauth_sleeper_thread", rc);
    // g_threads is still false here, so the stop only sets the flag and wakes the time-out thread.
    // The join has to follow separately.
    pacauth_pool_stop();
    pthread_join(g_timeoutThread, nullptr);
    return 51;
  }
  g_threads = true;
  return 0;
}

void pacauth_pool_stop(void) {
  pthread_once(&g_once, makeConditions);
  pthread_mutex_lock(&g_stopMutex);
  g_stopping = true;
  pthread_cond_broadcast(&g_stopChanged);
  pthread_mutex_unlock(&g_stopMutex);
  if (g_threads) {
    pthread_join(g_sleeper, nullptr);
    pthread_join(g_timeoutThread, nullptr);
    g_threads = false;
  }
  // Requests waiting for a slot give up.
  pthread_mutex_lock(pac_global_mutex());
  pthread_cond_broadcast(&g_slotChanged);
  pthread_mutex_unlock(pac_global_mutex());
  g_list.store(nullptr);
}

// Makes a single choice without waiting, unlike obtainSlot. On success the slot is marked in use
// and the caller must give it back with pacauth_release_slot.
int pacauth_connect_to_pacd(PacServerList* list, PacAuthSocBind** slot) {
  *slot = nullptr;
  if (!list || pac_global_lock() != 0) return 1;
  int rc = chooseLocked(list, slot);
  pac_global_unlock();
  return rc;
}

void pacauth_release_slot(PacAuthSocBind* slot) {
  if (slot) pacpool::releaseSlot(slot);
}

int pacauth_send_to_pacd(int debug_level, const char* uid, const char* password, const char* address, const char* host,
                         int qc, const char* url, PacReply* reply) {
  memset(reply, 0, sizeof *reply);
  PacServerList* list = g_list.load();
  if (!list) return 1;
  // One deadline covers all the attempts, so a retry doesn't get a fresh waiting time.
  auto deadline = Clock::now() + std::chrono::milliseconds(pac_timings().slotWaitMs);
  PacAuthSocBind* slot = nullptr;
  bool sent = false;
  for (int attempt = 0; attempt < kSendAttempts && !sent; ++attempt) {
    if (obtainSlot(list, deadline, &slot) != 0) return 1;
    char* text = nullptr;
    int size = 0, blocks = 0;
    if (pacauth_build_auth_request(debug_level, uid, password, address, host, qc, url, 1, &text, &size, &blocks)) {
      pacpool::releaseSlot(slot);
      continue;
    }
    int rc = sendBlocks(slot, text, blocks);
    PAC_FREE(text);
    if (rc == 0) {
      sent = true;
      break;
    }
    pac_msg(1, 20, rc, "send");
    // The broken connection is dropped before the slot is released, so no other request can choose
    // it. The next attempt needs another connected slot or one the sleeper has reconnected.
    pacpool::dropConnection(slot);
    pacpool::releaseSlot(slot);
    pac_msg(61, 32, pac_thread_id(), 1);
    pac_sleep_ms(pac_timings().sendRetryMs);
  }
  if (!sent) return 1;

  char* traced = nullptr;
  int size = 0, blocks = 0;
  // The request is built again with the flag 0 for the trace message alone. If this fails, only
  // the message is lost.
  if (pacauth_build_auth_request(debug_level, uid, password, address, host, qc, url, 0, &traced, &size, &blocks) == 0) {
    pac_msg(4, 13, traced);
    PAC_FREE(traced);
  }
  char block[kPacBlockBuffer];
  // There is no retry from here on: once a request was sent, a failed reply makes the whole call
  // fail.
  int result = pacpool::receiveReply(slot, block, reply, 1);
  // Only a parsed reply counts as use, so the idle time in pacauth_keep_slot runs from the last
  // good exchange.
  if (result == 0) slot->lastUse.store(pac_time());
  // The block is a local array, so the reply's text pointers are cleared before it goes out of
  // scope. The caller gets them as null even on success and can use only the other fields.
  pacpool::forgetBlock(reply);
  pacpool::releaseSlot(slot);
  return result;
}

// A failed exchange, another kind of reply or any other status counts as not granted.
int pacauth_reply_grants(int send_result, const PacReply* reply) {
  return send_result == 0 && reply->kind == kPacAuthorize && reply->generalStatus == kPacGranted;
}

int pacauth_ping_server(void) {
  PacServerList* list = g_list.load();
  if (!list) return 1;
  auto deadline = Clock::now() + std::chrono::milliseconds(pac_timings().slotWaitMs);
  // Each try may get a different slot. One answered ping is enough, while failing to obtain a slot
  // ends the tries.
  for (int i = 0; i < kPings; ++i) {
    PacAuthSocBind* slot = nullptr;
    if (obtainSlot(list, deadline, &slot) != 0) return 1;
    int rc = pacauth_ping(slot, 0);
    pacpool::releaseSlot(slot);
    if (rc == 0) return 0;
  }
  return 1;
}

void pacauth_close_all_sessions(PacServerList* list) {
  if (!list) return;
  for (PacServerEntry* e = list->first; e; e = e->next) {
    for (PacAuthSocBind& s : e->slots) {
      pthread_mutex_lock(pac_global_mutex());
      bool mine = !s.inUse.load() && s.enabled.load() && s.connected.load();
      // The slot is claimed as a request would claim it, so the close can run without the global
      // mutex. Slots that are in use are passed over.
      if (mine) s.inUse.store(1);
      pthread_mutex_unlock(pac_global_mutex());
      if (!mine) continue;
      pacauth_close_session(&s, 1);
      pacpool::releaseSlot(&s);
    }
  }
}

void* pacauth_sleeper_thread(void* arg) {
  auto* list = static_cast<PacServerList*>(arg);
  do {
    pac_msg(61, 16, pac_thread_id());
    // The first pass runs without a rest, so connecting starts as soon as the thread does. A stop
    // is noticed between entries, after the current entry's slots are done.
    for (PacServerEntry* e = list->first; e && !stopping(); e = e->next) {
      for (PacAuthSocBind& s : e->slots) {
        pthread_mutex_lock(pac_global_mutex());
        bool mine = s.enabled.load() && !s.inUse.load();
        if (mine) s.inUse.store(1);
        pthread_mutex_unlock(pac_global_mutex());
        if (!mine) continue;
        pacauth_keep_slot(e, &s);
        pacpool::releaseSlot(&s);
      }
    }
  } while (restFor(pac_timings().sleeperPeriodMs));
  return nullptr;
}

// The caller must have claimed the slot, since its socket and address change here without a lock.
// Returns 0 when the slot is connected or disabled.
int pacauth_keep_slot(PacServerEntry* entry, PacAuthSocBind* slot) {
  if (!slot->enabled.load()) return 0;
  const PacTimings& t = pac_timings();
  uint32_t now = pac_time();
  if (slot->connected.load() && slot->lastUse.load() != 0) {
    int fd = slot->socket.load();
    // With idleSeconds at 60, a slot last used at 100 is pinged at 161 but not at 160.
    if (now - slot->lastUse.load() > t.idleSeconds && pacauth_ping(slot, 0) != 0) {
      pac_msg(1, 89, static_cast<unsigned>(fd));
      pacpool::dropConnection(slot);
    }
    if (slot->connected.load() && now - slot->connectTime.load() > t.recycleSeconds) pacauth_close_session(slot, 1);
  }
  // A connection dropped above doesn't return here, so it is replaced in the same pass.
  if (slot->connected.load()) return 0;

  char address[64];
  if (pac_resolve_host(entry->hostname, nullptr, 0, address, sizeof address) != 0) {
    pac_msg(1, 30, entry->hostname);
    // A name that can't be resolved disables the slot, and the sleeper then skips it. Socket and
    // connect failures below leave it enabled, so the next pass tries again.
    slot->enabled.store(0);
    slot->connected.store(0);
    return 1;
  }
  memset(&slot->address, 0, sizeof slot->address);
  slot->address.sin_family = AF_INET;
  slot->address.sin_port = htons(static_cast<uint16_t>(entry->port));
  inet_pton(AF_INET, address, &slot->address.sin_addr);
  int fd = pac_stream_socket();
  if (fd < 0) {
    pac_msg(1, 20, errno, "socket");
    return 1;
  }
  // Stored before connecting, so that dropConnection finds the descriptor to close if the connect
  // fails.
  slot->socket.store(fd);
  pac_msg(6, 31, static_cast<unsigned>(fd), entry->hostname, entry->port);
  pacauth_timeout_add(slot);
  int rc = pac_connect(fd, &slot->address, pacauth_timeout_seconds());
  pacauth_timeout_remove(slot);
  if (rc == 0) {
    slot->lastUse.store(now);
    slot->connectTime.store(now);
    slot->connected.store(1);
    return 0;
  }
  pac_msg(1, 21, rc);
  pacpool::dropConnection(slot);
  return 1;
}

// The rest between passes ends early on a stop, so the join in pacauth_pool_stop needn't wait out
// a whole period.
void* pacauth_timeout_thread(void*) {
  do {
    pacauth_timeout_pass();
  } while (restFor(pac_timings().timeoutPassMs));
  return nullptr;
}

}  // extern "C"
