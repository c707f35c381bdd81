// The per-request state of the engine's subsystems, each in its own
// per-thread component: filled during one request, all of it is given back
// at the request's end (the lists are freed, which the sanitizer build
// checks) and starts afresh for the next request of the same thread.
#include <gtest/gtest.h>
#include <stdio.h>

#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "server/auth/access_state.h"
#include "server/auth/auth_lex.h"
#include "server/cgi/script_state.h"
#include "server/config/translate.h"
#include "server/pics/filter_state.h"
#include "server/proxy/request/request_parse.h"
#include "server/proxy/request/request_state.h"
#include "server/proxy/startup/daemon_ctx.h"
#include "server/utils/sthd.h"

namespace {

HTList* listOfOne(void* item) {
  HTList* list = HTList_new();
  HTList_append(list, item);
  return list;
}

TEST(RequestState, EverySubsystemStartsEachRequestAfresh) {
  HTSRegisterDaemon();
  LTHD* t = HTThreadCtx_setKind(HT_KIND_REQUEST);
  static int marker;
  void* some = &marker;

  HTThreadCtx_beginActivity(1, HT_CTX_THREAD, t);
  HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, t);
  HTAARequestState* access = HTAA_requestState(t);
  HTTranslateState* translation = HTTranslate_state(t);
  HTScriptState* script = HTScript_state(t);
  HTPicsState* pics = HTPics_state(t);
  HTRequestCoreState* core = HTRequestCore_state(t);
  STHD* sthd = HTSthd(t);
  ASSERT_TRUE(access && translation && script && pics && core && sthd);

  access->currentProt = static_cast<HTAAProt*>(some);
  access->protSetupError = 1;
  access->authenticationUnavailable = 1;
  translation->protDecided = 1;
  translation->pluginAnswered = 1;
  script->pid = 4242;
  script->env.extra = listOfOne(some);
  script->env.count = 7;
  script->child = 4243;
  pics->decision = HT_PICS_PASS;
  pics->labels = listOfOne(some);
  pics->bureausAsked = listOfOne(some);
  pics->lookupPending = 1;
  core->maxForwards = 3;
  core->retryAfter = 30;
  core->set304To200 = 1;
  HTConnToken_add("X-Hop", t);
  sthd->rq.ifMatch = listOfOne(some);
  sthd->rq.step = HT_STEP_SERVICE;
  char text[] = "a\nb\nc\n";
  FILE* lines = fmemopen(text, sizeof text - 1, "r");
  HTLex_reset(t);
  while (HTLex_next(lines, t) != LEX_EOF) {
  }
  fclose(lines);
  EXPECT_GT(HTLex_lineNumber(t), 1);
  HTThreadCtx_endActivity(1, HT_CTX_REQUEST, t);

  // What the request's end gives back is gone before the next request.
  EXPECT_EQ(script->env.extra, nullptr);
  EXPECT_EQ(pics->labels, nullptr);
  EXPECT_EQ(pics->bureausAsked, nullptr);
  EXPECT_EQ(pics->lookupPending, 0);
  EXPECT_EQ(core->connTokens, nullptr);
  EXPECT_EQ(sthd->rq.ifMatch, nullptr);

  HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, t);
  EXPECT_EQ(access->currentProt, nullptr);
  EXPECT_EQ(access->protSetupError, 0);
  EXPECT_EQ(access->authenticationUnavailable, 0);
  EXPECT_EQ(translation->protDecided, 0);
  EXPECT_EQ(translation->pluginAnswered, 0);
  EXPECT_EQ(script->pid, -1);
  EXPECT_EQ(script->env.count, 0);
  EXPECT_EQ(script->child, -1);
  EXPECT_EQ(pics->decision, HT_PICS_NEED_MORE_INFO);
  EXPECT_EQ(core->maxForwards, -1);
  EXPECT_EQ(core->retryAfter, 0);
  EXPECT_EQ(core->set304To200, 0);
  EXPECT_EQ(sthd->rq.step, HT_STEP_NONE);
  EXPECT_EQ(HTLex_lineNumber(t), 1);
  HTThreadCtx_endActivity(1, HT_CTX_REQUEST, t);
  HTThreadCtx_endActivity(1, HT_CTX_THREAD, t);
}

}  // namespace
