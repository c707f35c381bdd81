// The authorization decision: authentication, policy evaluation and the
// pattern matching of the policy entries.
#include "plugins/pacauth/daemon/pacd_decide.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "plugins/pacauth/daemon/pacd_cache.h"
#include "plugins/pacauth/daemon/pacd_ldap.h"
#include "plugins/pacauth/pac/pac_mem.h"
#include "plugins/pacauth/pac/pac_msg.h"
#include "plugins/pacauth/pac/pac_strings.h"
#include "plugins/pacauth/pac/pac_sys.h"

namespace {

bool endsWith(const std::string& value, const std::string& tail) {
  return value.size() >= tail.size() && value.compare(value.size() - tail.size(), tail.size(), tail) == 0;
}

int suffixMatch(const std::string& value, std::string pattern) {
  bool partial = false;
  if (!pattern.empty() && pattern.front() == '*') {
    pattern.erase(0, 1);
    partial = true;
  }
  if (!endsWith(value, pattern)) return -1;
  return value.size() == pattern.size() && !partial ? 0 : 1;
}

std::string normalized(const char* text) {
  std::string s = text;
  pac_normalize_dn(s.data());
  s.resize(strlen(s.c_str()));
  return s;
}

const char* text(const char* s) { return s ? s : ""; }

// The pattern an entry's id is matched with: DNs in their normalised form
// (without the "*"); addresses, host names and URLs as the file gave them,
// for their rules compare the values as they stand.
const char* entryPattern(const PacPolicyEntry* e) {
  if (e->type == kPacTypeGroup || e->type == kPacTypeUser) return text(e->id);
  return text(e->rawId);
}

// Whether a match result counts for a pattern of the type: an address or
// host pattern without "*" matches only the whole value.
bool counts(int type, int result, bool star) {
  if (result < 0) return false;
  if ((type == kPacTypeAddress || type == kPacTypeHost) && !star) return result == 0;
  return true;
}

bool hasStar(const char* pattern) { return pattern && strchr(pattern, '*'); }

struct Decision {
  PacdConnection* c;
  PacDaemon* d;
  PacReply& r;
};

// Copies a list of texts onto the front of another; false when memory runs out.
bool copyGroups(const PacList* from, PacList* to) {
  for (const PacListNode* n = from->next; n; n = n->next) {
    char* copy = strdup(static_cast<const char*>(n->data));
    PacListNode* node = copy ? pac_list_new_node(nullptr, copy) : nullptr;
    if (!node) {
      free(copy);
      return false;
    }
    pac_list_push(to, node);
  }
  return true;
}

// The user's groups for this request: from the policy cache, else from
// the directory (and then into the cache). False when they cannot be had.
bool userGroups(Decision& x, const PacList** groups) {
  PacdConnection* c = x.c;
  if (!c->groupsFetched) {
    c->groupsFetched = 1;
    uint32_t now = pac_time();
    PacCache* cache = x.d->policyCache;
    if (PacCacheEntry* hit = pacd_cache_find(cache, x.r.uid, now)) {
      x.r.policyCacheHit = 1;
      if (!copyGroups(&hit->groups, &c->groups)) c->groupsFailed = 1;
    } else if (pacd_search_groups(c, &c->groups) != 0) {
      c->groupsFailed = 1;
    } else if (cache) {
      // A full cache leaves the groups uncached; the lookup still stands.
      PacCacheEntry* e = pacd_cache_entry(x.r.uid, x.r.dn);
      int inserted = 2;
      if (e && copyGroups(&c->groups, &e->groups)) {
        inserted = pacd_cache_insert(cache, e, now);
      } else {
        pacd_cache_entry_free(e);
      }
      if (inserted == 1) x.r.policyCacheHit = 1;
      if (inserted == 2) pac_msg(1, 49);
    }
  }
  *groups = &c->groups;
  return !c->groupsFailed;
}

void turnOver(PacReply& r) { r.policyCheck = r.policyCheck == 1 ? 0 : 1; }

// Whether one of the entry's exceptions matches the request; -1 when the
// user's groups, which a group exception needs, cannot be had.
int exceptionMatches(Decision& x, const PacPolicyEntry* e) {
  for (const PacListNode* n = e->exceptions.next; n; n = n->next) {
    const auto* p = static_cast<const PacPattern*>(n->data);
    switch (p->type) {
      case kPacTypeGroup: {
        const PacList* groups = nullptr;
        if (!userGroups(x, &groups)) return -1;
        for (const PacListNode* g = groups->next; g; g = g->next) {
          if (pac_match(kPacTypeGroup, static_cast<const char*>(g->data), p->pattern) >= 0) return 1;
        }
        break;
      }
      case kPacTypeUser:
        if (pac_match(kPacTypeUser, x.r.dn, p->pattern) >= 0) return 1;
        break;
      case kPacTypeAddress:
      case kPacTypeHost: {
        const char* value = p->type == kPacTypeAddress ? x.r.clientAddress : x.r.clientHost;
        if (counts(p->type, pac_match(p->type, value, p->raw), hasStar(p->raw))) return 1;
        break;
      }
      case kPacTypeUrl:
        if (pac_match(kPacTypeUrl, x.r.url, p->raw) >= 0) return 1;
        break;
      default: break;
    }
  }
  return 0;
}

// The entry decides (PC its grant flag, PS its number), unless an
// exception turns the decision over.
void decideByEntry(Decision& x, const PacPolicyEntry* e) {
  x.r.policyCheck = e->grant ? 1 : 0;
  x.r.policyStatus = e->number;
  int exception = exceptionMatches(x, e);
  if (exception < 0) {
    // Without the user's groups the exception cannot be judged: refused.
    x.r.policyCheck = 0;
    x.r.policyStatus = e->number;
  } else if (exception > 0) {
    turnOver(x.r);
    x.r.policyStatus = e->number + kPacExceptionTurned;
  }
}

// The URL rule: the value must match the id (partly only when the id has
// a wildcard), and then the entry decides.
void urlRule(Decision& x, const PacPolicyEntry* e, const char* value) {
  int m = pac_match(e->type, value, entryPattern(e));
  if (m < 0 || (!e->wildcard && m != 0)) return;
  decideByEntry(x, e);
}

// An entry of type 1, 2 or 3 applied to the value it tests.
void applyEntry(Decision& x, const PacPolicyEntry* e, const char* value) {
  if (!counts(e->type, pac_match(e->type, value, entryPattern(e)), e->wildcard)) return;
  if (!e->propagate) {
    urlRule(x, e, value);
    return;
  }
  for (const PacListNode* n = e->stops.next; n; n = n->next) {
    const char* stop = static_cast<const char*>(n->data);
    if (counts(e->type, pac_match(e->type, value, stop), hasStar(stop))) {
      x.r.policyCheck = e->grant ? 0 : 1;
      x.r.policyStatus = e->number + kPacStopTurned;
      return;
    }
  }
  decideByEntry(x, e);
}

// A group entry: the URL rule for each of the user's groups, until one
// refuses. Without the groups the request is refused.
void groupEntry(Decision& x, const PacPolicyEntry* e) {
  const PacList* groups = nullptr;
  if (!userGroups(x, &groups)) {
    x.r.policyCheck = 0;
    x.r.policyStatus = e->number;
    return;
  }
  for (const PacListNode* g = groups->next; g; g = g->next) {
    urlRule(x, e, static_cast<const char*>(g->data));
    if (x.r.policyCheck == 0) return;
  }
}

bool listsClient(const PacPolicy& p, const char* address) {
  for (const PacListNode* n = p.clients.next; n; n = n->next) {
    if (strcmp(static_cast<const char*>(n->data), address) == 0) return true;
  }
  return false;
}

void evaluatePolicies(Decision& x) {
  PacReply& r = x.r;
  r.policyIndex = 0;
  for (int k = 1; k <= kPacPolicies; ++k) {
    const PacPolicy& p = x.d->config.policies[k];
    r.policyCheck = kPacUndecided;
    r.policyIndex = k - 1;
    if (!p.present || !listsClient(p, x.c->address)) continue;
    for (const PacPolicyEntry* e = p.entries; e; e = e->next) {
      r.evalEntry = e->number;
      switch (e->type) {
        case kPacTypeGroup: groupEntry(x, e); break;
        case kPacTypeUser: applyEntry(x, e, r.dn); break;
        case kPacTypeAddress: applyEntry(x, e, r.clientAddress); break;
        case kPacTypeHost: applyEntry(x, e, r.clientHost); break;
        case kPacTypeUrl: urlRule(x, e, r.url); break;
        default: break;
      }
      if (r.policyCheck == 0) {
        if (r.policyStatus == 0) r.policyStatus = e->number;
        return;
      }
    }
    if (r.policyCheck == kPacUndecided && !p.defaultGrant) {
      r.policyStatus = kPacNoEntryDecided;
      r.policyCheck = 0;
      return;
    }
  }
  r.policyCheck = 1;
  r.policyStatus = kPacNoEntryDecided;
  r.policyIndex = 0;
}

// The user's DN: from the credential cache, else from the directory.
bool findDn(Decision& x) {
  PacReply& r = x.r;
  if (PacCacheEntry* hit = pacd_cache_find(x.d->credCache, r.uid, pac_time())) {
    if (r.dn) PAC_FREE(r.dn);
    r.dn = PAC_STRDUP(hit->dn);
    if (r.dn) return true;
  }
  int status = 0;
  if (pacd_search_dn(x.c, &status) == 0) return true;
  if (status != kPacNoSuchUser && status != 56) r.credStatus = status;
  pac_msg(6, 36, r.uid ? r.uid : "Unknown");
  if (r.dn) PAC_FREE(r.dn);
  r.dn = PAC_STRDUP("Unknown");
  return false;
}

// The password against the directory, through the credential cache.
bool checkCredentials(Decision& x) {
  PacReply& r = x.r;
  PacDaemon* d = x.d;
  r.credCheck = 0;
  const char* password = r.password;
  if (!password || !*password) return false;
  uint32_t now = pac_time();
  unsigned char digest[kPacDigestSize];
  pacd_password_digest(password, digest);
  PacCache* cache = d->credCache;
  if (PacCacheEntry* hit = pacd_cache_find(cache, r.uid, now)) {
    if (pacd_digest_equal(hit->digest, digest)) {
      r.credCacheHit = 1;
      r.credCheck = 1;
      return true;
    }
  }
  PacBindRecord& bind = d->binds[kPacAuthBind];
  int rc = bind.active && bind.bound ? pacd_user_bind(bind.handle, r.dn, password) : 81;
  if (rc == 0) {
    bind.lastUse = now;
    r.credCheck = 1;
    if (cache) {
      // The password that bound replaces what the cache held for the user.
      pacd_cache_remove(cache, r.uid, now);
      PacCacheEntry* e = pacd_cache_entry(r.uid, r.dn);
      if (e) memcpy(e->digest, digest, sizeof digest);
      if (!e || pacd_cache_insert(cache, e, now) == 2) pac_msg(1, 15);
    }
    return true;
  }
  r.directoryResult = rc;
  int lost = 0;
  pacd_map_ldap_error(rc, &r.credStatus, &lost);
  if (lost) {
    bind.bound = 0;
  } else {
    bind.lastUse = now;
  }
  // A password the directory refuses ends what the cache held for the user.
  pacd_cache_remove(cache, r.uid, now);
  return false;
}

// The reply's groups: the user's groups into the record's group list.
void groupText(Decision& x) {
  const PacList* groups = nullptr;
  if (!userGroups(x, &groups)) return;
  for (const PacListNode* g = groups->next; g; g = g->next) {
    if (pac_reply_add_group(&x.r, static_cast<const char*>(g->data)) != 0) return;
  }
}

}  // namespace

