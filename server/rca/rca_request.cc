// The request threads' side of the cache array: the thread's array block,
// the owner of a request's URL, the owner's address for forwarding, the
// Lookup and Invalidate round trips to owners (send on the peer's request
// socket, wait on the thread's own event within the member's time-out, fall
// through in CARP order), and the admission of forwarded requests by the
// members' thread marks.
//
// Every failure falls back to this member: no owner address, a lookup
// result of 0, or CACHE_CREATED when the CARP order reaches this member.
#include <string.h>

#include <mutex>
#include <new>
#include <string>

#include "corvlib/httime.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/pool.h"
#include "corvlib/trace.h"
#include "corvlib/workpool.h"
#include "server/config/static_config.h"
#include "server/rca/rca.h"
#include "server/rca/rca_config.h"
#include "server/rca/rca_peers.h"
#include "server/runtime/mutex_objects.h"
#include "server/utils/sthd.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_ARRAY;
// Twelve characters and the terminating zero, which exactly fill the 13-byte eye field of the
// block.
constexpr char kThreadEye[13] = "QTRRCATHREAD";
// Cache tasks (the proxy cache lookup's values).
constexpr int kTaskCreated = 3;

int memberCount() {
  HTRCAGroup* g = HTRCA_group();
  return g ? static_cast<int>(g->memberCount) : 0;
}

// Each allocation failure goes to HTMemory_outOfMemory, and the code after it uses the pointer
// without another test, so that call must not return. The reply stays NULL here; HTRCA_ownerPeer
// supplies it when a round trip begins.
HTRCAThreadData* newThreadData() {
  auto* t = new (std::nothrow) HTRCAThreadData{};
  if (!t) HTMemory_outOfMemory(__FILE__, __func__, __LINE__, sizeof(HTRCAThreadData));
  memcpy(t->eye, kThreadEye, sizeof kThreadEye);
  t->group = HTRCA_newMessageGroup();
  t->event = eventCreate();
  if (!t->event) HTMemory_outOfMemory(__FILE__, __func__, __LINE__, sizeof(EventObject*));
  // The list has one entry per member, because CARP ranks all of them, and at least one entry when
  // there is no group.
  const int n = memberCount() > 0 ? memberCount() : 1;
  t->order = new (std::nothrow) HTRCAOrderEntry[n]{};
  if (!t->order) HTMemory_outOfMemory(__FILE__, __func__, __LINE__, sizeof(HTRCAOrderEntry) * n);
  return t;
}

// The thread's block, made when missing.
HTRCAThreadData* threadData(LTHD* l) {
  HTRCA_threadDataCheck(l);
  STHD* s = HTSthd(l);
  return s ? s->rcaData : nullptr;
}

// The owner of the request's URL: the request's choice when it has one,
// else CARP on text with the thread's order list (kept for the request).
int ownerIndex(const char* text, LTHD* l) {
  // The stored choice wins over the text: after the first call in a request, a different text
  // gives the same owner until rcaOwnerPeer is set back to -1. The order list in the thread's
  // block belongs to that choice, so the two must change together.
  STHD* s = HTSthd(l);
  if (s && s->rq.rcaOwnerPeer >= 0) return s->rq.rcaOwnerPeer;
  HTRCAThreadData* t = threadData(l);
  if (!s || !t) return -1;
  s->rq.rcaOwnerPeer = HTRCA_carpOwner(text ? text : "", t->order);
  return s->rq.rcaOwnerPeer;
}

const char* cacheNameOr(const char* url, LTHD* l) { return l && l->HTCacheName ? l->HTCacheName : url; }

// An index without a peer record, such as -1 for no owner, is not counted.
void countLookup(int index) {
  if (HTRCAPeerData* peer = HTRCA_peer(index)) peer->counters.lookups.fetch_add(1, std::memory_order_relaxed);
}

// Returns a copy because hostName can be replaced under the peer mutex while a caller is still
// using it. The mutex is not recursive, so calling this with the peer mutex already held would
// deadlock.
std::string peerName(HTRCAPeerData* peer) {
  std::lock_guard<std::mutex> lock(peer->mutex);
  return peer->hostName;
}

