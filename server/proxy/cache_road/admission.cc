// Cacheability of URLs, the admission table and the size check.
#include "server/proxy/cache_road/admission.h"

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

#include "corvlib/htstring.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/rule_db.h"
#include "server/config/static_config.h"
#include "server/proxy/cache_road/cache_stream.h"

namespace {

// Decides in two stages whether a response may enter the cache. The URL tests check the request's
// state and the configuration's templates before anything is fetched; the size check later judges
// the response by its length and by the verdict of the admission table. That table remembers URL
// hashes, so that a small object gets in on its second request. HTAdmit_ORUInit must have built
// the table for this to work; without it the precheck admits everything. Slots are guarded by
// stripe locks, while the counters are atomic and need none.
constexpr HTTraceComponent kTraceCache = HT_TRACE_CGI;
constexpr HTTraceComponent kTraceOru = HT_TRACE_ADMIT;
// The most hashes the table holds; larger settings fall back to the defaults.
constexpr uint64_t kEntriesMax = 16u * 1024 * 1024;

// The lock covers the two tallies here as well as the slots and nextVictim of each cell assigned
// to this stripe. The number is fixed at initialisation.
struct Stripe {
  std::mutex lock;
  unsigned number = 0;
  unsigned lookups = 0;
  unsigned hits = 0;
};

// A run of cellSize slots starting at index base. nextVictim counts within the cell, from 0 to
// cellSize - 1.
struct Cell {
  unsigned nextVictim = 0;
  unsigned base = 0;
  Stripe* stripe = nullptr;
};

// The order is the order of the array filled by HTAdmit_counters, whose callers provide eight
// places; a further counter would write past them.
enum Counter { kPasses, kRefusals, kNoops, kLarge, kInsertions, kKnockouts, kProbes, kLookups, kCounters };

// The dimensions and record pointers do not change once the table is published. In slots, 0 means
// empty.
struct Table {
  unsigned cellSize = 100;
  unsigned stripes = 29;
  unsigned cellsPerStripe = 47;
  unsigned cells = 0;
  uint64_t entries = 0;
  uint32_t* slots = nullptr;
  Stripe* stripeRecords = nullptr;
  Cell* cellRecords = nullptr;
  std::atomic<long> counters[kCounters];
};

// Serialises building and dropping only; the checks read g_table without it.
std::mutex g_initLock;
std::atomic<Table*> g_table{nullptr};

// Gives the value after the addition, which lets a caller act on exactly one thread's
// every-thousandth event.
long bump(Table* t, Counter c, long by = 1) { return t->counters[c].fetch_add(by, std::memory_order_relaxed) + by; }
long count(Table* t, Counter c) { return t->counters[c].load(std::memory_order_relaxed); }

const HTConfigData* configOf(LTHD* l) { return l ? HTConfig_current(l) : nullptr; }

// A null text matches nothing. The cast only serves the list walker, which moves its own cursor.
bool anyTemplate(const HTList* list, const char* text, LTHD* l) {
  if (!text) return false;
  HTList* cur = const_cast<HTList*>(list);
  while (void* t = HTList_nextObject(&cur)) {
    if (HTTemplate_matchUrl(static_cast<HTTemplate*>(t), nullptr, text, l)) return true;
  }
  return false;
}

// Step 6: a query URL is cacheable only when a CacheQueries entry matches it.
bool queriesAllowed(const HTConfigData* cfg, const char* url, LTHD* l) {
  HTList* cur = cfg ? cfg->cacheQueries : nullptr;
  while (void* o = HTList_nextObject(&cur)) {
    auto* q = static_cast<HTCacheQuery*>(o);
    // An entry with a mode below 1 is passed over rather than taken as a refusal, so a later entry
    // can still allow the URL.
    if (q->mode >= 1 && HTTemplate_matchUrl(q->tmpl, nullptr, url, l)) {
      HTTRACE(kTraceCache, "Caching..... of URLs containing ?'s enabled by admin.");
      return true;
    }
  }
  HTTRACE(kTraceCache, "No caching.. of URLs containing ?'s.");
  return false;
}

// Steps 3, 4 and 5.
bool cachingOn(const HTConfigData* cfg, LTHD* l) {
  if (HTMyStaticConfig.cachingOff || !cfg || !cfg->cache) {
    HTTRACE(kTraceCache, "No caching.. caching is %s.\n", HTMyStaticConfig.cachingOff ? "OFF" : "not configured");
    return false;
  }
  if (l->HTForcedMiss) {
    HTTRACE(kTraceCache, "Cache....... miss forced.\n");
    return false;
  }
  if (l->HTNoStore == 1) {
    HTTRACE(kTraceCache, "Not caching. this is a response to a no-store request.\n");
    return false;
  }
  return true;
}

// Steps 8 and 10 on the cache name.
int nameRules(const HTConfigData* cfg, LTHD* l, bool withLocalDomain, const char* host) {
  // The translated request stands in when no cache name has been set.
  const char* name = l->HTCacheName ? l->HTCacheName : l->HTReqTranslated;
  // NoCaching is tested first, so a name matching both lists is refused.
  if (anyTemplate(cfg->noCaching, name, l)) {
    HTTRACE(kTraceCache, "No caching.. due to NoCaching config directive.\n");
    return 0;
  }
  if (withLocalDomain && !cfg->cacheLocalDomain && host && !strchr(host, '.')) {
    HTTRACE(kTraceCache, "No caching.. for host \"%s\" (not fully-qualified).\n", host);
    return 0;
  }
  // An empty CacheOnly list allows every name that got this far; once it has entries, only
  // matching names pass.
  if (HTList_isEmpty(cfg->cacheOnly)) {
    HTTRACE(kTraceCache, "Caching..... 'cause didn't match NoCaching and no CacheOnly given.\n");
    return 1;
  }
  if (anyTemplate(cfg->cacheOnly, name, l)) {
    HTTRACE(kTraceCache, "Caching..... 'cause matched CacheOnly directive\n");
    return 1;
  }
  HTTRACE(kTraceCache, "Not caching. because didn't match CacheOnly directives\n");
  return 0;
}

// With the default 1363 cells, hash 3000 falls in cell 274, which has base 27400 and belongs to
// stripe 13 (274 % 29).
unsigned cellOf(Table* t, uint32_t h) { return h % t->cells; }

}  // namespace

