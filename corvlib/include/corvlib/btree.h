// HTBTree: a sorted collection of caller elements under a caller comparison.
//
// The tree holds pointers; the elements belong to the caller until
// HTBTree_delete hands each one to the free function given there. Elements
// that compare equal are all kept, in insertion order, so no inserted
// element is lost; a find gives the earliest inserted of them. Not
// thread-safe: the owner serialises access (the password file records hold a
// lock around their tree).
#pragma once

#include "corvlib/export.h"

typedef struct HTBTree HTBTree;

// Orders two elements: negative, 0 or positive as for strcmp.
typedef int (*HTBTreeCompare)(const void* a, const void* b);
// Called for each element of a walk; a non-zero result stops the walk.
typedef int (*HTBTreeWalkFn)(void* element, void* argument);
// Frees one element when the tree is deleted.
typedef void (*HTBTreeFreeFn)(void* element);

CORV_BEGIN_DECLS

// A new, empty tree ordered by compare (which must not be NULL).
CORV_API HTBTree* HTBTree_create(HTBTreeCompare compare);
// Frees the tree; with a free function, each element is first handed to it,
// in order. NULL tree is accepted.
CORV_API void HTBTree_delete(HTBTree* tree, HTBTreeFreeFn freeElement);

// Inserts an element (not NULL) at its place. Returns 1, or 0 when nothing
// was inserted (NULL tree or element).
CORV_API int HTBTree_insert(HTBTree* tree, void* element);
// The first inserted element that compares equal to probe, or NULL. probe is
// compared like an element, so it may be a stack record that holds only the
// fields the comparison reads.
CORV_API void* HTBTree_find(const HTBTree* tree, const void* probe);
// Calls fn for every element in order until it returns non-zero, and returns
// how many elements were visited. The callback may insert elements; those
// that sort after the current one are visited in the same walk.
CORV_API int HTBTree_walk(HTBTree* tree, HTBTreeWalkFn fn, void* argument);
CORV_API int HTBTree_count(const HTBTree* tree);

CORV_END_DECLS
