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

struct HTPicsState {
  // Kept for the thread's connection; cleared when the thread starts over.
  HTPicsRule* ruleOfRequest = nullptr;  // the rule chosen for the request
  int ruleChosen = 0;                   // later requests of the connection reuse it
  HTList* ownedLabels = nullptr;  // heap labels the thread deletes when it ends (emptied, not deleted, at a start)

  // Set afresh for every request.
  int decision = HT_PICS_NEED_MORE_INFO;
  HTList* labels = nullptr;         // labels known for the request; the list is deleted at its end
  int lookupPending = 0;            // an asynchronous lookup was started (cleared at the end)
  int lookupWaited = 0;             // the request has waited for it
  HTList* lookupLabels = nullptr;   // where the lookup delivers its labels
  HTList* bureausAsked = nullptr;   // services whose label bureau was asked; deleted at the end
  int homepageChecked = 0;          // the URL is the site's home page, or it has been fetched
  HTList* supplierAsked = nullptr;  // services asked of the label supplier step (emptied per request)
  HTList* cacheMisses = nullptr;    // services the label cache had no label for (emptied per request)
};

// Registers the component (once, at start-up).
void HTPics_registerContext(void);
// The thread's content-filter state, or NULL on a thread without the component.
HTPicsState* HTPics_state(LTHD* lthd);
