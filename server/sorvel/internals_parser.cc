// "Sorvel Internals": the directives that tune the proxy, the cache and
// the cache agent's schedule. What they set belongs to the configuration
// being loaded; the proxy and cache code reads it.
#include <string.h>

#include <string>

#include "corvlib/htfields.h"
#include "corvlib/htstring.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/memory.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "server/config/config_data.h"
#include "server/config/config_values.h"
#include "server/config/directive_line.h"
#include "server/config/pattern_values.h"
#include "server/sorvel/sorvel_parsers.h"
#include "server/utils/engine_messages.h"
#include "server/utils/time_parsers.h"

namespace {

// Handles a directive line by finding its name in one table and running that row's handler. Word 0
// is the directive name, so the line's count is one more than the number of arguments. Plain
// switches share one function template, and the directives that take URL templates share one path
// that checks, compiles and stores, told apart by a small descriptor. Results go to the
// configuration itself or to its runtime settings. The two schedule directives look at each
// other's stored value, so their order in the configuration matters.
constexpr HTTraceComponent kTrace = HT_TRACE_ARGUMENTS;

using Line = HTDirective;

// The field is a template argument, so each switch becomes a plain function that fits a table row
// without needing a handler of its own.
template <int HTConfigData::*field>
void flag(const Line& l) {
  l.c->*field = HTDirective_on(l, 1);
}

// Word n normalised as directive names are (lower case, no "-" or "_").
std::string normal(const Line& l, int n) {
  // A missing word becomes "", which lets callers compare optional arguments without a null test.
  std::string w = l.word(n) ? l.word(n) : "";
  HTStr_lower(w.data());
  // HTStr_lower works in place; building the result from c_str() takes its length from the
  // terminator found afterwards, not from the size before.
  return w.c_str();
}

void setHeader(HTProxyHeader& header, const std::string& text) {
  HTConfig_setText(&header.text, text.c_str());
  header.on = 1;
}

void forcedExpiry(const Line& l) {
  std::string rest = HTDirective_rest(l);
  // A count below 3 means fewer than two arguments; the test comes first, so such a line is
  // refused without reaching pt_add_force_expiry.
  if (l.count < 3 || !pt_add_force_expiry(l.c, rest.c_str())) {
    HTDirective_refuse(l, HTMsg(HT_MSG_BAD_FORCED_EXPIRY), rest.c_str());
  }
}

void sendClientAddress(const Line& l) {
  std::string name = l.word(1);
  // The stored text is a header prefix ending in colon and blank: both "X-Client" and "X-Client:"
  // become "X-Client: ".
  if (name.back() != ':') name += ":";
  setHeader(l.c->proxySendClientAddress, name + " ");
  HTTRACE(kTrace, "Client...... address will be sent outbound using the header \"%s\".\n", name.c_str());
}

void userAgent(const Line& l) { setHeader(l.c->proxyUserAgent, l.word(1)); }
void from(const Line& l) { setHeader(l.c->proxyFrom, l.word(1)); }
void noProxyHeader(const Line& l) { HTLibConfig_addText(&l.c->noProxyHeader, l.word(1)); }
// Having a row for the directive claims it; its value is neither checked nor kept.
void ignored(const Line&) {}

// ProxyVia mode [forrequest|forreply|forall]: the request's mode in the low
// four bits, the reply's in the next four.
void proxyVia(const Line& l) {
  static const struct {
    const char* word;
    int mode;
  } kModes[] = {{"full", 3}, {"off", 1}, {"pass", 1}, {"on", 2}, {"set", 2}, {"block", 0}};
  // A word that matches no row leaves 3, the same mode as "full".
  int mode = 3;
  const std::string word = normal(l, 1);
  for (const auto& m : kModes) {
    if (word == m.word) mode = m.mode;
  }
  const std::string scope = normal(l, 2);
  int& via = l.c->proxyVia;
  if (scope == "forrequest") {
    // Only the low four bits change, so the reply's mode set by an earlier line survives: 0x33
    // with "on forrequest" becomes 0x32.
    via = (via & 0xF0) | mode;
  } else if (scope == "forreply") {
    via = (via & 0x0F) | (mode << 4);
  } else {
    // No scope, "forall" and an unknown scope all land here and set both halves: "off" gives 1 |
    // (1 << 4) = 0x11.
    via = mode | (mode << 4);
  }
  HTTRACE(kTrace, "Proxy....... Via mode 0x%02x.\n", via);
}

// A time of the cache agent's schedule: 0 for "off", else the rest read with
// its unit (message 128 and 0 when it does not read).
int scheduleTime(const Line& l, int unit) {
  if (HTConfig_isOff(l.word(1))) return 0;
  int seconds = 0;
  // The reset on failure makes the result 0 whatever the reader may have left in the variable.
  if (!HTDirective_time(l, HTDirective_rest(l), unit, &seconds, HT_MSG_BAD_CACHE_AGENT_TIME)) seconds = 0;
  return seconds;
}

void refreshTime(const Line& l) {
  if (l.c->cacheReloadInterval > 0) {
    HTTRACE(kTrace, "Cache agent. CacheRefreshTime read while a CacheReloadInterval is set; the interval stays.\n");
  }
  const bool off = HTConfig_isOff(l.word(1));
  l.c->cacheRefreshTime = scheduleTime(l, 3600);
  // "off" stores a time of 0 but leaves the schedule kind as earlier lines set it.
  if (!off) l.c->cacheAgentSchedule = HT_CACHE_AGENT_AT_TIME;
}

void reloadInterval(const Line& l) {
  // A refresh time wins in either order. Read first, it makes this line store 0 and return; read
  // second, it leaves the interval's value in place but switches the schedule kind to the fixed
  // time.
  if (l.c->cacheRefreshTime > 0) {
    l.c->cacheReloadInterval = 0;
    HTTRACE(kTrace, "Cache agent. CacheReloadInterval ignored: a CacheRefreshTime is set.\n");
    return;
  }
  const bool off = HTConfig_isOff(l.word(1));
  l.c->cacheReloadInterval = scheduleTime(l, 60);
  if (!off) l.c->cacheAgentSchedule = HT_CACHE_AGENT_INTERVAL;
}

void socksConfigFile(const Line& l) { HTConfig_setText(&l.c->socksConfigFile, l.word(1)); }

void dnsCache(const Line& l) {
  l.runtime().dnsCache = HTDirective_on(l, 1);
  HTTRACE(kTrace, "DNS......... name cache %s (names are always asked of the system resolver).\n",
          l.runtime().dnsCache ? "on" : "off");
}

void ftpUrlPath(const Line& l) {
  const std::string value = normal(l, 1);
  // Starting from the default means that a refused value still stores 1, replacing what an earlier
  // line may have set.
  int absolute = 1;
  if (value == "relative") {
    absolute = 0;
  } else if (value != "absolute") {
    HTDirective_refuse(l, HTMsg(HT_MSG_BAD_FTP_URL_PATH), l.word(1));
  }
  l.runtime().ftpUrlPathAbsolute = absolute;
}

void continueCaching(const Line& l) { HTDirective_continueCaching(l, l.word(1)); }

// ---- The three per-URL template lists ----

// Where one directive's templates go: the texts (for the duplicate test)
// and the place of each compiled template.
struct TemplateList {
  HTMsgNumber invalid;
  HTMsgNumber duplicate;
  HTList** texts;
  // A plain function pointer, so the lambdas given here cannot capture; they reach the
  // configuration through the line passed to them.
  void (*add)(const Line& l, HTTemplate* t, int mode);
};

// Tests run cheapest first: the URL prefix, then a text already listed, then compilation. A
// refusal skips this one template, and the caller goes on with the next word.
void addTemplate(const Line& l, const TemplateList& list, const char* text, int mode) {
  if (!HTConfig_templateStartsLike(text, {"HTTPS://", "HTTP://", "FTP://", "GOPHER://"})) {
    HTDirective_refuse(l, HTMsg(list.invalid), text);
    return;
  }
  if (HTList_findString(*list.texts, text, 1)) {
    HTDirective_refuse(l, HTMsg(list.duplicate), text);
    return;
  }
  HTTemplate* t = HTTemplate_compile(text);
  if (!t) return;
  // The text is recorded only after it compiled, so one that failed does not make a later copy
  // count as a duplicate.
  HTLibConfig_addText(list.texts, text);
  list.add(l, t, mode);
}

// The templates from word `first` on; a directive switched on by its value
// with no template after it (one argument) gets "*".
void addTemplates(const Line& l, const TemplateList& list, int first, bool starWhenNone, int mode = 0) {
  for (int i = first; i < l.count; ++i) addTemplate(l, list, l.word(i), mode);
  // "CacheQueries always" has a count of 2: the loop from word 2 adds nothing and "*" is added
  // here. With one template the count is 3, and only that template is added.
  if (starWhenNone && l.count == 2) addTemplate(l, list, "*", mode);
}

void appendTemplate(HTList** list, HTTemplate* t) {
  // The list is made with its first template, so a null list means that no template was stored.
  if (!*list) *list = HTList_new();
  HTList_append(*list, t);
}

void recordSite(const Line& l, HTList** sites) {
  HTConfigData_addSite(sites, l.reader ? l.reader->fileName : nullptr, l.reader ? l.reader->lineNumber : 0);
}

void sendHttp10(const Line& l) {
  const TemplateList list{
      HT_MSG_SEND_HTTP10_BAD_TEMPLATE, HT_MSG_SEND_HTTP10_DUPLICATE, &l.c->http10Patterns,
      [](const Line& line, HTTemplate* t, int) { appendTemplate(&line.runtime().http10Templates, t); }};
  if (HTConfig_isOff(l.word(1))) {
    recordSite(l, &l.c->http10OffSites);
    // Switching off sets a flag beside the templates; those added by other lines stay in their
    // list.
    l.runtime().http10Off = 1;
    return;
  }
  const bool on = HTConfig_isOn(l.word(1)) != 0;
  // After "on" the templates start at word 2. Any other word here is itself the first template, so
  // reading starts at 1 and "*" is not supplied.
  addTemplates(l, list, on ? 2 : 1, on);
}

void cacheQueries(const Line& l) {
  const TemplateList list{HT_MSG_CACHE_QUERIES_BAD_TEMPLATE, HT_MSG_CACHE_QUERIES_DUPLICATE, &l.c->cacheQueryPatterns,
                          [](const Line& line, HTTemplate* t, int mode) {
                            // Each entry pairs the template with the mode of its line, because one
                            // list serves both modes.
                            auto* q = static_cast<HTCacheQuery*>(
                                HTMemory_malloc(sizeof(HTCacheQuery), "HTConfig", "cacheQueries", __LINE__));
                            *q = HTCacheQuery{mode, t};
                            if (!line.c->cacheQueries) line.c->cacheQueries = HTList_new();
                            HTList_append(line.c->cacheQueries, q);
                          }};
  const std::string value = normal(l, 1);
  if (value == "never") {
    recordSite(l, &l.c->cacheQueriesNeverSites);
  } else if (value == "public" || value == "always") {
    // Mode 2 is "public" and 1 is "always". Both use the same text list, so a template already
    // given under one is refused as a duplicate under the other.
    addTemplates(l, list, 2, true, value == "public" ? 2 : 1);
  } else {
    HTDirective_refuse(l, HTMsg(HT_MSG_BAD_CACHE_QUERIES), l.word(1));
  }
}

void aggressiveCaching(const Line& l) {
  const TemplateList list{HT_MSG_AGGRESSIVE_BAD_TEMPLATE, HT_MSG_AGGRESSIVE_DUPLICATE, &l.c->aggressivePatterns,
                          [](const Line& line, HTTemplate* t, int) { appendTemplate(&line.c->noRevalidate, t); }};
  if (HTConfig_isOff(l.word(1))) {
    recordSite(l, &l.c->aggressiveOffSites);
  } else if (HTConfig_isOn(l.word(1))) {
    addTemplates(l, list, 2, true);
  } else if (strcasecomp(l.word(1), "norevalidate") == 0) {
    l.c->aggressiveNoRevalidate = 1;
    // Unlike "on", this form without templates sets only the flag and does not add "*".
    addTemplates(l, list, 2, false);
  } else {
    addTemplates(l, list, 1, false);
  }
}

// Names are spelled in normalised form, lower case without separators. Two names may share a
// handler, as the first two rows do.
constexpr HTDirectiveRow kRows[] = {
    {"cacheminhold", forcedExpiry},
    {"cacheforceexpiry", forcedExpiry},
    {"cachelocaldomain", flag<&HTConfigData::cacheLocalDomain>},
    {"proxysendclientaddress", sendClientAddress},
    {"proxyuseragent", userAgent},
    {"proxyignorenocache", flag<&HTConfigData::proxyIgnoreNoCache>},
    {"noproxyheader", noProxyHeader},
    {"proxyvia", proxyVia},
    {"proxyfrom", from},
    {"proxypersistence", flag<&HTConfigData::proxyPersistence>},
    {"outboundproxypersistence", flag<&HTConfigData::outboundPersistence>},
    {"pacfilepath", ignored},
    {"pureproxy", flag<&HTConfigData::pureProxy>},
    {"autocacherefresh", flag<&HTConfigData::autoCacheRefresh>},
    {"cacherefreshtime", refreshTime},
    {"cachereloadinterval", reloadInterval},
    {"flexiblesocks", flag<&HTConfigData::flexibleSocks>},
    {"socksconfigfile", socksConfigFile},
    {"httpscheckroot", flag<&HTConfigData::httpsCheckRoot>},
    {"dnscache", dnsCache},
    {"sendhttp10outbound", sendHttp10},
    {"cachequeries", cacheQueries},
    {"aggressivecaching", aggressiveCaching},
    {"ftpurlpath", ftpUrlPath},
    {"cachebyincomingurl", flag<&HTConfigData::cacheByIncomingUrl>},
    {"continuecaching", continueCaching},
};
// Adding or removing a row means changing this count too, or the build stops.
static_assert(sizeof kRows / sizeof kRows[0] == 26, "the 25 directives of the table and CacheForceExpiry");

}  // namespace

int SorvelInternals_configParser(HT_PARSER_ARGS) {
  return HTDirective_run(HTDirective_find(kRows, words[0]), reader, configuration, words, rest, count, file, lthd);
}
