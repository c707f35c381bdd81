// HTList: singly linked list with a head node.
#include "corvlib/list.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "corvlib/memory.h"

namespace {

// Nodes are made and dropped many times per request (header lines, accept
// lists): each thread keeps a few dropped nodes for its next lists. They
// are ordinary heap blocks, so a node freed with free() elsewhere is fine.
// The sanitizer builds leave it out, so that they see every node's life.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSpareNodes = 0;
#else
constexpr int kSpareNodes = 256;
#endif

// The spare list itself has no destructor, so that reaching it costs no
// per-access initialisation check; the nodes are freed at the thread's end
// by a second thread-local object, made when the first node is kept.
struct SpareNodes {
  HTList* head;
  int count;
  bool freedAtExit;
};
constinit thread_local SpareNodes t_spare{nullptr, 0, false};

struct SpareNodesAtExit {
  ~SpareNodesAtExit() {
    while (HTList* n = t_spare.head) {
      t_spare.head = n->next;
      free(n);
    }
    // Lists dropped later in the thread's end (its context's destructor
    // runs after this) free their nodes at once.
    t_spare.count = kSpareNodes;
  }
};

HTList* newNode(void* object) {
  HTList* n = t_spare.head;
  if (n) {
    t_spare.head = n->next;
    --t_spare.count;
  } else {
    n = static_cast<HTList*>(HT_MALLOC(sizeof(HTList)));
  }
  n->object = object;
  n->next = nullptr;
  return n;
}

void dropNode(HTList* n) {
  if (t_spare.count >= kSpareNodes) {
    free(n);
    return;
  }
  if (!t_spare.freedAtExit) {
    t_spare.freedAtExit = true;
    static thread_local SpareNodesAtExit atExit;
    (void)atExit;
  }
  n->next = t_spare.head;
  n->object = nullptr;
  t_spare.head = n;
  ++t_spare.count;
}

}  // namespace

void HTList_init(void) {}

HTList* HTList_new(void) { return newNode(nullptr); }

void HTList_delete(HTList* list) {
  while (list) {
    HTList* next = list->next;
    dropNode(list);
    list = next;
  }
}

HTList* HTList_addObject(HTList* node, void* object) {
  if (!node) return nullptr;
  HTList* n = newNode(object);
  n->next = node->next;
  node->next = n;
  return n;
}

HTList* HTList_append(HTList* list, void* object) {
  if (!list) return nullptr;
  HTList* last = list;
  while (last->next) last = last->next;
  return HTList_addObject(last, object);
}

HTList* HTList_insertBefore(HTList* list, const void* existing, void* object) {
  if (!list) return nullptr;
  HTList* prev = list;
  while (prev->next && prev->next->object != existing) prev = prev->next;
  return HTList_addObject(prev, object);
}

int HTList_remove(HTList* list, const void* object) {
  if (!list) return 0;
  for (HTList* prev = list; prev->next; prev = prev->next) {
    if (prev->next->object == object) {
      HTList* gone = prev->next;
      prev->next = gone->next;
      dropNode(gone);
      return 1;
    }
  }
  return 0;
}

int HTList_removeIf(HTList* list, HTListPredicate predicate, const void* argument) {
  if (!list || !predicate) return 0;
  int removed = 0;
  HTList* prev = list;
  while (prev->next) {
    if (predicate(prev->next->object, argument)) {
      HTList* gone = prev->next;
      prev->next = gone->next;
      dropNode(gone);
      ++removed;
    } else {
      prev = prev->next;
    }
  }
  return removed;
}

void* HTList_pop(HTList* list) {
  if (!list || !list->next) return nullptr;
  HTList* first = list->next;
  void* object = first->object;
  list->next = first->next;
  dropNode(first);
  return object;
}

void* HTList_slot(const HTList* list, int index) {
  if (!list || index < 0) return nullptr;
  for (const HTList* n = list->next; n; n = n->next) {
    if (index-- == 0) return n->object;
  }
  return nullptr;
}

int HTList_length(const HTList* list) {
  int n = 0;
  if (list) {
    for (const HTList* p = list->next; p; p = p->next) ++n;
  }
  return n;
}

int HTList_isEmpty(const HTList* list) { return !list || !list->next; }

char* HTList_findString(const HTList* list, const char* text, int mode) {
  if (!list || !text) return nullptr;
  size_t len = strlen(text);
  for (const HTList* n = list->next; n; n = n->next) {
    auto* s = static_cast<char*>(n->object);
    if (!s) continue;
    if (mode == 1 ? strcmp(s, text) == 0 : strncasecmp(s, text, len) == 0) return s;
  }
  return nullptr;
}

void HTList_freeNode(HTList* node) {
  if (node) dropNode(node);
}

void* HTList_nextObject(HTList** cursor) {
  if (!cursor || !*cursor || !(*cursor)->next) return nullptr;
  *cursor = (*cursor)->next;
  return (*cursor)->object;
}
