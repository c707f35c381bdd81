// The mapping tables: CDN records with a file table each (file name to the
// URLs published under it), and the reverse index from a URL's 20-byte file
// id to the (file, CDN, URL) references that name it. Every bucket has its
// own lock; the order is CDN mutex, CDN bucket, file bucket, URL bucket.
//
// Every URL of an entry and every reference carries the generation of the
// announcement that made it, and a delete notice the generation it arrived
// at: the deleter takes away only what was announced before the notice, so
// a copy announced after another copy of the same URL was deleted (a
// refresh) keeps its publication however late the deleter runs.
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <vector>

#include "corvlib/memory.h"
#include "corvlib/trace.h"
#include "server/cache/uri_ids.h"
#include "server/cdist/cdist_internal.h"
#include "server/cdist/cdist_mapping.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_CDIST;
constexpr unsigned kCdnBuckets = 16;
constexpr unsigned kFileBuckets = 4096;
constexpr unsigned kUrlBuckets = 8192;

struct Bucket {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
};

void lockBucket(Bucket* b) { pthread_mutex_lock(&b->lock); }
void unlockBucket(Bucket* b) { pthread_mutex_unlock(&b->lock); }

// A URL of an entry: the node plug-ins walk, and the generation of the
// announcement that made it.
struct UrlNode {
  UrlListNode node;
  uint64_t generation;
};

UrlNode* urlNodeOf(UrlListNode* u) { return reinterpret_cast<UrlNode*>(u); }

// The entry of one (CDN, file) pair. Its fields change under the file bucket
// that holds its node.
struct FileUrlMappingCursor {
  int urlCount = 0;
  int readers = 0;  // cursors held by plug-ins
  UrlListNode* urls = nullptr;
};

struct FileNode {
  FileNode* next;
  char* name;
  FileUrlMappingCursor entry;
  // Deleted while a plug-in held a cursor: no lookup sees it any more, and
  // the last drop frees it.
  bool doomed;
};

struct FileBucket : Bucket {
  FileNode* head = nullptr;
};

struct CdnRecord {
  char* name;
  FileBucket* files;  // kFileBuckets
  CdnRecord* next;
};

struct CdnBucket : Bucket {
  CdnRecord* head = nullptr;
};

struct MappingRef {
  char* file;
  char* cdn;
  char* url;
  uint64_t generation;
  MappingRef* next;
};

struct UrlRefNode {
  unsigned char digest[20];
  int count;
  MappingRef* refs;
  UrlRefNode* next;
};

struct UrlBucket : Bucket {
  UrlRefNode* head = nullptr;
};

struct DeleteJob {
  char* file;
  char* cdn;
  unsigned char digest[20];
  uint64_t generation;  // what was announced up to the notice goes
  DeleteJob* next;
};

pthread_mutex_t g_cdnMutex = PTHREAD_MUTEX_INITIALIZER;
CdnBucket g_cdns[kCdnBuckets];
UrlBucket g_urls[kUrlBuckets];

pthread_mutex_t g_queueLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_queueCond = PTHREAD_COND_INITIALIZER;
DeleteJob* g_queue = nullptr;
int g_queueCount = 0;
int g_queueBusy = 0;  // jobs taken and not yet done
pthread_once_t g_deleterOnce = PTHREAD_ONCE_INIT;
bool g_deleterHeld = false;  // tests hold the deleter to order it against inserts

// Announcements and delete notices draw from one counter. An insert draws
// under its file bucket, a notice under its URL bucket, so every reference a
// notice finds has a smaller generation than the notice.
std::atomic<uint64_t> g_generation{0};

uint64_t nextGeneration() { return g_generation.fetch_add(1, std::memory_order_relaxed) + 1; }

void* checked(void* p, size_t size, int line) {
  if (!p) HTMemory_outOfMemory(__FILE__, "cdist", line, size);
  return p;
}

char* copyText(const char* s) {
  size_t n = strlen(s) + 1;
  return static_cast<char*>(memcpy(checked(malloc(n), n, __LINE__), s, n));
}

template <class T>
T* newNode() {
  return static_cast<T*>(checked(calloc(1, sizeof(T)), sizeof(T), __LINE__));
}

