// The daemon's credential and policy caches.
#include "plugins/pacauth/daemon/pacd_cache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "plugins/pacauth/pac/pac_msg.h"
#include "plugins/pacauth/pac/pac_strings.h"
#include "plugins/pacauth/pac/pac_sys.h"

namespace {

// Keeps entries in hash chains, each starting at a head node in the table that holds no entry
// itself. An entry belongs to the cache once inserted, and its node returns to the pool or the
// heap when it goes. Expired entries leave in two ways: a lookup drops those of its own key, and a
// sweep drops the rest. Nothing here locks, so callers must serialize their calls. Password
// digests share one salt per process, so they compare equal only within one run.
constexpr size_t kSaltSize = 16;

// Frees a node that held an entry: back to the free list, or to the heap.
void releaseNode(PacCache* c, PacListNode* node) {
  pacd_cache_entry_free(node->data);
  node->data = nullptr;
  node->next = nullptr;
  // Pool nodes are parts of one allocation and must not be freed singly; they are pushed back for
  // reuse.
  if (node->origin == kPacNodeFromHeap) {
    free(node);
  } else {
    pac_list_push(c->pool, node);
  }
}

// Removes from one chain the entries `doomed` picks; true when any went.
template <typename F>
bool removeWhere(PacCache* c, PacList* chain, F doomed, uint32_t now) {
  bool removed = false;
  // Starting at the head lets the first entry be unlinked like the others. After a removal prev
  // stays put, since its next is already the following node.
  for (PacListNode* prev = chain; prev->next;) {
    PacListNode* node = prev->next;
    if (!doomed(static_cast<PacCacheEntry*>(node->data))) {
      prev = node;
      continue;
    }
    prev->next = node->next;
    releaseNode(c, node);
    --c->entries;
    removed = true;
  }
  if (removed) c->lastChange = now;
  return removed;
}

PacList* chainOf(PacCache* c, const char* key) {
  // The hash is used as the index unchanged, so it has to lie in 1 to chains, the slots that the
  // sweep and the final free visit.
  return &c->table[pac_hash_string(key, static_cast<unsigned>(c->chains))];
}

}  // namespace

