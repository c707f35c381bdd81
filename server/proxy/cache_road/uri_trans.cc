// The URI translation table: entries of URIs known to vary, their stored
// instances, the transformer slots, the translation pair of the cache store
// and the monitor thread that keeps the table within its entry limit.
#include "server/proxy/cache_road/uri_trans.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/pool.h"
#include "corvlib/threadlib.h"
#include "corvlib/trace.h"
#include "server/cache/cfs_ops.h"
#include "server/cache/lock_arrays.h"
#include "server/cache/uri_ids.h"
#include "server/config/config.h"
#include "server/config/config_data.h"

namespace {

// Maps normalised URIs to entries that hold per-transformer request data and the cache URIs stored
// for them. Registering a URI finds, adds or replaces its entry, then runs the key through the
// transformers; the cache URI left in the request record is what instance registration later
// attaches to the entry. Bucket chains and entry contents are used under the reader-writer lock of
// the hash, while the LRU list and the counters have mutexes of their own. Removal has two steps:
// unlink under the locks, then destroy without them, because destroying calls the cache store,
// which can call back into the translation. The monitor thread removes entries from the LRU tail
// by the same route.
constexpr HTTraceComponent kTrace = HT_TRACE_URITABLE;
// Works as a mask only because the bucket count is a power of two: with 16384 buckets it is
// 0x3fff, so hash 0x12345678 lands in bucket 0x1678.
constexpr uint32_t kBucketMask = HT_URITRANS_BUCKETS - 1;

// countLock guards the two counters; lruLock guards the list ends and the LRU links and lastUse of
// linked entries; locks guards the bucket chains. maxEntries is set before the table is published
// and not changed afterwards, so it is read without a lock.
struct Table {
  pthread_mutex_t countLock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t lruLock = PTHREAD_MUTEX_INITIALIZER;
  long entryCount = 0;
  long instanceCount = 0;
  long maxEntries = 0;
  HTUriTransEntry* lruHead = nullptr;  // most recently used
  HTUriTransEntry* lruTail = nullptr;
  HTCRWLockArray locks{};
  HTUriTransEntry* buckets[HT_URITRANS_BUCKETS] = {};
  // Slots are filled in order and never emptied; readers take the count
  // with acquire and read the slots below it without a lock.
  HTUriTransformer* transformers[HT_URITRANS_SLOTS] = {};
  std::atomic<int> transformerCount{0};
};

// Made once and kept for the life of the process.
std::atomic<Table*> g_table{nullptr};
std::mutex g_initLock;  // initialisation and transformer registration
std::atomic<int> g_monitorPeriod{2000};

class Guard {
 public:
  explicit Guard(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Guard() { pthread_mutex_unlock(m_); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  pthread_mutex_t* m_;
};

// The reader-writer lock of a hash, released at the end of the scope unless
// released before.
class HashLock {
 public:
  // The mode is remembered because read and write locks have different release calls. There are
  // fewer lock stripes than buckets, so two hashes can share a lock: do not take a second HashLock
  // while one is held.
  HashLock(Table* t, uint32_t hash, bool write) : t_(t), hash_(hash), write_(write) {
    if (write_) {
      HTC_RWLock_ObtainWrite(hash_, &t_->locks);
    } else {
      HTC_RWLock_ObtainRead(hash_, &t_->locks);
    }
  }
  ~HashLock() { release(); }
  void release() {
    // Makes a second release harmless: after an explicit release() the destructor does nothing.
    if (!held_) return;
    held_ = false;
    if (write_) {
      HTC_RWLock_ReleaseWrite(hash_, &t_->locks);
    } else {
      HTC_RWLock_ReleaseRead(hash_, &t_->locks);
    }
  }
  HashLock(const HashLock&) = delete;
  HashLock& operator=(const HashLock&) = delete;

 private:
  Table* t_;
  uint32_t hash_;
  bool write_;
  bool held_ = true;
};

// Gives NULL until HTUriTransTable_Init has published the table; callers then return their input
// or a neutral value. The acquire load pairs with the release store there, so a non-NULL table is
// seen fully set up.
Table* table(const char* caller) {
  Table* t = g_table.load(std::memory_order_acquire);
  if (!t) HTTRACE(kTrace, "%s: UriTransTable is not initialized.\n", caller);
  return t;
}

// The normalised form of a URI (the cache store's form); a text the store
// cannot normalise stays as it is.
std::string normalised(const char* uri) {
  size_t n = strlen(uri);
  // The buffer has the length of the input plus its terminator, so "abc" gets 4 characters. The
  // resize below cuts the string at the first NUL, without which it would keep its padding and
  // never compare equal to an entry's text.
  std::string out(n + 1, '\0');
  if (HTCFsOps_UriCopy(out.data(), uri, static_cast<int>(n + 1)) < 0) return std::string(uri, n);
  out.resize(strlen(out.c_str()));
  return out;
}

// Each step adds the character and the old hash to the old hash rotated left by 19 bits, so order
// matters. For "ab" the hash is 97 after the first step, then 98 + 97 + 50855936 = 50856131.
uint32_t hashText(const std::string& text) {
  uint32_t h = 0;
  for (char ch : text) {
    // Going through signed char fixes the sign extension whatever the platform's plain char is:
    // byte 0xE9 counts as 0xFFFFFFE9 everywhere.
    uint32_t c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(ch)));
    h = c + h + ((h << 19) | (h >> 13));
  }
  // The text may be a cache URI (HTUriTransTable_CacheUri2Uri) with cookie
  // and credential values in it.
  HTTRACE(kTrace, "HTUriTransTableuriHashFn: hash value =  %lu for URL %s\n", static_cast<unsigned long>(h),
          HTUriTrans_traceText(text.c_str(), nullptr));
  return h;
}

LTHD* threadOf(LTHD* lthd) { return lthd ? lthd : HTThreadCtx_current(); }

int transformerCount(Table* t) { return t->transformerCount.load(std::memory_order_acquire); }

// Caller holds the hash's lock.
HTUriTransEntry* find(Table* t, uint32_t hash, const std::string& uri) {
  for (HTUriTransEntry* e = t->buckets[hash & kBucketMask]; e; e = e->bucketNext) {
    // A bucket mixes hashes that agree only in their low 14 bits. The full hash rules out most of
    // them cheaply, and the text comparison keeps two URIs with equal hashes apart.
    if (e->hash == hash && uri == e->uri) return e;
  }
  return nullptr;
}

// Every transformer agrees that the entry's data is this request's.
bool matchesRequest(Table* t, HTUriTransEntry* e, const char* uri, LTHD* lthd) {
  int n = transformerCount(t);
  for (int i = 0; i < n; ++i) {
    HTUriTransformer* x = t->transformers[i];
    // One refusal is enough. A transformer without the callback has no say, so with no
    // transformers registered any entry matches. The callback runs under the entry's hash lock and
    // must not call back into the table.
    if (x && x->matchInstance && !x->matchInstance(uri, e, x, lthd)) return false;
  }
  return true;
}

// Caller holds the LRU mutex.
void lruUnlink(Table* t, HTUriTransEntry* e) {
  // Each list end moves only if it really points at the entry, so an entry that is not on the list
  // (both links NULL) leaves the list as it is. A sole entry sets head and tail to NULL.
  if (e->lruPrev) {
    e->lruPrev->lruNext = e->lruNext;
  } else if (t->lruHead == e) {
    t->lruHead = e->lruNext;
  }
  if (e->lruNext) {
    e->lruNext->lruPrev = e->lruPrev;
  } else if (t->lruTail == e) {
    t->lruTail = e->lruPrev;
  }
  e->lruPrev = e->lruNext = nullptr;
}

// Caller holds the LRU mutex and the entry is not on the list. The tail changes only when the list
// was empty: after pushing A and then B, B is the head and A the tail, so A is evicted first.
void lruPushHead(Table* t, HTUriTransEntry* e) {
  e->lruPrev = nullptr;
  e->lruNext = t->lruHead;
  if (t->lruHead) t->lruHead->lruPrev = e;
  t->lruHead = e;
  if (!t->lruTail) t->lruTail = e;
}

// Caller holds the hash's write lock.
void bucketUnlink(Table* t, HTUriTransEntry* e) {
  // No predecessor is taken to mean that the entry is the bucket's head. Unlike lruUnlink this is
  // not checked, so the entry must really be in the bucket, or the head would be overwritten and
  // the chain lost.
  if (e->bucketPrev) {
    e->bucketPrev->bucketNext = e->bucketNext;
  } else {
    t->buckets[e->hash & kBucketMask] = e->bucketNext;
  }
  if (e->bucketNext) e->bucketNext->bucketPrev = e->bucketPrev;
  e->bucketNext = e->bucketPrev = nullptr;
}

void bucketPush(Table* t, HTUriTransEntry* e) {
  // A reference to the bucket's slot, so that the last assignment changes the table itself. Caller
  // holds the hash's write lock.
  HTUriTransEntry*& head = t->buckets[e->hash & kBucketMask];
  e->bucketPrev = nullptr;
  e->bucketNext = head;
  if (head) head->bucketPrev = e;
  head = e;
}

// Takes the entry out of its bucket and the LRU list (hash write lock held).
void unlinkEntry(Table* t, HTUriTransEntry* e) {
  bucketUnlink(t, e);
  // The LRU mutex is taken inside the hash lock, never the other way round. The entry count stays
  // as it is here; destroyEntry lowers it.
  Guard g(&t->lruLock);
  lruUnlink(t, e);
}

HTUriTransEntry* newEntry(const std::string& uri, uint32_t hash) {
  // Structure and text share one block, so a single free() releases both. The zeroed memory gives
  // the entry empty slots, no instances and NULL links, which the unlink functions rely on.
  void* block = calloc(1, sizeof(HTUriTransEntry) + uri.size() + 1);
  if (!block) return nullptr;
  auto* e = static_cast<HTUriTransEntry*>(block);
  e->hash = hash;
  e->uri = static_cast<char*>(block) + sizeof(HTUriTransEntry);
  memcpy(e->uri, uri.c_str(), uri.size() + 1);
  e->lastUse = time(nullptr);
  return e;
}

HTCFsHandle* cacheOf(LTHD* lthd) {
  HTConfigData* cfg = HTConfig_current(lthd);
  return cfg ? cfg->cache : nullptr;
}

// Opens the URI's file for revalidation with the override set (the store's
// call back into the translation then gives the override), hands the open
// file to `act`, and restores the override. False when the file was not
// found.
template <typename Act>
bool withFile(LTHD* lthd, const char* uri, char* cacheUri, Act act) {
  // The override is set on the calling thread's own record, which can differ from the lthd whose
  // configuration names the cache. A NULL cacheUri means no override, so the URI is translated in
  // the normal way.
  LTHD* self = HTThreadCtx_current();
  char* saved = self->HTCacheUriOverride;
  self->HTCacheUriOverride = cacheUri;
  HTCFileDesc* f = nullptr;
  int error = 0;
  HTCFsOps_OpenRevalidate(cacheOf(lthd), &f, uri, &error);
  bool found = error == 0 && f;
  if (found) {
    act(f);
    HTCFsOps_Close(&f, &error);
  }
  // Restored only after the close, so the override covers the open, the action and the close
  // alike.
  self->HTCacheUriOverride = saved;
  return found;
}

void monitorPass(Table* t, LTHD* lthd) {
  long excess;
  long entries;
  {
    Guard g(&t->countLock);
    entries = t->entryCount;
    // Only entries count against the limit, not instances: with a limit of 50000 and 50003
    // entries, this pass removes up to 3.
    excess = t->entryCount - t->maxEntries;
  }
  HTTRACE(kTrace, "> HTUriTranstable_monitor entryCount=%lu, maxEntryCount=%lu.\n", static_cast<unsigned long>(entries),
          static_cast<unsigned long>(t->maxEntries));
  if (excess <= 0) {
    HTTRACE(kTrace, "< HTUriTranstable_monitor nothing to do, will sleep 2 seconds.\n");
    return;
  }
  HTTRACE(kTrace, "  HTUriTranstable_monitor starts working on removing %d entries.\n", static_cast<int>(excess));
  HTThreadCtx_beginActivity(1, HT_CTX_THREAD, lthd);
  HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, lthd);
  for (long i = 0; i < excess; ++i) {
    std::string uri;
    {
      Guard g(&t->lruLock);
      // The text is copied because the entry may be unlinked and freed by another thread once the
      // mutex is released. The mutex has to go before unregisterEntry takes the hash lock, or the
      // lock order would be reversed.
      if (t->lruTail) uri = t->lruTail->uri;
    }
    if (uri.empty()) {
      HTTRACE(kTrace, "  HTUriTranstable_monitor get NULL url in LRU list, fix me!\n");
      break;
    }
    // Looks the URI up again by its text, so an entry that has gone in the meantime is simply not
    // found. Such a round still uses up one of the excess steps.
    HTUriTransTable_unregisterEntry(uri.c_str(), lthd);
  }
  HTThreadCtx_endActivity(1, HT_CTX_REQUEST, lthd);
  HTThreadCtx_endActivity(1, HT_CTX_THREAD, lthd);
  HTTRACE(kTrace, "< HTUriTranstable_monitor done, will sleep 2 seconds.\n");
}

