// The URI translation table: cache identities of URLs whose responses vary
// (by the headers a Vary header names, or by a cookie).
//
// The cache store keys a file by the SHA-1 of its URI. For a URL known to
// vary, the table turns the URI into a longer cache URI before the store
// hashes it, so that each variant is a file of its own: the transformers
// registered here (at most 16, in slot order) each append their part. The
// table exists only once a transformer is registered (SupportVaryHeader,
// RegisterCacheIdTransformer Cookie); before that every operation passes
// its input through unchanged.
//
// Users: the caching stream registers the cache name of a response it
// stores (registerUri) and, once the file is complete, its instance
// (registerInstance); the cache store calls the translation pair on every
// URI it hashes for a request; plug-ins and the cache array revalidate or
// remove every instance of a URL.
//
// Locks: the reader-writer lock of an entry's hash, then the LRU mutex,
// then the count mutex; the LRU mutex is never held while a reader-writer
// lock is taken. Removing an entry deletes the cached file of each instance
// through the store after the table's locks are released; the store's call
// back into the translation is then answered from HTCacheUriOverride.
#pragma once
#include <stdint.h>
#include <time.h>

#include "server/utils/engine_export.h"

struct LTHD;
struct HTUriTransEntry;

#define HT_URITRANS_SLOTS 16
#define HT_URITRANS_BUCKETS 16384
#define HT_URITRANS_LOCK_STRIPES 2048
#define HT_URITRANS_DEFAULT_LIMIT 50000

// The markers that begin the parts the two built-in transformers append.
#define HT_VARY_MARKER "@YrAvYxOrP"
#define HT_COOKIE_MARKER "@EiKoOcYxOrP"
// The value of a Vary header or cookie the request does not carry.
#define HT_URITRANS_NULL_VALUE "NuLlVaLuE"

// One registered transformer. Missing callbacks are skipped.
struct HTUriTransformer {
  int index;       // slot in the table, -1 until registered
  char name[64];   // "VARY TRANS" or "COOKIE TRANS"
  char* argument;  // owned by the transformer (the cookie name)
  // Non-zero when the entry's stored data matches this request.
  int (*matchInstance)(const char* uri, HTUriTransEntry* entry, HTUriTransformer* t, LTHD* lthd);
  // Stores this request's data in the entry's slot of this transformer.
  int (*setInstanceData)(const char* uri, HTUriTransEntry* entry, HTUriTransformer* t, LTHD* lthd);
  // Frees that slot's data.
  int (*freeInstanceData)(HTUriTransEntry* entry, HTUriTransformer* t, LTHD* lthd);
  // Extends a URI into the cache URI (entry may be absent).
  char* (*uri2CacheUri)(char* uri, HTUriTransEntry* entry, HTUriTransformer* t, LTHD* lthd);
  // Cuts a cache URI back to the URI.
  char* (*cacheUri2Uri)(char* cacheUri, HTUriTransEntry* entry, HTUriTransformer* t, LTHD* lthd);
};

// One stored variant of an entry: its cache URI (heap).
struct HTUriTransInstance {
  char* cacheUri;
  HTUriTransInstance* next;  // older
};

// One registered URI; the URI text (normalised) is allocated behind it.
struct HTUriTransEntry {
  uint32_t hash;
  char* uri;
  void* slots[HT_URITRANS_SLOTS];  // instance data, one slot per transformer
  time_t lastUse;
  HTUriTransInstance* instances;  // newest first
  HTUriTransEntry* lruPrev;
  HTUriTransEntry* lruNext;
  HTUriTransEntry* bucketNext;
  HTUriTransEntry* bucketPrev;
};

// Once per process (later calls do nothing): the table with an entry limit
// that the monitor thread keeps.
void HTUriTransTable_Init(int maxEntries);
HT_EXPORT int HTUriTransTable_isInitialized(void);
// The slot index, or -1 when t is absent or the 16 slots are taken.
int HTUriTransTable_registerTransformer(HTUriTransformer* t);
// Registers the URI with this request's instance data and returns its cache
// URI (the argument itself when nothing transforms it); sets HTCacheUriHash
// and HTCacheUri. NULL for a missing URI or when memory runs out.
char* HTUriTransTable_registerUri(char* uri, LTHD* lthd);
// Records HTCacheUri as an instance of the URI's entry: HTCacheUri, or NULL
// when the request has none.
char* HTUriTransTable_registerInstance(const char* uri, LTHD* lthd);
// The translation pair handed to the cache store ("INTERNAL: URI TRANS").
// Results are request-pool texts of the thread, or the argument itself.
char* HTUriTransTable_Uri2CacheUri(char* uri, LTHD* lthd);
char* HTUriTransTable_CacheUri2Uri(char* cacheUri, int arg);
// Removes the entry and deletes every cached instance of it: 0.
HT_EXPORT int HTUriTransTable_unregisterEntry(const char* uri, LTHD* lthd);
// Forces revalidation of every instance of the URI, or of the URI's own
// file when it has no entry; lthd NULL takes the calling thread's: 0.
HT_EXPORT int HTUriTransTable_revalidateUri(const char* uri, LTHD* lthd);
// Deletes an unlinked entry, its instances' files and its slots' data.
void HTUriTransTable_destroyEntry(HTUriTransEntry* e, LTHD* lthd);
// The table's hash of a URI, taken over its normalised form (the text
// itself is not changed).
uint32_t HTUriTransTableuriHashFn(const char* uri);

// Entries and instances in the table (status and tests).
long HTUriTransTable_entryCount(void);
long HTUriTransTable_instanceCount(void);
// The monitor's pause between passes, in milliseconds (2000; tests shorten
// it).
void HTUriTransTable_setMonitorPeriod(int milliseconds);

// The built-in transformers.
void HTVary_registerTransformer(void);
int HTVary_isEnabled(void);
// The URI followed by the Vary part for the request's values of the
// headers that `vary` names (a Vary value or a whole Vary line).
char* HTVary_generateVariantURI(const char* uri, const char* vary, LTHD* lthd);
// A COOKIE TRANS for the cookie: its slot index, or -1. A cookie name that
// has a transformer already gets that one's index: nothing is added.
int HTCookieTrans_register(const char* cookieName);

// A copy of a cache URI fit for a trace line (request pool): cookie values
// and the values of credential headers a Vary part carries are hidden.
const char* HTUriTrans_traceText(const char* cacheUri, LTHD* lthd);
