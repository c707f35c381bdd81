// The two built-in cache-id transformers of the URI translation table:
// "VARY TRANS" keys a URI by the request's values of the headers its
// response's Vary header names, "COOKIE TRANS" by the value of one cookie.
//
// VARY part:   @YrAvYxOrP@<name>=<value>... for each name in the Vary value,
//              NuLlVaLuE for a header the request does not carry. Names and
//              values have '%', '@', '=' and control characters
//              percent-encoded, and a value that reads NuLlVaLuE has its
//              first character encoded, so that no header value can produce
//              the key of another combination of values.
// COOKIE part: @EiKoOcYxOrP=<value> of the first Cookie line that carries
//              the cookie (its name matched whole) with a value, or
//              @EiKoOcYxOrPNuLlVaLuE when none does.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/trace.h"
#include "server/proxy/cache_road/uri_trans.h"
#include "server/utils/hbuf.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_POOL;

bool separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ','; }
bool blank(char c) { return c == ' ' || c == '\t'; }

bool needsEscape(unsigned char c) { return c == '%' || c == '@' || c == '=' || c < 0x20 || c == 0x7F; }

void appendEscaped(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A value that spells the absent-header marker must not meet it.
    bool marker = i == 0 && text == HT_URITRANS_NULL_VALUE;
    if (needsEscape(c) || marker) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// ---- VARY TRANS ----------------------------------------------------------

std::atomic<int> g_varyEnabled{0};

char*& slotOf(HTUriTransEntry* e, HTUriTransformer* t) { return reinterpret_cast<char*&>(e->slots[t->index]); }

int varyMatch(const char*, HTUriTransEntry* e, HTUriTransformer* t, LTHD* lthd) {
  if (!lthd) return 1;
  const char* v = lthd->HTRespVary;
  const char* s = slotOf(e, t);
  if (v && s) return strcmp(v, s) == 0 ? 1 : 0;
  return !v && !s ? 1 : 0;
}

int varySet(const char*, HTUriTransEntry* e, HTUriTransformer* t, LTHD* lthd) {
  char*& s = slotOf(e, t);
  free(s);
  s = lthd && lthd->HTRespVary ? strdup(lthd->HTRespVary) : nullptr;
  return 0;
}

int varyFree(HTUriTransEntry* e, HTUriTransformer* t, LTHD*) {
  char*& s = slotOf(e, t);
  free(s);
  s = nullptr;
  return 0;
}

char* varyToCache(char* uri, HTUriTransEntry* e, HTUriTransformer* t, LTHD* lthd) {
  if (!e) return lthd ? HTPool_strdup(uri, lthd) : uri;
  return HTVary_generateVariantURI(uri, slotOf(e, t), lthd);
}

// A pool copy of text cut at the first marker.
char* cutAt(char* text, const char* marker, LTHD* lthd) {
  const char* m = strstr(text, marker);
  return m ? HTPool_strndup(text, static_cast<size_t>(m - text), lthd) : HTPool_strdup(text, lthd);
}

char* varyFromCache(char* text, HTUriTransEntry*, HTUriTransformer*, LTHD* lthd) {
  if (!text || !lthd) return text;
  return cutAt(text, HT_VARY_MARKER, lthd);
}

HTUriTransformer g_vary = {
    .index = -1,
    .name = "VARY TRANS",
    .argument = nullptr,
    .matchInstance = varyMatch,
    .setInstanceData = varySet,
    .freeInstanceData = varyFree,
    .uri2CacheUri = varyToCache,
    .cacheUri2Uri = varyFromCache,
};

// ---- COOKIE TRANS --------------------------------------------------------

int alwaysMatches(const char*, HTUriTransEntry*, HTUriTransformer*, LTHD*) { return 1; }
int noData(const char*, HTUriTransEntry*, HTUriTransformer*, LTHD*) { return 0; }
int noFree(HTUriTransEntry*, HTUriTransformer*, LTHD*) { return 0; }

// The value of cookie `name` in a Cookie line ("Cookie: a=1; b=2"), empty
// when the line does not carry it with a value. Names are compared whole:
// "id" does not match the cookie "sid".
std::string_view cookieValue(const char* line, std::string_view name) {
  const char* colon = strchr(line, ':');
  std::string_view rest(colon ? colon + 1 : line);
  while (!rest.empty()) {
    size_t end = rest.find_first_of(";\r\n");
    std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos || rest[end] != ';' ? std::string_view() : rest.substr(end + 1);
    while (!pair.empty() && blank(pair.front())) pair.remove_prefix(1);
    while (!pair.empty() && blank(pair.back())) pair.remove_suffix(1);
    size_t eq = pair.find('=');
    std::string_view n = pair.substr(0, eq);
    while (!n.empty() && blank(n.back())) n.remove_suffix(1);
    if (n != name) continue;
    if (eq == std::string_view::npos) return {};
    std::string_view v = pair.substr(eq + 1);
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    return v;
  }
  return {};
}

char* cookieToCache(char* uri, HTUriTransEntry* e, HTUriTransformer* t, LTHD* lthd) {
  if (!e || !t || !lthd || !t->argument) return uri;
  for (int n = 0;; ++n) {
    const char* line = HTHbuf_findNth("COOKIE", n, lthd);
    if (!line) return HTPool_concat(lthd, uri, HT_COOKIE_MARKER, HT_URITRANS_NULL_VALUE, nullptr);
    std::string_view v = cookieValue(line, t->argument);
    if (!v.empty()) {
      std::string value(v);
      return HTPool_concat(lthd, uri, HT_COOKIE_MARKER, "=", value.c_str(), nullptr);
    }
  }
}

char* cookieFromCache(char* text, HTUriTransEntry*, HTUriTransformer*, LTHD* lthd) {
  if (!text) return nullptr;
  if (!lthd) lthd = HTThreadCtx_current();
  return cutAt(text, HT_COOKIE_MARKER, lthd);
}

// The cookie transformers of the process, by cookie name.
std::mutex g_cookieLock;
std::vector<HTUriTransformer*> g_cookies;

}  // namespace