// "name:rcaport" of a member, in the request pool.
char* memberAddress(int index, LTHD* l) {
  const char* name = nullptr;
  HTRCAGroup* g = HTRCA_group();
  if (!HTRCA_memberName(index, &name) || !g) return nullptr;
  std::string text = std::string(name) + ":" + std::to_string(g->members[index]->rcaPort);
  return HTPool_strdup(text.c_str(), l);
}

// Steps 4-6 of an owner address: 1 with the address of another member that
// can be contacted.
int ownerAddressOf(int index, const char* url, char** owner, LTHD* l) {
  countLookup(index);
  if (index < 0 || index == HTRCA_myIndex()) return 0;
  HTRCAPeerData* peer = HTRCA_peer(index);
  // Without a connection the address is given out only when HTRCA_contactAlways says so; otherwise
  // the result is 0 and the request stays with this member.
  if ((!peer || !peer->connected.load()) && !HTRCA_contactAlways()) {
    const char* name = nullptr;
    HTRCA_memberName(index, &name);
    HTTRACE(kTrace, "RCA......... Found owner for %s as %s.(but no contact)\n", url, name ? name : "");
    return 0;
  }
  // Set before the address is built, so the index stays in the thread block even when
  // memberAddress gives NULL and the result is 0.
  l->HTRCAOwnerIndex = index;
  *owner = memberAddress(index, l);
  return *owner ? 1 : 0;
}

// A missing text is not too long, and a text of exactly HT_RCA_MAX_TEXT bytes still passes.
bool tooLong(const char* text) { return text && strlen(text) > HT_RCA_MAX_TEXT; }

// A new message of the opcode in the thread's group, with the URL and the
// translated URL (the URL itself when the request has none).
HTRCAMessageGroup* beginMessage(HTRCAThreadData* t, unsigned opcode, const char* url, LTHD* l) {
  HTRCAMessageGroup* g = t->group;
  // The thread has one group for all its requests, so what the previous message left must go
  // first. The message ID is filled in later by HTRCA_sendRequest, which draws it from the peer's
  // sequence.
  HTRCA_resetMessageGroup(g);
  HTRCA_beginRecord(g, opcode, 0);
  const char* translated = l->HTReqTranslated ? l->HTReqTranslated : url;
  HTRCA_addStringHeader(g, HT_RCA_H_URL, url, strlen(url));
  HTRCA_addStringHeader(g, HT_RCA_H_TRANSLATED, translated, strlen(translated));
  return g;
}

void buildLookup(HTRCAThreadData* t, const char* url, LTHD* l) {
  HTRCAMessageGroup* g = beginMessage(t, HT_RCA_OP_LOOKUP, url, l);
  HTRCA_addIntHeader(g, HT_RCA_H_NO_CACHE, l->HTNoCache ? 1 : 0);
  // Max-stale is left out when the request did not give it or it is negative, so the owner can
  // tell "not given" from 0. The no-cache and cached-only headers, in contrast, are sent every
  // time as 0 or 1.
  if (l->HTReqMaxStaleSet && l->HTReqMaxStale >= 0) {
    HTRCA_addIntHeader(g, HT_RCA_H_MAX_STALE, static_cast<uint32_t>(l->HTReqMaxStale));
  }
  // Without the request's own value min-fresh is 0, as the local lookup takes it.
  const bool minFresh = l->HTReqMinFreshSet && l->HTReqMinFresh >= 0;
  HTRCA_addIntHeader(g, HT_RCA_H_MIN_FRESH, minFresh ? static_cast<uint32_t>(l->HTReqMinFresh) : 0);
  HTRCA_addIntHeader(g, HT_RCA_H_CACHED_ONLY, l->HTReqOnlyIfCached ? 1 : 0);
}

// Thread marks, computed at the group's first admission.
std::mutex g_marksLock;
// Guarded by g_marksLock and only compared with the current group, never dereferenced.
const HTRCAGroup* g_marked = nullptr;

