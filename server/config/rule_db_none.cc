// Mapping rules before the rule directives exist: no parser appends a rule
// or a named protection setup, so the lists stay empty and there is nothing
// to check.
#include "corvlib/list.h"
#include "server/config/config_data.h"
#include "server/config/rule_db.h"

void HTRuleDB_clear(HTConfigData* c, LTHD*) {
  c->rules = nullptr;
  c->rulesTail = nullptr;
  c->ruleTree = nullptr;
  HTList_delete(c->namedProtections);
  c->namedProtections = nullptr;
  c->execDirPass = 0;
}

void HTRuleDB_checkConflicts(HTConfigData*, LTHD*) {}

void HTReverseDB_clear(HTConfigData* c) {
  c->reverseRules = nullptr;
  c->reverseRulesTail = nullptr;
}

void HTInvalidateDB_clear(HTConfigData* c) {
  c->invalidateRules = nullptr;
  c->invalidateRulesTail = nullptr;
}

void CacheRuleDB_clear(HTConfigData* c) {
  c->cacheRules = nullptr;
  c->cacheRulesTail = nullptr;
}
