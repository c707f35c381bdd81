// Which tags and attributes, and which CSS properties, hold URLs that
// junction rewriting prefixes. Rules live for the process.
#include "server/mod_rewrite/tag_rules.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>

#include "server/mod_rewrite/mod_rewrite.h"

namespace {

// Keeps two linked lists, one of tag rules and one of SPECIAL rules for CSS properties, each rule
// with a fixed number of attribute slots. Adding and removing both let classify pick the list and
// the name, then take the exclusive lock and look the rule up without regard to case. Removing
// only clears enabled bits, so a linked rule and its slot strings stay allocated and a later add
// can switch the same slot on again. Readers get the bare list heads and must hold the shared lock
// for as long as they use them.
rwTagRule* g_tags = nullptr;
rwTagRule* g_special = nullptr;

// What a rule list names: its list of rules, the rule's name and its
// attributes.
struct Target {
  rwTagRule** head;
  // Borrowed from the caller's list, like attributes; a rule keeps its own duplicates.
  const char* name;
  const char* const* attributes;
};

// False for an empty list or SPECIAL without a property.
bool classify(const char* const* list, Target* t) {
  if (!list || !list[0] || !*list[0]) return false;
  if (strcasecmp(list[0], "SPECIAL") == 0) {
    if (!list[1] || !*list[1]) return false;
    *t = {&g_special, list[1], list + 2};
  } else {
    *t = {&g_tags, list[0], list + 1};
  }
  return true;
}

rwTagRule* find(rwTagRule* head, const char* name) {
  for (rwTagRule* r = head; r; r = r->next) {
    if (strcasecmp(r->name, name) == 0) return r;
  }
  return nullptr;
}

void freeRule(rwTagRule* r) {
  // The skipPrefixes entries point into the attribute copies, so they must not be freed
  // separately.
  for (int i = 0; i < RW_TAG_SLOTS; ++i) free(r->attributes[i]);
  free(r->name);
  free(r);
}

}  // namespace

std::shared_mutex& rwTagRules_lock() {
  static std::shared_mutex lock;
  return lock;
}

rwTagRule* rwTagRules_tags() { return g_tags; }
rwTagRule* rwTagRules_special() { return g_special; }

int rwAddTagRule(const char* const* list) {
  Target t;
  if (!classify(list, &t)) return 0;
  std::unique_lock<std::shared_mutex> guard(rwTagRules_lock());
  rwTagRule* rule = find(*t.head, t.name);
  const bool fresh = rule == nullptr;
  if (fresh) {
    // Zeroed memory makes the slots empty and leaves next and skipPrefixes NULL.
    rule = static_cast<rwTagRule*>(calloc(1, sizeof(rwTagRule)));
    if (!rule) return 0;
    rule->name = strdup(t.name);
    if (!rule->name) {
      free(rule);
      return 0;
    }
    rule->nameLength = static_cast<int>(strlen(t.name));
    rule->enabled = 0;
  }
  for (const char* const* a = t.attributes; *a; ++a) {
    bool matched = false;
    for (int i = 0; i < RW_TAG_SLOTS; ++i) {
      if (rule->attributes[i] && strncasecmp(rule->attributes[i], *a, static_cast<size_t>(rule->lengths[i])) == 0) {
        rule->enabled |= 1u << i;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    int slot = -1;
    for (int i = 0; i < RW_TAG_SLOTS && slot < 0; ++i) {
      if (!rule->attributes[i]) slot = i;
    }
    if (slot < 0) break;  // all slots filled: the rest of the list is ignored
    char* copy = strdup(*a);
    if (!copy) {
      // A new rule is not linked yet and can be dropped whole. An existing one keeps what it
      // gained so far, and the call still returns 1.
      if (fresh) {
        freeRule(rule);
        return 0;
      }
      break;
    }
    // "name^prefix^prefix": values starting with one of the prefixes stay.
    char* caret = copy[0] ? strchr(copy + 1, '^') : nullptr;
    // One copy holds both parts: "href^a^b" is cut into the name "href", length 4, and the
    // prefixes "a^b".
    if (caret) {
      *caret = '\0';
      rule->skipPrefixes[slot] = caret + 1;
    }
    rule->lengths[slot] = static_cast<int>(strlen(copy));
    rule->attributes[slot] = copy;
    rule->enabled |= 1u << slot;
  }
  int count = 0;
  for (int i = 0; i < RW_TAG_SLOTS; ++i) count += rule->attributes[i] ? 1 : 0;
  rule->attributeCount = count;
  if (fresh) {
    // Linked only when complete, so the failure paths above never have to unlink a rule.
    rule->next = *t.head;
    *t.head = rule;
  }
  return 1;
}

int rwRemoveTagRule(const char* const* list) {
  Target t;
  if (!classify(list, &t)) return 0;
  std::unique_lock<std::shared_mutex> guard(rwTagRules_lock());
  rwTagRule* rule = find(*t.head, t.name);
  if (!rule) return 0;
  if (!*t.attributes) {
    rule->enabled = 0;
    return 1;
  }
  bool any = false;
  for (const char* const* a = t.attributes; *a; ++a) {
    for (int i = 0; i < RW_TAG_SLOTS; ++i) {
      if (rule->attributes[i] && strcasecmp(rule->attributes[i], *a) == 0) {
        rule->enabled &= ~(1u << i);
        any = true;
      }
    }
  }
  if (!any) rule->enabled = 0;
  return 1;
}