extern "C" {

int pac_match(int type, const char* value, const char* pattern) {
  if (!value || !pattern) return -1;
  switch (type) {
    case kPacTypeGroup:
    case kPacTypeUser: {
      std::string p = normalized(pattern);
      if (p == "*") return 1;
      return suffixMatch(normalized(value), p);
    }
    case kPacTypeHost: return suffixMatch(value, pattern);
    case kPacTypeAddress:
    case kPacTypeUrl: {
      std::string p = pattern;
      if (!p.empty() && p.back() == '*') p.pop_back();
      if (strncmp(value, p.c_str(), p.size()) != 0) return -1;
      return strlen(value) == p.size() ? 0 : 1;
    }
    default: return -1;
  }
}

void pacd_decide(PacdConnection* c) {
  Decision x{c, c->daemon, c->request};
  PacReply& r = x.r;
  const PacDaemonConfig& cfg = x.d->config;
  r.credCheck = r.policyCheck = r.generalStatus = 0;
  int authn = cfg.authenticationSequence, authz = cfg.authorizationSequence;
  if (authn == kPacSequenceNone && authz == kPacSequenceNone && r.groupRequest == 0) {
    r.policyCheck = r.credCheck = r.generalStatus = 1;
    return;
  }
  if (!findDn(x)) return;
  if (authn == kPacSequencePrimary) {
    if (!checkCredentials(x)) return;
    if (authz != kPacSequenceNone) {
      evaluatePolicies(x);
      if (r.policyCheck != 1) return;
    }
  } else {
    if (authz != kPacSequenceNone) {
      evaluatePolicies(x);
      if (r.policyCheck != 1) return;
    }
    if (authn == kPacSequenceSecondary && !checkCredentials(x)) return;
  }
  r.policyCheck = r.credCheck = 1;
  if (r.uid && r.groupRequest) groupText(x);
  r.generalStatus = 1;
}

}  // extern "C"
