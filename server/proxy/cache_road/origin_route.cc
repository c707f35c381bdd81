// The engine's hooks of the origin fetch.
#include "server/proxy/cache_road/origin_route.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "corvlib/fetch.h"
#include "corvlib/htstring.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/socket.h"
#include "corvlib/ssl.h"
#include "corvlib/trace.h"
#include "server/config/application.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/proxy/connections/timers.h"
#include "server/proxy/request/api_data.h"
#include "server/utils/proxy_chain.h"
#include "server/utils/session.h"

namespace {

// Supplies the origin fetch with its route, its time-outs and its TLS and timer callbacks, all
// handed over in one hook table. For each destination a proxy is tried first, the plug-in's before
// the configured chain, and SOCKS rules are consulted only when neither gives a usable address;
// https destinations go straight to the SOCKS step. The outcome travels in the caller's HTRoute,
// where direct is the preset that stays unless a step overwrites it.
constexpr HTTraceComponent kTrace = HT_TRACE_PROXY;

// Whatever is neither ftp nor gopher counts as HTTP for the proxy chain.
int protocolOf(const char* scheme) {
  if (strcmp(scheme, "ftp") == 0) return HT_PROXY_FTP;
  if (strcmp(scheme, "gopher") == 0) return HT_PROXY_GOPHER;
  return HT_PROXY_HTTP;
}

// An unknown operator yields false, so a rule that carries one does not match and the search moves
// on.
bool portTest(const std::string& op, int port, int value) {
  if (op == "eq") return port == value;
  if (op == "neq") return port != value;
  if (op == "lt") return port < value;
  if (op == "gt") return port > value;
  if (op == "le") return port <= value;
  if (op == "ge") return port >= value;
  return false;
}

// Port 1080 holds unless the text ends in one of its own: "gw:1081" gives host gw and port 1081,
// "gw" gives 1080.
void socksServer(const std::string& text, HTRoute* route) {
  route->kind = HT_ROUTE_SOCKS;
  std::string host = text;
  route->port = 1080;
  size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    route->port = atoi(host.c_str() + colon + 1);
    host.resize(colon);
  }
  snprintf(route->host, sizeof route->host, "%s", host.c_str());
}

void settingsHook(LTHD* lthd, HTFetchSettings* s) {
  const HTConfigData* cfg = HTConfig_current(lthd);
  const HTRuntimeConfig* rc = lthd ? lthd->runtimeConfig : nullptr;
  if (cfg) {
    // A request of an Application block waits for its back end as long as
    // the block says.
    s->readTimeout = HTApplication_requestReadTimeout(lthd);
    int output = cfg->outputTimeout > 0 ? cfg->outputTimeout : 0;
    int read = s->readTimeout > 0 ? s->readTimeout : 0;
    // The smaller of the two limits that are set, where zero or less means unset: 60 and 30 give
    // 30, 0 and 30 give 30, and with both unset the result is 0.
    s->connectTimeout = output && read ? (output < read ? output : read) : (output ? output : read);
    s->persistent = cfg->outboundPersistence;
  }
  if (rc) {
    s->idleTimeout = rc->serverConnTimeout;
    // With pooling off the limit is 0, whatever maxSocketPerServer says.
    s->maxIdlePerServer = rc->serverConnPool ? rc->maxSocketPerServer : 0;
    s->sourceAddress = rc->outgoingSourceAddress;
  }
}

void socketTimer(int* add, int* remove, LTHD* lthd) { HTTimer_setProxySocketFn(add, remove, lthd); }

// Returns the address of the session's field rather than its value, so the fetch can replace the
// bound connection as well as read it.
HTSocket** boundSlot(LTHD* lthd) { return lthd && lthd->session ? &lthd->session->serverSocket : nullptr; }

std::once_flag g_once;

// TLS to an https: origin: the origin's certificate must verify against the
// trust store for the host of the URL.
int tlsConnect(HTSocket* socket, const char* host, LTHD* lthd) {
  int r = HTSSL_connect(socket, host, lthd);
  if (r != HTSSL_OK) {
    HTTRACE(kTrace, "Origin...... TLS to %s failed (%d): %s.\n", host, r, HTSSL_errorText(r, lthd));
  }
  return r;
}

}  // namespace

bool HTRoute_proxyAddress(const char* proxy, HTRoute* route) {
  std::string text = proxy;
  size_t sep = text.find("://");
  std::string rest = sep == std::string::npos ? text : text.substr(sep + 3);
  // The path goes first, so that an '@' or ':' inside it is not taken for user information or a
  // port.
  size_t end = rest.find_first_of("/?#");
  if (end != std::string::npos) rest.resize(end);
  size_t at = rest.rfind('@');
  if (at != std::string::npos) rest.erase(0, at + 1);
  int port = 80;
  size_t colon = rest.rfind(':');
  if (colon != std::string::npos) {
    port = atoi(rest.c_str() + colon + 1);
    rest.resize(colon);
  }
  // The length test uses >= because the terminating zero needs a place in route->host too.
  if (rest.empty() || port <= 0 || port > 65535 || rest.size() >= sizeof route->host) return false;
  route->kind = HT_ROUTE_PROXY;
  snprintf(route->host, sizeof route->host, "%s", rest.c_str());
  route->port = port;
  return true;
}

