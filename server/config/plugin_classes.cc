// API classes: parsing the API directives into classes, freeing them, the
// queries other modules make of a configuration's classes, and the
// process-wide internal functions.
#include "server/config/plugin_classes.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <string>
#include <vector>

#include "corvlib/catalog.h"
#include "corvlib/htfields.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/methods.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/utils/api_steps.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"

namespace {

// Turns the words of one API directive into an ApiClass record and answers lookups over the
// records of a configuration. ApiClassParse picks a word layout from the step's row, fills a
// zeroed record and links it into two lists, the configuration's whole class list and the list of
// its step. Both lists hold the same pointer, so a class has to leave both before it is freed.
// Removing a module and freeing the whole configuration keep to that rule. The internal functions
// live apart from this in a process-wide table with its own mutex; the class lists take no lock
// here.
constexpr HTTraceComponent kTrace = HT_TRACE_HEAD;

// The mask bits of the steps whose classes a configuration frees with its
// class list; ServerInit, Midnight, ServerTerm and the bits from
// DetermineThrottling up stay.
constexpr unsigned kClassListBits = HT_API_PREEXIT | HT_API_AUTHENTICATION | HT_API_NAMETRANS | HT_API_AUTHORIZATION |
                                    HT_API_OBJECTTYPE | HT_API_POSTAUTH | HT_API_SERVICE | HT_API_ERROR | HT_API_LOG |
                                    HT_API_DATAFILTER | HT_API_TRANSMOGRIFIER | HT_API_POSTEXIT | HT_API_PICSDBLOOKUP |
                                    HT_API_THROTTLECHECK;

const char* word(char** words, int count, int i) { return i < count ? words[i] : nullptr; }

// The end of the module part of a "module:..." text: the first colon that
// is not directly followed by "/" (so a drive letter such as "C:/" stays in
// the module). NULL when there is none.
const char* moduleColon(const char* text) {
  // In "C:/lib/a.so:init" the first colon is passed over because "/" follows it, and the second is
  // returned. A function name that itself starts with "/" is therefore not found.
  for (const char* p = strchr(text, ':'); p; p = strchr(p + 1, ':')) {
    if (p[1] != '/') return p;
  }
  return nullptr;
}

const char* skipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// Splits a function spec into module and function name: the function name
// ends at the first "/" or, failing that, the first "*". False without a
// colon or without a function name.
bool splitFunctionSpec(const char* spec, std::string& module, std::string& function) {
  // A missing word arrives here as NULL and counts as a spec without a colon, so callers need no
  // check of their own.
  const char* colon = spec ? moduleColon(spec) : nullptr;
  if (!colon) return false;
  module.assign(spec, static_cast<size_t>(colon - spec));
  const char* name = skipBlanks(colon + 1);
  size_t len = strcspn(name, "/");
  // strcspn gives the full length when there is no "/", so name[len] is then the terminator and
  // the "*" cut applies. "p.so:serve*" gives "serve", and "p.so:run/a*b" gives "run".
  if (name[len] != '/') len = strcspn(name, "*");
  function.assign(name, len);
  while (!function.empty() && isspace(static_cast<unsigned char>(function.back()))) function.pop_back();
  return !module.empty() && !function.empty();
}

// Splits "module:n1:n2:..." into the module and up to `wanted` names, each
// ended by a colon but the last; the number of names read, -1 without a
// module colon.
int splitNames(const char* text, std::string& module, std::vector<std::string>& names, size_t wanted) {
  const char* colon = moduleColon(text);
  if (!colon) return -1;
  module.assign(text, static_cast<size_t>(colon - text));
  // From here every colon separates, even one followed by "/"; the drive-letter exception holds
  // for the module part alone.
  std::string rest(colon + 1);
  size_t pos = 0;
  while (names.size() < wanted) {
    while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\t')) ++pos;
    size_t end = rest.find(':', pos);
    std::string piece = rest.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    while (!piece.empty() && isspace(static_cast<unsigned char>(piece.back()))) piece.pop_back();
    // An empty name ends the scan, so "m.so:open::close" yields one name and not two. Text after
    // the last wanted name is ignored.
    if (piece.empty()) break;
    names.push_back(piece);
    if (end == std::string::npos) break;
    // A colon at the very end makes pos equal to the size, which substr accepts; the empty piece
    // it returns then ends the loop.
    pos = end + 1;
  }
  return static_cast<int>(names.size());
}

// The zeroed memory lets ApiClass_free run on a half-filled record, which the error paths of
// ApiClassParse depend on. The step name is borrowed from the row and is not freed with the class.
ApiClass* newClass(const HTApiStepRow& row) {
  auto* c = static_cast<ApiClass*>(calloc(1, sizeof(ApiClass)));
  if (!c) HTMemory_outOfMemory("HTApi", "ApiClassParse", __LINE__, sizeof(ApiClass));
  c->stepId = row.id;
  c->step = row.name;
  return c;
}

// Takes the list pointer by reference, so a list created on first use is stored in the
// configuration itself.
HTList* listOf(HTList*& list) {
  if (!list) list = HTList_new();
  return list;
}

// Adds a class to the configuration's list and to its step's list: at the
// front of both (Transmogrifiers, met in reverse configuration order) or at
// the end of both.
void linkClass(HTConfigData* cfg, ApiClass* c, bool front) {
  for (HTList* list : {listOf(cfg->apiClasses), listOf(cfg->apiStepClasses[c->stepId])}) {
    if (front) {
      HTList_addObject(list, c);
    } else {
      HTList_append(list, c);
    }
  }
}

// Takes the class off both lists but does not free it. It reads stepId, so it has to run before
// ApiClass_free.
void unlinkClass(HTConfigData* cfg, ApiClass* c) {
  HTList_remove(cfg->apiClasses, c);
  HTList_remove(cfg->apiStepClasses[c->stepId], c);
}

// Steps that decide whether a request may pass. Dropping one of their classes would drop the check
// with it, so ApiClass_removeModule disables them instead.
bool isGuardStep(HTApiStep step) { return step == HT_API_STEP_AUTHENTICATION || step == HT_API_STEP_AUTHORIZATION; }

struct InternalFunction {
  const char* name;
  HTInternalFn fn;
};

// Held for the push as well as for the search, because push_back may move the elements while
// another thread is walking them.
std::mutex g_internalLock;
std::vector<InternalFunction>& internals() {
  static auto* list = new std::vector<InternalFunction>;  // process-wide, never freed
  return *list;
}

}  // namespace

