// The plug-in directives of the "Main" parser: every API step directive,
// and the NameTrans and Service rules, which are mapping rules and API
// classes at once.
#include <string.h>

#include "corvlib/catalog.h"
#include "corvlib/trace.h"
#include "server/config/config_data.h"
#include "server/config/main_parser.h"
#include "server/config/plugin_classes.h"
#include "server/config/rule_db.h"
#include "server/config/static_config.h"
#include "server/utils/engine_messages.h"
#include "server/utils/instance_tag.h"

namespace {

constexpr int kTrace = 7;

struct StepDirective {
  const char* name;
  int leastWords;
  int bit;      // step-mask bit number
  int ruleOp;   // mapping-rule operation, 0 for plain steps
};

// One row per directive: its least word count and its step-mask bit.
constexpr StepDirective kSteps[] = {
    {"serverinit", 2, 0, 0},
    {"midnight", 2, 1, 0},
    {"preexit", 2, 2, 0},
    {"authentication", 3, 3, 0},
    {"nametrans", 3, 4, HT_RULE_NAMETRANS},
    {"authorization", 3, 5, 0},
    {"objecttype", 3, 6, 0},
    {"postauth", 2, 7, 0},
    {"service", 3, 8, HT_RULE_SERVICE},
    {"error", 3, 9, 0},
    {"log", 3, 10, 0},
    {"datafilter", 2, 11, 0},
    {"transmogrifier", 2, 12, 0},
    {"postexit", 2, 13, 0},
    {"serverterm", 2, 14, 0},
    {"picsdblookup", 2, 15, 0},
    {"throttlecheck", 2, 16, 0},
    {"determinethrottling", 2, 17, 0},
    {"picsrulelookup", 2, 18, 0},
    {"gcadvisor", 2, 19, 0},
    {"proxyadvisor", 2, 20, 0},
};

const StepDirective* findStep(const char* word) {
  for (const StepDirective& s : kSteps) {
    if (strcmp(s.name, word) == 0) return &s;
  }
  return nullptr;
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
  const StepDirective* d = findStep(words[0]);
  if (!d) return 0;
  if (count < d->leastWords) {
    HTConfigReader_error(reader, lthd, "%s", HTCatalog_text(4, 1, 7, "Invalid number of parameters to API directive"));
    return 1;
  }
  const bool transmogrifier = strcmp(d->name, "transmogrifier") == 0;
  const bool dataFilter = strcmp(d->name, "datafilter") == 0;
  if (transmogrifier && ApiClass_dataFilter(configuration)) {
    HTConfigReader_error(reader, lthd, "%s", HTMsg(60));
    return 1;
  }
  if (dataFilter && (ApiClass_dataFilter(configuration) || ApiClass_hasTransmogrifier(configuration))) {
    HTConfigReader_error(reader, lthd, "%s", HTMsg(57));
    return 1;
  }
  if (strcmp(d->name, "serverinit") == 0 && strstr(words[1], "cbr") && HTMyStaticConfig.breakRequestLoop == -1) {
    HTMakeInstanceTag();
    HTMyStaticConfig.breakRequestLoop = 0;
    HTTRACE(kTrace, "set break request Loop to 0, because CBR is enabled.\n");
  }
  if (d->ruleOp) {
    const char* address = count > 3 ? words[3] : nullptr;
    HTTRACE(kTrace, "Found....... %s rule.\n", d->name);
    HTTRACE(kTrace, "Service..... %s using %s, for %s.\n", words[1], words[2], address ? address : "any address");
    appendPluginRule(d->ruleOp, words[1], words[2], address, configuration, lthd);
  }
  configuration->apiSteps |= 1u << d->bit;
  if (ApiClassParse(words, count, 0, configuration, lthd) != 0) HTConfigReader_logWhere(reader, lthd);
  return 1;
}
