// The content-filter core's directive parsers.
//
// "Cache Agent" claims the cache agent's own directives (the agent reads
// them from the same file); of them the engine keeps only LoadTopCached.
// "Sorvel Internals" reads the directives that tune the proxy, the cache
// and the cache agent's schedule (ProxyVia, ProxyUserAgent, CacheQueries,
// AggressiveCaching, SendHTTP10Outbound, ContinueCaching, SocksConfigFile,
// ...); every directive of its table is claimed, also with a bad value,
// which is logged and replaced by the directive's default.
#pragma once
#include "server/config/parsers.h"

int CacheAgent_configParser(HT_PARSER_ARGS);
int SorvelInternals_configParser(HT_PARSER_ARGS);
