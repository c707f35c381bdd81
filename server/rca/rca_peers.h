// Sharing between the members of a cache array: one peer record per member,
// three UDP sockets for every other member, the listener on this member's
// RCA port (the "Oh Hi" / "Hi Yourself" handshake and the supervisor's
// Lookups), the monitor "RCA MON" (keep-alive, loss detection,
// reconnection, maintenance queues), and one peer thread per other member
// that serves what that member sends (its answers, keep-alives, Lookups and
// Invalidates, the last two answered by worker items of kind 3).
//
// Connection model. For each other member P: a receive socket bound to a
// port chosen for P, on which the peer thread for P receives everything P
// sends here; a request socket, connected after the handshake to P's
// receive port, for this engine's requests and keep-alives; a reply
// socket, connected to the same port, for this engine's answers. The
// handshake tells each side the other's receive port; the well-known RCA
// port serves only the handshake and the supervisor.
//
// Senders are checked: a member speaks from its RCA address or from the
// address its name resolved to. The listener takes a handshake only from an
// address of the member its Requester ID names, a receive socket only
// datagrams from an address of its peer; others are dropped and counted as
// bad messages. Outgoing sockets of a member whose BindSpecific is on are
// bound to its RCA address, so that they speak from it.
//
// Peer states: 0 "No connection", 1 "Sent \"Oh Hi\"", 2 "Connected",
// 3 "Connection dying", 4 "Drinking heavily" (a name only).
//
// Locks: the peer mutex guards the connection fields during a handshake,
// the next message ID, the waiter table, the spare lists, the maintenance
// queue and the latency average; the socket lock guards only the three
// socket slots and is never held while anything else is taken. Counters are
// relaxed atomics (statistics).
#pragma once
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/rca/rca_wire.h"

struct LTHD;
struct EventObject;
struct HTRCAOrderEntry;

// A UDP socket shared by the threads that use it. "Closing" a slot takes
// the socket out and shuts it down, which wakes a thread waiting on it; the
// descriptor itself closes when the last user lets go, so no thread ever
// writes to a descriptor number that was reused meanwhile.
struct HTRCASocket {
  int fd = -1;
  ~HTRCASocket();
};
using HTRCASocketRef = std::shared_ptr<HTRCASocket>;
// A new UDP socket (close-on-exec); NULL with errno set on failure.
HTRCASocketRef HTRCA_openSocket(void);

enum HTRCAPeerState {
  HT_RCA_NO_CONNECTION = 0,
  HT_RCA_SENT_HELLO = 1,
  HT_RCA_CONNECTED = 2,
  HT_RCA_DYING = 3,
  HT_RCA_DRINKING = 4,
};
const char* HTRCA_stateName(int state);

struct HTRCAPeerCounters {
#define HT_RCA_COUNTER(name, what) std::atomic<uint32_t> name{0};
#include "server/rca/rca_counters.def"
#undef HT_RCA_COUNTER
};

// The latency average over the last 6 samples (seconds).
struct HTRCAAverage {
  unsigned samples[6] = {};
  int count = 0;
  int next = 0;
  void add(unsigned seconds);
  unsigned value() const;
  void reset();
};

struct HTRCAThreadData;
struct HTRCAWorkPackage;

