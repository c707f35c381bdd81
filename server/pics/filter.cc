// The per-request filter decision: the rule of the request, the labels
// known for its URL, and the decision before the origin is asked.
#include "server/pics/filter.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>
#include <vector>

#include "corvlib/errorreply.h"
#include "corvlib/httime.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/respheader.h"
#include "corvlib/trace.h"
#include "server/auth/group_file.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/pics/evaluate.h"
#include "server/pics/filter_decide.h"
#include "server/pics/filter_state.h"
#include "server/pics/label_cache.h"
#include "server/pics/label_lookup.h"
#include "server/pics/labels.h"
#include "server/pics/pics_stream.h"
#include "server/pics/rules.h"
#include "server/utils/api_steps.h"
#include "server/utils/credentials.h"
#include "server/utils/engine_messages.h"
#include "server/utils/session.h"
#include "server/utils/sthd.h"

namespace {

// Decides before the origin is asked whether a request passes, is blocked, or has its response
// held back. HTPics_filterRequest selects the rule, gathers labels from the supplier step and the
// cache, and evaluates them. If labels are still missing, a CONNECT request is settled at once by
// HTPics_decideNow, while other requests get a filter stream and at most one lookup started in the
// background. The per-request state carries the labels and the record of which sources were
// already asked, which later steps rely on to avoid asking twice.
constexpr HTTraceComponent kTrace = HT_TRACE_PICS;

// Keeps the list free of duplicates and creates it on first use, so a NULL list simply means
// nothing was recorded.
void addToken(HTList*& list, HTToken token) {
  if (!list) list = HTList_new();
  if (!HTPics_hasService(list, token)) HTList_append(list, const_cast<HTTokenRec*>(token));
}

int seconds(const HTPicsTime& t) { return t.hour * 3600 + t.minute * 60 + t.second; }

// The rule's days and daily window at this moment (local time). Both ends
// belong to the window; a window whose start is not before its end runs
// through midnight.
bool scheduledNow(const HTPicsRule* rule) {
  if (!rule->scheduled) return true;
  time_t now = static_cast<time_t>(HTTime_now());
  struct tm local;
  localtime_r(&now, &local);
  if (!rule->activeDays[local.tm_wday]) return false;
  int at = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  int start = seconds(rule->start), end = seconds(rule->end);
  // For 22:00 to 06:00 start is 79200 and end 21600, so the last line applies: 23:30 (84600)
  // passes the first test, 05:00 (18000) the second. Equal ends cover the whole day.
  if (start < end) return at >= start && at <= end;
  return at >= start || at <= end;
}

// The user a rule may apply to: only one whose password was checked, so
// that credentials sent without a protection setup choose no one's rule.
const char* verifiedUser(LTHD* lthd) {
  STHD* sthd = HTSthd(lthd);
  const HTAuthCredentials* c = sthd ? sthd->rq.credentials : nullptr;
  return c && !c->unverified && c->user ? c->user : "";
}

HTRqstObj* requestOf(LTHD* lthd) {
  STHD* sthd = HTSthd(lthd);
  return sthd ? sthd->rq.request : nullptr;
}

int methodOf(LTHD* lthd) {
  HTRqstObj* request = requestOf(lthd);
  return request ? request->method : HT_METHOD_UNKNOWN;
}

// The scheme, host and port of a URL ("http://host:81"), without case.
std::string siteOf(const char* url) {
  const char* sep = url ? strstr(url, "://") : nullptr;
  // An empty result means the text names no site; HTPics_labelCovers then rejects labels that have
  // a for-URL.
  if (!sep) return "";
  const char* end = sep + 3;
  while (*end && *end != '/' && *end != '?' && *end != '#') ++end;
  std::string site(url, static_cast<size_t>(end - url));
  for (char& c : site) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return site;
}

}  // namespace

// Services are compared by pointer, not by text, so both sides must hold the same token object.
int HTPics_hasService(HTList* list, HTToken service) {
  for (HTList* cur = list; cur;) {
    void* o = HTList_nextObject(&cur);
    if (!o) break;
    if (o == service) return 1;
  }
  return 0;
}

// The cheap tests come first; the group file is read only for a rule that is active, scheduled and
// restricted to certain users or clients.
int HTPicsRule_appliesNow(const HTPicsRule* rule, HTRqstObj* request, LTHD* lthd) {
  if (!rule || !rule->active) return 0;
  if (!scheduledNow(rule)) {
    HTTRACE(kTrace, "PICS........ rule \"%s\" is not scheduled now.\n", HTToken_text(rule->name));
    return 0;
  }
  if (!rule->appliesTo) return 1;
  GroupDefList* list = rule->groupFile ? HTAA_readGroupFile(rule->groupFile, lthd) : nullptr;
  HTAA_resolveGroupReferences(rule->appliesTo, list);
  const char* host = lthd && lthd->session ? lthd->session->clientHost : nullptr;
  int code =
      HTAA_userAndInetInGroup(rule->appliesTo, verifiedUser(lthd), lthd ? lthd->HTClientAddr : "", host, request, lthd);
  // The group file is held until the membership check is done, and released only if it was
  // obtained.
  if (list) HTAA_releaseGroupFile();
  HTTRACE(kTrace, "PICS........ rule \"%s\" applies-to check: %d.\n", HTToken_text(rule->name), code);
  // Whatever code other than membership comes back, the rule does not apply.
  return code == HT_GROUP_MEMBER ? 1 : 0;
}

