// Request timers: the per-thread timer records, the timer table, arming and
// clearing, origin sockets, the trip action and the timer thread.
#include "server/proxy/connections/timers.h"

#include <linux/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "corvlib/httime.h"
#include "corvlib/input.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/threadlib.h"
#include "corvlib/trace.h"
#include "server/cgi/script_state.h"
#include "server/config/application.h"
#include "server/config/config.h"
#include "server/config/static_config.h"
#include "server/proxy/connections/listeners.h"
#include "server/rca/rca.h"
#include "server/snmp/snmp_stats.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"
#include "server/utils/log_format.h"
#include "server/utils/log_queue.h"
#include "server/utils/user_dirs.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_TIMER;
constexpr HTTraceComponent kTraceSocket = HT_TRACE_ADMIN;
constexpr HTTraceComponent kTraceProxy = HT_TRACE_STATE;
// As a selective threshold, -1 means that no timer has been picked yet, so the next one looked at
// is taken whatever its deadline.
constexpr int kNoThreshold = -1;
// No byte count taken yet for the connection of a relative timer.
constexpr uint64_t kProgressUnknown = ~uint64_t{0};

// Stays negative until HTTimer_init has run. HTTimer_record then returns null, and arming or
// clearing a timer does nothing but trace.
int g_component = -1;
std::once_flag g_initOnce;

// The timer table and its lock (the timer thread holds the lock for a
// whole scan; the component callbacks take it to place and remove
// records), and the wake-up of the timer thread. Never destroyed: threads
// may still scan while the process exits.
struct Shared {
  // Lock order: this lock first, then a record's own lock, as the scan and the destroy callback
  // do. Taking them the other way round could deadlock with a running scan.
  std::mutex tableLock;
  std::vector<HTTimerRecord*> table;
  // Guards no data of its own. The stop flag is raised under it, so that the raise cannot fall
  // between the sleeper's test of the flag and its wait, where the notify would be lost.
  std::mutex wakeLock;
  std::condition_variable wake;
};
Shared& S() {
  static Shared* shared = new Shared;
  return *shared;
}

std::atomic<int> g_timerStop{0};       // raised by the stop, lowered after the scan that ended every timer
std::atomic<int> g_engineStopping{0};  // raised by the stop for good
std::atomic<int> g_restarting{0};
std::atomic<int64_t> g_restartBegan{0};  // steady-clock milliseconds of the raise, 0 while none
// Raised by the first timer thread and not lowered here. It turns a second timer thread away and
// tells HTTimer_stopPending whether anybody will act on a stop.
std::atomic<int> g_threadRunning{0};
std::atomic<int> g_scanMs{HT_TIMER_SCAN_MS};
std::atomic<int> g_selectiveScanMs{HT_TIMER_SELECTIVE_SCAN_MS};

const HTConfigData* configOf(LTHD* lthd) { return lthd ? HTConfig_current(lthd) : nullptr; }

