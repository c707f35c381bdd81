// The proxy-chaining block: where outgoing requests go when the engine sends
// them through other proxies. Each protocol (HTTP, FTP, gopher) has a
// default proxy and a chain of proxies chosen by the destination's domain;
// a no-proxy list names the domains that are always reached directly.
//
// The block is part of a configuration's library settings: the Proxy
// directives fill it while the configuration loads (one thread), every
// request of the configuration reads it without locks afterwards, and it is
// dropped with the configuration (ProxyChain_free).
//
// Domain rules match a host name when it is the rule's name or ends with a
// "." and the rule's name, without regard to case ("example.com" matches
// "www.example.com", never "badexample.com"); a leading "." of a rule and a
// final "." of a host are ignored. A host made only of digits and dots is an
// address and matches only a rule that is the same address.
#pragma once

#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "server/utils/engine_export.h"

// Protocol numbers of the block's operations; any other number is ignored.
#define HT_PROXY_HTTP 0
#define HT_PROXY_FTP 1
#define HT_PROXY_GOPHER 2

// One domain of a domain list (heap; owned by its list's owner).
struct HTProxyDomain {
  char* name;  // heap text
  int port;    // 0 = any port
};

// One chain entry: a proxy and the domains it serves (heap).
struct HTProxyChainEntry {
  char* proxy;      // proxy URL, heap text
  HTList* domains;  // of HTProxyDomain
};

struct HTProxyChain {
  char* httpDefault;  // default HTTP proxy URL or null
  HTList* httpChain;  // of HTProxyChainEntry, or null
  char* gopherDefault;
  HTList* gopherChain;
  char* ftpDefault;
  HTList* ftpChain;
  HTList* noProxy;  // of HTProxyDomain, or null
};

// The protocol's default proxy becomes a copy of the URL (null or empty:
// none).
HT_EXPORT void ProxyChainDefault_set(LTHD* lthd, HTProxyChain* block, int protocol, const char* proxy);
// Appends a chain entry for the proxy and the domains of the domain list
// text to the protocol's chain. Nothing happens when either text is null or
// empty, or when the list names no domain.
HT_EXPORT void ProxyChainEntry(LTHD* lthd, HTProxyChain* block, int protocol, const char* proxy, const char* domains);
// The no-proxy list becomes the parsed domain list (a previous list is
// dropped).
HT_EXPORT void ProxyChainNoProxy_set(LTHD* lthd, HTProxyChain* block, const char* domains);
// Parses a domain list: entries "name" or "name:port" separated by any run
// of commas, blanks and control characters. Null when it names no domain.
// An entry with an empty name, or a port that is not a number from 0 to
// 65535, is left out (with a trace).
HT_EXPORT HTList* ProxyChainDomain(LTHD* lthd, const char* text);
// Frees a domain list of ProxyChainDomain.
HT_EXPORT void ProxyChainDomain_free(HTList* domains);
// Frees everything the block holds and clears it (the block itself is the
// caller's).
HT_EXPORT void ProxyChain_free(HTProxyChain* block);

// The proxy URL to use for a destination, or null for a direct connection:
// a matching no-proxy entry means direct; else the first chain entry of the
// protocol with a matching domain; else the protocol's default proxy. Only
// rules whose port is 0 or the destination's port take part.
//
// A host text beginning with "noncacheable" is the fetch's question for a
// request that may not be cached: a no-proxy entry of a matching port then
// matches when *noncacheableFlag (a flag word of the fetch's request
// record) is 0; a null pointer counts as a flag that is not 0.
HT_EXPORT const char* ProxyChain_select(const HTProxyChain* block, const int* noncacheableFlag, int protocol,
                                        const char* host, int port);
