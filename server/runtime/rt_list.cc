// Lists with pooled nodes, optional recursive lock and element destructor.
#include "server/runtime/rt_list.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "corvlib/memory.h"
#include "server/runtime/arena.h"
#include "server/runtime/thread_registry.h"

namespace {

// Keeps doubly linked lists whose nodes travel between two chains, the list proper and a pool of
// free nodes. An insertion takes a node from the pool, which is refilled a block at a time; a
// removal clears the node and gives it back, so node memory stays with the list until listDelete.
// The owner field tells which list holds a node and lets calls refuse a foreign or already removed
// one. Public functions that change a list take its recursive lock first, then use the helpers
// here, which expect the lock to be held.
constexpr int kExitPriority = 1000;

// Live heap blocks over all lists. Relaxed order is enough because the number guards no other
// data.
std::atomic<long> g_heapBlocks{0};

// Holds the list's lock for a scope, early returns included. Guards may nest within one thread
// because the mutex is recursive; listRemove relies on this when it calls listFindNode.
class ListGuard {
 public:
  explicit ListGuard(RtList* list) : list_(list) { listLock(list_); }
  ~ListGuard() { listUnlock(list_); }
  ListGuard(const ListGuard&) = delete;
  ListGuard& operator=(const ListGuard&) = delete;

