// HTAssoc: ordered name/value list with exact and prefix lookup.
#include "corvlib/assoc.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "corvlib/htstring.h"
#include "ht_allocator.h"

namespace {

// Keeps name/value pairs in the order they were added, duplicates included, and answers a lookup
// with the first pair that matches. Each pair owns both strings: copyOf makes them and the list's
// destructor frees them. Lookups hand out the stored pointers, so a caller may use them only until
// the value is replaced or the list is deleted.
struct Pair {
  char* name;
  char* value;
};

// Length of a header name without its colon at the end.
size_t nameLength(const char* name) {
  size_t n = strlen(name);
  return n > 0 && name[n - 1] == ':' ? n - 1 : n;
}

// A NULL text is stored as an empty string, so a NULL from a lookup means that no pair matched.
// The pointer starts as NULL because HTSACopy replaces what it points to.
char* copyOf(const char* text) {
  char* out = nullptr;
  return HTSACopy(&out, text ? text : "");
}

}  // namespace

struct HTAssoc {
  std::vector<Pair, corv::HTAllocator<Pair>> pairs;

  const Pair* find(const char* name, bool prefix) const {
    if (!name) return nullptr;
    size_t n = strlen(name);
    // An empty prefix compares zero characters and would match the first pair, whatever its name.
    if (prefix && n == 0) return nullptr;
    for (const Pair& p : pairs) {
      if (prefix ? strncasecomp(p.name, name, n) == 0 : strcasecomp(p.name, name) == 0) return &p;
    }
    return nullptr;
  }

  ~HTAssoc() {
    for (Pair& p : pairs) {
      free(p.name);
      free(p.value);
    }
  }
};

HTAssoc* HTAssoc_new(void) { return corv::htNew<HTAssoc>(); }

void HTAssoc_delete(HTAssoc* list) { corv::htDelete(list); }

void HTAssoc_add(HTAssoc* list, const char* name, const char* value) {
  if (!list || !name) return;
  list->pairs.push_back(Pair{copyOf(name), copyOf(value)});
}

void HTAssoc_replace(HTAssoc* list, const char* name, const char* value) {
  if (!list || !name) return;
  // Only the first of several pairs with this name changes; later duplicates keep their values and
  // their places.
  if (auto* p = const_cast<Pair*>(list->find(name, false))) {
    HTSACopy(&p->value, value ? value : "");
  } else {
    HTAssoc_add(list, name, value);
  }
}

const char* HTAssoc_lookup(const HTAssoc* list, const char* name) {
  const Pair* p = list ? list->find(name, false) : nullptr;
  return p ? p->value : nullptr;
}

const char* HTAssoc_lookupPrefix(const HTAssoc* list, const char* prefix) {
  const Pair* p = list ? list->find(prefix, true) : nullptr;
  return p ? p->value : nullptr;
}

const char* HTAttr_value(const HTAssoc* list, const char* name) {
  if (!list || !name) return nullptr;
  const size_t n = nameLength(name);
  // The colon may be on either side, so find() will not do here: "Host:" and "Host" both count as
  // 4 characters and match.
  for (const Pair& p : list->pairs) {
    if (nameLength(p.name) == n && strncasecomp(p.name, name, n) == 0) return p.value;
  }
  return nullptr;
}

int HTAssoc_count(const HTAssoc* list) { return list ? static_cast<int>(list->pairs.size()) : 0; }

const char* HTAssoc_name(const HTAssoc* list, int index) {
  // The count of a NULL list is 0, so this test also turns away every index into a missing list.
  if (index < 0 || index >= HTAssoc_count(list)) return nullptr;
  return list->pairs[static_cast<size_t>(index)].name;
}

const char* HTAssoc_value(const HTAssoc* list, int index) {
  if (index < 0 || index >= HTAssoc_count(list)) return nullptr;
  return list->pairs[static_cast<size_t>(index)].value;
}
