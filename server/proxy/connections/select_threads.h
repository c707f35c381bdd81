// Select threads: client connections that wait for a request (new ones and
// persistent ones between requests) are watched by a fixed set of threads
// instead of occupying workers. A connection belongs to thread
// (descriptor mod N). When its socket becomes readable, reports an error or
// runs out of idle time, the thread calls the connection's dispatch
// callback, which hands it to the worker pool; the connection then stays
// "in service" until its worker puts it back (readdConnection) or ends it
// (removeConnection).
//
// The connections of the HTTP listeners are added with
// addRequestConnection: their select thread gathers each request before
// the dispatch. It reads the head as it arrives (without waiting, into the
// session's request buffer) and dispatches when the head is whole, with a
// small body that Content-Length announces (at most the gathering bound,
// no Transfer-Encoding or Expect), or when the peer closed, the read
// failed, or the buffer reached the bound (HTConn_gatherBound). The secure
// listener's TLS handshake is run the same way. A slow client therefore
// holds a session but no worker; the worker parses from the buffer. The
// waits: ClientReadTimeout (else ReadTimeout) before anything has come and
// for a small body, both shortened by load for the first; InputTimeout
// from the head's first byte, not shortened. A head or body wait that runs
// out is ended as the request timers end a request (the error-log line of
// message 453 for a head, the SNMP time-out count, the receive side shut
// down) and the connection is dispatched, so that the worker's parser meets
// the end of input.
//
// Entries are found through their session, never by descriptor, so a
// descriptor that was closed and reused by a new connection cannot be
// mistaken for the old one. The select threads never close sockets.
#pragma once

struct SessionInfo;

// Dispatch callback: expired is 1 when the idle time ran out, else 0.
typedef int (*HTConnCallback)(SessionInfo* session, int expired);

#define HT_SELECT_MIN_THREADS 10
#define HT_SELECT_MAX_THREADS 256
#define HT_SELECT_MAX_SOCKETS 6400  // watched in one pass of one thread
#define HT_SELECT_MAX_WAIT 110      // seconds one pass waits at most

// Puts a new connection on its select thread with an idle time-out in
// seconds. Starts the select threads on first use (a set-up failure ends
// the process with exit code 1). 0, or -1 when the wake-up byte cannot be
// sent (the entry is watched all the same, from the thread's next pass).
int addConnection(int descriptor, HTConnCallback callback, SessionInfo* session, int timeout);
// The same for a connection whose requests are gathered before dispatch.
int addRequestConnection(int descriptor, HTConnCallback callback, SessionInfo* session, int timeout);
// Moves an in-service connection back to its watched list with a new idle
// time-out. What its buffer already holds of the next request is gathered
// on: when that is a whole request the connection is dispatched again at
// once, from the calling thread. 0, or -1 when the session is not in
// service or the wake-up byte cannot be sent.
int readdConnection(SessionInfo* session, int timeout);
// Forgets the connection (in service or watched) and frees its entry. 0, or
// -1 when the session has no entry on either list.
int removeConnection(SessionInfo* session);
// What HTSelect_takeIdlest gave up.
enum HTIdlest {
  HT_IDLEST_PARKED = 0,     // a parked keep-alive connection
  HT_IDLEST_NEW = 1,        // a connection that has sent nothing yet
  HT_IDLEST_PART_HEAD = 2,  // a connection that has sent part of a head
};
// For a full session pool: takes the longest-idle parked keep-alive
// connection off its select thread, or when none is parked the connection
// waiting longest for its head (nothing sent yet, or part of one); its
// entry is freed and the caller owns the session (to end the connection).
// *what tells which it was. NULL when no connection waits so.
SessionInfo* HTSelect_takeIdlest(int* what);
// The end of a head whose input time ran out on a select thread, as a
// tripped input timer ends one: the SNMP time-out count and the error-log
// line of message 453 with the client's address and the request line (when
// it came), from the session's buffer.
void HTConn_inputTimedOut(SessionInfo* session);

// Starts the select threads (once; later calls do nothing). Returns 0.
int commInit(void);

// The number of threads for a ConnThreads value (raised to 10, at most 256).
int HTSelect_threadCountFor(int connThreads);
// The number of running select threads (0 before commInit).
int HTSelect_threadCount(void);

// Counters of one select thread.
struct HTSelectStats {
  long passes;    // poll passes completed
  long wakeSent;  // wake-up bytes sent to it
  long wakeRead;  // wake-up bytes it read back
  int watched;    // entries waiting for data
  int inService;  // entries handed to the worker pool
};
// 0, or -1 for a thread that does not exist.
int HTSelect_stats(int thread, HTSelectStats* out);