// The URL's digest is the cache store's id of its file (the normalised URL
// and its NUL), so that the store's delete notices name it.
void digestOf(const char* url, unsigned char digest[20]) {
  int size = static_cast<int>(strlen(url)) + 1;
  std::vector<char> name(static_cast<size_t>(size));
  int n = HTCFsOps_UriCopy(name.data(), url, size);
  if (n > 0) {
    HTCFsOps_HashRequestUri(name.data(), n, digest);
  } else {
    HTCFsOps_HashRequestUri(url, size, digest);
  }
}

UrlBucket* urlBucketOf(const unsigned char* digest) { return &g_urls[htcdist_hash(digest, 20) & (kUrlBuckets - 1)]; }

FileBucket* fileBucketOf(CdnRecord* c, const char* file) { return &c->files[htcdist_strHash(file) % kFileBuckets]; }

// CDN records are never removed, so a found record stays valid after its
// bucket is released.
CdnRecord* findCdn(const char* name) {
  CdnBucket* b = &g_cdns[htcdist_strHash(name) & (kCdnBuckets - 1)];
  lockBucket(b);
  CdnRecord* c = b->head;
  while (c && strcmp(c->name, name) != 0) c = c->next;
  unlockBucket(b);
  return c;
}

// Finds or creates the CDN under the CDN mutex.
CdnRecord* findOrInsertCdn(const char* name) {
  pthread_mutex_lock(&g_cdnMutex);
  CdnRecord* c = findCdn(name);
  if (!c) {
    CdnBucket* b = &g_cdns[htcdist_strHash(name) & (kCdnBuckets - 1)];
    c = newNode<CdnRecord>();
    c->name = copyText(name);
    c->files = new (std::nothrow) FileBucket[kFileBuckets];
    checked(c->files, sizeof(FileBucket) * kFileBuckets, __LINE__);
    lockBucket(b);
    c->next = b->head;
    b->head = c;
    unlockBucket(b);
  }
  pthread_mutex_unlock(&g_cdnMutex);
  return c;
}

// The live node of the file in its (held) bucket.
FileNode* findFile(FileBucket* b, const char* file) {
  for (FileNode* f = b->head; f; f = f->next) {
    if (!f->doomed && strcmp(f->name, file) == 0) return f;
  }
  return nullptr;
}

void freeUrlList(UrlListNode* u) {
  while (u) {
    UrlListNode* next = u->next;
    free(u->digest);
    free(u->url);
    free(u);
    u = next;
  }
}

void unlinkAndFree(FileBucket* b, FileNode* f) {
  for (FileNode** p = &b->head; *p; p = &(*p)->next) {
    if (*p == f) {
      *p = f->next;
      break;
    }
  }
  freeUrlList(f->entry.urls);
  free(f->name);
  free(f);
}

// Cursors are known only by the pair's name, so a drop cannot tell which of
// the pair's entries (a doomed one and the live one after it) its cursor
// walks: an entry under any cursor of the name is never freed, and doomed
// entries go once no cursor of the name is held.
int readersOfName(FileBucket* b, const char* file) {
  int n = 0;
  for (FileNode* f = b->head; f; f = f->next) {
    if (strcmp(f->name, file) == 0) n += f->entry.readers;
  }
  return n;
}

void freeDoomed(FileBucket* b, const char* file) {
  for (FileNode** p = &b->head; *p;) {
    FileNode* f = *p;
    if (f->doomed && strcmp(f->name, file) == 0) {
      *p = f->next;
      freeUrlList(f->entry.urls);
      free(f->name);
      free(f);
    } else {
      p = &f->next;
    }
  }
}

void freeRef(MappingRef* r) {
  free(r->file);
  free(r->cdn);
  free(r->url);
  free(r);
}

