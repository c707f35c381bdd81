// Select threads: client connections that wait for a request (new ones and
// persistent ones between requests) are watched by a fixed set of threads
// instead of occupying workers. A connection belongs to thread
// (descriptor mod N). When its socket becomes readable, reports an error or
// runs out of idle time, the thread calls the connection's dispatch
// callback, which hands it to the worker pool; the connection then stays
// "in service" until its worker puts it back (readdConnection) or ends it
// (removeConnection).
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
// Moves an in-service connection back to its watched list with a new idle
// time-out. 0, or -1 when the session is not in service or the wake-up byte
// cannot be sent.
int readdConnection(SessionInfo* session, int timeout);
// Forgets the connection (in service or watched) and frees its entry. 0, or
// -1 when the session has no entry on either list.
int removeConnection(SessionInfo* session);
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