// Byte progress of a TCP connection (acknowledged by the peer plus received
// from it); 0 when the descriptor is not a TCP socket.
uint64_t progressOf(int fd) {
  if (fd < 0) return 0;
  struct tcp_info info {};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  // The kernel writes back how much of the structure it filled. A kernel that does not know the
  // byte counters returns a shorter length, and the fields beyond it must not be taken for counts.
  if (length < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return 0;
  // The sum moves when data flows in either direction. The caller compares it with the previous
  // sum for equality, so its absolute size does not matter.
  return info.tcpi_bytes_acked + info.tcpi_bytes_received;
}

// Needs the table lock. Takes the first empty entry, so entries emptied by destroyed records are
// used again before the table grows. The index is kept in the record for its removal.
void placeLocked(HTTimerRecord* record) {
  std::vector<HTTimerRecord*>& table = S().table;
  for (size_t i = 0; i < table.size(); ++i) {
    if (!table[i]) {
      table[i] = record;
      record->tableIndex = static_cast<int>(i);
      return;
    }
  }
  // More request threads than the table was sized for: it grows.
  HTTRACE(kTrace, "Timer....... table full at %d entries; growing it.\n", static_cast<int>(table.size()));
  table.push_back(record);
  record->tableIndex = static_cast<int>(table.size() - 1);
}

HTTimerRecord* newRecord(LTHD* lthd) {
  auto* record = static_cast<HTTimerRecord*>(calloc(1, sizeof(HTTimerRecord)));
  if (!record) HTMemory_outOfMemory("HTTimer", "HTTimer_threadSpecificCreate", 107, sizeof(HTTimerRecord));
  for (HTTimerSlot& s : record->slot) {
    // An idle slot is absolute and has no script. The -1 matters because the trip action kills the
    // process of a script slot whose pid is above 0.
    s.absolute = 1;
    s.scriptPid = -1;
  }
  record->tableIndex = -1;
  record->thread = HTThreadCtx_number(lthd);
  record->client.fd = -1;
  // Free origin entries are marked with -1 because 0 is a valid descriptor number and the zeroed
  // memory would look like sockets in use.
  for (int& fd : record->origin) fd = -1;
  // Points into the thread's own context, so the record must be taken out of the table before that
  // context goes away.
  record->timeoutMark = &lthd->HTRequestTimeout;
  // The lock must exist before placeLocked publishes the record: from then on a scan may lock it
  // as soon as the table lock is released.
  pthread_mutex_init(&record->lock, nullptr);
  std::lock_guard<std::mutex> g(S().tableLock);
  HTTRACE(kTrace, "Creating.... timer for thread %d (max %d timers).\n", record->thread,
          static_cast<int>(S().table.size()));
  placeLocked(record);
  HTTRACE(kTrace, "Timer....... for thread %d placed in entry #%d.\n", record->thread, record->tableIndex);
  return record;
}

// The record's copies of the request go with its last timer.
void forgetRequestLocked(HTTimerRecord* r) {
  r->hasClient = 0;
  r->client.fd = -1;
  r->requestLine[0] = '\0';
  r->peer[0] = '\0';
}

// Needs the record lock. Ends all timers of the record at once, nested ones included, but leaves
// the origin sockets, which have their own life within the request.
void freeSlotsLocked(HTTimerRecord* r) {
  for (HTTimerSlot& slot : r->slot) {
    slot.type = HT_TIMER_FREE;
    slot.scriptPid = -1;
  }
  r->top = 0;
  r->active = 0;
  forgetRequestLocked(r);
}

void markTimedOut(HTTimerRecord* r) {
  // The flag is a plain int in the request thread's context but is stored from the timer thread,
  // hence the atomic reference. Relaxed order is enough for a flag that publishes no other data.
  if (r->timeoutMark) std::atomic_ref<int>(*r->timeoutMark).store(1, std::memory_order_relaxed);
}

// Needs the record lock. Drops the numbers without shutting down or closing the sockets.
void forgetOriginsLocked(HTTimerRecord* r) {
  for (int i = 0; i < HT_TIMER_ORIGIN_SOCKETS; ++i) {
    if (r->origin[i] != -1) {
      HTTRACE(kTrace, "HTTimer..... Found unexpected proxy socket %d (index:%d).\n", r->origin[i], i);
      r->origin[i] = -1;
    }
  }
}

// Reset callback: a thread that became a request server after its context
// was made (the administration listener) gets its record now.
void timerReset(int index, int kind, int, LTHD* lthd) {
  // The test for an existing record makes repeated resets harmless: a thread that has one keeps
  // it, with its place in the table.
  if (kind == HT_KIND_REQUEST && !lthd->component[index]) lthd->component[index] = newRecord(lthd);
}

// Uninit callback: a request's timers and origin sockets end with it, so
// nothing the request armed can act on a descriptor it has given back.
int timerUninit(int index, int, int, LTHD* lthd) {
  auto* r = static_cast<HTTimerRecord*>(lthd->component[index]);
  if (!r) return 0;
  pthread_mutex_lock(&r->lock);
  if (r->active) {
    HTTRACE(kTrace, "Timer....... request ended with timers armed; turned off.\n");
    freeSlotsLocked(r);
  }
  // Done even when no timer is armed, since origin sockets are entered independently of timers. A
  // number left behind could later belong to another connection, which a trip would then shut
  // down.
  forgetOriginsLocked(r);
  pthread_mutex_unlock(&r->lock);
  return 0;
}

void errorLine(const HTTimerRecord* r, HTMsgNumber message) { HTTimer_errorLine(message, r->peer, r->requestLine); }

// Whether a slot is due now; a selection updates the threshold and count.
bool dueLocked(HTTimerRecord* r, int s, int64_t now, bool stopping, int& selective, int64_t& threshold) {
  // Needs the record lock. Tests in this order: stop or restart, the timer's own limits, then
  // selective shutdown. A timer that has run out therefore trips without using up one of the
  // selective count.
  HTTimerSlot& slot = r->slot[s];
  if (stopping) {
    HTTRACE(kTrace, "Timer....... Stopping/restarting the current timer.\n");
    return true;
  }
  int64_t deadline = slot.hardLimit;
  if (slot.absolute) {
    if (slot.hardLimit <= now) {
      HTTRACE(kTrace, "Timer....... Absolute timer[%d] tripping (%lu < %lu).\n", s,
              static_cast<unsigned long>(slot.hardLimit), static_cast<unsigned long>(now));
      return true;
    }
  } else {
    // A failed query gives 0 each time. That counts as no movement after the first scan, so such a
    // timer still runs out on inactivity.
    uint64_t progress = progressOf(r->client.fd);
    if (progress != r->progress) {
      r->progress = progress;
      // Activity is dated to the scan that noticed it, not to the moment the bytes moved, so a
      // trip can come up to about one scan late.
      r->lastActivity = now;
    }
    // With 60 seconds of inactivity and activity last seen at 1000, the timer is due at 1060. If a
    // scan at 1040 sees the count changed, that moves to 1100.
    deadline = r->lastActivity + slot.inactivity;
    if (deadline <= now) {
      HTTRACE(kTrace, "Timer....... Relative timer[%d] tripping (no activity for %lu seconds).\n", s,
              static_cast<unsigned long>(now - r->lastActivity));
      return true;
    }
    if (slot.hardLimit <= now) {
      HTTRACE(kTrace, "Timer....... Absolute timer[%d] tripping (%lu < %lu).\n", s,
              static_cast<unsigned long>(slot.hardLimit), static_cast<unsigned long>(now));
      return true;
    }
    // Selective shutdown compares timers by the moment they would end, which for a relative timer
    // is the nearer of its two limits.
    deadline = std::min(deadline, slot.hardLimit);
  }
  if (selective > 0 && (threshold == kNoThreshold || deadline <= threshold)) {
    HTTRACE(kTrace, "Timer....... selective shutdown %s timer[%d] selectiveTimer %lu, selectiveNum %d\n",
            slot.absolute ? "ABS" : "REL", s, static_cast<unsigned long>(deadline), selective);
    // Each pick lowers the bar, so that later picks end no later than the last one. With a count
    // of 3 and deadlines 100, 120 and 90 in table order, 100 is taken first, 120 is passed over,
    // 90 is taken, and 120 stays with a count of 1 unused.
    threshold = deadline;
    --selective;
    return true;
  }
  if (slot.absolute) {
    HTTRACE_AT(kTrace, HT_TRACE_LEVEL_MUCH, "Timer....... not tripping: not at absolute (%lu).\n",
               static_cast<unsigned long>(slot.hardLimit));
  } else {
    HTTRACE_AT(kTrace, HT_TRACE_LEVEL_MUCH,
               "Timer....... not tripping; activity %ld seconds ago, not at absolute (%lu).\n",
               static_cast<long>(now - r->lastActivity), static_cast<unsigned long>(slot.hardLimit));
  }
  return false;
}

// Needs the record lock. The mark is set before the sockets are shut down, so that it precedes the
// wake-up of the blocked request thread. The slots are freed last because the trip action reads
// their types, the pids and the copied request.
void tripLocked(HTTimerRecord* r, int s) {
  markTimedOut(r);
  HTDoAlarm_killThread(r, s);
  freeSlotsLocked(r);
}

void sleepUnlessStopped(int ms) {
  std::unique_lock<std::mutex> lk(S().wakeLock);
  // The predicate is tested before waiting and after each wake-up, so a stop raised earlier
  // returns at once and a spurious wake-up does not shorten the sleep.
  S().wake.wait_for(lk, std::chrono::milliseconds(ms), [] { return g_timerStop.load() != 0; });
}

}  // namespace