// Adds the reference (file, CDN, URL) of the digest, or gives the one there
// the announcement's generation.
void addReference(const unsigned char* digest, const char* cdn, const char* file, const char* url,
                  uint64_t generation) {
  UrlBucket* b = urlBucketOf(digest);
  lockBucket(b);
  UrlRefNode* n = b->head;
  while (n && memcmp(n->digest, digest, 20) != 0) n = n->next;
  if (!n) {
    n = newNode<UrlRefNode>();
    memcpy(n->digest, digest, 20);
    n->next = b->head;
    b->head = n;
  }
  MappingRef* known = n->refs;
  while (known && !(strcmp(known->file, file) == 0 && strcmp(known->cdn, cdn) == 0 && strcmp(known->url, url) == 0)) {
    known = known->next;
  }
  if (known) {
    known->generation = generation;
  } else {
    MappingRef* r = newNode<MappingRef>();
    r->file = copyText(file);
    r->cdn = copyText(cdn);
    r->url = copyText(url);
    r->generation = generation;
    r->next = n->refs;
    n->refs = r;
    ++n->count;
  }
  unlockBucket(b);
}

// Removes the digest's references that name (file, CDN) and were announced
// up to the generation, and the digest's node when none remains.
void dropReferences(const unsigned char* digest, const char* cdn, const char* file, uint64_t generation) {
  UrlBucket* b = urlBucketOf(digest);
  lockBucket(b);
  for (UrlRefNode** pn = &b->head; *pn; pn = &(*pn)->next) {
    UrlRefNode* n = *pn;
    if (memcmp(n->digest, digest, 20) != 0) continue;
    for (MappingRef** pr = &n->refs; *pr;) {
      MappingRef* r = *pr;
      if (r->generation <= generation && strcmp(r->file, file) == 0 && strcmp(r->cdn, cdn) == 0) {
        *pr = r->next;
        freeRef(r);
        --n->count;
      } else {
        pr = &r->next;
      }
    }
    if (!n->refs) {
      *pn = n->next;
      free(n);
    }
    break;
  }
  unlockBucket(b);
}

// A fresh entry for the pair holding copies of the URLs announced after the
// generation: what a doomed entry under a plug-in's cursor hands on.
void carryNewer(FileBucket* b, const FileNode* from, uint64_t generation) {
  FileNode* f = nullptr;
  UrlListNode** tail = nullptr;
  for (UrlListNode* u = from->entry.urls; u; u = u->next) {
    if (urlNodeOf(u)->generation <= generation) continue;
    if (!f) {
      f = newNode<FileNode>();
      f->name = copyText(from->name);
      f->next = b->head;
      b->head = f;
      tail = &f->entry.urls;
    }
    UrlNode* c = newNode<UrlNode>();
    c->node.digest = static_cast<unsigned char*>(memcpy(checked(malloc(20), 20, __LINE__), u->digest, 20));
    c->node.url = copyText(u->url);
    c->generation = urlNodeOf(u)->generation;
    *tail = &c->node;
    tail = &c->node.next;
    ++f->entry.urlCount;
  }
}

void internalDeleteFileUrlMapping(const char* cdn, const char* file, uint64_t generation) {
  if (!cdn || !file) return;
  HTTRACE(kTrace, "Calling internalDeleteFileUrlMapping with cdn %s, file %s.\n", cdn, file);
  pthread_mutex_lock(&g_cdnMutex);
  CdnRecord* c = findCdn(cdn);
  pthread_mutex_unlock(&g_cdnMutex);
  if (!c) return;
  FileBucket* b = fileBucketOf(c, file);
  lockBucket(b);
  FileNode* f = findFile(b, file);
  if (f) {
    // The (CDN, file) publication ends, whichever of its URLs was deleted,
    // and with it every reverse reference that names the pair; URLs
    // announced after the notice are a new publication and stay.
    for (UrlListNode* u = f->entry.urls; u; u = u->next) {
      if (urlNodeOf(u)->generation <= generation) dropReferences(u->digest, cdn, file, generation);
    }
    if (readersOfName(b, file) > 0) {
      // A plug-in may walk the list: it stays whole until the last drop.
      f->doomed = true;
      carryNewer(b, f, generation);
    } else {
      for (UrlListNode** pu = &f->entry.urls; *pu;) {
        UrlListNode* u = *pu;
        if (urlNodeOf(u)->generation <= generation) {
          *pu = u->next;
          u->next = nullptr;
          freeUrlList(u);
          --f->entry.urlCount;
        } else {
          pu = &u->next;
        }
      }
      if (!f->entry.urls) unlinkAndFree(b, f);
    }
  }
  unlockBucket(b);
}

