// Mapping rules: adding rules with their options and copies, the named
// protection setups, the conflict check and the rule tree.
#include "server/config/rule_db.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "corvlib/apptable.h"
#include "corvlib/htstring.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/memory.h"
#include "corvlib/ruletree.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "corvlib/url.h"
#include "server/config/application.h"
#include "server/config/config_data.h"
#include "server/config/config_hooks.h"
#include "server/config/config_reader.h"
#include "server/config/static_config.h"
#include "server/config/tilde.h"
#include "server/mod_rewrite/mod_rewrite.h"
#include "server/streams/site_selector.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"
#include "server/utils/user_dirs.h"

// Turns mapping directives into rule entries on the configuration's list, whose order decides
// which rule counts as the earlier one. appendRule checks proxy options, splits address and port,
// compiles the templates, finds the protection setup, links the entry and calls itself to add
// copies under other spellings of the server. Named setups must be added before the rules that use
// them, because names are resolved as each rule is added. HTRuleDB_checkConflicts runs over the
// finished list and may build the rule tree, which points into the entries; HTRuleDB_clear
// releases it all.
const char* const HTRuleOp_names[20] = {"Invalid.....", "Map.........", "MapQuery....", "NameTrans...", "Pass........",
                                        "Fail........", "DefProt.....", "Protect.....", "Exec........", "Service.....",
                                        "Redirect....", "UseProxy....", "Proxy.......", "ProxyCBR....", "ProxyDNX....",
                                        "UrlTerm.....", "ReversePass.", "InvRewrite..", "INVALID! ...", ""};

// The operation code is the index into the table, so the names must stay in the order of the
// codes. A code outside the range gets the entry at HT_RULE_END.
const char* HTRuleOp_name(int op) {
  return op >= 0 && op < HT_RULE_END ? HTRuleOp_names[op] : HTRuleOp_names[HT_RULE_END];
}

// Selects the rules that the conflict check compares. Protect and DefProt are not among them, so
// they neither cause a report nor hide a later match.
int HTRuleOp_translates(int op) {
  switch (op) {
    case HT_RULE_MAP:
    case HT_RULE_MAPQUERY:
    case HT_RULE_NAMETRANS:
    case HT_RULE_PASS:
    case HT_RULE_FAIL:
    case HT_RULE_EXEC:
    case HT_RULE_SERVICE:
    case HT_RULE_REDIRECT:
    case HT_RULE_PROXY:
    case HT_RULE_PROXYDNX: return 1;
    default: return 0;
  }
}

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_ARGUMENTS;
constexpr const char* kSource = "HTAppendRule";

// Frees a protection setup the configuration owns (access control frees it).
void deleteSetup(HTAAProt* setup, LTHD* lthd) {
  if (auto drop = HTConfig_hooks().deleteSetup) drop(setup, lthd);
}

// ---- Name lookups at load time ----

int systemToAddress(const char* name, char* out, unsigned size) {
  addrinfo hints{};
  // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid. Only the first
  // address found is used.
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return 0;
  auto* in = reinterpret_cast<sockaddr_in*>(res->ai_addr);
  bool ok = inet_ntop(AF_INET, &in->sin_addr, out, size) != nullptr;
  freeaddrinfo(res);
  return ok ? 1 : 0;
}

int systemToName(const char* address, char* out, unsigned size) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, address, &a.sin_addr) != 1) return 0;
  // NI_NAMEREQD makes the call fail when the address has no name. Without it the dotted text would
  // come back as the name and lead to a copy identical to its rule.
  return getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, out, size, nullptr, 0, NI_NAMEREQD) == 0 ? 1 : 0;
}

// Shared by the whole process and used by lookupName and lookupAddress; HTRuleDB_setLookups
// replaces them.
HTRuleLookupFn g_toAddress = systemToAddress;
HTRuleLookupFn g_toName = systemToName;

// inet_pton takes only the full four-part form, so "10.1" counts as a name.
bool isDotted(const char* text) {
  in_addr a;
  return text && inet_pton(AF_INET, text, &a) == 1;
}

