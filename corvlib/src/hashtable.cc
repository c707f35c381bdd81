// HTHashTable: fixed bucket count, caller keys, optional internal locking.
#include "corvlib/hashtable.h"

#include <string.h>

#include <shared_mutex>
#include <vector>

#include "corvlib/htstring.h"
#include "ht_allocator.h"

namespace {

// Maps key pointers to value pointers in a fixed array of buckets, each an unsorted vector
// searched in turn. The outer functions check for null, take the table's lock and leave the work
// to find and bucketOf, which lock nothing themselves. Lookups, counts and walks share the lock,
// while add, remove and clear take it alone. Keys are not copied, so a key must outlive its entry.
// A walk begun with walkStart holds the shared lock until walkEnd.
struct Entry {
  const void* key;
  void* value;
};

using Bucket = std::vector<Entry, corv::HTAllocator<Entry>>;

int compareTexts(const void* a, const void* b) {
  return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

unsigned int hashText(const void* key, unsigned int buckets) {
  return HTStr_hash(static_cast<const char*>(key), buckets);
}

}  // namespace

struct HTHashTable {
  HTHashTable(unsigned int n, HTHashCompare c, HTHashFn h, bool lock)
      : buckets(n ? n : 1), compare(c ? c : compareTexts), hash(h ? h : hashText), locking(lock) {}

  Bucket& bucketOf(const void* key) {
    auto n = static_cast<unsigned int>(buckets.size());
    // A caller's hash may ignore the bucket count it is given, so the result is reduced again: 13
    // with 8 buckets gives 5.
    return buckets[hash(key, n) % n];
  }

  // The pointer holds only until the bucket next changes, since adding can move the entries and
  // removing can overwrite one.
  Entry* find(const void* key) {
    for (Entry& e : bucketOf(key))
      if (compare(e.key, key) == 0) return &e;
    return nullptr;
  }

  void clear(HTHashFreeFn freeValue) {
    for (Bucket& b : buckets) {
      if (freeValue)
        for (Entry& e : b) freeValue(e.value);
      b.clear();
    }
    count = 0;
  }

  // Scoped lock, shared or alone, that does nothing for a table made
  // without locking.
  template <bool kShared>
  struct Lock {
    explicit Lock(HTHashTable* t) : t(t) {
      if (!t->locking) return;
      if (kShared)
        t->mutex.lock_shared();
      else
        t->mutex.lock();
    }
    ~Lock() {
      if (!t->locking) return;
      if (kShared)
        t->mutex.unlock_shared();
      else
        t->mutex.unlock();
    }
    HTHashTable* t;
  };
  using Shared = Lock<true>;
  using Exclusive = Lock<false>;

  std::vector<Bucket, corv::HTAllocator<Bucket>> buckets;
  HTHashCompare compare;
  HTHashFn hash;
  bool locking;
  std::shared_mutex mutex;
  int count = 0;
  int limit = 0;
};

struct HTHashWalk {
  HTHashTable* table;
  size_t bucket = 0;
  size_t index = 0;
};

HTHashTable* HTHashTable_create(unsigned int buckets, HTHashCompare compare, HTHashFn hash, int locking) {
  return corv::htNew<HTHashTable>(buckets, compare, hash, locking != 0);
}

// Takes no lock, so no other thread may still be using the table.
void HTHashTable_destroy(HTHashTable* table, HTHashFreeFn freeValue) {
  if (!table) return;
  table->clear(freeValue);
  corv::htDelete(table);
}

void HTHashTable_setLimit(HTHashTable* table, int limit) {
  if (!table) return;
  HTHashTable::Exclusive lock(table);
  // 0 means no limit; a limit below the present count drops nothing and just blocks new keys.
  table->limit = limit > 0 ? limit : 0;
}

int HTHashTable_add(HTHashTable* table, const void* key, void* value) {
  // A null value is refused because lookup returns null for a missing key.
  if (!table || !key || !value) return -1;
  HTHashTable::Exclusive lock(table);
  // Tested before the limit, so a key already present gives 0 even in a full table, and its old
  // value stays.
  if (table->find(key)) return 0;
  if (table->limit && table->count >= table->limit) return -1;
  table->bucketOf(key).push_back(Entry{key, value});
  ++table->count;
  return 1;
}

void* HTHashTable_lookup(HTHashTable* table, const void* key) {
  if (!table || !key) return nullptr;
  HTHashTable::Shared lock(table);
  Entry* e = table->find(key);
  return e ? e->value : nullptr;
}

void* HTHashTable_remove(HTHashTable* table, const void* key) {
  if (!table || !key) return nullptr;
  HTHashTable::Exclusive lock(table);
  Entry* e = table->find(key);
  if (!e) return nullptr;
  void* value = e->value;
  // The last entry fills the gap, so removal moves one entry at most and the bucket's order is not
  // kept.
  Bucket& b = table->bucketOf(key);
  *e = b.back();
  b.pop_back();
  --table->count;
  return value;
}

int HTHashTable_count(HTHashTable* table) {
  if (!table) return 0;
  HTHashTable::Shared lock(table);
  return table->count;
}

void HTHashTable_clear(HTHashTable* table, HTHashFreeFn freeValue) {
  if (!table) return;
  HTHashTable::Exclusive lock(table);
  table->clear(freeValue);
}

// fn runs under the shared lock, so on a locking table it must not add, remove or clear. The
// result includes the entry that stopped the walk: stopping at the third gives 3.
int HTHashTable_walk(HTHashTable* table, HTHashWalkFn fn, void* argument) {
  if (!table || !fn) return 0;
  HTHashTable::Shared lock(table);
  int visited = 0;
  for (Bucket& b : table->buckets) {
    for (Entry& e : b) {
      ++visited;
      if (fn(e.key, e.value, argument)) return visited;
    }
  }
  return visited;
}

HTHashWalk* HTHashTable_walkStart(HTHashTable* table) {
  if (!table) return nullptr;
  // A std::shared_mutex must be unlocked by the thread that locked it, so walkStart and walkEnd
  // belong on one thread, which must not change the table in between.
  if (table->locking) table->mutex.lock_shared();  // released by walkEnd
  auto* walk = corv::htNew<HTHashWalk>();
  walk->table = table;
  return walk;
}

void* HTHashTable_walkNext(HTHashWalk* walk, const void** key) {
  if (!walk) return nullptr;
  auto& buckets = walk->table->buckets;
  while (walk->bucket < buckets.size()) {
    Bucket& b = buckets[walk->bucket];
    if (walk->index < b.size()) {
      Entry& e = b[walk->index++];
      if (key) *key = e.key;
      return e.value;
    }
    ++walk->bucket;
    walk->index = 0;
  }
  return nullptr;
}

void HTHashTable_walkEnd(HTHashWalk* walk) {
  if (!walk) return;
  if (walk->table->locking) walk->table->mutex.unlock_shared();
  corv::htDelete(walk);
}
