// The log queue and the log writer thread.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "corvlib/catalog.h"
#include "corvlib/httime.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/threadlib.h"
#include "corvlib/trace.h"
#include "server/config/config.h"
#include "server/config/static_config.h"
#include "server/runtime/nls_format.h"
#include "server/snmp/snmp_stats.h"
#include "server/utils/api_steps.h"
#include "server/utils/log.h"
#include "server/utils/log_cache_agent.h"
#include "server/utils/log_files.h"
#include "server/utils/log_queue.h"
#include "server/utils/server_stats.h"

// The direct open of the files module (the writer, or start-up before it).
int HTLog_openAllDirect(LTHD* lthd);

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_CACHE;
constexpr int kBatch = 50;          // a pass starts at once with this many records queued
constexpr int kReadyPollMs = 1000;  // while waiting for the first open of the error and event logs
constexpr int kAgentPauseMs = 500;  // after a start of the cache agent

std::atomic<int> g_passMs{500};

// The queue. The mutex guards the list, its tail, the counts and the flags
// that change what the writer does next.
struct Queue {
  std::mutex lock;
  std::condition_variable wake;      // the writer's: records to write, or a request
  std::condition_variable done;      // a reopen or the stop has been done
  std::condition_variable released;  // producers blocked by the wait policy
  HTLogRecord* head = nullptr;
  HTLogRecord* tail = nullptr;
  int queued = 0;
  int inFlight = 0;
  int waiting = 0;        // producers blocked by the wait policy
  int releases = 0;       // releases handed out that no blocked producer has taken yet
  bool accepting = true;  // false after the final drain at stop
  bool reopen = false;    // a restart asked for a reopen
  long reopenDone = 0;    // reopens done (a waiter watches it change)
  int reopenResult = 1;
  bool stop = false;       // HTLog_shutdown asked the writer to end
  bool flush = false;      // HTLog_flushQueue asked for a pass now
  long passesStarted = 0;  // passes that took the live list
  long passesDone = 0;
};
Queue g_queue;

std::atomic<bool> g_started{false};  // a writer thread runs (or is starting)
std::atomic<bool> g_running{false};  // the writer takes the queue's records
std::atomic<int> g_logDay{-1};
std::atomic<int> g_warning{0};  // 0 not yet, 1 to print, 2 printed
std::atomic<int> g_gmt{0};      // LogTime GMT of the configuration the logs were opened for
thread_local bool t_writer = false;

int limit() { return HTMyStaticConfig.maxLogQueueLength; }
int policy() { return HTMyStaticConfig.logQueueFullAction; }

// Takes the whole live list.
HTLogRecord* takeAll(int* count, bool passStart = false) {
  std::lock_guard<std::mutex> guard(g_queue.lock);
  if (passStart) {
    ++g_queue.passesStarted;
    g_queue.flush = false;
  }
  HTLogRecord* list = g_queue.head;
  g_queue.head = g_queue.tail = nullptr;
  g_queue.inFlight += g_queue.queued;
  *count = g_queue.queued;
  g_queue.queued = 0;
  return list;
}

// One record of the taken list is done: in flight - 1; under the wait
// policy a blocked producer is released for it.
void recordDone(bool warn) {
  bool print = false;
  {
    std::lock_guard<std::mutex> guard(g_queue.lock);
    --g_queue.inFlight;
    if (policy() == HT_LOGQ_WAIT && g_queue.waiting > 0) {
      // One release per record written, counted: two releases made before
      // their producers sleep still release two producers.
      ++g_queue.releases;
      --g_queue.waiting;
      g_queue.released.notify_one();
      if (warn && g_warning.load() == 0 && limit() % 10 != 1) g_warning.store(1);
    }
  }
  if (g_warning.load() == 1) {
    g_warning.store(2);
    print = true;
  }
  if (print) {
    nlsFprintf(stderr, "WARNING: Max Log queue limit %d is reached. Worker threads will wait...\n", limit());
    nlsFprintf(stderr, "         Please use following directive in qelproxy.conf to change logging policy.\n");
    nlsFprintf(stderr, "             maxlogqueuelength <limit> [none | skip | wait(default)]\n");
  }
}