// Gives a result only for a dotted address, as lookupAddress does only for a name, so a successful
// lookup changes the kind of spelling. On failure the output string is untouched.
bool lookupName(const char* address, std::string* name) {
  char buf[NI_MAXHOST];
  if (!isDotted(address) || !g_toName(address, buf, sizeof buf)) return false;
  *name = buf;
  return true;
}

bool lookupAddress(const char* name, std::string* address) {
  char buf[64];
  if (!name || isDotted(name) || !g_toAddress(name, buf, sizeof buf)) return false;
  *address = buf;
  return true;
}

// The value of an "OPTION:" keyword inside an option word: up to the next
// ";" or the end.
std::string optionValue(const char* options, const char* keyword) {
  // The keyword is found in either case: "NOCACHING;APPLICATION:shop;USESESSION" with
  // "APPLICATION:" gives "shop". A missing keyword gives an empty string.
  const char* at = HTStr_caseFind(options, keyword);
  if (!at) return std::string();
  at += strlen(keyword);
  const char* end = strchr(at, ';');
  return end ? std::string(at, end) : std::string(at);
}

// This is a substring search over the whole option word, so a new keyword must not be contained in
// another one.
bool hasOption(const char* options, const char* keyword) { return options && HTStr_caseFind(options, keyword); }

bool startsWith(const char* text, const char* prefix) {
  return text && strncasecomp(text, prefix, strlen(prefix)) == 0;
}

// A rule refused by proxyOptions also comes here, at a point where its templates are not yet
// compiled and the pointers are still null. The application is not released, since the rule only
// refers to it.
void freeRule(HTRuleEntry* r, LTHD* lthd) {
  HTTemplate_free(r->tmpl);
  HTTemplate_free(r->replacement);
  HTTemplate_free(r->queryTemplate);
  HTTemplate_free(r->queryReplacement);
  HTTemplate_free(r->address);
  free(r->templateText);
  free(r->serverAddress);
  free(r->protectionFile);
  free(r->junctionPrefix);
  HTUidGid_free(r->uidGid);
  HTDirectiveSite_clear(&r->site);
  // Copies of a rule point to the same setup, and named setups belong to the configuration's list.
  // Without the ownership mark a setup would be freed more than once.
  if (r->protectionOwned) deleteSetup(r->protection, lthd);
  free(r);
}

// The entry's next pointer must be null on arrival, which the zeroed allocation in appendRule
// ensures.
void appendTo(HTRuleEntry*& head, HTRuleEntry*& tail, HTRuleEntry* r) {
  if (tail)
    tail->next = r;
  else
    head = r;
  tail = r;
}

// "scheme://host/rest" -> scheme, host and "/rest" (rest from the first "/"
// after the host); false when the text names no server.
bool splitServer(const char* url, std::string* scheme, std::string* host, std::string* rest) {
  const char* sep = strstr(url, "://");
  if (!sep) return false;
  *scheme = std::string(url, sep + 3);
  const char* h = sep + 3;
  const char* slash = strchr(h, '/');
  *host = slash ? std::string(h, slash) : std::string(h);
  *rest = slash ? slash : "";
  return !host->empty();
}

void traceRule(const HTRuleEntry* r, const char* replacement) {
  const char* name = HTRuleOp_name(r->op);
  if (replacement && r->serverAddress) {
    HTTRACE(kTrace, "%s \"%s\" --> \"%s\" for address %s\n", name, r->templateText, replacement, r->serverAddress);
  } else if (r->serverAddress) {
    HTTRACE(kTrace, "%s \"%s\" for address %s\n", name, r->templateText, r->serverAddress);
  } else if (replacement) {
    HTTRACE(kTrace, "%s \"%s\" --> \"%s\"\n", name, r->templateText, replacement);
  } else {
    HTTRACE(kTrace, "%s \"%s\"\n", name, r->templateText);
  }
}

