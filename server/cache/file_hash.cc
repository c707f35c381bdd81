// The file and variant hash table.
#include "server/cache/file_hash.h"

#include <string.h>

#include <new>

#include "server/cache/device_format.h"
#include "server/cache/header_cache.h"
#include "server/cache/record_layout.h"
#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"

namespace {

// Maps file ids and variant ids to the place of their header (device, container, index) in a
// chained hash table that serves both kinds. An entry holds only six bytes of id, so a lookup
// reads the header of each candidate through the header cache and compares the full ids there.
// Bucket locks guard the chains, while a separate mutex guards the free list that entries come
// from and return to. Entries are carved from the table's heap and go away with it when the table
// is destroyed.
void fileKey(const unsigned char* fileId, unsigned char key[6]) { memcpy(key, fileId + 4, 6); }

// Mixes four bytes of the file id with two of the variant id, so that the same variant id under
// different files usually gives different keys. Lookup and insert must build the key the same way,
// or entries are never found.
void variantKey(const unsigned char* fileId, const unsigned char* variantId, unsigned char key[6]) {
  memcpy(key, fileId + 4, 4);
  memcpy(key + 4, variantId + 4, 2);
}

// The remainder needs nBuckets above 0, which HTCHash_Create ensures. Variants pass their variant
// id here, so a variant's bucket does not depend on its file.
uint32_t bucketOf(const HTCHashTable* t, const unsigned char* id) { return HTC_LockIndex(id) % t->nBuckets; }

// The kind is checked as well as the id, because file and variant entries share the chains and a
// variant header carries the file id too.
bool isFile(const HTCHeaderBuffer* b, const unsigned char* fileId) {
  return HTCRec_get(b->header, htcrec::Head::kind) == HTC_KIND_FILE &&
         memcmp(HTCRec_at(b->header, htcrec::Object::fileId), fileId, HTC_FILE_ID_SIZE) == 0;
}

bool isVariant(const HTCHeaderBuffer* b, const unsigned char* fileId, const unsigned char* variantId) {
  return HTCRec_get(b->header, htcrec::Head::kind) == HTC_KIND_VARIANT &&
         memcmp(HTCRec_at(b->header, htcrec::Object::fileId), fileId, HTC_FILE_ID_SIZE) == 0 &&
         memcmp(HTCRec_at(b->header, htcrec::Variant::variantId), variantId, HTC_VARIANT_ID_SIZE) == 0;
}

// Walks bucket b for entries of the key and returns the first whose header
// passes `matches`, referenced.
template <typename Match>
void lookup(HTCHashTable* t, uint32_t b, const unsigned char key[6], Match matches, HTCHeaderBuffer** hdrp,
            int* error) {
  // Held during the header reads as well: remove() needs the write lock to unlink an entry, so en
  // and its next pointer stay valid for the whole walk.
  HTC_RWLock_ObtainRead(b, &t->stripes);
  int e = HTC_E_NOT_FOUND;
  for (HTCHashEntry* en = t->buckets[b]; en; en = en->next) {
    // A cheap filter that avoids header reads. Equal keys do not prove equal ids, which is why
    // matches() still decides.
    if (memcmp(en->key, key, 6) != 0) continue;
    HTCHeaderBuffer* h = nullptr;
    int r = HTC_OK;
    HTCHio_Read(t->hio, en->device, en->container, en->index, &h, &r);
    // A failed read ends the search with that error instead of trying later entries, so a caller
    // can tell it from HTC_E_NOT_FOUND.
    if (r != HTC_OK) {
      e = r;
      break;
    }
    // The reference from HTCHio_Read passes to the caller, who must release the header. On every
    // other outcome hdrp is left untouched.
    if (matches(h)) {
      *hdrp = h;
      e = HTC_OK;
      break;
    }
    // The key matched but the header belongs to another object, so its reference is dropped before
    // moving on.
    HTCHio_Release(t->hio, h, 0);
  }
  HTC_RWLock_ReleaseRead(b, &t->stripes);
  *error = e;
}

void insert(HTCHashTable* t, uint32_t b, const unsigned char key[6], uint16_t device, uint16_t container,
            uint16_t index, int* error) {
  // Allocated and filled before the bucket is locked, so readers are held up only for the two
  // pointer writes and never see a half-filled entry.
  HTCHashEntry* en = HTCHash_AllocEntry(t);
  if (!en) {
    *error = HTC_E_NO_MEMORY;
    return;
  }
  memcpy(en->key, key, 6);
  en->device = device;
  en->container = container;
  en->index = index;
  HTC_RWLock_ObtainWrite(b, &t->stripes);
  // Goes to the head of the chain without a search for duplicates: inserting the same place twice
  // makes two entries, and remove() takes out one per call.
  en->next = t->buckets[b];
  t->buckets[b] = en;
  HTC_RWLock_ReleaseWrite(b, &t->stripes);
  *error = HTC_OK;
}

void remove(HTCHashTable* t, uint32_t b, uint16_t device, uint16_t container, uint16_t index) {
  HTC_RWLock_ObtainWrite(b, &t->stripes);
  HTCHashEntry* found = nullptr;
  // p points to the link that leads to the current entry, either the bucket head or the previous
  // entry's next, so unlinking the first entry needs no special case.
  for (HTCHashEntry** p = &t->buckets[b]; *p; p = &(*p)->next) {
    HTCHashEntry* en = *p;
    // The place alone identifies the entry, the key is not compared. The bucket must therefore
    // come from the same id that was used for the insert. If nothing matches, the call does
    // nothing.
    if (en->device == device && en->container == container && en->index == index) {
      *p = en->next;
      found = en;
      break;
    }
  }
  HTC_RWLock_ReleaseWrite(b, &t->stripes);
  // Freed only after unlinking under the write lock, when no reader can still stand on it;
  // HTCHash_FreeEntry reuses its next pointer for the free list.
  if (found) HTCHash_FreeEntry(t, found);
}

}  // namespace

