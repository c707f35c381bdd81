// Listeners and accept loops: the listen sockets of the plain, secure,
// forward-secure, RTSP, cache-array and administration ports, the loops that
// accept connections, give each a session and hand it to the select
// threads, and the dispatch callbacks the select threads call.
#pragma once
#include <netinet/in.h>
#include <pthread.h>

#include "corvlib/workpool.h"
#include "server/proxy/connections/conn_settings.h"

struct HTSocket;
struct LTHD;
struct SessionInfo;

// The record queued on the worker pool for a connection.
struct HTSessionRecord {
  SessionInfo* session;
};

// The driver of a listener kind (HT_LISTENER_*): serve runs the connection
// of the session an HTSessionRecord holds, on a worker thread (the request
// driver's HTSession); closeSocket closes the client socket of the
// connection a thread serves (a callback-table operation). The start-up
// sets one for each kind it serves; the connections of a kind without a
// driver are closed instead of served.
struct HTSessionDriver {
  HTWorkFn serve;
  void (*closeSocket)(LTHD* lthd);
};
// Sets (or with NULL clears) the driver of a kind; the record is kept, not
// copied.
void HTDaemon_setDriver(int kind, const HTSessionDriver* driver);
// Closes the client socket of the connection the thread serves through its
// kind's driver (nothing without one).
void HTDaemon_closeClientSocket(LTHD* lthd);
// Whether the engine's stop has begun (then bind retries give up and the
// administration listener admits nothing new); the start-up sets it from
// the control thread's state. Without one, no stop has begun.
void HTDaemon_setStopQuery(int (*stopBegun)(void));

// The argument of an accept loop; made once by start-up, never freed.
struct HTListener {
  HTSocket* socket;            // the listen socket
  int port;                    // host order
  int nextIndex;               // index of the next accept thread that starts
  int threads;                 // accept threads on this listener
  pthread_mutex_t acceptLock;  // guards nextIndex; with NeedAcceptLock, the accepts
};

// The listen sockets made by the HTDaemon_listen* calls, for start-up.
struct HTListenSockets {
  HTSocket* main;
  HTSocket* additional[HT_CONN_MAX_PORTS];
  int additionalPort[HT_CONN_MAX_PORTS];
  int additionalCount;
  HTSocket* secure;
  HTSocket* forwardSecure;
  HTSocket* rtsp;
  HTSocket* rca;
};
HTListenSockets* HTDaemon_listenSockets(void);

// Resolves the bind address once: 0, or the negative error of the host-name
// lookup.
int HTDaemon_resolveBindAddress(void);
// The resolved bind address (network order) and its dotted text.
struct in_addr HTDaemon_bindAddress(void);
const char* HTDaemon_bindAddressText(void);
// Forgets the resolved address (the next listener resolves it again).
void HTDaemon_forgetBindAddress(void);

// Listen sockets. Each stores the port it works on into *port and returns
// 0 (also when the listener is not configured) or a negative result.
int HTDaemon_listenMain(int* port, LTHD* lthd);
int HTDaemon_listenSecure(int* port, LTHD* lthd);
int HTDaemon_listenForwardSecure(int* port, LTHD* lthd);
int HTDaemon_listenRtsp(int* port, LTHD* lthd);
int HTDaemon_listenRca(int* port, LTHD* lthd);

// Bind retries while the port is in use: attempts and the wait between
// them (60 x 5 s). QELPROXY_BIND_RETRY_MS, read once, overrides the wait.
#define HT_BIND_ATTEMPTS 60
#define HT_BIND_RETRY_MS 5000
void HTDaemon_setBindRetry(int attempts, int waitMs);

// A listener record for a listen socket (zeroed, lock initialised).
HTListener* HTListener_new(HTSocket* socket, int port, int threads);
typedef void* (*HTAcceptLoopFn)(HTListener* listener);
// Starts the listener's accept threads (detached); 0, or -1 when a thread
// cannot be started.
int HTListener_start(HTListener* listener, HTAcceptLoopFn loop);

// Accept loops; they never return.
void* sloop(HTListener* listener);
void* ssl_sloop(HTListener* listener);
void* fwdssl_sloop(HTListener* listener);
void* rtsp_loop(HTListener* listener);
void admin_sloop(HTListener* listener, LTHD* lthd);
// Thread entry of the administration listener (its argument is the
// starting thread's context, unused); exits the process with -1 when the
// port cannot be bound.
void* HTDaemon_adminListener(void* lthd);
// Called by the ordered stop once it has begun, when the administration
// listener takes no new request (a connection accepted from then on is
// closed unanswered): waits for the requests it is serving, at most waitMs
// milliseconds (negative: without limit; 0: not at all). A stop run from an
// administration request does not wait for that request. Returns the
// number of administration requests still in service.
int HTDaemon_stopAdmin(int waitMs);

// Select-thread callbacks: queue the connection on the worker pool.
int HTSession_dispatch(SessionInfo* session, int expired);
int RT_SessionDispatch(SessionInfo* session, int expired);
// Ends a connection that will not be served: its select-thread entry is
// removed, its sockets closed and the session returned.
void HTSession_dispose(SessionInfo* session);
// Connections disposed of instead of served (shed, stopped or not queued).
long HTSession_discardCount(void);
// Connections a full session pool closed to take their records.
long HTSession_evictedCount(void);
// A connection ended with part of a head, as a tripped input timer ends it:
// the time-out count and line (HTConn_inputTimedOut) and, when not even the
// request line came on a connection that is not yet persistent, the line
// and count of a failed request parse (message 328).
void HTSession_headTimedOut(SessionInfo* session, LTHD* lthd);
// Registers the worker pool's discard hook for client connections (once;
// the accept loops call it too).
void HTConn_init(void);

// Process-wide flags of the health monitor.
int HTDaemon_acceptSlowly(void);
void HTDaemon_setAcceptSlowly(int on);
// Reads and clears the selective-shutdown request (the timer thread).
int HTDaemon_takeSelectiveShutdown(void);
void HTDaemon_requestSelectiveShutdown(void);
