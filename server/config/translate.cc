// Translation of a request through the mapping rules of its configuration.
//
// The walk keeps three forms of the URL: the path (%-decoded, with empty
// steps collapsed: what templates are matched against, and the local file
// path), the raw text (with its query, not decoded, so that an encoded "?"
// keeps its meaning; what results are built from) and the text as it came.
// The raw text is read as the file system reads a path: in its path part an
// encoded slash ("%2F") is a slash and empty steps are collapsed, so that
// "/docs//prot/a" and "/docs/%2fprot/a" meet the rules of "/docs/prot/a".
// Proxy rules are matched in that form too but substitute the text as it
// came, so that the origin gets the URL the client sent. After a rule maps,
// the path is the decoded form of the new raw text. Dot segments are not
// resolved here: a ".." that a mapping produces (also from "%2e%2e") stays
// visible to the access check, which refuses it.
#include "server/config/translate.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "corvlib/apptable.h"
#include "corvlib/htstring.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/ruletree.h"
#include "corvlib/socket.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "corvlib/url.h"
#include "httpdapi/api_abi.h"
#include "server/config/config.h"
#include "server/config/config_hooks.h"
#include "server/config/config_reader.h"
#include "server/config/rule_db.h"
#include "server/config/static_config.h"
#include "server/mod_rewrite/mod_rewrite.h"
#include "server/utils/api_steps.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"
#include "server/utils/req_rewrite.h"
#include "server/utils/session.h"
#include "server/utils/sthd.h"
#include "server/utils/thread_component.h"
#include "server/utils/user_dirs.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_AUTHENTICATE;

// Outcome of one rule's action.
enum class Act { Next, Final, Fail, Accept, Again };

char* poolCopy(const char* text, LTHD* l) { return text ? HTPool_strdup(text, l) : nullptr; }

void setHeap(char*& field, const char* value) {
  free(field);
  field = value ? strdup(value) : nullptr;
  if (value && !field) HTMemory_outOfMemory("HTTranslateReq", "HTTranslateReq", __LINE__, strlen(value) + 1);
}

// A pool copy of a raw text without its query.
char* withoutQuery(const char* raw, LTHD* l) { return HTPool_strndup(raw, strcspn(raw, "?"), l); }

// The decoded path of a raw text: its part before "?", %-decoded.
char* decodedPath(const char* raw, LTHD* l) {
  char* path = HTPool_strndup(raw, strcspn(raw, "?"), l);
  HTUnEscape(path);
  return path;
}

// Where the path of a text begins: after "scheme://host" for a URL, else at
// its start.
size_t pathStart(const char* text) {
  const char* sep = strstr(text, "://");
  if (!sep || strcspn(text, "/?") < static_cast<size_t>(sep - text)) return 0;
  const char* host = sep + 3;
  return static_cast<size_t>(host - text) + strcspn(host, "/?#");
}

// A pool copy of a path with its empty steps collapsed ("/a//b" is "/a/b";
// for a URL, those of the path after its host).
char* collapsedPath(const char* path, LTHD* l) {
  if (!path) return nullptr;
  char* out = HTPool_strdup(path, l);
  HTUrl_collapseSlashes(out + pathStart(out));
  return out;
}

// The raw text as rules meet it: in its path part (before "?") "%2F" is a
// slash and empty steps are collapsed; the query stays as it came.
char* canonicalRaw(const char* raw, LTHD* l) {
  if (!raw) return nullptr;
  const std::string text(raw);
  const size_t query = std::min(text.find('?'), text.size());
  const size_t start = pathStart(raw);
  std::string out = text.substr(0, start);
  for (size_t i = start; i < query; ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < query && text[i + 1] == '2' && (text[i + 2] == 'F' || text[i + 2] == 'f')) {
      c = '/';
      i += 2;
    }
    if (c == '/' && out.size() > start && out.back() == '/') continue;
    out += c;
  }
  out += text.substr(query);
  return HTPool_strdup(out.c_str(), l);
}

bool startsNoCase(const char* text, const char* prefix) {
  return text && strncasecomp(text, prefix, strlen(prefix)) == 0;
}

// The host of an "http://host[:port]/..." text, without the port.
std::string urlHost(const char* url, int* port) {
  const char* h = strstr(url, "://");
  h = h ? h + 3 : url;
  size_t n = strcspn(h, "/?#");
  std::string host(h, n);
  if (port) *port = 0;
  if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
    if (port) *port = atoi(host.c_str() + colon + 1);
    host.erase(colon);
  }
  return host;
}

