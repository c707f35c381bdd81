// HTList: a singly linked list of untyped objects with a head node.
//
// The head node's object is NULL; the elements follow in order. A walk with
// HTList_nextObject sees elements appended during the walk. Nodes are heap
// memory owned by the list; the objects belong to the caller.
#pragma once
#include <stddef.h>

#include "corvlib/export.h"

struct HTList {
  void* object;
  HTList* next;
};

// Predicate for HTList_removeIf: non-zero removes the element.
typedef int (*HTListPredicate)(const void* object, const void* argument);

CORV_BEGIN_DECLS

CORV_API void HTList_init(void);
CORV_API HTList* HTList_new(void);
// Frees the head and every node (not the objects). NULL is accepted.
CORV_API void HTList_delete(HTList* list);
// Inserts the object right after the given node (at the front when the node
// is the head) and returns the new node.
CORV_API HTList* HTList_addObject(HTList* node, void* object);
// Appends at the end and returns the new node.
CORV_API HTList* HTList_append(HTList* list, void* object);
// Inserts the object before the first node holding `existing`, or at the
// end when `existing` is not in the list. Returns the new node.
CORV_API HTList* HTList_insertBefore(HTList* list, const void* existing, void* object);
// Removes the first node holding the object: 1 when one was removed.
CORV_API int HTList_remove(HTList* list, const void* object);
// Removes every element the predicate accepts; returns how many.
CORV_API int HTList_removeIf(HTList* list, HTListPredicate predicate, const void* argument);
// Removes and returns the first element, NULL when empty.
CORV_API void* HTList_pop(HTList* list);
// The element at a position from 0, NULL past the end.
CORV_API void* HTList_slot(const HTList* list, int index);
CORV_API int HTList_length(const HTList* list);
CORV_API int HTList_isEmpty(const HTList* list);
// Finds a text element: mode 1 exact byte comparison; mode 0 the first
// element that begins with the text, compared without case. NULL if none.
CORV_API char* HTList_findString(const HTList* list, const char* text, int mode);
// Frees a node that the caller has unlinked.
CORV_API void HTList_freeNode(HTList* node);
// Walk: HTList* cur = list; while ((obj = HTList_nextObject(&cur))) ...
CORV_API void* HTList_nextObject(HTList** cursor);

CORV_END_DECLS
