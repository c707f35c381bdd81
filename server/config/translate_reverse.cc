// ReversePass, InvalidateRewrite and cache-name (SignificantUrlTerminator)
// rules: adding, clearing and applying them.
#include <arpa/inet.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

#include "corvlib/libconfig.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/socket.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "corvlib/url.h"
#include "server/config/config.h"
#include "server/config/rule_db.h"
#include "server/config/translate.h"
#include "server/utils/session.h"
#include "server/utils/sthd.h"

namespace {

// Keeps three singly linked rule lists in the configuration, each as a head and a tail pointer,
// and shares one append and one free routine among them. The public append functions check their
// directive and hand it to appendTo, which adds at the tail, so rules are tried in the order they
// were added and the first that fits wins. At request time the lists of the current configuration
// are only read, and results go to the request pool and the thread record. The walks take no lock,
// so a list must not be cleared or changed while a request walks it.
constexpr HTTraceComponent kTrace = HT_TRACE_AUTHENTICATE;

struct Kind {
  const char* source;  // out-of-memory report
  const char* vhost;   // out-of-memory report of the address copy
};
// One label pair per list, so that an out-of-memory report names the routine whose rule was being
// added.
constexpr Kind kRev{"HTAppendRevRule", "HTAppendRevRule: vhost"};
constexpr Kind kInv{"HTAppendInvRule", "HTAppendInvRule: vhost"};
constexpr Kind kCache{"CacheAppendRule", "CacheAppendRule: vhost"};

// Each entry owns its compiled templates and both text copies, so they go before the entry itself.
// The pointers are taken by reference because the configuration's own fields must be reset.
void freeList(HTRuleEntry*& head, HTRuleEntry*& tail) {
  for (HTRuleEntry* r = head; r;) {
    // Read before the entry is freed, since r->next is gone afterwards.
    HTRuleEntry* next = r->next;
    HTTemplate_free(r->tmpl);
    HTTemplate_free(r->replacement);
    HTTemplate_free(r->address);
    free(r->templateText);
    free(r->serverAddress);
    free(r);
    r = next;
  }
  // Both ends must be reset: appendTo tests the tail to see whether the list is empty, and a stale
  // tail would make it link the next rule to freed memory.
  head = nullptr;
  tail = nullptr;
}

// The host name a dotted address resolves back to, or "".
std::string reverseName(const char* address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Only a complete IPv4 address goes on to the resolver; a host name or a pattern gives "", and
  // so no second rule.
  if (!address || inet_pton(AF_INET, address, &a.sin_addr) != 1) return std::string();
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes an address without a name fail. Otherwise the numeric text would come back
  // and the caller would append the same rule twice. The lookup can wait for the resolver, which
  // holds up the adding of the rule.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0) {
    return std::string();
  }
  return host;
}

