// The junction site selector: the selector's template list, the request
// step that reads and removes the cookie, and the response step that sets
// it.
#include "server/streams/site_selector.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvlib/htstring.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/respheader.h"
#include "corvlib/stream.h"
#include "corvlib/template.h"
#include "corvlib/token.h"
#include "corvlib/trace.h"
#include "server/utils/hbuf.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_REWRITE;
constexpr const char kCookieName[] = "QELPROXY_SERVERSELECTOR";
constexpr size_t kCookieNameLength = sizeof kCookieName - 1;
constexpr long long kCookieLifetime = 3600;

struct TemplateFree {
  void operator()(HTTemplate* t) const { HTTemplate_free(t); }
};

// The selector list: filled while configurations load, read by request
// threads at the same time (a reload runs beside requests).
std::mutex g_lock;
std::vector<std::unique_ptr<HTTemplate, TemplateFree>> g_templates;

std::atomic<const HTSiteSelectorHooks*> g_hooks{nullptr};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Whether the path matches a listed template (the first match decides).
bool anyTemplateMatches(const char* path, LTHD* lthd) {
  std::lock_guard<std::mutex> g(g_lock);
  for (const auto& t : g_templates) {
    char* copy = HTPool_strdup(path, lthd);
    if (HTTemplate_match(t.get(), nullptr, copy, 1, lthd)) return true;
  }
  return false;
}

// The selector cookie among the Cookie line's cookies: its name begins the
// value or follows a ';', and is followed by a blank, '=', ';' or the end.
char* findCookie(char* value) {
  for (char* p = value; (p = strstr(p, kCookieName)) != nullptr; p += kCookieNameLength) {
    const char* before = p;
    while (before > value && isBlank(before[-1])) --before;
    const char after = p[kCookieNameLength];
    if ((before == value || before[-1] == ';') && (after == '\0' || after == '=' || after == ';' || isBlank(after))) {
      return p;
    }
  }
  return nullptr;
}

// The request argument with the junction in front: exactly one '/' between
// them.
char* joinedArgument(const std::string& junction, const char* arg, LTHD* lthd) {
  std::string joined = junction;
  const bool argSlash = arg[0] == '/';
  if (!joined.empty() && joined.back() == '/' && argSlash) {
    joined.pop_back();
  } else if ((joined.empty() || joined.back() != '/') && !argSlash) {
    joined += '/';
  }
  joined += arg;
  return HTPool_strdup(joined.c_str(), lthd);
}

// Takes the cookie (from its name to the end of its value, the following
// ';', blanks and '$' attributes) out of the line in place.
void removeCookie(char* start, char* name, char* valueEnd) {
  char* rest = valueEnd;
  while (isBlank(*rest)) ++rest;
  if (*rest == ';') ++rest;
  while (isBlank(*rest)) ++rest;
  while (*rest == '$') {
    char* semi = strchr(rest, ';');
    if (!semi) {
      rest += strlen(rest);
      break;
    }
    rest = semi + 1;
    while (isBlank(*rest)) ++rest;
  }
  memmove(name, rest, strlen(rest) + 1);
  // A cookie that was the last one leaves no "; " behind it.
  if (*name == '\0') {
    while (name > start && (isBlank(name[-1]) || name[-1] == ';')) *--name = '\0';
  }
}

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

const HTSiteSelectorHooks* HTSiteSelector_setHooks(const HTSiteSelectorHooks* hooks) { return g_hooks.exchange(hooks); }

void HTSiteSelector_addRule(HTTemplate* tmpl) {
  if (!tmpl) return;
  // The root catch-all matches every path, so nothing would ever be steered.
  if (HTTemplate_isPrefix(tmpl) && HTTemplate_prefixLength(tmpl) == 1 && HTTemplate_pattern(tmpl)[0] == '/') return;
  const char* pattern = HTTemplate_pattern(tmpl);
  std::lock_guard<std::mutex> g(g_lock);
  for (const auto& t : g_templates) {
    if (strcmp(HTTemplate_pattern(t.get()), pattern) == 0) return;
  }
  g_templates.emplace_back(HTTemplate_compile(pattern));
}

