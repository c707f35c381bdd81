// Request timers: a worker arms a timer around every blocking phase of a
// request (reading it, writing the reply, running a script, reading from
// the origin) and clears it afterwards; the timer thread ends a request
// whose timer runs out.
//
// Every request-serving thread (kind 1) has one timer record, the "HTTimer"
// component of its LTHD: a stack of four timer slots, the origin sockets the
// request has open, and copies of the client socket, the request line and
// the client's address taken when a timer is armed. The process-wide timer
// table holds every record; it grows when more request threads exist than
// it was sized for, so no request thread goes without timers.
//
// A trip (the timer ran out, the engine stops or restarts, or a selective
// shutdown chose the request) marks the request as timed out, shuts down
// the client socket's receive side (both sides for an output timer, so a
// worker blocked writing to a client that stopped reading is freed), shuts
// down the request's origin sockets, ends its scripts and writes an
// error-log line. The thread sees the trip through HTRequestTimeout and its
// failing reads and writes.
//
// Script process ids belong to the script timer that was armed with them:
// no other timer sets or overwrites one, and a trip ends only processes the
// engine started itself (HTProcess_terminate, server/utils/host_services.h).
//
// Activity of a relative (output) timer is the progress of the client's
// TCP connection: bytes the client acknowledged or sent since the last
// look. The timer thread samples it at every scan.
#pragma once
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>

#include "corvlib/socket.h"
#include "server/utils/engine_export.h"
#include "server/utils/engine_messages.h"

struct LTHD;

// Timer types.
enum HTTimerType {
  HT_TIMER_FREE = 0,
  HT_TIMER_INPUT = 1,
  HT_TIMER_OUTPUT = 2,
  HT_TIMER_SCRIPT = 3,
  HT_TIMER_PERSIST = 4,
  HT_TIMER_SERVER_READ = 5,
  HT_TIMER_CLIENT_READ = 6,
};

#define HT_TIMER_SLOTS 4
#define HT_TIMER_ORIGIN_SOCKETS 5
#define HT_TIMER_REQLINE_MAX 80  // characters of the request line a trip reports

struct HTTimerSlot {
  int type;           // HTTimerType; 0 = free
  int64_t hardLimit;  // seconds since the epoch
  int inactivity;     // seconds without activity (relative timers)
  int absolute;       // 1 absolute, 0 relative
  int scriptPid;      // process of a script timer, -1 for every other timer
};

struct HTTimerRecord {
  int active;  // 1 while at least one timer is armed
  int top;     // index of the current slot (0..3)
  pthread_mutex_t lock;
  HTTimerSlot slot[HT_TIMER_SLOTS];
  int tableIndex;  // -1 until placed
  int thread;      // number of the owning thread

  // Copied when a timer is armed; forgotten when the last timer goes, so a
  // later trip never touches a descriptor the request has given back.
  int hasClient;                        // the request has a client socket record
  HTSocket client;                      // copy of the client socket record (fd -1 when none)
  int origin[HT_TIMER_ORIGIN_SOCKETS];  // origin descriptors, -1 = free
  char requestLine[HT_TIMER_REQLINE_MAX + 1];
  char peer[16];  // dotted client address

  int* timeoutMark;      // the request's HTRequestTimeout
  int64_t lastActivity;  // seconds; moved by the scan when the connection progressed
  uint64_t progress;     // the connection's byte progress at the last look
};

// Type name for traces: "UNKNOWN", "input timer", ..., "???" outside 0..6.
const char* HTTimer_typeName(int type);

// The timer thread (a thread function of the thread library).
void HTTimer_thread(void* arg);
// Start-up: registers the "HTTimer" per-thread component and sets up the
// timer-table lock. Calling it again does nothing.
void HTTimer_init(void);
// Configuration post-load: sizes the timer table for HTRCA_memberCount() +
// MaxActiveThreads + 16 request threads (it only grows; records already
// placed keep their entries).
void HTTimer_configFileRead(void);

// Component callbacks: a record for threads of kind 1 (also for a thread
// that becomes kind 1 after its context was made), none for other kinds.
void* HTTimer_threadSpecificCreate(int index, int kind, LTHD* lthd);
void HTTimer_threadSpecificDestroy(int index, int kind, LTHD* lthd);
// The thread's record, or NULL.
HTTimerRecord* HTTimer_record(LTHD* lthd);

// Arming with the thread's current configuration.
void HTTimer_setInput(LTHD* lthd);  // InputTimeout, armed even when 0
// InputTimeout counted from `since` (seconds, HTTime_now), for a head whose
// first bytes came before the request began.
void HTTimer_setInputSince(int64_t since, LTHD* lthd);
void HTTimer_setOutput(LTHD* lthd);           // OutputTimeout when above 0
void HTTimer_setScript(int pid, LTHD* lthd);  // ScriptTimeout, with the script's process
void HTTimer_setPersist(LTHD* lthd);          // PersistTimeout when above 0
void HTTimer_setServerRead(LTHD* lthd);       // ReadTimeout when above 0
// ClientReadTimeout, else ReadTimeout, when above 0; 1 when a timer was
// armed (the caller clears it after the read), else 0.
int HTTimer_setClientRead(LTHD* lthd);
// Turns the newest timer off (and the thread's script mark).
void HTTimer_clear(LTHD* lthd);

// Push and pop of a timer. `value` is the script process id of a script
// timer; every other type passes -1.
void HTTimer_set(int seconds, int value, int type, LTHD* lthd);
void HTTimer_delete(LTHD* lthd);

// The request opened (add) or closed (remove) an origin socket; with
// neither, every descriptor still recorded is forgotten (traced).
HT_EXPORT void HTTimer_setProxySocketFn(int* add, int* remove, LTHD* lthd);

// The stop: every armed timer trips in the next scan; from now on a request
// that starts reading on a kept-alive connection is ended at once, so that
// running connections finish and the worker pool can drain.
void HTTimer_signalStop(void);
// 1 until the timer thread has finished the scan that ended every armed
// timer (0 when no timer thread runs).
int HTTimer_stopPending(void);
// Restarting: while raised every armed timer is due.
void HTTimer_setRestarting(int on);
int HTTimer_restarting(void);
// When the restart now under way raised the flag: milliseconds of the
// steady clock (std::chrono::steady_clock); 0 while none is.
int64_t HTTimer_restartBegan(void);
// 1 once the stop has begun (HTTimer_signalStop), for good.
int HTTimer_engineStopping(void);

// The error-log line of a tripped timer: "[" + the log time stamp + "] " +
// the message formatted with the client's dotted address and the request
// line (at most HT_TIMER_REQLINE_MAX characters of it) + "\n", written by the
// log writer. Also written for a request whose head a select thread was
// gathering when its input time ran out.
void HTTimer_errorLine(HTMsgNumber message, const char* peer, const char* requestLine);

// The trip action on one slot of a record (the caller holds the record's
// lock; the slots are freed by the caller).
HT_EXPORT void HTDoAlarm_killThread(HTTimerRecord* record, int slot);

// One scan of the timer table at the current time, as the timer thread
// makes it every second; `selective` is the number of timers a selective
// shutdown may end (-1 none). Returns the number of trips.
int HTTimer_scan(int selective);

// Waiting periods of the timer thread, in milliseconds (for tests).
#define HT_TIMER_SCAN_MS 1000
#define HT_TIMER_SELECTIVE_SCAN_MS 400
void HTTimer_setScanPeriods(int scanMs, int selectiveScanMs);
