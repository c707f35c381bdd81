// The plug-in directives of the "Main" parser: every API step directive,
// and the NameTrans and Service rules, which are mapping rules and API
// classes at once.
#include <string.h>

#include "corvlib/trace.h"
#include "server/config/config_data.h"
#include "server/config/main_parser.h"
#include "server/config/plugin_classes.h"
#include "server/config/rule_db.h"
#include "server/config/static_config.h"
#include "server/utils/engine_messages.h"
#include "server/utils/instance_tag.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_ARGUMENTS;

// The step of a directive word, or NULL when the word names no step
// directive.
const HTApiStepRow* findStep(const char* word) {
  const HTApiStepRow* row = HTApiStep_find(word);
  return row && row->leastWords > 0 ? row : nullptr;
}

// NameTrans and Service lines are mapping rules as well.
int ruleOp(HTApiStep step) {
  switch (step) {
    case HT_API_STEP_NAMETRANS: return HT_RULE_NAMETRANS;
    case HT_API_STEP_SERVICE: return HT_RULE_SERVICE;
    default: return 0;
  }
}

// Appends the mapping rule of a NameTrans or Service line to the
// translation's rule list; the plug-in function is its replacement.
void appendPluginRule(int op, const char* tmpl, const char* function, const char* address, HTConfigData* c,
                      LTHD* lthd) {
  HTAppendRule_wrap(op, tmpl, function, address, nullptr, nullptr, nullptr, nullptr, c, lthd);
}

}  // namespace

int ApiClass_configParser(HT_PARSER_ARGS) {
  (void)rest, (void)file;
  if (!words || count < 1 || !words[0]) return 0;
  const HTApiStepRow* d = findStep(words[0]);
  if (!d) return 0;
  if (count < d->leastWords) {
    // The API directives' own wording; the catalog's message of that
    // number names the directive ("... to directive: %s").
    HTConfigReader_error(reader, lthd, "%s", "Invalid number of parameters to API directive");
    return 1;
  }
  const bool transmogrifier = d->id == HT_API_STEP_TRANSMOGRIFIER;
  const bool dataFilter = d->id == HT_API_STEP_DATAFILTER;
  if (transmogrifier && ApiClass_dataFilter(configuration)) {
    HTConfigReader_error(reader, lthd, "%s", HTMsg(HT_MSG_TRANSMOGRIFIER_DISABLED));
    return 1;
  }
  if (dataFilter && (ApiClass_dataFilter(configuration) || ApiClass_hasTransmogrifier(configuration))) {
    HTConfigReader_error(reader, lthd, "%s", HTMsg(HT_MSG_DATA_FILTER_DISABLED));
    return 1;
  }
  if (d->id == HT_API_STEP_SERVERINIT && strstr(words[1], "cbr") && HTMyStaticConfig.breakRequestLoop == -1) {
    HTMakeInstanceTag();
    HTMyStaticConfig.breakRequestLoop = 0;
    HTTRACE(kTrace, "set break request Loop to 0, because CBR is enabled.\n");
  }
  if (const int op = ruleOp(d->id)) {
    const char* address = count > 3 ? words[3] : nullptr;
    HTTRACE(kTrace, "Found....... %s rule.\n", d->name);
    HTTRACE(kTrace, "Service..... %s using %s, for %s.\n", words[1], words[2], address ? address : "any address");
    appendPluginRule(op, words[1], words[2], address, configuration, lthd);
  }
  configuration->apiSteps |= d->bit;
  if (ApiClassParse(words, count, 0, configuration, lthd) != 0) HTConfigReader_logWhere(reader, lthd);
  return 1;
}
