// Two-key rule tables, the readers-writer lock and the hash table of the
// application router.
#include "plugins/appsteer/rule_tables.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>

#include "server/runtime/mutex_objects.h"

namespace {

// Holds the URL rules in tables that link a node twice, on a primary chain per application slot
// and on a secondary chain per key length. Searches walk the secondary chains from long to short
// to find the longest prefix; switching an application on or off walks its primary chain and
// changes the state that searches read. Tables come from initTWIT and then createTWIT, and
// termTWIT frees them with their nodes. The readers-writer lock and the hash table further down
// are independent helpers with storage of their own.
struct ChainHead {
  TWITNode* first;
  ptshim_mutex_t mutex;
};

struct Table {
  ChainHead primary[TWIT_PRIMARY_CHAINS];
  ChainHead secondary[TWIT_SECONDARY_CHAINS];
};

Table* gTables = nullptr;
// Tables allocated by initTWIT, against gCreated, the number handed out; table numbers run from 0
// to gCreated - 1.
int gAllocated = 0;
int gCreated = 0;

Table* tableAt(int table) {
  if (!gTables || table < 0 || table >= gCreated) return nullptr;
  return &gTables[table];
}

// A node against a key through the ops' compare: its result, or -5 (no
// ops, rc 1), -6 (no compare, rc 4), -7 (the compare failed, rc 5).
int compareNode(const TWITNode* node, const TWITOps* ops, const TWITKey* key, int* rc) {
  if (!ops) {
    *rc = TWIT_MISSING;
    return -5;
  }
  if (!ops->compare) {
    *rc = TWIT_NO_MAKE_OR_FREE;
    return -6;
  }
  int error = 0;
  int result = ops->compare(node->payload, key, &error);
  if (error) {
    *rc = TWIT_MAKE_FAILED;
    return -7;
  }
  // *rc is not touched on success, so the caller sets it to TWIT_OK beforehand and can tell a
  // compare result from an error.
  return result;
}

// The first node of secondary chain `length` that matches, or null (rc
// set when a compare failed or an index is out of range).
TWITNode* firstMatch(int table, int length, const TWITOps* ops, const TWITKey* key, int* rc) {
  *rc = TWIT_OK;
  Table* t = tableAt(table);
  if (!t) {
    *rc = TWIT_BAD_TABLE;
    return nullptr;
  }
  if (length < 0 || length >= TWIT_SECONDARY_CHAINS) {
    *rc = TWIT_BAD_CHAIN;
    return nullptr;
  }
  for (TWITNode* n = t->secondary[length].first; n; n = n->secondaryNext) {
    ptshim_mutex_lock(&n->mutex);
    int result = compareNode(n, ops, key, rc);
    ptshim_mutex_unlock(&n->mutex);
    // An error ends the search at this node, and the caller sees null with *rc set. Null with
    // TWIT_OK means that no rule on the chain matched.
    if (*rc != TWIT_OK) return nullptr;
    if (result == 0) return n;
  }
  return nullptr;
}

int insertOn(ChainHead* head, TWITNode* node, bool primary) {
  ptshim_mutex_lock(&head->mutex);
  if (primary) {
    // Nodes go to the front, so of two matching rules of the same length the one inserted last is
    // found first. Separate links let one node sit on a primary and a secondary chain at once.
    node->primaryNext = head->first;
  } else {
    node->secondaryNext = head->first;
  }
  head->first = node;
  ptshim_mutex_unlock(&head->mutex);
  return TWIT_OK;
}

int setChainState(int table, int slot, bool off) {
  Table* t = tableAt(table);
  if (!t) return TWIT_BAD_TABLE;
  if (slot < 0 || slot >= TWIT_PRIMARY_CHAINS) return TWIT_BAD_CHAIN;
  // Nodes change one at a time under their own mutexes, so a search running meanwhile may find
  // some rules of the application already switched and others not yet.
  for (TWITNode* n = t->primary[slot].first; n; n = n->primaryNext) {
    ptshim_mutex_lock(&n->mutex);
    n->state = off ? (n->state | TWIT_STATE_OFF) : 0;
    ptshim_mutex_unlock(&n->mutex);
  }
  return TWIT_OK;
}

void* makeRule() { return calloc(1, sizeof(AppRule)); }

void freeRule(void* payload) {
  AppRule* r = static_cast<AppRule*>(payload);
  if (!r) return;
  free(r->primaryKey);
  free(r->secondaryKey);
  free(r->third);
  free(r);
}

int compareRule(const void* payload, const TWITKey* key, int* error) {
  const AppRule* r = static_cast<const AppRule*>(payload);
  if (!r || !r->secondaryKey || !key || !key->secondary) {
    *error = 1;
    return -1;
  }
  // A prefix test over the rule's length: for the rule "/shop" the first five characters of
  // "/shop/cart" are compared and match. The sign otherwise tells on which side the key sorts.
  int c = strncmp(key->secondary, r->secondaryKey, strlen(r->secondaryKey));
  return c == 0 ? 0 : (c < 0 ? -1 : 1);
}

}  // namespace