extern "C" {

PacCache* pacd_cache_create(const PacCacheSettings* s) {
  auto* c = static_cast<PacCache*>(calloc(1, sizeof(PacCache)));
  // A minimum of 100 gives 33 chains; a minimum below 3 still gives one.
  int chains = s->minimum / 3 > 0 ? s->minimum / 3 : 1;
  // One slot more than the chains, because slot 0 is unused. The zeroed heads are empty chains.
  if (c) c->table = static_cast<PacList*>(calloc(static_cast<size_t>(chains) + 1, sizeof(PacList)));
  if (!c || !c->table || pac_node_array(chains, sizeof(PacListNode), 1, &c->pool) != 0) {
    if (c) free(c->table);
    free(c);
    pac_msg(1, 56);
    return nullptr;
  }
  c->created = c->lastChange = pac_time();
  c->chains = chains;
  c->minimum = s->minimum;
  c->maximum = s->maximum;
  c->lifetime = s->lifetime;
  return c;
}

void pacd_free_cache_table(PacCache* c) {
  if (!c) return;
  for (int i = 1; i <= c->chains; ++i) {
    while (PacListNode* node = pac_list_take_first(&c->table[i])) releaseNode(c, node);
  }
  // Comes after the chains are emptied, because releasing their entries still pushes nodes onto
  // the pool.
  free(c->table);
  free(c->pool);
  free(c);
}

PacCacheEntry* pacd_cache_find(PacCache* c, const char* key, uint32_t now) {
  if (!c || !key) return nullptr;
  PacList* chain = chainOf(c, key);
  // Dropping the expired entry first means that whatever the loop finds is live. An entry expires
  // at the very second of its expiry: inserted at 1000 with lifetime 300, it is found at 1299 but
  // not at 1300.
  removeWhere(
      c, chain, [&](const PacCacheEntry* e) { return strcmp(e->key, key) == 0 && e->expiry <= now; }, now);
  for (PacListNode* node = chain->next; node; node = node->next) {
    auto* e = static_cast<PacCacheEntry*>(node->data);
    if (strcmp(e->key, key) == 0) return e;
  }
  return nullptr;
}

int pacd_cache_insert(PacCache* c, PacCacheEntry* entry, uint32_t now) {
  // The cache must not be NULL here. The lookup also clears an expired entry of this key, which
  // then neither blocks the new one nor counts against the maximum. On 1 or 2 the entry is gone
  // and the caller must not touch it.
  if (pacd_cache_find(c, entry->key, now)) {
    pacd_cache_entry_free(entry);
    return 1;
  }
  // Expired entries of other keys count until a sweep removes them.
  if (c->entries >= c->maximum) {
    pacd_cache_entry_free(entry);
    return 2;
  }
  PacListNode* node = pac_list_new_node(c->pool, entry);
  if (!node) {
    pacd_cache_entry_free(entry);
    return 2;
  }
  PacListNode* at = chainOf(c, entry->key);
  while (at->next) at = at->next;
  at->next = node;
  node->next = nullptr;
  entry->expiry = now + static_cast<uint32_t>(c->lifetime);
  ++c->entries;
  c->lastChange = now;
  return 0;
}

void pacd_cache_remove(PacCache* c, const char* key, uint32_t now) {
  if (!c || !key) return;
  // The key must not point into a cached entry: it is still compared after a matching entry has
  // been freed.
  removeWhere(
      c, chainOf(c, key), [&](const PacCacheEntry* e) { return strcmp(e->key, key) == 0; }, now);
}

void pacd_cache_sweep(PacCache* c, uint32_t now) {
  if (!c) return;
  for (int i = 1; i <= c->chains; ++i) {
    removeWhere(
        c, &c->table[i], [&](const PacCacheEntry* e) { return e->expiry <= now; }, now);
  }
}

PacCacheEntry* pacd_cache_entry(const char* key, const char* dn) {
  // Zeroed memory lets a half-built entry go through pacd_cache_entry_free when a copy fails.
  auto* e = static_cast<PacCacheEntry*>(calloc(1, sizeof(PacCacheEntry)));
  if (!e) return nullptr;
  e->key = strdup(key ? key : "");
  e->dn = strdup(dn ? dn : "");
  if (!e->key || !e->dn) {
    pacd_cache_entry_free(e);
    return nullptr;
  }
  return e;
}

void pacd_cache_entry_free(void* data) {
  auto* e = static_cast<PacCacheEntry*>(data);
  if (!e) return;
  free(e->key);
  free(e->dn);
  pac_list_release_all(nullptr, &e->groups, free);
  // A plain memset just before free could be optimized away.
  OPENSSL_cleanse(e->digest, sizeof e->digest);
  free(e);
}

void pacd_password_digest(const char* password, unsigned char digest[kPacDigestSize]) {
  static unsigned char salt[kSaltSize];
  static std::once_flag once;
  // The salt is drawn once, because a new one would make every digest already cached stop
  // matching.
  std::call_once(once, [] {
    if (RAND_bytes(salt, sizeof salt) != 1) {
      fprintf(stderr, "pacd: no random bytes for the credential cache\n");
      // The function has no way to report failure, and going on would leave the salt all zeros.
      abort();
    }
  });
  unsigned length = 0;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c || EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1 || EVP_DigestUpdate(c, salt, sizeof salt) != 1 ||
      EVP_DigestUpdate(c, password, strlen(password)) != 1 || EVP_DigestFinal_ex(c, digest, &length) != 1 ||
      length != kPacDigestSize) {
    fprintf(stderr, "pacd: SHA-256 is not available\n");
    abort();
  }
  EVP_MD_CTX_free(c);
}

int pacd_digest_equal(const unsigned char* a, const unsigned char* b) {
  // CRYPTO_memcmp gives 0 for equal bytes; both buffers must hold kPacDigestSize bytes.
  return CRYPTO_memcmp(a, b, kPacDigestSize) == 0;
}

}  // extern "C"
