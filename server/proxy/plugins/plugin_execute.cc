// Running the plug-in classes of a step for a request, and turning the
// plug-in's return code into the engine's next action.
#include <string.h>

#include <set>
#include <string>

#include "corvlib/errorreply.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/socket.h"
#include "corvlib/stream.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "httpdapi/include/httpdapi.h"
#include "server/auth/authorize.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/plugin_classes.h"
#include "server/config/rule_db.h"
#include "server/proxy/plugins/plugin_execute.h"
#include "server/proxy/plugins/plugin_ops.h"
#include "server/proxy/request/api_data.h"
#include "server/proxy/request/reply_headers.h"
#include "server/proxy/request/request_state.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"
#include "server/utils/session.h"
#include "server/utils/sthd.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_HEAD;

// The error depth of the request when the outermost step started; error
// replies the engine sends on a plug-in's behalf use it.
thread_local int t_outerDepth = -1;

struct DepthGuard {
  LTHD* lthd;
  int saved;
  bool outer;
  explicit DepthGuard(LTHD* l) : lthd(l), saved(l->HTErrorDepth), outer(t_outerDepth < 0) {
    if (outer) t_outerDepth = saved;
    ++lthd->HTErrorDepth;
  }
  ~DepthGuard() {
    lthd->HTErrorDepth = saved;
    if (outer) t_outerDepth = -1;
  }
};

HTRqstObj* requestOf(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  return s ? s->rq.request : nullptr;
}

int matchMode(LTHD* lthd) {
  return lthd->runtimeConfig && lthd->runtimeConfig->ruleCaseSense ? HT_MATCH_CASE : HT_MATCH_NOCASE;
}

bool matches(const ApiClass* c, LTHD* lthd) {
  const bool noRequest = c->stepId == HT_API_STEP_SERVERINIT || c->stepId == HT_API_STEP_SERVERTERM;
  if (c->url && !noRequest) {
    if (!lthd->HTReqArgPath || !HTTemplate_match(c->url, nullptr, lthd->HTReqArgPath, matchMode(lthd), lthd)) {
      return false;
    }
  }
  // An address condition applies to requests, whose connection has a local
  // address; steps outside a request ignore it.
  if (c->address && lthd->session && !noRequest) {
    if (HTTemplate_matchAddress(c->address, HTAddr_localText(lthd)) != HT_ADDR_MATCH) return false;
  }
  return true;
}

// The request's authentication scheme text: the one the request parser
// recorded, else the first word of the Authorization header (which also
// names schemes the engine itself does not know), else the scheme of the
// Proxy-Authorization header.
const char* schemeText(LTHD* lthd) {
  HTAPIdata* d = ApiData_get(lthd);
  if (d && d->authScheme) return d->authScheme;
  HTRqstObj* r = requestOf(lthd);
  if (r && r->authorization) {
    const char* p = r->authorization;
    while (*p == ' ' || *p == '\t') ++p;
    size_t n = strcspn(p, " \t");
    if (n > 0) {
      char* word = HTPool_strndup(p, n, lthd);
      if (d) d->authScheme = word;
      return word;
    }
  }
  if (lthd->HTProxyAuthScheme >= 0) return HTAuthScheme_name(lthd->HTProxyAuthScheme);
  return nullptr;
}

bool applies(const ApiClass* c, LTHD* lthd) {
  if (c->stepId == HT_API_STEP_AUTHENTICATION) {
    const char* scheme = schemeText(lthd);
    return c->scheme && scheme && HTTemplate_match(c->scheme, nullptr, scheme, HT_MATCH_NOCASE, lthd);
  }
  if (c->stepId == HT_API_STEP_ENABLE) {
    HTRqstObj* r = requestOf(lthd);
    return r && c->method == r->method;
  }
  return true;
}

long call(const ApiClass* c, bool serverInit, LTHD* lthd) {
  if (c->internal) {
    int rc = 0;
    reinterpret_cast<HTInternalFn>(c->entry)(lthd, &rc);
    return rc;
  }
  long rc = 0;
  if (serverInit) {
    long major = HTTPD_API_MAJOR, minor = HTTPD_API_MINOR;
    reinterpret_cast<HTTPD_init_function>(c->entry)(lthd, &major, &minor, &rc);
  } else {
    reinterpret_cast<HTTPD_step_function>(c->entry)(lthd, &rc);
  }
  return rc;
}