// Releases every producer still blocked (at the stop, so that none hangs).
void releaseProducers() {
  std::lock_guard<std::mutex> guard(g_queue.lock);
  g_queue.releases += g_queue.waiting;
  g_queue.waiting = 0;
  g_queue.released.notify_all();
}

// Puts records made after midnight back at the head of the live list, in
// their order, ahead of anything queued meanwhile.
void requeueFront(HTLogRecord* first, HTLogRecord* last, int count) {
  if (!first) return;
  std::lock_guard<std::mutex> guard(g_queue.lock);
  last->next = g_queue.head;
  g_queue.head = first;
  if (!g_queue.tail) g_queue.tail = last;
  g_queue.queued += count;
}

// Writes a taken list (oldest first). With a day change, records of a later
// day than oldDay are put back for the new files.
void writeList(HTLogRecord* list, LTHD* lthd, bool dayChanged, int oldDay) {
  HTLogRecord* laterFirst = nullptr;
  HTLogRecord* laterLast = nullptr;
  int later = 0;
  while (list) {
    HTLogRecord* r = list;
    list = r->next;
    r->next = nullptr;
    recordDone(!dayChanged);
    if (dayChanged && r->dayNumber > oldDay) {
      if (laterLast) {
        laterLast->next = r;
      } else {
        laterFirst = r;
      }
      laterLast = r;
      ++later;
      continue;
    }
    HTLog_writeRecord(r, lthd);
  }
  if (later) {
    // They are queued again: count them as queued, not in flight.
    requeueFront(laterFirst, laterLast, later);
  }
}

// The midnight work after the old day's records are written.
void newDay(int day, LTHD* lthd) {
  HTLog_flushAll();
  HTStats_resetDaily();
  HTLog_setLogDay(day);
  HTLog_reopenFiles(HT_LOGOPEN_MIDNIGHT, lthd);
  HTLog_redirectStdio(lthd);
  HTLog_cacheAgentMidnight(HTConfig_current(lthd), lthd);
  if (ApiStepMask(lthd) & HT_API_MIDNIGHT) ApiStep_run(HT_API_STEP_MIDNIGHT, lthd);
}

// One pass: everything queued, the day change, a reopen asked for.
void pass(LTHD* lthd, int today) {
  HTThreadCtx_enterWork(HT_KIND_LOG, lthd);
  LockSNMPVariables();
  int taken = 0;
  HTLogRecord* list = takeAll(&taken, true);
  const int oldDay = HTLog_logDay();
  const bool dayChanged = today != oldDay;
  writeList(list, lthd, dayChanged, oldDay);
  if (dayChanged) {
    newDay(today, lthd);
    // The records put back for the new day go into the new files now.
    int later = 0;
    writeList(takeAll(&later), lthd, false, today);
    HTLog_flushAll();
  } else {
    HTLog_flushAll();
    if (HTMyStaticConfig.maxLogFileSize > 0) HTLog_rollBySize(lthd);
  }

  bool reopen;
  {
    std::lock_guard<std::mutex> guard(g_queue.lock);
    reopen = g_queue.reopen;
    g_queue.reopen = false;
  }
  if (reopen) {
    // What was queued before the request is written into the old files first.
    int more = 0;
    writeList(takeAll(&more), lthd, false, oldDay);
    int result = HTLog_reopenFiles(HT_LOGOPEN_RESTART, lthd);
    std::lock_guard<std::mutex> guard(g_queue.lock);
    g_queue.reopenResult = result;
    ++g_queue.reopenDone;
    g_queue.done.notify_all();
  }

  StampSNMPCounters();
  StampSNMPDay();
  UnlockSNMPVariables();
  {
    std::lock_guard<std::mutex> guard(g_queue.lock);
    ++g_queue.passesDone;
    g_queue.done.notify_all();
  }
  const int added = HTLogQueue_queued();
  if (added > 0) HTTRACE(kTrace, "............ while we were working, %d elements got added.\n", added);
  HTThreadCtx_leaveWork(HT_KIND_LOG, lthd);
}

