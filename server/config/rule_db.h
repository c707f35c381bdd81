// Mapping rules of a configuration: the rule record, and the operations the
// configuration code calls on a configuration's rule lists.
#pragma once
#include <stdint.h>

struct LTHD;
struct HTConfigData;
struct HTTemplate;
struct HTUidGid;
struct HTAAProt;
struct HTApplication;

// Operation of a rule.
enum HTRuleOp {
  HT_RULE_INVALID = 0,
  HT_RULE_MAP = 1,
  HT_RULE_MAPQUERY = 2,
  HT_RULE_NAMETRANS = 3,
  HT_RULE_PASS = 4,
  HT_RULE_FAIL = 5,
  HT_RULE_DEFPROT = 6,
  HT_RULE_PROTECT = 7,
  HT_RULE_EXEC = 8,
  HT_RULE_SERVICE = 9,
  HT_RULE_REDIRECT = 10,
  HT_RULE_USEPROXY = 11,
  HT_RULE_PROXY = 12,
  HT_RULE_PROXYCBR = 13,
  HT_RULE_PROXYDNX = 14,
  HT_RULE_URLTERM = 15,
  HT_RULE_REVERSEPASS = 16,
  HT_RULE_INVREWRITE = 17,
  HT_RULE_END = 18,
};

// One mapping rule, heap memory owned by its configuration's rule list. The
// ReversePass, InvalidateRewrite and cache-name lists use records whose
// fields are the first fields of this one, in the same order.
struct HTRuleEntry {
  HTRuleEntry* next;
  int index;
  int op;  // HTRuleOp
  HTTemplate* tmpl;
  char* templateText;
  HTTemplate* replacement;
  char* serverAddress;
  uint16_t serverPort;  // 0 any
  HTTemplate* queryTemplate;
  HTTemplate* queryReplacement;
  HTUidGid* uidGid;
  char* protectionFile;
  HTAAProt* protection;
  // Option block.
  int redirectCode;
  int useSession;
  int noCaching;
  int noCacheOnRange;
  int cacheConcurrentServing;
  int ignoreClientSideCacheControl;
  char* junctionPrefix;
  HTApplication* application;
};

// Frees the rule tree, every rule and every named protection setup of the
// configuration and empties the lists.
void HTRuleDB_clear(HTConfigData* configuration, LTHD* lthd);
// Post-load check of conflicting rules; also builds the rule tree.
void HTRuleDB_checkConflicts(HTConfigData* configuration, LTHD* lthd);
// Free the ReversePass, InvalidateRewrite and cache-name rules.
void HTReverseDB_clear(HTConfigData* configuration);
void HTInvalidateDB_clear(HTConfigData* configuration);
void CacheRuleDB_clear(HTConfigData* configuration);
