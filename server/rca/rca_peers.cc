// Sharing between the members of a cache array: start and stop, the peer
// records and their sockets, the listener (handshake and supervisor), the
// monitor "RCA MON" (keep-alive, loss detection, reconnection, maintenance
// queues) and the peer state machine.
#include "server/rca/rca_peers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <new>

#include "corvlib/htstring.h"
#include "corvlib/httime.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/socket.h"
#include "corvlib/threadlib.h"
#include "corvlib/trace.h"
#include "corvlib/workpool.h"
#include "server/config/static_config.h"
#include "server/rca/rca.h"
#include "server/rca/rca_config.h"
#include "server/runtime/mutex_objects.h"
#include "server/utils/engine_messages.h"
#include "server/utils/gui.h"
#include "server/utils/log.h"

namespace {

// Links this engine to the other members over UDP, with one record per configured member, kept at
// the member's index. The monitor sends Oh Hi to a peer's configured port; the peer's listener
// answers Hi Yourself, and each side connects its request socket to the ephemeral port the other
// announced. From then on the monitor sends Oops and queued maintenance, and goes back to Oh Hi
// when the peer falls silent. HTRCA_startSharing copies this member's settings and builds the
// records before the listener and monitor run. A record's mutex guards its name, address and
// queue, and a second lock guards its socket slots.
constexpr HTTraceComponent kTrace = HT_TRACE_ARRAY;
constexpr char kPeerEye[] = "QTRRCAPEERDATA";
// The monitor's shortest pause between two passes: a contact time-out of a
// few milliseconds must not make it send keep-alives without a break.
constexpr int kShortestPassMs = 100;

// What the array's threads need of this member, copied at the start of
// sharing so that no thread reads the group after it is freed.
struct Self {
  int index = 0;
  std::string name;
  unsigned port = 0;  // host order
  uint32_t id = 0;    // network order
  sockaddr_in address{};
  int bindSpecific = 1;
  int reuseAddress = 0;
  uint32_t contactTimeout = 60000;
};

// The sharing state; never destroyed, since a thread left running at the
// end of the process may still look at it.
struct Sharing {
  // Set once the peer records are in place and cleared at the next start, so during a stop it is
  // the stopping flag that tells the threads to end.
  std::atomic<int> active{0};
  std::atomic<int> stopping{0};
  std::atomic<int> listenerRunning{0};
  std::atomic<int> monitorRunning{0};
  // Raised before a thread is created and lowered when its function returns.
  std::atomic<int> threads{0};
  // The listener publishes its socket under this lock and HTRCA_stopSharing takes it out under the
  // same lock.
  std::mutex listenLock;
  HTRCASocketRef listen;
  std::mutex stopLock;  // with stopWake: the stop event
  std::condition_variable stopWake;
  std::mutex peersLock;
  std::vector<HTRCAPeerData*> peers;
  std::vector<HTRCAPeerData*> retired;  // records of an earlier sharing whose threads did not end
  Self self;
  std::mutex timingsLock;
  HTRCATimings timings;
};
Sharing& g = *new Sharing;

int64_t now() { return HTTime_now(); }

// Indexed by the state's value, so the order here has to follow that of the peer states.
const char* const kStateNames[] = {"No connection", "Sent \"Oh Hi\"", "Connected", "Connection dying",
                                   "Drinking heavily"};

// Takes the peer's mutex and returns a copy. Code that already holds that mutex must read hostName
// directly, since locking it a second time would deadlock.
std::string hostNameOf(HTRCAPeerData* peer) {
  std::lock_guard<std::mutex> lock(peer->mutex);
  return peer->hostName;
}

// Waits until stopping begins or ms pass; true when stopping.
bool waitForStop(int ms) {
  std::unique_lock<std::mutex> lock(g.stopLock);
  return g.stopWake.wait_for(lock, std::chrono::milliseconds(ms > 0 ? ms : 0), [] { return g.stopping.load() != 0; });
}

// Connecting a UDP socket to AF_UNSPEC removes its fixed peer, so that it can send to another port
// and be connected again.
void disconnect(int fd) {
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  connect(fd, &unspec, sizeof unspec);
}

int fdOf(const HTRCASocketRef& s) { return s ? s->fd : -1; }

// The env override of the timings: "name=ms" words separated by commas
// (monitor, jitter, retry, stopwait, stopwaits).
void timingsFromEnvironment(HTRCATimings* t) {
  const char* env = getenv("QELPROXY_RCA_TIMINGS");
  if (!env) return;
  std::string text = env;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(at, end - at);
    at = end + 1;
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string name = item.substr(0, eq);
    char* stop = nullptr;
    long v = strtol(item.c_str() + eq + 1, &stop, 10);
    // strtol leaves stop at the first character it did not use, so anything after the digits drops
    // the word. An empty value, as in "retry=", reads as 0 and is accepted.
    if (*stop || v < 0 || v > 600000) continue;
    int value = static_cast<int>(v);
    if (name == "monitor") t->monitorDelayMs = value;
    if (name == "jitter") t->jitterMs = value;
    if (name == "retry") t->retryMs = value;
    if (name == "stopwait") t->stopWaitMs = value;
    if (name == "stopwaits") t->stopWaits = value;
  }
}

// Trampoline of the array's threads: counts them while they run.
struct Start {
  void (*fn)(void*);
  void* arg;
};

void runThread(void* p) {
  Start s = *static_cast<Start*>(p);
  // Freed before the function runs, since the array's threads can last as long as sharing does.
  delete static_cast<Start*>(p);
  s.fn(s.arg);
  g.threads.fetch_sub(1);
}

// Must run before the peer records are built, because they rely on this member's index and
// address. The member needs a name, as a NULL cannot be copied into the string.
void loadSelf(const HTRCAGroup* group) {
  const HTRCAMember* m = group->members[group->ownIndex];
  g.self.index = static_cast<int>(group->ownIndex);
  g.self.name = m->name;
  g.self.port = m->rcaPort;
  g.self.id = m->memberId;
  g.self.address = m->rcaAddress;
  g.self.bindSpecific = m->bindSpecific;
  g.self.reuseAddress = m->reuseAddress;
  g.self.contactTimeout = group->contactTimeout;
}

