// A doubly linked list of untyped elements. Nodes come from a per-list pool
// filled in blocks of 50, from the heap or from the calling thread's arena;
// a list may have a recursive lock and an element destructor.
//
// Every operation except listFirst, listLast, listFirstNode, listLastNode,
// listIsEmpty and the node accessors runs under the list's lock (nothing for
// an unlocked list). An iterator holds the lock from listIterFirst or
// listIterLast until listIterEnd; the same thread may use the list inside
// the loop, and the iterator survives removing its current node.
//
// Arena lists take their head, nodes and iterators from the arena of the
// thread that asks: they belong to one thread, and end with it.
#pragma once

#include "server/runtime/mutex_objects.h"
#include "server/runtime/rt_api.h"

#define RT_LIST_BLOCK 50  // nodes per pool block

typedef void* (*RtListDestructor)(void* element);

struct RtList;

struct RtListNode {
  RtListNode* next;
  RtListNode* previous;
  void* element;
  int ownsBlock;  // 1 for the first node of a heap block, whose address is the block's
  RtList* owner;  // the list whose chain holds the node; NULL in a pool
};

struct RtList {
  RtListNode* first;
  RtListNode* last;
  int arena;  // 1 when nodes and iterators come from the thread's arena
  RtListDestructor destructor;
  RtListNode* poolFirst;  // free nodes
  RtListNode* poolLast;
  RecursiveMutex* lock;  // NULL for an unlocked list
  int exitHandlerSet;    // the thread-exit destructor run is registered
};

struct RtListIter {
  RtList* list;
  RtListNode* previous;  // links of the current node, taken when it became current
  RtListNode* current;
  RtListNode* following;
};

CORV_BEGIN_DECLS

// New empty lists: heap or arena, unlocked or locked. Never NULL for heap
// lists (out of memory is fatal); NULL when the arena has no memory.
QEL_RT_API RtList* listNew(void);
QEL_RT_API RtList* listNewLocked(void);
QEL_RT_API RtList* listNewArena(void);
QEL_RT_API RtList* listNewArenaLocked(void);
// Runs the destructor over the elements, removes the thread-exit run of it,
// frees every heap node block once, then frees the lock and (for a heap
// list) the head. The list must not be used afterwards. NULL is accepted.
QEL_RT_API void listDelete(RtList* list);
// Sets the element destructor. The first time a destructor is set, the
// calling thread (when started through threadStart) gets an exit handler of
// priority 1000 that destroys the elements and empties the list.
QEL_RT_API void listSetDestructor(RtList* list, RtListDestructor fn);
// Calls the destructor on every non-NULL element, first to last, and returns
// the last result; NULL without a destructor. The elements stay in the list.
QEL_RT_API void* listDestroyElements(RtList* list);

QEL_RT_API void listLock(RtList* list);
QEL_RT_API void listUnlock(RtList* list);

// Insertions return the new node, or NULL (nothing changed) when no node
// could be had or `node` is not in this list. Before NULL inserts at the
// back, after NULL at the front.
QEL_RT_API RtListNode* listPushFront(RtList* list, void* element);
QEL_RT_API RtListNode* listPushBack(RtList* list, void* element);
QEL_RT_API RtListNode* listInsertBefore(RtList* list, void* element, RtListNode* node);
QEL_RT_API RtListNode* listInsertAfter(RtList* list, void* element, RtListNode* node);

// Removals return the element, or NULL when there is none (a node that is
// not in this list is left alone).
QEL_RT_API void* listRemoveNode(RtList* list, RtListNode* node);
QEL_RT_API void* listRemove(RtList* list, void* element);
QEL_RT_API void* listPopFront(RtList* list);
QEL_RT_API void* listPopBack(RtList* list);

QEL_RT_API RtListNode* listFindNode(RtList* list, void* element);
QEL_RT_API int listIndexOf(RtList* list, void* element);
QEL_RT_API int listNodeIndex(RtList* list, RtListNode* node);
QEL_RT_API void* listElementAt(RtList* list, int index);
QEL_RT_API RtListNode* listNodeAt(RtList* list, int index);
QEL_RT_API void* listFirst(RtList* list);
QEL_RT_API void* listLast(RtList* list);
QEL_RT_API RtListNode* listFirstNode(RtList* list);
QEL_RT_API RtListNode* listLastNode(RtList* list);
QEL_RT_API int listIsEmpty(RtList* list);
QEL_RT_API int listCount(RtList* list);
QEL_RT_API void* listNodeElement(RtList* list, RtListNode* node);
QEL_RT_API void* listIterNodeElement(RtListNode* node);

// Moves every node of src, in order, to the end of dst, and src's pool to
// dst's pool. Locks dst, then src.
QEL_RT_API void listAppendList(RtList* dst, RtList* src);

// Iterators: at the first or last node (no current node on an empty list).
QEL_RT_API RtListIter* listIterFirst(RtList* list);
QEL_RT_API RtListIter* listIterLast(RtList* list);
QEL_RT_API void* listIterElement(RtListIter* it);
// 1 when the iterator moved, 0 at the end (it then stays where it was).
QEL_RT_API int listIterNext(RtListIter* it);
QEL_RT_API int listIterPrev(RtListIter* it);
// Releases the list's lock and frees the iterator.
QEL_RT_API void listIterEnd(RtListIter* it);

// Diagnostics: free nodes in a list's pool, and heap node blocks the
// process holds.
QEL_RT_API int listPoolCount(RtList* list);
QEL_RT_API long listHeapBlocks(void);

CORV_END_DECLS
