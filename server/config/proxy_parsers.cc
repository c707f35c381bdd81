// The "Proxy", "Restart-Only", "Performance" and "CYBERPATROL" parsers:
// chaining to other proxies and a few proxy switches, DNS and socket
// buffers, and the settings of the CyberPatrol content filter. Everything
// they set belongs to the configuration being loaded, so every load reads
// them (a restart must not switch the content filter off).
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "corvlib/htstring.h"
#include "corvlib/libconfig.h"
#include "corvlib/memory.h"
#include "corvlib/trace.h"
#include "server/config/config_data.h"
#include "server/config/config_values.h"
#include "server/config/directive_line.h"
#include "server/config/parsers.h"
#include "server/utils/engine_messages.h"
#include "server/utils/proxy_chain.h"

namespace {

// Reads each directive through a table that pairs a lower-case name with a handler: a parser finds
// the row by the line's first word and hands it, with the line, to HTDirective_run. Handlers take
// their arguments by word number, starting at 1, and write to the configuration being loaded or to
// its runtime part. The order of lines matters for spraying: httpproxyspraying creates the array
// whose slots later httpproxy lines fill by index. HTDirective_chainProxy is visible outside this
// unit, so other callers can choose the protocol and whether a domain list may follow.
constexpr HTTraceComponent kTrace = HT_TRACE_ARGUMENTS;
constexpr int kSprayMax = 1024;  // proxies of one spraying array

using Line = HTDirective;

// ---- Proxy ----

template <int HTConfigData::*field>
void flag(const Line& l) {
  l.c->*field = HTDirective_on(l, 1);
}

// Replaces the whole spraying array, so a second directive starts again with empty slots. With 0
// the array is null, and httpproxy lines then treat a second word as a domain and not as an index.
void spraying(const Line& l) {
  int n = 0;
  // Leaves before anything is freed, so a refused number keeps the earlier array and its count.
  if (!HTDirective_number(l, 1, 0, kSprayMax, &n)) return;
  HTRuntimeConfig& r = l.runtime();
  // sprayCount has to equal the length of the array, because this loop and the index check in
  // HTDirective_chainProxy both rely on it.
  for (int i = 0; i < r.sprayCount; ++i) free(r.sprayProxies[i]);
  free(r.sprayProxies);
  r.sprayProxies =
      n ? static_cast<char**>(HTMemory_calloc(n, sizeof(char*), "HTConfig", "spraying", __LINE__)) : nullptr;
  r.sprayCount = n;
}

void noProxy(const Line& l) { ProxyChainNoProxy_set(l.lthd, l.runtime().proxyChain, HTDirective_rest(l).c_str()); }

// The protocol is a template argument because a row holds a plain function with no room for extra
// data.
template <int protocol>
void chainedProxy(const Line& l) {
  HTDirective_chainProxy(l, protocol, true);
}

constexpr HTDirectiveRow kProxyRows[] = {
    {"proxyforwardlabels", flag<&HTConfigData::proxyForwardLabels>},
    {"proxyignorenocache", flag<&HTConfigData::proxyIgnoreNoCache>},
    {"ignoreclientsidecachecontrol", flag<&HTConfigData::ignoreClientSideCacheControl>},
    {"httpproxyspraying", spraying},
    {"noproxy", noProxy},
    {"ssltunneling", flag<&HTConfigData::sslTunneling>},
    {"httpproxy", chainedProxy<HT_PROXY_HTTP>},
    {"ftpproxy", chainedProxy<HT_PROXY_FTP>},
    {"gopherproxy", chainedProxy<HT_PROXY_GOPHER>},
};

// ---- Performance ----

template <int HTRuntimeConfig::*field>
void bufferSize(const Line& l) {
  HTDirective_number(l, 1, 0, INT_MAX, &(l.runtime().*field));
}

// Passes everything after the name, so a time written in several words arrives in one piece.
void dnsTtl(const Line& l) { HTDirective_time(l, HTDirective_rest(l), 3600, &l.runtime().dnsTtl, HT_MSG_BAD_DNS_TTL); }

// The rows that use this keep their directive names known to the parser while the values are
// dropped.
void ignored(const Line&) {}

constexpr HTDirectiveRow kPerformanceRows[] = {
    {"udpsendbuffer", bufferSize<&HTRuntimeConfig::udpSendBuffer>},
    {"udpreceivebuffer", bufferSize<&HTRuntimeConfig::udpReceiveBuffer>},
    {"performancecounters", flag<&HTConfigData::performanceCounters>},
    {"dnslookup", flag<&HTConfigData::dnsLookup>},
    {"dnsttl", dnsTtl},
    {"tcpsendbuffer", ignored},
    {"tcpreceivebuffer", ignored},
};

// ---- CYBERPATROL ----

HTCyberPatrol& filter(const Line& l) { return l.c->cyberPatrol; }

void filterOn(const Line& l) { filter(l).on = HTDirective_on(l, 1); }
void filterList(const Line& l) { HTConfig_setText(&filter(l).list, l.word(1)); }

// Reads the word as hexadecimal, with or without "0x": "1F" and "0x1F" both give 31. The whole
// word must be digits.
void ruleMask(const Line& l) {
  const char* text = l.word(1);
  char* end = nullptr;
  unsigned long mask = strtoul(text, &end, 16);
  // strtoul accepts a minus sign and wraps the result, so the sign is tested separately.
  if (end == text || *end || mask > UINT_MAX || text[0] == '-') {
    HTDirective_badValue(l, text);
    return;
  }
  // A mask with the top bit set becomes a negative int; FFFFFFFF is stored as -1.
  filter(l).ruleMask = static_cast<int>(mask);
}

template <char (HTCyberPatrol::*field)[HT_CYBERPATROL_TIME_MAX + 1]>
void period(const Line& l) {
  const char* time = l.word(1);
  // The field has room for exactly this many characters and the terminator, so the strcpy below
  // depends on this test. A longer word is reported and the old value stays.
  if (strlen(time) > HT_CYBERPATROL_TIME_MAX) {
    HTDirective_badValue(l, time);
    return;
  }
  strcpy(filter(l).*field, time);
}

// The day mask is rebuilt from the line: each word longer than five
// characters sets the days whose names it holds; a shorter word ends it.
void weekdays(const Line& l) {
  // The position is the bit number: Sunday is bit 0 and Saturday bit 6, so "Monday Friday" gives 2
  // + 32 = 34.
  static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  int mask = 0;
  for (int i = 1; i < l.count && i <= 7; ++i) {
    const char* word = l.word(i);
    // The shortest day names have six letters, so a word of five or fewer cannot hold one.
    if (strlen(word) <= 5) break;
    for (int d = 0; d < 7; ++d) {
      // The search respects case and finds names inside a word, so "Monday,Friday" sets both days
      // at once.
      if (strstr(word, kDays[d])) mask |= 1 << d;
    }
  }
  filter(l).weekdays = mask;
}

// Puts a comma before each URL, the first included: two lines with a and b leave ",a,b" and a
// count of 2.
void appendUrl(const Line& l, char*& text, int& count) {
  std::string url = HTDirective_rest(l);
  std::string joined = std::string(text ? text : "") + "," + url;
  HTConfig_setText(&text, joined.c_str());
  ++count;
}

void additionalUrl(const Line& l) { appendUrl(l, filter(l).additionalUrls, filter(l).additionalCount); }
void exceptionUrl(const Line& l) { appendUrl(l, filter(l).exceptionUrls, filter(l).exceptionCount); }

constexpr HTDirectiveRow kCyberPatrolRows[] = {
    {"filtercyberpatrolonoff", filterOn},
    {"filtercyberpatrollist", filterList},
    {"filtercyberpatrolrulemask", ruleMask},
    {"filteractiveperiodonefrom", period<&HTCyberPatrol::from1>},
    {"filteractiveperiodoneuntil", period<&HTCyberPatrol::until1>},
    {"filteractiveperiodtwofrom", period<&HTCyberPatrol::from2>},
    {"filteractiveperiodtwountil", period<&HTCyberPatrol::until2>},
    {"filteractiveweekdays", weekdays},
    {"filteradditionalurl", additionalUrl},
    {"filterexceptionurl", exceptionUrl},
};

}  // namespace