void HTUriTranstable_monitor(void*) {
  // The thread needs a record of its own: the removals open and delete cache files, and withFile
  // sets the override on the current thread's record.
  LTHD* lthd = HTThreadCtx_setKind(HT_KIND_REQUEST);
  HTThreadLib_setPriority(1, 4);
  for (;;) {
    if (Table* t = g_table.load(std::memory_order_acquire)) monitorPass(t, lthd);
    HTThreadLib_sleep(g_monitorPeriod.load(std::memory_order_relaxed));
  }
}

// The translation pair in the store's form.
const char* toCacheHook(const char* uri, LTHD* lthd) {
  return HTUriTransTable_Uri2CacheUri(const_cast<char*>(uri), lthd);
}

const char* fromCacheHook(const char* cacheUri, LTHD*) {
  return HTUriTransTable_CacheUri2Uri(const_cast<char*>(cacheUri), 0);
}

void countInstances(Table* t, long delta) {
  Guard g(&t->countLock);
  t->instanceCount += delta;
}

}  // namespace

void HTUriTransTable_Init(int maxEntries) {
  std::lock_guard<std::mutex> g(g_initLock);
  // Checked under the mutex, so of several simultaneous first calls one builds the table and the
  // others return.
  if (g_table.load(std::memory_order_acquire)) return;
  HTTRACE(kTrace, "> HTUriTransTable_Init  maxcount = %ld.\n", static_cast<long>(maxEntries));
  auto* t = new (std::nothrow) Table;
  if (!t) {
    HTTRACE(kTrace, "< HTUriTransTable_Init: run out of memory.\n");
    exit(1);
  }
  t->maxEntries = maxEntries > 0 ? maxEntries : HT_URITRANS_DEFAULT_LIMIT;
  HTTRACE(kTrace, "  HTUriTransTable_Init: MaxEntryCount=%ld, maxInstanceCount=%ld.\n", t->maxEntries,
          t->maxEntries * 3);
  int error = 0;
  HTC_RWLockArray_Init(HT_URITRANS_LOCK_STRIPES, HT_URITRANS_BUCKETS, &t->locks, &error);
  if (error) {
    // Without its locks the table cannot be used safely by several threads.
    HTTRACE(kTrace, "< HTUriTransTable_Init: run out of memory.\n");
    exit(1);
  }
  // The hooks may be called before the table is published on the next line; until then they hand
  // the URI back unchanged. The monitor starts last, when the table is complete.
  HTCFsOps_SetUriTranslator("INTERNAL: URI TRANS", toCacheHook, fromCacheHook);
  g_table.store(t, std::memory_order_release);
  pthread_t thread = HTThreadLib_start(HTUriTranstable_monitor, nullptr);
  if (thread) pthread_detach(thread);
  HTTRACE(kTrace, "< HTUriTransTable_Init Done.\n");
}