using TranslateComponent = HTThreadComponent<HTPerRequest<HTTranslateState>>;

struct Walk {
  LTHD* l;
  HTRqstObj* req;
  HTConfigData* c;
  STHD* s;
  HTTranslateState* t;
  bool pim;  // path-info mode
  int mode;  // template match mode of the rules
  char* path;
  char* raw;
  char* sent;  // the raw text as it came (or as the last mapping made it)
  const char* incoming;
  std::string host;  // the host text rule addresses are matched against
  bool hostMade = false;
  uint16_t port = 0;  // the request's server port, 0 unknown

  bool userDirs() const { return c->userDir && *c->userDir; }
};

uint16_t serverPortOf(LTHD* l) {
  if (l->session && l->session->conn.port > 0) return static_cast<uint16_t>(l->session->conn.port);
  if (l->HTSoc) return ntohs(l->HTSoc->local.sin_port);
  return 0;
}

const std::string& hostText(Walk& w) {
  if (!w.hostMade) {
    w.hostMade = true;
    if (startsNoCase(w.path, "http://"))
      w.host = urlHost(w.path, nullptr);
    else
      w.host = HTAddr_localText(w.l);
  }
  return w.host;
}

// Step e: does the rule's server address and port admit the request?
bool serverApplies(Walk& w, const HTRuleEntry* r) {
  const char* name = HTRuleOp_name(r->op);
  if (r->serverAddress) {
    const std::string& host = hostText(w);
    bool ok = r->address && HTTemplate_matchAddress(r->address, host.c_str()) == HT_ADDR_MATCH;
    HTTRACE(kTrace, "%s rule %s --> %s %s IP address matching.\n", name, r->templateText, host.c_str(),
            ok ? "passed" : "failed");
    if (!ok) return false;
  }
  if (r->serverPort) {
    if (w.port == 0) {
      if (r->serverAddress) {
        HTTRACE(kTrace, "Not checking ports for host %s port %d\n", r->serverAddress, r->serverPort);
      } else {
        HTTRACE(kTrace, "Not checking ports for port %d\n", r->serverPort);
      }
      return true;
    }
    bool ok = r->serverPort == w.port;
    if (r->serverAddress) {
      HTTRACE(kTrace, "Ports %d and %d for host %s %s\n", r->serverPort, w.port, r->serverAddress,
              ok ? "match" : "don't match");
    } else {
      HTTRACE(kTrace, "Ports %d(rule) and %d(host) %s\n", r->serverPort, w.port, ok ? "match" : "don't match");
    }
    if (!ok) return false;
  }
  return true;
}

// Stores a mapped result like Map does: the decoded path (cut at "?") into
// HTReqParamPath when that is set, else HTReqArgPath with the raw text in
// HTReqArg.
void storeMapped(Walk& w) {
  if (w.pim) return;
  char* path = collapsedPath(decodedPath(w.raw, w.l), w.l);
  if (w.l->HTReqParamPath) {
    w.l->HTReqParamPath = path;
  } else {
    w.l->HTReqArgPath = path;
    w.l->HTReqArg = poolCopy(w.raw, w.l);
  }
}

// This server, named by the full URL of a request? Its host is this host's
// name or the connection's local address, and its port the main port or
// another configured one (80 when it names none).
bool namesThisServer(Walk& w) {
  int port = 0;
  std::string host = urlHost(w.path, &port);
  if (host.empty()) return false;
  const char* myName = HTHostName();
  bool mine =
      (myName && strcasecomp(host.c_str(), myName) == 0) || strcasecomp(host.c_str(), HTAddr_localText(w.l)) == 0;
  if (!mine) return false;
  if (port == 0) port = 80;
  if (port == HTMyStaticConfig.port) return true;
  HTList* cur = HTMyStaticConfig.ports;
  while (auto* p = static_cast<HTPortEntry*>(HTList_nextObject(&cur))) {
    if (p->port == port) return true;
  }
  return false;
}

// Cuts "scheme://host" off a URL text, leaving its path ("/" at least).
char* stripServer(const char* url, LTHD* l) {
  const char* h = strstr(url, "://");
  const char* p = h ? strpbrk(h + 3, "/?") : nullptr;
  if (!p) return HTPool_strdup("/", l);
  if (*p == '?') return HTPool_concat(l, "/", p, nullptr);
  return HTPool_strdup(p, l);
}

