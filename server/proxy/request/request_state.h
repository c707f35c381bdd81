// The request core's own state of the request in progress: what the request
// parser found beyond the conditions, and the reply's texts and marks. It is
// the word of the "HTRequestCore" per-thread component, set afresh for every
// request.
#pragma once

struct LTHD;
struct HTList;

struct HTRequestCoreState {
  HTList* connTokens = nullptr;  // header names the client's Connection header named; deleted at the end
  long maxForwards = -1;         // Max-Forwards, -1 none
  char* acceptRanges = nullptr;  // reply texts
  char* contentBase = nullptr;
  int retryAfter = 0;         // seconds the Retry-After of a 503 reply gives
  int set304To200 = 0;        // a plug-in asked that a 304 be answered as a 200 (ApiSet304To200)
  int replyHeadersGiven = 0;  // HTReplyHeaders has given the section out
};

// Registers the component (once, at start-up).
void HTRequestCore_registerContext(void);
// The request's state, or NULL on a thread without the component.
HTRequestCoreState* HTRequestCore_state(LTHD* lthd);
