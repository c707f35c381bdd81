// The daemon side's configuration reader and its validation.
#include "plugins/pacauth/pac/pac_conf_daemon.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "plugins/pacauth/pac/pac_conf.h"
#include "plugins/pacauth/pac/pac_msg.h"
#include "plugins/pacauth/pac/pac_strings.h"
#include "plugins/pacauth/pac/pac_sys.h"

namespace {

// Fills a daemon configuration from stanza files and then checks it as a whole.
// pacd_config_defaults has to run first, because the setters free whatever pointer a field already
// holds. pacd_read_config_file then drives readHeader and readKey, which share currentPolicy,
// currentEntry and exceptionType in the configuration to know where a policy line belongs. Many
// bad values are stored as they come and left for pacd_validate_config to report; it also rewrites
// some fields, turning client host names into addresses and a lone secondary sequence into a
// primary one. pacd_free_config releases everything and restores the defaults.
const char kManServer[] = "[PAC_MAN_SERVER]";
const char kLdapServer[] = "[LDAP_SERVER]";
const char kCacheStanza[] = "[CACHE]";
const char kPolicyStanza[] = "[POLICY]";

// Copies the value because it points into the parser's line buffer. Freeing the old text makes the
// last of several equal keys win.
void replaceText(char** slot, const char* value) {
  free(*slot);
  *slot = strdup(value);
}

// The list itself is a head node without data, so walks start at its next. Appending at the tail
// keeps file order.
void append(PacList* list, void* data) {
  PacListNode* node = pac_list_new_node(nullptr, data);
  if (!node) return;
  PacListNode* at = list;
  while (at->next) at = at->next;
  at->next = node;
}

int sequenceOf(const char* value) {
  if (strcmp(value, "none") == 0) return kPacSequenceNone;
  if (strcmp(value, "primary") == 0) return kPacSequencePrimary;
  if (strcmp(value, "secondary") == 0) return kPacSequenceSecondary;
  // An unknown word is stored as invalid rather than refused here; checkServer reports it after
  // the read.
  return kPacSequenceInvalid;
}

// A policy pattern as stored: normalised like a DN.
char* normalized(const char* value) {
  char* copy = strdup(value);
  pac_normalize_dn(copy);
  return copy;
}

// The policy number of a header "[POLICYnn]": the digits among the two
// characters after "POLICY", or -1 when there is none.
int policyNumber(const char* token) {
  // "[POLICY07]" and "[POLICY7]" both give 7, as the closing bracket is no digit and is passed
  // over. "[POLICY]" gives -1.
  if (strncmp(token, "[POLICY", 7) != 0) return -1;
  int n = -1;
  for (int i = 7; i < 9 && token[i]; ++i) {
    if (isdigit(static_cast<unsigned char>(token[i]))) n = (n < 0 ? 0 : n * 10) + (token[i] - '0');
  }
  return n;
}

// The first header of a policy number opens its general part (clients and default), and each
// further header with the same number adds one entry. currentEntry staying null is what tells
// policyKey that it is in the general part.
int readHeader(void* context, int stanza, const char* token) {
  auto* c = static_cast<PacDaemonConfig*>(context);
  c->currentPolicy = nullptr;
  c->currentEntry = nullptr;
  if (stanza != kPacStanzaPolicy) return 0;
  int n = policyNumber(token);
  if (n < 0) {
    // Keys under a header without a policy number would silently belong
    // to no policy: the read fails instead.
    pac_msg(1, 75, token, "POLICY");
    return 1;
  }
  // Policies are stored one place up, number 0 at index 1, which is why checkPolicies counts from
  // 1.
  PacPolicy* p = &c->policies[n + 1];
  c->currentPolicy = p;
  c->exceptionType = 0;
  if (!p->present) {
    p->present = 1;
    return 0;
  }
  auto* e = static_cast<PacPolicyEntry*>(calloc(1, sizeof(PacPolicyEntry)));
  // The number counts the policy's headers, the general one included: the second "[POLICY07]"
  // makes entry 2.
  e->number = ++p->entryCount + 1;
  PacPolicyEntry** tail = &p->entries;
  while (*tail) tail = &(*tail)->next;
  *tail = e;
  c->currentEntry = e;
  return 0;
}

// Stores one policy line, in the general part or in the current entry, which accept different
// keys. Unlike the other stanzas, where an unknown key is ignored, an empty key, an empty value or
// an unknown key makes the whole read fail.
int policyKey(PacDaemonConfig* c, const char* token, const char* key, const char* value) {
  if (!*key) {
    pac_msg(6, 10, token);
    return 1;
  }
  if (!*value) {
    pac_msg(6, 11, token, key);
    return 1;
  }
  PacPolicy* p = c->currentPolicy;
  PacPolicyEntry* e = c->currentEntry;
  if (!e) {
    if (strcmp(key, "pac_client_hostname") == 0) {
      append(&p->clients, strdup(value));
      return 0;
    }
    if (strcmp(key, "default_policy") == 0) {
      // Any word other than "grant" leaves the default at no grant.
      p->defaultGrant = strcmp(value, "grant") == 0;
      return 0;
    }
  } else if (strcmp(key, "type") == 0) {
    e->type = atoi(value);
    // The entry's type is also the type of the exceptions that follow, until an exception_type
    // line changes it. The order of lines therefore matters: an exception_entry placed before the
    // type line gets type 0.
    c->exceptionType = e->type;
    return 0;
  } else if (strcmp(key, "id") == 0) {
    // The text is kept with its stars because checkWildcards needs to see where they stood; the
    // stripped id no longer shows that.
    replaceText(&e->rawId, value);
    std::string id = value;
    e->wildcard = 0;
    if (!id.empty() && id.front() == '*') {
      id.erase(0, 1);
      e->wildcard = 1;
    }
    // Tested again for emptiness since the first step may have used up the text: "*" becomes an
    // empty id with wildcard set, and "*abc*" becomes "abc".
    if (!id.empty() && id.back() == '*') {
      id.pop_back();
      e->wildcard = 1;
    }
    free(e->id);
    e->id = normalized(id.c_str());
    return 0;
  } else if (strcmp(key, "grant") == 0) {
    e->grant = strcmp(value, "TRUE") == 0 || strcmp(value, "true") == 0;
    return 0;
  } else if (strcmp(key, "propagate") == 0) {
    // Neither true nor false is stored as -1, which checkPolicies reports. An entry without this
    // key keeps the 0 from calloc and passes.
    e->propagate = pac_conf_boolean(value);
    return 0;
  } else if (strcmp(key, "exception_type") == 0) {
    c->exceptionType = atoi(value);
    return 0;
  } else if (strcmp(key, "exception_entry") == 0) {
    auto* x = static_cast<PacPattern*>(calloc(1, sizeof(PacPattern)));
    x->type = c->exceptionType;
    x->raw = strdup(value);
    x->pattern = normalized(value);
    append(&e->exceptions, x);
    return 0;
  } else if (strcmp(key, "stop_entry") == 0) {
    append(&e->stops, strdup(value));
    return 0;
  }
  pac_msg(1, 72, token, key, value);
  return 1;
}

void cacheKey(PacCacheSettings* cache, const char* what, const char* value) {
  if (strcmp(what, "enabled") == 0) {
    int flag = pac_conf_boolean(value);
    // An unreadable flag is kept as invalid, so that a typing error is reported instead of quietly
    // switching the cache off.
    cache->enabled = flag < 0 ? kPacCacheInvalid : flag;
  } else if (strcmp(what, "min_size") == 0) {
    cache->minimum = atoi(value);
  } else if (strcmp(what, "max_size") == 0) {
    cache->maximum = atoi(value);
  } else if (strcmp(what, "expiration") == 0) {
    cache->lifetime = atoi(value);
  }
}

int readKey(void* context, int stanza, const char* token, const char* key, const char* value) {
  auto* c = static_cast<PacDaemonConfig*>(context);
  // Policy lines branch off before the empty check because policyKey treats empty keys and values
  // as errors, while the other stanzas skip them. currentPolicy is set here, as a header that
  // failed would have ended the read.
  if (stanza == kPacStanzaPolicy) return policyKey(c, token, key, value);
  if (!*key || !*value) return 0;
  switch (stanza) {
    case kPacStanzaManServer:
      if (strcmp(key, "hostname") == 0) {
        replaceText(&c->hostname, value);
      } else if (strcmp(key, "port") == 0) {
        c->port = atoi(value);
        c->portSet = 1;
      } else if (strcmp(key, "conn_type") == 0) {
        c->useSsl = strcmp(value, "ssl") == 0;
      } else if (strcmp(key, "log_dir") == 0) {
        replaceText(&c->logDir, value);
        pac_msg(2, 73, value);
      } else if (strcmp(key, "authentication_sequence") == 0) {
        c->authenticationSequence = sequenceOf(value);
      } else if (strcmp(key, "authorization_sequence") == 0) {
        c->authorizationSequence = sequenceOf(value);
      }
      break;
    case kPacStanzaPlugin:
      if (strcmp(key, "hostname_check") == 0) {
        int flag = pac_conf_boolean(value);
        if (flag >= 0) c->hostnameCheck = flag;
      }
      break;
    case kPacStanzaLdapServer:
      if (strcmp(key, "hostname") == 0) {
        replaceText(&c->ldapHostname, value);
      } else if (strcmp(key, "port") == 0) {
        c->ldapPort = atoi(value);
      } else if (strcmp(key, "ssl_port") == 0) {
        c->ldapSslPort = atoi(value);
        c->ldapSslPortSet = 1;
      } else if (strcmp(key, "admin_dn") == 0) {
        replaceText(&c->adminDn, value);
      } else if (strcmp(key, "search_base") == 0) {
        // A line without a value never gets this far, so the word NULL is how a file asks for an
        // empty search base.
        replaceText(&c->searchBase, strcmp(value, "NULL") == 0 || strcmp(value, "null") == 0 ? "" : value);
      } else if (strcmp(key, "search_key") == 0) {
        replaceText(&c->searchKey, value);
      }
      break;
    case kPacStanzaCache:
      // The offsets are the prefix lengths: "cred_cache_min_size" is passed on as "min_size", and
      // one function serves both caches.
      if (strncmp(key, "cred_cache_", 11) == 0) cacheKey(&c->credCache, key + 11, value);
      if (strncmp(key, "policy_cache_", 13) == 0) cacheKey(&c->policyCache, key + 13, value);
      break;
    default: break;
  }
  return 0;
}

bool checkPort(const char* stanza, const char* field, int value) {
  if (value >= kPacPortLow && value <= kPacPortHigh) return true;
  pac_msg(1, 17, field, stanza, value, kPacPortLow, kPacPortHigh);
  return false;
}

bool present(const char* value, const char* stanza, const char* field) {
  if (value) return true;
  pac_msg(1, 16, stanza, field);
  return false;
}

// Checks the daemon's own settings and settles the two sequences. Each check is called before "&&
// ok", so it still runs and reports after an earlier one has failed.
bool checkServer(PacDaemonConfig* c) {
  bool ok = present(c->hostname, kManServer, "hostname");
  if (!c->portSet) {
    ok = present(nullptr, kManServer, "port") && ok;
  } else {
    ok = checkPort(kManServer, "port", c->port) && ok;
  }
  int& authn = c->authenticationSequence;
  int& authz = c->authorizationSequence;
  if (authn == kPacSequenceInvalid) {
    pac_msg(1, 75, kManServer, "authentication_sequence");
    ok = false;
  }
  if (authz == kPacSequenceInvalid) {
    pac_msg(1, 75, kManServer, "authorization_sequence");
    ok = false;
  }
  // Authentication and authorization may both be none, but they cannot share the same place in the
  // order.
  if (authn == authz && (authn == kPacSequencePrimary || authn == kPacSequenceSecondary)) {
    pac_msg(1, 77, "authentication_sequence", "authorization_sequence",
            authn == kPacSequencePrimary ? "PRIMARY" : "SECONDARY");
    ok = false;
  }
  // A secondary with no primary before it moves up: authentication none with authorization
  // secondary becomes none and primary. This works on the final values, so a file that sets only
  // authentication to none also gets it, authorization being secondary by default.
  if (authz == kPacSequenceSecondary && authn == kPacSequenceNone) authz = kPacSequencePrimary;
  if (authn == kPacSequenceSecondary && authz == kPacSequenceNone) authn = kPacSequencePrimary;
  return ok;
}

bool checkDirectory(const PacDaemonConfig* c) {
  bool ok = present(c->ldapHostname, kLdapServer, "hostname");
  // There is no "set" flag for this port, so a missing one is still 0 and is reported as out of
  // range rather than as missing.
  ok = checkPort(kLdapServer, "port", c->ldapPort) && ok;
  if (c->ldapSslPortSet) ok = checkPort(kLdapServer, "ssl_port", c->ldapSslPort) && ok;
  ok = present(c->adminDn, kLdapServer, "admin_dn") && ok;
  ok = present(c->searchKey, kLdapServer, "search_key") && ok;
  return ok;
}

bool checkCache(const PacCacheSettings& cache, const char* prefix) {
  // The sizes and the lifetime of a cache that is off are not looked at, so they may be missing or
  // out of range.
  if (cache.enabled == kPacCacheOff) return true;
  std::string p = prefix;
  if (cache.enabled == kPacCacheInvalid) {
    pac_msg(1, 75, kCacheStanza, (p + "enabled").c_str());
    return false;
  }
  bool ok = true;
  auto range = [&](int value, int low, int high, const char* field) {
    if (value >= low && value <= high) return;
    pac_msg(1, 18, value, kCacheStanza, (p + field).c_str());
    ok = false;
  };
  range(cache.minimum, 100, 64000, "min_size");
  range(cache.maximum, 100, 64000, "max_size");
  // Both sizes can be within range and still be the wrong way round, such as a minimum of 500 with
  // a maximum of 200.
  if (cache.minimum > cache.maximum) {
    pac_msg(1, 18, cache.minimum, kCacheStanza, (p + "min_size").c_str());
    ok = false;
  }
  range(cache.lifetime, 300, 86400, "expiration");
  return ok;
}

// Where a "*" may stand in a pattern of an address or host entry.
bool starOnlyAtEnd(const char* s) {
  const char* star = strchr(s, '*');
  // Accepts "10.1.*" and a lone "*", but not "10.*.1" or "10.**".
  return !star || (star[1] == '\0' && star == strrchr(s, '*'));
}
bool starOnlyAtStart(const char* s) {
  const char* star = strchr(s, '*');
  return !star || (star == s && !strchr(s + 1, '*'));
}

// The wildcard rules of one entry; false (after its message) ends the
// policy checks.
bool checkWildcards(const PacPolicyEntry* e) {
  const char* id = e->rawId ? e->rawId : "";
  if (e->type == kPacTypeUrl) {
    if (starOnlyAtEnd(id)) return true;
    pac_msg(1, 86, id);
    return false;
  }
  if (e->type != kPacTypeAddress && e->type != kPacTypeHost) return true;
  // Addresses have their general part on the left and host names on the right, so the star belongs
  // at opposite ends.
  auto placed = e->type == kPacTypeAddress ? starOnlyAtEnd : starOnlyAtStart;
  if (!placed(id)) {
    pac_msg(1, 85, id);
    return false;
  }
  for (const PacListNode* n = e->stops.next; n; n = n->next) {
    if (!placed(static_cast<const char*>(n->data))) {
      pac_msg(1, 85, static_cast<const char*>(n->data));
      return false;
    }
  }
  // Exceptions of address and host entries have to be exact, with no star at all; stop entries
  // follow the same placement rule as the id.
  for (const PacListNode* n = e->exceptions.next; n; n = n->next) {
    const auto* x = static_cast<const PacPattern*>(n->data);
    if (strchr(x->raw, '*')) {
      pac_msg(1, 87, x->raw);
      return false;
    }
  }
  return true;
}

// Checks the policies that are present and replaces client names by their addresses, so it changes
// the configuration as it goes. Most problems are collected, but a misplaced star ends the run at
// once and leaves later entries and policies unchecked and their clients unresolved.
bool checkPolicies(PacDaemonConfig* c) {
  bool ok = true;
  for (int k = 1; k <= kPacPolicies; ++k) {
    PacPolicy& p = c->policies[k];
    if (!p.present) continue;
    for (PacListNode* n = p.clients.next; n; n = n->next) {
      char address[64];
      if (pac_resolve_host(static_cast<char*>(n->data), nullptr, 0, address, sizeof address) != 0) {
        pac_msg(1, 30, static_cast<char*>(n->data));
        ok = false;
        // A name that cannot be resolved stays in the list as written.
        continue;
      }
      free(n->data);
      n->data = strdup(address);
    }
    for (const PacPolicyEntry* e = p.entries; e; e = e->next) {
      if (e->type < kPacTypeGroup || e->type > kPacTypeUrl) {
        pac_msg(1, 17, "type", kPolicyStanza, e->type, kPacTypeGroup, kPacTypeUrl);
        ok = false;
      }
      if (!e->rawId) ok = present(nullptr, kPolicyStanza, "id") && ok;
      if (!checkWildcards(e)) return false;
      if (e->propagate < 0) {
        pac_msg(1, 75, kPolicyStanza, "propagate");
        ok = false;
      }
    }
  }
  return ok;
}

// For the exceptions list, whose nodes hold a structure with two texts of its own; the other lists
// hold plain strings and use free.
void freePattern(void* data) {
  auto* x = static_cast<PacPattern*>(data);
  free(x->pattern);
  free(x->raw);
  free(x);
}

}  // namespace

