// The per-thread request record (LTHD) and the per-thread context manager.
//
// Every thread the runtime knows has one LTHD. It is created the first time
// the thread asks for its context, reused for every request the thread
// serves, and destroyed when the thread ends. Components (the engine's
// "HTDaemon", the timers' "HTTimer", ...) register create/destroy/reset/
// uninit callbacks and get one word of every LTHD.
//
// Pairing rule: a request-serving thread picks up the newest configuration
// when a connection or a request starts and drops it when the connection's
// service on the thread ends; long-lived service threads refresh theirs at
// every enter/leave of work. So each request runs on the configuration that
// was newest when it started, and no idle thread pins an old one:
//   HTThreadCtx_beginActivity(a, 1, t): reset(type 1)           (connection)
//   HTThreadCtx_endActivity(a, 1, t):   uninit(type 1)
//   HTThreadCtx_beginActivity(a, 2, t): reset(type 1), the request fields
//                                       of the LTHD to their defaults,
//                                       then reset(type 2)
//   HTThreadCtx_endActivity(a, 2, t):   uninit(type 2), the request fields
//                                       to their defaults again, then the
//                                       request pool is released
//   HTThreadCtx_enterWork(kind, t):     reset(type 1)
//   HTThreadCtx_leaveWork(kind, t):     uninit(type 1)
//   thread end / HTThreadCtx_exit:      uninit(type 1), then destroy
// A request activity outside a connection activity (a thread that serves
// requests of its own) also drops the configuration at its end.
// Callbacks run in registration order for resets and in reverse order for
// uninits and destroys.
#pragma once
#include <pthread.h>
#include <stddef.h>
#include <string.h>

#include "corvlib/export.h"
#include "corvlib/request_fields.h"

// Thread kinds a thread declares with HTThreadCtx_setKind.
enum HTThreadKind {
  HT_KIND_ACCEPT = 0,   // accept loops, health monitor, administration listener
  HT_KIND_REQUEST = 1,  // worker-pool threads and other request servers
  HT_KIND_LOG = 2,
  HT_KIND_CACHE = 3,
  HT_KIND_CONTROL = 4,
  HT_KIND_TIMER = 5,
  HT_KIND_SNMP = 6,
  HT_KIND_NETMON = 7,
  HT_KIND_PERFMON = 8,
  // Kinds 9 and 10 are not used.
  HT_KIND_MAIN = 11,
};
#define HT_THREAD_KINDS 12

// Reset and uninit types.
#define HT_CTX_THREAD 1   // for the thread (pick up / drop the configuration)
#define HT_CTX_REQUEST 2  // for one request

#define HT_THREADCTX_MAX_COMPONENTS 16

struct HTPoolState;  // request pool, corvlib/pool.h
struct HTSocket;     // socket record, corvlib/socket.h
struct SessionInfo;  // the connection's session record (engine)
struct HTLibConfig;
struct HTRuntimeConfig;

// The request fields come first through the base; the per-request reset
// assigns HTRequestFields{} to the base (HTThreadCtx_resetRequestFields).
struct LTHD : HTRequestFields {
  char eye[8];  // "LTHD" eye-catcher, checked wherever the record is fetched or handed in
  int kind;     // declared thread kind, -1 before HTThreadCtx_setKind
  int number;   // process-wide thread number, from 1
  void* component[HT_THREADCTX_MAX_COMPONENTS];  // one word per registered component
  HTPoolState* pool;                             // request pool, released at the end of every request
  int activity;                                  // nesting depth of begin/endActivity pairs
  int working;                                   // 1 between enterWork and leaveWork
  unsigned created;                              // bit per component whose create callback has run

  // Connection and configuration of the request in progress.
  HTSocket* HTSoc;           // the client socket record
  SessionInfo* session;      // the connection's session
  HTSocket* HTServerSocket;  // origin socket tied to the request
  char HTClientAddr[16];     // dotted client address of the connection
  char HTLocalAddr[16];      // dotted local address of the connection
  HTLibConfig* libConfig;    // settings of the request's configuration
  HTRuntimeConfig* runtimeConfig;
};

// The eye-catcher of a live LTHD: "LTHD" and four zero bytes.
inline constexpr char kHTThreadCtxEye[8] = {'L', 'T', 'H', 'D', 0, 0, 0, 0};
// Whether a record carries it (checked with HT_MARK_CHECK, corvlib/marks.h,
// wherever an LTHD is fetched or handed in).
inline bool HTThreadCtx_eyeOk(const LTHD* lthd) { return memcmp(lthd->eye, kHTThreadCtxEye, 8) == 0; }

typedef void* (*HTThreadCtxCreateFn)(int component, int kind, LTHD* lthd);
typedef void (*HTThreadCtxDestroyFn)(int component, int kind, LTHD* lthd);
typedef void (*HTThreadCtxResetFn)(int component, int kind, int type, LTHD* lthd);
typedef int (*HTThreadCtxUninitFn)(int component, int kind, int type, LTHD* lthd);

CORV_BEGIN_DECLS

// Registers a component; any callback may be NULL. The create callback's
// result is stored in the component's word of the LTHD. Threads whose
// context already exists get the component created lazily at their next
// begin/enter. Returns the component number, or -1 when the table is full
// or the name is already registered.
CORV_API int HTThreadCtx_register(const char* name, HTThreadCtxCreateFn create, HTThreadCtxDestroyFn destroy,
                                  HTThreadCtxResetFn reset, HTThreadCtxUninitFn uninit);
// Number of a registered component, or -1.
CORV_API int HTThreadCtx_find(const char* name);

// The key under which each thread's LTHD is stored (pthread_getspecific).
CORV_API pthread_key_t HTThreadCtx_key(void);
// The calling thread's LTHD, created (kind -1 until set) on first use.
CORV_API LTHD* HTThreadCtx_current(void);
// Declares the calling thread's kind before its first use of the context.
CORV_API LTHD* HTThreadCtx_setKind(int kind);
CORV_API int HTThreadCtx_kind(const LTHD* lthd);
CORV_API int HTThreadCtx_number(const LTHD* lthd);

// Busy marks of service threads; see the pairing rule above.
CORV_API void HTThreadCtx_enterWork(int kind, LTHD* lthd);
CORV_API void HTThreadCtx_leaveWork(int kind, LTHD* lthd);
// Balanced activity pairs: (1, 1) per connection, (1, 2) per request.
CORV_API void HTThreadCtx_beginActivity(int a, int type, LTHD* lthd);
CORV_API int HTThreadCtx_endActivity(int a, int type, LTHD* lthd);
// The thread leaves its kind: uninit type 1 and destroy run now, the LTHD is
// freed and the key cleared (used by threads that end without returning
// through the thread library, and by the main thread at exit). It always
// ends the calling thread's own LTHD; the argument does not select another.
CORV_API void HTThreadCtx_exit(int kind, LTHD* lthd);

// Resets every request field of the LTHD to its default (no freeing).
CORV_API void HTThreadCtx_resetRequestFields(LTHD* lthd);

// Number of threads of a kind that are between enterWork and leaveWork.
CORV_API int HTThreadCtx_busyCount(int kind);

CORV_END_DECLS