int HTUriTransTable_isInitialized(void) { return g_table.load(std::memory_order_acquire) ? 1 : 0; }

int HTUriTransTable_registerTransformer(HTUriTransformer* x) {
  Table* t = table("HTUriTransTable_registerTransformer");
  if (!t || !x) return -1;
  // Keeps two registrations from choosing the same slot. The table keeps the pointer, not a copy,
  // so the transformer must live as long as the process.
  std::lock_guard<std::mutex> g(g_initLock);
  int n = t->transformerCount.load(std::memory_order_relaxed);
  if (n >= HT_URITRANS_SLOTS) {
    HTTRACE(kTrace, "HTUriTransTable_registerTransformer: the table is full, return -1.\n");
    return -1;
  }
  x->index = n;
  // The slot is filled before the count is raised: for n = 2, slot 2 is written and then the count
  // becomes 3. In the reverse order a reader without the lock could use a slot not yet written.
  t->transformers[n] = x;
  t->transformerCount.store(n + 1, std::memory_order_release);
  HTTRACE(kTrace, "HTUriTransTable_registerTransformer: registered transformer[%d] = %s.\n", n, x->name);
  return n;
}

char* HTUriTransTable_registerUri(char* uri, LTHD* lthd) {
  if (!uri) {
    HTTRACE(kTrace, "< HTUriTransTable_registerUri: invalid uri.\n");
    return nullptr;
  }
  Table* t = table("HTUriTransTable_registerUri");
  // Without a table HTCacheUri and HTCacheUriHash are left untouched.
  if (!t) return uri;
  lthd = threadOf(lthd);
  std::string key = normalised(uri);
  uint32_t hash = hashText(key);
  bool registered;
  {
    HashLock r(t, hash, false);
    HTUriTransEntry* e = find(t, hash, key);
    // An entry for the URI is not enough: its stored data must also fit this request. The shared
    // lock serves the common case of a URI already registered; otherwise the write path below
    // checks again.
    registered = e && matchesRequest(t, e, uri, lthd);
  }
  if (registered) {
    HTTRACE(kTrace, "  HTUriTransTable_registerUri: %s already registered in the table.\n", key.c_str());
  } else {
    // Allocated before the write lock is taken, so that the lock is not held during the
    // allocation.
    HTUriTransEntry* fresh = newEntry(key, hash);
    if (!fresh) {
      HTTRACE(kTrace, "< HTUriTransTable_registerUri runs not of memory, return NULL.\n");
      return nullptr;
    }
    HTUriTransEntry* replaced = nullptr;
    HashLock w(t, hash, true);
    // Between the two locks another thread may have registered the URI, so the lookup and the
    // match are repeated before anything is changed.
    HTUriTransEntry* e = find(t, hash, key);
    if (e && matchesRequest(t, e, uri, lthd)) {
      HTTRACE(kTrace, "  HTUriTransTable_registerUri: %s was already registered when we wait w-lock.\n", key.c_str());
      w.release();
      free(fresh);
    } else {
      // The URI is known but its data belongs to a different request form. An entry holds one set
      // of data, so the old entry is replaced, and its cached files are deleted with it below.
      if (e) {
        unlinkEntry(t, e);
        replaced = e;
      }
      bucketPush(t, fresh);
      {
        Guard g(&t->countLock);
        // A replaced entry is still counted until it is destroyed, so a replacement takes a count
        // of 10 to 11 and then back to 10.
        t->entryCount += 1;
        HTTRACE(kTrace, "  HTUriTransTable_registerUri: total %lu uri entry %lu instance in the table.\n",
                static_cast<unsigned long>(t->entryCount), static_cast<unsigned long>(t->instanceCount));
      }
      int n = transformerCount(t);
      // The slots are filled while the write lock is still held, so no other thread finds an entry
      // whose data is missing.
      for (int i = 0; i < n; ++i) {
        HTUriTransformer* x = t->transformers[i];
        if (x && x->setInstanceData) x->setInstanceData(uri, fresh, x, lthd);
      }
      // Into the LRU list before the write lock goes: once it is released
      // another thread may unregister the entry, which unlinks it from both.
      {
        Guard g(&t->lruLock);
        lruPushHead(t, fresh);
      }
      w.release();
      // Must come after the release: destroying opens and deletes files through the store, which
      // should not happen under a table lock.
      if (replaced) HTUriTransTable_destroyEntry(replaced, lthd);
    }
  }
  char* cacheUri = HTUriTransTable_Uri2CacheUri(uri, lthd);
  if (!cacheUri) return nullptr;
  HTTRACE(kTrace, "< HTUriTransTable_registerUri generated Uri is %s.\n", HTUriTrans_traceText(cacheUri, lthd));
  // Kept for registerInstance, which uses it to choose the lock and find the entry without hashing
  // again.
  lthd->HTCacheUriHash = hash;
  // The instance is recorded by the name the store hashes: the normalised
  // URI when no transformer added a part.
  lthd->HTCacheUri = HTPool_strdup(cacheUri == uri ? key.c_str() : cacheUri, lthd);
  return cacheUri;
}