// Steps 3 to 6 of adding a rule to one of the three lists.
HTRuleEntry* appendTo(HTRuleEntry*& head, HTRuleEntry*& tail, const Kind& kind, int op, const char* tmpl,
                      const char* replacement, const char* serverAddress, const char* portText, bool takesPort,
                      bool copyForName) {
  std::string address = serverAddress ? serverAddress : "";
  std::string port;
  // A separate port text wins and leaves the address untouched; otherwise the address is split at
  // its first colon. "host:8080" gives address "host" and port "8080", while ":8080" gives an
  // empty address and so a rule limited by port alone.
  if (takesPort) {
    if (portText && *portText) {
      port = portText;
    } else if (size_t colon = address.find(':'); colon != std::string::npos) {
      port = address.substr(colon + 1);
      address.erase(colon);
    }
    if (!port.empty()) {
      HTTRACE(kTrace,
              op == HT_RULE_INVREWRITE ? "HTAppendInvRule: specified port %s for address %s\n"
                                       : "specified port %s for address %s\n",
              port.c_str(), address.c_str());
    }
  }
  auto* r = static_cast<HTRuleEntry*>(HTMemory_calloc(1, sizeof(HTRuleEntry), kind.source, kind.source, __LINE__));
  r->op = op;
  r->tmpl = HTTemplate_compile(tmpl);
  r->templateText = HTRule_strdup(tmpl, kind.source);
  r->replacement = replacement ? HTTemplate_compile(replacement) : nullptr;
  // Without an address both fields stay null from the zeroed allocation, and the request-time
  // walks read a null serverAddress as "applies to every address".
  if (!address.empty()) {
    r->serverAddress = HTRule_strdup(address.c_str(), kind.vhost);
    r->address = HTTemplate_compile(r->serverAddress);
  }
  // Zero stands for "no port condition", and text that is no number or lies outside 1 to 65535
  // ends up there too: "8080" gives 8080, "70000" and "abc" give 0.
  long p = port.empty() ? 0 : strtol(port.c_str(), nullptr, 10);
  r->serverPort = p > 0 && p <= 65535 ? static_cast<uint16_t>(p) : 0;
  if (tail)
    tail->next = r;
  else
    head = r;
  tail = r;

  const char* name = HTRuleOp_name(op);
  // The replacement can be printed unchecked here because HTAppendRevRule refuses a rule without
  // one; the branches below test it for null.
  if (op == HT_RULE_REVERSEPASS) {
    if (r->serverAddress) {
      HTTRACE(kTrace, "%s \"%s\" --> \"%s\" for address %s\n", "ReversePass.....", tmpl, replacement, r->serverAddress);
    } else {
      HTTRACE(kTrace, "%s \"%s\" --> \"%s\"\n", "ReversePass.....", tmpl, replacement);
    }
  } else if (op == HT_RULE_INVREWRITE) {
    HTTRACE(kTrace, "HTAppendInvRule \"%s\" --> \"%s\" for address %s port %s\n", tmpl,
            replacement ? replacement : "NULL", r->serverAddress ? r->serverAddress : "NULL",
            port.empty() ? "NULL" : port.c_str());
  } else if (replacement) {
    HTTRACE(kTrace, "%s \"%s\" --> \"%s\"\n", name, tmpl, replacement);
  } else {
    HTTRACE(kTrace, "%s \"%s\"\n", name, tmpl);
  }
  // A rule given by numeric address is added again under its host name, so it also matches when
  // the server is known by name. The copy follows directly behind the original, carries the same
  // port and owns its own memory. Passing false for copyForName ends the recursion after this one
  // level.
  if (copyForName && r->serverAddress) {
    std::string host = reverseName(r->serverAddress);
    if (!host.empty()) {
      appendTo(head, tail, kind, op, tmpl, replacement, host.c_str(), port.empty() ? nullptr : port.c_str(), takesPort,
               false);
    }
  }
  // The caller gets the rule as written, not the copy added for the host name.
  return r;
}

// Shared by the reverse and invalidate walks; without a thread or a runtime configuration,
// matching ignores case.
int caseMode(LTHD* lthd) {
  return lthd && lthd->runtimeConfig && lthd->runtimeConfig->ruleCaseSense ? HT_MATCH_CASE : HT_MATCH_NOCASE;
}

// The "host[:port]" text of the request record naming the server of the
// response, and its port (0 without one).
std::string responseServer(LTHD* lthd, int* port) {
  STHD* s = HTSthd(lthd);
  const HTRqstObj* req = s ? s->rq.request : nullptr;
  std::string text = req && req->host ? req->host : "";
  *port = 0;
  // Only text that starts with a colon counts as a port: host "host" with hostPort ":8443" gives
  // "host:8443" and port 8443.
  if (req && req->hostPort && req->hostPort[0] == ':') {
    text += req->hostPort;
    *port = atoi(req->hostPort + 1);
  }
  return text;
}

// The scheme and host ("https://host") of a URL text, or "".
std::string schemeAndHost(const char* url) {
  if (!url) return std::string();
  const char* sep = strstr(url, "://");
  if (!sep) return std::string();
  const char* end = strpbrk(sep + 3, "/?#");
  return end ? std::string(url, end) : std::string(url);
}

}  // namespace

HTRuleEntry* HTAppendRevRule(int op, const char* tmpl, const char* replacement, const char* serverAddress,
                             const char* portText, HTConfigData* c, LTHD*) {
  if (!c || !tmpl) return nullptr;
  if (op != HT_RULE_REVERSEPASS) {
    HTTRACE(kTrace, "Invalid directive: Expected ReversePass\n");
    return nullptr;
  }
  if (!replacement) {
    HTTRACE(kTrace, "%s %s is not a reasonable-looking rule.\n", HTRuleOp_name(op), tmpl);
    HTTRACE(kTrace, "Rule \"ReversePass %s \" incorrectly specified\n", tmpl);
    return nullptr;
  }
  HTTRACE(kTrace, "%s %s %s is a reasonable-looking rule.\n", HTRuleOp_name(op), tmpl, replacement);
  return appendTo(c->reverseRules, c->reverseRulesTail, kRev, op, tmpl, replacement, serverAddress, portText, true,
                  true);
}