// Word 0 selects the row, and the row decides what the other words mean. Transmogrifier and
// DataFilter finish inside their own branch; the other layouts only set spec and share the split
// at the end. A class is linked as the last step, so a result of -1 never leaves a partial class
// in the lists.
int ApiClassParse(char** words, int count, int, HTConfigData* cfg, LTHD* lthd) {
  const char* step = word(words, count, 0);
  if (!cfg || !step) return -1;
  HTTRACE(kTrace, "Adding...... API class \"%s\"\n", step);
  const HTApiStepRow* row = HTApiStep_find(step);
  if (!row) return -1;
  ApiClass* c = newClass(*row);
  const char* spec = nullptr;

  // Layout: step, function spec, optional third word. ServerInit keeps that word as plain text,
  // while the other steps of this kind compile it as an address pattern.
  if (row->functionOnly) {
    spec = word(words, count, 1);
    if (const char* extra = word(words, count, 2)) {
      if (row->id == HT_API_STEP_SERVERINIT) {
        c->initString = strdup(extra);
      } else {
        c->address = HTTemplate_compile(extra);
      }
    }
  } else if (row->id == HT_API_STEP_AUTHENTICATION) {
    if (const char* scheme = word(words, count, 1)) {
      HTTRACE(kTrace, "Registering. handler for scheme \"%s\"\n", scheme);
      c->scheme = HTTemplate_compile(scheme);
    }
    spec = word(words, count, 2);
    if (const char* a = word(words, count, 3)) c->address = HTTemplate_compile(a);
  } else if (row->id == HT_API_STEP_ENABLE) {
    // The number comes from the method table by name; ApiEnable_define overwrites it afterwards
    // with the number it was given.
    if (const char* m = word(words, count, 1)) c->method = HTMethodTab_number(m);
    spec = word(words, count, 2);
    if (const char* a = word(words, count, 3)) c->address = HTTemplate_compile(a);
  } else if (row->id == HT_API_STEP_TRANSMOGRIFIER || row->id == HT_API_STEP_DATAFILTER) {
    const bool tm = row->id == HT_API_STEP_TRANSMOGRIFIER;
    const int wanted = tm ? 4 : 3;
    // A configuration holds at most one DataFilter. ApiClass_dataFilter and the bit handling in
    // ApiClass_removeModule rely on this.
    if (!tm && ApiClass_dataFilter(cfg)) {
      HTTRACE(kTrace, "Error....... adding datafilter: already exists\n");
      ApiClass_free(c);
      return -1;
    }
    std::string text = word(words, count, 1) ? word(words, count, 1) : "";
    HTStr_cleanLine(text.data());
    // The cleaning works in place and may shorten the text, so the string's size is brought back
    // in line with its terminator.
    text.resize(strlen(text.c_str()));
    std::string module;
    std::vector<std::string> names;
    int got = splitNames(text.c_str(), module, names, static_cast<size_t>(wanted));
    // Every name is required: "m.so:open:write:close" is enough for a DataFilter (three) but not
    // for a Transmogrifier (four). A missing word 1 became an empty text and gives -1 here.
    if (got < wanted) {
      if (tm) {
        HTLog_error(HTMsg(HT_MSG_API_CLASS_BAD_FORMAT), lthd, text.c_str());
      } else {
        HTLog_error(HTMsg(HT_MSG_DATA_FILTER_BAD_FORMAT), lthd, text.c_str());
        if (got <= 0) HTTRACE(kTrace, "Error....... no functions defined for datafilter %s\n", text.c_str());
      }
      ApiClass_free(c);
      // ApiClass_configParser sets the step's bit before it parses, so a refused line has to take
      // it back when no class of the step remains. An earlier valid Transmogrifier keeps the bit
      // set.
      if (tm) {
        if (!ApiClass_hasTransmogrifier(cfg)) cfg->apiSteps &= ~HT_API_TRANSMOGRIFIER;
      } else if (!ApiClass_dataFilter(cfg)) {
        cfg->apiSteps &= ~HT_API_DATAFILTER;
      }
      return -1;
    }
    c->module = strdup(module.c_str());
    for (int i = 0; i < wanted; ++i) c->names[i] = strdup(names[i].c_str());
    // A second copy of the first name, not a shared pointer, because ApiClass_free releases names
    // and function separately.
    c->function = strdup(names[0].c_str());
    c->functionSpec = HTTemplate_compile(word(words, count, 1));
    // Transmogrifiers are met in reverse configuration order.
    linkClass(cfg, c, tm);
    return 0;
  } else {
    // Layout of the remaining steps: step, URL pattern, function spec, optional address pattern.
    if (const char* u = word(words, count, 1)) c->url = HTTemplate_compile(u);
    spec = word(words, count, 2);
    if (const char* a = word(words, count, 3)) c->address = HTTemplate_compile(a);
  }

  std::string module, function;
  // Too few words leave spec NULL, which also ends here. The class is not linked yet, so freeing
  // it is all the cleanup needed.
  if (!splitFunctionSpec(spec, module, function)) {
    HTTRACE(kTrace, "API........... Could not find function name in %s\n", spec ? spec : "");
    ApiClass_free(c);
    return -1;
  }
  c->functionSpec = HTTemplate_compile(spec);
  c->module = strdup(module.c_str());
  c->function = strdup(function.c_str());
  // ApiEnable_define finds its new class in the last slot of the configuration's list, so this has
  // to stay an append.
  linkClass(cfg, c, false);
  return 0;
}