// The number depends on nBuckets, so it holds for this table only.
uint32_t HTCHash_FileBucket(const HTCHashTable* table, const unsigned char* fileId) { return bucketOf(table, fileId); }

uint32_t HTCHash_VariantBucket(const HTCHashTable* table, const unsigned char* variantId) {
  return bucketOf(table, variantId);
}

void HTCHash_Create(HTCHioCache* hio, uint32_t nBuckets, HTCHashTable** table, int* error) {
  HTC_TRACE(HTC_TRACE_HASH, "> HTCHash_Create: hioHandle %p, nBuckets %u\n", static_cast<void*>(hio), nBuckets);
  *table = nullptr;
  // At least one bucket, since bucketOf divides by this number.
  if (nBuckets == 0) nBuckets = 1;
  // Value-initialised, so freeList starts null and the first HTCHash_AllocEntry call fetches a
  // chunk.
  auto* t = new (std::nothrow) HTCHashTable{};
  if (!t) {
    *error = HTC_E_NO_MEMORY;
    return;
  }
  t->hio = hio;
  t->nBuckets = nBuckets;
  if (pthread_mutex_init(&t->freeMutex, nullptr) != 0) {
    delete t;
    *error = HTC_E_NO_MEMORY;
    return;
  }
  int e = HTC_OK;
  HTC_RWLockArray_Init(HTC_HASH_STRIPES, HTC_HASH_LOCK_STATES, &t->stripes, &e);
  // The heap is not set up yet, so HTCHash_Destroy cannot be used here and the steps taken so far
  // are undone by hand.
  if (e != HTC_OK) {
    pthread_mutex_destroy(&t->freeMutex);
    delete t;
    *error = e;
    return;
  }
  HTCHeap_Init(&t->heap, 0);
  t->buckets = static_cast<HTCHashEntry**>(HTCHeap_Allocate(&t->heap, sizeof(HTCHashEntry*), nBuckets));
  if (!t->buckets) {
    // From here on the mutex, the locks and the heap all exist and HTCHash_Destroy can undo them.
    // It clears the pointer it is given, hence the local copy.
    HTCHashTable* doomed = t;
    HTCHash_Destroy(&doomed);
    *error = HTC_E_NO_MEMORY;
    return;
  }
  // Null heads mark empty chains and end every walk.
  memset(t->buckets, 0, sizeof(HTCHashEntry*) * nBuckets);
  *table = t;
  *error = HTC_OK;
  HTC_TRACE(HTC_TRACE_HASH, "< HTCHash_Create: hashHandle %p, error 0\n", static_cast<void*>(t));
}

// No other thread may still be using the table. Entries are not freed one by one: chained or free,
// they lie in the heap, as does the bucket array. A null or already cleared pointer is ignored.
void HTCHash_Destroy(HTCHashTable** table) {
  HTCHashTable* t = table ? *table : nullptr;
  if (!t) return;
  *table = nullptr;
  pthread_mutex_destroy(&t->freeMutex);
  HTC_RWLockArray_Destroy(&t->stripes);
  HTCHeap_Destroy(&t->heap);
  delete t;
}