void HTVary_registerTransformer(void) {
  HTUriTransTable_Init(HT_URITRANS_DEFAULT_LIMIT);
  static std::once_flag once;
  std::call_once(once, [] {
    g_vary.index = -1;
    if (HTUriTransTable_registerTransformer(&g_vary) >= 0) g_varyEnabled.store(1, std::memory_order_release);
  });
}

int HTVary_isEnabled(void) { return g_varyEnabled.load(std::memory_order_acquire); }

char* HTVary_generateVariantURI(const char* uri, const char* vary, LTHD* lthd) {
  // The URI may already carry another transformer's part (a cookie value).
  HTTRACE(kTrace, "> HTVary_generateVariantURI uri=%s, vary=%s, tp=0x%lx.\n",
          uri ? HTUriTrans_traceText(uri, lthd) : "", vary ? vary : "(null)",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(lthd)));
  if (!uri) return nullptr;
  if (!vary || !lthd) {
    HTTRACE(kTrace, "< HTVary_generateVariantURI tp|vary=NULL, return %s.\n", HTUriTrans_traceText(uri, lthd));
    return const_cast<char*>(uri);
  }
  const char* p = strchr(vary, ':');
  p = p ? p + 1 : vary;
  std::string suffix = HT_VARY_MARKER;
  for (;;) {
    while (*p && separator(*p)) ++p;
    if (!*p) break;
    const char* start = p;
    while (*p && !separator(*p)) ++p;
    std::string name(start, static_cast<size_t>(p - start));
    suffix += '@';
    appendEscaped(suffix, name);
    suffix += '=';
    const char* line = HTHbuf_findNth(name.c_str(), 0, lthd);
    if (!line) {
      suffix += HT_URITRANS_NULL_VALUE;
      continue;
    }
    const char* value = strchr(line, ':');
    if (value) {
      ++value;
      while (blank(*value)) ++value;
    } else {
      value = line;
    }
    appendEscaped(suffix, value);
  }
  char* result = HTPool_concat(lthd, uri, suffix.c_str(), nullptr);
  HTTRACE(kTrace, "< HTVary_generateVariantURI generate %s.\n", HTUriTrans_traceText(result, lthd));
  return result;
}

int HTCookieTrans_register(const char* cookieName) {
  if (!cookieName || !*cookieName) return -1;
  HTUriTransTable_Init(HT_URITRANS_DEFAULT_LIMIT);
  std::lock_guard<std::mutex> g(g_cookieLock);
  // One transformer per cookie name for the life of the process: a
  // configuration reload that repeats the directive adds nothing, so the
  // cache ids of stored objects stay the same.
  for (HTUriTransformer* t : g_cookies) {
    if (strcmp(t->argument, cookieName) == 0) return t->index;
  }
  auto* t = static_cast<HTUriTransformer*>(calloc(1, sizeof(HTUriTransformer)));
  if (!t) return -1;
  t->argument = strdup(cookieName);
  if (!t->argument) {
    free(t);
    return -1;
  }
  t->index = -1;
  snprintf(t->name, sizeof t->name, "%s", "COOKIE TRANS");
  t->matchInstance = alwaysMatches;
  t->setInstanceData = noData;
  t->freeInstanceData = noFree;
  t->uri2CacheUri = cookieToCache;
  t->cacheUri2Uri = cookieFromCache;
  int index = HTUriTransTable_registerTransformer(t);
  if (index < 0) {
    free(t->argument);
    free(t);
    return -1;
  }
  g_cookies.push_back(t);
  return index;
}

const char* HTUriTrans_traceText(const char* cacheUri, LTHD* lthd) {
  if (!cacheUri) return "(null)";
  std::string_view text(cacheUri);
  std::string out;
  size_t cookie = text.find(HT_COOKIE_MARKER);
  std::string_view head = text.substr(0, cookie);
  size_t vary = head.find(HT_VARY_MARKER);
  if (vary == std::string_view::npos) {
    out.assign(head);
  } else {
    // The Vary part: values of credential headers are hidden. Values carry
    // no '@' of their own (it is encoded), so each runs to the next '@'.
    size_t at = vary + strlen(HT_VARY_MARKER);
    out.assign(head.substr(0, at));
    while (at < head.size()) {
      size_t next = head.find('@', at + 1);
      std::string_view part = head.substr(at, next == std::string_view::npos ? next : next - at);
      size_t eq = part.find('=');
      if (eq != std::string_view::npos && HTTrace_isCredentialHeader(part.data() + 1, eq - 1)) {
        out.append(part.substr(0, eq + 1));
        out += "(hidden)";
      } else {
        out.append(part);
      }
      if (next == std::string_view::npos) break;
      at = next;
    }
  }
  if (cookie != std::string_view::npos) {
    out += HT_COOKIE_MARKER;
    out += "=(hidden)";
  }
  if (!lthd) lthd = HTThreadCtx_current();
  return HTPool_strdup(out.c_str(), lthd);
}