// Uses the given parts, or splits the URL itself when there are none. The cheap scheme and host
// tests come before the configuration is read.
int HTAdmit_IsCacheable(const char* url, const HTUrlParts* given, LTHD* lthd) {
  if (!url || !lthd) return 0;
  std::string scheme, host, path;
  if (given) {
    scheme = given->scheme ? given->scheme : "";
    host = given->host ? given->host : "";
    path = given->path ? given->path : "";
  } else {
    const char* sep = strstr(url, "://");
    if (sep) {
      scheme.assign(url, static_cast<size_t>(sep - url));
      const char* h = sep + 3;
      size_t n = strcspn(h, "/?#");
      host.assign(h, n);
      size_t at = host.rfind('@');
      if (at != std::string::npos) host.erase(0, at + 1);
      size_t colon = host.rfind(':');
      // A host with a closing bracket is left whole, because its last colon may be part of the
      // address.
      if (colon != std::string::npos && host.find(']') == std::string::npos) host.resize(colon);
      path = h + n;
    } else {
      path = url;
    }
  }
  // The comparison is exact, so the scheme has to be in lower case.
  if (scheme != "http" && scheme != "https" && scheme != "ftp" && scheme != "gopher") {
    HTTRACE(kTraceCache, "No caching.. for protocol \"%s\".\n", scheme.empty() ? "NONE" : scheme.c_str());
    return 0;
  }
  if (host.empty()) {
    HTTRACE(kTraceCache, "No caching.. of URLs without hostnames (%s).\n", url);
    return 0;
  }
  const HTConfigData* cfg = configOf(lthd);
  if (!cachingOn(cfg, lthd)) return 0;
  if (path.find('?') != std::string::npos && !queriesAllowed(cfg, url, lthd)) return 0;
  if (lthd->HTRuleOptions && lthd->HTRuleOptions->noCaching == 1) {
    HTTRACE(kTraceCache, "No caching.. due to NoCaching rule option.\n");
    return 0;
  }
  return nameRules(cfg, lthd, true, host.c_str());
}