// Frees a record whose threads have ended, and all it holds.
void deletePeer(HTRCAPeerData* peer) {
  for (HTRCAParsedMessage* m : peer->spareParsed) HTRCA_freeParsedMessage(m);
  for (HTRCAMessageGroup* grp : peer->spareGroups) HTRCA_freeMessageGroup(grp);
  for (HTRCAWorkPackage* p : peer->sparePackages) delete p;
  for (HTRCAMessageGroup* grp : peer->maintenance) HTRCA_freeMessageGroup(grp);
  delete peer;
}

// Records of an earlier sharing (tests start sharing more than once).
void dropEarlierPeers() {
  std::lock_guard<std::mutex> lock(g.peersLock);
  std::vector<HTRCAPeerData*> keep;
  for (std::vector<HTRCAPeerData*>* list : {&g.peers, &g.retired}) {
    for (HTRCAPeerData* p : *list) {
      if (p->activeThreads.load() > 0) {
        keep.push_back(p);
      } else {
        deletePeer(p);
      }
    }
    list->clear();
  }
  g.retired = keep;
}

// The supervisor's Lookup: answered with Return code 2 alone, from the
// listen socket to the supervisor's configured address.
void answerSupervisor(int fd, HTRCAMessageGroup* group, const sockaddr_in& supervisor) {
  if (!HTRCA_validateRecord(group->receive)) return;
  HTRCAParsedMessage* parsed = HTRCA_newParsedMessage();
  int rc = HTRCA_parseHeaders(parsed, group->receive);
  if (rc >= 0 && parsed->opcode == HT_RCA_OP_LOOKUP) {
    // The group that received the Lookup also carries the answer. The message ID comes from the
    // parsed copy, so the reset does not lose it.
    HTRCA_resetMessageGroup(group);
    HTRCA_beginRecord(group, HT_RCA_OP_LOOKUP_RESPONSE, parsed->messageId);
    HTRCA_addIntHeader(group, HT_RCA_H_RETURN_CODE, HT_RCA_RC_OK);
    if (!HTRCA_sendRecordTo(fd, HTRCA_record(group, 0), &supervisor)) {
      char text[16];
      HTTRACE(kTrace, "RCA......... couldn't send lookup response to \"%s\"; errno(%d).\n",
              HTAddr_toText(&supervisor, text), errno);
    }
  }
  HTRCA_freeParsedMessage(parsed);
}

}  // namespace

// ---- Small pieces ----

HTRCASocket::~HTRCASocket() {
  // Runs when the last reference goes. Until then the descriptor number cannot be given to another
  // file while a thread is still using it.
  if (fd >= 0) close(fd);
}

// Returns a null reference when the system gives no socket. SOCK_CLOEXEC keeps the descriptor out
// of programs the engine executes.
HTRCASocketRef HTRCA_openSocket(void) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return nullptr;
  auto s = std::make_shared<HTRCASocket>();
  s->fd = fd;
  return s;
}

