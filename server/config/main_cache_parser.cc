// The caching part of the "Main" parser: the cache store and its garbage
// collector, what is cached and for how long, and the cache-id
// transformers. Values go into the configuration being loaded unless a row
// says otherwise.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>
#include <mutex>
#include <set>
#include <string>

#include "corvlib/htstring.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/memory.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/config_values.h"
#include "server/config/directive_line.h"
#include "server/config/main_parser.h"
#include "server/config/pattern_values.h"
#include "server/config/vocab_links.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"
#include "server/utils/time_parsers.h"

namespace {

// Reads the directives of the cache: its store, garbage collection, expiry times and the
// transformers of cache ids. HTMainCache_configParser finds the row for word 0 and runs its
// function, which checks the value, mostly with the shared readers, and stores it in the
// configuration, or in the runtime settings for the file size limit. Refused values keep the old
// setting, while some out-of-range ones are moved to the nearest limit. The transformers are the
// exception to storage per load: they are recorded in process-wide state under a lock and outlast
// a reload.
constexpr HTTraceComponent kTrace = HT_TRACE_ARGUMENTS;
constexpr int kDay = 86400;
constexpr int64_t kCacheMinSizeMaxK = 10240;
constexpr int kHighWaterFloor = 50;
constexpr int kHighWaterCeiling = 95;

using Line = HTDirective;

// ---- Cache store and garbage collection ----

void cacheDev(const Line& l) {
  HTLibConfig_addText(&l.c->cacheDevices, l.word(1));
  ++l.c->cacheDeviceCount;
}

void blockSize(const Line& l) { HTDirective_number(l, 1, 1, INT_MAX, &l.c->blockSize); }

void cacheMemory(const Line& l) {
  int64_t kilobytes = 0;
  if (!HTDirective_size(l, 'M', true, &kilobytes)) return;
  // The reader returns kilobytes, a bare 64 meaning 64 M or 65536, and a count too large for the
  // int field is refused rather than lowered.
  if (kilobytes > INT_MAX) {
    HTDirective_badValue(l, HTDirective_rest(l).c_str());
    return;
  }
  l.c->cacheMemory = static_cast<int>(kilobytes);
}

void cacheMonTool(const Line& l) { l.c->cacheMonTool = HTDirective_on(l, 1); }
void cacheAlgorithm(const Line& l) { HTConfig_setText(&l.c->cacheAlgorithm, l.word(1)); }
void headerBlockCachePercent(const Line& l) { HTDirective_number(l, 1, 0, 100, &l.c->headerBlockCachePercent); }
// The field is the inverse of the directive: it becomes 1 only for an off value, and other text
// gives 0.
void gc(const Line& l) { l.c->gcOff = HTConfig_isOff(l.word(1)) ? 1 : 0; }
void gcPerDevice(const Line& l) { l.c->gcPerDevice = HTDirective_on(l, 1); }

void gcFileMax(const Line& l) {
  int64_t bytes = 0;
  if (!HTDirective_size(l, 'K', false, &bytes)) return;
  // A size above the unsigned range is lowered to its maximum, so 5 GB is stored as 4294967295
  // bytes.
  l.c->gcFileMax = bytes > UINT_MAX ? UINT_MAX : static_cast<unsigned>(bytes);
}

void gcRecentAccess(const Line& l) {
  HTDirective_time(l, HTDirective_rest(l), 60, &l.c->gcRecentAccess, HT_MSG_BAD_GC_RECENT_ACCESS);
}

void gcLowWater(const Line& l) {
  int percent = 0;
  // The full int range is let through so that the cases below can answer for themselves: a
  // negative value is logged, 0 to 94 is stored, and 95 or more leaves the setting as it was
  // without a message.
  if (!HTDirective_number(l, 1, INT_MIN, INT_MAX, &percent)) return;
  if (percent < 0) {
    HTDirective_refuse(l, "%s", HTMsg(HT_MSG_GC_LOW_WATER_IGNORED));
  } else if (percent < kHighWaterCeiling) {
    l.c->gcLowWater = percent;
  }
}

void gcHighWater(const Line& l) {
  int percent = 0;
  if (!HTDirective_number(l, 1, INT_MIN, INT_MAX, &percent) || percent < 0) return;
  // Raised without a message, so 30 becomes 50, while the upper limit logs one and turns 97 into
  // 95. A negative value was dropped above and does not reach this floor.
  if (percent < kHighWaterFloor) percent = kHighWaterFloor;
  if (percent > kHighWaterCeiling) {
    HTDirective_refuse(l, HTMsg(HT_MSG_GC_HIGH_WATER_CAPPED));
    percent = kHighWaterCeiling;
  }
  l.c->gcHighWater = static_cast<unsigned>(percent);
}

void gcLoadTimeThreshold(const Line& l) { HTDirective_number(l, 1, 0, INT_MAX, &l.c->gcLoadTimeThreshold); }

// Writes the same field as gcLoadTimeThreshold, which takes a plain whole number, while this one
// takes a time span; the later line in the configuration wins.
void cacheLoadThreshold(const Line& l) {
  HTDirective_time(l, HTDirective_rest(l), 1, &l.c->gcLoadTimeThreshold, HT_MSG_BAD_CACHE_LOAD_THRESHOLD);
}

void externalCacheManager(const Line& l) {
  std::string rest = HTDirective_rest(l);
  if (l.count < 3) {
    HTDirective_refuse(l, HTMsg(HT_MSG_BAD_EXTCACHE_DIRECTIVE), rest.c_str());
    return;
  }
  // The span may take several words, so it is read as the text after the name. It is checked
  // before the record is made, so a refused line adds no manager.
  std::string time = HTDirective_restAfter(l, 1);
  int64_t seconds = 0;
  if (!parse_time_spec64(time.data(), 1, &seconds) || seconds < 0 || seconds > INT_MAX) {
    HTDirective_refuse(l, HTMsg(HT_MSG_BAD_EXTCACHE_MAX_EXPIRY), rest.c_str());
    return;
  }
  auto* manager = static_cast<HTExternalCacheManager*>(
      HTMemory_calloc(1, sizeof(HTExternalCacheManager), "HTConfig", "externalCacheManager", __LINE__));
  manager->name = HTConfig_strdup(l.word(1));
  manager->maxExpiry = static_cast<int>(seconds);
  if (!l.c->externalCacheManagers) l.c->externalCacheManagers = HTList_new();
  HTList_append(l.c->externalCacheManagers, manager);
}

void cacheFileUpdatingTimeout(const Line& l) {
  std::string text = HTDirective_rest(l);
  int64_t millis = 0;
  if (!parse_millitime64(text.data(), 1, &millis) || millis < 0 || millis > INT_MAX) {
    // The parser was given the text to work on in place, so the message reads the line afresh.
    HTDirective_refuse(l, "Invalid cache file updating timeout: %s", HTDirective_rest(l).c_str());
    return;
  }
  l.c->cacheFileUpdatingTimeout = static_cast<int>(millis);
}

// ---- What is cached, and how long ----

void templateList(const Line& l, HTList*& list) {
  for (int i = 1; i < l.count; ++i) {
    // Made only when there is a template to add, so a directive without words leaves the pointer
    // as it was; later lines add to the same list.
    if (!list) list = HTList_new();
    HTList_append(list, HTTemplate_compile(l.word(i)));
  }
}

void noCaching(const Line& l) { templateList(l, l.c->noCaching); }
void cacheOnly(const Line& l) { templateList(l, l.c->cacheOnly); }

void cacheFileSizeLimit(const Line& l) {
  int64_t kilobytes = 0;
  if (!HTDirective_size(l, 'K', true, &kilobytes)) return;
  if (kilobytes > HT_CACHE_FILE_SIZE_LIMIT_MAX) {
    // Too large a limit is lowered and traced instead of refused; the traced number is itself
    // capped because %d takes an int.
    HTTRACE(kTrace, "Directive %s... %dK. Exceeding maximum limit. Resetting to %dK.\n", l.name(),
            kilobytes > INT_MAX ? INT_MAX : static_cast<int>(kilobytes), HT_CACHE_FILE_SIZE_LIMIT_MAX);
    kilobytes = HT_CACHE_FILE_SIZE_LIMIT_MAX;
  }
  l.runtime().cacheFileSizeLimit = static_cast<int>(kilobytes);
}

void cacheMinSize(const Line& l) {
  int64_t kilobytes = 0;
  if (!HTDirective_size(l, 'K', true, &kilobytes)) return;
  if (kilobytes > kCacheMinSizeMaxK) {
    HTTRACE(kTrace, "Directive %s... %dK. Exceeding maximum limit. Resetting to %dK.\n", l.name(),
            kilobytes > INT_MAX ? INT_MAX : static_cast<int>(kilobytes), static_cast<int>(kCacheMinSizeMaxK));
    kilobytes = kCacheMinSizeMaxK;
  }
  // After the cap the product is at most 10240 * 1024 = 10485760 bytes, which fits the unsigned
  // field.
  l.c->cacheMinSize = static_cast<unsigned>(kilobytes * 1024);
}

// The four expiry directives: a per-URL entry when word 1 is a template
// (holds "*" and is not "*" alone), else the global value, from the text
// after a lone "*" or from the whole rest of line. Bare numbers are days.
struct Expiry {
  const char* label;
  pt* HTConfigData::*list;
  int HTConfigData::*global;
  HTMsgNumber message;
};

void expiry(const Line& l, const Expiry& e) {
  const char* first = l.word(1);
  if (strchr(first, '*') && strcmp(first, "*") != 0) {
    int added = 0;
    std::string text = HTDirective_rest(l);
    // The current list goes in and the returned one takes its place. The count in added is the
    // only sign of a text that gave no entry.
    l.c->*e.list = pt_fromText(text.c_str(), kDay, l.c->*e.list, &added);
    if (!added) HTDirective_refuse(l, HTMsg(e.message), text.c_str());
    return;
  }
  HTTRACE(kTrace, "OLD-STYLE... %s directive, use new format\n", e.label);
  // A lone star is cut off first, so "* 2" and "2" both store 172800 seconds.
  std::string time = strcmp(first, "*") == 0 ? HTDirective_restAfter(l, 1) : HTDirective_rest(l);
  HTDirective_time(l, time, kDay, &(l.c->*e.global), e.message);
}

void cacheMaxExpiry(const Line& l) {
  expiry(l, {"CacheMaxExpiry", &HTConfigData::maxExpiry, &HTConfigData::maxExpiryDefault, HT_MSG_BAD_CACHE_MAX_EXPIRY});
}
void cacheUnused(const Line& l) {
  expiry(l, {"CacheUnused", &HTConfigData::unusedExpiry, &HTConfigData::unusedExpiryDefault,
             HT_MSG_BAD_CACHE_UNUSED_TIME});
}
void cacheDefaultExpiry(const Line& l) {
  expiry(l, {"CacheDefaultExpiry", &HTConfigData::defaultExpiry, &HTConfigData::defaultExpiryDefault,
             HT_MSG_BAD_DEFAULT_EXPIRY});
}
void cacheRefreshInterval(const Line& l) {
  expiry(l, {"CacheRefreshInterval", &HTConfigData::refreshInterval, &HTConfigData::refreshIntervalDefault,
             HT_MSG_BAD_REFRESH_TIME});
}

void cacheClean(const Line& l) {
  HTDirective_time(l, HTDirective_rest(l), kDay, &l.c->cacheClean, HT_MSG_BAD_CACHE_CLEAN_TIME);
}

void cacheLastModifiedFactor(const Line& l) {
  if (l.count != 2 && l.count != 3) {
    HTDirective_refuse(l, HTMsg(HT_MSG_LM_FACTOR_TOO_MANY_PARAMS), l.count);
    return;
  }
  // With two words the factor applies to the pattern "*"; with three, word 1 is the pattern.
  const char* pattern = l.count == 3 ? l.word(1) : "*";
  const char* text = l.word(l.count - 1);
  float factor = 0;
  const char* end = text + strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, factor);
  // from_chars stops at the first character that does not fit, so the end is compared too;
  // otherwise "0.1x" would pass as 0.1. It reads a decimal point whatever the locale.
  if (ec != std::errc() || ptr != end) {
    if (!HTConfig_isOff(text)) {
      // A factor that cannot be read changes nothing.
      HTDirective_refuse(l, HTMsg(HT_MSG_BAD_LM_FACTOR), text);
      return;
    }
    // An off word is stored as the factor -1, which keeps it apart from a factor of 0.
    factor = -1;
  }
  l.c->lmFactor = pt_newFactor(HTTemplate_compile(pattern), factor, l.c->lmFactor);
}