void computeThreadMarks(HTRCAGroup* g) {
  int total = HTWorkPool_totalThreads();
  if (total <= 0) total = HTMyStaticConfig.maxActiveThreads;
  const unsigned n = g->memberCount > 0 ? g->memberCount : 1;
  g->lowMark = static_cast<int>(static_cast<unsigned>(total) / n);
  const int high = static_cast<int>(static_cast<double>(total) * g->markRatio / n);
  g->highMark = high > g->lowMark ? high : g->lowMark;
  HTTRACE(kTrace, "RCA GRP: thread Mark = [%d - %d]\n", g->lowMark, g->highMark);
}

}  // namespace

// ---- Thread data ----

void HTRCA_threadDataInit(int, LTHD* lthd) {
  // With fewer than two members there is nobody to ask, so no block is made in advance; threadData
  // still makes one if it is needed later.
  if (memberCount() < 2) return;
  HTRCA_threadDataCheck(lthd);
}

// Can be called repeatedly: an existing block is kept, and a thread without an STHD gets none.
void HTRCA_threadDataCheck(LTHD* lthd) {
  STHD* s = lthd ? HTSthd(lthd) : nullptr;
  if (s && !s->rcaData) s->rcaData = newThreadData();
}

// Waiter tables hold plain pointers to this block, so it may be freed only when the thread has no
// request in flight. Clearing rcaData at the end makes a second call harmless and lets a later
// check build a new block.
void HTRCA_threadDataFree(int, LTHD* lthd) {
  STHD* s = lthd ? HTSthd(lthd) : nullptr;
  if (!s || !s->rcaData) return;
  HTRCAThreadData* t = s->rcaData;
  if (t->reply) HTRCA_freeParsedMessage(t->reply);
  if (t->group) HTRCA_freeMessageGroup(t->group);
  delete[] t->order;
  if (t->event) eventDestroy(t->event);
  delete t;
  s->rcaData = nullptr;
}

// ---- Round trips ----

