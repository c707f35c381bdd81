// Rule evaluation.
#include "server/pics/evaluate.h"

#include <ctype.h>
#include <string.h>

#include <string>

#include "corvlib/httime.h"
#include "corvlib/list.h"
#include "corvlib/pool.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "server/pics/labels.h"
#include "server/pics/rules.h"

namespace {

// Judges a rule's clause tree against the labels on hand, with a third result for a decision that
// still waits for labels. HTPics_evaluate settles what the URL alone can settle, then HTEvalRule
// walks the tree. At a value or range clause HTPics_findRating reduces the labels to a status and
// at most two numbers, and rated turns these into a result. Services without a label gather in the
// caller's needed list, which may be filled even when the final result is PASS or FAIL, so the
// caller has to delete it in either case.
constexpr HTTraceComponent kTrace = HT_TRACE_PICS;

bool anyMatch(HTList* templates, const char* url, LTHD* lthd) {
  for (HTList* cur = templates; cur;) {
    auto* t = static_cast<HTTemplate*>(HTList_nextObject(&cur));
    if (!t) break;
    if (HTTemplate_matchUrl(t, nullptr, url, lthd)) return true;
  }
  return false;
}

// The result of a value or range clause from the rating found.
int rated(const HTPicsRule* rule, const HTPicsClause* clause, const HTPicsRatingFound& found,
          const HTPicsBureauEntry* entry, HTList** needed, LTHD* lthd) {
  switch (found.status) {
    case HT_PICS_STALE:
      // An expired label counts only if the rule accepts it; its numbers are then judged like
      // fresh ones.
      if (!rule->useExpired) return HT_PICS_FAIL;
      [[fallthrough]];
    case HT_PICS_OK: {
      bool hit = false;
      // One fitting number is enough: a rating of 2 to 4 yields the numbers 2 and 4, and hits a
      // range clause of 3 to 5 through the 4.
      for (int i = 0; i < found.count && !hit; ++i) {
        if (clause->kind == HT_PICS_RANGE_CLAUSE) {
          hit = HTPicsRange_contains(clause, found.value[i]) != 0;
        } else {
          for (int v = 0; v < clause->value.count && !hit; ++v) hit = found.value[i] == clause->value.values[v];
        }
      }
      // Negation applies to the outcome over all numbers, not to each: with the values 1 and 2
      // negated, a rating of 2 fails and a rating of 3 passes.
      bool negated = clause->kind == HT_PICS_VALUE_CLAUSE && clause->value.negated;
      return hit != negated ? HT_PICS_PASS : HT_PICS_FAIL;
    }
    // Without a bureau entry there is no policy to ask, and the clause fails.
    case HT_PICS_NO_CATEGORY: return entry && entry->unknownPasses ? HT_PICS_PASS : HT_PICS_FAIL;
    default: HTPics_addNeededService(clause->service, needed, lthd); return HT_PICS_NEED_MORE_INFO;
  }
}

}  // namespace

int HTPics_invertResult(int result, int invert) {
  if (!invert) return result;
  if (result == HT_PICS_PASS) return HT_PICS_FAIL;
  if (result == HT_PICS_FAIL) return HT_PICS_PASS;
  return result;
}

int HTPicsRange_contains(const HTPicsClause* c, float x) {
  const bool in = c->range.inclusive != 0;
  // An open end has no bound, and inclusive governs both ends: an exclusive 2 to 4 takes 3 but
  // neither 2 nor 4.
  if (c->range.minOpen && c->range.maxOpen) return 1;
  if (c->range.minOpen) return in ? x <= c->range.max : x < c->range.max;
  if (c->range.maxOpen) return in ? x >= c->range.min : x > c->range.min;
  return in ? (c->range.min <= x && x <= c->range.max) : (c->range.min < x && x < c->range.max);
}

// Duplicates are not filtered: two clauses on one service add it twice, so callers that start
// lookups keep their own record of what was asked.
void HTPics_addNeededService(HTToken service, HTList** needed, LTHD*) {
  if (!needed) return;
  if (!*needed) *needed = HTList_new();
  HTList_addObject(*needed, const_cast<HTTokenRec*>(service));
}

// The first label of the service that gives the category ends the search, even if it has expired.
// A label without it sets only a provisional result, the default or NO_CATEGORY, which a later
// label can still replace.
void HTPics_findRating(HTToken service, HTToken category, HTList* labels, HTPicsRatingFound* found,
                       int missingIsNoCategory, const HTPicsBureauEntry* entry, LTHD*) {
  *found = HTPicsRatingFound{HT_PICS_NO_LABEL, 0, {0, 0}};
  const int64_t now = HTTime_now();
  for (HTList* cur = labels; cur;) {
    auto* label = static_cast<HTPicsLabel*>(HTList_nextObject(&cur));
    if (!label) break;
    if (!service || label->service != service) continue;
    // A label that expires this very second still counts as fresh.
    const int status = label->expires < now ? HT_PICS_STALE : HT_PICS_OK;
    for (HTList* r = label->ratings; r && category;) {
      auto* rating = static_cast<HTPicsRating*>(HTList_nextObject(&r));
      if (!rating) break;
      if (rating->category != category) continue;
      found->status = status;
      found->value[0] = rating->min;
      found->count = 1;
      // A single value such as 3 to 3 is stored once, so count tells a value from a true range.
      if (rating->max != rating->min) found->value[found->count++] = rating->max;
      return;
    }
    if (entry && entry->hasDefault) {
      found->status = status;
      found->value[0] = entry->defaultValue;
      found->count = 1;
    } else {
      found->status = HT_PICS_NO_CATEGORY;
      found->count = 0;
    }
  }
  if (missingIsNoCategory && found->status == HT_PICS_NO_LABEL) found->status = HT_PICS_NO_CATEGORY;
}

