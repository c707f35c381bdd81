// Per-URL value lists.
#include "server/config/pattern_values.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "corvlib/memory.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "server/config/config_data.h"
#include "server/utils/time_parsers.h"

namespace {

bool isBlank(char c) { return c > 0 && c <= ' '; }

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
  if (!parse_time_spec64(time.data(), unit, &seconds) || seconds < 0 || seconds > INT_MAX) return list;
  if (added) *added = 1;
  return pt_new(HTTemplate_compile(pattern.c_str()), static_cast<int>(seconds), list);
}

int pt_add_force_expiry(HTConfigData* configuration, const char* text) {
  HTTRACE(7, "CacheForceExpiry ");
  int added = 0;
  configuration->forcedExpiry = pt_fromText(text, 86400, configuration->forcedExpiry, &added);
  return added;
}

void pt_freeList(pt* list) {
  while (list) {
    pt* next = list->next;
    HTTemplate_free(list->tmpl);
    free(list);
    list = next;
  }
}