// Writes the engine's header section for a status the plug-in returned
// without a body (1xx, 204, 304), then frees the stream. True when the
// request's reply is complete (written now, or by the plug-in before).
bool sendHeaderOnly(int status, LTHD* lthd) {
  HTAPIdata* d = ApiData_get(lthd);
  if (d && (d->flags & (HT_APIDATA_NPH | HT_APIDATA_HEADERS_SENT))) return true;
  HTRqstObj* r = requestOf(lthd);
  if (!r || !r->head) return false;
  lthd->HTOut.status = status;
  lthd->HTReplyReason = nullptr;
  ApiReply_startOnce(lthd);
  HTRespStream_free(r->head);
  return true;
}

void freeResponseStream(LTHD* lthd) {
  HTAPIdata* d = ApiData_get(lthd);
  if (!d || !d->responseStream) return;
  HTRespStream* s = d->responseStream;
  d->responseStream = nullptr;
  HTRespStream_free(s);
}

void sendPreconditionFailed(LTHD* lthd) {
  HTRqstObj* r = requestOf(lthd);
  int saved = lthd->HTErrorDepth;
  lthd->HTErrorDepth = ApiExecute_outerDepth(lthd);
  lthd->HTErrorInfo = HT_ERRINFO_PRECONDITION_FAILED;
  lthd->HTOut.status = 412;
  HTErrorReply_send(r, 412, HTMsg(HT_MSG_ETAG_MISMATCH), lthd);
  lthd->HTErrorDepth = saved;
}

}  // namespace

int ApiExecute_outerDepth(LTHD* lthd) { return t_outerDepth >= 0 ? t_outerDepth : lthd->HTErrorDepth; }

int ApiClass_runStep(HTApiStep step, LTHD* lthd) {
  if (!lthd) return 0;
  HTConfigData* cfg = HTConfig_current(lthd);
  HTList* classes = ApiClass_ofStep(cfg, step);
  if (!classes) return 0;
  DepthGuard depth(lthd);
  STHD* sthd = HTSthd(lthd);
  const bool serverInit = step == HT_API_STEP_SERVERINIT;
  const bool serverTerm = step == HT_API_STEP_SERVERTERM;
  std::set<std::string> failedModules;
  int result = 0;

  for (HTList* cur = classes; cur;) {
    auto* c = static_cast<ApiClass*>(HTList_nextObject(&cur));
    if (!c) break;
    if (c->module && failedModules.count(c->module)) continue;
    if (!matches(c, lthd)) {
      HTTRACE(kTrace, "API......... didn't match; trying next.\n");
      continue;
    }
    if (c->disabled) {
      // The module of this guard failed: the request is refused, not passed.
      if (!applies(c, lthd)) continue;
      HTTRACE(kTrace, "API......... function \"%s\" is not loaded; refusing the request.\n", c->function);
      result = 503;
      break;
    }
    if (!c->entry) {
      HTTRACE(kTrace, "API......... but there was no function!\n");
      continue;
    }
    if (serverInit) {
      if (c->initString) {
        if (HTAPIdata* d = ApiData_ensure(lthd)) d->initString = c->initString;
      }
      long rc = call(c, true, lthd);
      if (rc != 0 && rc != 200) {
        HTLog_error(HTMsg(HT_MSG_SERVER_INIT_LOAD_FAILED), lthd, c->module);
        failedModules.insert(c->module);
      }
      continue;
    }
    if (!applies(c, lthd)) {
      HTTRACE(kTrace, "API......... NOT calling function \"%s\" \n", c->function);
      continue;
    }
    long rc = call(c, false, lthd);
    if (serverTerm) continue;

    if ((rc == 301 || rc == 302) && lthd->HTLocation) {
      const char* loc = lthd->HTLocation;
      if (loc[0] == '/' && !strchr(loc, '#')) {
        if (HTAPIdata* d = ApiData_get(lthd)) d->localRedirect = 0;
        result = static_cast<int>(rc);
        break;
      }
      lthd->HTOut.status = static_cast<int>(rc);
      int saved = lthd->HTErrorDepth;
      lthd->HTErrorDepth = ApiExecute_outerDepth(lthd);
      int sent = HTSendRedirect(requestOf(lthd), lthd);
      lthd->HTErrorDepth = saved;
      // Without a redirection sent the caller still has the result to act on.
      result = sent == HT_REPLY_SENT ? 200 : static_cast<int>(rc);
      break;
    }
    HTAPIdata* d = ApiData_get(lthd);
    if (d && d->preconditionStatus == 412) {
      d->preconditionStatus = 0;
      sendPreconditionFailed(lthd);
      continue;
    }
    if (rc == 0) continue;
    result = static_cast<int>(rc);
    // -1: the connection closes after this request. The session is told
    // now; the request's status does not outlive the request.
    if (rc == -1 && lthd->session && lthd->session->keepAlive != HT_KA_CLOSE) {
      if (lthd->session->keepAlive == HT_KA_PERSIST) HTConn_persistentDown();
      lthd->session->keepAlive = HT_KA_CLOSE;
    }
    int code = sthd ? sthd->rq.step : HT_STEP_NONE;
    if ((rc >= 100 && rc <= 199) || rc == 204 || rc == 304) {
      // The header section is the whole reply. Steps whose callers take
      // only 200 as "answered" get 200, so that no second reply follows.
      if (sendHeaderOnly(result, lthd) &&
          (code == HT_STEP_PREEXIT || code == HT_STEP_POSTAUTH || code == HT_STEP_ERROR)) {
        result = 200;
      }
    } else if ((rc >= 200 && rc <= 299 &&
                (code == HT_STEP_PREEXIT || code == HT_STEP_POSTAUTH || code == HT_STEP_SERVICE ||
                 code == HT_STEP_ERROR)) ||
               (rc == -1 && code == HT_STEP_NAMETRANS) || (rc == -2 && code == HT_STEP_AUTHORIZATION)) {
      freeResponseStream(lthd);
    } else if (code == HT_STEP_SERVICE && rc >= 300 && d && (d->flags & (HT_APIDATA_NPH | HT_APIDATA_HEADERS_SENT))) {
      // A Service step that failed after its reply began: what it sent is
      // the reply, ended here, as no error page can follow it.
      freeResponseStream(lthd);
    }
    break;
  }

  for (const std::string& m : failedModules) ApiClass_removeModule(cfg, m.c_str(), lthd);
  return result;
}