// Does not touch the lists: the caller unlinks the class first or discards the lists afterwards.
// The resolved entry addresses are not released here.
void ApiClass_free(ApiClass* c) {
  if (!c) return;
  for (char*& n : c->names) free(n);
  HTTemplate_free(c->scheme);
  HTTemplate_free(c->url);
  HTTemplate_free(c->functionSpec);
  HTTemplate_free(c->address);
  free(c->initString);
  free(c->module);
  free(c->function);
  free(c);
}

void ApiClassListFree(HTConfigData* cfg, LTHD*) {
  if (!cfg) return;
  cfg->apiSteps &= ~kClassListBits;
  // The classes are freed through this one list. The step lists below point to the same records,
  // so just the lists themselves are deleted there.
  for (HTList* cur = cfg->apiClasses; cur;) {
    auto* c = static_cast<ApiClass*>(HTList_nextObject(&cur));
    if (!c) break;
    ApiClass_free(c);
  }
  HTList_delete(cfg->apiClasses);
  cfg->apiClasses = nullptr;
  for (HTList*& list : cfg->apiStepClasses) {
    HTList_delete(list);
    list = nullptr;
  }
}

// The range check protects the array index, and a NULL configuration reads as a step without
// classes.
HTList* ApiClass_ofStep(const HTConfigData* cfg, HTApiStep step) {
  return cfg && step >= 0 && step < HT_API_STEP_COUNT ? cfg->apiStepClasses[step] : nullptr;
}

ApiClass* ApiClass_dataFilter(const HTConfigData* cfg) {
  HTList* cur = ApiClass_ofStep(cfg, HT_API_STEP_DATAFILTER);
  // The cursor is a local copy, so advancing it does not move the configuration's own list
  // pointer.
  return cur ? static_cast<ApiClass*>(HTList_nextObject(&cur)) : nullptr;
}

int ApiClass_hasTransmogrifier(const HTConfigData* cfg) {
  return HTList_isEmpty(ApiClass_ofStep(cfg, HT_API_STEP_TRANSMOGRIFIER)) ? 0 : 1;
}