// With bindSpecific set, the socket is tied to this member's configured address, so that datagrams
// leave from the address the other side checks in HTRCA_fromPeer. A failed bind is traced and the
// socket is still returned, with the source address left to the system.
HTRCASocketRef HTRCA_openPeerSocket(void) {
  HTRCASocketRef s = HTRCA_openSocket();
  if (s && g.self.bindSpecific) {
    sockaddr_in local = g.self.address;
    // Port 0 lets the system pick a free port, as the configured one belongs to the listen socket.
    local.sin_port = 0;
    if (bind(s->fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      HTTRACE(kTrace, "RCA......... couldn't bind socket %d to this member's address; (errno %d).\n", s->fd, errno);
    }
  }
  return s;
}

const char* HTRCA_stateName(int state) { return state >= 0 && state <= HT_RCA_DRINKING ? kStateNames[state] : "???"; }

// Keeps the last six samples in a ring. The seventh overwrites the first, and count stays at 6
// from then on.
void HTRCAAverage::add(unsigned seconds) {
  samples[next] = seconds;
  next = (next + 1) % 6;
  if (count < 6) ++count;
}

// The ring fills from slot 0, so the first count slots are the valid ones. The division drops the
// fraction: samples 1, 2 and 2 give 5 / 3 = 1.
unsigned HTRCAAverage::value() const {
  if (count == 0) return 0;
  unsigned long sum = 0;
  for (int i = 0; i < count; ++i) sum += samples[i];
  return static_cast<unsigned>(sum / static_cast<unsigned>(count));
}

void HTRCAAverage::reset() { *this = HTRCAAverage{}; }

HTRCATimings HTRCA_timings(void) {
  std::lock_guard<std::mutex> lock(g.timingsLock);
  return g.timings;
}

// Values from the environment are laid over these at each start of sharing.
void HTRCA_setTimings(const HTRCATimings& timings) {
  std::lock_guard<std::mutex> lock(g.timingsLock);
  g.timings = timings;
}

// NULL for an index outside the list. The record outlives the lock: a stop empties it but does not
// delete it, and the next start deletes it when no thread counts as active on it.
HTRCAPeerData* HTRCA_peer(int index) {
  std::lock_guard<std::mutex> lock(g.peersLock);
  return index >= 0 && static_cast<size_t>(index) < g.peers.size() ? g.peers[index] : nullptr;
}

int HTRCA_peerCount(void) {
  std::lock_guard<std::mutex> lock(g.peersLock);
  return static_cast<int>(g.peers.size());
}

int HTRCA_stopping(void) { return g.stopping.load(); }
const std::atomic<int>* HTRCA_stoppingFlag(void) { return &g.stopping; }
int HTRCA_threadsRunning(void) { return g.threads.load(); }
int HTRCA_isActive(void) {
  if (g.active.load()) return 1;
  HTTRACE(kTrace, "RCA......... array is not configured.\n");
  return 0;
}

// Failure to create a thread ends the process, after the message is shown and the log queue has
// had up to 2000 ms to empty.
void HTRCA_startThread(void (*fn)(void*), void* arg, pthread_t* handle, LTHD* lthd) {
  // Counted before the thread exists, since a short thread could otherwise lower the count before
  // it was raised.
  g.threads.fetch_add(1);
  auto* start = new Start{fn, arg};
  pthread_t t = HTThreadLib_start(runThread, start);
  if (!t) {
    delete start;
    g.threads.fetch_sub(1);
    HTGui_errorMessage(HTMsg(HT_MSG_THREADS_CREATE_FAILED), lthd);
    HTLog_flushQueue(lthd, 2000);
    exit(1);
  }
  // Detached threads cannot be joined, which is why HTRCA_stopSharing polls flags and counters
  // instead.
  pthread_detach(t);
  // Stored after the thread has started, so the thread itself must not count on finding its handle
  // here.
  if (handle) *handle = t;
}

// Returns a counted reference taken under the lock, so the descriptor stays open for the caller
// even if the slot is replaced meanwhile.
HTRCASocketRef HTRCA_slot(HTRCAPeerData* peer, HTRCASocketRef HTRCAPeerData::*slot) {
  std::lock_guard<std::mutex> lock(peer->sockets);
  return peer->*slot;
}

// Swaps the socket under the lock and shuts the old one down outside it. The shutdown ends traffic
// for threads that still hold a reference; the close itself waits for the last of them.
void HTRCA_setSlot(HTRCAPeerData* peer, HTRCASocketRef HTRCAPeerData::*slot, HTRCASocketRef socket) {
  HTRCASocketRef old;
  {
    std::lock_guard<std::mutex> lock(peer->sockets);
    old = std::move(peer->*slot);
    peer->*slot = std::move(socket);
  }
  if (old) shutdown(old->fd, SHUT_RDWR);
}

void HTRCA_closeSlot(HTRCAPeerData* peer, HTRCASocketRef HTRCAPeerData::*slot) { HTRCA_setSlot(peer, slot, nullptr); }

// Message IDs skip 0 when they wrap: after 4294967295 comes 1. The callers here hold the peer's
// mutex, because the increment and the wrap test are separate steps.
uint32_t HTRCA_nextMessageId(HTRCAPeerData* peer) {
  uint32_t id = peer->nextMessageId++;
  if (peer->nextMessageId == 0) peer->nextMessageId = 1;
  return id;
}

// Compares the IPv4 address and ignores the port. An entry of 0 stands for an address that is not
// known and must not match a sender.
bool HTRCA_fromPeer(const HTRCAPeerData* peer, const sockaddr_in& from) {
  for (const in_addr& a : peer->addresses) {
    if (a.s_addr != 0 && a.s_addr == from.sin_addr.s_addr) return true;
  }
  return false;
}

// ---- Start and stop ----

void HTRCA_startSharing(LTHD* lthd) {
  // Cleared first, so that each early return below leaves sharing off.
  g.active.store(0);
  if (HTMyStaticConfig.cachingOff) {
    HTTRACE(kTrace, "Proxy....... caching off: won't do RCA.\n");
    return;
  }
  HTRCAGroup* group = HTRCA_group();
  if (!group || group->memberCount == 0) {
    HTTRACE(kTrace, "Proxy....... not a member of a group.\n");
    return;
  }
  if (group->memberCount == 1) {
    HTTRACE(kTrace, "Proxy....... a member of a group of degenerates (i.e., me).\n");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g.timingsLock);
    // Applied before any array thread starts, since the listener and the monitor copy timings when
    // they begin.
    timingsFromEnvironment(&g.timings);
  }
  loadSelf(group);
  // Has to come before the first thread starts, or the threads would see the flag of an earlier
  // stop and end at once.
  g.stopping.store(0);
  HTWorkPool_setDiscard(HT_WORK_ARRAY, HTRCA_discardWork);
  HTRCA_buildPeerData(lthd);
  g.active.store(1);
  HTRCA_startThread(HTRCA_listenerThread, nullptr, nullptr, lthd);
  // Gives the listener time to bind before the monitor's first Oh Hi, because the peers send Hi
  // Yourself to the listening port. A stop cuts the pause short.
  waitForStop(HTRCA_timings().monitorDelayMs);
  HTRCA_startThread(HTRCA_monitorThread, nullptr, nullptr, lthd);
  // The engine's start registers the array's status page "/Usage/RCA" once
  // sharing is active (the page lives with the other Usage pages).
}

// Works in a fixed order: raise the flag, shut the listen socket, shut the peers' sockets, wait
// for the threads, then empty the records. Emptying them earlier would take buffers away from
// threads that still run.
void HTRCA_stopSharing(LTHD*) {
  if (!g.active.load()) {
    HTTRACE(kTrace, "RCA......... no need to end sharing - not a group member!\n");
    return;
  }
  {
    // Set under stopLock so that waitForStop cannot test the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard<std::mutex> lock(g.stopLock);
    g.stopping.store(1);
  }
  g.stopWake.notify_all();
  {
    HTRCASocketRef listen;
    {
      std::lock_guard<std::mutex> lock(g.listenLock);
      // The reference is moved out under the lock and shut down afterwards. The listener holds its
      // own reference, so the descriptor stays valid for it.
      listen = std::move(g.listen);
    }
    if (listen) shutdown(listen->fd, SHUT_RDWR);
  }
  std::vector<HTRCAPeerData*> peers;
  {
    std::lock_guard<std::mutex> lock(g.peersLock);
    // A copy of the list, so that peersLock is not held during the waits below.
    peers = g.peers;
  }
  for (HTRCAPeerData* peer : peers) {
    // This member's own record has no receive socket and is passed over, as is a peer whose
    // receive socket could not be made.
    if (!HTRCA_slot(peer, &HTRCAPeerData::receiveSocket)) continue;
    peer->connected.store(0);
    peer->state.store(HT_RCA_DYING);
    HTRCA_closeSlot(peer, &HTRCAPeerData::receiveSocket);
    HTRCA_closeSlot(peer, &HTRCAPeerData::requestSocket);
    HTRCA_closeSlot(peer, &HTRCAPeerData::replySocket);
  }
  const HTRCATimings t = HTRCA_timings();
  // The monitor and the listener notice the stop within a wait; neither is
  // waited for without end.
  for (int i = 0; i < t.stopWaits && (g.monitorRunning.load() || g.listenerRunning.load()); ++i) {
    HTThreadLib_sleep(t.stopWaitMs);
  }
  // One budget for all the peers together. With 10 waits of 500 ms, a first peer that takes 6 of
  // them leaves 4 for the rest, and the whole loop sleeps 5 seconds at most.
  int budget = t.stopWaits;
  for (HTRCAPeerData* peer : peers) {
    while (peer->activeThreads.load() > 0 && budget > 0) {
      HTThreadLib_sleep(t.stopWaitMs);
      --budget;
    }
    if (peer->activeThreads.load() == 0) {
      HTTRACE(kTrace, "RCA......... freeing group-data structure #%d (its thread is down).\n", peer->index);
      HTRCA_freePeerData(peer);
    } else {
      {
        std::lock_guard<std::mutex> lock(peer->mutex);
        // The record stays in memory for the thread that still uses it. The next start keeps it
        // among the retired records while that thread counts as active.
        peer->hostName = "ORPHAN";
      }
      HTTRACE(kTrace, "RCA......... ORPHANING group-data structure #%d (its thread refuses to die).\n", peer->index);
    }
  }
  HTTRACE(kTrace, "RCA......... cache-sharing terminated.\n");
}