char* HTUriTransTable_registerInstance(const char* uri, LTHD* lthd) {
  if (!lthd || !lthd->HTCacheUri || !uri) {
    HTTRACE(kTrace, "< HTUriTransTable_registerInstance skip register instance into HTUriTransTable.\n");
    return nullptr;
  }
  Table* t = table("HTUriTransTable_registerInstance");
  if (!t) return nullptr;
  std::string key = normalised(uri);
  {
    // The hash comes from the earlier registerUri on the same record, so uri must be the URI
    // registered there; with another one the lookup fails and nothing is recorded.
    HashLock w(t, lthd->HTCacheUriHash, true);
    HTUriTransEntry* e = find(t, lthd->HTCacheUriHash, key);
    if (!e) {
      HTTRACE(kTrace, "< HTUriTransTable_registerInstance could not find %s, could not register instance.\n",
              key.c_str());
    } else {
      bool known = false;
      // Compares the full cache URIs, so storing the same variant twice leaves one instance and
      // the count unchanged.
      for (HTUriTransInstance* i = e->instances; i && !known; i = i->next)
        known = strcmp(i->cacheUri, lthd->HTCacheUri) == 0;
      if (known) {
        HTTRACE(kTrace, "  HTUriTransTable_registerInstance instance %s was already registered.\n",
                HTUriTrans_traceText(lthd->HTCacheUri, lthd));
      } else if (auto* i = static_cast<HTUriTransInstance*>(calloc(1, sizeof(HTUriTransInstance)))) {
        // The entry outlives the request, so it needs a heap copy of the request's pool text;
        // destroyEntry frees it.
        i->cacheUri = strdup(lthd->HTCacheUri);
        if (!i->cacheUri) {
          free(i);
        } else {
          i->next = e->instances;
          e->instances = i;
          Guard g(&t->countLock);
          // The counters are read directly in the trace below because the mutex is held; calling
          // HTUriTransTable_instanceCount here would lock it twice.
          t->instanceCount += 1;
          HTTRACE(kTrace, "  HTUriTransTable_registerInstance %lu entries & %lu instances in the table.\n",
                  static_cast<unsigned long>(t->entryCount), static_cast<unsigned long>(t->instanceCount));
          HTTRACE(kTrace, "  HTUriTransTable_registerInstance register instance %s.\n",
                  HTUriTrans_traceText(lthd->HTCacheUri, lthd));
        }
      }
    }
  }
  HTTRACE(kTrace, "  HTUriTransTable_registerInstance total %lu instances.\n",
          static_cast<unsigned long>(HTUriTransTable_instanceCount()));
  // Returned even if the entry was not found or memory ran out, so a non-NULL result does not
  // prove that the instance was recorded.
  return lthd->HTCacheUri;
}

