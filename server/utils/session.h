// SessionInfo: one client connection, taken from the fixed session pool by
// the accept loop and returned when the connection closes (the pool is
// server/utils/session_pool.h).
#pragma once
#include <netinet/in.h>
#include <stdint.h>

#include "corvlib/socket.h"

struct HTBuffer;
struct LTHD;

// Listener kinds.
enum HTListenerKind {
  HT_LISTENER_PLAIN = 0,
  HT_LISTENER_ADMIN = 1,
  HT_LISTENER_SECURE = 2,
  HT_LISTENER_RTSP = 3,
  HT_LISTENER_FORWARD_SECURE = 4,
};

// Keep-alive states.
#define HT_KA_CLOSE (-1)   // close after the current request
#define HT_KA_UNDECIDED 0  // not persistent yet
#define HT_KA_PERSIST 1

// Marks of a pooled record, in its first word.
#define HT_SESSION_FREE 0x51534631u    // on the free list
#define HT_SESSION_IN_USE 0x51534955u  // from getSession until putSession

struct SessionInfo {
  uint32_t mark;             // HT_SESSION_FREE or HT_SESSION_IN_USE
  uint32_t sequence;         // index in the pool, set once
  struct sockaddr_in peer;   // the client's address, copied by HTSession
  struct sockaddr_in local;  // the connection's local address
  HTConnRecord conn;         // filled by the accept loop
  int64_t lastWakeSec;
  int32_t lastWakeUsec;
  int64_t lastFinishSec;
  int32_t lastFinishUsec;
  int avgIdleGap;          // milliseconds
  int keepAlive;           // HT_KA_*
  int lastOutStatus;       // HTOut.status the last request ended with
  int lastRequestTimeout;  // the last request was ended by a timer
  int requestCount;
  int secure;           // 1 after a completed secure set-up
  void* secureData[3];  // owned: freed when the record returns to the pool; the TLS
                        // layer's block, then the cipher text (a hexadecimal code)
                        // and the session id text, read for forwarding headers
  char clientText[16];  // dotted client address
  char* clientHost;     // reverse-lookup name (heap, owned), or NULL
  int lookupDone;
  int parkedCount;
  int parked;
  int idleExpired;
  int useCount;
  HTBuffer* buffer;          // request input buffer, or NULL
  uint64_t receivedCounted;  // HTBuffer_size when the bytes received were last counted
  int outboundMapping;       // an origin connection is tied to this connection
  HTSocket* serverSocket;    // the origin socket tied to this connection
  int servedByWorker;
  int inUse;
  int64_t wakeSec;  // when a select thread handed it to the pool
  int32_t wakeUsec;
  int64_t headSince;              // a head dispatched unfinished (over the gathering bound): when its first byte came
  int headTimedOut;               // its select thread ended the wait for the head or body: the request is timed out
  struct HTConnEntry* connEntry;  // the connection's select-thread entry (select threads' own)
  SessionInfo* next;              // free-list links
  SessionInfo* prev;
};