void HTCHash_Lookup(HTCHashTable* table, const unsigned char* fileId, HTCHeaderBuffer** hdrp, int* error) {
  char hex[41];
  HTC_TRACE(HTC_TRACE_HASH, "> HTCHash_Lookup: hashHandle %p, fileId %s\n", static_cast<void*>(table),
            HTCFs_FileIdToHex(fileId, hex));
  unsigned char key[6];
  fileKey(fileId, key);
  // isFile compares the whole file id, which the six-byte key cannot do.
  lookup(
      table, bucketOf(table, fileId), key, [&](const HTCHeaderBuffer* b) { return isFile(b, fileId); }, hdrp, error);
  HTC_TRACE(HTC_TRACE_HASH, "< HTCHash_Lookup: error %d\n", *error);
}

void HTCHash_LookupVariant(HTCHashTable* table, const unsigned char* fileId, const unsigned char* variantId,
                           HTCHeaderBuffer** hdrp, int* error) {
  unsigned char key[6];
  variantKey(fileId, variantId, key);
  // Bucket from the variant id and key from both ids, exactly as HTCHash_InsertVariant files the
  // entry.
  lookup(
      table, bucketOf(table, variantId), key, [&](const HTCHeaderBuffer* b) { return isVariant(b, fileId, variantId); },
      hdrp, error);
  HTC_TRACE(HTC_TRACE_HASH, "< HTCHash_LookupVariant: error %d\n", *error);
}

void HTCHash_Insert(HTCHashTable* table, const unsigned char* fileId, uint16_t device, uint16_t container,
                    uint16_t index, int* error) {
  HTC_TRACE(HTC_TRACE_HASH, "> HTCHash_Insert: device %u, container %u, index %u\n", device, container, index);
  unsigned char key[6];
  fileKey(fileId, key);
  insert(table, bucketOf(table, fileId), key, device, container, index, error);
}

void HTCHash_InsertVariant(HTCHashTable* table, const unsigned char* fileId, const unsigned char* variantId,
                           uint16_t device, uint16_t container, uint16_t index, int* error) {
  HTC_TRACE(HTC_TRACE_HASH, "> HTCHash_InsertVariant: device %u, container %u, index %u\n", device, container, index);
  unsigned char key[6];
  variantKey(fileId, variantId, key);
  insert(table, bucketOf(table, variantId), key, device, container, index, error);
}

void HTCHash_Remove(HTCHashTable* table, const unsigned char* fileId, uint16_t device, uint16_t container,
                    uint16_t index) {
  HTC_TRACE(HTC_TRACE_HASH, "> HTCHash_Remove: device %u, container %u, index %u\n", device, container, index);
  remove(table, bucketOf(table, fileId), device, container, index);
}

// The file id is not needed: the variant id gives the bucket, and the place identifies the entry.
void HTCHash_RemoveVariant(HTCHashTable* table, const unsigned char*, const unsigned char* variantId, uint16_t device,
                           uint16_t container, uint16_t index) {
  HTC_TRACE(HTC_TRACE_HASH, "> HTCHash_RemoveVariant: device %u, container %u, index %u\n", device, container, index);
  remove(table, bucketOf(table, variantId), device, container, index);
}

HTCHashEntry* HTCHash_AllocEntry(HTCHashTable* table) {
  pthread_mutex_lock(&table->freeMutex);
  if (!table->freeList) {
    size_t size = 0, count = 0;
    // Yields the slot size and the number of slots for one chunk; the loop below steps by that
    // size, not by sizeof.
    HTCHeap_Calculate(sizeof(HTCHashEntry), HTC_HEAP_CHUNK, &size, &count);
    auto* chunk = static_cast<unsigned char*>(HTCHeap_Allocate(&table->heap, size, count));
    if (!chunk) {
      pthread_mutex_unlock(&table->freeMutex);
      return nullptr;
    }
    // Each slot is pushed on the front, so the last slot of a chunk is handed out first.
    for (size_t i = 0; i < count; ++i) {
      auto* en = new (chunk + i * size) HTCHashEntry{};
      en->next = table->freeList;
      table->freeList = en;
    }
  }
  HTCHashEntry* en = table->freeList;
  table->freeList = en->next;
  // Only the link is reset. A reused entry still has its old key and place, which insert()
  // overwrites before chaining it.
  en->next = nullptr;
  pthread_mutex_unlock(&table->freeMutex);
  return en;
}

// The entry must already be out of its bucket chain. Its memory returns to the free list, not to
// the heap, so the table keeps the space for later inserts.
void HTCHash_FreeEntry(HTCHashTable* table, HTCHashEntry* entry) {
  pthread_mutex_lock(&table->freeMutex);
  entry->next = table->freeList;
  table->freeList = entry;
  pthread_mutex_unlock(&table->freeMutex);
}
