// The content filter's decision on a request: the rule that governs it,
// the labels already known for its URL, and the decision made before the
// origin is asked (pass, block with a 403 reply, or hold the response in a
// filter stream until labels decide).
#pragma once
#include <stddef.h>

#include "corvlib/token.h"

struct LTHD;
struct HTList;
struct HTRqstObj;
struct HTPicsRule;
struct HTPicsLabel;

// verdict: 0 the request goes on (passed, held by a filter stream, or not
// filtered), 403 blocked: the 403 reply has been sent.
void HTPics_filterRequest(LTHD* lthd, int* verdict);
// The rule of the request: the picsrulelookup plug-in step's, else the
// first rule of the configuration that applies now. NULL for none.
HTPicsRule* HTPicsRule_select(HTRqstObj* request, LTHD* lthd);
// 1 when the rule is active now (its days and daily window) and applies to
// the request's authenticated user and client, else 0.
int HTPicsRule_appliesNow(const HTPicsRule* rule, HTRqstObj* request, LTHD* lthd);
// Fills the request's labels from the label supplier step and the label
// cache, for every service the rule's filter names.
void HTPics_collectLabels(LTHD* lthd);
// The rule's "Protocol-Request:" header text for the request sent to the
// origin (already ended by CR LF) while the decision waits for labels, with
// its length; NULL otherwise.
const char* HTPics_requestHeader(LTHD* lthd, size_t* length);
// The URL whose labels count for the request: HTReqArgPath, or for a
// CONNECT request the URL its target is evaluated as.
const char* HTPics_requestUrl(LTHD* lthd);
// Takes a label into the request's ownership: it is deleted at the end of
// the request.
void HTPics_own(HTPicsLabel* label, LTHD* lthd);
// Sends the 403 reply of a blocked request ("Blocked by filtering rule
// '%s'.", error number 48) through the request's output stream.
void HTPics_sendBlocked(HTRqstObj* request, LTHD* lthd);
// 1 when a label's for-URL may label the URL: a specific label names it
// exactly (or names no URL), a generic one is a prefix of it within the
// same scheme, host and port.
int HTPics_labelCovers(const HTPicsLabel* label, const char* url);
// 1 when a list of service tokens holds the service.
int HTPics_hasService(HTList* list, HTToken service);
