// The proxy-chaining block: filling it from the Proxy directives and
// choosing the upstream proxy of a fetch.
#include "server/utils/proxy_chain.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string_view>

#include "corvlib/memory.h"
#include "corvlib/trace.h"

namespace {

constexpr HTTraceComponent kTraceChain = HT_TRACE_CHAIN;
constexpr const char* kSource = "QTRWVPRX server/utils/servprox";

// The view may be a slice of a longer text with no NUL of its own, so its length drives the copy
// and the terminator is added here. The result belongs to the caller, which releases it with free.
char* heapCopy(std::string_view text, const char* what) {
  auto* p = static_cast<char*>(HTMemory_malloc(text.size() + 1, kSource, what, __LINE__));
  memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

// The cast keeps bytes of 0x80 and above from comparing as negative where char is signed; without
// it they would fall under the blank test and split an entry.
bool isSeparator(char c) { return c == ',' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }

// The default proxy and the chain of a protocol in the block.
struct ProtocolSlots {
  // Member pointers rather than addresses, so one mapping serves both the setters, which write to
  // a block, and ProxyChain_select, which reads a const one.
  char* HTProxyChain::*defaultProxy;
  HTList* HTProxyChain::*chain;
};

// False for a number that is not a protocol.
bool slotsOf(int protocol, ProtocolSlots* s) {
  switch (protocol) {
    case HT_PROXY_HTTP: *s = {&HTProxyChain::httpDefault, &HTProxyChain::httpChain}; return true;
    case HT_PROXY_FTP: *s = {&HTProxyChain::ftpDefault, &HTProxyChain::ftpChain}; return true;
    case HT_PROXY_GOPHER: *s = {&HTProxyChain::gopherDefault, &HTProxyChain::gopherChain}; return true;
    default: return false;
  }
}

// One entry of a domain list; false when it is not a usable entry.
bool parseDomain(std::string_view entry, std::string_view* name, int* port) {
  *name = entry;
  *port = 0;
  // Colons inside a fully bracketed entry belong to the name: "[::1]" is kept whole with port 0,
  // while "[::1]:8080" ends in a digit and splits at its last colon into "[::1]" and 8080.
  bool bracketed = entry.size() >= 2 && entry.front() == '[' && entry.back() == ']';
  size_t colon = entry.rfind(':');
  if (colon != std::string_view::npos && !bracketed) {
    std::string_view digits = entry.substr(colon + 1);
    *name = entry.substr(0, colon);
    // At most five digits keeps the sum at 99999 or less, so it cannot overflow before the range
    // test below; "70000" passes here and fails there.
    if (digits.empty() || digits.size() > 5) return false;
    int v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 65535) return false;
    *port = v;
  }
  // Refuses an entry such as ":80". A written port of 0 is accepted and means the same as no port.
  return !name->empty();
}

// A host made only of digits and dots is an address.
bool isAddress(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

// The host is the rule's name or ends with "." and the name, in any case.
bool nameMatches(std::string_view host, std::string_view name) {
  // The stored name keeps its dots as configured; one at each end is dropped for the comparison. A
  // rule of "." becomes empty and matches nothing.
  if (!name.empty() && name.front() == '.') name.remove_prefix(1);
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || host.size() < name.size()) return false;
  size_t at = host.size() - name.size();
  if (strncasecmp(host.data() + at, name.data(), name.size()) != 0) return false;
  return at == 0 || host[at - 1] == '.';
}

bool portMatches(const HTProxyDomain* d, int port) { return d->port == 0 || d->port == port; }

// Frees the texts and domain lists the entries own before the list that holds the entries.
void freeChain(HTList* chain) {
  HTList* cur = chain;
  while (auto* e = static_cast<HTProxyChainEntry*>(HTList_nextObject(&cur))) {
    free(e->proxy);
    ProxyChainDomain_free(e->domains);
    free(e);
  }
  HTList_delete(chain);
}

}  // namespace

void ProxyChainDefault_set(LTHD*, HTProxyChain* block, int protocol, const char* proxy) {
  ProtocolSlots slots;
  if (!block || !slotsOf(protocol, &slots)) return;
  switch (protocol) {
    case HT_PROXY_HTTP: HTTRACE(kTraceChain, "Set default HTTP proxy chain: %s.\n", proxy ? proxy : ""); break;
    case HT_PROXY_FTP: HTTRACE(kTraceChain, "Set default FTP proxy chain: %s.\n", proxy ? proxy : ""); break;
    // Only gopher can arrive here, since slotsOf has already turned unknown protocols away.
    default: HTTRACE(kTraceChain, "Set default GOPHER proxy chain: %s.\n", proxy ? proxy : "");
  }
  char*& slot = block->*slots.defaultProxy;
  // The old text is released before the new one is copied, so the argument must not point at the
  // block's current default.
  free(slot);
  slot = proxy && *proxy ? heapCopy(proxy, "ProxyChainEntry") : nullptr;
}