struct HTRCAPeerData {
  char eye[16];  // "QTRRCAPEERDATA"
  int index;
  std::mutex sockets;  // the three slots
  HTRCASocketRef requestSocket;
  HTRCASocketRef replySocket;
  HTRCASocketRef receiveSocket;
  std::atomic<int> connected{0};
  pthread_t thread{};
  std::mutex mutex;           // the peer mutex
  sockaddr_in peerAddress{};  // RCA address; its port the RCA port, or after the handshake the peer's receive port
  uint16_t peerRcaPort = 0;   // network order
  std::atomic<uint16_t> ownReceivePort{0};  // network order, 0 until bound
  uint32_t peerMemberId = 0;                // network order
  std::atomic<int> state{HT_RCA_NO_CONNECTION};
  uint32_t nextMessageId = 1;
  std::atomic<int64_t> lastSent{0};
  std::atomic<int64_t> lastHeard{0};
  std::atomic<int64_t> lastOopSent{0};
  // Request threads waiting for an answer, by awaited message ID. It takes
  // every waiter (it grows past the size it starts with).
  std::unordered_map<uint32_t, HTRCAThreadData*> waiters;
  std::vector<HTRCAParsedMessage*> spareParsed;
  std::vector<HTRCAWorkPackage*> sparePackages;
  std::vector<HTRCAMessageGroup*> spareGroups;
  std::deque<HTRCAMessageGroup*> maintenance;
  HTRCAPeerCounters counters;
  HTRCAAverage latency;
  uint32_t timeout = 0;  // the member's time-out, milliseconds
  std::string hostName;  // under the peer mutex; "FREED" or "ORPHAN" at the end
  std::atomic<int> activeThreads{0};
  in_addr addresses[2]{};  // where the member speaks from (0: none)
};

// What a request thread keeps for its array requests; the peer thread that
// finds it in a waiter table writes reply and responded and posts event.
struct HTRCAThreadData {
  char eye[13];  // "QTRRCATHREAD"
  HTRCAParsedMessage* reply;
  HTRCAMessageGroup* group;
  EventObject* event;
  int responded;
  uint32_t awaitedId;
  int64_t sentTime;
  HTRCAOrderEntry* order;
};

// A peer's Lookup or Invalidate on its way to a worker, and the answer's
// message group; all three return to the peer's spare lists.
struct HTRCAWorkPackage {
  HTRCAParsedMessage* parsed;
  HTRCAMessageGroup* group;
  HTRCAPeerData* peer;
};

// Waits and retries that tests shorten.
struct HTRCATimings {
  int monitorDelayMs = 1000;  // between starting the listener and the monitor
  int jitterMs = 4000;        // the monitor's first sleep: rand() % jitterMs
  int retryMs = 10000;        // listen-socket binds and receive-socket rebuilds
  int stopWaitMs = 500;       // one wait of the stop
  int stopWaits = 12;         // the waits every peer thread shares at the stop
};
HTRCATimings HTRCA_timings(void);
void HTRCA_setTimings(const HTRCATimings& timings);

// ---- Sharing (process-wide) ----

// The peer record of a member index, NULL when there is none.
HTRCAPeerData* HTRCA_peer(int index);
// Peer records (the member count while sharing).
int HTRCA_peerCount(void);
// 1 once stopping has begun.
int HTRCA_stopping(void);
const std::atomic<int>* HTRCA_stoppingFlag(void);
// Listener, monitor and peer threads that have not ended.
int HTRCA_threadsRunning(void);
// A thread of the array that cannot be started ends the process (message
// 401, status 1).
void HTRCA_startThread(void (*fn)(void*), void* arg, pthread_t* handle, LTHD* lthd);

void HTRCA_buildPeerData(LTHD* lthd);
void HTRCA_freePeerData(HTRCAPeerData* peer);
void HTRCA_killConnection(HTRCAPeerData* peer, LTHD* lthd);
// Whether a sender address is one of the peer's.
bool HTRCA_fromPeer(const HTRCAPeerData* peer, const sockaddr_in& from);

// Socket slots of a peer.
HTRCASocketRef HTRCA_slot(HTRCAPeerData* peer, HTRCASocketRef HTRCAPeerData::*slot);
void HTRCA_setSlot(HTRCAPeerData* peer, HTRCASocketRef HTRCAPeerData::*slot, HTRCASocketRef socket);
void HTRCA_closeSlot(HTRCAPeerData* peer, HTRCASocketRef HTRCAPeerData::*slot);
// A new UDP socket for talking to the members: bound to this member's RCA
// address when its BindSpecific is on. NULL on failure.
HTRCASocketRef HTRCA_openPeerSocket(void);
// The next message ID of the peer (call with the peer mutex held): from 1,
// skipping 0 when it wraps.
uint32_t HTRCA_nextMessageId(HTRCAPeerData* peer);

