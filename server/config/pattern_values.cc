// Per-URL value lists and their lookups.
#include "server/config/pattern_values.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/utils/time_parsers.h"

namespace {

// Builds linked lists that pair a URL template with a time or a factor, and answers lookups from
// the lists of the current configuration. Directive text enters through pt_fromText, and entries
// are appended in the order given. A lookup returns the first entry whose template matches the
// URL, so specific patterns must come before general ones. Without a match or a configuration,
// each lookup has its own fallback. External cache managers are found by name instead.
constexpr HTTraceComponent kTrace = HT_TRACE_CGI;

const HTConfigData* configOf(LTHD* lthd) { return HTConfig_current(lthd); }

const pt* firstMatch(const pt* list, const char* url) {
  // Without a URL nothing matches, so the caller's default applies.
  if (!url) return nullptr;
  for (const pt* e = list; e; e = e->next) {
    if (HTTemplate_matchUrl(e->tmpl, nullptr, url, nullptr)) return e;
  }
  return nullptr;
}

// The terminator does not count as blank, so the scans in pt_fromText stop at the end of the text.
// Bytes above 127 are not blank either, whether char is signed or not.
bool isBlank(char c) { return c > 0 && c <= ' '; }

// Returns the head of the list, which the caller must store, because the first entry becomes the
// head. A null template adds nothing.
pt* append(HTTemplate* tmpl, int value, float factor, pt* list) {
  if (!tmpl) return list;
  auto* entry = static_cast<pt*>(HTMemory_calloc(1, sizeof(pt), "HTConfig", "pt_new", __LINE__));
  entry->tmpl = tmpl;
  entry->value = value;
  entry->factor = factor;
  if (!list) {
    entry->last = entry;
    return entry;
  }
  // Only the head's last pointer is kept up to date, so the list passed in must be the head, not
  // an entry further on.
  list->last->next = entry;
  list->last = entry;
  return list;
}

}  // namespace

pt* pt_new(HTTemplate* tmpl, int value, pt* list) { return append(tmpl, value, 0, list); }

pt* pt_newFactor(HTTemplate* tmpl, float factor, pt* list) { return append(tmpl, 0, factor, list); }

pt* pt_fromText(const char* text, int unit, pt* list, int* added) {
  if (added) *added = 0;
  if (!text) return list;
  const char* p = text;
  while (isBlank(*p)) ++p;
  const char* end = p;
  while (*end && !isBlank(*end)) ++end;
  if (end == p) return list;
  std::string pattern(p, end);
  std::string time(end);
  int64_t seconds = 0;
  // The value is stored as an int, so times that are negative or above INT_MAX seconds are refused
  // rather than cut.
  if (!parse_time_spec64(time.data(), unit, &seconds) || seconds < 0 || seconds > INT_MAX) return list;
  if (added) *added = 1;
  return pt_new(HTTemplate_compile(pattern.c_str()), static_cast<int>(seconds), list);
}

int pt_add_force_expiry(HTConfigData* configuration, const char* text) {
  HTTRACE(HT_TRACE_ARGUMENTS, "CacheForceExpiry ");
  int added = 0;
  // The unit passed is 86400, the number of seconds in a day.
  configuration->forcedExpiry = pt_fromText(text, 86400, configuration->forcedExpiry, &added);
  return added;
}

void pt_freeList(pt* list) {
  while (list) {
    // The link is read before its entry is freed.
    pt* next = list->next;
    HTTemplate_free(list->tmpl);
    free(list);
    list = next;
  }
}

int get_pt(const pt* list, const char* url, int defaultValue, LTHD*) {
  if (const pt* e = firstMatch(list, url)) {
    HTTRACE(kTrace, "Found....... time %d.\n", e->value);
    return e->value;
  }
  HTTRACE(kTrace, "get_pt...... using default (%d).\n", defaultValue);
  return defaultValue;
}

// 0 stands for no forced expiry as well as for a matching entry whose time is 0.
int get_forced_expiry(const char* url, LTHD* lthd) {
  HTTRACE(kTrace, "Looking..... up forced expiry time.\n");
  const HTConfigData* c = configOf(lthd);
  return get_pt(c ? c->forcedExpiry : nullptr, url, 0, lthd);
}

int get_default_expiry(const char* url, LTHD* lthd) {
  HTTRACE(kTrace, "Looking..... up default expiry time.\n");
  const HTConfigData* c = configOf(lthd);
  return c ? get_pt(c->defaultExpiry, url, c->defaultExpiryDefault, lthd) : 0;
}

int get_unused_expiry(const char* url, LTHD* lthd) {
  HTTRACE(kTrace, "Looking..... up unused expiry time.\n");
  const HTConfigData* c = configOf(lthd);
  // Without a configuration the answer is 1209600 seconds, 14 times 86400.
  return c ? get_pt(c->unusedExpiry, url, c->unusedExpiryDefault, lthd) : 1209600;
}

int get_max_expiry(const char* url, LTHD* lthd) {
  HTTRACE(kTrace, "Looking..... up max expiry time.\n");
  const HTConfigData* c = configOf(lthd);
  // The fallback without a configuration is 5184000 seconds, 60 times 86400.
  return c ? get_pt(c->maxExpiry, url, c->maxExpiryDefault, lthd) : 5184000;
}

int get_refresh_interval(const char* url, LTHD* lthd) {
  HTTRACE(kTrace, "Looking..... up refresh interval.\n");
  // A maximum age set on the thread wins over every configured pattern and is returned even when
  // there is no configuration.
  if (lthd && lthd->HTReqMaxAgeSet) return static_cast<int>(lthd->HTReqMaxAge);
  const HTConfigData* c = configOf(lthd);
  return c ? get_pt(c->refreshInterval, url, c->refreshIntervalDefault, lthd) : 1209600;
}

// Does not go through get_pt, which returns the int value; these entries carry their figure in
// factor and have 0 as value.
double get_lm_factor(const char* url, LTHD* lthd) {
  const HTConfigData* c = configOf(lthd);
  if (const pt* e = firstMatch(c ? c->lmFactor : nullptr, url)) {
    HTTRACE(kTrace, "LM Factor... is %.2lf for pattern %s\n", static_cast<double>(e->factor),
            HTTemplate_pattern(e->tmpl));
    return e->factor;
  }
  HTTRACE(kTrace, "Returning... default LM factor (%.2lf).\n", 0.1);
  return 0.1;
}

namespace {
const HTExternalCacheManager* findManager(const char* name, LTHD* lthd) {
  const HTConfigData* c = configOf(lthd);
  if (!name || !c) return nullptr;
  // The cursor is a local copy that HTList_nextObject moves along, so the configuration's list
  // stays as it is. Names are compared exactly, case included, and the first match is taken.
  HTList* cur = c->externalCacheManagers;
  while (auto* m = static_cast<const HTExternalCacheManager*>(HTList_nextObject(&cur))) {
    if (m->name && strcmp(m->name, name) == 0) return m;
  }
  return nullptr;
}
}  // namespace

// Returns the configuration's own string, not a copy: the caller must not free it or use it after
// the configuration is gone.
const char* get_extcache_manager(const char* name, LTHD* lthd) {
  const HTExternalCacheManager* m = findManager(name, lthd);
  return m ? m->name : nullptr;
}

int get_extcache_max_expiry(const char* name, LTHD* lthd) {
  const HTExternalCacheManager* m = findManager(name, lthd);
  // An unknown manager gives 0, the same as one whose maximum is 0.
  return m ? m->maxExpiry : 0;
}