// The Proxy and ProxyDNX options; false when the rule is refused.
bool proxyOptions(HTRuleEntry* r, const char* tmpl, const char* replacement, const char* options, HTConfigData* c,
                  LTHD* lthd) {
  // These three keep -1 when their option is absent, whereas the two after them use 0 for that.
  r->useSession = -1;
  r->noCaching = -1;
  r->noCacheOnRange = -1;
  r->cacheConcurrentServing = 0;
  r->ignoreClientSideCacheControl = 0;
  if (options) {
    if (hasOption(options, "USESESSION")) r->useSession = 1;
    if (hasOption(options, "CACHECONCURRENTSERVING")) r->cacheConcurrentServing = 1;
    if (hasOption(options, "NOCACHING")) r->noCaching = 1;
    if (hasOption(options, "NOCACHEONRANGE")) r->noCacheOnRange = 1;
    if (hasOption(options, "IGNORECLIENTSIDECACHECONTROL")) r->ignoreClientSideCacheControl = 1;
    if (hasOption(options, "NOJUNCTION")) r->junctionAllowed = 0;
    if (hasOption(options, "APPLICATION:")) {
      std::string name = optionValue(options, "APPLICATION:");
      r->application = HTApplication_findOrDefine(name.c_str(), c);
    }
    if (hasOption(options, "JUNCTIONPREFIX:")) {
      std::string prefix = optionValue(options, "JUNCTIONPREFIX:");
      r->junctionPrefix = HTRule_strdup(prefix.c_str(), kSource);
      HTTRACE(kTrace, "Junction Prefix is set to %s\n", r->junctionPrefix);
      // With scope 1 a rule starts with junctions disallowed, and naming a prefix allows them. As
      // this comes after NOJUNCTION, the prefix wins when both are given.
      if (c->junctionRewriteScope == 1) r->junctionAllowed = 1;
    }
  }
  const char* name = HTRuleOp_name(r->op);
  // A template that begins with a scheme is accepted without a look at the replacement, and no
  // junction prefix is worked out for it.
  if (startsWith(tmpl, "http:") || startsWith(tmpl, "https:") || startsWith(tmpl, "ftp:") ||
      startsWith(tmpl, "gopher:") || startsWith(tmpl, "*:")) {
    HTTRACE(kTrace, "%s %s is a reasonable-looking rule.\n", name, tmpl);
    return true;
  }
  const char* repl = replacement ? replacement : "";
  // Only Proxy may lead a path to ftp or gopher; a ProxyDNX rule with such a replacement goes on
  // to the refusal below.
  if (r->op == HT_RULE_PROXY && (startsWith(repl, "ftp:") || startsWith(repl, "gopher:"))) {
    HTTRACE(kTrace, "%s %s %s is a reasonable-looking reverse proxy rule.\n", name, tmpl, repl);
    return true;
  }
  // The caller frees the entry on false, so a refused rule never reaches the list.
  if (!startsWith(repl, "http:") && !startsWith(repl, "https:")) {
    HTTRACE(kTrace, "%s %s %s is NOT a reasonable-looking rule.\n", name, tmpl, repl);
    HTLog_error(HTMsg(r->op == HT_RULE_PROXY ? HT_MSG_PROXY_RULE_BAD_PROTOCOL : HT_MSG_PROXY_DNX_RULE_BAD_PROTOCOL),
                lthd, tmpl);
    HTConfigReader_logSite(&r->site, lthd);
    return false;
  }
  // A prefix given in the options is kept; one is derived only when none was given. If that fails,
  // the rule is still accepted, without a prefix.
  if (c->junctionRewrite && r->junctionAllowed && !r->junctionPrefix) {
    if (char* prefix = setprefix(tmpl, repl, lthd)) {
      r->junctionPrefix = HTRule_strdup(prefix, kSource);
      free(prefix);
      HTTRACE(kTrace, "Using %s as junction prefix.\n", r->junctionPrefix);
    } else {
      HTTRACE(kTrace, "Could not caculate the junction prefix on %s -> %s.\n", tmpl, repl);
    }
  }
  HTTRACE(kTrace, "%s %s %s is a reasonable-looking reverse proxy rule.\n", name, tmpl, repl);
  return true;
}

}  // namespace

// Null gives null, so optional texts can be passed straight in. The caller owns the copy and
// releases it with free.
char* HTRule_strdup(const char* text, const char* function) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  auto* copy = static_cast<char*>(HTMemory_malloc(n, function, function, __LINE__));
  memcpy(copy, text, n);
  return copy;
}

// Null for either function brings back the system lookup for that direction.
void HTRuleDB_setLookups(HTRuleLookupFn toAddress, HTRuleLookupFn toName) {
  g_toAddress = toAddress ? toAddress : systemToAddress;
  g_toName = toName ? toName : systemToName;
}