HTRuleEntry* HTAppendInvRule(int op, const char* tmpl, const char* replacement, const char* serverAddress,
                             const char* portText, HTConfigData* c, LTHD*) {
  if (!c || !tmpl) return nullptr;
  if (op != HT_RULE_INVREWRITE) {
    HTTRACE(kTrace, "HTAppendInvRule: Expected InvalidateRewrite\n");
    return nullptr;
  }
  if (!replacement) {
    HTTRACE(kTrace, "HTAppendInvRule: %s is not a reasonable-looking rule.\n", tmpl);
    return nullptr;
  }
  return appendTo(c->invalidateRules, c->invalidateRulesTail, kInv, op, tmpl, replacement, serverAddress, portText,
                  true, true);
}

// Unlike the other two kinds, the replacement may be null and no port is split off, so an address
// keeps its colon and serverPort stays 0. An empty terminator is refused because strstr finds it
// at the start of any text, which would cut every cache name to nothing.
HTRuleEntry* CacheAppendRule(int op, const char* terminator, const char* replacement, const char* serverAddress,
                             HTConfigData* c, LTHD*) {
  if (!c || !terminator || !*terminator) return nullptr;
  return appendTo(c->cacheRules, c->cacheRulesTail, kCache, op, terminator, replacement, serverAddress, nullptr, false,
                  true);
}

void HTReverseDB_clear(HTConfigData* c) {
  if (!c) return;
  HTTRACE(kTrace, "Clearing.... rules\n");
  freeList(c->reverseRules, c->reverseRulesTail);
}

void HTInvalidateDB_clear(HTConfigData* c) {
  if (!c) return;
  HTTRACE(kTrace, "HTInvalidateDB_clear: Clearing.... rules\n");
  freeList(c->invalidateRules, c->invalidateRulesTail);
}

void CacheRuleDB_clear(HTConfigData* c) {
  if (!c) return;
  HTTRACE(kTrace, "Clearing.... rules\n");
  freeList(c->cacheRules, c->cacheRulesTail);
}

int HTRevTranslateRes(char** url, LTHD* lthd) {
  HTConfigData* c = HTConfig_current(lthd);
  if (!url || !*url || !lthd) return 0;
  if ((*url)[0] == '/') {
    // A relative Location takes the scheme and host of the translated
    // request, so an https back end stays https.
    std::string base = schemeAndHost(lthd->HTReqTranslated);
    if (base.empty()) base = schemeAndHost(lthd->HTReqArgPath);
    if (base.empty()) base = "http://";
    *url = HTPool_concat(lthd, base.c_str(), *url, nullptr);
  }
  // Checked only after the step above, so a relative Location has become absolute in *url even
  // when the result is 0.
  if (!c) return 0;
  int serverPort = 0;
  std::string server = responseServer(lthd, &serverPort);
  std::string host = server.substr(0, server.find(':'));
  for (const HTRuleEntry* r = c->reverseRules; r; r = r->next) {
    // A null result means the template does not match. A rewrite whose rule then fails on address
    // or port is dropped and the next rule is tried; *url changes only once all conditions hold.
    char* rewritten = HTTemplate_apply(r->tmpl, r->replacement, *url, caseMode(lthd), lthd);
    if (!rewritten) continue;
    if (r->serverAddress) {
      bool ok = r->address && HTTemplate_matchAddress(r->address, host.c_str()) == HT_ADDR_MATCH;
      HTTRACE(kTrace, "%s rule %s --> %s %s IP address matching.\n", HTRuleOp_name(r->op), r->templateText,
              host.c_str(), ok ? "passed" : "failed");
      if (!ok) continue;
      if (r->serverPort) {
        // The port is 0 when the request record names none, so a rule with a port does not match
        // then.
        bool portOk = r->serverPort == serverPort;
        HTTRACE(kTrace, "RevPorts %d and %d for host %s %s\n", r->serverPort, serverPort, host.c_str(),
                portOk ? "match" : "don't match");
        if (!portOk) continue;
      }
    } else if (r->serverPort) {
      bool portOk = r->serverPort == serverPort;
      HTTRACE(kTrace, "Ports %d(rule) and %d(host) %s\n", r->serverPort, serverPort, portOk ? "match" : "don't match");
      if (!portOk) continue;
    }
    HTTRACE(kTrace, "%s matched \"%s\" -> \"%s\"\n", HTRuleOp_name(r->op), *url, rewritten);
    *url = rewritten;
    return 1;
  }
  return 0;
}