void cacheTimeMargin(const Line& l) {
  HTDirective_time(l, HTDirective_rest(l), 1, &l.c->cacheTimeMargin, HT_MSG_BAD_CACHE_TIME_MARGIN);
}
void keepExpired(const Line& l) { l.c->keepExpired = HTDirective_on(l, 1); }
void cacheExpiryCheck(const Line& l) { l.c->cacheExpiryCheck = HTDirective_on(l, 1); }
void cacheNoConnect(const Line& l) { l.c->cacheNoConnect = HTDirective_on(l, 1); }

// Cache-id transformers belong to the process: each (transformer,
// argument) is registered once, so that a restart adds no second one.
std::mutex g_transformerLock;
bool g_varyRegistered = false;
std::set<std::string> g_cookieTransformers;

void supportVaryHeader(const Line& l) {
  // Only the start-up load registers; the flag below then catches a second line in that same load.
  if (!l.first) {
    HTTRACE(kTrace, "Ignoring.... %s directive (restart).\n", l.name());
    return;
  }
  std::lock_guard<std::mutex> g(g_transformerLock);
  if (g_varyRegistered) return;
  g_varyRegistered = true;
  HTVocab_registerVaryTransformer();
}

void registerCacheIdTransformer(const Line& l) {
  if (l.count < 3 || HTKeyword_compare(l.word(1), "cookie") != 0) return;
  std::lock_guard<std::mutex> g(g_transformerLock);
  // insert reports a text already in the set, compared exactly, so "SID" and "sid" are two
  // transformers. Unlike supportVaryHeader, a reload may add new ones.
  if (!g_cookieTransformers.insert(l.word(2)).second) {
    HTTRACE(kTrace, "Cookie...... transformer for %s is registered already.\n", l.word(2));
    return;
  }
  // Called with the lock held, so it must not call back into HTConfig_cookieTransformerCount,
  // which takes the same non-recursive mutex.
  HTVocab_registerCookieTransformer(l.word(2));
}