int HTRCA_ownerPeer(const char* url, HTRCAPeerData** peerOut, LTHD* l) {
  *peerOut = nullptr;
  if (!HTRCA_isActive()) {
    HTTRACE(kTrace, "RCA......... not enabled.\n");
    return 0;
  }
  // The CARP text is the cache name when the request has one, not the URL, so that the same cached
  // object leads to the same owner.
  const int index = ownerIndex(cacheNameOr(url, l), l);
  HTRCAPeerData* peer = HTRCA_peer(index);
  HTRCAThreadData* t = threadData(l);
  if (!peer || !t) return 0;
  if (!peer->connected.load()) {
    HTTRACE(kTrace, "RCA......... peer %s is not connected.\n", peerName(peer).c_str());
    return 0;
  }
  // A spare message of the peer is reused before a new one is allocated. The list is shared with
  // the peer's other users, hence the mutex; the allocation below happens after it is released.
  if (!t->reply) {
    std::lock_guard<std::mutex> lock(peer->mutex);
    if (!peer->spareParsed.empty()) {
      t->reply = peer->spareParsed.back();
      peer->spareParsed.pop_back();
      peer->counters.spareParsed.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  if (!t->reply) t->reply = HTRCA_newParsedMessage();
  *peerOut = peer;
  return 1;
}

int HTRCA_sendRequest(const char* url, HTRCAPeerData* peer, LTHD* l) {
  HTRCAThreadData* t = threadData(l);
  if (!t) return 0;
  // The flag and the event are cleared before the waiter is entered in the table. Done later, the
  // clearing could wipe out an answer that had already arrived, and the thread would wait for the
  // full time-out.
  t->responded = 0;
  eventReset(t->event);
  if (!peer->connected.load()) {
    HTTRACE(kTrace, "RCA......... request for URL \"%s\" NOT sent to peer - connection down.\n", url);
    return 0;
  }
  {
    // Drawing the ID, writing it into the message and entering the waiter happen under one lock
    // and before the send, so even the fastest answer finds its waiter.
    std::lock_guard<std::mutex> lock(peer->mutex);
    t->awaitedId = HTRCA_nextMessageId(peer);
    HTRCA_setMessageId(t->group, t->awaitedId);
    HTRCA_addWaiter(peer, t);
    // The answer arrives in a message object that the peer thread hands over, so the thread gives
    // its own back to the spare list in exchange. Until then reply is NULL. On a retry after a
    // time-out it is already NULL and nothing is given back.
    if (t->reply) {
      HTRCA_resetParsedMessage(t->reply);
      peer->spareParsed.push_back(t->reply);
      peer->counters.spareParsed.fetch_add(1, std::memory_order_relaxed);
      t->reply = nullptr;
    }
  }
  // The local reference keeps the descriptor open during the send even if another thread closes
  // the slot meanwhile. An empty slot is passed on as descriptor -1.
  HTRCASocketRef socket = HTRCA_slot(peer, &HTRCAPeerData::requestSocket);
  if (!HTRCA_sendMessage(t->group, socket ? socket->fd : -1, peer)) {
    HTTRACE(kTrace, "RCA......... could not send request %u for URL \"%s\" to peer %s.\n", t->awaitedId, url,
            peerName(peer).c_str());
    {
      // The waiter must leave the table before the failure is returned, since the thread will not
      // wait for this ID. The lock is confined to this block so that HTRCA_killConnection is
      // called without the peer mutex held.
      std::lock_guard<std::mutex> lock(peer->mutex);
      HTRCA_removeWaiter(peer, t->awaitedId);
    }
    HTRCA_killConnection(peer, l);
    return 0;
  }
  const int64_t now = HTTime_now();
  peer->lastSent.store(now);
  t->sentTime = now;
  return 1;
}

int HTRCA_awaitResponse(const char*, HTRCAPeerData* peer, LTHD* l) {
  HTRCAThreadData* t = threadData(l);
  if (!t) return 0;
  // The result of the wait is not used, as responded decides below. A time-out of 0 in the peer
  // record means 1000 ms.
  eventTimedWait(t->event, static_cast<int>(peer->timeout > 0 ? peer->timeout : 1000));
  {
    std::lock_guard<std::mutex> lock(peer->mutex);
    // The answer is handed over under the peer mutex: either it came, or
    // the waiter is taken out here and a late answer becomes an orphan.
    if (!t->responded) {
      HTTRACE(kTrace, "RCA......... no response ready for us...bummer.\n");
      // The entry is erased only if it is still this thread's. A purge of the table may already
      // have removed it; a thread woken that way has no answer and is counted as a time-out too.
      auto it = peer->waiters.find(t->awaitedId);
      if (it != peer->waiters.end() && it->second == t) peer->waiters.erase(it);
      peer->counters.timeouts.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    // A clock that was set back would give a negative difference, which counts as 0 seconds.
    const int64_t elapsed = HTTime_now() - t->sentTime;
    peer->latency.add(static_cast<unsigned>(elapsed > 0 ? elapsed : 0));
  }
  // An answer with the error code counts as no answer, so callers try the next member or retry.
  // Other return codes are passed on, and the caller must test them.
  if (!t->reply || t->reply->returnCode == HT_RCA_RC_ERROR) return 0;
  if (t->reply->messageId != t->awaitedId) {
    HTTRACE(kTrace, "RCA......... peer responded to message %lu, but we were waiting for %lu [message %lx].\n",
            static_cast<unsigned long>(t->reply->messageId), static_cast<unsigned long>(t->awaitedId),
            reinterpret_cast<unsigned long>(t->reply));
    return 0;
  }
  return 1;
}

// ---- Owners ----

int HTRCA_isOwner(const char* url, LTHD* lthd) {
  if (!HTRCA_isActive()) {
    HTTRACE(kTrace, "RCA......... array not configured; I own everything (heh, heh, heh).\n");
    return 1;
  }
  const int index = ownerIndex(cacheNameOr(url, lthd), lthd);
  // No owner could be determined, so this member treats the URL as its own and the request is
  // still served.
  if (index < 0) return 1;
  if (index != HTRCA_myIndex()) countLookup(index);
  return index == HTRCA_myIndex() ? 1 : 0;
}

// Runs CARP on the URL itself, whereas HTRCA_getOwnerAddressIfActive prefers the cache name. The
// difference matters only for the first call in a request, because the stored choice is used
// afterwards.
int HTRCA_getOwnerAddress(const char* url, char** owner, LTHD* lthd) {
  if (owner) *owner = nullptr;
  if (!owner || !lthd || !HTRCA_isActive()) return 0;
  return ownerAddressOf(ownerIndex(url, lthd), url ? url : "", owner, lthd);
}

int HTRCA_getOwnerAddressIfActive(const char* url, char** owner, LTHD* lthd) {
  if (owner) *owner = nullptr;
  if (!owner || !lthd) return 0;
  if (!HTRCA_isActive()) {
    HTTRACE(kTrace, "RCA......... array not configured; No Owner.\n");
    return 0;
  }
  const char* name = cacheNameOr(url, lthd);
  return ownerAddressOf(ownerIndex(name, lthd), name ? name : "", owner, lthd);
}

// Works on a private order list, so neither the request's stored choice nor the thread's list
// changes, and it can be asked about a URL other than the request's own. It does not test the
// connection: an owner that is down still gets its address returned.
int HTRCA_lookupOwnerAddress(const char* url, char** owner, LTHD* lthd) {
  if (owner) *owner = nullptr;
  if (!url || !owner || !lthd || !HTRCA_isActive()) return 0;
  const int n = memberCount();
  auto* order = new (std::nothrow) HTRCAOrderEntry[n > 0 ? n : 1]{};
  if (!order) HTMemory_outOfMemory(__FILE__, __func__, __LINE__, sizeof(HTRCAOrderEntry) * n);
  const int index = HTRCA_carpOwner(url, order);
  delete[] order;
  countLookup(index);
  if (index < 0 || index == HTRCA_myIndex()) return 0;
  *owner = memberAddress(index, lthd);
  return *owner ? 1 : 0;
}

// Asks the members in CARP order until one answers or this member's turn comes. With the order B,
// C, self, where B is not connected and C times out, both are passed over and the result is
// kTaskCreated. It is 0 when the array is inactive or the answering member reports a failure;
// otherwise it is the cache task from the answer.
int HTRCA_peerLookup(const char* url, char** owner, LTHD* lthd) {
  if (owner) *owner = nullptr;
  if (!url || !lthd || !HTRCA_isActive()) return 0;
  // A URL no member would accept is not sent: it stays with this member.
  if (tooLong(url) || tooLong(lthd->HTReqTranslated)) return kTaskCreated;
  ownerIndex(cacheNameOr(url, lthd), lthd);  // fills the order list when the request has no choice yet
  HTRCAThreadData* t = threadData(lthd);
  STHD* s = HTSthd(lthd);
  if (!t || !s) return 0;
  const int n = memberCount();
  HTRCAPeerData* answered = nullptr;
  for (int i = 0; i < n && !answered; ++i) {
    const int index = t->order[i].index;
    // Storing the candidate makes HTRCA_ownerPeer return this same peer, and it leaves the member
    // finally reached as the request's owner for later calls.
    s->rq.rcaOwnerPeer = index;
    if (index == HTRCA_myIndex()) return kTaskCreated;
    HTRCAPeerData* peer = HTRCA_peer(index);
    if (!peer) continue;
    if (!peer->connected.load()) {
      HTTRACE(kTrace, "RCA........ no connection to peer %s (state %s); skipping.\n", peerName(peer).c_str(),
              HTRCA_stateName(peer->state.load()));
      continue;
    }
    HTRCAPeerData* chosen = nullptr;
    // Called for every candidate, as the previous attempt's send gave the reply message away. It
    // also tests the connection again, which may have dropped since the check above.
    if (!HTRCA_ownerPeer(url, &chosen, lthd) || chosen != peer) continue;
    peer->counters.lookups.fetch_add(1, std::memory_order_relaxed);
    buildLookup(t, url, lthd);
    HTTRACE(kTrace, "RCA......... sending 'lookup' message to peer %s (URL \"%s\").\n", peerName(peer).c_str(), url);
    if (!HTRCA_sendRequest(url, peer, lthd)) {
      peer->counters.skips.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (!HTRCA_awaitResponse(url, peer, lthd)) {
      HTTRACE(kTrace, "RCA......... peer-lookup timed out or failed for URL \"%s\".\n", url);
      peer->counters.skips.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    answered = peer;
  }
  if (!answered) return kTaskCreated;
  const HTRCAParsedMessage* reply = t->reply;
  // The member did answer, so its refusal is final and the rest of the CARP order is not tried.
  // Only silence, a failed send or the error code moves on to the next member.
  if (reply->returnCode != HT_RCA_RC_OK) {
    HTTRACE(kTrace, "RCA......... peer-lookup failed with rc=%d for URL \"%s\".\n", static_cast<int>(reply->returnCode),
            url);
    return 0;
  }
  if (owner) {
    std::string address = peerName(answered);
    // The port is the proxy port from the answer, not the RCA port that memberAddress uses. Port
    // 80 is left out: 8080 gives "name:8080", 80 just "name".
    if (reply->proxyPort != 80) address += ":" + std::to_string(reply->proxyPort);
    *owner = HTPool_strdup(address.c_str(), lthd);
  }
  return static_cast<int>(reply->cacheTask);
}

// Goes only to the request's owner and does not fall through to other members, as HTRCA_peerLookup
// does. 1 means the owner confirmed the invalidation; every other outcome is 0.
int HTRCA_peerInvalidate(const char* url, LTHD* lthd) {
  if (!url || !lthd || tooLong(url) || tooLong(lthd->HTReqTranslated)) return 0;
  HTRCAPeerData* peer = nullptr;
  if (!HTRCA_ownerPeer(url, &peer, lthd)) return 0;
  HTRCAThreadData* t = threadData(lthd);
  peer->counters.invalidates.fetch_add(1, std::memory_order_relaxed);
  const std::string name = peerName(peer);
  // Two attempts at most. The second follows only a missing or error answer and is built as a new
  // message with a new ID, so a late answer to the first cannot be taken for an answer to the
  // second.
  for (int attempt = 0; attempt < 2; ++attempt) {
    beginMessage(t, HT_RCA_OP_INVALIDATE, url, lthd);
    HTTRACE(kTrace, "RCA......... sending 'invalidate' message to peer %s (URL \"%s\")%s.\n", name.c_str(), url,
            attempt ? " [this is a retry]" : "");
    // There is no retry here, because the connection is either already down or was killed by the
    // failed send.
    if (!HTRCA_sendRequest(url, peer, lthd)) {
      HTTRACE(kTrace, "RCA......... could not send invalidate request to peer %s (URL \"%s\") - give up!\n",
              name.c_str(), url);
      return 0;
    }
    if (HTRCA_awaitResponse(url, peer, lthd)) {
      if (t->reply->returnCode != HT_RCA_RC_OK) return 0;
      HTTRACE(kTrace, "RCA......... peer-invalidate succeeded for URL \"%s\", at peer %s.\n", url, name.c_str());
      return 1;
    }
    if (attempt == 0) peer->counters.retries.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

// Returns 2 when this member owns the URL and the caller has to invalidate it locally, 1 when the
// owner did it, and 0 on failure. It overwrites the thread's cache name and translated URL with
// pool copies and does not put the old ones back.
int HTRCA_invalidateUrl(const char* url, LTHD* lthd) {
  if (!url || !lthd) return 0;
  char* copy = HTPool_strdup(url, lthd);
  lthd->HTCacheName = copy;
  lthd->HTReqTranslated = HTPool_strdup(url, lthd);
  lthd->HTReqTranslatedLen = strlen(url);
  // Forgets the owner of whatever URL the thread handled before; otherwise ownerIndex would return
  // that one and the message could go to the wrong member.
  if (STHD* s = HTSthd(lthd)) s->rq.rcaOwnerPeer = -1;
  if (HTRCA_isOwner(copy, lthd)) return 2;
  return HTRCA_peerInvalidate(copy, lthd);
}

// Keeps the owner together with its order list, so that work on another URL can overwrite both in
// between. The copy belongs to choice and is freed by HTRCA_restoreChoice. A list already in
// choice is overwritten, not freed, so every save needs its restore.
void HTRCA_saveChoice(LTHD* lthd, HTRCAChoice* choice) {
  STHD* s = lthd ? HTSthd(lthd) : nullptr;
  choice->owner = s ? s->rq.rcaOwnerPeer : -1;
  choice->order = nullptr;
  // Without a chosen owner the order list has no meaning for this request, so only the -1 is kept.
  if (!s || !s->rcaData || choice->owner < 0) return;
  const int n = memberCount();
  choice->order = new (std::nothrow) HTRCAOrderEntry[n > 0 ? n : 1]{};
  if (!choice->order) HTMemory_outOfMemory(__FILE__, __func__, __LINE__, sizeof(HTRCAOrderEntry) * n);
  memcpy(choice->order, s->rcaData->order, sizeof(HTRCAOrderEntry) * n);
}

void HTRCA_restoreChoice(LTHD* lthd, HTRCAChoice* choice) {
  STHD* s = lthd ? HTSthd(lthd) : nullptr;
  if (s) {
    s->rq.rcaOwnerPeer = choice->owner;
    if (choice->order && s->rcaData) {
      memcpy(s->rcaData->order, choice->order, sizeof(HTRCAOrderEntry) * memberCount());
    }
  }
  // Freed even when there is no STHD to restore into, and set to NULL so that a second call does
  // not free it again.
  delete[] choice->order;
  choice->order = nullptr;
}

// ---- Admission ----

int HTRCA_enterMember(int index, char** backup) {
  if (backup) *backup = nullptr;
  HTRCAGroup* g = HTRCA_group();
  if (!g || g->overloadMode == HT_RCA_OVERLOAD_NONE) return 1;
  if (index < 0 || static_cast<uint32_t>(index) >= g->memberCount) return 0;
  {
    // This lock is released before the member's mutex is taken, so the two are never held
    // together.
    std::lock_guard<std::mutex> lock(g_marksLock);
    if (g_marked != g) {
      computeThreadMarks(g);
      g_marked = g;
    }
  }
  HTRCAMember* m = g->members[index];
  std::lock_guard<std::mutex> lock(m->mutex);
  if (m->threadCount > g->highMark) {
    m->overloaded = 1;
    // The caller gets the group's own string, not a copy, so it must not free it.
    if (backup) *backup = g->backupName;
    HTTRACE(kTrace, "RCA GRP..... Node[%d] is overload, count=%d refuse visit.\n", index, m->threadCount);
    return 0;
  }
  // Between the marks the answer depends on history: a member on its way up is still admitted, one
  // that was overloaded is not.
  if (m->threadCount > g->lowMark && m->overloaded) {
    if (backup) *backup = g->backupName;
    HTTRACE(kTrace, "RCA GRP..... Node[%d] still overload, count=%d refuse visit.\n", index, m->threadCount);
    return 0;
  }
  ++m->threadCount;
  return 1;
}

int HTRCA_leaveMember(int index) {
  HTRCAGroup* g = HTRCA_group();
  if (!g || g->overloadMode == HT_RCA_OVERLOAD_NONE || index < 0 || static_cast<uint32_t>(index) >= g->memberCount) {
    return 1;
  }
  HTRCAMember* m = g->members[index];
  std::lock_guard<std::mutex> lock(m->mutex);
  // A leave without a matching enter would push the count below 0 and let too many requests in
  // later, so it is brought back to 0.
  if (--m->threadCount < 0) {
    HTTRACE(kTrace, "RCA GRP..... member [%d] thread count wrong, reset to 0.\n", index);
    m->threadCount = 0;
  }
  // The only place that ends an overload, and only once the count has fallen to the low mark.
  if (m->threadCount <= g->lowMark) m->overloaded = 0;
  return 1;
}

// The counters are read one by one while other threads add to them, so the sum is a statistic and
// not an exact snapshot.
long HTRCA_totalTimeouts(void) {
  if (!HTRCA_isActive()) return 0;
  long total = 0;
  const int n = HTRCA_peerCount();
  for (int i = 0; i < n; ++i) {
    if (HTRCAPeerData* peer = HTRCA_peer(i)) total += peer->counters.timeouts.load(std::memory_order_relaxed);
  }
  return total;
}

int HTRCA_isMemberAddress(in_addr address) {
  HTRCAGroup* g = HTRCA_group();
  // A member address that is still 0 would otherwise match a caller's address of 0.
  if (!g || address.s_addr == 0) return 0;
  for (uint32_t i = 0; i < g->memberCount; ++i) {
    const HTRCAMember* m = g->members[i];
    if (m->rcaAddress.sin_addr.s_addr == address.s_addr || m->nameAddress.s_addr == address.s_addr) return 1;
  }
  return 0;
}