// The address and port conditions are tested against the local end of the client connection, not
// against the back-end server as for ReversePass.
char* HTInvTranslateRes(const char* url, LTHD* lthd) {
  HTConfigData* c = HTConfig_current(lthd);
  if (!url || !c) return nullptr;
  int requestPort = 0;
  if (lthd->session && lthd->session->conn.port > 0) requestPort = lthd->session->conn.port;
  const char* host = HTAddr_localText(lthd);
  for (const HTRuleEntry* r = c->invalidateRules; r; r = r->next) {
    char* rewritten = HTTemplate_apply(r->tmpl, r->replacement, url, caseMode(lthd), lthd);
    if (!rewritten) continue;
    if (r->serverAddress) {
      bool ok = r->address && HTTemplate_matchAddress(r->address, host) == HT_ADDR_MATCH;
      HTTRACE(kTrace, "HTInvTranslateRes: rule %s --> %s %s IP address matching.\n", r->templateText, host,
              ok ? "passed" : "failed");
      if (!ok) continue;
    }
    if (r->serverPort) {
      // With an unknown connection port the rule's port condition is skipped and the rule still
      // applies, the opposite of HTRevTranslateRes.
      if (requestPort == 0) {
        if (r->serverAddress) {
          HTTRACE(kTrace, "Not checking ports for host %s port %s\n", r->serverAddress, "0");
        } else {
          HTTRACE(kTrace, "Not checking ports for port %d\n", r->serverPort);
        }
      } else {
        bool ok = r->serverPort == requestPort;
        if (r->serverAddress) {
          HTTRACE(kTrace, "InvPorts %d and %d for host %s %s\n", r->serverPort, requestPort, r->serverAddress,
                  ok ? "match" : "don't match");
        } else {
          HTTRACE(kTrace, "Ports %d(rule) and %d(host) %s\n", r->serverPort, requestPort, ok ? "match" : "don't match");
        }
        if (!ok) continue;
      }
    }
    HTTRACE(kTrace, "HTInvTranslateRes: matched \"%s\" -> \"%s\"\n", url, rewritten);
    return rewritten;
  }
  return nullptr;
}

int CacheTranslateReq(HTRqstObj*, LTHD* lthd) {
  if (!lthd) return 0;
  HTConfigData* c = HTConfig_current(lthd);
  const char* source;
  if (c && c->cacheByIncomingUrl) {
    source = lthd->HTIncomingUrl;
    HTTRACE(kTrace, "Cache....... Using incoming url \"%s\" to generate cache name.\n", source ? source : "");
  } else {
    source = lthd->HTReqTranslated;
    HTTRACE(kTrace, "Cache....... Using translated url \"%s\" to generate cache name.\n", source ? source : "");
  }
  int cut = 0;
  // A missing source URL becomes an empty cache name, not a null one.
  lthd->HTCacheName = HTCacheName_cut(source, &cut, lthd);
  return cut;
}

char* HTCacheName_cut(const char* url, int* cut, LTHD* lthd) {
  if (cut) *cut = 0;
  char* name = HTPool_strdup(url ? url : "", lthd);
  HTConfigData* c = lthd ? HTConfig_current(lthd) : nullptr;
  for (const HTRuleEntry* r = c ? c->cacheRules : nullptr; r; r = r->next) {
    // The terminator is compared as plain, case-sensitive text, not as a template. Rule order
    // decides, not position in the URL: with ";" before "?" in the list, "/a?b;c" becomes "/a?b".
    if (char* at = strstr(name, r->templateText)) {
      // The name is cut in place, so the full text is copied first for the trace.
      std::string before = name;
      *at = '\0';
      HTTRACE(kTrace, "%s matched \"%s\" -> \"%s\"\n", HTRuleOp_name(r->op), before.c_str(), name);
      if (cut) *cut = 1;
      break;
    }
  }
  return name;
}

char* HTCacheName_ofUrl(const char* url, LTHD* lthd) {
  // HTUrl_origin serves only as a test here, hence the null outputs; a refused text takes nothing
  // from the pool.
  if (!url || !HTUrl_origin(url, nullptr, 0, nullptr)) return nullptr;
  return HTCacheName_cut(url, nullptr, lthd);
}