const TWITOps kAppRuleOps = {makeRule, compareRule, nullptr, freeRule};

int initTWIT(int count) {
  if (count <= 0) return TWIT_MISSING;
  // A second call is refused instead of replacing the array, since nodes and table numbers already
  // in use refer to the first one. termTWIT must run in between.
  if (gTables) return TWIT_ALREADY_INIT;
  // All tables are allocated at once, so pointers to them do not move when another one is created.
  gTables = static_cast<Table*>(calloc(static_cast<size_t>(count), sizeof(Table)));
  if (!gTables) return TWIT_NO_STORAGE;
  gAllocated = count;
  gCreated = 0;
  return TWIT_OK;
}

void termTWIT(void) {
  // Every node is on the secondary chain of its length, or only on a
  // primary chain when its secondary insert was refused.
  std::set<TWITNode*> nodes;
  // Collects before it frees: a node is normally reached over both chains, the set keeps it once,
  // and the links are read while the nodes still exist.
  for (int i = 0; i < gCreated; ++i) {
    for (ChainHead& h : gTables[i].primary) {
      for (TWITNode* n = h.first; n; n = n->primaryNext) nodes.insert(n);
    }
    for (ChainHead& h : gTables[i].secondary) {
      for (TWITNode* n = h.first; n; n = n->secondaryNext) nodes.insert(n);
    }
  }
  for (TWITNode* n : nodes) {
    // Goes through kAppRuleOps whatever ops made the node, so payloads in these tables must be
    // ones that freeRule can release.
    kAppRuleOps.freePayload(n->payload);
    ptshim_mutex_destroy(&n->mutex);
    free(n);
  }
  for (int i = 0; i < gCreated; ++i) {
    for (ChainHead& h : gTables[i].primary) ptshim_mutex_destroy(&h.mutex);
    for (ChainHead& h : gTables[i].secondary) ptshim_mutex_destroy(&h.mutex);
  }
  free(gTables);
  gTables = nullptr;
  gAllocated = gCreated = 0;
}

int createTWIT(int* rc) {
  if (!gTables || gCreated >= gAllocated) {
    *rc = TWIT_NO_STORAGE;
    return -1;
  }
  Table* t = &gTables[gCreated];
  for (ChainHead* h : {t->primary, t->secondary}) {
    // The two arrays differ in length, so the bound is chosen by which one is being set up.
    int n = h == t->primary ? TWIT_PRIMARY_CHAINS : TWIT_SECONDARY_CHAINS;
    for (int i = 0; i < n; ++i) {
      h[i].first = nullptr;
      if (ptshim_mutex_init(&h[i].mutex, nullptr) != 0) {
        *rc = TWIT_MUTEX_FAILED;
        return -1;
      }
    }
  }
  *rc = TWIT_OK;
  // Counted only after all mutexes are ready. Until then tableAt refuses the number, and after a
  // failure the next call starts over on the same table.
  return gCreated++;
}

TWITNode* makeTWITNode(const TWITOps* ops, int* rc) {
  if (!ops) {
    *rc = TWIT_MISSING;
    return nullptr;
  }
  if (!ops->make || !ops->freePayload) {
    *rc = TWIT_NO_MAKE_OR_FREE;
    return nullptr;
  }
  // Zeroed memory gives the node empty links and state 0, which is switched on.
  TWITNode* node = static_cast<TWITNode*>(calloc(1, sizeof(TWITNode)));
  if (!node) {
    *rc = TWIT_NO_STORAGE;
    return nullptr;
  }
  node->payload = ops->make();
  if (!node->payload) {
    free(node);
    *rc = TWIT_MAKE_FAILED;
    return nullptr;
  }
  // From here on a failure has to undo two steps, the payload first and then the node that points
  // to it. The caller gets either a complete node or null with the reason in *rc.
  if (ptshim_mutex_init(&node->mutex, nullptr) != 0) {
    ops->freePayload(node->payload);
    free(node);
    *rc = TWIT_MUTEX_FAILED;
    return nullptr;
  }
  *rc = TWIT_OK;
  return node;
}