void HTDirective_chainProxy(const HTDirective& l, int protocol, bool domains) {
  std::string url = l.word(1);
  if (url.find("://") == std::string::npos) {
    HTTRACE(kTrace, "Proxy....... adding http:// to proxy_URL %s from chained proxy directive: %s.\n", l.word(1),
            l.name());
    url = "http://" + url;
  } else if (HTKeyword_ncompare(url.c_str(), "http://", 7) != 0) {
    HTDirective_refuse(l, HTMsg(HT_MSG_BAD_PROXY_DESTINATION), l.word(1));
    return;
  }
  if (url.back() != '/') url += '/';

  HTRuntimeConfig& r = l.runtime();
  const char* second = l.word(2);
  // The second word is an index only for HTTP and only once the array exists; otherwise it falls
  // through to the domain case.
  if (second && protocol == HT_PROXY_HTTP && r.sprayProxies) {
    long n = 0;
    // Indexes on the line start at 1: with three slots, 1 to 3 are accepted and 3 fills
    // sprayProxies[2].
    if (!HTConfig_parseInt(second, &n) || n < 1 || n > r.sprayCount) {
      HTTRACE(kTrace, "Proxy....... can't have a proxy at index %d.\n", static_cast<int>(n));
      HTDirective_badValue(l, second);
      return;
    }
    HTTRACE(kTrace, "Proxy....... using proxy \"%s\" on index %d.\n", url.c_str(), static_cast<int>(n));
    HTConfig_setText(&r.sprayProxies[n - 1], url.c_str());
    return;
  }
  // When the caller allows no domains, a second word is ignored and the URL becomes the default.
  if (second && domains) {
    ProxyChainEntry(l.lthd, r.proxyChain, protocol, url.c_str(), HTDirective_restAfter(l, 1).c_str());
    return;
  }
  if (protocol == HT_PROXY_HTTP) HTTRACE(kTrace, "Proxy....... default/no-spray for http:\n");
  ProxyChainDefault_set(l.lthd, r.proxyChain, protocol, url.c_str());
}

int Proxy_configParser(HT_PARSER_ARGS) {
  return HTDirective_run(HTDirective_find(kProxyRows, words[0]), reader, configuration, words, rest, count, file, lthd);
}

int RestartOnly_configParser(HT_PARSER_ARGS) {
  // Keeps its place in the parser order; it has no directives of its own.
  (void)reader, (void)configuration, (void)words, (void)rest, (void)count, (void)file, (void)lthd;
  return 0;
}

int Performance_configParser(HT_PARSER_ARGS) {
  return HTDirective_run(HTDirective_find(kPerformanceRows, words[0]), reader, configuration, words, rest, count, file,
                         lthd);
}

int CyberPatrol_configParser(HT_PARSER_ARGS) {
  return HTDirective_run(HTDirective_find(kCyberPatrolRows, words[0]), reader, configuration, words, rest, count, file,
                         lthd);
}
