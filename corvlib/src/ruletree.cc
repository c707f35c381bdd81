// The rule tree: a trie over the fixed prefixes of the rule templates.
#include "corvlib/ruletree.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <map>
#include <new>
#include <vector>

#include "corvlib/memory.h"
#include "corvlib/template.h"

namespace {

struct Node {
  std::map<unsigned char, Node*> next;
  std::vector<int> here;  // positions in `entries` of the rules whose prefix ends here, by index
  // Deletes the subtree recursively, one level for each character of a prefix.
  ~Node() {
    for (auto& child : next) delete child.second;
  }
};

// Lowers ASCII letters when case does not matter. Build and lookup both go through it, or they
// would walk different branches.
inline unsigned char fold(unsigned char c, bool caseSense) {
  return (!caseSense && c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

}  // namespace

struct HTRuleTree {
  std::vector<HTRuleTreeEntry> entries;
  std::vector<HTTemplate*> addresses;  // compiled address templates, NULL for any
  Node root;
  bool caseSense;
};

// Copies the entries but not the templates they point to, so those must outlive the tree. Entries
// without a template are skipped, and `addresses` grows in step with `entries` so that one
// position serves both.
HTRuleTree* HTRuleTree_build(const HTRuleTreeEntry* entries, int count, int caseSense) {
  auto* tree = new (std::nothrow) HTRuleTree;
  if (!tree) HTMemory_outOfMemory("corvlib/ruletree", "HTRuleTree_build", __LINE__, sizeof(HTRuleTree));
  tree->caseSense = caseSense != 0;
  for (int i = 0; i < count; ++i) {
    if (!entries[i].tmpl) continue;
    tree->entries.push_back(entries[i]);
    tree->addresses.push_back(entries[i].address ? HTTemplate_compile(entries[i].address) : nullptr);
  }
  for (size_t pos = 0; pos < tree->entries.size(); ++pos) {
    const HTRuleTreeEntry& e = tree->entries[pos];
    const char* pattern = HTTemplate_pattern(e.tmpl);
    size_t prefix = HTTemplate_prefixLength(e.tmpl);
    Node* node = &tree->root;
    for (size_t k = 0; k < prefix; ++k) {
      unsigned char c = fold(static_cast<unsigned char>(pattern[k]), tree->caseSense);
      // A reference to the map slot, so that storing the new node links it into the tree.
      Node*& child = node->next[c];
      if (!child) child = new Node;
      node = child;
    }
    // A template with no fixed prefix lands in the root and is tried for each text.
    node->here.push_back(static_cast<int>(pos));
  }
  // Keep each node's rules sorted by index, so a lookup can skip to the
  // first one above the cursor.
  std::vector<Node*> stack{&tree->root};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    std::sort(n->here.begin(), n->here.end(),
              [tree](int a, int b) { return tree->entries[a].index < tree->entries[b].index; });
    for (auto& child : n->next) stack.push_back(child.second);
  }
  return tree;
}

// Frees the address templates, which the tree compiled itself; the rule templates stay with the
// caller.
void HTRuleTree_free(HTRuleTree* tree) {
  if (!tree) return;
  for (HTTemplate* t : tree->addresses) HTTemplate_free(t);
  delete tree;
}

// Returns the matching rule with the lowest index above `*cursor` and moves the cursor to it, so
// repeated calls starting from -1 give the matches in rule order. Indexes should be distinct, as a
// step passes over others with the same one. With a null cursor the first match is returned.
void* HTRuleTree_next(const HTRuleTree* tree, int* cursor, const char* text, const char* host, uint16_t port) {
  if (!tree || !text) return nullptr;
  const int after = cursor ? *cursor : -1;
  const int mode = tree->caseSense ? HT_MATCH_CASE : HT_MATCH_NOCASE;
  int bestIndex = INT_MAX;
  int bestPos = -1;
  const Node* node = &tree->root;
  // Walks down the text and tries the rules at each node passed. With prefixes "/" at index 5 and
  // "/docs/" at index 2, the text "/docs/a" meets 5 first and then replaces it by 2; the next
  // call, with cursor 2, returns 5.
  for (size_t k = 0;; ++k) {
    for (int pos : node->here) {
      const HTRuleTreeEntry& e = tree->entries[pos];
      if (e.index <= after) continue;
      if (e.index >= bestIndex) break;  // sorted: nothing better at this node
      // Sharing the prefix is not enough; the whole template must match.
      if (!HTTemplate_match(e.tmpl, nullptr, text, mode, nullptr)) continue;
      const HTTemplate* address = tree->addresses[pos];
      // A null host or a zero port leaves that condition of the rule untested.
      if (host && address && HTTemplate_matchAddress(address, host) != HT_ADDR_MATCH) continue;
      if (port && e.port && e.port != port) continue;
      bestIndex = e.index;
      bestPos = pos;
      // Later rules at this node have no lower index, but deeper nodes may.
      break;
    }
    unsigned char c = static_cast<unsigned char>(text[k]);
    if (!c) break;
    auto it = node->next.find(fold(c, tree->caseSense));
    if (it == node->next.end()) break;
    node = it->second;
  }
  if (bestPos < 0) return nullptr;
  if (cursor) *cursor = bestIndex;
  return tree->entries[bestPos].rule;
}