// On an error the node is not linked and still belongs to the caller; once linked it is freed by
// termTWIT.
int insertTWITonPri(int table, TWITNode* node, int slot) {
  Table* t = tableAt(table);
  if (!node) return TWIT_MISSING;
  if (!t) return TWIT_BAD_TABLE;
  if (slot < 0 || slot >= TWIT_PRIMARY_CHAINS) return TWIT_BAD_CHAIN;
  return insertOn(&t->primary[slot], node, true);
}

// The chain number should be the length of the rule's secondary key, because twitLongestMatch
// relies on longer chains holding longer rules.
int insertTWITonSec(int table, TWITNode* node, int length) {
  Table* t = tableAt(table);
  if (!node) return TWIT_MISSING;
  if (!t) return TWIT_BAD_TABLE;
  if (length < 0 || length >= TWIT_SECONDARY_CHAINS) return TWIT_BAD_CHAIN;
  return insertOn(&t->secondary[length], node, false);
}

// A match returns 1 even when the rule is switched off, and *rc tells the two apart. Callers that
// look at the result alone would take a switched-off rule for an active one.
int searchSecondaryChain(int table, int length, const TWITOps* ops, const TWITKey* key, int* rc) {
  TWITNode* n = firstMatch(table, length, ops, key, rc);
  if (!n) return 0;
  ptshim_mutex_lock(&n->mutex);
  *rc = n->state == TWIT_STATE_OFF ? TWIT_SWITCHED_OFF : TWIT_OK;
  ptshim_mutex_unlock(&n->mutex);
  return 1;
}

int findPrimaryIndex(int table, int length, const TWITOps* ops, const TWITKey* key, int* rc) {
  TWITNode* n = firstMatch(table, length, ops, key, rc);
  // -3 stands for no matching rule or a failed search, while -4 below means that a rule matched
  // but no slot could be named for it.
  if (!n) return -3;
  const AppRule* matched = static_cast<const AppRule*>(n->payload);
  // A rule knows its own application's slot; the scan by EarName prefix
  // is only for rules made without one.
  if (matched->third && *matched->third) {
    // The slot is stored as decimal text, so "7" gives slot 7. A value outside the chains falls
    // through to the scan.
    int slot = atoi(matched->third);
    if (slot >= 0 && slot < TWIT_PRIMARY_CHAINS) return slot;
  }
  Table* t = tableAt(table);
  for (int slot = 0; slot < TWIT_PRIMARY_CHAINS && matched->primaryKey; ++slot) {
    TWITNode* head = t->primary[slot].first;
    const AppRule* r = head ? static_cast<const AppRule*>(head->payload) : nullptr;
    if (r && r->primaryKey && strncmp(r->primaryKey, matched->primaryKey, strlen(matched->primaryKey)) == 0) {
      return slot;
    }
  }
  return -4;
}

int disablePrimaryChain(int table, int slot) { return setChainState(table, slot, true); }

int enablePrimaryChain(int table, int slot) { return setChainState(table, slot, false); }

int twitLongestMatch(int table, const char* uri, const TWITOps* ops, int* rc, int* at) {
  TWITKey key = {nullptr, uri, nullptr};
  *rc = TWIT_OK;
  // URIs longer than the last chain start at that chain, since no rule can be stored under a
  // greater length.
  int start = static_cast<int>(std::min<size_t>(strlen(uri), TWIT_SECONDARY_CHAINS - 1));
  for (int n = start; n >= 1; --n) {
    *at = n;
    // For "/shop/cart" the search starts at chain 10 and goes down; a rule "/shop" on chain 5 is
    // hit there, with *at set to 5. The first hit is the longest rule. Chain 0 is not searched, so
    // an empty URI matches nothing.
    if (searchSecondaryChain(table, n, ops, &key, rc)) return 1;
    if (*rc != TWIT_OK) return 0;
  }
  return 0;
}

int twitOwningSlot(int table, const char* uri, const TWITOps* ops, int* rc, int* at) {
  TWITKey key = {nullptr, uri, nullptr};
  *rc = TWIT_OK;
  int start = static_cast<int>(std::min<size_t>(strlen(uri), TWIT_SECONDARY_CHAINS - 1));
  int slot = -3;
  for (int n = start; n >= 1; --n) {
    *at = n;
    slot = findPrimaryIndex(table, n, ops, &key, rc);
    // A rule without a slot (-4) does not end the search; shorter rules are still tried, and a
    // negative result comes back only after chain 1 or on an error.
    if (slot >= 0 || *rc != TWIT_OK) return slot;
  }
  return slot;
}

