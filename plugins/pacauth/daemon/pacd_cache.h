// The daemon's credential and policy caches: entries keyed by user id in
// a hash table of (minimum / 3) chains, whose nodes come from a free-node
// list of as many nodes and, once it is empty, from the heap. An entry
// expires at its insertion time plus the cache's lifetime.
#pragma once
#include <stdint.h>

#include "plugins/pacauth/pac/pac_conf_daemon.h"
#include "plugins/pacauth/pac/pac_list.h"

extern "C" {

enum { kPacDigestSize = 32 };

// One cache entry. A credential entry holds the user's DN and a salted
// digest of the password that bound; a policy entry the DN and the user's
// groups.
struct PacCacheEntry {
  char* key;  // the user id
  char* dn;
  unsigned char digest[kPacDigestSize];
  PacList groups;  // char* group DNs
  uint32_t expiry;
};

struct PacCache {
  uint32_t created;
  uint32_t lastChange;
  int chains;
  int minimum;
  int maximum;
  int entries;
  int lifetime;
  PacList* table;     // chains 1 to `chains`
  PacListNode* pool;  // the free-node list's head and its nodes
};

// A cache for the settings; NULL when memory runs out (message 56).
PacCache* pacd_cache_create(const PacCacheSettings* settings);
// Frees every chain's entries with their texts, and the table.
void pacd_free_cache_table(PacCache* cache);
// The live entry of a user id, or NULL (an expired one is removed).
PacCacheEntry* pacd_cache_find(PacCache* cache, const char* key, uint32_t now);
// Inserts an entry (which the cache then owns). 0 when inserted; 1 when
// an entry of that key exists (it stays and the new one is freed); 2 when
// the cache is full (the new one is freed).
int pacd_cache_insert(PacCache* cache, PacCacheEntry* entry, uint32_t now);
// Removes the entry of a user id, if any.
void pacd_cache_remove(PacCache* cache, const char* key, uint32_t now);
// Removes every entry that has expired by `now`.
void pacd_cache_sweep(PacCache* cache, uint32_t now);

// A new entry for a user id and DN (copied); NULL when memory runs out.
PacCacheEntry* pacd_cache_entry(const char* key, const char* dn);
void pacd_cache_entry_free(void* entry);
// The salted digest of a password that a credential entry keeps: SHA-256
// of a random salt of the process and the password.
void pacd_password_digest(const char* password, unsigned char digest[kPacDigestSize]);
// Whether two digests are equal, in time that does not depend on where they differ.
int pacd_digest_equal(const unsigned char* a, const unsigned char* b);

}  // extern "C"
