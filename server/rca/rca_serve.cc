// The cache array's peer threads: one per other member, receiving what that
// member sends to this engine, answering keep-alives, handing answers to
// the request threads that wait for them, and passing the member's Lookups
// and Invalidates to worker items (kind 3) that answer them from the local
// cache. Also the reply channel, the receive socket's rebuild and the
// release of waiters.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <new>

#include "corvlib/htstring.h"
#include "corvlib/httime.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/pool.h"
#include "corvlib/socket.h"
#include "corvlib/trace.h"
#include "corvlib/workpool.h"
#include "server/cache/cfs_ops.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/static_config.h"
#include "server/rca/rca.h"
#include "server/rca/rca_peers.h"
#include "server/runtime/mutex_objects.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_ARRAY;
constexpr char kUnknownUrl[] = "<unknown>";
// Cache tasks of a Lookup answer (the proxy cache lookup's values).
constexpr uint32_t kTaskRevalidate = 2;
constexpr uint32_t kTaskCreated = 3;

// Stands in while no table has been set. Its function pointers are null, so readers of the table
// test a pointer before calling through it and need no test for a missing table.
const HTRCALocalCache kNoLocalCache{};
std::atomic<const HTRCALocalCache*> g_localCache{&kNoLocalCache};

int64_t now() { return HTTime_now(); }

// An empty reference yields -1, so the send and trace calls below can be given a peer whose slot
// holds no socket.
int fdOf(const HTRCASocketRef& s) { return s ? s->fd : -1; }

// Returns a copy made under the peer's mutex, so the name stays usable after the lock is gone.
// Since the mutex is not recursive, this must not be called, not even inside a trace argument, by
// code that already holds it.
std::string hostNameOf(HTRCAPeerData* peer) {
  std::lock_guard<std::mutex> lock(peer->mutex);
  return peer->hostName;
}

// What the serve loop holds between two messages.
struct Held {
  // A null member means that the object was given away, to a worker or to a waiting request
  // thread, and that replenish must supply another before the next message. Whatever is not null
  // belongs to the serve loop alone.
  HTRCAParsedMessage* parsed = nullptr;
  HTRCAMessageGroup* group = nullptr;
  HTRCAWorkPackage* package = nullptr;
};

HTRCAWorkPackage* newPackage() {
  auto* p = new (std::nothrow) HTRCAWorkPackage{};
  if (!p) HTMemory_outOfMemory(__FILE__, __func__, __LINE__, sizeof(HTRCAWorkPackage));
  return p;
}

// Takes from the back, so the object returned last is reused first: from a list of A, B, C it
// gives C and leaves A, B. It does no locking, so the caller holds the mutex that guards the list.
template <typename T>
T* takeSpare(std::vector<T*>& list) {
  if (list.empty()) return nullptr;
  T* t = list.back();
  list.pop_back();
  return t;
}

// Call with the peer's mutex held. The counter goes down with the list here as it goes up in
// HTRCA_returnPackage, which keeps the two in step; null means there was no spare and nothing was
// counted.
HTRCAParsedMessage* spareParsed(HTRCAPeerData* peer) {
  HTRCAParsedMessage* m = takeSpare(peer->spareParsed);
  if (m) {
    peer->counters.spareParsed.fetch_sub(1, std::memory_order_relaxed);
    HTTRACE(kTrace, "RCA......... got a new parsed message from our freelist.\n");
  }
  return m;
}

// Fills what the serve loop is missing, from the spare lists first.
void replenish(HTRCAPeerData* peer, Held* h) {
  // The mutex is taken only when something is missing, so a message that was handled without
  // giving anything away costs no lock here.
  if (!h->parsed || !h->group || !h->package) {
    std::lock_guard<std::mutex> lock(peer->mutex);
    if (!h->parsed) h->parsed = spareParsed(peer);
    if (!h->group && (h->group = takeSpare(peer->spareGroups))) {
      HTTRACE(kTrace, "RCA......... got a new message group from our freelist.\n");
    }
    if (!h->package && (h->package = takeSpare(peer->sparePackages))) {
      HTTRACE(kTrace, "RCA......... got a new package from our freelist.\n");
    }
  }
  // What the spare lists could not supply is allocated after the lock is released, so other
  // threads that need the peer are not held up by the allocator.
  if (!h->parsed) h->parsed = HTRCA_newParsedMessage();
  if (!h->group) h->group = HTRCA_newMessageGroup();
  if (!h->package) h->package = newPackage();
}