namespace {

// HTAppendRule; a copy of a rule shares its inline setup without owning it.
HTRuleEntry* appendRule(int op, const char* tmpl, const char* replacement, const char* serverAddress,
                        const char* portText, const char* protectionName, HTAAProt* protection, const char* options,
                        HTConfigData* c, int addVariants, bool ownsProtection, LTHD* lthd) {
  if (!c || !tmpl) return nullptr;
  auto* r = static_cast<HTRuleEntry*>(HTMemory_calloc(1, sizeof(HTRuleEntry), kSource, kSource, __LINE__));
  r->op = op;
  // Recorded before the proxy check, because a refusal there logs this site.
  r->site = HTConfigReader_directiveSite();
  r->junctionAllowed = c->junctionRewriteScope == 1 ? 0 : 1;
  if (op == HT_RULE_REDIRECT) {
    r->redirectCode = 302;
    if (options && HTStr_caseFind(options, "REDIRECTCODE:")) {
      // Text that is not a number reads as 0 and leaves 302 in place; "REDIRECTCODE:301" gives
      // 301.
      int code = atoi(optionValue(options, "REDIRECTCODE:").c_str());
      if (code > 0) r->redirectCode = code;
    }
  }
  // Checked before the entry is linked, so a refused rule can simply be freed with no list to
  // repair.
  if ((op == HT_RULE_PROXY || op == HT_RULE_PROXYDNX) && !proxyOptions(r, tmpl, replacement, options, c, lthd)) {
    freeRule(r, lthd);
    return nullptr;
  }

  // Address and port.
  std::string address = serverAddress ? serverAddress : "";
  std::string port;
  if (portText && *portText) {
    port = portText;
    HTTRACE(kTrace, "specified port %s for address %s\n", port.c_str(), address.c_str());
  } else if (size_t colon = address.find(':'); colon != std::string::npos) {
    port = address.substr(colon + 1);
    address.erase(colon);
    HTTRACE(kTrace, "specified port %s for address %s\n", port.c_str(), address.c_str());
  }
  r->tmpl = HTTemplate_compile(tmpl);
  r->templateText = HTRule_strdup(tmpl, kSource);
  r->replacement = replacement ? HTTemplate_compile(replacement) : nullptr;
  // Reads the compiled replacement, so it has to follow the line above.
  HTRule_target(r);
  // Without an address serverAddress stays null. Such a rule gets no path or address copies below,
  // and the conflict check passes over it.
  if (!address.empty()) {
    r->serverAddress = HTRule_strdup(address.c_str(), "HTAppendRule: vhost");
    r->address = HTTemplate_compile(r->serverAddress);
  }
  long portNumber = port.empty() ? 0 : strtol(port.c_str(), nullptr, 10);
  // Anything outside 1 to 65535, such as 70000 or a word, becomes 0, which the pairwise conflict
  // check takes to match every port.
  r->serverPort = portNumber > 0 && portNumber <= 65535 ? static_cast<uint16_t>(portNumber) : 0;

  if (op == HT_RULE_PROTECT || op == HT_RULE_DEFPROT) {
    // For Protect and DefProt the options text is the user and group, not a list of keywords.
    if (options && *options) {
      char* user = HTRule_strdup(options, kSource);
      r->uidGid = HTUidGid_new(user, nullptr, lthd);
      free(user);
    }
    // An inline setup comes first, then a name containing "/" as a file, then a named setup. Only
    // the original rule owns an inline setup; copies arrive with ownsProtection false.
    if (protection) {
      r->protection = protection;
      r->protectionOwned = ownsProtection ? 1 : 0;
    } else if (protectionName && strchr(protectionName, '/')) {
      r->protectionFile = tilde_to_home(protectionName, lthd);
      // A file that cannot be read is reported by the loader; where it is named follows.
      auto read = HTConfig_hooks().readSetupFile;
      if (read && !read(r->protectionFile, lthd)) HTConfigReader_logSite(&r->site, lthd);
    } else if (protectionName && *protectionName) {
      // Finds only setups already added. An unknown name is logged and the rule is still appended,
      // without a setup.
      r->protection = HTConfig_findProtection(protectionName, c);
      if (!r->protection) {
        HTLog_error(HTMsg(HT_MSG_PROTECTION_UNDEFINED), lthd, protectionName);
        HTConfigReader_logSite(&r->site, lthd);
      }
    }
    std::string scheme, host, rest;
    if ((startsWith(tmpl, "http://") || startsWith(tmpl, "https://") || startsWith(tmpl, "ftp://")) &&
        splitServer(tmpl, &scheme, &host, &rest)) {
      std::string name;
      if (addVariants && lookupName(host.c_str(), &name)) {
        std::string changed = scheme + name + rest;
        HTTRACE(kTrace, "Changed %s to %s\n", tmpl, changed.c_str());
        // This copy is linked before the original, which joins the list further down. The 0 for
        // addVariants keeps the copy from producing copies in turn. Handing over r->protection
        // lets it reuse a setup that was already found.
        appendRule(op, changed.c_str(), replacement, serverAddress, portText, protectionName, r->protection, options, c,
                   0, false, lthd);
      } else {
        HTTRACE(kTrace, "Did not change  to %s\n", tmpl);
      }
    } else {
      HTTRACE(kTrace, "No server in  %s\n", tmpl);
    }
  }
  if (op == HT_RULE_MAPQUERY) {
    // MapQuery reuses two arguments: protectionName carries the query template and options the
    // query replacement. When they are absent the path template and its replacement stand in.
    r->queryTemplate = HTTemplate_compile(protectionName ? protectionName : tmpl);
    r->queryReplacement = HTTemplate_compile(options ? options : (replacement ? replacement : ""));
  }
  // From here on the list owns the entry, and HTRuleDB_clear frees it. The copies made below
  // follow it in the list.
  appendTo(c->rules, c->rulesTail, r);

  // Absolute-URI copies of a path rule limited to a server; they get no
  // copies of their own.
  if (addVariants && tmpl[0] == '/' && c->populateAbsUri && r->serverAddress) {
    // The text here has no port, since that was split off above. A server given by name adds its
    // dotted address as a second host when the lookup succeeds.
    std::vector<std::string> hosts{r->serverAddress};
    std::string dotted;
    if (lookupAddress(r->serverAddress, &dotted)) hosts.push_back(dotted);
    for (const std::string& h : hosts) {
      for (int bit : {1, 2}) {
        if (!(c->populateAbsUri & bit)) continue;
        std::string absolute = std::string(bit == 1 ? "http://" : "https://") + h + tmpl;
        HTTRACE(kTrace, "populate abs uri pattern=%s\n", absolute.c_str());
        appendRule(op, absolute.c_str(), replacement, serverAddress, portText, protectionName, r->protection, options,
                   c, 0, false, lthd);
      }
    }
  }
  traceRule(r, replacement);

  // The same rule for the other spelling of its server address.
  int vhost = HTMyStaticConfig.virtualHostTranslation;
  if (addVariants && r->serverAddress) {
    std::string other;
    bool dotted = isDotted(r->serverAddress);
    // Bit 1 of the setting adds the address for a name, and bit 2 the name for an address. At most
    // one of the two applies to a rule.
    if (!dotted && (vhost & 1) && lookupAddress(r->serverAddress, &other)) {
      // The port is joined to the new address because the copy receives no port text; the split
      // above takes it apart again. A port of 0 is left out.
      std::string withPort = r->serverPort ? other + ":" + std::to_string(r->serverPort) : other;
      appendRule(op, tmpl, replacement, withPort.c_str(), nullptr, protectionName, r->protection, options, c, 0, false,
                 lthd);
    } else if (dotted && (vhost & 2) && lookupName(r->serverAddress, &other)) {
      std::string withPort = r->serverPort ? other + ":" + std::to_string(r->serverPort) : other;
      appendRule(op, tmpl, replacement, withPort.c_str(), nullptr, protectionName, r->protection, options, c, 0, false,
                 lthd);
    }
  }
  if (op == HT_RULE_MAP && replacement && strlen(replacement) > 2 && replacement[1] == ':' && replacement[2] == '/') {
    HTLog_error(HTMsg(HT_MSG_MAP_TO_FILE_TEMPLATE), lthd, tmpl, replacement);
    HTConfigReader_logSite(&r->site, lthd);
  }
  return r;
}

}  // namespace