char* HTUriTransTable_Uri2CacheUri(char* uri, LTHD* lthd) {
  // Comes before any lookup, so a file can be opened under an exact stored cache URI without
  // running the transformers, even when its entry has already been unlinked.
  if (lthd && lthd->HTCacheUriOverride) {
    HTTRACE(kTrace, "< HTUriTransTable_Uri2CacheUri return invalidate genuri %s.\n",
            HTUriTrans_traceText(lthd->HTCacheUriOverride, lthd));
    return lthd->HTCacheUriOverride;
  }
  if (!uri) return uri;
  Table* t = table("HTUriTransTable_Uri2CacheUri");
  if (!t) return uri;
  lthd = threadOf(lthd);
  std::string key = normalised(uri);
  uint32_t hash = hashText(key);
  char* result = uri;
  {
    HashLock r(t, hash, false);
    HTUriTransEntry* e = find(t, hash, key);
    if (!e) {
      HTTRACE(kTrace, "  HTUriTransTable_Uri2CacheUri could not find %s in the table.\n", key.c_str());
    } else {
      {
        // The read lock is shared, so several threads may move entries at once; this mutex
        // serialises the moves and the write of lastUse.
        Guard g(&t->lruLock);
        e->lastUse = time(nullptr);
        lruUnlink(t, e);
        lruPushHead(t, e);
      }
      // The cache URI is built on the normalised URI, the form the store
      // hashes, so that the instances recorded match the store's names.
      char* cur = HTPool_strdup(key.c_str(), lthd);
      int n = transformerCount(t);
      for (int i = 0; i < n && cur; ++i) {
        HTUriTransformer* x = t->transformers[i];
        if (x && x->uri2CacheUri) {
          // Each transformer extends the result of the one before it, and NULL leaves the text as
          // it was. If slot 0 adds A and slot 1 adds B, "u" becomes "uA" and then "uAB".
          if (char* next = x->uri2CacheUri(cur, e, x, lthd)) cur = next;
        }
      }
      // When no transformer added a part (a response without Vary, say)
      // the URI is its own cache identity: the caller sees its own text
      // back and has no file to create again.
      if (cur && key != cur) result = cur;
    }
  }
  HTTRACE(kTrace, "< HTUriTransTable_Uri2CacheUri return cacheuri %s.\n", HTUriTrans_traceText(result, lthd));
  return result;
}