const char* HTTimer_typeName(int type) {
  // Indexed by timer type, so the order must follow the HT_TIMER_ constants up to
  // HT_TIMER_CLIENT_READ. A new type needs a name here and a new upper bound in the test below.
  static const char* const kNames[] = {"UNKNOWN",
                                       "input timer",
                                       "output timer",
                                       "script timer",
                                       "persist timer",
                                       "server-side read timer",
                                       "client-side read timer"};
  return type >= 0 && type <= HT_TIMER_CLIENT_READ ? kNames[type] : "???";
}

void HTTimer_init(void) {
  std::call_once(g_initOnce, [] {
    g_component = HTThreadCtx_register("HTTimer", HTTimer_threadSpecificCreate, HTTimer_threadSpecificDestroy,
                                       timerReset, timerUninit);
    // When registering yields no index, the component may already be known under this name, and
    // its index is used.
    if (g_component < 0) g_component = HTThreadCtx_find("HTTimer");
    // Every wait for request-body bytes from a client runs under the
    // client-read timer.
    HTLib_setClientReadTimer(HTTimer_setClientRead, HTTimer_clear);
  });
}

void HTTimer_configFileRead(void) {
  // One entry for each possible request thread plus 16 spare: 40 members and 100 active threads
  // give 156. Negative settings count as 0.
  const size_t size =
      static_cast<size_t>(std::max(0, HTRCA_memberCount()) + std::max(0, HTMyStaticConfig.maxActiveThreads) + 16);
  // Records already placed (threads that exist before a load) keep their
  // entries; the table only grows.
  std::lock_guard<std::mutex> g(S().tableLock);
  if (S().table.size() < size) S().table.resize(size, nullptr);
  HTTRACE(kTrace, "Timer....... table created.\n");
}