// Listener.
void HTRCA_listenerThread(void* unused);
int HTRCA_bindListenSocket(int socket, LTHD* lthd);
HTRCAPeerData* HTRCA_completeAcceptedConnection(int listenSocket, HTRCAMessageGroup* group, const sockaddr_in& from,
                                                LTHD* lthd);
// Monitor.
void HTRCA_monitorThread(void* unused);
void HTRCA_seedRandom(void);
void HTRCA_maintainPeers(HTRCAMessageGroup* group, LTHD* lthd);
void HTRCA_sendOop(HTRCAPeerData* peer, HTRCAMessageGroup* group, LTHD* lthd);
int HTRCA_connectPartner(int index, LTHD* lthd);
int HTRCA_bindEphemeral(HTRCAPeerData* peer);
// Maintenance queue: prepared messages sent on the request socket at the
// next monitor pass.
void HTRCA_queueMaintenance(HTRCAPeerData* peer, HTRCAMessageGroup* group, LTHD* lthd);
void HTRCA_flushMaintenance(HTRCAPeerData* peer, LTHD* lthd);
void HTRCA_purgeMaintenance(HTRCAPeerData* peer, LTHD* lthd);

// ---- Peer threads and request serving ----

void HTRCA_peerThread(void* peer);
void HTRCA_servePeer(HTRCAPeerData* peer, LTHD* lthd);
void HTRCA_sendAck(HTRCAPeerData* peer, HTRCAMessageGroup* group, const HTRCAParsedMessage* parsed, LTHD* lthd);
void HTRCA_sendErrorReply(int socket, HTRCAPeerData* peer, const HTRCAParsedMessage* parsed, HTRCAMessageGroup* group);
// An answer to one of this engine's requests: handed to the waiting thread
// (the result is then a spare message, or NULL) or treated as an orphan.
HTRCAParsedMessage* HTRCA_handleResponse(HTRCAPeerData* peer, HTRCAParsedMessage* parsed, LTHD* lthd);
// The worker items (records hold one HTRCAWorkPackage pointer) and the
// answers they give.
int HTRCA_lookupWork(void* record, LTHD* lthd);
int HTRCA_invalidateWork(void* record, LTHD* lthd);
void HTRCA_answerLookup(HTRCAWorkPackage* package, LTHD* lthd);
void HTRCA_answerInvalidate(HTRCAWorkPackage* package, LTHD* lthd);
// The discard hook of work kind 3: a dropped item's package goes back.
void HTRCA_discardWork(int workKind, int (*fn)(void*, LTHD*), void* record);
void HTRCA_openReplyChannel(HTRCAPeerData* peer, LTHD* lthd);
void HTRCA_reopenReceiveSocket(HTRCAPeerData* peer, LTHD* lthd);
// Wakes every waiting request thread without an answer and empties the
// table (call with the peer mutex held).
void HTRCA_purgeWaiters(HTRCAPeerData* peer);
// Waiter table (call with the peer mutex held): a request thread waits for
// the message ID in its awaitedId; removal gives the waiter or NULL.
void HTRCA_addWaiter(HTRCAPeerData* peer, HTRCAThreadData* waiter);
HTRCAThreadData* HTRCA_removeWaiter(HTRCAPeerData* peer, uint32_t id);
// ---- A request thread's round trips ----

// The peer of the request's owner (chosen by url when the request has no
// choice yet), connected, with the thread's reply message ready: 1, else 0.
int HTRCA_ownerPeer(const char* url, HTRCAPeerData** peer, LTHD* lthd);
// Sends the thread's message group to the peer as a new message the thread
// waits for; a failed send kills the connection. 1 when sent.
int HTRCA_sendRequest(const char* url, HTRCAPeerData* peer, LTHD* lthd);
// Waits for the answer within the peer's time-out: 1 with it in the
// thread's reply (not Return code 5, the awaited ID), else 0.
int HTRCA_awaitResponse(const char* url, HTRCAPeerData* peer, LTHD* lthd);

// The package's three objects back to the peer's spare lists.
void HTRCA_returnPackage(HTRCAWorkPackage* package);