// The final drain at the stop: nothing more is accepted, every record
// queued is written, and the files are closed.
void drainAndClose(LTHD* lthd) {
  {
    std::lock_guard<std::mutex> guard(g_queue.lock);
    g_queue.accepting = false;
  }
  g_running.store(false);
  int n = 0;
  while (HTLogRecord* list = takeAll(&n)) writeList(list, lthd, false, HTLog_logDay());
  releaseProducers();
  HTLog_closeAll(lthd, 1);
}

bool onWriterSide() { return t_writer || !g_running.load(); }

}  // namespace

struct HTLogRecord* HTLogRecord_new(const char* referer, const char* userAgent, const char* cookie) {
  const size_t lr = referer ? strlen(referer) + 1 : 0;
  const size_t la = userAgent ? strlen(userAgent) + 1 : 0;
  const size_t lc = cookie ? strlen(cookie) + 1 : 0;
  auto* r = static_cast<HTLogRecord*>(calloc(1, sizeof(HTLogRecord) + lr + la + lc));
  if (!r) return nullptr;
  char* extra = reinterpret_cast<char*>(r + 1);
  if (referer) {
    r->referer = static_cast<char*>(memcpy(extra, referer, lr));
    extra += lr;
  }
  if (userAgent) {
    r->userAgent = static_cast<char*>(memcpy(extra, userAgent, la));
    extra += la;
  }
  if (cookie) r->cookie = static_cast<char*>(memcpy(extra, cookie, lc));
  return r;
}

void HTLogRecord_free(struct HTLogRecord* record) {
  if (!record) return;
  free(record->line);
  free(record);
}

void HTLogRecord_stamp(struct HTLogRecord* r, LTHD* lthd) {
  const int gmt = HTLog_gmt(lthd);
  const int64_t now = HTTime_now();
  r->logTime = now;
  HTTime_logTime(now, gmt, &r->time);
  HTTime_logStampWith(now, gmt, HTMyStaticConfig.dateWithMonthNumber, r->stamp);
  r->dayNumber = HTTime_dayNumber(now, gmt);
}

int HTLogQueue_admit(void) {
  if (t_writer) return 1;  // the writer never waits on its own queue
  const int p = policy();
  if (p == HT_LOGQ_NONE) return 1;
  std::unique_lock<std::mutex> lock(g_queue.lock);
  if (g_queue.queued + g_queue.inFlight <= limit()) return 1;
  if (p == HT_LOGQ_SKIP) return 0;
  // Wait: only a running writer can release the producer.
  if (!g_running.load() || !g_queue.accepting) return 1;
  ++g_queue.waiting;
  g_queue.wake.notify_one();
  g_queue.released.wait(lock, [] { return g_queue.releases > 0; });
  --g_queue.releases;
  return 1;
}

int HTLogQueue_append(struct HTLogRecord* record) {
  record->next = nullptr;
  bool wake;
  {
    std::lock_guard<std::mutex> guard(g_queue.lock);
    if (!g_queue.accepting) {
      HTLogRecord_free(record);
      return 0;
    }
    if (g_queue.tail) {
      g_queue.tail->next = record;
    } else {
      g_queue.head = record;
    }
    g_queue.tail = record;
    wake = ++g_queue.queued == kBatch;
  }
  if (wake) g_queue.wake.notify_one();
  return 1;
}

int HTLogQueue_queued(void) {
  std::lock_guard<std::mutex> guard(g_queue.lock);
  return g_queue.queued;
}