void* deleterMain(void*) {
  for (;;) {
    pthread_mutex_lock(&g_queueLock);
    while (g_queueCount == 0 || g_deleterHeld) pthread_cond_wait(&g_queueCond, &g_queueLock);
    DeleteJob* job = g_queue;
    g_queue = job->next;
    --g_queueCount;
    ++g_queueBusy;
    pthread_mutex_unlock(&g_queueLock);
    internalDeleteFileUrlMapping(job->cdn, job->file, job->generation);
    free(job->cdn);
    free(job->file);
    free(job);
    pthread_mutex_lock(&g_queueLock);
    --g_queueBusy;
    pthread_cond_broadcast(&g_queueCond);
    pthread_mutex_unlock(&g_queueLock);
  }
  return nullptr;
}

void startDeleter() {
  pthread_once(&g_deleterOnce, [] {
    pthread_t t;
    if (pthread_create(&t, nullptr, deleterMain, nullptr) == 0) pthread_detach(t);
  });
}

void queueDelete(const char* cdn, const char* file, const unsigned char* digest, uint64_t generation) {
  startDeleter();
  DeleteJob* job = newNode<DeleteJob>();
  job->cdn = copyText(cdn);
  job->file = copyText(file);
  memcpy(job->digest, digest, 20);
  job->generation = generation;
  pthread_mutex_lock(&g_queueLock);
  job->next = g_queue;
  g_queue = job;
  ++g_queueCount;
  pthread_cond_broadcast(&g_queueCond);
  pthread_mutex_unlock(&g_queueLock);
}

}  // namespace

unsigned htcdist_hash(const void* bytes, size_t n) {
  const signed char* p = static_cast<const signed char*>(bytes);
  uint32_t h = 1000003u;
  for (size_t i = 0; i < n; ++i) h = h * 5u + static_cast<uint32_t>(static_cast<int32_t>(p[i]));
  return h;
}

unsigned htcdist_strHash(const char* s) { return htcdist_hash(s, strlen(s)); }

int htcdist_compareBytes(const void* a, const void* b, size_t n) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return static_cast<int>(x[i]) - static_cast<int>(y[i]);
  }
  return 0;
}

void htcdist_insertMapping(const char* cdn, const char* file, const unsigned char* digest, const char* url) {
  CdnRecord* c = findOrInsertCdn(cdn);
  FileBucket* b = fileBucketOf(c, file);
  lockBucket(b);
  const uint64_t generation = nextGeneration();
  FileNode* f = findFile(b, file);
  if (!f) {
    f = newNode<FileNode>();
    f->name = copyText(file);
    f->next = b->head;
    b->head = f;
  }
  UrlListNode** at = &f->entry.urls;
  while (*at && htcdist_compareBytes((*at)->digest, digest, 20) < 0) at = &(*at)->next;
  if (*at && htcdist_compareBytes((*at)->digest, digest, 20) == 0) {
    // Announced again: a delete notice that came before this belongs to
    // an earlier copy and leaves the mapping.
    urlNodeOf(*at)->generation = generation;
    addReference(digest, cdn, file, (*at)->url, generation);
    unlockBucket(b);
    return;
  }
  UrlNode* n = newNode<UrlNode>();
  UrlListNode* u = &n->node;
  u->digest = static_cast<unsigned char*>(checked(malloc(20), 20, __LINE__));
  memcpy(u->digest, digest, 20);
  u->url = copyText(url);
  n->generation = generation;
  u->next = *at;
  *at = u;
  ++f->entry.urlCount;
  addReference(digest, cdn, file, url, generation);
  unlockBucket(b);
}

void insertFileUrlMapping(const char* cdn, const char* file, const char* url) {
  if (!cdn || !file || !url) {
    HTTRACE(kTrace, "insertFileUrlMapping: cdn/key/url is NULL\n");
    return;
  }
  if (!htcdist_enabled()) return;
  HTTRACE(kTrace, "Calling insertFileUrlMapping with cdn %s, key %s, url %s.\n", cdn, file, url);
  unsigned char digest[20];
  digestOf(url, digest);
  htcdist_insertMapping(cdn, file, digest, url);
}