// The request fields a peer's Lookup or Invalidate runs with: a fresh
// request (no owner choice or freshness limit of an earlier item remains),
// marked as coming from an array peer so that it is never passed on.
const char* prepareRequest(const HTRCAParsedMessage* m, LTHD* lthd) {
  // Opens the request activity that the two answer functions close with HTThreadCtx_endActivity,
  // so a call of this function needs that matching end on the same thread.
  HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, lthd);
  const char* url = HTPool_strdup(m->url ? m->url : "", lthd);
  lthd->HTCacheName = const_cast<char*>(url);
  lthd->HTReqArgAsSent = const_cast<char*>(url);
  // Without a translated form the request uses the URL itself, and both fields then point to one
  // string. A message without any URL ends up with an empty string, not null, so later code can
  // hash and print it.
  lthd->HTReqTranslated = m->translated ? HTPool_strdup(m->translated, lthd) : const_cast<char*>(url);
  lthd->HTFromArrayPeer = 1;
  return url;
}

// Sends a worker's answer on the peer's reply socket; a failed send closes it.
void sendAnswer(HTRCAPeerData* peer, HTRCAMessageGroup* group) {
  HTRCASocketRef reply = HTRCA_slot(peer, &HTRCAPeerData::replySocket);
  // Closing the slot is what brings about recovery: the serve loop finds it empty after the next
  // message it receives and opens a new reply channel. This answer is not sent again.
  if (!HTRCA_sendMessage(group, fdOf(reply), peer)) HTRCA_closeSlot(peer, &HTRCAPeerData::replySocket);
}

uint32_t urlHash(const char* url) { return HTStr_hash(url, 0); }

// The next record of the peer's receive socket: 1 with it in buffer, 0 when
// the socket is gone, failed or stayed silent. Datagrams from anywhere but
// the peer are dropped and counted.
int receiveFromPeer(HTRCAPeerData* peer, unsigned char* buffer, int* fd) {
  // The slot is read once per call, so a socket that was replaced in the meantime is picked up by
  // the next call, not by a wait already under way.
  HTRCASocketRef receive = HTRCA_slot(peer, &HTRCAPeerData::receiveSocket);
  *fd = fdOf(receive);
  for (;;) {
    sockaddr_in from{};
    if (!HTRCA_receiveRecord(*fd, buffer, &from, HTRCA_stoppingFlag())) return 0;
    if (HTRCA_fromPeer(peer, from)) return 1;
    char text[16];
    HTTRACE(kTrace, "RCA......... datagram from %s is not from peer %s; dropped.\n", HTAddr_toText(&from, text),
            hostNameOf(peer).c_str());
    peer->counters.badMessages.fetch_add(1, std::memory_order_relaxed);
  }
}

// Dispatch of a complete message: true when serving is to end after it.
bool dispatch(HTRCAPeerData* peer, Held* h, LTHD* lthd) {
  HTRCAParsedMessage* m = h->parsed;
  switch (m->opcode) {
    case HT_RCA_OP_OH_HI:
    case HT_RCA_OP_HI_YOURSELF:
      // A greeting has no place on a connection already being served. Returning true ends
      // HTRCA_servePeer, after which the peer thread rebuilds the receive socket unless the engine
      // is stopping.
      HTLog_error(HTMsg(HT_MSG_RCA_HELLO_ON_CONNECTION), lthd, hostNameOf(peer).c_str());
      return true;
    case HT_RCA_OP_DIVE: HTTRACE(kTrace, "RCA......... peer is going down!\n"); return true;
    case HT_RCA_OP_OOP: HTRCA_sendAck(peer, h->group, m, lthd); return false;
    case HT_RCA_OP_ACK: {
      HTTRACE(kTrace, "RCA......... received ACK from peer \"%s\".\n", hostNameOf(peer).c_str());
      const int64_t oop = peer->lastOopSent.load(), heard = peer->lastHeard.load();
      // servePeer stores lastHeard just before dispatching, so it is the arrival time of this ACK.
      // An Oop sent at 100 and heard at 103 adds 3 to the average. If another Oop has gone out
      // since, its time can be the later one; the sample is then skipped, as the negative
      // difference would turn into a huge unsigned value.
      if (oop <= heard) {
        unsigned average;
        {
          std::lock_guard<std::mutex> lock(peer->mutex);
          peer->latency.add(static_cast<unsigned>(heard - oop));
          average = peer->latency.value();
        }
        HTTRACE(kTrace, "RCA......... oop-ack latency was %lu seconds; average now %lu.\n",
                static_cast<unsigned long>(heard - oop), static_cast<unsigned long>(average));
      }
      return false;
    }
    case HT_RCA_OP_LOOKUP:
    case HT_RCA_OP_INVALIDATE: {
      *h->package = HTRCAWorkPackage{m, h->group, peer};
      HTRCAWorkPackage* record = h->package;
      // The queued item carries a pointer to the package, not the package itself, which is why the
      // worker functions and HTRCA_discardWork read their record as a pointer to a pointer.
      HTWorkFn fn = m->opcode == HT_RCA_OP_LOOKUP ? HTRCA_lookupWork : HTRCA_invalidateWork;
      if (HTWorkPool_queue(fn, &record, sizeof record, HT_WORK_ARRAY) != 0) {
        // Nobody takes it: the requester runs into its time-out.
        peer->counters.noThreads.fetch_add(1, std::memory_order_relaxed);
      } else {
        *h = Held{};
      }
      return false;
    }
    case HT_RCA_OP_LOOKUP_RESPONSE:
    case HT_RCA_OP_INVALIDATE_RESPONSE:
      // The message may now belong to the waiting request thread, so from here on only the
      // returned pointer may be used. It is the same message, a spare one, or null.
      h->parsed = HTRCA_handleResponse(peer, m, lthd);
      if (!h->parsed) {
        HTTRACE(kTrace, "RCA......... dispatch ate our message; make a new one.\n");
        h->parsed = HTRCA_newParsedMessage();
      }
      return false;
    default: {
      HTRCASocketRef reply = HTRCA_slot(peer, &HTRCAPeerData::replySocket);
      // An opcode without a case of its own is answered with an error under the same message id,
      // and serving goes on.
      HTRCA_sendErrorReply(fdOf(reply), peer, m, h->group);
      return false;
    }
  }
}

}  // namespace