int HTLog_writerRunning(void) { return g_running.load() ? 1 : 0; }
int HTLog_onWriterThread(void) { return t_writer ? 1 : 0; }
int HTLog_logDay(void) { return g_logDay.load(); }
void HTLog_setLogDay(int day) { g_logDay.store(day); }
void HTLog_setPassInterval(int ms) { g_passMs.store(ms > 0 ? ms : 500); }

int HTLog_gmt(LTHD* lthd) {
  // A thread without a configuration of its own takes the setting of the
  // configuration the logs were last opened for.
  const HTConfigData* c = lthd ? HTConfig_current(lthd) : nullptr;
  return c ? (c->log.gmtTime ? 1 : 0) : g_gmt.load();
}

int HTLogString(int kind, char* text, LTHD* lthd) {
  if (!text) return 0;
  const bool early = !g_running.load() && !t_writer;
  if (early) {
    // No writer takes records yet: the line goes to standard error as it
    // is. Once the log files are open it is kept for the writer as well:
    // the start-up opens them before it starts the writer thread, and a
    // cache thread may report in between ("The proxy cache is ready").
    size_t n = strlen(text);
    tfprintf(stderr, "%s%s", text, n && text[n - 1] == '\n' ? "" : "\n");
    if (!HTLog_errorLogReady()) {
      free(text);
      return 1;
    }
  } else if (!HTLogQueue_admit()) {
    free(text);
    return 0;
  }
  // A refused record is freed with its line: the text is kept for standard
  // error.
  const std::string shown = early ? std::string() : std::string(text);
  HTLogRecord* r = HTLogRecord_new(nullptr, nullptr, nullptr);
  if (!r) HTMemory_outOfMemory("QTRWLOG", "server/utils/HTLog", __LINE__, sizeof(HTLogRecord));
  HTLogRecord_stamp(r, lthd);
  r->line = text;
  r->kind = kind;
  if (!HTLogQueue_append(r)) {
    // The stop has drained the queue: the line still reaches standard error.
    if (!early) tfprintf(stderr, "%s", shown.c_str());
    return early ? 1 : 0;
  }
  return 1;
}

void HTLog_init(LTHD*) {
  HTLog_clearRings();
  HTLog_reasonText(0);  // fills the reason texts
  HTErrorLog_setWriter([](const char* format, va_list args) { vHTLog_error(format, nullptr, args); });
}

int HTLog_openAll(LTHD* lthd) {
  if (!onWriterSide()) return HTLog_reopen(lthd, 10000) == 1 ? 1 : 0;
  {
    // Files opened again after a stop take records again.
    std::lock_guard<std::mutex> guard(g_queue.lock);
    g_queue.accepting = true;
  }
  const HTConfigData* c = lthd ? HTConfig_current(lthd) : nullptr;
  if (!c) c = HTConfig_building();
  if (!c && !HTConfig_isLoading()) c = HTConfig_newest();  // start-up: no restart can run yet
  if (c) g_gmt.store(c->log.gmtTime ? 1 : 0);
  HTLog_setLogDay(HTTime_today(HTLog_gmt(lthd)));
  return HTLog_openAllDirect(lthd);
}

void HTLog_requestReopen(void) {
  {
    std::lock_guard<std::mutex> guard(g_queue.lock);
    g_queue.reopen = true;
  }
  g_queue.wake.notify_one();
}

int HTLog_reopen(LTHD* lthd, int waitMs) {
  if (onWriterSide()) return HTLog_reopenFiles(HT_LOGOPEN_RESTART, lthd);
  std::unique_lock<std::mutex> lock(g_queue.lock);
  const long before = g_queue.reopenDone;
  g_queue.reopen = true;
  g_queue.wake.notify_one();
  if (!g_queue.done.wait_for(lock, std::chrono::milliseconds(waitMs),
                             [&] { return g_queue.reopenDone != before || !g_running.load(); })) {
    return -1;
  }
  return g_queue.reopenDone != before ? g_queue.reopenResult : HTLog_reopenFiles(HT_LOGOPEN_RESTART, lthd);
}