char* HTUriTransTable_CacheUri2Uri(char* cacheUri, int) {
  if (!cacheUri) return cacheUri;
  Table* t = table("HTUriTransTable_CacheUri2Uri");
  if (!t) return cacheUri;
  // Every thread has a request record: results are pool texts of the caller.
  LTHD* lthd = HTThreadCtx_current();
  std::string key = normalised(cacheUri);
  uint32_t hash = hashText(key);
  HashLock r(t, hash, false);
  HTUriTransEntry* e = find(t, hash, key);
  char* cur = cacheUri;
  // Runs from the last slot to the first, undoing the parts in reverse order: "uAB" becomes "uA"
  // and then "u". The entry is looked up by the cache text itself, so callbacks must accept a NULL
  // entry. A NULL result ends the loop and is returned.
  for (int i = transformerCount(t) - 1; i >= 0 && cur; --i) {
    HTUriTransformer* x = t->transformers[i];
    if (x && x->cacheUri2Uri) cur = x->cacheUri2Uri(cur, e, x, lthd);
  }
  return cur;
}

int HTUriTransTable_unregisterEntry(const char* uri, LTHD* lthd) {
  if (!uri || !*uri) {
    HTTRACE(kTrace, "HTUriTransTable_unregisterUri: invalid uri or vary header length.\n");
    return 0;
  }
  Table* t = table("HTUriTransTable_unregisterEntry");
  if (!t) return 0;
  std::string key = normalised(uri);
  uint32_t hash = hashText(key);
  HTUriTransEntry* e;
  {
    HashLock w(t, hash, true);
    e = find(t, hash, key);
    // Only the thread that unlinks the entry gets to destroy it; a second caller finds nothing.
    // Other threads use entries under the hash lock, so none still holds this one once the write
    // lock is released.
    if (e) unlinkEntry(t, e);
  }
  if (e) {
    HTUriTransTable_destroyEntry(e, threadOf(lthd));
    HTTRACE(kTrace, "HTUriTransTable_unregisterEntry: Done.\n");
  } else {
    HTTRACE(kTrace, "HTUriTransTable_unregisterEntry: could not find %s in table.\n", key.c_str());
  }
  return 0;
}

