// The "HTPics" per-thread component: the content filter's state of the
// request in progress and the labels its thread owns.
#include "server/pics/filter_state.h"

#include "corvlib/list.h"
#include "server/pics/labels.h"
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

struct PicsRecord : HTThreadRecord {
  HTPicsState state;

  void beginThread(LTHD*) {
    state.ruleOfRequest = nullptr;
    state.ruleChosen = 0;
    empty(state.ownedLabels);
  }
  void beginRequest(LTHD*) {
    state.decision = HT_PICS_NEED_MORE_INFO;
    state.labels = nullptr;
    state.lookupPending = 0;
    state.lookupWaited = 0;
    state.lookupLabels = nullptr;
    state.bureausAsked = nullptr;
    state.homepageChecked = 0;
    empty(state.supplierAsked);
    empty(state.cacheMisses);
  }
  void endRequest(LTHD*) {
    drop(state.labels);
    drop(state.bureausAsked);
    state.lookupPending = 0;
  }
  // The thread drops its configuration: the labels it owns go, and the
  // thread's lists with them.
  void endThread(LTHD* lthd) {
    if (state.ownedLabels) {
      while (void* label = HTList_pop(state.ownedLabels)) {
        HTPicsLabel_delete(static_cast<HTPicsLabel*>(label), lthd);
      }
    }
    drop(state.ownedLabels);
    drop(state.supplierAsked);
    drop(state.cacheMisses);
  }
};

using Component = HTThreadComponent<PicsRecord>;

}  // namespace

void HTPics_registerContext(void) { Component::registerOnce("HTPics"); }

HTPicsState* HTPics_state(LTHD* lthd) {
  PicsRecord* r = Component::of(lthd);
  return r ? &r->state : nullptr;
}