 private:
  RtList* list_;
};

RtList* newList(bool arena, bool locked) {
  RtList* list;
  if (arena) {
    list = static_cast<RtList*>(arenaThreadAlloc(sizeof(RtList)));
    if (!list) return nullptr;
    // Arena memory is not assumed to be zeroed, while the heap branch gets zeroes from HT_CALLOC;
    // both kinds must start with empty chains, no lock and no destructor.
    memset(list, 0, sizeof(RtList));
    list->arena = 1;
  } else {
    list = static_cast<RtList*>(HT_CALLOC(1, sizeof(RtList)));
  }
  if (locked) list->lock = recMutexCreate();
  return list;
}

// Chain helpers: a chain is a (first, last) pair of a list or of its pool.
void chainUnlink(RtListNode*& first, RtListNode*& last, RtListNode* node) {
  // The end pointers come in by reference, so the same code serves the list and the pool. A node
  // without a neighbour on one side is that end of the chain, and the end pointer moves instead.
  if (node->previous)
    node->previous->next = node->next;
  else
    first = node->next;
  if (node->next)
    node->next->previous = node->previous;
  else
    last = node->previous;
  node->next = node->previous = nullptr;
}

// Links node after `after` (NULL: at the front).
void chainLinkAfter(RtListNode*& first, RtListNode*& last, RtListNode* after, RtListNode* node) {
  node->previous = after;
  // With `after` NULL the old first node becomes the successor. On an empty chain that is NULL
  // too, so the new node ends up as both first and last.
  node->next = after ? after->next : first;
  if (node->next)
    node->next->previous = node;
  else
    last = node;
  if (after)
    after->next = node;
  else
    first = node;
}

// Clearing owner is what makes a later removal of the same node return NULL. ownsBlock must stay
// untouched, since listDelete finds the heap blocks by it. Nodes go to the pool's front, so the
// latest one freed is reused first.
void listGiveNode(RtList* list, RtListNode* node) {
  node->element = nullptr;
  node->owner = nullptr;
  chainLinkAfter(list->poolFirst, list->poolLast, nullptr, node);
}

RtListNode* listTakeNode(RtList* list) {
  if (!list->poolFirst) {
    size_t bytes = sizeof(RtListNode) * RT_LIST_BLOCK;
    RtListNode* block;
    if (list->arena) {
      block = static_cast<RtListNode*>(arenaThreadAlloc(bytes));
      if (!block) return nullptr;
      memset(block, 0, bytes);
    } else {
      block = static_cast<RtListNode*>(HT_CALLOC(RT_LIST_BLOCK, sizeof(RtListNode)));
      // Only heap blocks are marked. Nodes of arena blocks keep 0, so listDelete never passes
      // arena memory to free.
      block[0].ownsBlock = 1;
      g_heapBlocks.fetch_add(1, std::memory_order_relaxed);
    }
    // Fed in from the last to the first, because each node goes to the front: block[0] is then
    // handed out first and block[49] last. Taking a 51st node with none returned allocates a
    // second block.
    for (int i = RT_LIST_BLOCK - 1; i >= 0; --i) listGiveNode(list, &block[i]);
  }
  RtListNode* node = list->poolFirst;
  chainUnlink(list->poolFirst, list->poolLast, node);
  return node;
}

// Links a new node holding element after `after` (NULL: at the front).
RtListNode* insertAfter(RtList* list, void* element, RtListNode* after) {
  RtListNode* node = listTakeNode(list);
  if (!node) return nullptr;
  node->element = element;
  node->owner = list;
  chainLinkAfter(list->first, list->last, after, node);
  return node;
}

void* removeNode(RtList* list, RtListNode* node) {
  // The owner test rejects nodes of other lists and pooled nodes before the chains are touched;
  // unlinking one here would corrupt the end pointers.
  if (!node || node->owner != list) return nullptr;
  // Read before listGiveNode, which clears it.
  void* element = node->element;
  chainUnlink(list->first, list->last, node);
  listGiveNode(list, node);
  return element;
}

// Thread-exit run of the destructor: the elements are destroyed and the
// list emptied, so that nothing is destroyed a second time later.
void listExitHandler(void* arg) {
  auto* list = static_cast<RtList*>(arg);
  ListGuard held(list);
  // The nested call locks again, which the recursive mutex allows. Holding the lock across both
  // steps keeps other threads from seeing elements that are already destroyed.
  listDestroyElements(list);
  while (list->first) removeNode(list, list->first);
  // Cleared so that a later listSetDestructor can register a new exit run.
  list->exitHandlerSet = 0;
}

// On success the lock stays held and listIterEnd releases it, so every iterator needs its
// listIterEnd. On failure the lock is released here, as the caller has nothing to end.
RtListIter* newIter(RtList* list) {
  listLock(list);
  RtListIter* it = list->arena ? static_cast<RtListIter*>(arenaThreadAlloc(sizeof(RtListIter)))
                               : static_cast<RtListIter*>(HT_MALLOC(sizeof(RtListIter)));
  if (!it) {
    listUnlock(list);
    return nullptr;
  }
  *it = RtListIter{list, nullptr, nullptr, nullptr};
  return it;
}

// Copies the neighbours because removing the current node rewrites its links to those of the pool.
// The copies are not refreshed, so the neighbour to be visited next must stay in the list.
void iterMoveTo(RtListIter* it, RtListNode* node) {
  it->current = node;
  it->previous = node ? node->previous : nullptr;
  it->following = node ? node->next : nullptr;
}

}  // namespace

RtList* listNew(void) { return newList(false, false); }
RtList* listNewLocked(void) { return newList(false, true); }
RtList* listNewArena(void) { return newList(true, false); }
RtList* listNewArenaLocked(void) { return newList(true, true); }

void listLock(RtList* list) {
  if (list && list->lock) recMutexLock(list->lock);
}

void listUnlock(RtList* list) {
  if (list && list->lock) recMutexUnlock(list->lock);
}

void listDelete(RtList* list) {
  if (!list) return;
  // Out of the registry first, outside the list lock (an exit handler holds
  // the registry lock and then takes the list lock).
  threadAtExitRemove(listExitHandler, list);
  listLock(list);
  listDestroyElements(list);
  // Every node of a heap block is in the list's chain or its pool; the
  // block-owning nodes are gathered first and freed after both walks.
  RtListNode* owners = nullptr;
  for (RtListNode* chain : {list->first, list->poolFirst}) {
    for (RtListNode* n = chain; n;) {
      // Read first, because next is reused below to chain the owners.
      RtListNode* next = n->next;
      if (n->ownsBlock) {
        n->next = owners;
        owners = n;
      }
      n = next;
    }
  }
  while (owners) {
    RtListNode* next = owners->next;
    // The owning node is the first of its block, so its address frees all 50 nodes at once. Its
    // next was read above for that reason.
    free(owners);
    g_heapBlocks.fetch_sub(1, std::memory_order_relaxed);
    owners = next;
  }
  list->first = list->last = list->poolFirst = list->poolLast = nullptr;
  list->destructor = nullptr;
  listUnlock(list);
  recMutexDestroy(list->lock);
  list->lock = nullptr;
  if (!list->arena) free(list);
}