int ApiServiceRuleMatched(LTHD* lthd) {
  // Translation records the Service rule in the plug-in data, and points
  // the request at the rule that decided it.
  if (ApiData_ruleKind(lthd) == HT_RULE_SERVICE) return 1;
  return lthd->HTRuleOptions && lthd->HTRuleOptions->op == HT_RULE_SERVICE ? 1 : 0;
}

HTRespStream* ApiTransmogrifiers_add(HTRespStream* head, LTHD* lthd) {
  const ApiLibraryEntries* lib = ApiLibrary_entries();
  const HTConfigData* cfg = HTConfig_current(lthd);
  if (!lib || !cfg) return head;
  for (HTList* cur = ApiClass_ofStep(cfg, HT_API_STEP_TRANSMOGRIFIER); cur;) {
    auto* c = static_cast<ApiClass*>(HTList_nextObject(&cur));
    if (!c) break;
    if (!c->entries[0] || !matches(c, lthd)) continue;
    head = lib->transmogrifyNew(head, c->entries, lthd);
    ++lthd->HTTransmogCount;
  }
  return head;
}

HTRespStream* ApiDataFilter_add(HTRespStream* head, LTHD* lthd) {
  const ApiLibraryEntries* lib = ApiLibrary_entries();
  const ApiClass* df = ApiClass_dataFilter(HTConfig_current(lthd));
  if (!lib || !df || !df->entries[0]) return head;
  return lib->filterstreamNew(head, df->entries[0], df->entries[1], df->entries[2], lthd);
}

int ApiGet304To200(LTHD* lthd) {
  const HTRequestCoreState* s = HTRequestCore_state(lthd);
  return s ? s->set304To200 : 0;
}

int ApiSet304To200(int, LTHD* lthd) {
  HTRequestCoreState* s = HTRequestCore_state(lthd);
  if (!s) return -1;
  HTTRACE(kTrace, "API......... says 304 to 200...\n");
  s->set304To200 = 1;
  return 0;
}

const char* Api304To200Text(LTHD* lthd) { return ApiGet304To200(lthd) ? "1" : "0"; }
