// The parts of a rule that name users and clients: its group file and its
// applies-to definition, read with the access-control code.
#include <errno.h>
#include <stdlib.h>

#include "corvlib/trace.h"
#include "server/auth/auth_lex.h"
#include "server/auth/group_file.h"
#include "server/config/config_values.h"
#include "server/pics/rules.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"

void HTPicsRule_setGroupFile(HTPicsRule* rule, const char* path, LTHD* lthd) {
  HTConfig_setText(&rule->groupFile, path);
  errno = 0;
  if (HTAA_readGroupFile(path, lthd)) {
    HTAA_releaseGroupFile();
    return;
  }
  // The rule keeps the path: the file is read again whenever the rule is
  // tried, and may be there by then.
  HTLog_error(HTMsg(HT_MSG_PICS_GROUP_FILE_UNREADABLE), lthd, errno);
}

void HTPicsRule_setAppliesTo(HTPicsRule* rule, const char* value, LTHD* lthd) {
  HTPicsRule_freeAppliesTo(rule, lthd);
  if (lex_fromString(value, lthd)) rule->appliesTo = HTAA_parseGroupDef(nullptr, lthd);
  if (!rule->appliesTo) {
    HTLog_error("%s", lthd, HTMsg(HT_MSG_PICS_APPLIES_TO_UNREADABLE));
    return;
  }
  if (HTTRACE_ON(HT_TRACE_PICS)) HTAA_printGroupDef(rule->appliesTo);
}

void HTPicsRule_freeAppliesTo(HTPicsRule* rule, LTHD* lthd) {
  if (rule->appliesTo) GroupDef_delete(rule->appliesTo, lthd);
  rule->appliesTo = nullptr;
}