void listSetDestructor(RtList* list, RtListDestructor fn) {
  if (!list) return;
  bool registerNow;
  {
    ListGuard held(list);
    registerNow = fn && !list->exitHandlerSet;
    // Set under the lock before registering, so that two threads setting a destructor at once
    // cannot both register. A NULL fn leaves an existing registration in place; its run then only
    // empties the list.
    if (registerNow) list->exitHandlerSet = 1;
    list->destructor = fn;
  }
  // Registered outside the list lock: see listDelete.
  if (registerNow && threadAtExit(pthread_self(), listExitHandler, list, kExitPriority) != 0) {
    ListGuard held(list);
    list->exitHandlerSet = 0;  // not a registry thread: there is no exit run
  }
}

void* listDestroyElements(RtList* list) {
  if (!list) return nullptr;
  ListGuard held(list);
  if (!list->destructor) return nullptr;
  void* result = nullptr;
  // The step to next happens after the destructor returns, so the destructor must not remove nodes
  // from this list: a removed node's next leads into the pool.
  for (RtListNode* n = list->first; n; n = n->next)
    if (n->element) result = list->destructor(n->element);
  return result;
}

RtListNode* listPushFront(RtList* list, void* element) {
  if (!list) return nullptr;
  ListGuard held(list);
  return insertAfter(list, element, nullptr);
}

RtListNode* listPushBack(RtList* list, void* element) {
  if (!list) return nullptr;
  ListGuard held(list);
  return insertAfter(list, element, list->last);
}

RtListNode* listInsertBefore(RtList* list, void* element, RtListNode* node) {
  if (!list) return nullptr;
  ListGuard held(list);
  if (!node) return insertAfter(list, element, list->last);
  if (node->owner != list) return nullptr;
  // For the first node, previous is NULL and the insertion goes to the front. In the list A, B,
  // inserting X before B links it after A.
  return insertAfter(list, element, node->previous);
}

RtListNode* listInsertAfter(RtList* list, void* element, RtListNode* node) {
  if (!list) return nullptr;
  ListGuard held(list);
  if (node && node->owner != list) return nullptr;
  return insertAfter(list, element, node);
}

void* listRemoveNode(RtList* list, RtListNode* node) {
  if (!list) return nullptr;
  ListGuard held(list);
  return removeNode(list, node);
}

void* listRemove(RtList* list, void* element) {
  if (!list) return nullptr;
  ListGuard held(list);
  // Elements are compared by address and only the first match goes. The guard spans the search and
  // the removal, so the node cannot leave the list in between.
  return removeNode(list, listFindNode(list, element));
}

void* listPopFront(RtList* list) {
  if (!list) return nullptr;
  ListGuard held(list);
  return removeNode(list, list->first);
}

void* listPopBack(RtList* list) {
  if (!list) return nullptr;
  ListGuard held(list);
  return removeNode(list, list->last);
}

RtListNode* listFindNode(RtList* list, void* element) {
  if (!list) return nullptr;
  ListGuard held(list);
  for (RtListNode* n = list->first; n; n = n->next)
    if (n->element == element) return n;
  return nullptr;
}

// Walks twice: once to the first match, then counting up to it. Without a match the NULL node
// gives -1.
int listIndexOf(RtList* list, void* element) { return listNodeIndex(list, listFindNode(list, element)); }