// ---- Readers-writer lock ----

namespace {
// The low two bits of the state are waiting flags and the readers are counted above them in steps
// of 4: two readers with a writer waiting make 4 + 4 + 1 = 9.
constexpr int kWriterWaits = 1;
constexpr int kReaderWaits = 2;
constexpr int kReader = 4;
}  // namespace

int rwCreate(RWLock* lock) {
  lock->state = 0;
  int rc = ptshim_mutex_init(&lock->mutex, nullptr);
  return rc ? rc : ptshim_cond_init(&lock->cond, nullptr);
}

int rwReadLock(RWLock* lock) {
  ptshim_mutex_lock(&lock->mutex);
  // New readers hold back while a writer waits for the present ones, so a steady flow of readers
  // cannot shut it out. For the same reason a thread must not take the read lock twice: its second
  // call could wait for its own first.
  while (lock->state >= kReader && (lock->state & kWriterWaits)) {
    lock->state |= kReaderWaits;
    ptshim_cond_wait(&lock->cond, &lock->mutex);
  }
  lock->state += kReader;
  ptshim_mutex_unlock(&lock->mutex);
  return 0;
}

int rwWriteLock(RWLock* lock) {
  ptshim_mutex_lock(&lock->mutex);
  // The wait releases the mutex so that readers can leave. After the loop the mutex stays locked,
  // and this is what keeps out readers and other writers.
  while (lock->state >= kReader) {
    lock->state |= kWriterWaits;
    ptshim_cond_wait(&lock->cond, &lock->mutex);
  }
  lock->state &= ~kWriterWaits;
  return 0;  // the writer holds the mutex until rwUnlock
}

int rwUnlock(RWLock* lock) {
  // Readers are counted only while no writer holds the mutex, so a count
  // of 0 means the caller is the writer.
  if (__atomic_load_n(&lock->state, __ATOMIC_ACQUIRE) < kReader) {
    bool wake = (lock->state & kReaderWaits) && !(lock->state & kWriterWaits);
    if (wake) lock->state &= ~kReaderWaits;
    ptshim_mutex_unlock(&lock->mutex);
    if (wake) ptshim_cond_broadcast(&lock->cond);
    return 0;
  }
  // A reader did not keep the mutex, so it takes it again to lower the count.
  ptshim_mutex_lock(&lock->mutex);
  lock->state -= kReader;
  bool anyWaits = lock->state & (kReaderWaits | kWriterWaits);
  // The last reader wakes whoever waits: 7 - 4 = 3 leaves no reader and both flags. With another
  // reader left and a writer waiting, 11 - 4 = 7, nobody is woken, since the writer could not go
  // on yet.
  bool wake = (lock->state < kReader && anyWaits) ||
              (lock->state >= kReader && !(lock->state & kWriterWaits) && (lock->state & kReaderWaits));
  // The broadcast wakes all waiters, so both flags can go; a thread that still has to wait sets
  // its flag again in its loop.
  if (wake) lock->state &= ~(kReaderWaits | kWriterWaits);
  ptshim_mutex_unlock(&lock->mutex);
  if (wake) ptshim_cond_broadcast(&lock->cond);
  return 0;
}

// ---- Hash table ----

struct HashNode {
  // Belongs to the caller: the table stores the pointer and does not free the record.
  void* record;
  HashNode* next;
  bool pooled;  // part of a chunk, freed with it
};

struct HashChunk {
  HashChunk* next;
  // Declared with one element and allocated with as many as addChunk asks for.
  HashNode nodes[1];
};