void HTRCA_setLocalCache(const HTRCALocalCache* cache) {
  // Only the pointer is kept, so the table must outlive its use by the workers. The release store
  // pairs with the acquire load in HTRCA_localCache: a thread that sees the new pointer also sees
  // the entries written before it was set.
  g_localCache.store(cache ? cache : &kNoLocalCache, std::memory_order_release);
}

const HTRCALocalCache& HTRCA_localCache(void) { return *g_localCache.load(std::memory_order_acquire); }

// ---- The peer thread ----

void HTRCA_peerThread(void* arg) {
  auto* peer = static_cast<HTRCAPeerData*>(arg);
  LTHD* lthd = HTThreadCtx_setKind(HT_KIND_REQUEST);
  HTTRACE(kTrace, "RCA......... thread handling our new connection (%d active for %s).\n", peer->activeThreads.load(),
          hostNameOf(peer).c_str());
  // Each turn serves the peer until its socket fails or a message ends the connection, then builds
  // a new receive socket. Stopping is tested before the rebuild, to avoid a useless one, and again
  // after it, because a failed rebuild sleeps before it returns.
  for (;;) {
    HTRCA_servePeer(peer, lthd);
    if (HTRCA_stopping()) break;
    HTRCA_reopenReceiveSocket(peer, lthd);
    if (HTRCA_stopping()) break;
  }
  if (HTRCASocketRef reply = HTRCA_slot(peer, &HTRCAPeerData::replySocket)) {
    HTTRACE(kTrace, "RCA......... server thread shutting down reply socket %d.\n", reply->fd);
    HTRCA_closeSlot(peer, &HTRCAPeerData::replySocket);
  }
  {
    // The state change and the release of waiters happen under one lock, so code holding the mutex
    // never sees the peer disconnected with its old waiters still listed.
    std::lock_guard<std::mutex> lock(peer->mutex);
    peer->connected.store(0);
    peer->state.store(HT_RCA_NO_CONNECTION);
    HTRCA_purgeWaiters(peer);
  }
  HTTRACE(kTrace, "RCA......... active-connection handler thread exiting (%u now active).\n",
          static_cast<unsigned>(peer->activeThreads.load() - 1));
  HTThreadCtx_exit(HT_KIND_REQUEST, lthd);
  // Comes last because the thread uses the peer up to here and not afterwards. The trace above
  // therefore subtracts one from a count that still includes this thread.
  peer->activeThreads.fetch_sub(1);
}