int HTSocksRules_route(const HTList* rules, const char* defaultServer, unsigned long address, int port,
                       HTRoute* route) {
  HTList* cur = const_cast<HTList*>(rules);
  while (void* o = HTList_nextObject(&cur)) {
    std::vector<std::string> words;
    const char* p = static_cast<const char*>(o);
    while (*p) {
      while (*p == ' ' || *p == '\t') ++p;
      // A '#' starts a comment only at the beginning of a word; inside one it is kept.
      if (!*p || *p == '#') break;
      const char* start = p;
      while (*p && *p != ' ' && *p != '\t') ++p;
      words.emplace_back(start, static_cast<size_t>(p - start));
    }
    if (words.empty()) continue;
    std::string action = words[0];
    size_t i = 1;
    std::string server;
    if (i < words.size() && words[i].compare(0, 2, "@=") == 0) server = words[i++].substr(2);
    if (i < words.size() && words[i].compare(0, 2, "*=") == 0) ++i;  // user names are not told apart
    if (i + 1 >= words.size()) continue;
    in_addr dst{}, mask{};
    if (inet_pton(AF_INET, words[i].c_str(), &dst) != 1 || inet_pton(AF_INET, words[i + 1].c_str(), &mask) != 1) {
      continue;
    }
    i += 2;
    // Both sides are masked, so host bits written in the rule's address do not matter.
    if ((address & mask.s_addr) != (dst.s_addr & mask.s_addr)) continue;
    if (i + 1 < words.size() && !portTest(words[i], port, atoi(words[i + 1].c_str()))) continue;
    if (action == "direct") {
      route->kind = HT_ROUTE_DIRECT;
    } else if (action == "deny") {
      route->kind = HT_ROUTE_DENY;
    } else if (action == "sockd") {
      std::string first = server.substr(0, server.find(','));
      if (first.empty() && defaultServer) first = defaultServer;
      // The search ends here without touching route, which relies on the caller having preset it
      // to direct.
      if (first.empty()) return HT_ROUTE_DIRECT;
      socksServer(first, route);
    } else {
      // An unknown action is passed over even though its address matched, and later rules still
      // get their turn.
      continue;
    }
    return route->kind;
  }
  if (defaultServer && *defaultServer) {
    socksServer(defaultServer, route);
    return HT_ROUTE_SOCKS;
  }
  route->kind = HT_ROUTE_DIRECT;
  return HT_ROUTE_DIRECT;
}

int HTOriginRoute_choose(LTHD* lthd, const HTFetchTarget* target, HTRoute* route) {
  // Preset because several paths leave route alone: no configuration, a failed host lookup, or a
  // sockd rule without a server.
  route->kind = HT_ROUTE_DIRECT;
  const HTRuntimeConfig* rc = lthd ? lthd->runtimeConfig : nullptr;
  if (!rc || !target || !target->host) return 1;
  if (strcmp(target->scheme, "https") != 0) {
    // A proxy a plug-in chose for this request (USE_PROXY) comes first.
    if (const char* chosen = ApiData_useProxy(lthd); chosen && HTRoute_proxyAddress(chosen, route)) {
      HTTRACE(kTrace, "Origin...... %s:%d through the plug-in's proxy %s:%d.\n", target->host, target->port,
              route->host, route->port);
      return 1;
    }
    // The selection takes a pointer to the flag, so it gets a local copy and the const target
    // stays unchanged.
    int flag = target->cacheable;
    if (const char* proxy =
            ProxyChain_select(rc->proxyChain, &flag, protocolOf(target->scheme), target->host, target->port)) {
      if (HTRoute_proxyAddress(proxy, route)) {
        HTTRACE(kTrace, "Origin...... %s:%d through proxy %s:%d.\n", target->host, target->port, route->host,
                route->port);
        return 1;
      }
    }
  }
  // Rules apply even with socksEnabled off; the switch only decides whether socksServer serves as
  // the default. The host name is looked up here only when one of the two is present.
  if (rc->socksEnabled || !HTList_isEmpty(rc->socksRules)) {
    in_addr address{};
    if (HTHost_lookup(target->host, &address) == 0) {
      HTSocksRules_route(rc->socksRules, rc->socksEnabled ? rc->socksServer : nullptr, address.s_addr, target->port,
                         route);
      if (route->kind == HT_ROUTE_SOCKS) {
        HTTRACE(kTrace, "Origin...... %s:%d through SOCKS server %s:%d.\n", target->host, target->port, route->host,
                route->port);
      } else if (route->kind == HT_ROUTE_DENY) {
        HTTRACE(kTrace, "Origin...... %s:%d denied by the SOCKS rules.\n", target->host, target->port);
      }
    }
  }
  // A denied destination returns 1 as well; the refusal is carried by route->kind.
  return 1;
}

void HTOriginRoute_register(void) {
  // The engine calls this for every request; concurrent first callers wait until the hooks are in
  // place.
  std::call_once(g_once, [] {
    HTFetchHooks hooks{};
    hooks.route = HTOriginRoute_choose;
    hooks.settings = settingsHook;
    hooks.socketTimer = socketTimer;
    hooks.serverReadStart = HTTimer_setServerRead;
    hooks.serverReadStop = HTTimer_clear;
    hooks.boundSlot = boundSlot;
    // Without the TLS library https: URLs are refused (501).
    if (HTSSL_loaded()) hooks.tlsConnect = tlsConnect;
    HTFetch_setHooks(&hooks);
  });
}