// The setup passed in becomes the property of the new rule. Null comes back for a missing
// configuration or template and for a refused proxy rule.
HTRuleEntry* HTAppendRule(int op, const char* tmpl, const char* replacement, const char* serverAddress,
                          const char* portText, const char* protectionName, HTAAProt* protection, const char* options,
                          HTConfigData* c, int addVariants, LTHD* lthd) {
  return appendRule(op, tmpl, replacement, serverAddress, portText, protectionName, protection, options, c, addVariants,
                    true, lthd);
}

HTRuleEntry* HTAppendRule_wrap(int op, const char* tmpl, const char* replacement, const char* serverAddress,
                               const char* portText, const char* protectionName, HTAAProt* protection,
                               const char* options, HTConfigData* c, LTHD* lthd) {
  return HTAppendRule(op, tmpl, replacement, serverAddress, portText, protectionName, protection, options, c, 1, lthd);
}

void HTRuleDB_clear(HTConfigData* c, LTHD* lthd) {
  if (!c) return;
  // The tree was built from pointers to the rules and their texts, so it goes before them.
  HTRuleTree_free(c->ruleTree);
  c->ruleTree = nullptr;
  for (HTRuleEntry* r = c->rules; r;) {
    // Read before the entry is freed, since the link is part of it.
    HTRuleEntry* next = r->next;
    freeRule(r, lthd);
    r = next;
  }
  c->rules = nullptr;
  c->rulesTail = nullptr;
  // Named setups can go after the rules because a rule using one does not own it and has not freed
  // it.
  if (c->namedProtections) {
    while (void* object = HTList_pop(c->namedProtections)) {
      auto* named = static_cast<HTNamedProtection*>(object);
      free(named->name);
      deleteSetup(named->setup, lthd);
      free(named);
    }
    HTList_delete(c->namedProtections);
    // Null makes the next HTAddNamedProtection start a new list and lets this function be called
    // again.
    c->namedProtections = nullptr;
  }
  c->execDirPass = 0;
}

