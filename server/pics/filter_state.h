// The content filter's state of the request in progress and the labels its
// thread owns. It is the word of the "HTPics" per-thread component.
#pragma once

struct LTHD;
struct HTList;
struct HTPicsRule;

// Decisions.
enum HTPicsDecision {
  HT_PICS_PASS = 1,
  HT_PICS_FAIL = 2,
  HT_PICS_NEED_MORE_INFO = 3,
};

struct HTPicsLookup;

struct HTPicsState {
  // The rule chosen for the request, held (HTPicsRule_hold) until the
  // request ends, so that a rule a plug-in frees meanwhile stays whole for
  // it; both fields are cleared at the end of every request, so every
  // request chooses its rule afresh.
  HTPicsRule* ruleOfRequest = nullptr;
  int ruleChosen = 0;
  // Every label the request obtained (merged, supplied, cached, looked up):
  // deleted at the end of the request.
  HTList* ownedLabels = nullptr;

  // Set afresh for every request.
  int decision = HT_PICS_NEED_MORE_INFO;
  HTList* labels = nullptr;         // labels known for the request, most specific first; the list is deleted at its end
  int lookupPending = 0;            // an asynchronous lookup was started (cleared at the end)
  int lookupWaited = 0;             // the request has waited for it
  int lookupMode = 0;               // its mode (bureau or home page)
  HTList* lookupLabels = nullptr;   // what the lookup delivered, once waited for
  HTPicsLookup* lookup = nullptr;   // the pending lookup, shared with the worker that runs it
  HTList* bureausAsked = nullptr;   // services whose label bureau was asked; deleted at the end
  int homepageChecked = 0;          // the URL is the site's home page, or it has been fetched
  HTList* supplierAsked = nullptr;  // services asked of the label supplier step (emptied per request)
  HTList* cacheMisses = nullptr;    // services the label cache had no label for (emptied per request)
  void* supplierParams[3] = {nullptr, nullptr, nullptr};  // service URL, site URL, path for the supplier step
  char* suppliedLabel = nullptr;  // the label text the supplier step gave (heap; emptied per request)
};

// Registers the component (once, at start-up).
void HTPics_registerContext(void);
// The thread's content-filter state, or NULL on a thread without the component.
HTPicsState* HTPics_state(LTHD* lthd);
// Makes the rule (held for the request) the request's chosen rule, giving
// back the one it held; NULL clears the choice. 0, or -1 on a thread
// without the component.
int HTPics_setRuleOfRequest(LTHD* lthd, HTPicsRule* rule);
