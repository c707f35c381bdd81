// The decision steps that the filter stream and a CONNECT request share:
// labels merged into the request's list, and the decision completed with
// in-line lookups and, in the end, each service's unknown policy.
#pragma once

struct LTHD;
struct HTList;

// Where merged labels come from.
enum HTPicsLabelSource {
  HT_PICS_FROM_CONTENT = 1,   // the response's headers and meta tags, the home page
  HT_PICS_FROM_BUREAU = 2,    // a label bureau
  HT_PICS_FROM_SUPPLIER = 3,  // the label supplier step
};

// Merges a list of heap labels into the request's labels (most specific
// first) and drops the list. A label is kept only when its service is
// known, its for-URL covers the request URL within the same site and, for
// labels from the content, its service's labels come with the content;
// the others are deleted. Kept labels belong to the request; those from
// the content and from bureaus are offered to the label cache.
void HTPics_mergeLabels(HTList* incoming, int source, LTHD* lthd);
// Completes a pending decision: waits for the asynchronous lookup, asks
// the bureaus not yet asked and the home page in-line, then lets each
// service's unknown policy decide. Returns PASS or FAIL (also stored in
// the request's decision).
int HTPics_decideNow(LTHD* lthd);
