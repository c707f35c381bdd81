// The access-control state of the request in progress: the protection
// setups the mapping rules gave it and what the access check found out.
// It is the word of the "HTAuth" per-thread component, set afresh for every
// request.
#pragma once

struct LTHD;
struct HTAAProt;

struct HTAARequestState {
  HTAAProt* currentProt = nullptr;    // set by a Protect rule
  HTAAProt* defaultProt = nullptr;    // set by a DefProt rule
  int protSetupError = 0;             // a rule's setup could not be given: refuse
  int refusedForProxy = 0;            // the access check refused a proxy use
  int authenticationUnavailable = 0;  // the Authentication step answered 503 (its plug-in is not loaded)
};

// Registers the component (once, at start-up).
void HTAA_registerContext(void);
// The request's state, or NULL on a thread without the component.
HTAARequestState* HTAA_requestState(LTHD* lthd);