namespace {

constexpr int kMinChunk = 10;

// Maps a bucket to its lock: bucket 13 with 4 locks uses lock 1. Without locks the result is null,
// and the table's user has to serialise access.
MutexObject* lockFor(HashTable* t, size_t bucket) {
  if (t->lockCount == 0) return nullptr;
  return t->locks[t->lockCount == 1 ? 0 : bucket % static_cast<size_t>(t->lockCount)];
}

// Adds a chunk of n nodes to the free list (pool lock held).
bool addChunk(HashTable* t, int n) {
  // One node is already part of HashChunk, hence n - 1; n must be at least 1, which the callers
  // ensure through kMinChunk.
  size_t bytes = sizeof(HashChunk) + sizeof(HashNode) * static_cast<size_t>(n - 1);
  HashChunk* c = static_cast<HashChunk*>(calloc(1, bytes));
  if (!c) return false;
  c->next = t->chunks;
  t->chunks = c;
  for (int i = 0; i < n; ++i) {
    c->nodes[i].pooled = true;
    c->nodes[i].next = t->spare;
    t->spare = &c->nodes[i];
  }
  t->spareCount += n;
  return true;
}

HashNode* takeNode(HashTable* t) {
  // Without a spare target nodes are allocated singly. calloc leaves pooled false, which tells
  // hashDestroy to free them one by one.
  if (t->spareTarget <= 0) return static_cast<HashNode*>(calloc(1, sizeof(HashNode)));
  mutexLock(t->poolLock);
  // Grows by the missing number but at least 10. If that fails the list stays empty and the caller
  // gets null.
  if (!t->spare) addChunk(t, std::max(kMinChunk, t->spareTarget - t->spareCount));
  HashNode* n = t->spare;
  if (n) {
    t->spare = n->next;
    --t->spareCount;
  }
  mutexUnlock(t->poolLock);
  return n;
}

}  // namespace

HashTable* hashCreate(size_t size, int (*equal)(const void*, const void*), size_t (*hash)(size_t, const void*),
                      int lockCount) {
  if (size == 0 || !equal || !hash || lockCount < 0) return nullptr;
  HashTable* t = static_cast<HashTable*>(calloc(1, sizeof(HashTable)));
  if (!t) return nullptr;
  t->buckets = static_cast<HashNode**>(calloc(size, sizeof(HashNode*)));
  // Stays null when no locks are asked for, so the check below counts a null array as a failure
  // only if lockCount is not 0.
  t->locks =
      lockCount ? static_cast<MutexObject**>(calloc(static_cast<size_t>(lockCount), sizeof(MutexObject*))) : nullptr;
  if (!t->buckets || (lockCount && !t->locks)) {
    free(t->buckets);
    free(t->locks);
    free(t);
    return nullptr;
  }
  t->size = size;
  t->equal = equal;
  t->hash = hash;
  t->lockCount = lockCount;
  for (int i = 0; i < lockCount; ++i) t->locks[i] = mutexCreate();
  t->poolLock = mutexCreate();
  return t;
}

int hashInsert(HashTable* t, void* record) {
  HashNode* n = takeNode(t);
  if (!n) return 0;
  // The second modulo keeps the bucket in range even if a hash function returns a value at or
  // above the size.
  size_t b = t->hash(t->size, record) % t->size;
  MutexObject* m = lockFor(t, b);
  if (m) mutexLock(m);
  n->record = record;
  // Duplicates are not looked for. A record equal to an earlier one goes in front of it and is the
  // one hashFind returns.
  n->next = t->buckets[b];
  t->buckets[b] = n;
  if (m) mutexUnlock(m);
  return 1;
}

void* hashFind(HashTable* t, const void* key) {
  size_t b = t->hash(t->size, key) % t->size;
  MutexObject* m = lockFor(t, b);
  if (m) mutexLock(m);
  void* found = nullptr;
  for (HashNode* n = t->buckets[b]; n && !found; n = n->next) {
    // The equal function returns 0 for a match, like a comparison and unlike a truth value.
    if (t->equal(n->record, key) == 0) found = n->record;
  }
  if (m) mutexUnlock(m);
  return found;
}

// Only sets the target; hashFill or the first takeNode allocates. No lock is taken, so it belongs
// before the table is shared.
void hashSetSpare(HashTable* t, int n) { t->spareTarget = n; }

void hashFill(HashTable* t) {
  if (t->spareTarget <= 0) return;
  mutexLock(t->poolLock);
  // With a target of 512 and 508 spare, 10 nodes are added and not 4, because of the minimum chunk
  // size.
  if (t->spareCount < t->spareTarget) addChunk(t, std::max(kMinChunk, t->spareTarget - t->spareCount));
  mutexUnlock(t->poolLock);
}

void hashDestroy(HashTable* t) {
  if (!t) return;
  for (size_t b = 0; b < t->size; ++b) {
    // Pooled nodes are skipped but their links are still read, so the chunks holding them can be
    // freed only after this walk.
    for (HashNode* n = t->buckets[b]; n;) {
      HashNode* next = n->next;
      if (!n->pooled) free(n);
      n = next;
    }
  }
  for (HashChunk* c = t->chunks; c;) {
    HashChunk* next = c->next;
    free(c);
    c = next;
  }
  for (int i = 0; i < t->lockCount; ++i) mutexDestroy(t->locks[i]);
  mutexDestroy(t->poolLock);
  free(t->locks);
  free(t->buckets);
  free(t);
}
