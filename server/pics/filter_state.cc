// The "HTPics" per-thread component: the content filter's state of the
// request in progress and the labels its thread owns.
#include "server/pics/filter_state.h"

#include <stdlib.h>

#include "corvlib/list.h"
#include "server/pics/filter.h"
#include "server/pics/label_lookup.h"
#include "server/pics/labels.h"
#include "server/pics/rules.h"
#include "server/utils/thread_component.h"

namespace {

// Empties a list without deleting it or what it holds.
void empty(HTList* list) {
  if (!list) return;
  while (HTList_pop(list)) {
  }
}

void drop(HTList*& list) {
  HTList_delete(list);
  list = nullptr;
}

void deleteLabels(HTList* list, LTHD* lthd) {
  if (!list) return;
  while (void* label = HTList_pop(list)) HTPicsLabel_delete(static_cast<HTPicsLabel*>(label), lthd);
}

struct PicsRecord : HTThreadRecord {
  HTPicsState state;

  void dropRule(LTHD* lthd) {
    HTPicsRule_delete(state.ruleOfRequest, lthd);
    state.ruleOfRequest = nullptr;
    state.ruleChosen = 0;
  }
  void beginThread(LTHD* lthd) {
    dropRule(lthd);
    deleteLabels(state.ownedLabels, lthd);
  }
  void beginRequest(LTHD*) {
    state.decision = HT_PICS_NEED_MORE_INFO;
    state.labels = nullptr;
    state.lookupPending = 0;
    state.lookupWaited = 0;
    state.lookupMode = 0;
    state.lookupLabels = nullptr;
    state.bureausAsked = nullptr;
    state.homepageChecked = 0;
    empty(state.supplierAsked);
    empty(state.cacheMisses);
    for (void*& p : state.supplierParams) p = nullptr;
    if (state.suppliedLabel) *state.suppliedLabel = 0;
  }
  // The end of a request: a lookup still pending is ended first, then the
  // request's labels and the lists go, and the rule is given back.
  void endRequest(LTHD* lthd) {
    HTPics_dropAsyncLookup(lthd);
    deleteLabels(state.lookupLabels, lthd);
    drop(state.lookupLabels);
    dropRule(lthd);
    drop(state.labels);
    drop(state.bureausAsked);
    deleteLabels(state.ownedLabels, lthd);
    state.lookupPending = 0;
    for (void*& p : state.supplierParams) p = nullptr;
  }
  // The thread drops its configuration: the labels it owns go, and the
  // thread's lists with them.
  void endThread(LTHD* lthd) {
    endRequest(lthd);
    drop(state.ownedLabels);
    drop(state.supplierAsked);
    drop(state.cacheMisses);
    free(state.suppliedLabel);
    state.suppliedLabel = nullptr;
  }
};

using Component = HTThreadComponent<PicsRecord>;

}  // namespace

void HTPics_registerContext(void) { Component::registerOnce("HTPics"); }

HTPicsState* HTPics_state(LTHD* lthd) {
  PicsRecord* r = Component::of(lthd);
  return r ? &r->state : nullptr;
}

int HTPics_setRuleOfRequest(LTHD* lthd, HTPicsRule* rule) {
  PicsRecord* r = Component::of(lthd);
  if (!r) return -1;
  HTPicsRule_hold(rule);
  r->dropRule(lthd);
  r->state.ruleOfRequest = rule;
  r->state.ruleChosen = rule ? 1 : 0;
  return 0;
}

const char* HTPics_requestHeader(LTHD* lthd, size_t* length) {
  HTPicsState* s = HTPics_state(lthd);
  const HTPicsRule* rule = s ? s->ruleOfRequest : nullptr;
  if (!rule || s->decision != HT_PICS_NEED_MORE_INFO || !rule->protocolRequest) {
    if (length) *length = 0;
    return nullptr;
  }
  if (length) *length = rule->protocolRequestLength;
  return rule->protocolRequest;
}
