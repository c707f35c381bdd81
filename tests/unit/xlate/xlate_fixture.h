// A configuration loaded from text on the test thread, and one request at a
// time translated or authorized against it.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "corvlib/libconfig.h"
#include "corvlib/lthd.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "server/auth/authorize.h"
#include "server/config/config.h"
#include "server/config/connect_lists.h"
#include "server/config/translate.h"
#include "server/proxy/request/request_parse.h"
#include "server/utils/session.h"
#include "server/utils/sthd.h"
#include "tests/unit/config/config_fixture.h"

namespace qeltest {

// What translation left in the request.
struct Outcome {
  int result = 0;
  int reason = -1;
  std::string translated, location, script, pathInfo, query;
};

inline std::string text(const char* s) { return s ? s : ""; }

class XlateTest : public ConfigTest {
 protected:
  void TearDown() override {
    endRequest();
    lthd->session = nullptr;
    ConfigTest::TearDown();
  }

  // Starts a request as the parser would leave it: the request object, the
  // argument split into its parts, the incoming URL.
  HTRqstObj* begin(const char* method, const char* arg) {
    endRequest();
    HTThreadCtx_resetRequestFields(lthd);
    STHD* s = HTSthd(lthd);
    s->rq = HTRequestState{};
    lthd->session = &session;
    memcpy(lthd->HTLocalAddr, localAddress.c_str(), localAddress.size() + 1);
    memcpy(lthd->HTClientAddr, clientAddress.c_str(), clientAddress.size() + 1);
    HTRqstObj* r = HTRqstObj_create(lthd);
    r->method = HTMethodTab_number(method);
    s->rq.request = r;
    lthd->HTReqArg = strdupPool(arg);
    lthd->HTIncomingUrl = strdupPool(arg);
    HTReqArg_split(lthd);
    request = r;
    return r;
  }

  Outcome translate(const char* arg, const char* method = "GET") {
    begin(method, arg);
    Outcome o;
    o.result = HTTranslateReq(request, 0, lthd);
    return collect(o);
  }

  // The status HTAA_checkAuth answers, with the outcome.
  int authorize(const char* arg, const char* method = "GET", Outcome* out = nullptr) {
    begin(method, arg);
    int status = HTAA_checkAuth(request, lthd);
    if (out) {
      Outcome o;
      o.result = status;
      *out = collect(o);
    }
    return status;
  }

  Outcome collect(Outcome o) {
    o.reason = lthd->HTReason;
    o.translated = text(lthd->HTReqTranslated);
    o.location = text(lthd->HTLocation);
    o.script = text(lthd->HTScriptName);
    o.pathInfo = text(lthd->HTScriptPathInfo);
    o.query = text(lthd->HTReqQuery);
    return o;
  }

  void endRequest() {
    if (!lthd) return;
    for (char** heap : {&lthd->HTScriptName, &lthd->HTScriptPathInfo, &lthd->HTScriptPathTrans}) {
      free(*heap);
      *heap = nullptr;
    }
    if (request) HTRqstObj_delete(request, lthd);
    request = nullptr;
    if (STHD* s = HTSthd(lthd)) s->rq.request = nullptr;
  }

  char* strdupPool(const char* s) { return s ? HTPool_strdup(s, lthd) : nullptr; }

  SessionInfo session{};
  std::string localAddress = "127.0.0.1";
  std::string clientAddress = "127.0.0.1";
  HTRqstObj* request = nullptr;
};

}  // namespace qeltest