extern "C" {

// Overwrites the pointers without freeing them, so it is meant for new memory or for a
// configuration whose contents have just been released.
void pacd_config_defaults(PacDaemonConfig* config) {
  memset(config, 0, sizeof *config);
  config->multiThreads = 1;
  config->authenticationSequence = kPacSequencePrimary;
  config->authorizationSequence = kPacSequenceSecondary;
}

// Nothing is reset at the start, so several files can be read into one configuration, later values
// replacing earlier ones. After a failure the lines read so far remain and are still the caller's
// to free.
int pacd_read_config_file(PacDaemonConfig* config, FILE* file) {
  PacConfHandlers handlers{readHeader, readKey};
  int rc = pac_conf_read(file, &handlers, config);
  // These two only have meaning during a read; clearing them keeps a later read from starting
  // inside an old policy.
  config->currentPolicy = nullptr;
  config->currentEntry = nullptr;
  return rc;
}

// Runs all five checks whatever the earlier ones found, so their messages appear together.
int pacd_validate_config(PacDaemonConfig* config) {
  bool ok = checkServer(config);
  ok = checkDirectory(config) && ok;
  ok = checkCache(config->credCache, "cred_cache_") && ok;
  ok = checkCache(config->policyCache, "policy_cache_") && ok;
  ok = checkPolicies(config) && ok;
  return ok ? 0 : 1;
}

void pacd_free_config(PacDaemonConfig* config) {
  free(config->hostname);
  free(config->logDir);
  free(config->ldapHostname);
  free(config->adminDn);
  free(config->searchBase);
  free(config->searchKey);
  for (PacPolicy& p : config->policies) {
    pac_list_release_all(nullptr, &p.clients, free);
    while (PacPolicyEntry* e = p.entries) {
      p.entries = e->next;
      free(e->id);
      free(e->rawId);
      // The list heads lie inside the entry, so both lists have to be released before the entry
      // itself.
      pac_list_release_all(nullptr, &e->exceptions, freePattern);
      pac_list_release_all(nullptr, &e->stops, free);
      free(e);
    }
  }
  // Clears the freed pointers, so the configuration can be filled or freed again.
  pacd_config_defaults(config);
}

}  // extern "C"