// Has no host to judge, so the local-domain rule is left out, and the question mark is sought in
// the whole URL.
int HTAdmit_IsCacheableUrl(const char* url, int, LTHD* lthd) {
  if (!url || !lthd) return 0;
  const HTConfigData* cfg = configOf(lthd);
  if (!cachingOn(cfg, lthd)) return 0;
  if (strchr(url, '?') && !queriesAllowed(cfg, url, lthd)) return 0;
  return nameRules(cfg, lthd, false, nullptr);
}

void HTAdmit_ORUInit(void) {
  std::lock_guard<std::mutex> g(g_initLock);
  // A repeated call keeps the existing table and what it remembers.
  if (g_table.load()) return;
  const HTStaticConfig& st = HTMyStaticConfig;
  // Settings of zero or less take the defaults, which together make 100 * 29 * 47 = 136300
  // entries.
  unsigned size = st.oruCellSize > 0 ? static_cast<unsigned>(st.oruCellSize) : 100;
  unsigned stripes = st.oruNumStripes > 0 ? static_cast<unsigned>(st.oruNumStripes) : 29;
  unsigned perStripe = st.oruCellsPerStripe > 0 ? static_cast<unsigned>(st.oruCellsPerStripe) : 47;
  uint64_t entries = static_cast<uint64_t>(size) * stripes * perStripe;
  if (entries > kEntriesMax) {
    HTTRACE(kTraceOru, "ORU......... %llu URLs is too many; using %u stripes, %u cells/stripe, %u URLs/cell.\n",
            static_cast<unsigned long long>(entries), 29u, 47u, 100u);
    size = 100;
    stripes = 29;
    perStripe = 47;
    entries = static_cast<uint64_t>(size) * stripes * perStripe;
  }
  // Leaves g_table null, which the precheck reads as "admit".
  if (!st.oruEnabled) {
    HTTRACE(kTraceOru, "ORU......... disabled; no inits.\n");
    return;
  }
  unsigned cells = stripes * perStripe;
  HTTRACE(kTraceOru, "ORU......... %u stripes, %u cells/stripe, %u URLs/cell --> %u URLs.\n", stripes, perStripe, size,
          static_cast<unsigned>(entries));
  auto* t = new Table;
  t->cellSize = size;
  t->stripes = stripes;
  t->cellsPerStripe = perStripe;
  t->cells = cells;
  t->entries = entries;
  for (auto& c : t->counters) c.store(0);
  // The slots must start zeroed, since 0 marks a free one.
  t->slots = static_cast<uint32_t*>(calloc(entries, sizeof(uint32_t)));
  if (!t->slots) HTMemory_outOfMemory("QTRWADMIT", "HTAdmit_ORUInit", __LINE__, 4);
  t->stripeRecords = new Stripe[stripes];
  t->cellRecords = new Cell[cells];
  for (unsigned s = 0; s < stripes; ++s) t->stripeRecords[s].number = s;
  for (unsigned c = 0; c < cells; ++c) {
    t->cellRecords[c].base = c * size;
    // Neighbouring cells get different stripes, which spreads the locking: with 29 stripes, cells
    // 0, 29 and 58 share stripe 0.
    t->cellRecords[c].stripe = &t->stripeRecords[c % stripes];
  }
  // Published last, so that a thread that sees the pointer sees a finished table.
  g_table.store(t);
  HTTRACE(kTraceOru, "Initialized. ORU admittance table: %u stripes, %u cells, %u entries.\n", stripes, cells,
          static_cast<unsigned>(entries));
}

// No other thread may be using the table, because the checks hold its pointer without g_initLock.
void HTAdmit_ORUReset(void) {
  std::lock_guard<std::mutex> g(g_initLock);
  Table* t = g_table.exchange(nullptr);
  if (!t) return;
  free(t->slots);
  delete[] t->stripeRecords;
  delete[] t->cellRecords;
  delete t;
}