void* HTTimer_threadSpecificCreate(int, int kind, LTHD* lthd) {
  if (kind != HT_KIND_REQUEST) {
    HTTRACE(kTrace, "Timer....... not being created for a type-%d thread.\n", kind);
    return nullptr;
  }
  return newRecord(lthd);
}

void HTTimer_threadSpecificDestroy(int index, int, LTHD* lthd) {
  int thread = HTThreadCtx_number(lthd);
  HTTRACE(kTrace, "Destroying.. timer for thread %d.\n", thread);
  auto* r = static_cast<HTTimerRecord*>(lthd->component[index]);
  // Held until the record is freed. A scan keeps this lock from start to end, so none can still be
  // using the record when its memory goes.
  std::lock_guard<std::mutex> g(S().tableLock);
  if (!r) {
    HTTRACE(kTrace, "No timer.... for thread %d.\n", thread);
    return;
  }
  pthread_mutex_lock(&r->lock);
  freeSlotsLocked(r);
  pthread_mutex_unlock(&r->lock);
  int was = r->tableIndex;
  // The entry is cleared only if it still holds this very record, so a stale index cannot remove
  // another thread's.
  if (was >= 0 && static_cast<size_t>(was) < S().table.size() && S().table[was] == r) S().table[was] = nullptr;
  lthd->component[index] = nullptr;
  pthread_mutex_destroy(&r->lock);
  free(r);
  HTTRACE(kTrace, "Destroyed... timer for thread %d (was in index %d).\n", thread, was);
}

HTTimerRecord* HTTimer_record(LTHD* lthd) {
  if (!lthd || g_component < 0) return nullptr;
  return static_cast<HTTimerRecord*>(lthd->component[g_component]);
}

// Arms a timer on top of those already running, up to HT_TIMER_SLOTS. The value is the process id
// for a script timer and is ignored for other types. Each call refreshes the record's copies of
// client, request line and peer, so that a trip from the timer thread reads these instead of the
// request thread's changing context.
void HTTimer_set(int seconds, int value, int type, LTHD* lthd) {
  const int64_t now = HTTime_now();
  HTTimerRecord* r = HTTimer_record(lthd);
  if (!r) {
    HTTRACE(kTrace, "TIMER....... couldn't create a timer as we don't have a timer structure.\n");
    return;
  }
  const HTConfigData* cfg = configOf(lthd);
  pthread_mutex_lock(&r->lock);
  r->hasClient = lthd->HTSoc != nullptr;
  if (lthd->HTSoc) {
    r->client = *lthd->HTSoc;
  } else {
    r->client.fd = -1;
  }
  const char* line = lthd->HTReqLine ? lthd->HTReqLine : "";
  // One byte is kept for the terminator. A longer request line is cut, which shows only in the
  // error-log line.
  const size_t lineLength = strnlen(line, sizeof r->requestLine - 1);
  memcpy(r->requestLine, line, lineLength);
  r->requestLine[lineLength] = '\0';
  memcpy(r->peer, lthd->HTClientAddr, sizeof r->peer);
  r->peer[sizeof r->peer - 1] = '\0';

  // Slots work as a stack whose top is the newest timer. On an idle record the top is 0 and slot 0
  // is free; with one timer armed the search moves on to slot 1.
  int s = r->top;
  while (s < HT_TIMER_SLOTS && r->slot[s].type != HT_TIMER_FREE) ++s;
  if (s == HT_TIMER_SLOTS) {
    // The new timer is dropped and the earlier ones go on. The caller is not told;
    // HTTimer_setClientRead therefore checks the top slot afterwards.
    HTTRACE(kTrace, "TIMER....... concurrent timer overflow!.\n");
    pthread_mutex_unlock(&r->lock);
    return;
  }
  r->top = s;
  HTTimerSlot& slot = r->slot[s];
  if (type == HT_TIMER_OUTPUT && cfg && cfg->flexibleTimeouts) {
    // Relative: ends after `seconds` without activity; the hard limit lets
    // a transfer that keeps moving run as long as the fixed rule would.
    slot.absolute = 0;
    slot.inactivity = seconds;
    // With an output time-out of 60, a script time-out of 300 and a start at 1000, a stalled
    // transfer ends about 1060 and a moving one at 1300. The maximum keeps the hard limit from
    // falling before the inactivity limit when the script time-out is shorter.
    slot.hardLimit = now + std::max(seconds, cfg->scriptTimeout);
    r->lastActivity = now;
    // The connection's byte count is read by the first scan rather than
    // here (a system call per request): that scan counts as activity, so
    // the inactivity period starts at most one scan later than the arming.
    r->progress = kProgressUnknown;
    HTTRACE(kTrace, "TIMER....... timer[%d] Relative %s: %d seconds of inactivity, hard limit at %lu.\n", s,
            HTTimer_typeName(type), seconds, static_cast<unsigned long>(slot.hardLimit));
  } else {
    slot.absolute = 1;
    slot.inactivity = 0;
    slot.hardLimit = now + seconds;
    HTTRACE(kTrace, "TIMER....... timer[%d] Absolute %s: hard limit at %lu.\n", s, HTTimer_typeName(type),
            static_cast<unsigned long>(slot.hardLimit));
  }
  slot.type = type;
  slot.scriptPid = type == HT_TIMER_SCRIPT ? value : -1;
  r->active = 1;
  // Once the engine stops, a request that starts reading on a kept-alive
  // connection is ended at once: running connections come to an end.
  if (type == HT_TIMER_INPUT && g_engineStopping.load()) tripLocked(r, s);
  pthread_mutex_unlock(&r->lock);
}