int listNodeIndex(RtList* list, RtListNode* node) {
  if (!list || !node) return -1;
  ListGuard held(list);
  int i = 0;
  for (RtListNode* n = list->first; n; n = n->next, ++i)
    if (n == node) return i;
  return -1;
}

RtListNode* listNodeAt(RtList* list, int index) {
  if (!list || index < 0) return nullptr;
  ListGuard held(list);
  RtListNode* n = list->first;
  while (n && index-- > 0) n = n->next;
  return n;
}

void* listElementAt(RtList* list, int index) {
  RtListNode* n = listNodeAt(list, index);
  return n ? n->element : nullptr;
}

// No lock is taken here or in the next four functions. A caller sharing the list holds listLock
// around the call and its use of the result.
void* listFirst(RtList* list) { return list && list->first ? list->first->element : nullptr; }
void* listLast(RtList* list) { return list && list->last ? list->last->element : nullptr; }
RtListNode* listFirstNode(RtList* list) { return list ? list->first : nullptr; }
RtListNode* listLastNode(RtList* list) { return list ? list->last : nullptr; }
int listIsEmpty(RtList* list) { return !list || !list->first; }

int listCount(RtList* list) {
  if (!list) return 0;
  ListGuard held(list);
  int count = 0;
  for (RtListNode* n = list->first; n; n = n->next) ++count;
  return count;
}

void* listNodeElement(RtList*, RtListNode* node) { return node ? node->element : nullptr; }
void* listIterNodeElement(RtListNode* node) { return node ? node->element : nullptr; }

void listAppendList(RtList* dst, RtList* src) {
  // Appending a list to itself would never end, as each node taken from the front would return at
  // the back.
  if (!dst || !src || dst == src) return;
  ListGuard heldDst(dst);
  ListGuard heldSrc(src);
  while (RtListNode* n = src->first) {
    chainUnlink(src->first, src->last, n);
    // Without the new owner, dst would refuse to remove the node. src's destructor does not come
    // along; dst's applies from now on.
    n->owner = dst;
    chainLinkAfter(dst->first, dst->last, dst->last, n);
  }
  // The pool moves too because a block's nodes may be spread over both chains. Keeping them
  // together lets dst's listDelete free the whole block, and leaves src none to free.
  while (RtListNode* n = src->poolFirst) {
    chainUnlink(src->poolFirst, src->poolLast, n);
    chainLinkAfter(dst->poolFirst, dst->poolLast, dst->poolLast, n);
  }
}

RtListIter* listIterFirst(RtList* list) {
  if (!list) return nullptr;
  RtListIter* it = newIter(list);
  if (it) iterMoveTo(it, list->first);
  return it;
}

RtListIter* listIterLast(RtList* list) {
  if (!list) return nullptr;
  RtListIter* it = newIter(list);
  if (it) iterMoveTo(it, list->last);
  return it;
}

void* listIterElement(RtListIter* it) { return it && it->current ? it->current->element : nullptr; }

int listIterNext(RtListIter* it) {
  // After its current node is removed the iterator still moves on, as it uses the saved neighbour
  // and not the node's own link.
  if (!it || !it->current || !it->following) return 0;
  iterMoveTo(it, it->following);
  return 1;
}

int listIterPrev(RtListIter* it) {
  if (!it || !it->current || !it->previous) return 0;
  iterMoveTo(it, it->previous);
  return 1;
}

void listIterEnd(RtListIter* it) {
  if (!it) return;
  // Everything needed from the list is read before unlocking, since another thread may delete it
  // right after.
  RtList* list = it->list;
  bool fromArena = list->arena;
  listUnlock(list);
  if (!fromArena) free(it);
}

// 0 for a new list, and 49 after its first insertion.
int listPoolCount(RtList* list) {
  if (!list) return 0;
  ListGuard held(list);
  int count = 0;
  for (RtListNode* n = list->poolFirst; n; n = n->next) ++count;
  return count;
}

long listHeapBlocks(void) { return g_heapBlocks.load(std::memory_order_relaxed); }