// The first request for a URL leaves its hash and gets 0; the next one finds the hash, removes it
// and gets 1. URLs with equal hashes count as the same.
int HTAdmit_ORUPrecheck(const char* url) {
  Table* t = g_table.load();
  if (!HTMyStaticConfig.oruEnabled || !t || !url) return 1;
  uint32_t h = HTStr_hash(url, 0);
  // A hash of 0 cannot be told from a free slot, so such a URL is admitted without being recorded.
  if (h == 0) {
    HTTRACE(kTraceOru, "ORU......... auto-pass: magic hash hit!\n");
    return 1;
  }
  unsigned c = cellOf(t, h);
  Cell& cell = t->cellRecords[c];
  Stripe& stripe = *cell.stripe;
  HTTRACE(kTraceOru, "URL......... \"%s\" belongs in cell %u of %u (stripe %u), with base %u.\n", url, c, t->cells,
          stripe.number, cell.base);
  int verdict = 0;
  unsigned lookups, hits;
  {
    std::lock_guard<std::mutex> g(stripe.lock);
    stripe.lookups += 1;
    uint32_t* slots = t->slots + cell.base;
    // The first free slot is noted but the scan goes on, since removals leave gaps and the hash
    // may lie behind one. A miss therefore costs cellSize probes, a hit at index 3 costs four.
    int empty = -1;
    unsigned probes = 0;
    unsigned i = 0;
    for (; i < t->cellSize; ++i) {
      ++probes;
      if (slots[i] == h) {
        verdict = 1;
        stripe.hits += 1;
        break;
      }
      if (slots[i] == 0 && empty < 0) empty = static_cast<int>(i);
    }
    bump(t, kLookups);
    bump(t, kProbes, static_cast<long>(probes));
    if (verdict) {
      slots[i] = 0;  // forgotten: a third request starts over
    } else {
      unsigned slot;
      if (empty >= 0) {
        slot = static_cast<unsigned>(empty);
      } else {
        // A full cell overwrites its entries in turn: with 100 slots, index 99 is followed by 0.
        // The URL pushed out needs two requests again.
        slot = cell.nextVictim;
        cell.nextVictim = (cell.nextVictim + 1) % t->cellSize;
        bump(t, kKnockouts);
      }
      slots[slot] = h;
      long insertions = bump(t, kInsertions);
      if (insertions % 1000 == 0) {
        HTTRACE(kTraceOru, "ORU......... knockout rate is %.1lf%% (%d total knockouts).\n",
                static_cast<double>(count(t, kKnockouts)) * 100.0 / static_cast<double>(insertions),
                static_cast<int>(count(t, kKnockouts)));
      }
    }
    // Copied under the lock so that the trace below can run outside it with two matching numbers.
    lookups = stripe.lookups;
    hits = stripe.hits;
  }
  if (lookups % 100 == 0) {
    HTTRACE(kTraceOru, "ORU......... stripe %d: %.1lf%% hit rate (%u lookups).\n", static_cast<int>(stripe.number),
            static_cast<double>(hits) * 100.0 / static_cast<double>(lookups), lookups);
  }
  HTTRACE(kTraceOru, "ORU......... precheck returning %s for \"%s\".\n", verdict ? "YES" : "NO", url);
  return verdict;
}

// Applies only to a stream that was not admitted and yet is not junk, so the state must be settled
// first. Otherwise the recorded hash would count this stored response as a first request.
void HTAdmit_ORUPostcheck(HTCacheStream* stream, LTHD*) {
  Table* t = g_table.load();
  if (!t || !stream || stream->admission != 0 || stream->state == CW_JUNK || !stream->url) return;
  HTTRACE(kTraceOru, "ORU......... post-check removing URL \"%s\".\n", stream->url);
  uint32_t h = HTStr_hash(stream->url, 0);
  Cell& cell = t->cellRecords[cellOf(t, h)];
  std::lock_guard<std::mutex> g(cell.stripe->lock);
  uint32_t* slots = t->slots + cell.base;
  for (unsigned i = 0; i < t->cellSize; ++i) {
    // One match is enough: the precheck inserts a hash only after finding none in the cell, under
    // the same lock.
    if (slots[i] == h) {
      slots[i] = 0;
      break;
    }
  }
}

