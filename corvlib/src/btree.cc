// HTBTree: an ordered multiset of caller elements.
#include "corvlib/btree.h"

#include <set>

#include "ht_allocator.h"

namespace {

// Keeps the caller's pointers sorted by the caller's compare function, equal elements included.
// Order turns the three-way result into the less-than test that the multiset needs for inserting
// and searching. What the function compares must therefore not change while an element is in the
// tree.
struct Order {
  HTBTreeCompare compare;
  bool operator()(const void* a, const void* b) const { return compare(a, b) < 0; }
};

}  // namespace

struct HTBTree {
  explicit HTBTree(HTBTreeCompare compare) : elements(Order{compare}) {}
  std::multiset<void*, Order, corv::HTAllocator<void*>> elements;
};

HTBTree* HTBTree_create(HTBTreeCompare compare) { return compare ? corv::htNew<HTBTree>(compare) : nullptr; }

void HTBTree_delete(HTBTree* tree, HTBTreeFreeFn freeElement) {
  if (!tree) return;
  if (freeElement) {
    // Destroying the set compares nothing and drops only pointers, so the elements may be freed
    // before it.
    for (void* e : tree->elements) freeElement(e);
  }
  corv::htDelete(tree);
}

int HTBTree_insert(HTBTree* tree, void* element) {
  if (!tree || !element) return 0;
  tree->elements.insert(element);  // after its equals: insertion order kept
  return 1;
}

void* HTBTree_find(const HTBTree* tree, const void* probe) {
  if (!tree || !probe) return nullptr;
  auto it = tree->elements.lower_bound(const_cast<void*>(probe));
  // lower_bound gives the first element not less than the probe, which may be a greater one, hence
  // the second comparison. Among equals the earliest inserted is found.
  if (it == tree->elements.end() || tree->elements.key_comp().compare(*it, probe) != 0) return nullptr;
  return *it;
}

int HTBTree_walk(HTBTree* tree, HTBTreeWalkFn fn, void* argument) {
  if (!tree || !fn) return 0;
  int visited = 0;
  for (auto it = tree->elements.begin(); it != tree->elements.end(); ++it) {
    // Counted before the call, so a walk stopped at the third element returns 3.
    ++visited;
    if (fn(*it, argument)) break;
  }
  return visited;
}

int HTBTree_count(const HTBTree* tree) { return tree ? static_cast<int>(tree->elements.size()) : 0; }
