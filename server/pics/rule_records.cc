// Rule records: making, holding and freeing rules and clauses, the lookups
// of a rule's services, the configuration's list of rules, and what is
// derived from a rule.
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "corvlib/list.h"
#include "corvlib/marks.h"
#include "corvlib/memory.h"
#include "corvlib/socket.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "server/config/config_data.h"
#include "server/config/static_config.h"
#include "server/pics/pics_numbers.h"
#include "server/pics/rules.h"

namespace {

// Builds a rule as a tree: the rule owns its filter clauses, URL templates, service entries and
// strings, and dropping the last reference tears all of it down. Clauses come zeroed from one
// helper and are joined into combined clauses, which then own their subclauses. A configuration's
// list takes over the caller's reference, and clearing that list gives it back, so a rule still
// held elsewhere outlives the list. The request header and the local pass URL are computed from
// fields already set, so they must be derived after the rule's services and flags are filled in.
constexpr const char* kSource = "HTPicsRule";

// The zeroed memory gives a new clause count 0 and closed bounds. The kind says which union member
// is valid, so it must be tested before any of them is read.
HTPicsClause* newClause(int kind, HTToken service, HTToken category) {
  auto* c = static_cast<HTPicsClause*>(HTMemory_calloc(1, sizeof(HTPicsClause), kSource, "newClause", __LINE__));
  c->kind = kind;
  c->service = service;
  c->category = category;
  return c;
}

// Takes the pointer by reference so that the owner's field ends up null and a second call does
// nothing. Popping until null empties the list before its own storage is released.
void freeTemplates(HTList*& list) {
  if (!list) return;
  while (void* t = HTList_pop(list)) HTTemplate_free(static_cast<HTTemplate*>(t));
  HTList_delete(list);
  list = nullptr;
}

void freeBureaus(HTList*& list) {
  if (!list) return;
  while (void* o = HTList_pop(list)) {
    // The short name is an interned token that the entry does not own, so only the two strings and
    // the entry itself are freed.
    auto* e = static_cast<HTPicsBureauEntry*>(o);
    free(e->service);
    free(e->bureau);
    free(e);
  }
  HTList_delete(list);
  list = nullptr;
}

std::string text(HTToken token) { return token ? HTToken_text(token) : "-"; }

std::string number(double v) { return HTPics_shortest(v); }

// Recurses through combined clauses, so the output nests like the tree; a null clause prints as
// "none".
void dumpClause(const HTPicsClause* c, std::string& out) {
  if (!c) {
    out += "none";
    return;
  }
  switch (c->kind) {
    case HT_PICS_VALUE_CLAUSE:
      out += "(" + text(c->service) + "." + text(c->category) + (c->value.negated ? " notin" : " in");
      for (int i = 0; i < c->value.count; ++i) out += " " + number(c->value.values[i]);
      out += ")";
      break;
    case HT_PICS_RANGE_CLAUSE:
      // Brackets turn outwards when the bounds are exclusive: an exclusive lower bound of 2 with
      // an open top prints as "]2,*[", the inclusive form as "[2,*]".
      out += "(" + text(c->service) + "." + text(c->category) + " " + (c->range.inclusive ? "[" : "]");
      out += c->range.minOpen ? "*" : number(c->range.min);
      out += ",";
      out += c->range.maxOpen ? "*" : number(c->range.max);
      out += std::string(c->range.inclusive ? "]" : "[") + ")";
      break;
    case HT_PICS_COMBINED_CLAUSE:
      out += c->combined.op == HT_PICS_OR ? "(or" : "(and";
      for (int i = 0; i < c->combined.count; ++i) {
        out += c->combined.invert[i] ? " !" : " ";
        dumpClause(c->combined.sub[i], out);
      }
      out += ")";
      break;
    case HT_PICS_SIMPLE_CLAUSE: out += "unless-prohibited"; break;
    default: out += "?"; break;
  }
}

}  // namespace

// ---- Clauses ----

HTPicsClause* HTPicsValueClause_new(HTToken service, HTToken category) {
  return newClause(HT_PICS_VALUE_CLAUSE, service, category);
}

HTPicsClause* HTPicsRangeClause_new(HTToken service, HTToken category) {
  return newClause(HT_PICS_RANGE_CLAUSE, service, category);
}

HTPicsClause* HTPicsCombineClause_new(void) {
  HTPicsClause* c = newClause(HT_PICS_COMBINED_CLAUSE, nullptr, nullptr);
  // Zeroed memory would leave the operator at 0, which is neither OR (1) nor AND (2).
  c->combined.op = HT_PICS_AND;
  return c;
}

