// The variables of include pages: the request's lists (built-in and
// configuration variables, GLOBAL variables, the CGI environment), each
// page's SET variables, the computed dates and the lookup order, and the
// request's include context that holds them.
#include <string.h>
#include <time.h>

#include "corvlib/btree.h"
#include "corvlib/htstring.h"
#include "corvlib/httime.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "server/cgi/script_env.h"
#include "server/cgi/script_state.h"
#include "server/cgi/ssi_context.h"
#include "server/cgi/ssi_stream.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"
#include "server/utils/sthd.h"
#include "server/utils/thread_component.h"

namespace {

struct SSIVar {
  char* name;
  char* value;
};

struct SSIRecord : HTPerRequest<HTSSIRequest> {
  void endRequest(LTHD*) {
    // Lists a page left behind (a stream never freed) go with the request.
    SSI_deleteVarList(request.vars);
    SSI_deleteVarList(request.userVars);
    SSI_deleteVarList(request.envVars);
    request = HTSSIRequest{};
  }
};

using Component = HTThreadComponent<SSIRecord>;

SSIVar* find(HTBTree* list, const char* name) {
  if (!list || !name) return nullptr;
  SSIVar probe{const_cast<char*>(name), nullptr};
  return static_cast<SSIVar*>(HTBTree_find(list, &probe));
}

// The time broken down and formatted with TIMEFMT; "" after message 558.
char* formatDate(int64_t seconds, bool gmt, bool withError, LTHD* l) {
  char* buffer = static_cast<char*>(HTPool_calloc(1, 4096, l));
  struct tm fields;
  time_t t = static_cast<time_t>(seconds);
  struct tm* done = gmt ? gmtime_r(&t, &fields) : localtime_r(&t, &fields);
  const char* fmt = SSI_var(l, "TIMEFMT");
  if (done && (!*fmt || strftime(buffer, 4096, fmt, &fields) > 0)) return buffer;
  HTLog_error(HTMsg(HT_MSG_SSI_STRFTIME_FAILED), l, fmt, SSI_var(l, "SSI_FILE"), withError ? strerror(errno) : "");
  buffer[0] = 0;
  return buffer;
}

}  // namespace

void HTSSI_registerContext(void) { Component::registerOnce("HTSSI"); }

HTSSIRequest* HTSSI_request(LTHD* lthd) { return Component::requestOf(lthd); }

int SSI_compareVarNames(const void* a, const void* b) {
  return strcasecomp(static_cast<const SSIVar*>(a)->name, static_cast<const SSIVar*>(b)->name);
}

HTBTree* SSI_newVarList(void) { return HTBTree_create(SSI_compareVarNames); }

// Entries and texts are request-pool memory: only the tree itself is freed.
void SSI_deleteVarList(HTBTree* list) { HTBTree_delete(list, nullptr); }

void HTSSI_addVar(HTBTree* list, const char* name, const char* value, LTHD* lthd) {
  if (!list || !name) return;
  auto* v = static_cast<SSIVar*>(HTPool_alloc(sizeof(SSIVar), lthd));
  v->name = HTPool_strdup(name, lthd);
  v->value = value ? HTPool_strdup(value, lthd) : nullptr;
  HTBTree_insert(list, v);
}

const char* HTSSI_getVar(HTBTree* list, const char* name) {
  SSIVar* v = find(list, name);
  return v ? v->value : nullptr;
}

void HTSSI_setVar(HTBTree* list, const char* name, const char* value, LTHD* lthd) {
  if (SSIVar* v = find(list, name)) {
    v->value = value ? HTPool_strdup(value, lthd) : nullptr;
  } else {
    HTSSI_addVar(list, name, value, lthd);
  }
}

HTBTree* HTSSI_pageVars(LTHD* lthd) {
  HTSSIRequest* c = HTSSI_request(lthd);
  return c ? c->vars : nullptr;
}

const char* SSI_var(LTHD* lthd, const char* name) {
  const char* v = HTSSI_getVar(HTSSI_pageVars(lthd), name);
  return v ? v : "";
}

void SSI_initRequestVars(HTSSIRequest* c, LTHD* l) {
  c->vars = SSI_newVarList();
  c->userVars = SSI_newVarList();
  HTSSI_addVar(c->vars, "NONE", HTMsg(HT_MSG_SSI_NONE), l);
  HTSSI_addVar(c->vars, "ERRMSG", HTMsg(HT_MSG_SSI_ERRMSG), l);
  HTSSI_addVar(c->vars, "CMNTMSG", HTMsg(HT_MSG_SSI_CMNTMSG), l);
  HTSSI_addVar(c->vars, "SIZEFMT", "abbrev", l);
  HTSSI_addVar(c->vars, "TIMEFMT", "%a, %d %b %Y %H:%M:%S %Z", l);
  const char* path = l->HTReqTranslated ? l->HTReqTranslated : l->HTScriptName;
  const char* slash = path ? strrchr(path, '/') : nullptr;
  if (!slash) return;
  HTSSI_addVar(c->vars, "SSI_ROOT", HTPool_strndup(path, static_cast<size_t>(slash - path + 1), l), l);
  HTSSI_addVar(c->vars, "SSI_FILE", slash + 1, l);
  HTSSI_addVar(c->vars, "SSI_DIR", "/", l);
}

void SSI_loadEnvVars(LTHD* l) {
  HTSSIRequest* c = HTSSI_request(l);
  HTScriptState* script = HTScript_state(l);
  if (!c || !script) return;
  char** array = script->env.array;
  if (!array) array = HTScriptEnv_forSSI(HTSthd(l)->rq.request, l);
  c->envVars = SSI_newVarList();
  for (char** e = array; e && *e; ++e) {
    const char* eq = strchr(*e, '=');
    if (!eq) continue;
    // The page's own SSI_ variables are read from the page's list, never
    // from this copy of them.
    if (strncmp(*e, "SSI_", 4) == 0) continue;
    HTSSI_addVar(c->envVars, HTPool_strndup(*e, static_cast<size_t>(eq - *e), l), eq + 1, l);
  }
  // A program run later builds its own environment.
  script->env.array = nullptr;
}

char* process_varref(HTSSIStream* s, const char* name) {
  if (!name) return nullptr;
  LTHD* l = s->lthd;
  HTSSIRequest* c = HTSSI_request(l);
  if (strcasecomp(name, "DATE_LOCAL") == 0) return formatDate(HTTime_now(), false, false, l);
  if (strcasecomp(name, "DATE_GMT") == 0) return formatDate(HTTime_now(), true, false, l);
  if (strcasecomp(name, "LAST_MODIFIED") == 0) {
    int64_t t = l->HTLastModified.seconds == -1 ? HTTime_now() : l->HTLastModified.seconds;
    return formatDate(t, false, true, l);
  }
  if (!c) return nullptr;
  const char* value = HTSSI_getVar(c->vars, name);
  // The path of a FILE include is not built from the request's own
  // variables: a client could choose which file is read.
  bool filePath = s->pathKind == 'F' && (s->kind == SSI_INCLUDE || s->kind == SSI_FSIZE || s->kind == SSI_FLASTMOD);
  if (!value && !filePath) {
    if (!c->envVars) SSI_loadEnvVars(l);
    value = HTSSI_getVar(c->envVars, name);
  }
  if (!value) value = HTSSI_getVar(s->locals, name);
  if (!value) value = HTSSI_getVar(c->userVars, name);
  return value ? HTPool_strdup(value, l) : nullptr;
}