int HTEvalRule(const HTPicsRule* rule, const HTPicsClause* clause, HTList* labels, const char* url, HTList** needed,
               LTHD* lthd, int missingIsNoCategory) {
  if (!rule || !clause) return HT_PICS_FAIL;
  switch (clause->kind) {
    case HT_PICS_SIMPLE_CLAUSE: return HT_PICS_PASS;
    case HT_PICS_COMBINED_CLAUSE: {
      // For OR a PASS decides, for AND a FAIL; the starting result is the opposite, so an empty OR
      // fails and an empty AND passes.
      const bool any = clause->combined.op == HT_PICS_OR;
      int result = any ? HT_PICS_FAIL : HT_PICS_PASS;
      for (int i = 0; i < clause->combined.count; ++i) {
        int r = HTPics_invertResult(
            HTEvalRule(rule, clause->combined.sub[i], labels, url, needed, lthd, missingIsNoCategory),
            clause->combined.invert[i]);
        if (r == (any ? HT_PICS_PASS : HT_PICS_FAIL)) return r;
        // An undecided part does not stop the walk, because a later part may still decide: NEED
        // MORE INFO AND FAIL is FAIL. Going on also collects the other missing services.
        if (r == HT_PICS_NEED_MORE_INFO) result = r;
      }
      return result;
    }
    case HT_PICS_VALUE_CLAUSE:
    case HT_PICS_RANGE_CLAUSE: {
      const HTPicsBureauEntry* entry = HTPicsRule_bureauByShortName(rule, clause->service);
      HTPicsRatingFound found;
      HTPics_findRating(clause->service, clause->category, labels, &found, missingIsNoCategory, entry, lthd);
      int r = rated(rule, clause, found, entry, needed, lthd);
      HTTRACE(kTrace, "PICS........ %s.%s: %s, %s.\n", HTToken_text(clause->service), HTToken_text(clause->category),
              HTPicsLabel_statusName(found.status), HTPics_resultName(r));
      return r;
    }
    default: return HT_PICS_FAIL;
  }
}

char* HTPics_connectUrl(const char* target, LTHD* lthd) {
  if (!target || !*target || strchr(target, '/')) return nullptr;
  std::string text = target;
  std::string host = text;
  // In a bracketed address the port colon is the one after "]": for "[::1]:443" the search finds
  // "]:" at 4, colon becomes 5, and the host is "[::1]". The colons inside the brackets are not
  // taken for it.
  size_t colon = text[0] == '[' ? text.find("]:") : text.rfind(':');
  if (text[0] == '[') colon = colon == std::string::npos ? std::string::npos : colon + 1;
  if (colon != std::string::npos) {
    std::string port = text.substr(colon + 1);
    if (port.empty()) return nullptr;
    for (char c : port) {
      if (!isdigit(static_cast<unsigned char>(c))) return nullptr;
    }
    host = text.substr(0, colon);
  }
  if (host.empty()) return nullptr;
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '@' || c == '?' || c == '#') return nullptr;
  }
  return HTPool_strdup(("http://" + host + "/").c_str(), lthd);
}

int HTPics_evaluate(const HTPicsRule* rule, HTList* labels, const char* url, HTList** needed, LTHD* lthd,
                    int checkLists, int missingIsNoCategory, int method) {
  if (!rule) return HT_PICS_PASS;
  if (!url) url = "";
  if (method == HT_PICS_METHOD_CONNECT) {
    if (const char* site = HTPics_connectUrl(url, lthd)) url = site;
  }
  if (checkLists) {
    if (!rule->filterLocal && url[0] == '/') return HT_PICS_PASS;
    // The fail list goes first: a URL on both lists is blocked.
    if (anyMatch(rule->failUrls, url, lthd)) return HT_PICS_FAIL;
    if (anyMatch(rule->passUrls, url, lthd)) return HT_PICS_PASS;
  }
  if (!rule->filter) return HT_PICS_PASS;
  int result = HTEvalRule(rule, rule->filter, labels, url, needed, lthd, missingIsNoCategory);
  HTTRACE(kTrace, "PICS........ rule \"%s\" on %s: %s.\n", HTToken_text(rule->name), url, HTPics_resultName(result));
  return result;
}

const char* HTPics_resultName(int result) {
  switch (result) {
    case HT_PICS_PASS: return "PASS";
    case HT_PICS_FAIL: return "FAIL";
    default: return "???";
  }
}

const char* HTPicsLabel_statusName(int status) {
  // Indexed by HTPicsRatingStatus, so the order must follow that enum.
  static const char* const kNames[] = {"OK", "STALE", "NO-CATEGORY", "NO-LABEL"};
  return status >= 0 && status <= 3 ? kNames[status] : "?";
}