HTPicsClause* HTPicsSimpleClause_new(void) {
  HTPicsClause* c = newClause(HT_PICS_SIMPLE_CLAUSE, nullptr, nullptr);
  c->simple.result = 1;
  return c;
}

// On success the combined clause owns the subclause; on a return of 1 the caller still does and
// must free it. The kind is tested before the count because the count lies in a union. With a
// limit of 20, the twentieth add fills index 19 and the next is refused.
int HTPicsCombineClause_add(HTPicsClause* clause, HTPicsClause* sub, int invert) {
  if (!clause || clause->kind != HT_PICS_COMBINED_CLAUSE || clause->combined.count >= HT_PICS_SUBCLAUSES_MAX) return 1;
  clause->combined.sub[clause->combined.count] = sub;
  clause->combined.invert[clause->combined.count] = invert ? 1 : 0;
  ++clause->combined.count;
  return 0;
}

void HTPicsClause_delete(HTPicsClause* clause) {
  if (!clause) return;
  // Only this kind has children, and in other kinds the same bytes hold different data, so the
  // subclauses are walked only here.
  if (clause->kind == HT_PICS_COMBINED_CLAUSE) {
    for (int i = 0; i < clause->combined.count; ++i) HTPicsClause_delete(clause->combined.sub[i]);
  }
  free(clause);
}

// ---- Rules ----

HTPicsRule* HTPicsRule_new(void) {
  auto* rule = new (std::nothrow) HTPicsRule{};
  if (!rule) HTMemory_outOfMemory(kSource, "HTPicsRule_new", __LINE__, sizeof(HTPicsRule));
  rule->name = HTToken_for("Unnamed Rule");
  rule->active = 1;
  rule->filterLocal = 1;
  // Later than any clock time, so the default window has no end within the day.
  rule->end = HTPicsTime{24, 60, 60};
  // Relaxed order is enough because no other thread can see the rule yet.
  rule->references.store(1, std::memory_order_relaxed);
  return rule;
}

HTPicsRule* HTPicsRule_hold(HTPicsRule* rule) {
  if (rule) {
    int before = rule->references.fetch_add(1, std::memory_order_relaxed);
    // A rule that nobody holds any more is already freed: holding it again
    // would hand out freed memory.
    HT_MARK_CHECK(before > 0, "HTPicsRule", rule, "held after its last reference was dropped");
  }
  return rule;
}

void HTPicsRule_delete(HTPicsRule* rule, LTHD* lthd) {
  if (!rule) return;
  // Returns the count before the drop: 2 means another holder remains, 1 means this was the last.
  // Release order publishes each holder's writes, and acquire order lets the last holder see them
  // before it frees the rule.
  int before = rule->references.fetch_sub(1, std::memory_order_acq_rel);
  HT_MARK_CHECK(before > 0, "HTPicsRule", rule, "a reference dropped twice");
  if (before > 1) return;
  HTPicsClause_delete(rule->filter);
  freeTemplates(rule->passUrls);
  freeTemplates(rule->failUrls);
  freeBureaus(rule->bureaus);
  free(rule->passText);
  free(rule->blockText);
  HTPicsRule_freeAppliesTo(rule, lthd);
  free(rule->groupFile);
  free(rule->protocolRequest);
  // The rule was made with new, unlike its strings, which go back through free.
  delete rule;
}

HTPicsBureauEntry* HTPicsRule_bureauByShortName(const HTPicsRule* rule, HTToken shortName) {
  if (!rule || !shortName) return nullptr;
  for (HTList* cur = rule->bureaus; cur;) {
    auto* e = static_cast<HTPicsBureauEntry*>(HTList_nextObject(&cur));
    if (!e) break;
    // Interned tokens are equal only when identical, so no text is compared. Entries without a
    // short name cannot match, as a null argument was turned away above.
    if (e->shortName == shortName) return e;
  }
  return nullptr;
}

HTPicsBureauEntry* HTPicsRule_bureauByService(const HTPicsRule* rule, const char* service) {
  if (!rule || !service) return nullptr;
  for (HTList* cur = rule->bureaus; cur;) {
    auto* e = static_cast<HTPicsBureauEntry*>(HTList_nextObject(&cur));
    if (!e) break;
    if (e->service && strcmp(e->service, service) == 0) return e;
  }
  return nullptr;
}