int HTUriTransTable_revalidateUri(const char* uri, LTHD* lthd) {
  lthd = threadOf(lthd);
  if (!uri || !*uri) {
    HTTRACE(kTrace, "< HTUriTransTable_revaidateUri: invalid uri or vary header length.\n");
    return 0;
  }
  Table* t = table("HTUriTransTable_revalidateUri");
  if (!t) return 0;
  HTTRACE(kTrace, "> HTUriTransTable_revalidate: %s, 0x%lx.\n", uri,
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(lthd)));
  std::string key = normalised(uri);
  uint32_t hash = hashText(key);
  // The instances are copied under the read lock and revalidated after it
  // is released: the store's opens call back into the table.
  std::vector<std::string> instances;
  // Tells an entry without instances from a missing entry: the first revalidates nothing, the
  // second falls back to the URI's own file.
  bool entry = false;
  {
    HashLock r(t, hash, false);
    if (HTUriTransEntry* e = find(t, hash, key)) {
      entry = true;
      for (HTUriTransInstance* i = e->instances; i; i = i->next) {
        if (i->cacheUri) instances.emplace_back(i->cacheUri);
      }
    }
  }
  auto revalidate = [&](char* cacheUri) {
    const char* shown = cacheUri ? cacheUri : key.c_str();
    bool found = withFile(lthd, key.c_str(), cacheUri, [](HTCFileDesc* f) {
      int error = 0;
      HTCFsOps_ForceRevalidate(f, &error);
    });
    if (found) {
      HTTRACE(kTrace, "  HTUriTransTable_revalidateUri: revalidating %s.\n", HTUriTrans_traceText(shown, lthd));
    } else {
      HTTRACE(kTrace, "  HTUriTransTable_revalidateUri: Could'nt find %s in cache.\n",
              HTUriTrans_traceText(shown, lthd));
    }
  };
  if (entry) {
    for (std::string& c : instances) revalidate(c.data());
  } else {
    HTTRACE(kTrace, "  HTUriTransTable_revalidateUri: %s is not in table, revalidate itself\n", key.c_str());
    revalidate(nullptr);
  }
  HTThreadCtx_current()->HTCacheUriOverride = nullptr;
  HTTRACE(kTrace, "< HTUriTransTable_revalidate: Done.\n");
  return 0;
}