// Ends the newest timer only, so calls must pair with the arming calls in reverse order.
void HTTimer_delete(LTHD* lthd) {
  HTTimerRecord* r = HTTimer_record(lthd);
  if (!r) {
    HTTRACE(kTrace, "TIMER....... Error: couldn't delete a timer as we don't have a timer structure.\n");
    return;
  }
  pthread_mutex_lock(&r->lock);
  // This is also the normal case after a trip, which has freed all slots already: the request's
  // own clearing call then finds nothing to do.
  if (!r->active) {
    HTTRACE(kTrace, "TIMER....... Timer already turned off.\n");
    pthread_mutex_unlock(&r->lock);
    return;
  }
  HTTimerSlot& slot = r->slot[r->top];
  HTTRACE(kTrace, "TIMER....... timer[%d] type %s is turned off\n", r->top, HTTimer_typeName(slot.type));
  slot.type = HT_TIMER_FREE;
  slot.scriptPid = -1;
  // With timers in slots 0 and 1, slot 1 is freed and the top falls to 0, which is still in use,
  // so the record stays active. With one timer the top stays 0, the slot is free and the record
  // goes idle.
  if (r->top > 0) --r->top;
  if (r->slot[r->top].type == HT_TIMER_FREE) {
    r->active = 0;
    forgetRequestLocked(r);
  }
  pthread_mutex_unlock(&r->lock);
}

void HTTimer_setInput(LTHD* lthd) {
  // Armed even with InputTimeout 0 (it then trips at the next scan).
  if (const HTConfigData* c = configOf(lthd)) HTTimer_set(c->inputTimeout, -1, HT_TIMER_INPUT, lthd);
}

// Arms the input timer for a request whose first byte came earlier, at the given time, so that the
// seconds already spent count against it.
void HTTimer_setInputSince(int64_t since, LTHD* lthd) {
  const HTConfigData* c = configOf(lthd);
  if (!c) return;
  const int64_t left = since + c->inputTimeout - HTTime_now();
  // With an InputTimeout of 60 and a start at 1000, 15 seconds are left at 1045. At 1070 the
  // result is negative and becomes 0, which trips at the next scan. If the clock was set back and
  // more than 60 comes out, it is held to 60.
  HTTimer_set(left > 0 ? static_cast<int>(std::min<int64_t>(left, c->inputTimeout)) : 0, -1, HT_TIMER_INPUT, lthd);
}

void HTTimer_setOutput(LTHD* lthd) {
  const HTConfigData* c = configOf(lthd);
  // A time-out of 0 means no output timer, unlike the input timer, which is armed even then.
  if (c && c->outputTimeout > 0) HTTimer_set(c->outputTimeout, -1, HT_TIMER_OUTPUT, lthd);
}