// Rebuilds the header from scratch, so it must be called again after the services change. Services
// "a" and "b" give {services "a" "b" }, with a space after each name.
void HTPicsRule_makeProtocolRequest(HTPicsRule* rule) {
  free(rule->protocolRequest);
  rule->protocolRequest = nullptr;
  rule->protocolRequestLength = 0;
  std::string services;
  for (HTList* cur = rule->bureaus; cur;) {
    auto* e = static_cast<HTPicsBureauEntry*>(HTList_nextObject(&cur));
    if (!e) break;
    if (e->withContent) services += std::string("\"") + (e->service ? e->service : "") + "\" ";
  }
  if (services.empty()) return;
  std::string line = "Protocol-Request: {PICS-1.1 {params full {services " + services + "}}}\r\n";
  rule->protocolRequest =
      static_cast<char*>(HTMemory_malloc(line.size() + 1, kSource, "makeProtocolRequest", __LINE__));
  memcpy(rule->protocolRequest, line.c_str(), line.size() + 1);
  // Counts the CR LF but not the terminating NUL.
  rule->protocolRequestLength = line.size();
}

std::string HTPicsRule_dump(const HTPicsRule* rule) {
  if (!rule) return "no rule";
  std::string out = "rule \"" + text(rule->name) + "\"";
  out += " active=" + std::to_string(rule->active) + " filterlocal=" + std::to_string(rule->filterLocal) +
         " useexpired=" + std::to_string(rule->useExpired);
  if (rule->scheduled) {
    out += " days=";
    // One digit per day, Sunday first: Monday to Friday gives 0111110.
    for (int d : rule->activeDays) out += d ? '1' : '0';
    char window[64];
    snprintf(window, sizeof window, " time=%d:%d:%d-%d:%d:%d", rule->start.hour, rule->start.minute, rule->start.second,
             rule->end.hour, rule->end.minute, rule->end.second);
    out += window;
  }
  if (rule->groupFile) out += std::string(" groupfile=") + rule->groupFile;
  if (rule->appliesTo) out += " appliesto";
  out += "\n";
  for (HTList* cur = rule->bureaus; cur;) {
    auto* e = static_cast<HTPicsBureauEntry*>(HTList_nextObject(&cur));
    if (!e) break;
    out += " service " + text(e->shortName) + " \"" + (e->service ? e->service : "") + "\"";
    if (e->bureau) out += std::string(" bureau=") + e->bureau;
    out += std::string(" unknown=") + (e->unknownPasses ? "pass" : "fail");
    out += " withcontent=" + std::to_string(e->withContent);
    if (e->hasDefault) out += " default=" + number(e->defaultValue);
    out += "\n";
  }
  // The first pass prints the pass URLs, the second the fail URLs.
  for (int list = 0; list < 2; ++list) {
    for (HTList* cur = list ? rule->failUrls : rule->passUrls; cur;) {
      auto* t = static_cast<HTTemplate*>(HTList_nextObject(&cur));
      if (!t) break;
      out += std::string(list ? " fail " : " pass ") + HTTemplate_pattern(t) + "\n";
    }
  }
  out += " filter ";
  dumpClause(rule->filter, out);
  out += "\n";
  return out;
}

// ---- The configuration's rules ----

void HTPicsRule_add(HTPicsRule* rule, HTConfigData* configuration, LTHD*) {
  if (!rule || !configuration) return;
  if (!configuration->picsRules) configuration->picsRules = HTList_new();
  // No extra reference is taken: the caller's now belongs to the list, and a caller that goes on
  // using the rule independently needs its own hold.
  HTList_append(configuration->picsRules, rule);
}

void HTPicsRule_deleteAll(HTConfigData* configuration, LTHD* lthd) {
  if (configuration->picsRules) {
    while (void* rule = HTList_pop(configuration->picsRules)) HTPicsRule_delete(static_cast<HTPicsRule*>(rule), lthd);
    HTList_delete(configuration->picsRules);
  }
  configuration->picsRules = nullptr;
  // Set even when there was no list to clear.
  configuration->picsFilter = 1;
}

void HTPicsRule_addLocalPass(HTConfigData* configuration, LTHD*) {
  const char* host = HTHostName();
  if (!configuration || !host || !*host) return;
  std::string local = std::string("http://") + host;
  if (HTMyStaticConfig.port != 80 && HTMyStaticConfig.port > 0) local += ":" + std::to_string(HTMyStaticConfig.port);
  local += "/*";
  for (HTList* cur = configuration->picsRules; cur;) {
    auto* rule = static_cast<HTPicsRule*>(HTList_nextObject(&cur));
    if (!rule) break;
    if (rule->filterLocal) continue;
    if (!rule->passUrls) rule->passUrls = HTList_new();
    // Appended without looking for an equal template, so each call on the same rules adds one
    // more.
    HTList_append(rule->passUrls, HTTemplate_compile(local.c_str()));
    HTTRACE(HT_TRACE_PICS, "PICS........ rule \"%s\" passes this server's URLs %s.\n", HTToken_text(rule->name),
            local.c_str());
  }
}