char* HTSiteSelector_request(LTHD* lthd) {
  if (!lthd) return nullptr;
  bool mayUse = false;
  const char* path = lthd->HTReqArgPath;
  if (!path) {
    HTTRACE(kTrace, "Site Selector... URL = empty, ignore SS Cookie.\n");
  } else if (strcmp(path, "/") == 0) {
    HTTRACE(kTrace, "Site Selector... URL = /, ignore SS Cookie.\n");
  } else if (anyTemplateMatches(path, lthd)) {
    HTTRACE(kTrace, "Site Selector... There is a match, do not use SS cookie.\n");
  } else {
    mayUse = true;
  }
  char* line = HTHbuf_findNth("Cookie", 0, lthd);
  char* header = line ? strchr(line, ':') : nullptr;
  char* name = header ? findCookie(header + 1) : nullptr;
  if (!name) return nullptr;
  char* value = name + kCookieNameLength;
  while (isBlank(*value)) ++value;
  if (*value == '=') ++value;
  while (isBlank(*value)) ++value;
  char* valueEnd = value + strcspn(value, "; \t");
  const std::string junction(value, static_cast<size_t>(valueEnd - value));

  char* argument = nullptr;
  if (mayUse && lthd->HTReqArg) {
    // The cookie comes from the client: it may only lead into a junction,
    // never to a full URL or a path outside the mapping rules.
    char* joined = junction.empty() || junction[0] != '/' ? nullptr : joinedArgument(junction, lthd->HTReqArg, lthd);
    if (joined && anyTemplateMatches(joined, lthd)) {
      argument = joined;
      lthd->HTReqArg = argument;
      const HTSiteSelectorHooks* hooks = g_hooks.load();
      if (hooks && hooks->splitArgument) hooks->splitArgument(lthd);
      HTTRACE(kTrace, "Site Selector... generate new URL = %s, patch = %s.\n", lthd->HTReqArg,
              lthd->HTReqArgPath ? lthd->HTReqArgPath : "");
    } else {
      HTTRACE(kTrace, "Site Selector... cookie value %s leads to no junction, ignored.\n", junction.c_str());
    }
  }

  removeCookie(header + 1, name, valueEnd);
  const char* rest = header + 1;
  while (isBlank(*rest)) ++rest;
  // The line is edited in place above; setting it again gives it the
  // header buffer's own "Cookie: value" form (and its length). A line
  // written without the blank after its colon is not found by the set,
  // which would add a second line: it keeps its edited form.
  if (*rest && header[1] == ' ') {
    char* copy = HTPool_strdup(rest, lthd);
    HTHbuf_set("Cookie:", copy, lthd);
    HTTRACE(kTrace, "Site Selector... generate new Cookie header = %s.\n", copy);
  }
  return argument;
}

char* HTSiteSelector_cookie(const char* prefix, long long now, LTHD* lthd) {
  const time_t expiry = static_cast<time_t>(now + kCookieLifetime);
  struct tm t;
  const size_t size = strlen(prefix) + 87;
  char* text = static_cast<char*>(HTPool_alloc(size, lthd));
  if (!text) return nullptr;
  if (gmtime_r(&expiry, &t) && t.tm_wday >= 0 && t.tm_wday < 7 && t.tm_mon >= 0 && t.tm_mon < 12) {
    char date[48];
    snprintf(date, sizeof date, "%s, %02d-%s-%4d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday, kMonths[t.tm_mon],
             t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    snprintf(text, size, "%s=%s; expires=%s; path=/", kCookieName, prefix, date);
  } else {
    snprintf(text, size, "%s=%s; path=/", kCookieName, prefix);
  }
  return text;
}

int HTSiteSelector_response(LTHD* lthd, HTRespHead* head) {
  const HTSiteSelectorHooks* hooks = g_hooks.load();
  const char* prefix = hooks && hooks->junctionPrefix && lthd ? hooks->junctionPrefix(lthd) : nullptr;
  if (!prefix) return 0;
  // The response's own type: the head's, else the request's, else the
  // reply header's.
  const char* type = head ? HTRespHead_value(head, "Content-Type", lthd) : nullptr;
  if (!type && !head && lthd->HTContentType) type = HTToken_text(static_cast<HTToken>(lthd->HTContentType));
  if (!type && !head) type = HTRespHeader_get("Content-Type", lthd);
  if (!type) {
    HTTRACE(kTrace, "Site Selector... Could not get the content-type information.\n");
    return 0;
  }
  while (isBlank(*type)) ++type;
  if (strncasecomp(type, "text/html", 9) != 0 && strncasecomp(type, "text/css", 8) != 0) {
    HTTRACE(kTrace, "Site Selector... The content type did not match rewrite types.\n");
    return 0;
  }
  char* value = HTSiteSelector_cookie(prefix, static_cast<long long>(time(nullptr)), lthd);
  if (!value) {
    HTTRACE(kTrace, "Site Selector... run out of memory?\n");
    return 0;
  }
  if (head) {
    HTRespHead_add(head, "Set-Cookie", value, lthd);
  } else {
    HTRespHeader_set("Set-Cookie", value, HT_RESPHEADER_APPEND, lthd);
  }
  HTTRACE(kTrace, "Site Selector... Set-Cookie to %s.\n", value);
  return 0;
}