void ApiClass_removeModule(HTConfigData* cfg, const char* module, LTHD*) {
  if (!cfg || !cfg->apiClasses || !module) return;
  std::string name(module);
  std::vector<ApiClass*> gone;
  // Matching classes are only collected in this pass; unlinking them here would change the list
  // under the cursor.
  for (HTList* cur = cfg->apiClasses; cur;) {
    auto* c = static_cast<ApiClass*>(HTList_nextObject(&cur));
    if (!c) break;
    if (!c->module || name != c->module) continue;
    if (isGuardStep(c->stepId)) {
      // Requests this class would have decided are refused, never passed.
      c->disabled = 1;
      // Forgets the resolved address, so the disabled class no longer points into the failed
      // module.
      c->entry = nullptr;
      continue;
    }
    gone.push_back(c);
  }
  for (ApiClass* c : gone) {
    unlinkClass(cfg, c);
    // With at most one DataFilter per configuration, its removal means the step has no class left.
    if (c->stepId == HT_API_STEP_DATAFILTER) cfg->apiSteps &= ~HT_API_DATAFILTER;
    ApiClass_free(c);
  }
}

int ApiClassHasFunction(const char* function, HTConfigData* cfg, LTHD*) {
  if (!function) return 0;
  for (HTList* cur = cfg ? cfg->apiClasses : nullptr; cur;) {
    auto* c = static_cast<ApiClass*>(HTList_nextObject(&cur));
    if (!c) break;
    if (c->function && strcmp(c->function, function) == 0) return 1;
    // Compares the open function of a Transmogrifier or DataFilter; the write, close and error
    // names are not searched. Case matters in both comparisons.
    if (c->names[0] && strcmp(c->names[0], function) == 0) return 1;
  }
  return 0;
}

int ApiAuthSchemeHandled(const char* scheme, LTHD* lthd) {
  // Protection setups ask while their configuration is being loaded.
  const HTConfigData* cfg = HTConfig_building();
  if (!cfg) cfg = HTConfig_current(lthd);
  if (!scheme || !cfg) return 0;
  for (HTList* cur = ApiClass_ofStep(cfg, HT_API_STEP_AUTHENTICATION); cur;) {
    auto* c = static_cast<ApiClass*>(HTList_nextObject(&cur));
    if (!c) break;
    // A class without a scheme word claims no scheme. The disabled flag is not consulted, so a
    // disabled class still counts as handling its scheme.
    if (!c->scheme) continue;
    if (HTTemplate_match(c->scheme, nullptr, scheme, HT_MATCH_NOCASE, lthd)) {
      HTTRACE(kTrace, "Found....... Handler \"%s\" in module \"%s\"\n", c->function ? c->function : "",
              c->module ? c->module : "");
      return 1;
    }
  }
  return 0;
}

// Builds the words an "enable" line would have and runs them through ApiClassParse, so both ways
// of defining a class obey the same rules. The step bit is set only once a class exists.
int ApiEnable_define(int method, const char* function, HTConfigData* cfg, LTHD* lthd) {
  if (!cfg || !function || method <= 0) return -1;
  const char* name = HTMethodTab_name(method);
  // A method the table cannot name is passed as digits, so method 40 becomes the word "40".
  std::string methodName = name ? name : std::to_string(method);
  std::string spec(function);
  char* words[] = {const_cast<char*>("enable"), methodName.data(), spec.data(), nullptr};
  if (ApiClassParse(words, 3, 0, cfg, lthd) != 0) return -1;
  cfg->apiSteps |= HT_API_ENABLE;
  // The method table may not know a name it defined only now: the class
  // carries the number it was given.
  auto* last = static_cast<ApiClass*>(HTList_slot(cfg->apiClasses, HTList_length(cfg->apiClasses) - 1));
  if (last) last->method = method;
  return 0;
}

int AddInternalFunction(const char* name, HTInternalFn fn) {
  if (!name || !fn) return -1;
  HTTRACE(kTrace, "Adding...... internal function \"%s\" (%p).\n", name, reinterpret_cast<void*>(fn));
  std::lock_guard<std::mutex> g(g_internalLock);
  // Duplicates are not refused; FindInternalFunction searches from the front, so the first
  // registration of a name wins.
  internals().push_back({name, fn});
  return 0;
}

HTInternalFn FindInternalFunction(const char* name) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> g(g_internalLock);
  for (const InternalFunction& f : internals()) {
    if (strcasecmp(f.name, name) == 0) return f.fn;
  }
  return nullptr;
}

// Looks at the configuration the request runs on and compares method numbers, not names.
int ApiEnableMethodPlugin(LTHD* lthd, int method) {
  const HTConfigData* cfg = HTConfig_current(lthd);
  for (HTList* cur = ApiClass_ofStep(cfg, HT_API_STEP_ENABLE); cur;) {
    auto* c = static_cast<ApiClass*>(HTList_nextObject(&cur));
    if (!c) break;
    if (c->method == method) return 1;
  }
  return 0;
}