// Each turn of the outer loop gathers the records of one message and dispatches it. The function
// returns when receiving fails or when dispatch says that serving is to end; in both cases the
// caller decides whether to start again with a new socket.
void HTRCA_servePeer(HTRCAPeerData* peer, LTHD* lthd) {
  Held h;
  replenish(peer, &h);
  int64_t second = now();
  unsigned thisSecond = 0;
  for (;;) {
    const int64_t t = now();
    // The count is reported when the clock moves on, which is noticed only at the start of a turn.
    // Dropped messages are counted too, and a silent second produces no trace.
    if (t != second) {
      if (thisSecond > 0) HTTRACE(kTrace, "Handled..... %u messages this second.\n", thisSecond);
      thisSecond = 0;
      second = t;
    }
    ++thisSecond;
    // The same object serves message after message, so what the previous one left must be gone
    // before the record count and message id are tested below.
    HTRCA_resetParsedMessage(h.parsed);
    // Starts as kLost so that a receive failing before the first record counts as a lost
    // connection. Inside the loop a record is taken as dropped until it proves complete or asks
    // for a continuation.
    enum { kComplete, kDropped, kLost } outcome = kLost;
    bool working = false;
    int fd = -1;
    while (receiveFromPeer(peer, h.group->receive, &fd)) {
      // The work of one message, from its first record to its dispatch.
      if (!working) HTThreadCtx_enterWork(HT_KIND_REQUEST, lthd);
      working = true;
      const unsigned char* record = h.group->receive;
      outcome = kDropped;
      if (!HTRCA_validateRecord(record)) {
        HTTRACE(kTrace, "RCA......... received invalid from peer %s!\n", hostNameOf(peer).c_str());
        HTLog_error(HTMsg(HT_MSG_RCA_BAD_RECORD), lthd, hostNameOf(peer).c_str());
        peer->counters.badMessages.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      // The records of a message must arrive one after another. If message 7 still awaits a
      // continuation and a record of message 8 comes in, the turn ends with neither dispatched:
      // the unfinished message and the record that broke into it are both given up.
      if (h.parsed->records > 0 && HTRCA_readU32(record + 5) != h.parsed->messageId) {
        peer->counters.interleaved.fetch_add(1, std::memory_order_relaxed);
        HTTRACE(kTrace, "RCA......... packet %u dropped (got %u).\n", h.parsed->messageId, HTRCA_readU32(record + 5));
        break;
      }
      // Negative means that the headers could not be parsed, zero that the message is complete,
      // and a positive value that another record must follow.
      const int rc = HTRCA_parseHeaders(h.parsed, record);
      if (rc < 0) {
        peer->counters.badMessages.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      if (rc == 0) {
        outcome = kComplete;
        break;
      }
      outcome = kLost;  // a continuation record is still to come
    }
    if (outcome == kLost) {
      // The connection can fail between two records of a message. Work was entered in that case
      // and must be left here, because the break skips the normal exit below.
      if (working) HTThreadCtx_leaveWork(HT_KIND_REQUEST, lthd);
      HTTRACE(kTrace, "RCA......... peer connection on socket %d dropped.\n", fd);
      break;
    }
    // Done before dispatch, since the answer may need the channel at once. A channel closed after
    // a failed send is restored here too, even when the message just received was dropped.
    if (!HTRCA_slot(peer, &HTRCAPeerData::replySocket)) HTRCA_openReplyChannel(peer, lthd);
    bool end = false;
    if (outcome == kComplete) {
      peer->counters.messagesReceived.fetch_add(1, std::memory_order_relaxed);
      // Must precede dispatch, which reads this time to work out the latency of an ACK.
      peer->lastHeard.store(now());
      end = dispatch(peer, &h, lthd);
    }
    HTThreadCtx_leaveWork(HT_KIND_REQUEST, lthd);
    // Dispatch may have handed over some or all of what the loop held. The next turn uses these
    // pointers without testing them, and so does the cleanup after the loop.
    replenish(peer, &h);
    if (end) break;
  }
  HTRCA_freeMessageGroup(h.group);
  HTRCA_freeParsedMessage(h.parsed);
  delete h.package;
}

void HTRCA_sendAck(HTRCAPeerData* peer, HTRCAMessageGroup* group, const HTRCAParsedMessage* parsed, LTHD*) {
  HTRCA_resetMessageGroup(group);
  // The ACK repeats the id of the message it answers.
  HTRCA_beginRecord(group, HT_RCA_OP_ACK, parsed->messageId);
  HTRCA_addIntHeader(group, HT_RCA_H_NOP, 0);
  HTRCASocketRef reply = HTRCA_slot(peer, &HTRCAPeerData::replySocket);
  if (HTRCA_sendMessage(group, fdOf(reply), peer)) {
    HTTRACE(kTrace, "RCA......... sent Ack-%d to %s, using socket %d.\n", static_cast<int>(parsed->messageId),
            hostNameOf(peer).c_str(), fdOf(reply));
    peer->counters.acksSent.fetch_add(1, std::memory_order_relaxed);
  } else {
    HTTRACE(kTrace, "RCA......... couldn't send the Ack to peer %s on socket %d.\n", hostNameOf(peer).c_str(),
            fdOf(reply));
    // The empty slot makes the serve loop open a new channel when the next message arrives.
    HTRCA_closeSlot(peer, &HTRCAPeerData::replySocket);
  }
}

void HTRCA_sendErrorReply(int socket, HTRCAPeerData* peer, const HTRCAParsedMessage* parsed, HTRCAMessageGroup* group) {
  HTRCA_resetMessageGroup(group);
  // Opcode and id are those of the message received, so the sender can tell which of its messages
  // was refused.
  HTRCA_beginRecord(group, parsed->opcode, parsed->messageId);
  HTRCA_addIntHeader(group, HT_RCA_H_RETURN_CODE, HT_RCA_RC_ERROR);
  if (!peer) {
    HTRCA_sendMessage(group, socket, nullptr);
    return;
  }
  std::lock_guard<std::mutex> lock(peer->mutex);
  HTRCASocketRef reply = HTRCA_slot(peer, &HTRCAPeerData::replySocket);
  HTRCA_sendMessage(group, fdOf(reply), peer);
}

// ---- Answers to this engine's requests ----

HTRCAParsedMessage* HTRCA_handleResponse(HTRCAPeerData* peer, HTRCAParsedMessage* parsed, LTHD* lthd) {
  HTTRACE(kTrace, "RCA......... dispatching %s (%u) message. ID=%u [ptr=%lx].\n", HTRCA_opcodeName(parsed->opcode),
          parsed->opcode, parsed->messageId, reinterpret_cast<unsigned long>(parsed));
  // Built under the lock below but queued after it, so the mutex is not held while the message is
  // passed on.
  HTRCAMessageGroup* autoInvalidate = nullptr;
  HTRCAParsedMessage* result = parsed;
  {
    // Held from the search to the wake-up. HTRCA_purgeWaiters runs under the same mutex, so a
    // waiter is either answered here or purged there, never both.
    std::lock_guard<std::mutex> lock(peer->mutex);
    // The waiter leaves the table before it is served, so it gets at most one answer. A second
    // response with the same id finds nobody and is counted as an orphan.
    HTRCAThreadData* waiter = HTRCA_removeWaiter(peer, parsed->messageId);
    peer->counters.totalResponses.fetch_add(1, std::memory_order_relaxed);
    if (waiter) {
      // A waiter without a message of its own is given this one, and the caller must find a
      // replacement. A waiter that brought one gets a copy, and the caller keeps its message.
      if (!waiter->reply) {
        waiter->reply = parsed;
        result = nullptr;
        peer->counters.handoffs.fetch_add(1, std::memory_order_relaxed);
      } else {
        HTRCA_copyParsedMessage(waiter->reply, parsed, 2);
        peer->counters.copies.fetch_add(1, std::memory_order_relaxed);
      }
      // Set before the event is posted, so that the woken thread can tell an answer from a purge,
      // which leaves 0 here.
      waiter->responded = 1;
      HTTRACE(kTrace, "RCA......... message %u dispatched!\n", parsed->messageId);
      if (waiter->event) eventPost(waiter->event);
    } else {
      HTTRACE(kTrace, "RCA......... message %u had no recipient waiting for it.\n", parsed->messageId);
      peer->counters.orphans.fetch_add(1, std::memory_order_relaxed);
      if (parsed->opcode != HT_RCA_OP_LOOKUP_RESPONSE) {
        HTTRACE(kTrace, "RCA......... opcode was %u; no automatic action taken.\n", parsed->opcode);
      } else {
        HTTRACE(kTrace, "RCA......... unwanted Lookup-Response message...\n");
        // Action is taken only for a successful answer whose task is 2 or 3. An orphan with
        // another task or a failed return code is just counted.
        if (parsed->returnCode == HT_RCA_RC_OK &&
            (parsed->cacheTask == kTaskRevalidate || parsed->cacheTask == kTaskCreated)) {
          // The answer names no URL: the owner is asked to invalidate one it
          // cannot find, as the array has always done.
          autoInvalidate = HTRCA_newMessageGroup();
          HTRCA_beginRecord(autoInvalidate, HT_RCA_OP_INVALIDATE, 0);
          // The length leaves out the closing zero: the array has 10 bytes, of which 9 are text.
          HTRCA_addStringHeader(autoInvalidate, HT_RCA_H_URL, kUnknownUrl, sizeof kUnknownUrl - 1);
          HTTRACE(kTrace, "RCA......... sending auto-invalidate (unknown URL).\n");
          peer->counters.autoInvalidates.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
    // Reached with null only after a hand-over. The spare list needs the mutex, so it is asked
    // before the lock ends; if it is empty, null goes back and dispatch allocates a message.
    if (!result) result = spareParsed(peer);
  }
  if (autoInvalidate) HTRCA_queueMaintenance(peer, autoInvalidate, lthd);
  return result;
}

// The caller holds the peer's mutex, as the table is changed under it elsewhere. An id must not be
// in use by another waiter: the new entry would replace the old one, which no response or purge
// could then wake. The table does not own the waiters.
void HTRCA_addWaiter(HTRCAPeerData* peer, HTRCAThreadData* waiter) { peer->waiters[waiter->awaitedId] = waiter; }

// Call with the peer's mutex held. An unknown id gives null and leaves the table as it was.
HTRCAThreadData* HTRCA_removeWaiter(HTRCAPeerData* peer, uint32_t id) {
  auto it = peer->waiters.find(id);
  if (it == peer->waiters.end()) return nullptr;
  HTRCAThreadData* waiter = it->second;
  peer->waiters.erase(it);
  return waiter;
}

// Needs the peer's mutex. Every listed waiter is woken with responded at 0, meaning that no answer
// came, and the table is emptied so that a late response cannot reach a waiter that has gone on.
void HTRCA_purgeWaiters(HTRCAPeerData* peer) {
  for (auto& [id, waiter] : peer->waiters) {
    waiter->responded = 0;
    HTTRACE(kTrace, "RCA......... message %u purged!\n", id);
    if (waiter->event) eventPost(waiter->event);
  }
  peer->waiters.clear();
}

// ---- The worker items ----

void HTRCA_returnPackage(HTRCAWorkPackage* package) {
  HTRCAPeerData* peer = package->peer;
  HTRCAParsedMessage* parsed = package->parsed;
  HTRCAMessageGroup* group = package->group;
  // Reset before locking: the package still belongs to this thread alone, so the work need not be
  // done under the mutex.
  if (parsed) HTRCA_resetParsedMessage(parsed);
  std::lock_guard<std::mutex> lock(peer->mutex);
  if (parsed) {
    peer->spareParsed.push_back(parsed);
    peer->counters.spareParsed.fetch_add(1, std::memory_order_relaxed);
  }
  if (group) peer->spareGroups.push_back(group);
  *package = HTRCAWorkPackage{};
  // From here the serve loop may take the package for another message, so callers must not touch
  // it, its message or its group after this function returns.
  peer->sparePackages.push_back(package);
}

// Gives up an item without answering it. The package goes back to its peer and the case is counted
// like a failed queueing; as nothing is sent, the requester is left to its time-out.
void HTRCA_discardWork(int, int (*)(void*, LTHD*), void* record) {
  HTRCAWorkPackage* package = *static_cast<HTRCAWorkPackage**>(record);
  package->peer->counters.noThreads.fetch_add(1, std::memory_order_relaxed);
  HTRCA_returnPackage(package);
}

int HTRCA_lookupWork(void* record, LTHD* lthd) {
  HTThreadCtx_enterWork(HT_KIND_REQUEST, lthd);
  // The package is back on the spare lists when this returns, so the record must not be followed
  // afterwards.
  HTRCA_answerLookup(*static_cast<HTRCAWorkPackage**>(record), lthd);
  HTThreadCtx_leaveWork(HT_KIND_REQUEST, lthd);
  return 0;
}

int HTRCA_invalidateWork(void* record, LTHD* lthd) {
  HTThreadCtx_enterWork(HT_KIND_REQUEST, lthd);
  HTRCA_answerInvalidate(*static_cast<HTRCAWorkPackage**>(record), lthd);
  HTThreadCtx_leaveWork(HT_KIND_REQUEST, lthd);
  return 0;
}

void HTRCA_answerLookup(HTRCAWorkPackage* package, LTHD* lthd) {
  const HTRCAParsedMessage* m = package->parsed;
  HTTRACE(kTrace, "RCA......... doing Lookup for URL \"%s\".\n", m->url ? m->url : "");
  const char* url = prepareRequest(m, lthd);
  HTCFileDesc* file = nullptr;
  int found = 0, variant = 0, created = 0;
  int64_t revalidationDate = 0;
  char* ownerAddress = nullptr;
  int task = 0;
  // Without a lookup function the answer is still sent, with task 0, zeroed attributes and the
  // must-revalidate header at 1, because found stays 0.
  if (auto cacheTask = HTRCA_localCache().cacheTask) {
    task = cacheTask(lthd->HTReqTranslated, &file, &found, &variant, &created, &revalidationDate, &ownerAddress, lthd);
  }
  HTCAttr attr{};
  if (file) {
    // The attributes have to be read now, since the file is given up or closed just below and the
    // answer is built later.
    HTCFsOps_GetAttr(file, &attr);
    int error = 0;
    // A file the lookup created is given up, never closed: closing it would
    // publish an empty copy. A copy it only opened is closed.
    if (created) {
      HTCFsOps_AbortWrite(&file, &error);
    } else {
      HTCFsOps_Close(&file, &error);
    }
  }
  HTRCAMessageGroup* g = package->group;
  HTRCA_resetMessageGroup(g);
  HTRCA_beginRecord(g, HT_RCA_OP_LOOKUP_RESPONSE, m->messageId);
  // The hash is taken from the URL as the peer sent it, while the cache was searched under the
  // translated one.
  const uint32_t hash = urlHash(url);
  HTTRACE(kTrace, "RCA......... response-hash for URL \"%s\" is %lx.\n", url, static_cast<unsigned long>(hash));
  HTRCA_addIntHeader(g, HT_RCA_H_URL_HASH, hash);
  // The code says that the lookup was carried out, not that something was found; the result itself
  // is in the task and must-revalidate headers.
  HTRCA_addIntHeader(g, HT_RCA_H_RETURN_CODE, HT_RCA_RC_OK);
  HTRCA_addIntHeader(g, HT_RCA_H_CACHE_TASK, static_cast<uint32_t>(task));
  HTRCA_addIntHeader(g, HT_RCA_H_PROXY_PORT, static_cast<uint32_t>(HTMyStaticConfig.port));
  HTRCA_addIntHeader(g, HT_RCA_H_EXPIRES, attr.expires);
  HTRCA_addIntHeader(g, HT_RCA_H_LAST_MODIFIED, attr.last_modified);
  HTRCA_addIntHeader(g, HT_RCA_H_SENT_TIME, attr.sent_time);
  HTRCA_addIntHeader(g, HT_RCA_H_MUST_REVALIDATE, found ? 0 : 1);
  HTRCA_addIntHeader(g, HT_RCA_H_SIZE, attr.size);
  sendAnswer(package->peer, g);
  HTThreadCtx_endActivity(1, HT_CTX_REQUEST, lthd);
  // Must be the last step, because the message and the group used above belong to the package.
  HTRCA_returnPackage(package);
}

void HTRCA_answerInvalidate(HTRCAWorkPackage* package, LTHD* lthd) {
  const HTRCAParsedMessage* m = package->parsed;
  const char* url = prepareRequest(m, lthd);
  const char* translated = lthd->HTReqTranslated;
  HTTRACE(kTrace, "RCA......... doing Invalidate for URL \"%s\".\n", translated);
  bool done = false;
  const HTRCALocalCache& local = HTRCA_localCache();
  // The URI table is preferred when it is initialized and can revalidate; otherwise the cached
  // file is marked directly. The pointers are tested because the table in use may be the empty
  // default.
  if (local.uriTableInitialized && local.uriTableInitialized() && local.revalidateUri) {
    local.revalidateUri(translated, lthd);
    done = true;
  } else {
    const HTConfigData* c = HTConfig_current(lthd);
    HTCFileDesc* file = nullptr;
    // Starts as nonzero so that the request is answered as failed when there is no cache
    // configuration and the open is never tried.
    int error = 23;
    if (c && c->cache) HTCFsOps_OpenRevalidate(c->cache, &file, translated, &error);
    HTTRACE(kTrace, "RCA......... OpenRevalidate returns (%d)\n", error);
    if (error == 0 && file) {
      int closeError = 0;
      HTCFsOps_ForceRevalidate(file, &error);
      // The close has an error variable of its own, so it cannot hide the result of the marking:
      // if the open gives 0, the marking 5 and the close 0, the answer is still a failure.
      HTCFsOps_Close(&file, &closeError);
    }
    done = error == 0;
  }
  HTRCAMessageGroup* g = package->group;
  HTRCA_resetMessageGroup(g);
  HTRCA_beginRecord(g, HT_RCA_OP_INVALIDATE_RESPONSE, m->messageId);
  HTRCA_addIntHeader(g, HT_RCA_H_URL_HASH, urlHash(url));
  if (done) {
    HTTRACE(kTrace, "RCA............ Invalidate passed \n");
    HTRCA_addIntHeader(g, HT_RCA_H_RETURN_CODE, HT_RCA_RC_OK);
  } else {
    HTTRACE(kTrace, "RCA............ Invalidate failed \n");
    HTRCA_addIntHeader(g, HT_RCA_H_RETURN_CODE, HT_RCA_RC_FAILED);
  }
  sendAnswer(package->peer, g);
  HTThreadCtx_endActivity(1, HT_CTX_REQUEST, lthd);
  HTRCA_returnPackage(package);
}

// ---- Sockets of the connection ----

void HTRCA_openReplyChannel(HTRCAPeerData* peer, LTHD*) {
  if (!peer->connected.load()) {
    HTTRACE(kTrace, "RCA......... can't [re]open reply channel - not connected yet.\n");
    return;
  }
  const std::string name = hostNameOf(peer);
  HTTRACE(kTrace, "RCA......... [re]opening reply channel for peer %s.\n", name.c_str());
  // An earlier socket is closed first, so on any failure below the slot stays empty and the serve
  // loop tries again after its next message.
  if (HTRCASocketRef old = HTRCA_slot(peer, &HTRCAPeerData::replySocket)) {
    HTTRACE(kTrace, "RCA......... but first I have to close socket %d.\n", old->fd);
    HTRCA_closeSlot(peer, &HTRCAPeerData::replySocket);
  }
  HTRCASocketRef reply = HTRCA_openPeerSocket();
  if (!reply) {
    HTTRACE(kTrace, "RCA......... couldn't create a reply channel. Ugh.\n");
    return;
  }
  sockaddr_in to;
  {
    // The address is copied so that the mutex is not held during the connect call.
    std::lock_guard<std::mutex> lock(peer->mutex);
    to = peer->peerAddress;
  }
  if (connect(reply->fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    HTTRACE(kTrace, "RCA......... couldn't connect reply socket %d to peer \"%s\" on port %d; (errno %d).\n", reply->fd,
            name.c_str(), ntohs(to.sin_port), errno);
    return;
  }
  // The socket becomes visible to senders only once it is connected; until then it is known to
  // this function alone.
  HTRCA_setSlot(peer, &HTRCAPeerData::replySocket, reply);
  HTTRACE(kTrace, "RCA......... built new reply socket %d, and bound it to port %d on peer %s.\n", reply->fd,
          ntohs(to.sin_port), name.c_str());
}

void HTRCA_reopenReceiveSocket(HTRCAPeerData* peer, LTHD*) {
  // The old socket must go first, because the new one is to be bound to the same port.
  HTRCA_closeSlot(peer, &HTRCAPeerData::receiveSocket);
  const std::string name = hostNameOf(peer);
  HTRCASocketRef s = HTRCA_openSocket();
  if (!s) {
    HTTRACE(kTrace, "RCA......... could not open a new socket for peer %s; errno=%d [will retry later].\n",
            name.c_str(), errno);
  } else if (peer->ownReceivePort.load() == 0) {
    // Never bound: the handshake tells the peer whatever port it gets now.
    HTRCA_setSlot(peer, &HTRCAPeerData::receiveSocket, s);
    // The function is given only the peer, so the new socket has to be in the slot before the
    // call. If binding fails it is taken out again and handled like the other failures.
    if (!HTRCA_bindEphemeral(peer)) {
      HTRCA_closeSlot(peer, &HTRCAPeerData::receiveSocket);
      s.reset();
    }
  } else {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // The port is stored in network byte order, as the ntohs in the trace below shows, so it is
    // assigned without conversion. Keeping the old port means that the peer can go on sending to
    // the one it knows.
    any.sin_port = peer->ownReceivePort.load();
    if (bind(s->fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      HTTRACE(kTrace, "RCA......... binding socket %d on reopen couldn't failed; (errno %d).\n", s->fd, errno);
      s.reset();
    } else {
      HTRCA_setSlot(peer, &HTRCAPeerData::receiveSocket, s);
      HTTRACE(kTrace, "RCA......... bound new socket %d to old e-port %d for peer %s.\n", s->fd, ntohs(any.sin_port),
              name.c_str());
    }
  }
  // All failures above meet here with the slot empty. After the pause the peer thread calls
  // HTRCA_servePeer, which finds no socket and returns, and so this function is tried again. The
  // pause keeps that cycle from spinning; its length comes from the timings, not from the trace
  // text.
  if (!s) {
    HTTRACE(kTrace, "RCA......... unable to build+bind new socket for peer %s; will retry in 10 seconds.\n",
            name.c_str());
    sysSleep(HTRCA_timings().retryMs);
  }
}