// The configuration takes over the setup and frees it in HTRuleDB_clear. No search is made for an
// equal name, so both entries stay.
void HTAddNamedProtection(const char* name, HTAAProt* setup, HTConfigData* c, LTHD*) {
  if (!c || !name) return;
  if (!c->namedProtections) c->namedProtections = HTList_new();
  auto* named = static_cast<HTNamedProtection*>(
      HTMemory_calloc(1, sizeof(HTNamedProtection), "HTAddNamedProtection", "HTAddNamedProtection", __LINE__));
  named->name = HTRule_strdup(name, "HTAddNamedProtection");
  named->setup = setup;
  HTList_append(c->namedProtections, named);
  HTTRACE(kTrace, "Added....... protection setup \"%s\".\n", name);
}

HTAAProt* HTConfig_findProtection(const char* name, HTConfigData* c) {
  HTTRACE(kTrace, "Looking up.. named protection \"%s\"\n", name ? name : "");
  if (!c || !name) return nullptr;
  // The walk advances this copy; using the configuration's own pointer would lose the start of the
  // list.
  HTList* cur = c->namedProtections;
  while (auto* named = static_cast<HTNamedProtection*>(HTList_nextObject(&cur))) {
    HTTRACE(kTrace, "Checking.... \"%s\"\n", named->name);
    // Names are compared without regard to case. The setup returned still belongs to the
    // configuration.
    if (strcasecomp(named->name, name) == 0) {
      HTTRACE(kTrace, "Found.......\n");
      return named->setup;
    }
  }
  return nullptr;
}