// The entry must already be out of its bucket and the LRU list, since it is freed here without the
// hash lock.
void HTUriTransTable_destroyEntry(HTUriTransEntry* e, LTHD* lthd) {
  HTTRACE(kTrace, "> HTUriTransTable_destroyEntry: entry=0x%lx t_private=0x%lx.\n",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(e)),
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(lthd)));
  if (!e) {
    HTTRACE(kTrace, "< HTUriTransTable_destroyEntry: empty entry, return.\n");
    return;
  }
  Table* t = g_table.load(std::memory_order_acquire);
  lthd = threadOf(lthd);
  int removed = 0;
  while (HTUriTransInstance* i = e->instances) {
    e->instances = i->next;
    // The file is opened by the entry's URI with the instance's cache URI as override, so cacheUri
    // may be freed only after this call and the traces that show it.
    bool found = withFile(lthd, e->uri, i->cacheUri, [](HTCFileDesc* f) {
      int error = 0;
      HTCFsOps_DeleteFile(f, &error);
    });
    if (found) {
      HTTRACE(kTrace, "  HTUriTransTable_destroyEntry: Removing cache object %s.\n",
              HTUriTrans_traceText(i->cacheUri, lthd));
      ++removed;
    } else {
      HTTRACE(kTrace, "  HTUriTransTable_destroyEntry: Could't find cache object %s in cache.\n",
              HTUriTrans_traceText(i->cacheUri, lthd));
    }
    free(i->cacheUri);
    free(i);
    // Lowered whether or not the file was found, because the count follows the list of instances
    // and not the files on disk.
    if (t) countInstances(t, -1);
  }
  if (t) {
    int n = transformerCount(t);
    for (int k = 0; k < n; ++k) {
      HTUriTransformer* x = t->transformers[k];
      // Slot data has to be released by its transformer before the entry's block goes, as free()
      // below does not reach what the slots point to.
      if (x && x->freeInstanceData) x->freeInstanceData(e, x, lthd);
    }
    Guard g(&t->countLock);
    t->entryCount -= 1;
  }
  free(e);
  HTTRACE(kTrace, "> HTUriTransTable_destroyEntry: Done, total %d removed.\n", removed);
}

// Applies the same normalisation as the table's own lookups, so the result equals the hash stored
// in the URI's entry. A NULL URI gives 0.
uint32_t HTUriTransTableuriHashFn(const char* uri) { return uri ? hashText(normalised(uri)) : 0; }

long HTUriTransTable_entryCount(void) {
  Table* t = g_table.load(std::memory_order_acquire);
  if (!t) return 0;
  Guard g(&t->countLock);
  return t->entryCount;
}

long HTUriTransTable_instanceCount(void) {
  Table* t = g_table.load(std::memory_order_acquire);
  if (!t) return 0;
  Guard g(&t->countLock);
  return t->instanceCount;
}

void HTUriTransTable_setMonitorPeriod(int milliseconds) {
  // Zero and negative values become 1 ms, which keeps the monitor from looping without a pause. A
  // new period applies from the next sleep; one already running is not cut short.
  g_monitorPeriod.store(milliseconds > 0 ? milliseconds : 1, std::memory_order_relaxed);
}
