// Mapping rules of a configuration: the rule record, adding rules (with the
// copies a rule gets for other spellings of its server), the named
// protection setups, the post-load conflict check with the rule tree, and
// the ReversePass, InvalidateRewrite and cache-name lists.
#pragma once
#include <stdint.h>

#include "server/config/directive_site.h"
#include "server/utils/engine_export.h"

struct LTHD;
struct HTConfigData;
struct HTTemplate;
struct HTUidGid;
struct HTAAProt;
typedef struct HTApplication HTApplication;

// Operation of a rule.
enum HTRuleOp {
  HT_RULE_INVALID = 0,
  HT_RULE_MAP = 1,
  HT_RULE_MAPQUERY = 2,
  HT_RULE_NAMETRANS = 3,
  HT_RULE_PASS = 4,
  HT_RULE_FAIL = 5,
  HT_RULE_DEFPROT = 6,
  HT_RULE_PROTECT = 7,
  HT_RULE_EXEC = 8,
  HT_RULE_SERVICE = 9,
  HT_RULE_REDIRECT = 10,
  HT_RULE_USEPROXY = 11,
  HT_RULE_PROXY = 12,
  HT_RULE_PROXYCBR = 13,
  HT_RULE_PROXYDNX = 14,
  HT_RULE_URLTERM = 15,
  HT_RULE_REVERSEPASS = 16,
  HT_RULE_INVREWRITE = 17,
  HT_RULE_END = 18,
};

// The 12-character trace names of the operations, by code (19 names and an
// empty entry).
extern const char* const HTRuleOp_names[20];
// The trace name of an operation ("INVALID! ..." outside the table).
const char* HTRuleOp_name(int op);
// 1 for the operations that translate a request (Map, MapQuery, NameTrans,
// Pass, Fail, Exec, Service, Redirect, Proxy, ProxyDNX).
int HTRuleOp_translates(int op);

// One mapping rule, heap memory owned by its configuration's rule list. The
// ReversePass, InvalidateRewrite and cache-name lists use records whose
// fields are the first fields of this one, in the same order.
struct HTRuleEntry {
  HTRuleEntry* next;
  int index;
  int op;  // HTRuleOp
  HTTemplate* tmpl;
  char* templateText;
  HTTemplate* replacement;
  char* serverAddress;
  uint16_t serverPort;  // 0 any
  HTTemplate* queryTemplate;
  HTTemplate* queryReplacement;
  HTUidGid* uidGid;
  char* protectionFile;
  HTAAProt* protection;
  // Option block.
  int redirectCode;
  int useSession;
  int noCaching;
  int noCacheOnRange;
  int cacheConcurrentServing;
  int ignoreClientSideCacheControl;
  char* junctionPrefix;
  HTApplication* application;
  // Bookkeeping of this engine.
  int protectionOwned;   // `protection` is an inline setup of this rule alone
  int junctionAllowed;   // junction rewriting may apply to the rule
  HTTemplate* address;   // the compiled serverAddress (NULL for none)
  HTDirectiveSite site;  // the directive the rule came from (no file: added by the engine)
  // The server that the replacement's fixed authority names, worked out
  // once when the rule is added (HTRule_target), so that a proxy rule's
  // check of where a request goes parses only the request's URL.
  int target;  // HTRuleTarget; 0 not worked out
  int targetPort;
  char targetHost[256];
};

// What the fixed authority of a rule's replacement leaves to the request.
enum HTRuleTarget {
  HT_TARGET_UNKNOWN = 0,
  HT_TARGET_ANY = 1,        // no fixed server: the wildcard starts the authority
  HT_TARGET_HOST_PORT = 2,  // host and port fixed
  HT_TARGET_HOST = 3,       // host fixed, the port left to the wildcard ("http://host:*")
};

// Works out the fixed server of a rule's replacement into target,
// targetHost and targetPort.
void HTRule_target(HTRuleEntry* r);

// A named protection setup (Protection blocks).
struct HTNamedProtection {
  char* name;
  HTAAProt* setup;
};

// Adds a rule at the end of the configuration's list; see the rule
// directives for the arguments: serverAddress may end in ":port" (portText,
// when given and not empty, wins); protectionName is a setup name or file
// (Protect, DefProt) or the full template (MapQuery); options is the option
// word (Proxy, ProxyDNX, Redirect), the run-as "user.group" (Protect,
// DefProt) or the full replacement (MapQuery). addVariants 1 lets the rule
// get its copies for other spellings of its server. The rule, or NULL when
// it was refused.
HTRuleEntry* HTAppendRule(int op, const char* tmpl, const char* replacement, const char* serverAddress,
                          const char* portText, const char* protectionName, HTAAProt* protection, const char* options,
                          HTConfigData* configuration, int addVariants, LTHD* lthd);
// HTAppendRule with addVariants 1: what the directive parsers call.
HT_EXPORT HTRuleEntry* HTAppendRule_wrap(int op, const char* tmpl, const char* replacement, const char* serverAddress,
                                         const char* portText, const char* protectionName, HTAAProt* protection,
                                         const char* options, HTConfigData* configuration, LTHD* lthd);

// Frees the rule tree, every rule and every named protection setup of the
// configuration and empties the lists.
void HTRuleDB_clear(HTConfigData* configuration, LTHD* lthd);
// Post-load check of conflicting rules; also builds the rule tree.
void HTRuleDB_checkConflicts(HTConfigData* configuration, LTHD* lthd);

// Records a named protection setup (the configuration takes the setup over).
void HTAddNamedProtection(const char* name, HTAAProt* setup, HTConfigData* configuration, LTHD* lthd);
// The setup registered under the name (names compared without regard to
// case), or NULL.
HTAAProt* HTConfig_findProtection(const char* name, HTConfigData* configuration);

// ReversePass, InvalidateRewrite and cache-name rules.
HTRuleEntry* HTAppendRevRule(int op, const char* tmpl, const char* replacement, const char* serverAddress,
                             const char* portText, HTConfigData* configuration, LTHD* lthd);
HTRuleEntry* HTAppendInvRule(int op, const char* tmpl, const char* replacement, const char* serverAddress,
                             const char* portText, HTConfigData* configuration, LTHD* lthd);
HTRuleEntry* CacheAppendRule(int op, const char* terminator, const char* replacement, const char* serverAddress,
                             HTConfigData* configuration, LTHD* lthd);
void HTReverseDB_clear(HTConfigData* configuration);
void HTInvalidateDB_clear(HTConfigData* configuration);
void CacheRuleDB_clear(HTConfigData* configuration);

// A heap copy of a rule text (NULL for NULL); out of memory is fatal and
// reported with the function named.
char* HTRule_strdup(const char* text, const char* function);

// Name lookups made while rules are added: the dotted address of a host
// name and the name a dotted address resolves back to; each returns 1 and
// fills the buffer, or 0. Tests replace them to get fixed answers; NULL
// puts back the system's resolver.
typedef int (*HTRuleLookupFn)(const char* text, char* out, unsigned size);
void HTRuleDB_setLookups(HTRuleLookupFn toAddress, HTRuleLookupFn toName);