// Settles the stream's state from the length limits and the table's verdict. A missing
// configuration means no minimum size.
void HTAdmit_SizeCheck(HTCacheStream* stream, LTHD* lthd) {
  if (!stream || !lthd) return;
  Table* t = g_table.load();
  bool oru = HTMyStaticConfig.oruEnabled && t;
  int64_t n = lthd->HTOut.content_length;
  const HTRuntimeConfig* rc = lthd->runtimeConfig;
  int limitK = rc ? rc->cacheFileSizeLimit : HT_CACHE_FILE_SIZE_LIMIT_DEFAULT;
  const HTConfigData* cfg = configOf(lthd);
  unsigned minSize = cfg ? cfg->cacheMinSize : 0;
  bool sizeOk = true;
  // Whole kilobytes are compared, so a limit of 100 lets 103423 bytes pass and refuses 103424. A
  // negative length passes both limits.
  if (n / 1024 > limitK) {
    HTTRACE(kTraceCache, "Content...... too big to cache (max=%dK bytes)!\n", limitK);
    sizeOk = false;
  } else if (minSize != 0 && n >= 0 && static_cast<uint64_t>(n) < minSize) {
    HTTRACE(kTraceCache, "Content...... too small to cache (min=%d bytes)!\n", static_cast<int>(minSize));
    sizeOk = false;
  }
  bool admitted = sizeOk;
  // An admitted URL, a length below 1 and a large file leave the size verdict standing. Only a
  // known length under HT_ORU_LARGE_FILE is turned down for lack of admission: 51199 bytes is
  // refused, 51200 is not.
  if (stream->admission == 1) {
    HTTRACE(kTraceOru, "ORU......... said admit it (%s).\n", sizeOk ? "so we're past the admit check" : "but so what?");
  } else if (n < 1) {
    HTTRACE(kTraceOru, "ORU......... this file has no c-l; assume it's big (%s).\n",
            sizeOk ? "so it passes" : "but's what the point?");
  } else if (static_cast<uint64_t>(n) < HT_ORU_LARGE_FILE) {
    HTTRACE(kTraceOru, "ORU......... said not to admit it - %s\n", sizeOk ? "so we junk it." : "take a number!");
    admitted = false;
  } else {
    HTTRACE(kTraceOru, "ORU......... large file; %s.\n", sizeOk ? "in it goes" : "alas");
    if (stream->state != CW_JUNK && t) bump(t, kLarge);
  }
  if (!admitted) {
    // Counted before the state changes, since a stream that was junk already is a no-op and not a
    // refusal.
    if (oru) bump(t, stream->state == CW_JUNK ? kNoops : kRefusals);
    stream->state = CW_JUNK;
  } else if (oru) {
    if (stream->state == CW_JUNK) {
      bump(t, kNoops);
    } else {
      long passes = bump(t, kPasses);
      // The large files are not added, as they are counted in the other three too. With 1000
      // passes, 600 refusals and 400 no-ops the rates are 50, 30 and 20 percent.
      long total = passes + count(t, kRefusals) + count(t, kNoops);
      if (passes % 1000 == 0 && total > 0) {
        double d = static_cast<double>(total);
        HTTRACE(kTraceOru,
                "ORU......... pass-rate=%.1lf%%, refuse-rate=%.1lf%%, nop-rate=%.1lf%%, large-rate=%.1lf%%. Total "
                "passes=%d\n",
                static_cast<double>(passes) * 100.0 / d, static_cast<double>(count(t, kRefusals)) * 100.0 / d,
                static_cast<double>(count(t, kNoops)) * 100.0 / d, static_cast<double>(count(t, kLarge)) * 100.0 / d,
                static_cast<int>(passes));
      }
    }
  }
  // Runs after the verdict because it reads the state: a refused stream keeps its hash for the
  // second request, while one stored without admission loses it.
  HTAdmit_ORUPostcheck(stream, lthd);
}

void HTAdmit_counters(long out[8]) {
  Table* t = g_table.load();
  // Without a table the entries are all zero.
  for (int i = 0; i < kCounters; ++i) out[i] = t ? count(t, static_cast<Counter>(i)) : 0;
}