// Several names share a function as alternative spellings, so another spelling needs only a row.
// Names are compared exactly with the folded word 0, so they must be lower case without "-" and
// "_".
constexpr HTDirectiveRow kRows[] = {
    {"cachedev", cacheDev},
    {"blocksize", blockSize},
    {"cachememory", cacheMemory},
    {"cachemontool", cacheMonTool},
    {"cachealgorithm", cacheAlgorithm},
    {"headerblockcachepercent", headerBlockCachePercent},
    {"gc", gc},
    {"garbagecollection", gc},
    {"gcperdevice", gcPerDevice},
    {"gcfilemax", gcFileMax},
    {"gcrecentaccess", gcRecentAccess},
    {"gclowwater", gcLowWater},
    {"gclowater", gcLowWater},
    {"gchighwater", gcHighWater},
    {"gchiwater", gcHighWater},
    {"gcloadtimethreshold", gcLoadTimeThreshold},
    {"cacheloadthreshold", cacheLoadThreshold},
    {"externalcachemanager", externalCacheManager},
    {"cachefileupdatingtimeout", cacheFileUpdatingTimeout},
    {"nocaching", noCaching},
    {"cacheonly", cacheOnly},
    {"cachefilesizelimit", cacheFileSizeLimit},
    {"cachelimit2", cacheFileSizeLimit},
    {"cacheminsize", cacheMinSize},
    {"cachemaxexpiry", cacheMaxExpiry},
    {"cacheunused", cacheUnused},
    {"cachedefaultexpiry", cacheDefaultExpiry},
    {"cacherefreshinterval", cacheRefreshInterval},
    {"cacheclean", cacheClean},
    {"cachelastmodifiedfactor", cacheLastModifiedFactor},
    {"cachelmfactor", cacheLastModifiedFactor},
    {"cachetimemargin", cacheTimeMargin},
    {"keepexpired", keepExpired},
    {"cacheexpirycheck", cacheExpiryCheck},
    {"cachenoconnect", cacheNoConnect},
    {"supportvaryheader", supportVaryHeader},
    {"registercacheidtransformer", registerCacheIdTransformer},
    {"registercacheidtranformer", registerCacheIdTransformer},
};

}  // namespace

int HTConfig_cookieTransformerCount(void) {
  // Texts are only added to the set, so the count covers all loads since the process started; the
  // Vary transformer is not in it.
  std::lock_guard<std::mutex> g(g_transformerLock);
  return static_cast<int>(g_cookieTransformers.size());
}

int HTMainCache_configParser(HT_PARSER_ARGS) {
  return HTDirective_run(HTDirective_find(kRows, words[0]), reader, configuration, words, rest, count, file, lthd);
}
