// The "HTDaemon" per-thread component: the engine's STHD for every thread.
#include "server/proxy/startup/daemon_ctx.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/marks.h"
#include "corvlib/memory.h"
#include "corvlib/trace.h"
#include "server/auth/access_state.h"
#include "server/auth/auth_lex.h"
#include "server/cgi/script_state.h"
#include "server/cgi/ssi_context.h"
#include "server/config/translate.h"
#include "server/mod_rewrite/mod_rewrite.h"
#include "server/pics/filter_state.h"
#include "server/proxy/request/api_data.h"
#include "server/proxy/request/request_state.h"
#include "server/rca/rca.h"
#include "server/utils/credentials.h"
#include "server/utils/hbuf.h"
#include "server/utils/sthd.h"

// The configuration the thread runs on (configuration objects).
void setCurrentConfig(LTHD* lthd);
void releaseCurrentConfig(LTHD* lthd);

namespace {

// Stays -1 until registration, which makes it the guard against registering twice; afterwards it
// is the index of the STHD in the component table of each LTHD.
int g_component = -1;

// Takes the pointer by reference so that the field itself becomes null; a second clean-up then
// calls free on null, which does nothing.
void freeHeapText(char*& text) {
  free(text);
  text = nullptr;
}

// explicit_bzero is used because the compiler may drop a plain memset of memory that is not read
// again. The text is neither freed nor detached.
void wipe(char* text) {
  if (text) explicit_bzero(text, strlen(text));
}

void deleteList(HTList*& list) {
  HTList_delete(list);
  list = nullptr;
}

}  // namespace

void HTSRegisterDaemon(void) {
  if (g_component >= 0) return;
  g_component = HTThreadCtx_register("HTDaemon", HTSInitThd, HTSFreeThd, HTSResetThd, HTSUninitThd);
  HTSthd_bind(g_component);
  // The subsystems' own per-request state, each in a component of its own,
  // reset after the STHD and given back before it.
  HTLex_registerContext();
  HTAA_registerContext();
  HTTranslate_registerContext();
  HTScript_registerContext();
  ModRewrite_registerContext();
  HTSSI_registerContext();
  HTPics_registerContext();
  HTRequestCore_registerContext();
  HTTRACE_AT(HT_TRACE_DAEMON, 22, "Daemon....... callbacks registered.\n");
}

void* HTSInitThd(int, int kind, LTHD* lthd) {
  auto* s = new (std::nothrow) STHD{};
  // The nothrow form gives null on failure, so the shortage goes to the engine's own handler
  // instead of surfacing as a C++ exception.
  if (!s) HTMemory_outOfMemory("HTThread", "HTSInitThd", 108, sizeof(STHD));
  memcpy(s->eye1, kHTSthdEye1, sizeof kHTSthdEye1);
  memcpy(s->eye2, kHTSthdEye2, sizeof kHTSthdEye2);
  s->currentConfig = nullptr;
  s->HTMyConfigCount = 0;
  // Stored before the HTRCA call, which receives only the LTHD and not s; HTSFreeThd keeps the
  // mirror order and deletes the STHD after the HTRCA data is freed.
  lthd->component[g_component] = s;
  HTRCA_threadDataInit(kind, lthd);
  return s;
}

void HTSFreeThd(int, int kind, LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  if (!s) return;
  HTRCA_threadDataFree(kind, lthd);
  delete s;
  lthd->component[g_component] = nullptr;
}

void HTSResetThd(int, int kind, int type, LTHD* lthd) {
  if (type == HT_CTX_REQUEST) {
    HTSResetThdRequest(kind, lthd);
  } else {
    HTSResetThdLight(lthd);
  }
}

int HTSUninitThd(int, int, int type, LTHD* lthd) {
  HTTRACE_AT(HT_TRACE_UNINIT, 66, "Daemon..... uninit functions being run in context %d.\n", type);
  if (type == HT_CTX_THREAD) {
    HTSUninitThdConfig(lthd);
    return 0;
  }
  if (type == HT_CTX_REQUEST) {
    HTSUninitThdRequest(lthd);
    return 0;
  }
  // Neither known context: nothing is released, and the result is the type less 2, so a 5 arriving
  // here would return 3.
  return type - 2;
}

void HTSResetThdLight(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  setCurrentConfig(lthd);
  lthd->HTReqLine = nullptr;
  lthd->HTReferer = nullptr;
  lthd->HTCookie = nullptr;
  lthd->HTRemoteIdent = nullptr;
  if (!s) return;
  s->rq.credentials = nullptr;  // freed by the end-of-request uninit
}

void HTSResetThdRequest(int kind, LTHD* lthd) {
  // The runtime has set every request field of the LTHD to its default.
  lthd->HTCurrentUrl = const_cast<char*>("");
  STHD* s = HTSthd(lthd);
  // Overwrites the credentials and list pointers without freeing them, so HTSUninitThdRequest must
  // have run for the previous request or they leak.
  if (s) s->rq = HTRequestState{};
  ModRewrite_reset(lthd);
  ApiData_prepare(kind, lthd);
}

// The texts held in the LTHD are dealt with first because they need no STHD; what hangs off the
// STHD follows the null check. Each freed pointer is cleared, so running this again before the
// next reset does not free it twice.
void HTSUninitThdRequest(LTHD* lthd) {
  freeHeapText(lthd->HTScriptName);
  freeHeapText(lthd->HTScriptPathInfo);
  freeHeapText(lthd->HTScriptPathTrans);
  freeHeapText(lthd->HTWWWAuthenticate);
  wipe(lthd->HTAuthParams);
  wipe(lthd->HTProxyAuthParams);
  HTHbuf_clear(lthd);
  STHD* s = HTSthd(lthd);
  if (!s) return;
  HTAuthCredentials_free(s->rq.credentials);
  s->rq.credentials = nullptr;
  deleteList(s->rq.ifMatch);
  deleteList(s->rq.ifNoneMatch);
  deleteList(s->rq.ifRangeTags);
  ApiData_release(lthd);
}

void HTSUninitThdConfig(LTHD* lthd) { releaseCurrentConfig(lthd); }
