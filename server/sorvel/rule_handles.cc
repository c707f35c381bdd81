// The table of numbered rules of the plug-in interface.
#include "server/sorvel/rule_handles.h"

#include <limits.h>
#include <pthread.h>

#include <mutex>
#include <string>

#include "corvlib/hashtable.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/trace.h"
#include "server/pics/filter_state.h"
#include "server/pics/rules.h"

namespace {

// Keeps parsed rating rules in a hash table under small numbers that plug-ins use as handles.
// Parsing puts a rule in, supplying looks it up and passes it to the thread's request, and freeing
// takes it out again. One mutex guards the table and the number counter, while parsing and
// dropping holds happen outside it. The table must be made at start-up before a rule can be
// stored; until then parsing reports 2 and the other operations 1.
constexpr unsigned kBuckets = 1009;
constexpr unsigned long kShortestRule = 13;  // "(PicsRule-1.0" needs as many

// These values reach plug-ins through *rc, so the numbers are part of the interface and must not
// shift.
enum Result { kDone = 0, kNotFound = 1, kMismatch = 2, kMissing = 3 };

std::mutex g_lock;
HTHashTable* g_table = nullptr;  // HTPicsRule* by ruleId
unsigned g_nextId = 1;

int compareIds(const void* a, const void* b) {
  unsigned x = *static_cast<const unsigned*>(a);
  unsigned y = *static_cast<const unsigned*>(b);
  // Compares instead of subtracting, since a difference of unsigned numbers such as 3000000000 - 1
  // does not fit the int result.
  return x < y ? -1 : x > y ? 1 : 0;
}

unsigned hashId(const void* key, unsigned buckets) { return *static_cast<const unsigned*>(key) % buckets; }

// The calling thread's context (made when the thread has none).
LTHD* callingThread() {
  auto* lthd = static_cast<LTHD*>(pthread_getspecific(HTThreadCtx_key()));
  return lthd ? lthd : HTThreadCtx_current();
}

// The table's rule numbered by a handle, held for the caller; NULL when
// there is none (*result then says why).
HTPicsRule* lookup(unsigned long handle, int* result) {
  // The range test precedes the narrowing: where long has 64 bits, handle 4294967297 would
  // otherwise become 1 and find another rule.
  if (handle == 0 || handle > UINT_MAX) {
    *result = kNotFound;
    return nullptr;
  }
  unsigned id = static_cast<unsigned>(handle);
  std::lock_guard<std::mutex> guard(g_lock);
  auto* rule = g_table ? static_cast<HTPicsRule*>(HTHashTable_lookup(g_table, &id)) : nullptr;
  if (!rule) {
    *result = kNotFound;
    return nullptr;
  }
  if (rule->ruleId != id) {
    *result = kMismatch;
    return nullptr;
  }
  // The hold is taken while the lock is still held; otherwise a concurrent HTTPD_free_rule could
  // drop the last one between finding the rule and holding it.
  return HTPicsRule_hold(rule);
}

}  // namespace

void SorvelAPI_init(int firstStart) {
  // Later starts keep the table, so handles given out earlier remain valid.
  if (!firstStart) return;
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_table) return;
  g_table = HTHashTable_create(kBuckets, compareIds, hashId, 0);
  if (!g_table) HTMemory_outOfMemory("SorvelAPI", "SorvelAPI_init", __LINE__, kBuckets);
}

void HTTPD_parse_rule(void*, const char* text, unsigned long* length, unsigned long* handle, long* rc) {
  if (!rc) return;
  if (!text || !length || !handle || *length < kShortestRule) {
    *rc = kMissing;
    return;
  }
  LTHD* lthd = callingThread();
  // The text is bounded by its length and need not end in a NUL; the copy adds one and gives the
  // parser a buffer of its own.
  std::string copy(text, *length);
  const char* errorAt = nullptr;
  HTPicsRule* rule = HTPicsRule_parse(nullptr, copy.data(), &errorAt, lthd);
  if (!rule) {
    *rc = kNotFound;
    return;
  }
  // Stays -1 when there is no table, so that case takes the same failure path as a refused add.
  int added = -1;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_table) {
      // The number must be set before the add, which takes its key from this field.
      rule->ruleId = g_nextId++;
      if (g_nextId == 0) g_nextId = 1;  // 0 is no handle
      added = HTHashTable_add(g_table, &rule->ruleId, rule);
    }
  }
  if (added != 1) {
    HTPicsRule_delete(rule, lthd);
    *rc = kMismatch;
    return;
  }
  HTTRACE(HT_TRACE_PICS, "PICS........ plug-in rule \"%s\" is number %u.\n", HTToken_text(rule->name), rule->ruleId);
  *handle = rule->ruleId;
  *rc = kDone;
}

void HTTPD_supply_rule(void*, unsigned long* handle, long* rc) {
  if (!rc) return;
  if (!handle) {
    *rc = kMissing;
    return;
  }
  int result = kDone;
  HTPicsRule* rule = lookup(*handle, &result);
  if (!rule) {
    *rc = result;
    return;
  }
  LTHD* lthd = callingThread();
  *rc = HTPics_setRuleOfRequest(lthd, rule) == 0 ? kDone : kMismatch;
  // Drops the hold that lookup took, whether or not the request accepted the rule.
  HTPicsRule_delete(rule, lthd);
}

void HTTPD_free_rule(void*, unsigned long* handle, long* rc) {
  if (!rc) return;
  if (!handle) {
    *rc = kMissing;
    return;
  }
  HTPicsRule* rule = nullptr;
  if (*handle != 0 && *handle <= UINT_MAX) {
    unsigned id = static_cast<unsigned>(*handle);
    std::lock_guard<std::mutex> guard(g_lock);
    // Once removed under the lock, the rule can no longer be looked up. A zero, oversized, unknown
    // or already freed handle leaves the pointer null and reports 1.
    if (g_table) rule = static_cast<HTPicsRule*>(HTHashTable_remove(g_table, &id));
  }
  if (!rule) {
    *rc = kNotFound;
    return;
  }
  HTPicsRule_delete(rule, callingThread());
  *rc = kDone;
}

int SorvelAPI_ruleCount(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_table ? HTHashTable_count(g_table) : 0;
}
