// Where the engine's origin fetches go and how long they may wait: the
// fetch hooks of the runtime library, filled from the request's
// configuration (proxy chaining, SOCKS rules, time-outs, outbound
// persistence), the request timers and the client connection's bound
// origin connection.
#pragma once

struct LTHD;
struct HTList;
struct HTRoute;
struct HTFetchTarget;

// Installs the hooks once (later calls do nothing).
void HTOriginRoute_register(void);
// The route of a destination for the request (the hook itself; tests).
int HTOriginRoute_choose(LTHD* lthd, const HTFetchTarget* target, HTRoute* route);
// The host and port of a chained proxy's URL ("http://host:port/", port 80
// when none) as a proxy route; false when it names no usable host or port.
bool HTRoute_proxyAddress(const char* proxy, HTRoute* route);
// The route a SOCKS rule list gives an IPv4 destination: HT_ROUTE_DIRECT,
// HT_ROUTE_DENY or HT_ROUTE_SOCKS with the server in route (rules are
// "direct|deny|sockd [@=server] address mask [op port]", first match wins;
// without a matching rule a default server means SOCKS, else direct).
int HTSocksRules_route(const HTList* rules, const char* defaultServer, unsigned long address, int port, HTRoute* route);