// The Exec action: the program and its PATH_INFO below the script directory.
Act doExec(Walk& w, const HTRuleEntry* r, bool service);

// Translates the PATH_INFO of a program into HTScriptPathTrans, keeping the
// request's verdict.
void translatePathInfo(Walk& w) {
  int reason = w.l->HTReason;
  HTTranslateReq(w.req, 1, w.l);
  w.l->HTReason = reason;
}

Act doExec(Walk& w, const HTRuleEntry* r, bool service) {
  LTHD* l = w.l;
  const char* result = w.path;
  if (l->HTReqParamPath) {
    setHeap(l->HTScriptName, result);
    if (l->HTReqParams) {
      setHeap(l->HTScriptPathInfo, l->HTReqParams);
      if (!strchr(l->HTReqParams, ';')) translatePathInfo(w);
    }
    return Act::Accept;
  }
  const HTTemplate* scriptTmpl = r->replacement ? r->replacement : r->tmpl;
  std::string base(HTTemplate_pattern(scriptTmpl), HTTemplate_prefixLength(scriptTmpl));
  std::string full = result;
  if (full.compare(0, base.size(), base) != 0) base.clear();
  std::string program;   // the mapped path of the program
  std::string pathInfo;  // from the "/" after it
  if (service) {
    const char* sep = strstr(result, ":/");
    std::string below = sep ? std::string(sep + 1) : full.substr(base.size());
    size_t slash = below.find('/', below.empty() || below[0] != '/' ? 0 : 1);
    program = full;
    if (slash != std::string::npos) pathInfo = below.substr(slash);
  } else {
    size_t at = base.size();
    bool found = false;
    while (at <= full.size()) {
      size_t slash = full.find('/', at);
      std::string upTo = full.substr(0, slash == std::string::npos ? std::string::npos : slash);
      struct stat st;
      bool dir = stat(upTo.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      if (!dir && !upTo.empty() && upTo != base) {
        program = upTo;
        if (slash != std::string::npos) pathInfo = full.substr(slash);
        found = true;
        break;
      }
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    if (!found) {
      if (!w.c->execDirPass) {
        HTTRACE(kTrace, "Exec........ directive cannot be used for directory browse\n");
        l->HTReason = 7;
        return Act::Fail;
      }
      HTTRACE(kTrace, "Passing..... \"%s\" as directory matching Exec\n", result);
      return Act::Final;
    }
  }
  if (!pathInfo.empty()) {
    setHeap(l->HTScriptPathInfo, pathInfo.c_str());
    setHeap(l->HTScriptName, program.c_str());
    translatePathInfo(w);
    HTTRACE(kTrace, "Exec........ \"%s\"\nPathinfo.... %s\nTranslated.. %s\n", l->HTScriptName, l->HTScriptPathInfo,
            l->HTScriptPathTrans ? l->HTScriptPathTrans : "-null-");
  } else {
    HTTRACE(kTrace, "No%s PATH_INFO\n", "");
    setHeap(l->HTScriptPathInfo, nullptr);
    setHeap(l->HTScriptPathTrans, nullptr);
    setHeap(l->HTScriptName, program.c_str());
  }
  return Act::Accept;
}

// The request goes to the request rewrite's target (content-based routing).
Act routeByRewrite(Walk& w) {
  LTHD* l = w.l;
  if (l->HTReqParamPath) {
    HTTRACE(kTrace, "Request will be proxied thru CBR, needs to re-map \"%s\"\n", l->HTReqParamPath);
    l->HTReqParamPath = nullptr;
    l->HTReqParams = nullptr;
    return Act::Again;
  }
  l->HTProxyRuleKind = HT_RULE_PROXYCBR;
  l->HTReason = 1;
  l->HTReverseProxy = w.incoming && w.incoming[0] == '/' ? 1 : 0;
  const char* target = HTReqRewrite_firstToken(l);
  if (target) {
    w.raw = HTPool_concat(l, target, w.raw, nullptr);
    w.path = HTPool_concat(l, target, w.path, nullptr);
  }
  HTReqRewrite_setRaw(l);
  storeMapped(w);
  HTTRACE(kTrace, "Proxying (CBR).... \"%s\"%s\n", w.raw, l->HTReverseProxy ? " (reverse proxy)" : "");
  return Act::Final;
}

// The NameTrans action with a configured nametrans plug-in step.
Act doNameTrans(Walk& w, const HTRuleEntry* r, const char* mappedRaw) {
  LTHD* l = w.l;
  STHD* s = w.s;
  if (s && s->rq.step != HT_STEP_PREEXIT && s->rq.step != HT_STEP_POSTAUTH) s->rq.step = HT_STEP_NAMETRANS;
  if (!(ApiStepMask(l) & HT_API_NAMETRANS)) return Act::Next;  // acts as Map
  const char* before = l->HTReqTranslated;
  int rc = ApiStep_run(HT_API_STEP_NAMETRANS, l);
  switch (rc) {
    case 0:
    case 200:
      if (l->HTReqTranslated && l->HTReqTranslated != before) {
        l->HTReason = strstr(l->HTReqTranslated, "://") ? 1 : 0;
        w.path = l->HTReqTranslated;
        return Act::Final;
      }
      if (l->HTReqArg) {
        if (HTMyStaticConfig.unescapeDocumentUrl) HTUnEscape(l->HTReqArg);
        const char* q = strchr(l->HTReqArg, '?');
        const char* mq = mappedRaw ? strchr(mappedRaw, '?') : nullptr;
        w.sent = poolCopy(l->HTReqArg, l);
        if (!q && mq) w.sent = HTPool_concat(l, w.sent, mq, nullptr);
        if (q) {
          if (mq) HTTRACE(kTrace, "NameTrans... returned query string, trashing query string from original request\n");
          l->HTReqQuery = poolCopy(q + 1, l);
        }
        w.raw = canonicalRaw(w.sent, l);
        w.path = decodedPath(w.raw, l);
      }
      return Act::Next;
    case 302: return Act::Again;  // handled by the caller as Redirect
    case 401: l->HTReason = 3; return Act::Fail;
    case 404: l->HTReason = 16; return Act::Fail;
    case 407: l->HTReason = 30; return Act::Fail;
    case 500: l->HTReason = 42; return Act::Fail;
    case 503: l->HTReason = 43; return Act::Fail;
    case -1:
      if (w.t) w.t->pluginAnswered = 1;
      return Act::Accept;
    default:
      (void)r;
      HTTRACE(kTrace, "Fail........ \"%s\"\n", w.path);
      l->HTReason = 7;
      return Act::Fail;
  }
}

Act doRedirect(Walk& w, const HTRuleEntry* r) {
  LTHD* l = w.l;
  if (!r->replacement) {
    HTTRACE(kTrace, "ERROR....... No destination for redirect \"%s\"\n", w.path);
    l->HTReason = 13;
    return Act::Fail;
  }
  l->HTReason = 2;
  const char* q = l->HTReqArg ? strchr(l->HTReqArg, '?') : nullptr;
  l->HTLocation = q && !strchr(w.raw, '?') ? HTPool_concat(l, w.raw, q, nullptr) : poolCopy(w.raw, l);
  return Act::Final;
}

// Whether a proxy rule's result goes where the rule says: the host and port
// of the substituted URL are those of the replacement's fixed authority. A
// wildcard right after the authority ("http://10.0.0.1:8080*") must not let
// the rest of the client's URL move the target ("...:8080@evil/",
// "...:80801/").
bool proxyTargetAllowed(const HTRuleEntry* r, const char* url) {
  HTRuleEntry worked{};
  if (r->target == HT_TARGET_UNKNOWN) {
    // A rule not added through HTAppendRule.
    worked.replacement = r->replacement;
    HTRule_target(&worked);
    r = &worked;
  }
  if (r->target == HT_TARGET_ANY) return true;
  char host[256];
  int port = 0;
  if (!HTUrl_origin(url, host, sizeof host, &port)) return false;
  return strcmp(host, r->targetHost) == 0 && (r->target == HT_TARGET_HOST || port == r->targetPort);
}

Act doProxy(Walk& w, const HTRuleEntry* r) {
  LTHD* l = w.l;
  if (!proxyTargetAllowed(r, w.raw)) {
    HTTRACE(kTrace, "Fail........ \"%s\" leaves the server of rule %s\n", w.raw, r->templateText);
    l->HTReason = 7;
    return Act::Fail;
  }
  l->HTReason = 1;
  l->HTReverseProxy = w.incoming && w.incoming[0] == '/' ? 1 : 0;
  if (r->tmpl && HTTemplate_pattern(r->tmpl)[0] == '/') l->HTHiddenProxy = 1;
  HTTRACE(kTrace, "Proxying.... \"%s\"%s\n", w.raw, l->HTReverseProxy ? " (reverse proxy)" : "");
  storeMapped(w);
  if (l->HTProxyRuleKind != HT_RULE_PROXYDNX) l->HTProxyRuleKind = r->op;
  if (w.c->junctionRewrite && r->junctionPrefix) {
    HTTRACE(kTrace, "Junction.... rule property sets prefix to %s\n", r->junctionPrefix);
    ModRewrite_setPrefix(r->junctionPrefix, l);
  }
  if (r->useSession == 1) {
    HTTRACE(kTrace, "Use persist session socket mapping.....\n");
    if (l->session) l->session->outboundMapping = 1;
  }
  if (r->ignoreClientSideCacheControl == 1) {
    HTTRACE(kTrace, "reset the HTIn and HTOut, ignore client side cache control.....\n");
    l->HTNoCache = 0;
    l->HTNoStore = 0;
    l->HTReqMaxAgeSet = 0;
    l->HTReqMaxStaleSet = 0;
    l->HTReqMinFreshSet = 0;
    l->HTReqOnlyIfCached = 0;
  }
  return Act::Final;
}

void doProtect(Walk& w, const HTRuleEntry* r) {
  HTTranslateState* t = w.t;
  if (!t) return;
  if (t->protDecided) {
    HTTRACE(kTrace, "Protection...skipping rule because we already matched a rule\n");
    return;
  }
  const char* what = r->protectionFile          ? r->protectionFile
                     : r->protection            ? "as defined in config file"
                     : r->op == HT_RULE_DEFPROT ? "-default-"
                                                : "-not-set-";
  HTTRACE(kTrace, "Protection.. setup %s\n", what);
  if (auto protect = HTConfig_hooks().ruleProtection) {
    protect(r->op == HT_RULE_PROTECT, r->protection, r->protectionFile, r->uidGid, &r->site, w.req, w.l);
  }
  t->protDecided = 1;
}

// Step 7.
int finalStep(Walk& w) {
  LTHD* l = w.l;
  if (w.userDirs() && w.path && strncmp(w.path, "/~", 2) == 0) {
    if (strchr(w.path + 2, '/')) {
      char* copy = poolCopy(w.path, l);
      char* mapped = HTUserDir_map(copy, l);
      if (!mapped) {
        l->HTReason = 14;
        return 0;
      }
      w.path = mapped;
    } else {
      // "/~user" without a "/": the same URL with "/" added.
      char* arg = poolCopy(l->HTReqArg ? l->HTReqArg : w.path, l);
      if (char* semi = strchr(arg, ';'); semi && static_cast<size_t>(semi - arg) <= strlen(w.path)) *semi = '\0';
      char* q = strchr(arg, '?');
      std::string location(arg, q ? static_cast<size_t>(q - arg) : strlen(arg));
      location += '/';
      if (q) location += q;
      l->HTLocation = HTPool_strdup(location.c_str(), l);
      l->HTReason = 2;
    }
  }
  if (w.pim) {
    setHeap(l->HTScriptPathTrans, w.path);
  } else if (l->HTReason == 2 && l->HTLocation) {
    l->HTReqTranslated = l->HTLocation;
    l->HTReqTranslatedLen = strlen(l->HTLocation);
  } else {
    const char* t = w.path && strstr(w.path, "://") ? w.raw : w.path;
    if (t && l->session && l->session->conn.kind == HT_LISTENER_FORWARD_SECURE && strncmp(t, "http:", 5) == 0) {
      t = HTPool_concat(l, "https:", t + 5, nullptr);
      l->HTReqArgPath = poolCopy(t, l);
    }
    l->HTReqTranslated = poolCopy(t, l);
    l->HTReqTranslatedLen = t ? strlen(t) : 0;
  }
  HTTRACE(kTrace, "Request..... translation returning YES, HTReason=%d, HTReqTranslated=\"%s\".\n", l->HTReason,
          l->HTReqTranslated ? l->HTReqTranslated : "-NULL-");
  return 1;
}

// One pass of steps 2 to 7; Act::Again asks for another pass.
Act translateOnce(Walk& w, int* result) {
  LTHD* l = w.l;
  HTConfigData* c = w.c;
  if (w.pim) {
    w.path = collapsedPath(l->HTScriptPathInfo, l);
    w.raw = w.sent = w.path;
    if (!w.path) {
      *result = 0;
      return Act::Fail;
    }
  } else {
    l->HTReason = 0;
    w.path = collapsedPath(l->HTReqParamPath && l->HTReqArgPath[0] == '/' ? l->HTReqParamPath : l->HTReqArgPath, l);
    w.sent = poolCopy(l->HTReqArg ? l->HTReqArg : w.path, l);
    w.raw = canonicalRaw(w.sent, l);
  }
  w.incoming = l->HTIncomingUrl;

  if (!w.pim) {
    if (c->proxyRulesPresent && !c->pureProxy && startsNoCase(w.path, "http:") && namesThisServer(w)) {
      HTTRACE(kTrace, "Proxying to myself, stripping off http://host/ from request\n");
      w.path = stripServer(w.path, l);
      if (l->HTReqParamPath)
        l->HTReqParamPath = w.path;
      else
        l->HTReqArgPath = w.path;
      HTTRACE(kTrace, "Full........ URL munged into a local request [%s].\n", w.path);
      w.raw = stripServer(w.raw, l);
      w.sent = stripServer(w.sent, l);
      l->HTReqArg = w.sent;
    }
    if (w.path[0] == '*') {
      w.path = HTPool_concat(l, "/", w.path, nullptr);
      w.raw = HTPool_concat(l, "/", w.raw, nullptr);
      w.sent = HTPool_concat(l, "/", w.sent, nullptr);
    }
  }

  const bool tree = HTMyStaticConfig.optimizeRuleMapping && c->ruleTree;
  int cursor = -1;
  const HTRuleEntry* r = tree ? nullptr : c->rules;
  while (true) {
    if (tree) {
      r = static_cast<const HTRuleEntry*>(HTRuleTree_next(c->ruleTree, &cursor, w.path, nullptr, 0));
      if (!r) break;
    } else if (!r) {
      break;
    }
    const HTRuleEntry* rule = r;
    if (!tree) r = r->next;
    const char* name = HTRuleOp_name(rule->op);
    if (rule->op == HT_RULE_PROTECT && w.t && w.t->protDecided) continue;
    if (rule->op >= HT_RULE_URLTERM || rule->op == HT_RULE_USEPROXY || rule->op == HT_RULE_PROXYCBR) continue;

    const bool query = rule->op == HT_RULE_MAPQUERY;
    const char* subject = query ? w.raw : w.path;
    const HTTemplate* tmpl = query && rule->queryTemplate ? rule->queryTemplate : rule->tmpl;
    if (!tree && !HTTemplate_match(tmpl, nullptr, subject, w.mode, l)) {
      HTTRACE(kTrace, "%s %s did NOT match %s.\n", name, rule->templateText, subject);
      continue;
    }
    if ((rule->op == HT_RULE_PROXY || rule->op == HT_RULE_PROXYDNX) && l->HTReqParamPath && !w.pim) {
      HTTRACE(kTrace, "Request will be proxied, needs to re-map \"%s\"\n", l->HTReqParamPath);
      l->HTReqParamPath = nullptr;
      l->HTReqParams = nullptr;
      return Act::Again;
    }

    // Step d: the mapped text. A proxy rule substitutes the text as it came
    // when that fits its template, so that the origin gets the URL the
    // client sent.
    char* mapped = nullptr;
    const bool proxyRule = rule->op == HT_RULE_PROXY || rule->op == HT_RULE_PROXYDNX;
    const char* rawQuery = nullptr;
    if (rule->op == HT_RULE_MAPQUERY) {
      mapped = HTTemplate_apply(rule->queryTemplate ? rule->queryTemplate : rule->tmpl,
                                rule->queryReplacement ? rule->queryReplacement : rule->replacement, w.raw, w.mode, l);
      if (!mapped) {
        HTTRACE(kTrace, "%s %s did NOT match %s.\n", name, rule->templateText, w.raw);
        continue;
      }
    } else {
      if (proxyRule && strcmp(w.sent, w.raw) != 0) {
        const char* sentQuery = strchr(w.sent, '?');
        mapped = HTTemplate_apply(rule->tmpl, rule->replacement, withoutQuery(w.sent, l), w.mode, l);
        if (mapped) rawQuery = sentQuery;
      }
      if (!mapped) {
        rawQuery = strchr(w.raw, '?');
        mapped = HTTemplate_apply(rule->tmpl, rule->replacement, withoutQuery(w.raw, l), w.mode, l);
      }
      if (!mapped) {
        HTLog_error(HTMsg(HT_MSG_RULE_MAPPING_ERROR), l, rule->templateText);
        HTConfigReader_logSite(&rule->site, l);
        HTTRACE(kTrace, "%s Rule mapped to translated request \"%s\" but not untranslated request \"%s\"\n", name,
                w.path, w.raw);
        l->HTReason = 7;
        *result = 0;
        return Act::Fail;
      }
      if (rawQuery && !strchr(mapped, '?')) mapped = HTPool_concat(l, mapped, rawQuery, nullptr);
    }

    // Step e.
    if ((rule->serverAddress || rule->serverPort) && !serverApplies(w, rule)) continue;

    // Step f.
    HTTRACE(kTrace, "%s matched \"%s\" -> \"%s\"\n", name,
            rule->op == HT_RULE_PROXY || rule->op == HT_RULE_PROXYDNX ? w.raw : w.path, mapped);
    if (const char* q = strchr(mapped, '?')) {
      if (l->HTReqQuery && rule->op == HT_RULE_MAPQUERY) {
        HTTRACE(kTrace, "%s mapped request contained query string, trashing query string from original request\n",
                name);
      }
      if (!w.pim) l->HTReqQuery = poolCopy(q + 1, l);
    }
    if (rule->op == HT_RULE_EXEC && !w.pim) setHeap(l->HTScriptName, collapsedPath(decodedPath(mapped, l), l));
    // A proxied URL goes on as the rule made it; any other result is read
    // as the file system reads it. A rule without a replacement (Protect,
    // Fail, Pass) leaves the URL as it came.
    if (rule->replacement || proxyRule) w.sent = mapped;
    w.raw = proxyRule ? mapped : canonicalRaw(mapped, l);
    w.path = collapsedPath(decodedPath(mapped, l), l);

    // Step g.
    if (w.pim && rule->op != HT_RULE_MAP && rule->op != HT_RULE_MAPQUERY && rule->op != HT_RULE_NAMETRANS &&
        rule->op != HT_RULE_PASS && rule->op != HT_RULE_FAIL && rule->op != HT_RULE_INVALID) {
      continue;
    }

    // Step h.
    l->HTRuleOptions = rule;
    if (rule->application && !w.pim) {
      if (HTAppTable_acquire(rule->application, l)) {
        int rc = HTApplication_runAction(rule->application, l);
        if (rc == 1 && l->HTLocation) {
          w.path = l->HTLocation;
          w.raw = l->HTLocation;
          *result = finalStep(w);
          return Act::Accept;
        }
        // An action that ends the request without saying why is an
        // overloaded application.
        if (l->HTReason == 0 || l->HTReason == 1 || l->HTReason == 2) l->HTReason = 43;
        *result = 0;
        return Act::Fail;
      }
    }

    // Step i.
    Act act = Act::Next;
    switch (rule->op) {
      case HT_RULE_INVALID:
      case HT_RULE_FAIL:
        if (w.userDirs() && (strncmp(w.path, "/~", 2) == 0 || strncmp(w.path, "file:/~", 7) == 0)) {
          HTTRACE(kTrace, "No effect... User directories don't match Fail\n");
          act = Act::Next;
          break;
        }
        HTTRACE(kTrace, "Fail........ \"%s\"\n", w.path);
        l->HTReason = 7;
        act = Act::Fail;
        break;
      case HT_RULE_MAP:
      case HT_RULE_MAPQUERY: storeMapped(w); break;
      case HT_RULE_NAMETRANS:
        act = doNameTrans(w, rule, mapped);
        if (act == Act::Again)
          act = doRedirect(w, rule);  // the plug-in asked for a redirect
        else if (act == Act::Next)
          storeMapped(w);
        break;
      case HT_RULE_PASS:
        HTTRACE(kTrace, "Passing..... \"%s\"\n", w.path);
        if (!w.pim && HTReqRewrite_isSet(l) && l->HTErrorInfo == 0) {
          HTTRACE(kTrace, "Pass rule overriden by CBR.... \"%s\"\n", w.path);
          act = routeByRewrite(w);
        } else {
          act = Act::Final;
        }
        break;
      case HT_RULE_DEFPROT:
      case HT_RULE_PROTECT: doProtect(w, rule); break;
      case HT_RULE_SERVICE:
      case HT_RULE_EXEC:
        // The plug-in data remembers a Service rule: a later translation of
        // the path info points the request at other rules.
        if (rule->op == HT_RULE_SERVICE && w.s && w.s->apiData) w.s->apiData->ruleKind = HT_RULE_SERVICE;
        act = doExec(w, rule, rule->op == HT_RULE_SERVICE);
        break;
      case HT_RULE_REDIRECT: act = doRedirect(w, rule); break;
      case HT_RULE_PROXY:
      case HT_RULE_PROXYDNX: act = doProxy(w, rule); break;
      default: break;
    }
    switch (act) {
      case Act::Next: continue;
      case Act::Final: *result = finalStep(w); return Act::Accept;
      case Act::Fail: *result = 0; return Act::Fail;
      case Act::Accept: *result = 1; return Act::Accept;
      case Act::Again: return Act::Again;
    }
  }

  // Step 5: no rule ended the walk. A PATH_INFO that no rule passes stays
  // untranslated.
  if (w.pim) {
    HTTRACE(kTrace, "DefaultFail. Failing \"%s\" by default: No Pass rule.\n", w.path);
    l->HTReason = 7;
    *result = 0;
    return Act::Fail;
  }
  if (w.req->method == HT_METHOD_CONNECT && c->sslTunneling) {
    // A target without a port goes to 443; the access check parses and
    // vets the target itself.
    const char* colon = strrchr(w.path, ':');
    char* end = nullptr;
    long port = colon ? strtol(colon + 1, &end, 10) : 443;
    if (!colon || (colon[1] && end && *end == '\0' && port >= 0 && port <= 65535)) {
      HTTRACE(kTrace, "Passing..... \"%s\" - generic SSL tunneling.\n", w.path);
      l->HTReason = 1;
      *result = finalStep(w);
      return Act::Accept;
    }
    HTTRACE(kTrace, "Failing..... CONNECT request: \"%s\" doesn't have a valid port after the colon.\n", w.path);
  } else {
    HTTRACE(kTrace, "Generic..... SSL tunneling doesn't apply %s.\n",
            w.req->method != HT_METHOD_CONNECT ? "for non-CONNECT requests" : "'cause it's not configured");
  }
  if (w.userDirs() && (strncmp(w.path, "/~", 2) == 0 || strncmp(w.path, "file:/~", 7) == 0)) {
    HTTRACE(kTrace, "AutoPass.... Passing user-supported directory \"%s\"\n", w.path);
    *result = finalStep(w);
    return Act::Accept;
  }
  if (HTReqRewrite_isSet(l)) {
    Act act = routeByRewrite(w);
    if (act == Act::Again) return act;
    *result = finalStep(w);
    return Act::Accept;
  }
  HTTRACE(kTrace, "DefaultFail. Failing \"%s\" by default: No Pass rule.\n", w.path);
  l->HTReqTranslated = nullptr;
  l->HTReqTranslatedLen = 0;
  l->HTReason = 7;
  *result = 0;
  return Act::Fail;
}

}  // namespace

void HTTranslate_registerContext(void) { TranslateComponent::registerOnce("HTTranslate"); }

HTTranslateState* HTTranslate_state(LTHD* lthd) { return TranslateComponent::requestOf(lthd); }

int HTTranslateReq(HTRqstObj* request, int pathInfoMode, LTHD* lthd) {
  if (!lthd) return 0;
  HTConfigData* c = HTConfig_current(lthd);
  if (!request || !lthd->HTReqArgPath || !c) {
    lthd->HTReason = 7;
    return 0;
  }
  Walk w{};
  w.l = lthd;
  w.req = request;
  w.c = c;
  w.s = HTSthd(lthd);
  w.t = HTTranslate_state(lthd);
  w.pim = pathInfoMode != 0;
  w.mode = c->libConfig && c->libConfig->runtime.ruleCaseSense ? HT_MATCH_CASE : HT_MATCH_NOCASE;
  w.port = serverPortOf(lthd);
  // Each new pass clears the parameter path or the rewrite's deferral, so a
  // request is translated at most a few times.
  for (int pass = 0; pass < 4; ++pass) {
    int result = 0;
    Act act = translateOnce(w, &result);
    if (act != Act::Again) return result;
  }
  lthd->HTReason = 7;
  return 0;
}
