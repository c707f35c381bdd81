// Application blocks and the default action of a refused request.
#include "server/config/application.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "corvlib/apptable.h"
#include "corvlib/dll.h"
#include "corvlib/htstring.h"
#include "corvlib/libconfig.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/trace.h"
#include "server/config/config.h"
#include "server/config/config_reader.h"
#include "server/config/rule_db.h"
#include "server/proxy/sthd.h"

namespace {

// Turns Application blocks into entries of a configuration's application table and answers for
// them while requests run. The parser gathers limit, time-out and action in locals and registers
// them in one call once the block has ended, so the order of the lines inside a block matters only
// where a directive is repeated. Rules get their entry by name through a lookup that creates a
// placeholder if needed, and the read time-out is later taken from the entry attached to the
// request's rule.
constexpr HTTraceComponent kTrace = HT_TRACE_ARGUMENTS;
constexpr int kDefaultTimeout = 300;
constexpr int kDefaultCode = 503;

// Null when there is no configuration or it has no libConfig; callers then register nothing.
HTAppTable* tableOf(HTConfigData* c) { return c && c->libConfig ? c->libConfig->runtime.applications : nullptr; }

// Accepts digits only, so a sign, a blank or an empty word is refused before atoi sees it.
bool isNumber(const char* text) {
  if (!text || !*text) return false;
  for (const char* p = text; *p; ++p) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

// Compares just the first n characters without regard to case, so a longer word that starts with
// the name matches too.
bool keyword(const char* word, const char* name, size_t n) { return strncasecomp(word, name, n) == 0; }

}  // namespace

int HTApplication_defaultAction(int code, const char* parameter, LTHD* lthd) {
  if (!lthd) return 0;
  switch (code) {
    case 301:
    case 302:
      if (parameter && *parameter) {
        lthd->HTReason = 2;
        // The copy comes from the request's pool, so the location does not depend on the
        // parameter's storage.
        lthd->HTLocation = HTPool_strdup(parameter, lthd);
        return 1;
      }
      lthd->HTReason = 13;  // a redirect without a destination
      return 0;
    case 404: lthd->HTReason = 16; return 0;
    case 500: lthd->HTReason = 42; return 0;
    case 503: lthd->HTReason = 43; return 0;
    default:
      if (code >= 400 && code <= 599) {
        // For example, code 429 gives reason 44 and status 429, while 200 falls to reason 43.
        lthd->HTReason = 44;
        lthd->HTOut.status = code;
      } else {
        lthd->HTReason = 43;
      }
      return 0;
  }
}

HTApplication* HTApplication_findOrDefine(const char* name, HTConfigData* c) {
  HTAppTable* table = tableOf(c);
  if (!table || !name || !*name) return nullptr;
  // Looking first keeps the settings of an application that is already registered; only an unknown
  // name gets the placeholder with limit 0.
  if (HTApplication* app = HTAppTable_find(table, name)) return app;
  return HTAppTable_define(table, name, 0, kDefaultTimeout, HTApplication_defaultAction, kDefaultCode, nullptr);
}

int HTApplication_requestReadTimeout(LTHD* lthd) {
  if (!lthd) return 0;
  const HTRuleEntry* rule = lthd->HTRuleOptions;
  // An application's own time-out takes precedence over the configuration-wide value, whichever is
  // longer.
  if (rule && rule->application) return HTApplication_readTimeout(rule->application);
  const HTConfigData* c = HTConfig_current(lthd);
  return c ? c->readTimeout : 0;
}

void HTApplication_parseConfig(FILE* file, int endsOnBrace, const char* nameText, LTHD* lthd) {
  // The name points into the reader's line, which the block's lines replace.
  const std::string name = nameText ? nameText : "";
  HTTRACE(kTrace, "HTApplication_parseConfig...%s ending on brace\n", endsOnBrace ? "" : " NOT");
  STHD* s = HTSthd(lthd);
  HTConfigReader* reader = s && s->configReader ? s->configReader : HTConfig_reader();
  int limit = 10, timeout = 0, code = kDefaultCode;
  HTAppActionFn action = nullptr;
  std::string parameter;
  HTConfigWords words;
  char* rest = nullptr;
  int count = 0;
  bool done = false;
  // A null file skips the loop, and the application is still registered with the defaults.
  while (!done && file && HTConfigReader_nextDirective(reader, words, &rest, &count, file, 1, lthd)) {
    for (int i = 0; i < count; ++i) HTTRACE(kTrace, "HTApplication_parseConfig...lex_item=%s\n", words[i]);
    if (endsOnBrace && strcmp(words[0], "}") == 0) break;
    const char* word = words[0];
    const char* next = count > 1 ? words[1] : nullptr;
    if (keyword(word, "ThreadLimit", 11)) {
      if (isNumber(next)) {
        limit = atoi(next);
        HTTRACE(kTrace, "HTApplication_parseConfig... Thread limit = %d percent\n", limit);
      } else {
        HTTRACE(kTrace, "HTApplication_parseConfig... Thread limit = >>%s<< ???? \n", next ? next : "");
      }
    } else if (keyword(word, "ReadTimeout", 11)) {
      if (isNumber(next)) {
        timeout = atoi(next);
        // "ReadTimeout 2 Minutes" gives 120; without that third word the number is kept as
        // seconds.
        if (count > 2 && strcasecomp(words[2], "Minutes") == 0) timeout *= 60;
        HTTRACE(kTrace, "HTApplication_parseConfig... Read Timeout = %d\n", timeout);
      } else {
        HTTRACE(kTrace, "HTApplication_parseConfig... Read Timeout = >>%s<< ????? \n", next ? next : "");
      }
    } else if (keyword(word, "Action", 6) && next) {
      int paramAt = 2;
      if (isNumber(next)) {
        code = atoi(next);
        // A numeric action cancels a function loaded by an earlier Action line, so the default
        // action is chosen after the loop.
        action = nullptr;
        HTTRACE(kTrace, "HTApplication_parseConfig... action code = %d\n", code);
      } else {
        // "module:function", also written with blanks around the colon.
        std::string module = next, function;
        size_t colon = module.find(':');
        if (colon != std::string::npos) {
          function = module.substr(colon + 1);
          module.erase(colon);
        }
        // paramAt moves past each word used for the function name. "mod:fn x" leaves it at 2,
        // while "mod : fn x" moves it to 4, so x is the parameter in both.
        if (function.empty() && count > paramAt && strcmp(words[paramAt], ":") == 0) ++paramAt;
        if (function.empty() && count > paramAt) function = words[paramAt++];
        char error[256];
        void* handle = module.empty() ? nullptr : HTDll_load(module.c_str(), error, sizeof error);
        void* fn = handle ? HTDll_symbol(handle, function.c_str()) : nullptr;
        if (!fn) {
          HTTRACE(kTrace, "HTApplication_parseConfig... could not load the function %s:%s\n", module.c_str(),
                  function.c_str());
          continue;  // the rest of the line is dropped; the default action stays
        }
        // The cast checks nothing: the exported function must have the signature of HTAppActionFn.
        // The module stays loaded because the table keeps a pointer into it.
        action = reinterpret_cast<HTAppActionFn>(fn);
        HTTRACE(kTrace, "HTApplication_parseConfig... successfully load the function %s:%s\n", module.c_str(),
                function.c_str());
      }
      if (count > paramAt) {
        parameter = words[paramAt];
        HTTRACE(kTrace, "HTApplication_parseConfig... param = %s\n", parameter.c_str());
      }
    }
  }
  // The percentage is held within 10 to 89: 5 becomes 10 and 95 becomes 89. A block without
  // ThreadLimit gets 10.
  if (limit < 10) limit = 10;
  if (limit > 89) limit = 89;
  if (timeout <= 0) timeout = kDefaultTimeout;
  // With "Action 302 /busy" no function is set, so the default action receives 302 and "/busy" and
  // redirects.
  if (!action) action = HTApplication_defaultAction;
  // During a load the block belongs to the configuration being built; the thread's current one is
  // used only when none is.
  HTConfigData* c = HTConfig_building();
  if (!c) c = HTConfig_current(lthd);
  if (HTAppTable* table = tableOf(c)) {
    HTAppTable_define(table, name.c_str(), limit, timeout, action, code, parameter.c_str());
  }
}