HTPicsRule* HTPicsRule_select(HTRqstObj* request, LTHD* lthd) {
  HTPicsState* s = HTPics_state(lthd);
  if (s && (ApiStepMask(lthd) & HT_API_PICSRULELOOKUP)) {
    int r = ApiStep_run(HT_API_STEP_PICSRULELOOKUP, lthd);
    // The step hands its rule over through the request state. Any other outcome, even 200 without
    // a rule, falls through to the configured rules.
    if (r == 200 && s->ruleOfRequest) return s->ruleOfRequest;
    if (r == 200) HTTRACE(kTrace, "PICS........ the rule lookup step gave no rule.\n");
  }
  HTConfigData* cfg = HTConfig_current(lthd);
  for (HTList* cur = cfg ? cfg->picsRules : nullptr; cur;) {
    auto* rule = static_cast<HTPicsRule*>(HTList_nextObject(&cur));
    if (!rule) break;
    // Configuration order is priority: rules after the first match are not looked at.
    if (HTPicsRule_appliesNow(rule, request, lthd)) return rule;
  }
  return nullptr;
}

// Gives an empty string rather than NULL, so callers can search the result directly.
const char* HTPics_requestUrl(LTHD* lthd) {
  const char* url = lthd ? lthd->HTReqArgPath : nullptr;
  if (!url) url = lthd ? lthd->HTReqArg : nullptr;
  if (methodOf(lthd) == HT_METHOD_CONNECT) {
    if (const char* site = HTPics_connectUrl(url, lthd)) return site;
  }
  return url ? url : "";
}

// Without a request state the label is deleted at once, so a caller that goes on using the label
// must know that the state exists.
void HTPics_own(HTPicsLabel* label, LTHD* lthd) {
  HTPicsState* s = HTPics_state(lthd);
  if (!label) return;
  if (!s) {
    HTPicsLabel_delete(label, lthd);
    return;
  }
  if (!s->ownedLabels) s->ownedLabels = HTList_new();
  HTList_append(s->ownedLabels, label);
}

int HTPics_labelCovers(const HTPicsLabel* label, const char* url) {
  if (!label || !url) return 0;
  if (!label->forUrl) return label->generic ? 0 : 1;
  std::string site = siteOf(url);
  if (site.empty() || siteOf(label->forUrl) != site) return 0;
  if (label->generic) return strncmp(label->forUrl, url, strlen(label->forUrl)) == 0 ? 1 : 0;
  return strcmp(label->forUrl, url) == 0 ? 1 : 0;
}

void HTPics_collectLabels(LTHD* lthd) {
  HTPicsState* s = HTPics_state(lthd);
  if (!s || !s->ruleOfRequest || !s->ruleOfRequest->filter) return;
  const char* url = HTPics_requestUrl(lthd);
  // Depth first through the clause tree, subclauses in their order.
  std::vector<const HTPicsClause*> stack{s->ruleOfRequest->filter};
  while (!stack.empty()) {
    const HTPicsClause* c = stack.back();
    stack.pop_back();
    if (c->kind == HT_PICS_COMBINED_CLAUSE) {
      // Pushed last to first, because the stack gives back the newest entry first.
      for (int i = c->combined.count - 1; i >= 0; --i) stack.push_back(c->combined.sub[i]);
      continue;
    }
    if (!c->service) continue;
    // The supplier is asked once per service and request, whether or not it had labels; a repeated
    // clause or a second call skips it.
    if (!HTPics_hasService(s->supplierAsked, c->service)) {
      if (HTList* supplied = HTPics_askSupplier(lthd->HTReqArg, c->service, lthd))
        HTPics_mergeLabels(supplied, HT_PICS_FROM_SUPPLIER, lthd);
      addToken(s->supplierAsked, c->service);
    }
    bool known = false;
    for (HTList* cur = s->labels; cur && !known;) {
      auto* label = static_cast<HTPicsLabel*>(HTList_nextObject(&cur));
      if (!label) break;
      known = label->service == c->service;
    }
    // The cache is only a fallback for a service without any label yet. A miss is remembered, so
    // it is not tried again for this request.
    if (!known && !HTPics_hasService(s->cacheMisses, c->service)) {
      if (HTPicsLabel* label = HTPicsCache_lookup(url, c->service, lthd)) {
        HTPics_own(label, lthd);
        if (!s->labels) s->labels = HTList_new();
        // Appending cannot upset the order from most to least specific, as no other label of this
        // service is in the list. The label skips HTPics_mergeLabels and so is not stored back
        // into the cache it came from.
        HTList_append(s->labels, label);
      } else {
        addToken(s->cacheMisses, c->service);
      }
    }
  }
}