// Reports a translating rule whose template an earlier one for the same server already matches, at
// most once per rule. Nothing is removed or reordered. Run it after the last rule is added,
// because a tree built here does not learn of later ones.
void HTRuleDB_checkConflicts(HTConfigData* c, LTHD* lthd) {
  if (!c) return;
  bool caseSense = c->libConfig && c->libConfig->runtime.ruleCaseSense;
  // The sites follow in the order the message names the rules: this one, then the earlier one.
  auto report = [&](const HTRuleEntry* r, const HTRuleEntry* earlier) {
    HTLog_error(HTMsg(HT_MSG_RULE_CONFLICT), lthd, HTRuleOp_name(r->op), r->templateText, HTRuleOp_name(earlier->op),
                earlier->templateText);
    HTConfigReader_logSite(&r->site, lthd);
    HTConfigReader_logSite(&earlier->site, lthd);
  };
  // In the cookie mode of junction rewriting every rule's template joins
  // the site selector's list: a path that one of them matches keeps its
  // path whatever junction the selector cookie names.
  if (c->junctionRewrite == 2) {
    for (const HTRuleEntry* r = c->rules; r; r = r->next) HTSiteSelector_addRule(r->tmpl);
  }
  if (HTMyStaticConfig.optimizeRuleMapping) {
    if (!c->ruleTree) {
      std::vector<HTRuleTreeEntry> entries;
      int index = 0;
      for (HTRuleEntry* r = c->rules; r; r = r->next) {
        // The position in the list, so a lower index means an earlier rule; the comparison below
        // relies on it.
        r->index = index++;
        entries.push_back(HTRuleTreeEntry{r, r->index, r->tmpl, r->serverAddress, r->serverPort});
      }
      c->ruleTree = HTRuleTree_build(entries.data(), static_cast<int>(entries.size()), caseSense ? 1 : 0);
    }
    for (const HTRuleEntry* r = c->rules; r; r = r->next) {
      if (!HTRuleOp_translates(r->op)) continue;
      int cursor = -1;
      // The rule's own template text is looked up as though it were a request. If the first
      // translating rule found is the rule itself, nothing precedes it.
      while (auto* m = static_cast<const HTRuleEntry*>(
                 HTRuleTree_next(c->ruleTree, &cursor, r->templateText, r->serverAddress, r->serverPort))) {
        if (!HTRuleOp_translates(m->op)) continue;
        if (m->index < r->index && m->serverAddress && r->serverAddress) report(r, m);
        // Only that first match counts: when it has no address or is not earlier, later matches
        // are not tried.
        break;
      }
    }
    return;
  }
  const int mode = caseSense ? HT_MATCH_CASE : HT_MATCH_NOCASE;
  // Starts at the second rule, since the first has none before it; an empty list ends the loop at
  // once.
  for (const HTRuleEntry* r = c->rules ? c->rules->next : nullptr; r; r = r->next) {
    if (!HTRuleOp_translates(r->op)) continue;
    for (const HTRuleEntry* e = c->rules; e != r; e = e->next) {
      if (!HTRuleOp_translates(e->op) || !e->serverAddress || !r->serverAddress) continue;
      if (!HTTemplate_match(e->tmpl, nullptr, r->templateText, mode, lthd)) continue;
      if (strcasecomp(e->serverAddress, r->serverAddress) != 0) continue;
      // Port 0 on either side matches every port: 0 and 8080 conflict, 80 and 8080 do not.
      if (e->serverPort != r->serverPort && e->serverPort && r->serverPort) continue;
      report(r, e);
      break;
    }
  }
}

void HTRule_target(HTRuleEntry* r) {
  // Set first, so that each early return below leaves the rule with no fixed target.
  r->target = HT_TARGET_ANY;
  r->targetHost[0] = '\0';
  r->targetPort = 0;
  if (!r->replacement) return;
  // The replacement's text between "scheme://" and the first "/", "?",
  // "#" or wildcard.
  std::string fixed(HTTemplate_pattern(r->replacement), HTTemplate_prefixLength(r->replacement));
  size_t sep = fixed.find("://");
  if (sep == std::string::npos) return;
  std::string authority = fixed.substr(sep + 3);
  // When none of these characters occurs, the whole remaining text is the authority.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty()) return;
  // "host:" leaves the port to the wildcard: only the host is fixed.
  const bool hostOnly = authority.back() == ':';
  if (hostOnly) authority.pop_back();
  std::string origin = fixed.substr(0, sep) + "://" + authority + "/";
  if (!HTUrl_origin(origin.c_str(), r->targetHost, sizeof r->targetHost, &r->targetPort)) return;
  r->target = hostOnly ? HT_TARGET_HOST : HT_TARGET_HOST_PORT;
}