// ---- Peer records ----

void HTRCA_buildPeerData(LTHD* lthd) {
  dropEarlierPeers();
  HTRCAGroup* group = HTRCA_group();
  const uint32_t n = group->memberCount;
  // An even share of the request threads: 100 threads and 4 members give room for 25 waiters per
  // peer. It reserves space and sets no limit.
  const size_t waiters = HTMyStaticConfig.maxActiveThreads > 0 ? HTMyStaticConfig.maxActiveThreads / n : 1;
  std::vector<HTRCAPeerData*> peers;
  for (uint32_t i = 0; i < n; ++i) {
    const HTRCAMember* m = group->members[i];
    auto* peer = new (std::nothrow) HTRCAPeerData;
    if (!peer) HTMemory_outOfMemory(__FILE__, __func__, __LINE__, sizeof(HTRCAPeerData));
    memcpy(peer->eye, kPeerEye, sizeof kPeerEye);
    peer->index = static_cast<int>(i);
    // Both times start at the present, so that silence is not measured from zero.
    peer->lastSent.store(now());
    peer->lastHeard.store(now());
    peer->waiters.reserve(waiters);
    peer->peerMemberId = m->memberId;
    // Kept apart from peerAddress, whose port changes to the peer's ephemeral port once a
    // handshake succeeds.
    peer->peerRcaPort = m->rcaAddress.sin_port;
    peer->peerAddress = m->rcaAddress;
    peer->timeout = m->timeout;
    peer->hostName = m->name ? m->name : "???";
    // The two addresses a handshake may come from: the configured one and the one the name
    // resolved to.
    peer->addresses[0] = m->rcaAddress.sin_addr;
    peer->addresses[1] = m->nameAddress;
    peers.push_back(peer);
    HTTRACE(kTrace, "RCA......... built PEER_DATA for peer %d (%s).\n", peer->index, peer->hostName.c_str());
  }
  {
    std::lock_guard<std::mutex> lock(g.peersLock);
    g.peers = peers;
  }
  for (HTRCAPeerData* peer : peers) {
    // The own record stays in the list without sockets or a thread, so that a peer's index remains
    // its member index.
    if (peer->index == g.self.index) {
      HTTRACE(kTrace, "RCA......... no need to build a socket to talk to myself (sign of insanity?)\n");
      continue;
    }
    HTRCA_setSlot(peer, &HTRCAPeerData::requestSocket, HTRCA_openPeerSocket());
    HTRCA_setSlot(peer, &HTRCAPeerData::receiveSocket, HTRCA_openSocket());
    // Without a bound port there is nothing to announce. ownReceivePort then stays 0, and a
    // handshake that carries port 0 is refused by the other side.
    if (!HTRCA_bindEphemeral(peer)) {
      HTTRACE(kTrace, "RCA......... could not bind to an ephemeral port!\n");
      HTRCA_closeSlot(peer, &HTRCAPeerData::receiveSocket);
    }
    HTTRACE(kTrace, "RCA......... peer #%u has sockets %d/%d (a/r), port %u.\n", static_cast<unsigned>(peer->index),
            fdOf(HTRCA_slot(peer, &HTRCAPeerData::requestSocket)),
            fdOf(HTRCA_slot(peer, &HTRCAPeerData::receiveSocket)),
            static_cast<unsigned>(ntohs(peer->ownReceivePort.load())));
    // Counted before the thread runs, so that a stop never misses it.
    peer->activeThreads.fetch_add(1);
    HTRCA_startThread(HTRCA_peerThread, peer, &peer->thread, lthd);
  }
}

