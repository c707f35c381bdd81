// The "HTDaemon" per-thread component: the engine's STHD for every thread.
#include "server/proxy/daemon_ctx.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/marks.h"
#include "corvlib/memory.h"
#include "corvlib/trace.h"
#include "server/auth/credentials.h"
#include "server/mod_rewrite/mod_rewrite.h"
#include "server/pics/labels.h"
#include "server/proxy/api_data.h"
#include "server/proxy/hbuf.h"
#include "server/proxy/request_parse.h"
#include "server/proxy/sthd.h"
#include "server/rca/rca.h"

// The configuration the thread runs on (configuration objects).
void setCurrentConfig(LTHD* lthd);
void releaseCurrentConfig(LTHD* lthd);

namespace {

// Component slot index in each LTHD, -1 until HTSRegisterDaemon has run; until then HTSthd returns
// NULL for every thread.
int g_component = -1;

// Both eye-catchers of a live STHD; the second lies behind the fields
// that an overrun of the first half would reach.
constexpr char kEye1[8] = "QTRWTHD";
// Both arrays include the terminating zero (7 + 1 and 9 + 1 bytes), so the copies and compares
// over sizeof cover it too.
constexpr char kEye2[10] = "TREBUCHET";

// Takes the pointer by reference so that the field itself becomes NULL; a second call then frees
// nothing.
void freeHeapText(char*& text) {
  free(text);
  text = nullptr;
}

// Overwrites secret text up to its first zero byte without freeing it; explicit_bzero is used
// because a plain memset may be optimised away.
void wipe(char* text) {
  if (text) explicit_bzero(text, strlen(text));
}

void deleteList(HTList*& list) {
  HTList_delete(list);
  list = nullptr;
}

}  // namespace

// Returns NULL without a context, before registration, or when the slot is empty, so callers test
// the result. The eye-catchers are compared on every access.
STHD* HTSthd(LTHD* lthd) {
  if (!lthd || g_component < 0) return nullptr;
  HT_MARK_CHECK(HTThreadCtx_eyeOk(lthd), "LTHD", lthd, "eye-catcher overwritten");
  auto* s = static_cast<STHD*>(lthd->component[g_component]);
  if (s) {
    HT_MARK_CHECK(memcmp(s->eye1, kEye1, sizeof kEye1) == 0, "STHD", s, "first eye-catcher overwritten");
    HT_MARK_CHECK(memcmp(s->eye2, kEye2, sizeof kEye2) == 0, "STHD", s, "second eye-catcher overwritten");
  }
  return s;
}

void HTSRegisterDaemon(void) {
  if (g_component >= 0) return;
  g_component = HTThreadCtx_register("HTDaemon", HTSInitThd, HTSFreeThd, HTSResetThd, HTSUninitThd);
  HTTRACE_AT(HT_TRACE_DAEMON, 22, "Daemon....... callbacks registered.\n");
}

void* HTSInitThd(int, int kind, LTHD* lthd) {
  auto* s = new (std::nothrow) STHD{};
  if (!s) HTMemory_outOfMemory("HTThread", "HTSInitThd", 108, sizeof(STHD));
  memcpy(s->eye1, kEye1, sizeof kEye1);
  memcpy(s->eye2, kEye2, sizeof kEye2);
  s->currentConfig = nullptr;
  s->HTMyConfigCount = 0;
  // The slot is filled before HTRCA_threadDataInit runs, so HTSthd already finds the new record
  // during that call.
  lthd->component[g_component] = s;
  HTRCA_threadDataInit(kind, lthd);
  return s;
}

void HTSFreeThd(int, int, LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  if (!s) return;
  // Runs while the STHD is still in its slot; the slot is emptied only after the delete.
  HTRCA_threadDataFree(lthd);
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
  // A type that is neither thread nor request releases nothing and returns its number minus 2.
  return type - 2;
}

// Resets without freeing: the LTHD pointers and the credentials are only dropped, so whatever owns
// heap memory must be released beforehand. The configuration is set even for a thread without an
// STHD.
void HTSResetThdLight(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  setCurrentConfig(lthd);
  lthd->HTReqLine = nullptr;
  lthd->HTReferer = nullptr;
  lthd->HTCookie = nullptr;
  lthd->HTRemoteIdent = nullptr;
  if (!s) return;
  s->rq.credentials = nullptr;  // freed by the end-of-request uninit
  s->cacheAdvisor[0] = nullptr;
  s->picsDecision = 0;
  s->picsDecisionFlag = 0;
  if (s->picsLabels[0]) {
    // Cleared, not deleted: the list stays for the thread.
    while (HTList_pop(s->picsLabels[0])) {
    }
  }
}

void HTSResetThdRequest(int kind, LTHD* lthd) {
  // The runtime has set every request field of the LTHD to its default.
  lthd->HTCurrentUrl = const_cast<char*>("");
  STHD* s = HTSthd(lthd);
  // Overwrites the whole request state, pointers included, without freeing; HTSUninitThdRequest
  // has to run first or its lists and credentials leak.
  if (s) s->rq = HTRequestState{};
  ModRewrite_reset(lthd);
  ApiData_prepare(kind, lthd);
}

// Frees what the request owned and sets the pointers to NULL, so running it twice is harmless. The
// LTHD fields are handled before the STHD test and are therefore released even when there is no
// STHD.
void HTSUninitThdRequest(LTHD* lthd) {
  freeHeapText(lthd->HTScriptName);
  freeHeapText(lthd->HTScriptPathInfo);
  freeHeapText(lthd->HTScriptPathTrans);
  freeHeapText(lthd->HTWWWAuthenticate);
  wipe(lthd->HTAuthParams);
  wipe(lthd->HTProxyAuthParams);
  HTHbuf_clear(lthd);
  HTConnToken_clear(lthd);
  STHD* s = HTSthd(lthd);
  if (!s) return;
  HTAuthCredentials_free(s->rq.credentials);
  s->rq.credentials = nullptr;
  deleteList(s->rq.cgiEnvList);
  deleteList(s->rq.ifMatch);
  deleteList(s->rq.ifNoneMatch);
  deleteList(s->rq.ifRangeTags);
  ApiData_release(lthd);
  deleteList(s->rq.errorPageEnv);
  deleteList(s->rq.picsList1);
  deleteList(s->rq.picsList2);
  s->rq.picsFlag1 = 0;
}

void HTSUninitThdConfig(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  if (s) {
    if (s->picsLabels[0]) {
      while (void* label = HTList_pop(s->picsLabels[0])) {
        HTPicsLabel_delete(static_cast<HTPicsLabel*>(label), lthd);
      }
    }
    // Iterates by reference so that deleteList clears the array entries themselves, not copies.
    for (HTList*& l : s->picsLabels) deleteList(l);
  }
  // Comes last, so the thread still holds its configuration while the labels are deleted, and runs
  // without an STHD too.
  releaseCurrentConfig(lthd);
}