void ProxyChainEntry(LTHD* lthd, HTProxyChain* block, int protocol, const char* proxy, const char* domains) {
  ProtocolSlots slots;
  if (!block || !proxy || !*proxy || !domains || !*domains || !slotsOf(protocol, &slots)) return;
  HTTRACE(kTraceChain, "Setting proxy chain for proxy: %s.\n", proxy);
  // The domains are parsed before anything is allocated for the entry, so leaving early has
  // nothing to undo.
  HTList* list = ProxyChainDomain(lthd, domains);
  if (!list) return;  // no domain: the entry could never be chosen
  auto* e =
      static_cast<HTProxyChainEntry*>(HTMemory_malloc(sizeof(HTProxyChainEntry), kSource, "ProxyChainEntry", __LINE__));
  e->proxy = heapCopy(proxy, "ProxyChainEntry");
  e->domains = list;
  HTList*& chain = block->*slots.chain;
  if (!chain) chain = HTList_new();
  // Append order is search order: ProxyChain_select stops at the first entry that matches, so
  // directives for narrower domains have to come before broader ones.
  HTList_append(chain, e);
}

// Replaces the list instead of adding to it; a null text, or one without a usable domain, leaves
// the block with no no-proxy rules.
void ProxyChainNoProxy_set(LTHD* lthd, HTProxyChain* block, const char* domains) {
  if (!block) return;
  HTTRACE(kTraceChain, "Setting no_proxy list to... %s\n", domains ? domains : "");
  ProxyChainDomain_free(block->noProxy);
  block->noProxy = ProxyChainDomain(lthd, domains);
}

// Walks the text once, cutting it at separators. "example.com:8080, .test.org" gives two rules:
// "example.com" for port 8080 and ".test.org" for any port. Repeated domains are kept as separate
// rules, and the caller owns the list.
HTList* ProxyChainDomain(LTHD*, const char* text) {
  if (!text) return nullptr;
  HTList* list = nullptr;
  std::string_view s(text);
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSeparator(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSeparator(s[i])) ++i;
    // Nothing but separators was left, as after a trailing comma.
    if (i == start) break;
    std::string_view entry = s.substr(start, i - start), name;
    int port;
    if (!parseDomain(entry, &name, &port)) {
      HTTRACE(kTraceChain, "Ignoring bad proxy domain: %.*s.\n", static_cast<int>(entry.size()), entry.data());
      // A bad entry costs only itself; the rules around it still take effect.
      continue;
    }
    auto* d =
        static_cast<HTProxyDomain*>(HTMemory_malloc(sizeof(HTProxyDomain), kSource, "ProxyChainDomain", __LINE__));
    d->name = heapCopy(name, "domain name");
    d->port = port;
    // The list is made at the first usable entry, so a text of bad entries alone yields null,
    // which ProxyChainEntry takes as a reason to add nothing.
    if (!list) list = HTList_new();
    HTList_append(list, d);
  }
  return list;
}

void ProxyChainDomain_free(HTList* domains) {
  HTList* cur = domains;
  while (auto* d = static_cast<HTProxyDomain*>(HTList_nextObject(&cur))) {
    free(d->name);
    free(d);
  }
  HTList_delete(domains);
}

void ProxyChain_free(HTProxyChain* block) {
  if (!block) return;
  free(block->httpDefault);
  free(block->gopherDefault);
  free(block->ftpDefault);
  freeChain(block->httpChain);
  freeChain(block->gopherChain);
  freeChain(block->ftpChain);
  ProxyChainDomain_free(block->noProxy);
  *block = HTProxyChain{};
}

// The returned text belongs to the block and must not be freed or used after ProxyChain_free. A
// null host becomes an empty name, which matches no rule, so it ends at the protocol's default
// proxy.
const char* ProxyChain_select(const HTProxyChain* block, const int* noncacheableFlag, int protocol, const char* host,
                              int port) {
  if (!block) return nullptr;
  std::string_view h(host ? host : "");
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);  // "example.com." is example.com
  bool address = isAddress(h);
  bool noncacheable = h.starts_with("noncacheable");

  HTList* cur = block->noProxy;
  while (auto* d = static_cast<const HTProxyDomain*>(HTList_nextObject(&cur))) {
    if (!portMatches(d, port)) continue;
    if (address) {
      if (h == d->name) {
        HTTRACE(kTraceChain, "override.... proxy - hit on IP address.\n");
        return nullptr;
      }
    } else if (noncacheable) {
      // The rule's name is not looked at here: any rule that passed the port test decides, and
      // with a raised or null flag the search goes on to the chain.
      if (noncacheableFlag && *noncacheableFlag == 0) {
        HTTRACE(kTraceChain, "override.... proxy - noncacheable!\n");
        return nullptr;
      }
    } else if (nameMatches(h, d->name)) {
      HTTRACE(kTraceChain, "override.... proxy - hit on hostname.\n");
      return nullptr;
    }
  }

  ProtocolSlots slots;
  // An unknown protocol has neither chain nor default, so the answer is a direct connection.
  if (!slotsOf(protocol, &slots)) return nullptr;
  HTList* entries = block->*slots.chain;
  while (auto* e = static_cast<const HTProxyChainEntry*>(HTList_nextObject(&entries))) {
    HTList* dc = e->domains;
    while (auto* d = static_cast<const HTProxyDomain*>(HTList_nextObject(&dc))) {
      if (!portMatches(d, port)) continue;
      if (address ? h == d->name : nameMatches(h, d->name)) {
        if (address) {
          HTTRACE(kTraceChain, "Proxy %s - hit on IP address.\n", e->proxy);
        } else {
          HTTRACE(kTraceChain, "Proxy %s - hit on hostname.\n", e->proxy);
        }
        return e->proxy;
      }
    }
  }
  // Null when no default is configured, which the caller reads as direct.
  return block->*slots.defaultProxy;
}