UrlListNode* getFileUrlMapping(const char* cdn, const char* file) {
  HTTRACE(kTrace, "getFileUrlMapping with cdn %s key %s.\n", cdn ? cdn : "", file ? file : "");
  if (!cdn || !file) {
    HTTRACE(kTrace, "internal_getFileUrlMappingCursor: cdn/key is NULL.\n");
    return nullptr;
  }
  CdnRecord* c = findCdn(cdn);
  if (!c) return nullptr;
  FileBucket* b = fileBucketOf(c, file);
  lockBucket(b);
  FileNode* f = findFile(b, file);
  UrlListNode* list = nullptr;
  if (f) {
    ++f->entry.readers;
    list = f->entry.urls;
  }
  unlockBucket(b);
  return list;
}

void dropFileUrlMappingCursor(const char* cdn, const char* file) {
  if (!cdn || !file) {
    HTTRACE(kTrace, "dropFileUrlMappingCursor with null cdn/key.\n");
    return;
  }
  HTTRACE(kTrace, "Calling dropFileUrlMappingCursor: cdn %s, key %s.\n", cdn, file);
  CdnRecord* c = findCdn(cdn);
  if (!c) return;
  FileBucket* b = fileBucketOf(c, file);
  lockBucket(b);
  // A cursor on an entry deleted meanwhile is counted back first; the
  // doomed entries go with the name's last cursor.
  FileNode* held = nullptr;
  for (FileNode* f = b->head; f; f = f->next) {
    if (f->entry.readers > 0 && strcmp(f->name, file) == 0 && (!held || f->doomed)) held = f;
  }
  if (held) --held->entry.readers;
  if (readersOfName(b, file) == 0) freeDoomed(b, file);
  unlockBucket(b);
}

int isInMapping(const char* url) {
  if (!url) return 0;
  HTTRACE(kTrace, "Calling isInMapping with url %s.\n", url);
  unsigned char digest[20];
  digestOf(url, digest);
  UrlBucket* b = urlBucketOf(digest);
  lockBucket(b);
  UrlRefNode* n = b->head;
  while (n && memcmp(n->digest, digest, 20) != 0) n = n->next;
  int found = n && n->refs ? 1 : 0;
  unlockBucket(b);
  return found;
}

void deleteFileUrlMapping(const unsigned char* digest) {
  HTTRACE(kTrace, "Calling deleteFileUrlMapping.\n");
  if (!digest) return;
  UrlBucket* b = urlBucketOf(digest);
  lockBucket(b);
  for (UrlRefNode** pn = &b->head; *pn; pn = &(*pn)->next) {
    UrlRefNode* n = *pn;
    if (memcmp(n->digest, digest, 20) != 0) continue;
    *pn = n->next;
    const uint64_t generation = nextGeneration();
    for (MappingRef* r = n->refs; r;) {
      MappingRef* next = r->next;
      queueDelete(r->cdn, r->file, digest, generation);
      freeRef(r);
      r = next;
    }
    free(n);
    break;
  }
  unlockBucket(b);
}

void htcdist_fileDeleted(const unsigned char* fileId) { deleteFileUrlMapping(fileId); }

void htcdist_waitDeletions(void) {
  pthread_mutex_lock(&g_queueLock);
  while (g_queueCount > 0 || g_queueBusy > 0) pthread_cond_wait(&g_queueCond, &g_queueLock);
  pthread_mutex_unlock(&g_queueLock);
}

void htcdist_startDeleter(void) { startDeleter(); }

void htcdist_holdDeleter(int hold) {
  pthread_mutex_lock(&g_queueLock);
  g_deleterHeld = hold != 0;
  pthread_cond_broadcast(&g_queueCond);
  pthread_mutex_unlock(&g_queueLock);
}

void htcdist_snapshot(std::vector<CdistRecord>* out) {
  for (UrlBucket& b : g_urls) {
    lockBucket(&b);
    for (UrlRefNode* n = b.head; n; n = n->next) {
      for (MappingRef* r = n->refs; r; r = r->next) {
        CdistRecord rec;
        memcpy(rec.digest, n->digest, 20);
        rec.file = r->file;
        rec.cdn = r->cdn;
        rec.url = r->url;
        out->push_back(std::move(rec));
      }
    }
    unlockBucket(&b);
  }
}