int HTLog_flushQueue(LTHD* lthd, int waitMs) {
  if (onWriterSide()) {
    int n = 0;
    while (HTLogRecord* list = takeAll(&n)) writeList(list, lthd, false, HTLog_logDay());
    HTLog_flushAll();
    return 1;
  }
  std::unique_lock<std::mutex> lock(g_queue.lock);
  // The next pass to start takes everything queued now.
  const long target = g_queue.passesStarted + 1;
  g_queue.flush = true;
  g_queue.wake.notify_one();
  return g_queue.done.wait_for(lock, std::chrono::milliseconds(waitMs),
                               [&] { return g_queue.passesDone >= target || !g_running.load(); })
             ? 1
             : 0;
}

void HTLog_thread(void*) {
  if (g_started.exchange(true)) return;
  t_writer = true;
  LTHD* lthd = HTThreadCtx_setKind(HT_KIND_LOG);
  HTTRACE_AT(kTrace, HT_TRACE_LEVEL_VERBOSE, "Log thread.. running\n");
  HTLog_allocateBuffers();
  {
    std::unique_lock<std::mutex> lock(g_queue.lock);
    g_queue.accepting = true;
    while (!g_queue.stop && !(HTLog_errorLogReady() && HTLog_eventLogReady())) {
      g_queue.wake.wait_for(lock, std::chrono::milliseconds(kReadyPollMs));
    }
  }
  HTThreadLib_setPriority(1, 6);
  g_running.store(true);

  // Without an open the files belong to no day yet: they are today's, and
  // no midnight work is due.
  if (HTLog_logDay() < 0) HTLog_setLogDay(HTTime_today(HTLog_gmt(lthd)));

  for (;;) {
    bool stop;
    bool work;
    {
      std::unique_lock<std::mutex> lock(g_queue.lock);
      // Producers blocked by the wait policy are released only by a pass.
      auto due = [] {
        return g_queue.queued >= kBatch || g_queue.waiting > 0 || g_queue.stop || g_queue.reopen || g_queue.flush;
      };
      if (!due()) g_queue.wake.wait_for(lock, std::chrono::milliseconds(g_passMs.load()), due);
      stop = g_queue.stop;
      work = g_queue.queued > 0 || g_queue.reopen || g_queue.flush || stop;
    }
    const int today = HTTime_today(HTLog_gmt(lthd));
    if (HTLog_cacheAgentHooked() && !stop) {
      HTThreadCtx_enterWork(HT_KIND_LOG, lthd);
      const bool started = HTLog_cacheAgentSchedule(HTConfig_current(lthd), lthd) != 0;
      HTThreadCtx_leaveWork(HT_KIND_LOG, lthd);
      if (started) HTThreadLib_sleep(kAgentPauseMs);
    }
    if (work || today != HTLog_logDay()) pass(lthd, today);
    if (stop) break;
  }

  drainAndClose(lthd);
  t_writer = false;
  std::lock_guard<std::mutex> guard(g_queue.lock);
  g_started.store(false);
  g_queue.stop = false;
  g_queue.done.notify_all();
}

void HTLog_shutdown(LTHD* lthd) {
  HTLog_cacheAgentStop();
  if (g_started.load() && !t_writer) {
    std::unique_lock<std::mutex> lock(g_queue.lock);
    g_queue.stop = true;
    g_queue.wake.notify_all();
    g_queue.done.wait(lock, [] { return !g_queue.stop; });
    return;
  }
  // No writer: the caller writes what is queued and closes the files.
  int n = 0;
  while (HTLogRecord* list = takeAll(&n)) writeList(list, lthd, false, HTLog_logDay());
  releaseProducers();
  HTLog_closeAll(lthd, 1);
}