void HTPics_sendBlocked(HTRqstObj* request, LTHD* lthd) {
  HTPicsState* s = HTPics_state(lthd);
  const char* name = s && s->ruleOfRequest ? HTToken_text(s->ruleOfRequest->name) : "";
  const char* format = HTMsg(HT_MSG_PICS_BLOCKED);
  // Room for the format, the name in place of its "%s" and the final NUL; the message must take
  // just that one string.
  size_t size = strlen(format) + strlen(name) + 16;
  char* text = static_cast<char*>(HTPool_alloc(size, lthd));
  snprintf(text, size, format, name);
  HTTRACE(kTrace, "PICS........ %s\n", text);
  lthd->HTErrorInfo = HT_ERRINFO_CONTENT_FILTERED;
  lthd->HTOut.status = 403;
  HTErrorReply_send(request, 403, text, lthd);
}

void HTPics_filterRequest(LTHD* lthd, int* verdict) {
  if (verdict) *verdict = 0;
  HTPicsState* s = HTPics_state(lthd);
  HTRqstObj* request = requestOf(lthd);
  if (!s || !request) return;
  // A request that authorization did not let through gets its own reply:
  // it is neither rated nor looked up for.
  if (lthd->HTOut.status != 200) return;
  // The rule is chosen afresh for every request (the choice is cleared at
  // its end): it depends on the user and the time.
  if (!s->ruleChosen) HTPics_setRuleOfRequest(lthd, HTPicsRule_select(request, lthd));
  HTPicsRule* rule = s->ruleOfRequest;
  if (!rule) return;
  HTPics_collectLabels(lthd);
  HTList* needed = nullptr;
  int method = request->method;
  const char* url = lthd->HTReqArgPath ? lthd->HTReqArgPath : lthd->HTReqArg;
  // This is the one evaluation that tries the URL lists; HTPics_decideNow leaves them out.
  int d = HTPics_evaluate(rule, s->labels, url, &needed, lthd, 1, 0, method);
  s->decision = d;
  HTTRACE(kTrace, "PICS........ a-priori decision on %s: %s.\n", url ? url : "", HTPics_resultName(d));
  if (d == HT_PICS_NEED_MORE_INFO && method == HT_METHOD_CONNECT) {
    // A tunnel cannot be held back once it is open: it is decided now, with
    // in-line lookups and in the end each service's unknown policy.
    HTList_delete(needed);
    // The branches below delete the list again, so the pointer must not keep the old value.
    needed = nullptr;
    HTConfigData* cfg = HTConfig_current(lthd);
    // Marking the home page as checked keeps HTPics_decideNow from fetching it; only
    // httpsCheckRoot allows that for a tunnel.
    s->homepageChecked = cfg && cfg->httpsCheckRoot ? 0 : 1;
    // The result is PASS or FAIL, never undecided, so a tunnel does not reach the filter stream
    // below.
    d = HTPics_decideNow(lthd);
  }
  if (d == HT_PICS_FAIL) {
    HTList_delete(needed);
    HTPics_sendBlocked(request, lthd);
    if (verdict) *verdict = 403;
    return;
  }
  if (d == HT_PICS_PASS) {
    HTList_delete(needed);
    return;
  }
  // From here on the decision is open: the response runs through the filter stream, which wraps
  // the request's previous output stream.
  HTRqstObj_setOutputStream(request, PicsStream_new(HTRqstObj_outputStream(request), lthd));
  const char* path = HTPics_requestUrl(lthd);
  const char* after = strstr(path, "://");
  if (after) {
    after = strchr(after + 3, '/');
    path = after ? after : "/";
  }
  // The response to this request is the home page itself, so a separate lookup of it would bring
  // nothing new.
  if (strcmp(path, "/") == 0) s->homepageChecked = 1;
  for (HTList* cur = needed; cur;) {
    auto service = static_cast<HTToken>(HTList_nextObject(&cur));
    if (!service) break;
    const HTPicsBureauEntry* e = HTPicsRule_bureauByShortName(rule, service);
    if (!e) continue;
    if (e->bureau && !e->withContent) {
      // Recorded only if the lookup really started; otherwise HTPics_decideNow still asks this
      // bureau in line.
      if (HTPics_startAsyncLookup(e, HT_PICS_LOOKUP_BUREAU, lthd)) addToken(s->bureausAsked, service);
      // One background lookup per request: the loop ends here even if the start failed, and the
      // remaining services are left to HTPics_decideNow.
      break;
    }
    if (e->withContent) {
      // The home page serves all services whose labels come with content, so once it is checked
      // the loop moves on to look for a bureau.
      if (s->homepageChecked) continue;
      if (HTPics_startAsyncLookup(e, HT_PICS_LOOKUP_HOMEPAGE, lthd)) s->homepageChecked = 1;
      break;
    }
  }
  HTList_delete(needed);
}