void HTTimer_setScript(int pid, LTHD* lthd) {
  const HTConfigData* c = configOf(lthd);
  int seconds = c ? c->scriptTimeout : 0;
  HTTRACE(kTrace, "TimeOut..... set for process %d (%d secs)\n", pid, seconds);
  // The pid is kept in the script state as well as in the timer slot. HTTimer_clear sets it back
  // to -1 there.
  if (HTScriptState* s = HTScript_state(lthd)) s->pid = pid;
  HTTimer_set(seconds, pid, HT_TIMER_SCRIPT, lthd);
}

void HTTimer_setPersist(LTHD* lthd) {
  const HTConfigData* c = configOf(lthd);
  if (c && c->persistTimeout > 0) HTTimer_set(c->persistTimeout, -1, HT_TIMER_PERSIST, lthd);
}

void HTTimer_setServerRead(LTHD* lthd) {
  if (!configOf(lthd)) return;
  int seconds = HTApplication_requestReadTimeout(lthd);  // an Application block's own, else ReadTimeout
  if (seconds > 0) HTTimer_set(seconds, -1, HT_TIMER_SERVER_READ, lthd);
}

// Returns 1 when a client-read timer is armed and the caller has to clear it, else 0. Without a
// ClientReadTimeout the general ReadTimeout applies; when neither is above 0, nothing is armed.
int HTTimer_setClientRead(LTHD* lthd) {
  const HTConfigData* c = configOf(lthd);
  if (!c || !HTTimer_record(lthd)) return 0;
  int seconds = c->clientReadTimeout > 0 ? c->clientReadTimeout : c->readTimeout;
  if (seconds <= 0) return 0;
  HTTimer_set(seconds, -1, HT_TIMER_CLIENT_READ, lthd);
  // Four timers already armed leave no slot: then there is nothing to clear.
  HTTimerRecord* r = HTTimer_record(lthd);
  pthread_mutex_lock(&r->lock);
  // Read under the lock because the timer thread may have tripped the timer in the meantime. The
  // record is then inactive, and 0 is right since nothing is left to clear.
  const int armed = r->active && r->slot[r->top].type == HT_TIMER_CLIENT_READ;
  pthread_mutex_unlock(&r->lock);
  return armed;
}

void HTTimer_clear(LTHD* lthd) {
  if (HTScriptState* s = HTScript_state(lthd)) s->pid = -1;
  HTTimer_delete(lthd);
}

// Three uses: a remove pointer takes that socket out, otherwise an add pointer enters one, and two
// null pointers forget all. When both are given, remove wins and add is ignored.
void HTTimer_setProxySocketFn(int* add, int* remove, LTHD* lthd) {
  HTTimerRecord* r = HTTimer_record(lthd);
  if (!r) {
    if (add || remove) {
      HTTRACE(kTrace, "Error....... couldn't update a timer as we don't have a timer structure.\n");
    }
    return;
  }
  pthread_mutex_lock(&r->lock);
  if (remove) {
    int fd = *remove;
    if (fd < 0) {
      HTTRACE(kTrace, "HTTimer..... won't try to reset socket -1.\n");
    } else {
      int i = 0;
      while (i < HT_TIMER_ORIGIN_SOCKETS && r->origin[i] != fd) ++i;
      if (i < HT_TIMER_ORIGIN_SOCKETS) {
        HTTRACE(kTrace, "HTTimer..... removing proxy socket %d from timer array %d.\n", fd, i);
        // The socket should be taken out before its descriptor is closed. A number still listed
        // here is shut down by a trip, even if the system has given it to a new connection by
        // then.
        r->origin[i] = -1;
      } else {
        HTTRACE(kTrace, "HTTimer..... couldn't reset proxy socket %d - not found in array.\n", fd);
      }
    }
  } else if (add) {
    int fd = *add;
    if (fd < 0) {
      HTTRACE(kTrace, "HTTimer..... won't add proxy socket -1.\n");
    } else {
      int i = 0;
      while (i < HT_TIMER_ORIGIN_SOCKETS && r->origin[i] != -1) ++i;
      if (i < HT_TIMER_ORIGIN_SOCKETS) {
        HTTRACE(kTrace, "HTTimer..... adding proxy socket %d to timer array %d.\n", fd, i);
        r->origin[i] = fd;
      } else {
        // The request goes on, but a trip will not shut this socket down, so a wait on it is not
        // cut short by the timers.
        HTTRACE(kTrace, "HTTimer..... couldn't update timer because too many proxy sockets in use.\n");
      }
    }
  } else {
    forgetOriginsLocked(r);
  }
  pthread_mutex_unlock(&r->lock);
}

