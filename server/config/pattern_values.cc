// Per-URL value lists.
#include "server/config/pattern_values.h"

#include <stdlib.h>

#include "corvlib/memory.h"
#include "corvlib/template.h"

pt* pt_new(HTTemplate* tmpl, int value, pt* list) {
  if (!tmpl) return list;
  auto* entry = static_cast<pt*>(HTMemory_calloc(1, sizeof(pt), "HTConfig", "pt_new", __LINE__));
  entry->tmpl = tmpl;
  entry->value = value;
  if (!list) {
    entry->last = entry;
    return entry;
  }
  list->last->next = entry;
  list->last = entry;
  return list;
}

void pt_freeList(pt* list) {
  while (list) {
    pt* next = list->next;
    HTTemplate_free(list->tmpl);
    free(list);
    list = next;
  }
}
