// Rule tables of the application router: two-key rule tables (TWIT) with
// 32 primary chains, one per application slot, and 128 secondary chains,
// one per URI-prefix length; a readers-writer lock; and a hash table with
// caller-supplied compare and hash functions.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "lib/icpwire/ptshim/ptshim.h"

struct MutexObject;

#define TWIT_PRIMARY_CHAINS 32
#define TWIT_SECONDARY_CHAINS 128

// Result codes of the table operations.
#define TWIT_OK 0
#define TWIT_MISSING 1          // missing node or argument
#define TWIT_NO_STORAGE 2       // table storage exhausted
#define TWIT_MUTEX_FAILED 3     // mutex set-up failed
#define TWIT_NO_MAKE_OR_FREE 4  // ops record without make or free
#define TWIT_MAKE_FAILED 5      // the ops' make failed
#define TWIT_ALREADY_INIT 6     // initTWIT was already called
#define TWIT_BAD_TABLE 7        // table index out of range
#define TWIT_BAD_CHAIN 8        // chain index out of range
#define TWIT_SWITCHED_OFF 9     // search: the matching rule's application is off

// The state of a node whose application is switched off.
#define TWIT_STATE_OFF 256u

// What a search compares a node with.
struct TWITKey {
  const char* primary;    // or NULL
  const char* secondary;  // the request URI
  const char* third;
};

// The router's rule record: the application's EarName, the URI prefix and
// the application's slot as decimal text.
struct AppRule {
  char* primaryKey;
  char* secondaryKey;
  char* third;
};

// How a table's user makes, compares and frees payloads. compare returns 0
// when the key matches the payload, another value when not, and sets *error
// to non-zero when it cannot compare.
struct TWITOps {
  void* (*make)(void);
  int (*compare)(const void* payload, const TWITKey* key, int* error);
  void* unused;
  void (*freePayload)(void* payload);
};

struct TWITNode {
  void* payload;
  TWITNode* primaryNext;
  TWITNode* secondaryNext;
  TWITNode* garbageNext;  // always null
  uint32_t state;
  ptshim_mutex_t mutex;  // guards state and the comparisons on this node
};

int initTWIT(int count);
// Frees the table storage and every node on it (their payloads are the
// router's rule records); initTWIT may be called again afterwards.
void termTWIT(void);
int createTWIT(int* rc);
TWITNode* makeTWITNode(const TWITOps* ops, int* rc);
int insertTWITonPri(int table, TWITNode* node, int slot);
int insertTWITonSec(int table, TWITNode* node, int length);
// 1 at the first node of chain `length` that matches (rc 9 when its state
// is exactly 256, else 0), 0 when none does; a compare failure sets rc.
int searchSecondaryChain(int table, int length, const TWITOps* ops, const TWITKey* key, int* rc);
// The application slot of the first rule on chain `length` that matches:
// -3 when none matches, -4 when no slot is found.
int findPrimaryIndex(int table, int length, const TWITOps* ops, const TWITKey* key, int* rc);
int disablePrimaryChain(int table, int slot);
int enablePrimaryChain(int table, int slot);

// Longest-prefix match of a URI: searches chains min(length, 127) down to
// 1; 1 on a hit (rc 0, or 9 for a switched-off application), 0 without one
// (rc non-zero when a search failed and stopped the scan; *at is then the
// chain it stopped at).
int twitLongestMatch(int table, const char* uri, const TWITOps* ops, int* rc, int* at);
// The slot of the longest rule that matches the URI, or a negative value
// (rc and *at as above).
int twitOwningSlot(int table, const char* uri, const TWITOps* ops, int* rc, int* at);

// The router's payload operations: make and free an AppRule, and its
// prefix compare (0 when the key's secondary text begins with the rule's
// URI prefix).
extern const TWITOps kAppRuleOps;

// ---- Readers-writer lock ----

struct RWLock {
  ptshim_mutex_t mutex;
  ptshim_cond_t cond;
  int state;  // readers in steps of 4; bit 0 a writer waits, bit 1 a reader waits
};

int rwCreate(RWLock* lock);
int rwReadLock(RWLock* lock);
int rwWriteLock(RWLock* lock);
int rwUnlock(RWLock* lock);

// ---- Hash table ----

struct HashNode;
struct HashChunk;
struct HashTable {
  HashNode** buckets;
  size_t size;
  int (*equal)(const void* a, const void* b);  // 0 = equal
  size_t (*hash)(size_t size, const void* key);
  int lockCount;  // 0 none, 1 one lock, n > 1: bucket index mod n
  MutexObject** locks;
  MutexObject* poolLock;
  int spareTarget;
  int spareCount;
  HashNode* spare;
  HashChunk* chunks;
};

HashTable* hashCreate(size_t size, int (*equal)(const void*, const void*), size_t (*hash)(size_t, const void*),
                      int lockCount);
int hashInsert(HashTable* table, void* record);
void* hashFind(HashTable* table, const void* key);
void hashSetSpare(HashTable* table, int n);
void hashFill(HashTable* table);
void hashDestroy(HashTable* table);