void HTTimer_signalStop(void) {
  HTTRACE(kTrace, "Timer....... proxy signaled to stop.\n");
  // Raised before the scan is asked for. An input timer armed around this moment either sees this
  // flag and trips itself, or was armed early enough for the stopping scan to find it.
  g_engineStopping.store(1);
  {
    std::lock_guard<std::mutex> g(S().wakeLock);
    g_timerStop.store(1);
  }
  S().wake.notify_all();
}

// 1 from the signal until the scan that ended the timers is done. Without a timer thread it is 0,
// so that a caller waiting for the stop does not wait for a scan that nobody will run.
int HTTimer_stopPending(void) { return g_timerStop.load() && g_threadRunning.load() ? 1 : 0; }

void HTTimer_setRestarting(int on) {
  const int64_t began =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  // Stored before the flag, so that whoever sees a restart under way also finds when it began. The
  // steady clock keeps the elapsed time right when the system time is changed.
  g_restartBegan.store(on ? began : 0);
  g_restarting.store(on ? 1 : 0);
}
int HTTimer_restarting(void) { return g_restarting.load(); }
int64_t HTTimer_restartBegan(void) { return g_restartBegan.load(); }
int HTTimer_engineStopping(void) { return g_engineStopping.load(); }

void HTTimer_errorLine(HTMsgNumber message, const char* peer, const char* requestLine) {
  char stamp[HT_LOG_STAMP_LEN];
  HTTime_logStampWith(HTTime_now(), HTLog_gmt(HTThreadCtx_current()), HTMyStaticConfig.dateWithMonthNumber, stamp);
  char text[512];
  // The message text is used as the format and must take two strings, the peer and then the
  // request line. Text beyond 511 characters is cut, and a null request line counts as empty.
  snprintf(text, sizeof text, HTMsg(message), peer, HTLog_escaped(requestLine ? requestLine : "").c_str());
  std::string line = std::string("[") + stamp + "] " + text + "\n";
  // The logger is handed a heap copy, since the local string ends with this function. The copy is
  // not freed here.
  char* heap = strdup(line.c_str());
  if (!heap) HTMemory_outOfMemory("HTTimer", "HTDoAlarm_killThread", __LINE__, line.size() + 1);
  HTLogString(3, heap, nullptr);
}

// Called with the record lock held. It ends no thread: it shuts sockets down, so that blocking
// calls of the request thread return, and kills the request's scripts. The descriptors stay open.
void HTDoAlarm_killThread(HTTimerRecord* r, int s) {
  const int type = r->slot[s].type;
  const char* name = HTTimer_typeName(type);
  HTTRACE(kTraceSocket, "Timer....... Slam type %s on client side socket %d.\n", name, r->client.fd);
  if (!r->hasClient) {
    CountSNMPTimeout(nullptr);
  } else if (r->client.fd == -1) {
    HTTRACE(kTraceSocket, "Timer....... Could not shutdown client side invalid sock.\n");
  } else {
    // An output time-out also shuts the send side: a worker blocked writing
    // to a client that stopped reading is woken only by that.
    int rc = HTSocket_shutdown(&r->client, type == HT_TIMER_OUTPUT ? 2 : 0);
    HTTRACE(kTraceSocket, "Timer....... Shutdown client read channel rc = %d.\n", rc);
    CountSNMPTimeout(&r->client);
    HTMsgNumber message = HT_MSG_NONE;
    switch (type) {
      case HT_TIMER_INPUT: message = HT_MSG_INPUT_TIMEOUT; break;
      case HT_TIMER_OUTPUT: message = HT_MSG_OUTPUT_TIMEOUT; break;
      case HT_TIMER_SCRIPT: message = HT_MSG_SCRIPT_TIMEOUT; break;
      case HT_TIMER_PERSIST:
        if (HTTrace_control(0)->persistLogging.load(std::memory_order_relaxed)) message = HT_MSG_PERSIST_TIMEOUT;
        break;
      // Read timers, on either side, shut the connection down and are counted, but write no
      // error-log line.
      default: break;
    }
    if (message) errorLine(r, message);
  }
  for (int& fd : r->origin) {
    if (fd == -1) continue;
    HTTRACE(kTrace, "Timer..... Time out (%s) - killing proxy socket %d.\n", name, fd);
    HTTRACE(kTraceProxy, "Timer....... Proxy socket(%d) shutdown\n", fd);
    shutdown(fd, SHUT_RDWR);
    // Forgetting the socket keeps a later trip from touching the number again. When the request
    // thread removes it afterwards, it is just not found.
    fd = -1;
  }
  // Every script of the request ends with it.
  for (int i = r->top; i >= 0; --i) {
    int pid = r->slot[i].type == HT_TIMER_SCRIPT ? r->slot[i].scriptPid : -1;
    if (pid <= 0) continue;
    HTTRACE(kTrace, "Timing out (%s) on script process id %d\n", name, pid);
    HTScript_kill(pid);
    r->slot[i].scriptPid = -1;
  }
}

