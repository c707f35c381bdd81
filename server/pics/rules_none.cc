// Rating rules before the rule parser exists: a configuration has none.
#include "server/pics/rules.h"

#include "corvlib/list.h"
#include "server/config/config_data.h"

void HTPicsRule_deleteAll(HTConfigData* configuration, LTHD*) {
  HTList_delete(configuration->picsRules);
  configuration->picsRules = nullptr;
  configuration->picsFilter = 1;
}

void HTPicsRule_addLocalPass(HTConfigData*, LTHD*) {}
