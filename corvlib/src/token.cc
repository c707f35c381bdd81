// HTToken: interned texts with lock-free lookup.
//
// A fixed array of buckets, each a singly linked chain of records that are
// never freed or changed once published. Readers walk a chain with acquire
// loads; a writer takes the mutex, looks again, and publishes a new record at
// the head of its chain with a release store.
#include "corvlib/token.h"

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "ascii.h"
#include "corvlib/htstring.h"
#include "corvlib/memory.h"

struct HTTokenRec {
  const HTTokenRec* next;
  uint32_t hash;
  size_t length;
  const char* text;
};

namespace {

constexpr size_t kBuckets = 4096;  // a power of two

// FNV-1a over the case-folded bytes, so that texts equal without regard to
// case land in the same chain.
uint32_t foldedHash(const char* text, size_t* length) {
  uint32_t h = 2166136261u;
  const char* p = text;
  for (; *p; ++p) {
    h ^= corv::foldCase(static_cast<unsigned char>(*p));
    h *= 16777619u;
  }
  *length = static_cast<size_t>(p - text);
  return h;
}

class Registry {
 public:
  Registry() {
    // Interned first so that they keep these spellings.
    ssi = intern("text/x-ssi-html");
    html = intern("text/html");
    plain = intern("text/plain");
  }

  HTToken intern(const char* text) {
    size_t length = 0;
    uint32_t hash = foldedHash(text, &length);
    std::atomic<const HTTokenRec*>& head = heads_[hash & (kBuckets - 1)];
    if (HTToken t = search(head.load(std::memory_order_acquire), text, length, hash)) return t;
    std::lock_guard<std::mutex> guard(mutex_);
    const HTTokenRec* first = head.load(std::memory_order_relaxed);
    if (HTToken t = search(first, text, length, hash)) return t;
    // Record and text in one block.
    auto* block = static_cast<char*>(HT_MALLOC(sizeof(HTTokenRec) + length + 1));
    auto* rec = reinterpret_cast<HTTokenRec*>(block);
    char* copy = block + sizeof(HTTokenRec);
    memcpy(copy, text, length + 1);
    rec->next = first;
    rec->hash = hash;
    rec->length = length;
    rec->text = copy;
    head.store(rec, std::memory_order_release);
    return rec;
  }

  HTToken find(const char* text) const {
    size_t length = 0;
    uint32_t hash = foldedHash(text, &length);
    return search(heads_[hash & (kBuckets - 1)].load(std::memory_order_acquire), text, length, hash);
  }

  HTToken ssi, html, plain;

 private:
  static HTToken search(const HTTokenRec* rec, const char* text, size_t length, uint32_t hash) {
    for (; rec; rec = rec->next) {
      if (rec->hash == hash && rec->length == length && strncasecomp(rec->text, text, length) == 0) return rec;
    }
    return nullptr;
  }

  std::atomic<const HTTokenRec*> heads_[kBuckets] = {};
  std::mutex mutex_;
};

Registry& registry() {
  static Registry* r = new (HT_MALLOC(sizeof(Registry))) Registry();  // never freed
  return *r;
}

}  // namespace

HTToken HTToken_for(const char* text) { return text ? registry().intern(text) : nullptr; }

HTToken HTToken_find(const char* text) { return text ? registry().find(text) : nullptr; }

const char* HTToken_text(HTToken token) { return token ? token->text : nullptr; }

HTToken HTToken_ssi(void) { return registry().ssi; }

HTToken HTToken_html(void) { return registry().html; }

HTToken HTToken_plain(void) { return registry().plain; }
