// Label merge and the completion of a pending decision.
#include "server/pics/filter_decide.h"

#include <string.h>

#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/request.h"
#include "corvlib/trace.h"
#include "server/pics/evaluate.h"
#include "server/pics/filter.h"
#include "server/pics/filter_state.h"
#include "server/pics/label_cache.h"
#include "server/pics/label_lookup.h"
#include "server/pics/labels.h"
#include "server/pics/rules.h"
#include "server/utils/sthd.h"

namespace {

// Merges new labels into the request and brings a pending decision to an end. HTPics_decideNow
// first collects a running background lookup, then alternates between evaluating and asking
// bureaus, then tries the home page, and last lets each service's unknown policy decide. Labels
// from these lookups pass through HTPics_mergeLabels, which drops unsuitable ones and keeps the
// list in the order that rating lookups depend on.
constexpr HTTraceComponent kTrace = HT_TRACE_PICS;

// Why a label is not kept, or NULL when it is.
const char* refusal(const HTPicsRule* rule, const HTPicsLabel* label, int source, const char* url) {
  if (!label->service) return "a service the rule does not know";
  const HTPicsBureauEntry* e = HTPicsRule_bureauByShortName(rule, label->service);
  // Only labels that arrive with content need this permission; bureau and supplier labels skip the
  // test.
  if (source == HT_PICS_FROM_CONTENT && (!e || !e->withContent))
    return "a service whose labels do not come with content";
  if (!HTPics_labelCovers(label, url)) return "a for-URL that does not cover the request";
  return nullptr;
}

// Inserts a generic label before the first generic label of its service
// whose for-URL is shorter, else at the end.
void insertGeneric(HTList* labels, HTPicsLabel* label) {
  size_t length = label->forUrl ? strlen(label->forUrl) : 0;
  for (HTList* cur = labels; cur;) {
    auto* other = static_cast<HTPicsLabel*>(HTList_nextObject(&cur));
    if (!other) break;
    if (other->generic && other->service == label->service && (other->forUrl ? strlen(other->forUrl) : 0) < length) {
      HTList_insertBefore(labels, other, label);
      return;
    }
  }
  HTList_append(labels, label);
}

int methodOf(LTHD* lthd) {
  STHD* sthd = HTSthd(lthd);
  return sthd && sthd->rq.request ? sthd->rq.request->method : 0;
}

}  // namespace

// Takes over the incoming list and its labels: each label is either deleted or owned by the
// request, and the list itself is deleted at the end.
void HTPics_mergeLabels(HTList* incoming, int source, LTHD* lthd) {
  HTPicsState* s = HTPics_state(lthd);
  const char* url = HTPics_requestUrl(lthd);
  while (void* o = incoming ? HTList_pop(incoming) : nullptr) {
    auto* label = static_cast<HTPicsLabel*>(o);
    const char* why = s && s->ruleOfRequest ? refusal(s->ruleOfRequest, label, source, url) : "no rule";
    if (why) {
      HTTRACE(kTrace, "PICS........ label for %s dropped: %s.\n", label->forUrl ? label->forUrl : "-", why);
      HTPicsLabel_delete(label, lthd);
      continue;
    }
    HTPics_own(label, lthd);
    if (!s->labels) s->labels = HTList_new();
    if (label->generic) {
      insertGeneric(s->labels, label);
    } else {
      // A specific label goes to the front, ahead of the generic ones; among specific labels the
      // newest wins.
      HTList_addObject(s->labels, label);
    }
    // Labels from the supplier step stay with this request and do not enter the cache.
    if (source != HT_PICS_FROM_SUPPLIER) HTPicsCache_store(label, lthd);
  }
  HTList_delete(incoming);
}

int HTPics_decideNow(LTHD* lthd) {
  HTPicsState* s = HTPics_state(lthd);
  if (!s || !s->ruleOfRequest) return HT_PICS_PASS;
  const HTPicsRule* rule = s->ruleOfRequest;
  if (s->lookupPending) {
    // The lookup mode tells where the labels come from, and so whether the content test in refusal
    // applies to them.
    int mode = s->lookupMode;
    HTList* found = HTPics_waitAsyncLookup(lthd);
    HTPics_mergeLabels(found, mode == HT_PICS_LOOKUP_HOMEPAGE ? HT_PICS_FROM_CONTENT : HT_PICS_FROM_BUREAU, lthd);
  }
  const int method = methodOf(lthd);
  // With checkLists 0 the URL does not affect the evaluation; it appears only in traces.
  const char* url = lthd->HTReqArg;
  const HTPicsBureauEntry* remembered = nullptr;
  // Each further round needs at least one bureau that was not asked before, and asking records it
  // even if no label came back. The loop therefore ends once the needed services are used up.
  for (;;) {
    HTList* needed = nullptr;
    s->decision = HTPics_evaluate(rule, s->labels, url, &needed, lthd, 0, 0, method);
    if (s->decision != HT_PICS_NEED_MORE_INFO) {
      HTList_delete(needed);
      break;
    }
    bool asked = false;
    for (HTList* cur = needed; cur;) {
      auto service = static_cast<HTToken>(HTList_nextObject(&cur));
      if (!service) break;
      const HTPicsBureauEntry* e = HTPicsRule_bureauByShortName(rule, service);
      if (!e) continue;
      // The first missing service with a bureau entry is kept for the home page lookup below.
      if (!remembered) remembered = e;
      if (e->bureau && !HTPics_hasService(s->bureausAsked, service)) {
        HTPics_mergeLabels(HTPics_lookupInline(e, HT_PICS_LOOKUP_BUREAU, lthd), HT_PICS_FROM_BUREAU, lthd);
        if (!s->bureausAsked) s->bureausAsked = HTList_new();
        HTList_append(s->bureausAsked, const_cast<HTTokenRec*>(service));
        asked = true;
      }
    }
    HTList_delete(needed);
    if (!asked) break;
  }
  if (s->decision == HT_PICS_NEED_MORE_INFO && remembered && !s->homepageChecked) {
    HTPics_mergeLabels(HTPics_lookupInline(remembered, HT_PICS_LOOKUP_HOMEPAGE, lthd), HT_PICS_FROM_CONTENT, lthd);
    s->homepageChecked = 1;
  }
  if (s->decision == HT_PICS_NEED_MORE_INFO) {
    HTList* needed = nullptr;
    // Judges whatever labels the home page brought and, with missingIsNoCategory set, turns each
    // missing label into a matter for the unknown policy. NEED MORE INFO can no longer result.
    s->decision = HTPics_evaluate(rule, s->labels, url, &needed, lthd, 0, 1, method);
    HTList_delete(needed);
  }
  HTTRACE(kTrace, "PICS........ decision on %s: %s.\n", url ? url : "", HTPics_resultName(s->decision));
  return s->decision;
}
