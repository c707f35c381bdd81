// The rule tree: an index over an ordered list of rules, each a URL template
// with an optional server-address template and port, that hands out the
// rules matching a text in list order from a cursor.
//
// The tree is a trie over the fixed prefix of each template (the text before
// its first "*"). Looking a text up walks the trie along the text, so only
// rules whose prefix the text begins with are candidates; each candidate is
// then matched whole. The answer is the candidate with the smallest index
// above the cursor, so successive calls yield the same rules, in the same
// order, as a plain walk of the list would.
//
// A tree is built once from all its rules and only read afterwards; many
// threads may look up at once.
#pragma once
#include <stdint.h>

#include "corvlib/export.h"

struct HTTemplate;
typedef struct HTRuleTree HTRuleTree;

// One rule as the tree sees it. `index` orders the rules (unique, from 0);
// `rule` is returned to the caller. `address` (a template text, NULL for
// any) and `port` (0 for any) limit the rule to a server.
struct HTRuleTreeEntry {
  void* rule;
  int index;
  const HTTemplate* tmpl;
  const char* address;
  uint16_t port;
};

CORV_BEGIN_DECLS

// Builds a tree over `count` entries; caseSense 1 matches byte for byte,
// 0 without regard to case. The entries are copied (the templates are not:
// they must outlive the tree). Out of memory is fatal.
CORV_API HTRuleTree* HTRuleTree_build(const HTRuleTreeEntry* entries, int count, int caseSense);
CORV_API void HTRuleTree_free(HTRuleTree* tree);

// The next rule after the cursor (an index; -1 to start) whose template
// matches the text and whose address and port admit the server: a host of
// NULL admits every rule, otherwise a rule with an address applies only when
// the address template matches the host; a port of 0 admits every rule,
// otherwise a rule port must be 0 or equal. Stores the rule's index in
// *cursor and returns its `rule`, or NULL when there is none.
CORV_API void* HTRuleTree_next(const HTRuleTree* tree, int* cursor, const char* text, const char* host, uint16_t port);

CORV_END_DECLS