// Looks at all records once and returns the number of trips. Selective is the number of timers to
// end early; -1 asks for an ordinary scan.
int HTTimer_scan(int selective) {
  const bool stopping = g_timerStop.load() != 0;
  // Taken once, so that all timers of a scan are judged against the same moment however long the
  // trips take.
  const int64_t now = HTTime_now();
  HTTRACE(kTrace, "Timer....... selectiveNum = %d\n", selective);
  int64_t threshold = kNoThreshold;
  int passed = 0;
  int trips = 0;
  std::lock_guard<std::mutex> g(S().tableLock);
  const std::vector<HTTimerRecord*>& table = S().table;
  for (size_t i = 0; i < table.size(); ++i) {
    // After nine active records in a row without a pick the bar is dropped, and the next timer is
    // taken whatever its deadline. Otherwise one early low deadline could leave most of the count
    // unused.
    if (passed > 8) threshold = kNoThreshold;
    HTTimerRecord* r = table[i];
    if (!r) continue;
    pthread_mutex_lock(&r->lock);
    if (!r->active) {
      pthread_mutex_unlock(&r->lock);
      continue;
    }
    if (r->top == 0 && r->slot[0].type == HT_TIMER_FREE) {
      r->active = 0;
      pthread_mutex_unlock(&r->lock);
      continue;
    }
    // The restart flag is read again for each record, so a restart that begins during the scan
    // already ends the remaining timers.
    const bool all = stopping || g_restarting.load();
    int due = -1;
    // From the newest timer down, stopping at the first one due. That slot decides the message;
    // the trip then ends the others with it.
    for (int s = r->top; s >= 0 && due < 0; --s) {
      if (r->slot[s].type == HT_TIMER_FREE) {
        HTTRACE(kTrace, "Timer....... fix me current %d.\n", s);
        continue;
      }
      if (dueLocked(r, s, now, all, selective, threshold)) due = s;
    }
    if (due >= 0) {
      if (selective >= 0) passed = 0;
      tripLocked(r, due);
      pthread_mutex_unlock(&r->lock);
      ++trips;
      // The largest size_t value wraps to 0 with the loop's increment. The scan still comes to an
      // end, because a tripped record is inactive and is skipped on the next round.
      i = static_cast<size_t>(-1);  // from the first entry again
      continue;
    }
    if (selective >= 0) ++passed;
    pthread_mutex_unlock(&r->lock);
  }
  return trips;
}

void HTTimer_setScanPeriods(int scanMs, int selectiveScanMs) {
  // Both periods are in milliseconds and apply from the next sleep; one already under way runs its
  // old length.
  g_scanMs.store(scanMs);
  g_selectiveScanMs.store(selectiveScanMs);
}

void HTTimer_thread(void*) {
  tzset();
  LTHD* lthd = HTThreadCtx_setKind(HT_KIND_TIMER);
  if (g_threadRunning.exchange(1)) return;
  HTTRACE_AT(kTrace, HT_TRACE_LEVEL_VERBOSE, "Timers...... enabled\n");
  HTThreadLib_setPriority(1, 7);
  bool afterSelective = false;
  for (;;) {
    // The wait after a selective scan has its own period. With a stop pending there is no wait at
    // all.
    if (!g_timerStop.load()) sleepUnlessStopped(afterSelective ? g_selectiveScanMs.load() : g_scanMs.load());
    // Read before the scan and used again after it. A stop raised while the scan runs is then not
    // lowered below but handled by the next round, which starts without sleeping.
    const bool stopping = g_timerStop.load() != 0;
    // Each scan is a stretch of work: it reads the newest configuration and
    // holds none while the thread sleeps.
    HTThreadCtx_enterWork(HT_KIND_TIMER, lthd);
    int selective = -1;
    // Half of the allowed threads: 100 gives 50. With 0 or 1 the result is 0, and the scan picks
    // nothing early but still counts as selective for the next wait.
    if (HTDaemon_takeSelectiveShutdown()) selective = std::max(0, HTMyStaticConfig.maxActiveThreads) / 2;
    afterSelective = selective >= 0;
    HTTimer_scan(selective);
    HTThreadCtx_leaveWork(HT_KIND_TIMER, lthd);
    // Lowered after the scan, which is what HTTimer_stopPending reports as the end of the stop.
    // The thread itself goes on running.
    if (stopping) g_timerStop.store(0);
  }
}