// Binds the receive socket to any free port on all local addresses and records the number, in
// network order, for the handshakes. A port already recorded counts as success, so a second call
// does not bind again.
int HTRCA_bindEphemeral(HTRCAPeerData* peer) {
  if (peer->ownReceivePort.load() != 0) return 1;
  HTRCASocketRef s = HTRCA_slot(peer, &HTRCAPeerData::receiveSocket);
  if (!s) return 0;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (bind(s->fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    HTTRACE(kTrace, "RCA......... couldn't bind socket %d (no port assigned); (errno %d).\n", s->fd, errno);
    return 0;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  // The bind asked for port 0, so the number the system chose has to be read back.
  if (getsockname(s->fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    HTTRACE(kTrace, "RCA......... getsockname %d failed; (errno %d).\n", s->fd, errno);
    return 0;
  }
  peer->ownReceivePort.store(bound.sin_port);
  return 1;
}

// Empties a record whose thread has ended and leaves the object allocated, since other threads may
// still hold a pointer from HTRCA_peer. The spare groups and work packages stay until deletePeer.
void HTRCA_freePeerData(HTRCAPeerData* peer) {
  std::lock_guard<std::mutex> lock(peer->mutex);
  peer->connected.store(0);
  peer->state.store(HT_RCA_DYING);
  for (HTRCAParsedMessage* m : peer->spareParsed) HTRCA_freeParsedMessage(m);
  // The lists are cleared so that deletePeer, which walks them again, does not free the same
  // entries twice.
  peer->spareParsed.clear();
  peer->counters.spareParsed.store(0, std::memory_order_relaxed);
  for (HTRCAMessageGroup* grp : peer->maintenance) HTRCA_freeMessageGroup(grp);
  peer->maintenance.clear();
  peer->hostName = "FREED";
}

// Call it without the peer's mutex, since the trace takes it for the name. The receive socket
// stays open with its port, so the next handshake can announce the same port; the monitor tries
// that on its next pass.
void HTRCA_killConnection(HTRCAPeerData* peer, LTHD*) {
  HTTRACE(kTrace, "RCA......... killing client connection to peer %s.\n", hostNameOf(peer).c_str());
  peer->connected.store(0);
  peer->state.store(HT_RCA_NO_CONNECTION);
  HTRCA_closeSlot(peer, &HTRCAPeerData::requestSocket);
  HTRCA_closeSlot(peer, &HTRCAPeerData::replySocket);
}

// ---- Listener ----

int HTRCA_bindListenSocket(int fd, LTHD*) {
  // The option has to be set before the bind to have any effect. If it fails, the bind is tried
  // all the same.
  if (g.self.reuseAddress) {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      HTTRACE(kTrace, "RCA......... couldn't set REUSEADDR, continuing with crossed fingers.\n");
    }
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // Without bindSpecific the address stays 0, which accepts datagrams on all local addresses.
  if (g.self.bindSpecific) local.sin_addr = g.self.address.sin_addr;
  local.sin_port = htons(static_cast<uint16_t>(g.self.port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    HTTRACE(kTrace, "RCA......... couldn't bind to port %u; errno(%d).\n", g.self.port, errno);
    return 0;
  }
  HTTRACE(kTrace, "RCA......... port %d bound.\n", static_cast<int>(g.self.port));
  return 1;
}

// The outer loop makes and publishes a listen socket, and the inner loop reads from it until it
// fails or sharing stops. One message group serves both for receiving and for the supervisor's
// answers, so records are handled strictly one at a time.
void HTRCA_listenerThread(void*) {
  LTHD* lthd = HTThreadCtx_setKind(HT_KIND_REQUEST);
  g.listenerRunning.store(1);
  sockaddr_in supervisor{};
  // Read once when the thread starts; a supervisor replaced later is not noticed until the next
  // start.
  const bool haveSupervisor = HTRCA_supervisorAddress(&supervisor) != 0;
  HTRCAMessageGroup* group = HTRCA_newMessageGroup();
  const int retryMs = HTRCA_timings().retryMs;
  while (!g.stopping.load()) {
    HTRCASocketRef s = HTRCA_openSocket();
    bool alive = s != nullptr;
    if (!s) {
      HTTRACE(kTrace, "RCA......... server couldn't create a socket.\n");
    } else {
      // The same socket is tried again after each pause, until the port is free or a stop ends the
      // wait.
      while (!HTRCA_bindListenSocket(s->fd, lthd)) {
        HTTRACE(kTrace, "RCA......... listener couldn't listen; will retry in 10 seconds.\n");
        if (waitForStop(retryMs)) break;
      }
      if (g.stopping.load()) break;
      {
        std::lock_guard<std::mutex> lock(g.listenLock);
        g.listen = s;
      }
      // A stop that came before the socket was published closes it here.
      if (g.stopping.load()) break;
      HTTRACE(kTrace, "RCA......... listen socket (%d) active.\n", s->fd);
    }
    while (alive) {
      pollfd p{s->fd, POLLIN, 0};
      // The time-out of one second bounds how long a stop can go unnoticed when no datagram
      // arrives.
      int ready = poll(&p, 1, 1000);
      if (g.stopping.load()) break;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = ready < 0 ? -1
                            : recvfrom(s->fd, group->receive, HT_RCA_RECORD + 1, 0, reinterpret_cast<sockaddr*>(&from),
                                       &length);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        alive = false;
        break;
      }
      // Only whole records are read: a shorter datagram would leave an
      // earlier record's bytes in the buffer.
      if (n != HT_RCA_RECORD) {
        HTTRACE(kTrace, "RCA......... listener got %d bytes, not a record; ignored.\n", static_cast<int>(n));
        continue;
      }
      // The sender's address alone decides, whatever its port, so datagrams from the supervisor's
      // address do not reach the handshake code.
      if (haveSupervisor && from.sin_addr.s_addr == supervisor.sin_addr.s_addr) {
        answerSupervisor(s->fd, group, supervisor);
      } else {
        HTRCA_completeAcceptedConnection(s->fd, group, from, lthd);
      }
    }
    if (g.stopping.load()) break;
    HTTRACE(kTrace, "RCA......... listen socket has died.\n");
    HTLog_error("%s", lthd, HTMsg(HT_MSG_RCA_LISTEN_DROPPED));
    {
      std::lock_guard<std::mutex> lock(g.listenLock);
      // A stop may already have taken the published socket, so it is cleared only while it is
      // still this one.
      if (g.listen == s) g.listen.reset();
    }
    // Dropped before the pause, so that the port is released by the time the next socket is bound.
    s.reset();
    // A socket that cannot be made again is not retried without a pause.
    waitForStop(retryMs);
  }
  HTTRACE(kTrace, "RCA......... restart signaled; listen thread exiting.\n");
  {
    std::lock_guard<std::mutex> lock(g.listenLock);
    g.listen.reset();
  }
  HTRCA_freeMessageGroup(group);
  g.listenerRunning.store(0);
  HTThreadCtx_exit(HT_KIND_REQUEST, lthd);
}

// Handles both halves of the handshake and returns the peer once its request socket is connected,
// otherwise NULL. The checks run from the record itself to its content, the member ID and the
// sender's address. One that fails leaves the peer's present connection untouched.
HTRCAPeerData* HTRCA_completeAcceptedConnection(int, HTRCAMessageGroup* group, const sockaddr_in& from, LTHD*) {
  if (!HTRCA_validateRecord(group->receive)) {
    HTTRACE(kTrace, "RCA......... Oh Hi record invalid!\n");
    return nullptr;
  }
  HTRCAParsedMessage* parsed = HTRCA_newParsedMessage();
  HTRCAPeerData* peer = nullptr;
  bool connected = false;
  const int rc = HTRCA_parseHeaders(parsed, group->receive);
  // The sender hashes the name and port it has configured for this member, so both configurations
  // must agree on them. With the name proxy1 and port 9000 the hashed text is "proxy1:9000". Hi
  // Yourself is not put to this test.
  const std::string self = g.self.name + ":" + std::to_string(g.self.port);
  const uint32_t selfHash = HTStr_hash(self.c_str(), 0);
  if (rc < 0) {
    // (a handshake fits one record)
  } else if (parsed->opcode == HT_RCA_OP_OH_HI && parsed->hostHash != selfHash) {
    HTTRACE(kTrace, "RCA......... host hash check failed: hash(%s)=%u, got %u.\n", self.c_str(), selfHash,
            parsed->hostHash);
  } else if (parsed->opcode != HT_RCA_OP_OH_HI && parsed->opcode != HT_RCA_OP_HI_YOURSELF) {
    HTTRACE(kTrace, "RCA......... Oh Hi or Hi Yourself expected, got opcode=%u.\n", parsed->opcode);
  } else if (parsed->ephemeralPort == 0) {
    HTTRACE(kTrace, "RCA......... no ephemeral port sent by peer!\n");
  } else {
    for (int i = 0; i < HTRCA_peerCount() && !peer; ++i) {
      HTRCAPeerData* p = HTRCA_peer(i);
      // Both IDs are in network order, so the four bytes are compared as they stand. The own index
      // is skipped, which keeps the engine from connecting to itself.
      if (p && i != g.self.index && memcmp(&p->peerMemberId, parsed->requesterId, 4) == 0) peer = p;
    }
    if (!peer) {
      const unsigned char* id = parsed->requesterId;
      HTTRACE(kTrace, "RCA......... I've never heard of this guy (ID=%02x%02x%02x%02x)!\n", id[0], id[1], id[2], id[3]);
    } else if (!HTRCA_fromPeer(peer, from)) {
      char text[16];
      HTTRACE(kTrace, "RCA......... handshake for peer %s came from %s; ignored.\n", hostNameOf(peer).c_str(),
              HTAddr_toText(&from, text));
      peer->counters.badMessages.fetch_add(1, std::memory_order_relaxed);
      peer = nullptr;
    }
  }
  if (peer) {
    if (HTRCASocketRef reply = HTRCA_slot(peer, &HTRCAPeerData::replySocket)) {
      HTTRACE(kTrace, "RCA......... closing reply channel %d.\n", reply->fd);
      // A new handshake makes the old reply channel obsolete, as the peer may have restarted with
      // another port.
      HTRCA_closeSlot(peer, &HTRCAPeerData::replySocket);
    }
    // Held until the connection is settled, so that HTRCA_connectPartner cannot send an Oh Hi or
    // change the port in between.
    std::lock_guard<std::mutex> lock(peer->mutex);
    HTRCASocketRef request = HTRCA_slot(peer, &HTRCAPeerData::requestSocket);
    if (!request) {
      request = HTRCA_openPeerSocket();
      HTRCA_setSlot(peer, &HTRCAPeerData::requestSocket, request);
    }
    bool ok = request != nullptr;
    // The socket may still be tied to the port of an earlier connection, while the answer has to
    // go to the configured port.
    if (ok) disconnect(request->fd);
    peer->peerAddress.sin_port = peer->peerRcaPort;
    // Hi Yourself gets no answer, and that ends the exchange. An Oh Hi is answered before the
    // connect, so the peer learns this member's receive port.
    if (ok && parsed->opcode == HT_RCA_OP_OH_HI) {
      HTRCAMessageGroup* answer = HTRCA_newMessageGroup();
      HTRCA_beginRecord(answer, HT_RCA_OP_HI_YOURSELF, HTRCA_nextMessageId(peer));
      HTRCA_addStringHeader(answer, HT_RCA_H_REQUESTER_ID, &g.self.id, 4);
      HTRCA_addIntHeader(answer, HT_RCA_H_EPHEMERAL_PORT, ntohs(peer->ownReceivePort.load()));
      HTRCA_addIntHeader(answer, HT_RCA_H_RETURN_CODE, HT_RCA_RC_OK);
      ok = HTRCA_sendRecordTo(request->fd, HTRCA_record(answer, 0), &peer->peerAddress) != 0;
      if (!ok) {
        HTTRACE(kTrace, "RCA......... couldn't send Hi Yourself to \"%s\"; errno(%d).\n", peer->hostName.c_str(),
                errno);
      }
      HTRCA_freeMessageGroup(answer);
    }
    if (ok) {
      // From here the address carries the peer's ephemeral port, already in network order, and the
      // connect makes it the fixed destination of the requests.
      peer->peerAddress.sin_port = parsed->ephemeralPort;
      if (connect(request->fd, reinterpret_cast<sockaddr*>(&peer->peerAddress), sizeof peer->peerAddress) != 0) {
        HTTRACE(kTrace, "RCA......... couldn't connect to peer \"%s\" on port %d; (errno %d).\n",
                peer->hostName.c_str(), ntohs(parsed->ephemeralPort), errno);
        ok = false;
      }
    }
    if (ok) {
      peer->connected.store(1);
      peer->state.store(HT_RCA_CONNECTED);
      peer->lastSent.store(now());
      // A fresh time here keeps the silence before the handshake from counting against the new
      // connection in HTRCA_sendOop.
      peer->lastHeard.store(now());
      peer->latency.reset();
      HTTRACE(kTrace, "RCA......... connected requestChannel %d for peer \"%s\" on port %d.\n", request->fd,
              peer->hostName.c_str(), ntohs(parsed->ephemeralPort));
      connected = true;
    } else {
      // Any failure leaves the peer without a connection, so the monitor's next pass starts over
      // with an Oh Hi.
      peer->state.store(HT_RCA_NO_CONNECTION);
      peer->connected.store(0);
    }
  }
  HTRCA_freeParsedMessage(parsed);
  HTTRACE(kTrace, "RCA......... connection %sestablished with peer %s.\n", connected ? "" : "NOT ",
          peer ? hostNameOf(peer).c_str() : "no one");
  return connected ? peer : nullptr;
}

// ---- Monitor ----

void HTRCA_seedRandom(void) {
  unsigned seed = g.self.address.sin_addr.s_addr;
  if (seed == 0) seed = static_cast<unsigned>(getpid());
  HTTRACE(kTrace, "RCA MON..... will use random-number seed %u.\n", seed);
  sysSeedRandom(seed);
  // Skipping ahead by process number and time separates engines that share an address. A process
  // number of 12000 skips 1757 numbers, plus up to 210 for the time.
  const unsigned a = static_cast<unsigned>(getpid()) % 10243;
  const unsigned b = static_cast<unsigned>(now() % 211);
  HTTRACE(kTrace, "RCA MON..... will generate %u+%u gratuitous random numbers.\n", a, b);
  for (unsigned i = 0; i < a + b; ++i) sysRandom();
}

void HTRCA_monitorThread(void*) {
  LTHD* lthd = HTThreadCtx_setKind(HT_KIND_REQUEST);
  g.monitorRunning.store(1);
  HTTRACE(kTrace, "RCA MON..... thread up!\n");
  HTRCA_seedRandom();
  HTRCAMessageGroup* group = HTRCA_newMessageGroup();
  const HTRCATimings t = HTRCA_timings();
  // The random start delay spreads the first handshakes of members that start together. The
  // generator must be seeded before this.
  waitForStop(t.jitterMs > 0 ? sysRandom() % t.jitterMs : 0);
  // With the default of 60000 ms the quarter is 15000 and each pause lies between 15 and 30
  // seconds, so a peer is tried at least twice within the contact time-out. Below 400 ms the lower
  // limit of 100 ms applies.
  int quarter = static_cast<int>(g.self.contactTimeout / 4);
  if (quarter < kShortestPassMs) quarter = kShortestPassMs;
  while (!g.stopping.load()) {
    HTTRACE(kTrace, "RCA MON..... awake!\n");
    HTRCA_maintainPeers(group, lthd);
    if (g.stopping.load()) break;
    waitForStop(quarter + sysRandom() % (quarter + 1));
  }
  HTTRACE(kTrace, "RCA MON..... exiting.\n");
  HTRCA_freeMessageGroup(group);
  g.monitorRunning.store(0);
  HTThreadCtx_exit(HT_KIND_REQUEST, lthd);
}

// One pass over the peers. A connected peer gets an Oop and its queued maintenance; in any other
// state, also while an Oh Hi is unanswered, it gets a new Oh Hi and loses its queue.
void HTRCA_maintainPeers(HTRCAMessageGroup* group, LTHD* lthd) {
  for (int i = 0; i < HTRCA_peerCount(); ++i) {
    if (g.stopping.load()) {
      HTTRACE(kTrace, "RCA MON..... doing shutdown - don't do anything more.\n");
      return;
    }
    if (i == g.self.index) continue;
    HTRCAPeerData* peer = HTRCA_peer(i);
    if (!peer) continue;
    if (peer->state.load() == HT_RCA_CONNECTED) {
      HTRCA_sendOop(peer, group, lthd);
      HTRCA_flushMaintenance(peer, lthd);
    } else {
      HTTRACE(kTrace, "RCA......... trying to connect to peer #%u (%s) (currently in state %s).\n",
              static_cast<unsigned>(i), hostNameOf(peer).c_str(), HTRCA_stateName(peer->state.load()));
      HTRCA_connectPartner(i, lthd);
      HTRCA_purgeMaintenance(peer, lthd);
    }
  }
}

void HTRCA_sendOop(HTRCAPeerData* peer, HTRCAMessageGroup* group, LTHD* lthd) {
  if (peer->state.load() != HT_RCA_CONNECTED) {
    HTTRACE(kTrace, "RCA......... peer %s not connected; not Ooping.\n", hostNameOf(peer).c_str());
    return;
  }
  // Measured from the last time the peer was heard to the last Oop, not to the present, so a peer
  // that has answered since that Oop has a value of 0 or less and is kept.
  const int64_t silence = peer->lastOopSent.load() - peer->lastHeard.load();
  // Seconds times 1024 stand for milliseconds. With a time-out of 60000, 58 seconds give 59392 and
  // the peer is kept, while 59 give 60416 and it is taken as down.
  if (silence > 0 && silence * 1024 > static_cast<int64_t>(g.self.contactTimeout)) {
    HTTRACE(kTrace, "RCA......... no response in %d seconds, assuming it down.\n", static_cast<int>(silence));
    HTRCA_killConnection(peer, lthd);
    return;
  }
  uint32_t id;
  {
    // The lock covers the ID and the time and ends before the send, because HTRCA_killConnection
    // may take the same mutex.
    std::lock_guard<std::mutex> lock(peer->mutex);
    peer->lastOopSent.store(now());
    id = HTRCA_nextMessageId(peer);
    peer->counters.oopsSent.fetch_add(1, std::memory_order_relaxed);
  }
  HTRCA_resetMessageGroup(group);
  HTRCA_beginRecord(group, HT_RCA_OP_OOP, id);
  HTRCA_addIntHeader(group, HT_RCA_H_NOP, 0);
  HTRCASocketRef request = HTRCA_slot(peer, &HTRCAPeerData::requestSocket);
  if (!HTRCA_sendMessage(group, fdOf(request), peer)) {
    HTTRACE(kTrace, "RCA......... couldn't send the Oop to %s.\n", hostNameOf(peer).c_str());
    HTRCA_killConnection(peer, lthd);
    return;
  }
  peer->lastSent.store(now());
}

// A result of 1 means that an Oh Hi went out or that the peer is connected already. The handshake
// is completed later by the listener, when Hi Yourself arrives.
int HTRCA_connectPartner(int index, LTHD*) {
  HTRCAPeerData* peer = HTRCA_peer(index);
  if (!peer || peer->peerRcaPort == 0) {
    HTTRACE(kTrace, "RCA......... no port for partner #%d; can't try to connect.\n", index);
    return 0;
  }
  HTRCASocketRef request = HTRCA_slot(peer, &HTRCAPeerData::requestSocket);
  if (!request) {
    HTTRACE(kTrace, "RCA......... no request socket for partner #%d; opening one.\n", index);
    request = HTRCA_openPeerSocket();
    if (!request) {
      HTTRACE(kTrace, "RCA......... OK, that didn't work too well (errno=%d).\n", errno);
      return 0;
    }
    HTRCA_setSlot(peer, &HTRCAPeerData::requestSocket, request);
  }
  HTRCAMessageGroup* group = HTRCA_newMessageGroup();
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(peer->mutex);
    // The listener may have finished a handshake from the other side in the meantime; another Oh
    // Hi would only disturb it.
    if (peer->connected.load()) {
      HTTRACE(kTrace, "RCA......... no need to send Oh Hi, we got connected while I was waiting for the semaphore.\n");
      result = 1;
    } else {
      // An earlier connection leaves the ephemeral port here, and nobody reads handshakes on that
      // one.
      peer->peerAddress.sin_port = peer->peerRcaPort;
      HTRCA_beginRecord(group, HT_RCA_OP_OH_HI, HTRCA_nextMessageId(peer));
      HTRCA_addStringHeader(group, HT_RCA_H_REQUESTER_ID, &g.self.id, 4);
      // Must be built from the same text as the receiver's own check, which hashes its name and
      // its port in host order.
      HTRCA_addIntHeader(group, HT_RCA_H_HOST_HASH, HTRCA_hostHash(peer->hostName.c_str(), ntohs(peer->peerRcaPort)));
      HTRCA_addIntHeader(group, HT_RCA_H_EPHEMERAL_PORT, ntohs(peer->ownReceivePort.load()));
      if (HTRCA_sendRecordTo(request->fd, HTRCA_record(group, 0), &peer->peerAddress)) {
        peer->state.store(HT_RCA_SENT_HELLO);
        peer->lastSent.store(now());
        peer->lastHeard.store(now());
        peer->latency.reset();
        HTTRACE(kTrace, "RCA......... Oh Hi sent to peer #%d (%s)!\n", index, peer->hostName.c_str());
        result = 1;
      } else {
        char text[16];
        HTTRACE(kTrace, "RCA......... couldn't send Oh Hi to \"%s\" (%s:%u) using socket %d; errno(%d).\n",
                peer->hostName.c_str(), HTAddr_toText(&peer->peerAddress, text),
                static_cast<unsigned>(ntohs(peer->peerRcaPort)), request->fd, errno);
        HTTRACE(kTrace, "RCA......... connection to \"%s\" (#%u) failed; cleaning up.\n", peer->hostName.c_str(),
                static_cast<unsigned>(index));
        peer->state.store(HT_RCA_NO_CONNECTION);
        peer->connected.store(0);
        // A socket that could not send is given up, and the next attempt opens a new one.
        HTRCA_closeSlot(peer, &HTRCAPeerData::requestSocket);
      }
    }
  }
  HTRCA_freeMessageGroup(group);
  return result;
}

// ---- Maintenance queue ----

void HTRCA_queueMaintenance(HTRCAPeerData* peer, HTRCAMessageGroup* group, LTHD*) {
  std::lock_guard<std::mutex> lock(peer->mutex);
  peer->maintenance.push_back(group);
  HTTRACE(kTrace, "RCA......... maintenance request added for peer %s.\n", peer->hostName.c_str());
}

// Takes the groups in the order they were queued and sends each without holding the lock, so
// request threads can go on adding to the queue.
void HTRCA_flushMaintenance(HTRCAPeerData* peer, LTHD*) {
  int sent = 0;
  for (;;) {
    HTRCAMessageGroup* group = nullptr;
    {
      std::lock_guard<std::mutex> lock(peer->mutex);
      if (peer->maintenance.empty()) break;
      group = peer->maintenance.front();
      peer->maintenance.pop_front();
      // Counts attempts, including a failed one, while the local count covers the successful sends
      // for the trace.
      peer->counters.maintenanceSent.fetch_add(1, std::memory_order_relaxed);
    }
    HTRCASocketRef request = HTRCA_slot(peer, &HTRCAPeerData::requestSocket);
    const int ok = HTRCA_sendMessage(group, fdOf(request), peer);
    HTRCA_freeMessageGroup(group);
    // The group that failed is already freed and is not tried again; those behind it stay queued.
    if (!ok) break;
    ++sent;
  }
  if (sent > 0) {
    HTTRACE(kTrace, "RCA......... sent %d maintenance requests for peer %s.\n", sent, hostNameOf(peer).c_str());
  }
}

// Moves the whole queue out under the lock and frees it afterwards, so threads that add requests
// do not wait for the freeing.
void HTRCA_purgeMaintenance(HTRCAPeerData* peer, LTHD*) {
  std::deque<HTRCAMessageGroup*> queue;
  {
    std::lock_guard<std::mutex> lock(peer->mutex);
    queue.swap(peer->maintenance);
  }
  for (HTRCAMessageGroup* group : queue) HTRCA_freeMessageGroup(group);
  // The entries are freed by now, and only their number is still used.
  if (!queue.empty()) {
    HTTRACE(kTrace, "RCA......... purged %d pending maintenance requests for peer %s.\n",
            static_cast<int>(queue.size()), hostNameOf(peer).c_str());
  }
}
