// The storage decision on the response head (put_headers of ProxyCache and
// HTTP_Proxy): the status, the header scan into the stored list and the
// client list, expiry, the cache identity, the header block and the hand
// over of the client's head.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "corvlib/htfields.h"
#include "corvlib/htstring.h"
#include "corvlib/httime.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/socket.h"
#include "corvlib/stream.h"
#include "corvlib/template.h"
#include "corvlib/token.h"
#include "corvlib/trace.h"
#include "server/cache/cfs_ops.h"
#include "server/cdist/cdist_mapping.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/pattern_values.h"
#include "server/config/static_config.h"
#include "server/config/translate.h"
#include "server/proxy/cache_road/admission.h"
#include "server/proxy/cache_road/cache_peek.h"
#include "server/proxy/cache_road/cache_serve.h"
#include "server/proxy/cache_road/cache_stream.h"
#include "server/proxy/cache_road/uri_trans.h"
#include "server/proxy/request/reply_headers.h"
#include "server/streams/stream_util.h"
#include "server/utils/session.h"
#include "server/utils/time_parsers.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_CGI;
constexpr HTTraceComponent kTraceProxy = HT_TRACE_PROXY;

// A 304 is absent on purpose: it renews a copy that already exists, and statusStep and decide give
// it a path of its own.
bool storedStatus(int status) { return status == 200 || status == 203 || status == 301 || status == 410; }
// Replies that end with the head. For them a missing Content-Length does not force the connection
// closed, and HTBodyPending is cleared.
bool bodiless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

char* valueOf(const char* line, LTHD* l) { return HTCache_lineValue(line, l); }

// This is a prefix comparison without regard to case, so the name passed in must end with its
// colon. "AGE:" matches "Age: 5" but not "Agent: x".
bool nameIs(const char* line, const char* name) { return strncasecomp(line, name, strlen(name)) == 0; }

// Adds "name:" (a pool text) to a list of header names.
void addName(HTList** list, const char* name, size_t n, LTHD* l) {
  while (n > 0 && (*name == ' ' || *name == '\t' || *name == '"')) ++name, --n;
  while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\t' || name[n - 1] == '"' || name[n - 1] == '\r' ||
                   name[n - 1] == '\n')) {
    --n;
  }
  // An item that is only blanks or quotes adds nothing, and the list is made with the first real
  // name. A null list therefore means that no header was named.
  if (n == 0) return;
  if (!*list) *list = HTList_new();
  std::string text(name, n);
  // The colon makes the prefix comparison in removeNamed hit whole names only: "Foo:" removes
  // "Foo: 1" and leaves "Foobar: 1".
  text += ':';
  HTList_append(*list, HTPool_strdup(text.c_str(), l));
}

// The field names of a "no-cache=..." or "private=..." directive.
void addFieldNames(HTList** list, const char* afterEquals, LTHD* l) {
  // The list may be quoted as a whole. From "A, B" in quotes the split gives one item with a
  // leading quote and one with a trailing quote, and addName trims both to A: and B:.
  std::string names(afterEquals);
  size_t pos = 0;
  // A trailing comma leaves pos equal to the size. The last item is then empty, addName drops it,
  // and the break ends the loop.
  while (pos <= names.size()) {
    size_t comma = names.find(',', pos);
    std::string item = names.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    addName(list, item.data(), item.size(), l);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
}

// Lines whose name is in the list go; their number.
int removeNamed(HTList* lines, const HTList* names) {
  // Both arguments may be null: there is no store list when nothing is being stored, and no name
  // list when no directive named a header.
  if (!lines || !names) return 0;
  int removed = 0;
  // The list starts with a head node that carries no line, so the walk holds the node before the
  // candidate. After a removal prev stays where it is, because its new successor has not been
  // tested yet.
  for (HTList* prev = lines; prev->next;) {
    HTList* node = prev->next;
    bool gone = false;
    // The cursor is local and starts again at the head of the names for each line; the name list
    // itself is not changed.
    HTList* cur = const_cast<HTList*>(names);
    while (void* o = HTList_nextObject(&cur)) {
      const char* name = static_cast<const char*>(o);
      if (strncasecomp(static_cast<const char*>(node->object), name, strlen(name)) == 0) {
        gone = true;
        break;
      }
    }
    if (gone) {
      prev->next = node->next;
      HTList_freeNode(node);
      ++removed;
    } else {
      prev = node;
    }
  }
  return removed;
}

// Counts the block prefix and the stored lines, but not the closing CR LF that decide adds. The
// limit test in decide allows for those two bytes.
unsigned storedLength(HTList* store) {
  unsigned n = HT_CACHE_BLOCK_PREFIX;
  HTList* cur = store;
  while (void* o = HTList_nextObject(&cur)) n += static_cast<unsigned>(strlen(static_cast<char*>(o)));
  return n;
}

// The cookie's name of a Set-Cookie value, trimmed.
std::string cookieName(const char* value) {
  // A value without '=' is taken as a name as a whole. With one, "id=7; Path=/" gives "id".
  const char* eq = strchr(value, '=');
  std::string name(value, eq ? static_cast<size_t>(eq - value) : strlen(value));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  // A name made only of blanks comes back empty, and cookieIgnorable lets an empty name match
  // nothing but a '*' entry.
  size_t start = name.find_first_not_of(" \t");
  return start == std::string::npos ? "" : name.substr(start);
}

// A Set-Cookie may be stored away only when CacheIgnoreCookieName names
// its cookie (the whole name), or holds an entry beginning with '*'.
bool cookieIgnorable(const HTConfigData* cfg, const char* value) {
  if (!cfg || HTList_isEmpty(cfg->ignoredCookieNames)) return false;
  std::string name = cookieName(value);
  HTList* cur = cfg->ignoredCookieNames;
  while (void* o = HTList_nextObject(&cur)) {
    const char* entry = static_cast<const char*>(o);
    // Only the first character counts, so an entry such as "*abc" also accepts every cookie, even
    // one without a name.
    if (entry[0] == '*') return true;
    if (!name.empty() && strcasecomp(entry, name.c_str()) == 0) return true;
  }
  return false;
}

bool aggressiveMatch(const HTConfigData* cfg, LTHD* l) { return HTCache_aggressiveMatch(cfg, l) != 0; }

// A warning of class 1 that carries a date. It waits until the whole head is read, since the Date
// line it is compared with may come later.
struct HeldWarning {
  char* line;
  int64_t date;
};

// Everything one run of the decision collects.
struct Scan {
  HTCacheStream* s;
  LTHD* l;
  const HTConfigData* cfg;
  HTRespHead* head;
  // Stays null when nothing is to be stored; lines then go to the client list alone.
  HTList* store = nullptr;
  HTList* client = nullptr;
  // Counts the entries of the client list and becomes head->count, so each append to or removal
  // from that list must be matched here.
  int clientCount = 0;
  // True means that an external cache manager may still undo a junk state. junkHard and an expiry
  // that stands clear it, so despite its name false is the final case.
  bool hardJunk = true;
  bool expiredNow = false;
  bool varyRefused = false;  // a Vary line this server cannot serve variants for
  bool cdfEnabled = false;
  // Set when the response says no-cache with Set-Cookie as a named field: the cookie line is not
  // stored, so the rest may be.
  bool cookieStorable = false;
  char* combinedCC = nullptr;
  char* combinedVary = nullptr;
  // The Location line after reverse translation. It is held back during the scan and joins both
  // lists afterwards.
  char* location = nullptr;
  const char* cdn = nullptr;
  const char* cdistFile = nullptr;
  HTList* connectionNames = nullptr;
  HTList* privateNames = nullptr;
  HTList* noCacheNames = nullptr;
  HeldWarning held[32];
  int heldCount = 0;
};

// The answer can change during the scan, because a directive may turn the state to CW_JUNK between
// two lines.
bool storing(const Scan& x) { return x.s->state != CW_JUNK && x.s->file; }

// Junk that an external manager cannot lift: with hardJunk false, cache_put_headers does not put
// the earlier state back.
void junkHard(Scan& x) {
  x.s->state = CW_JUNK;
  x.hardJunk = false;
}

void noCacheDirective(Scan& x) {
  HTCacheStream* s = x.s;
  LTHD* l = x.l;
  // A 412 to the proxy's own If-None-Match does not let its no-cache count; the Expires line is
  // ignored in the same case.
  if (s->status == 412 && l->HTOriginINM) return;
  l->HTForceRevalidate = 1;
  l->HTNoCache = 1;
  // With aggressive caching the document is still stored, but HTMustRevalidate is set for it.
  if (aggressiveMatch(x.cfg, l)) {
    HTTRACE(kTrace, "Cache....... caching no-cache document due to aggressive caching\n");
    l->HTMustRevalidate = 1;
  } else {
    HTTRACE(kTrace, "Cache... No Aggressive caching for URL; junk\n");
    // Only the state changes and hardJunk is left alone, so a cache-mgr directive anywhere in the
    // head can still bring the document back.
    s->state = CW_JUNK;
  }
}

int numberAfterEquals(const char* e) { return HTCache_directiveNumber(e); }

// Applies each directive of one Cache-Control line. It may run several times for a head, and its
// effects add up in the stream, the thread data and the scan.
void cacheControl(Scan& x, const char* value) {
  HTCacheStream* s = x.s;
  LTHD* l = x.l;
  char* copy = HTPool_strdup(value, l);
  char* cur = copy;
  while (char* e = HTStr_nextLine(&cur)) {
    if (!*e) continue;
    // Directives are compared by prefix, so the forms with and without '=' reach the same branch,
    // and the search for '=' tells them apart there.
    if (strncasecomp(e, "public", 6) == 0) {
      l->HTRespPublic = 1;
      x.expiredNow = false;
      // While publicOnly is set, decide refuses to store a full response. Public, s-maxage, the
      // two revalidate directives and cache-mgr each lift it.
      s->publicOnly = 0;
    } else if (strncasecomp(e, "no-cache", 8) == 0) {
      const char* eq = strchr(e, '=');
      if (eq) {
        // With field names the response stays storable. Only the named lines are taken out of the
        // stored list in step 13, and the client still receives them.
        addFieldNames(&x.noCacheNames, eq + 1, l);
      } else {
        noCacheDirective(x);
      }
    } else if (strncasecomp(e, "no-transform", 12) == 0) {
      l->HTRespNoTransform = 1;
    } else if (strncasecomp(e, "no-store", 8) == 0) {
      junkHard(x);
      l->HTNoStoreReply = 1;
      l->HTNoStore = 1;
    } else if (strncasecomp(e, "private", 7) == 0) {
      const char* eq = strchr(e, '=');
      if (eq) {
        addFieldNames(&x.privateNames, eq + 1, l);
      } else {
        junkHard(x);
        l->HTRespPrivate = 1;
      }
    } else if (strncasecomp(e, "max-age", 7) == 0) {
      s->maxAgeValue = numberAfterEquals(e);
      s->maxAgeGiven = 1;
    } else if (strncasecomp(e, "s-maxage", 8) == 0) {
      s->sMaxAgeValue = numberAfterEquals(e);
      s->sMaxAgeGiven = 1;
      // For a shared cache s-maxage also carries the meaning of proxy-revalidate, hence the flag
      // beside the number.
      l->HTMustRevalidate = 1;
      s->publicOnly = 0;
    } else if (strncasecomp(e, "must-revalidate", 15) == 0 || strncasecomp(e, "proxy-revalidate", 16) == 0) {
      l->HTMustRevalidate = 1;
      s->publicOnly = 0;
    } else if (strncasecomp(e, "cache-mgr", 9) == 0) {
      l->HTRespPublic = 1;
      s->publicOnly = 0;
      const char* eq = strchr(e, '=');
      const char* name = eq ? eq + 1 : "";
      // Only a configured manager counts. Its presence lets cache_put_headers ignore a soft junk
      // state such as the one from no-cache.
      if (const char* manager = get_extcache_manager(name, l)) {
        s->externalManager = manager;
        HTTRACE(kTrace, "Cache...... externally managed resource %s.\n", name);
      } else {
        HTTRACE(kTrace, "Cache...... manager %s not configured\n", name);
      }
    } else if (strncasecomp(e, "CDFEnabled", 10) == 0) {
      // The flag is written to the open cache file, so without a file the directive has no effect.
      // It counts later only if both CDIST headers came as well.
      if (s->file) {
        int error = 0;
        HTCFsOps_AddCDFFlag(s->file, &error);
        if (!error && HTCache_cdfSupport()) x.cdfEnabled = true;
      }
    } else if (strncasecomp(e, "cachemgr-timeout", 16) == 0) {
      s->managerTimeout = numberAfterEquals(e);
      s->managerTimeoutGiven = 1;
    } else {
      HTTRACE(kTrace, "Cache....... cannot recognize directive %s\n", e);
    }
  }
}

// Joins a Cache-Control or Vary line into the combined line: the first is
// copied whole; a later one replaces the combined line's CR LF with ',' and
// adds its own text from `from` on.
void combine(char** combined, const char* line, size_t from, LTHD* l) {
  // For Vary, "Vary: A" and then "Vary: B" with from = 5 become "Vary: A, B". The first line gives
  // the name, and each later one brings only its value and its own line end.
  if (!*combined) {
    *combined = HTPool_strdup(line, l);
    return;
  }
  std::string text(*combined);
  // The old line end must go first, or the joined text would hold a line break in the middle and
  // read as two headers.
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
  text += ',';
  text += strlen(line) > from ? line + from : "";
  *combined = HTPool_strdup(text.c_str(), l);
}

bool validAge(const char* value, int* out) {
  while (*value == '0' && value[1]) ++value;
  size_t n = strlen(value);
  // Leading zeros are gone by now, so more than ten digits cannot fit an int. An empty value fails
  // too.
  if (n == 0 || n > 10) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!isdigit(static_cast<unsigned char>(value[i]))) return false;
  }
  // Strings of equal length made of digits compare like numbers: 2147483647 passes and 2147483648
  // is refused, before strtol could overflow an int.
  if (n == 10 && strcmp(value, "2147483647") > 0) return false;
  *out = static_cast<int>(strtol(value, nullptr, 10));
  return true;
}

// One line of the head; sets where it goes.
void scanLine(Scan& x, char* line, bool* toStore, bool* toClient) {
  HTCacheStream* s = x.s;
  LTHD* l = x.l;
  const HTConfigData* cfg = x.cfg;
  bool http10Out = s->request && s->request->http10Outbound;
  bool outbound = cfg && cfg->outboundPersistence;
  *toStore = *toClient = true;
  // The first letter narrows the comparisons to a few names. Both targets start as true, so a
  // header unknown here is stored and relayed unchanged.
  switch (tolower(static_cast<unsigned char>(line[0]))) {
    case 'a':
      if (nameIs(line, "AGE:")) {
        *toStore = false;
        // Age goes to the client but not into the stored block. decide keeps the age as part of
        // the sent_time attribute.
        s->ageSeen = 1;
        if (!validAge(valueOf(line, l), &s->ageValue)) {
          junkHard(x);
          HTTRACE(kTrace, "Cache....... Throwing away file due to invalid age header\n");
        }
        return;
      }
      break;
    case 'c':
      if (nameIs(line, "CONTENT-LENGTH:")) {
        // A 304 has no body, so its length would mislead whoever reads the head. The line goes to
        // neither list, and the origin connection is not kept.
        if (s->status == 304) {
          *toStore = *toClient = false;
          l->HTOriginClose = 1;
        } else {
          s->contentLength = strtoull(valueOf(line, l), nullptr, 10);
          l->HTOut.content_length = static_cast<int64_t>(s->contentLength);
          s->contentLengthSeen = 1;
        }
        return;
      }
      if (nameIs(line, "CONTENT-TYPE:")) {
        l->HTContentType = HTToken_for(valueOf(line, l));
        return;
      }
      if (nameIs(line, "CONNECTION:")) {
        *toStore = *toClient = false;
        // Tokens other than close and keep-alive name further headers meant for this hop only.
        // They are collected now and removed in step 13, because such a header may stand before
        // the Connection line.
        char* cur = valueOf(line, l);
        while (char* e = HTStr_nextLine(&cur)) {
          if (!*e) continue;
          if (strcasecomp(e, "close") == 0) {
            l->HTOriginClose = 1;
          } else if (strcasecomp(e, "keep-alive") == 0) {
            // The origin connection stays open only if the request went out as HTTP/1.1 and
            // outbound persistence is configured.
            l->HTOriginClose = http10Out || !outbound ? 1 : 0;
          } else {
            HTTRACE(kTraceProxy, "Proxy.......Connection header specifies remove header %s\n", e);
            addName(&x.connectionNames, e, strlen(e), l);
          }
        }
        return;
      }
      if (nameIs(line, "CACHE-CONTROL:")) {
        s->cacheControlSeen = 1;
        // Once a combined line exists, later lines must join it even if the state has turned to
        // junk, or the client would get part of the value out of place. When nothing is stored
        // from the start, the lines pass through singly.
        if (storing(x) || x.combinedCC) {
          combine(&x.combinedCC, line, 15, l);
          *toStore = *toClient = false;
        }
        cacheControl(x, valueOf(line, l));
        return;
      }
      if (nameIs(line, "CDIST_CDN:")) {
        x.cdn = valueOf(line, l);
        return;
      }
      if (nameIs(line, "CDIST_FILENAME:")) {
        x.cdistFile = valueOf(line, l);
        return;
      }
      break;
    case 'd':
      if (nameIs(line, "DATE:")) {
        s->dateValue = parse_http_time(valueOf(line, l));
        return;
      }
      break;
    case 'e':
      if (nameIs(line, "EXPIRES:")) {
        if (s->status == 412 && l->HTOriginINM) {
          HTTRACE(kTraceProxy, "Proxy....... ignoring Expires header due to 412 Reply\n");
          return;
        }
        s->expires = parse_http_time(valueOf(line, l));
        s->expiresSeen = 1;
        int margin = cfg ? cfg->cacheTimeMargin : 120;
        // The date must lie more than the margin ahead. With a margin of 120 and a time of 1000,
        // an Expires of 1120 counts as expired and 1121 does not. Under forcedExpiry any date is
        // accepted.
        if (HTTime_now() + margin < s->expires || (cfg && cfg->forcedExpiry)) {
          // Under forcedExpiry a date of 0 gets this far; it becomes 1, so that expires is not
          // zero although the header was given.
          if (s->expires == 0) {
            s->expires = 1;
            HTTRACE(kTrace, "Expiry...... (0) given by remote, but deferring decision...\n");
          }
        } else {
          x.expiredNow = true;
          HTTRACE(kTrace, "Expires..... NOW!\n");
        }
        return;
      }
      if (nameIs(line, "ETAG:")) {
        const char* v = strchr(line, ':') + 1;
        while (*v && static_cast<unsigned char>(*v) <= ' ') ++v;
        const char* first = strchr(v, '"');
        const char* second = first ? strchr(first + 1, '"') : nullptr;
        if (second) {
          // The copy starts at the value and not at the first quote, which keeps a weak mark:
          // W/"abc" is taken as seven characters, both quotes included.
          l->HTRespETag = HTPool_strndup(v, static_cast<size_t>(second - v + 1), l);
        } else {
          junkHard(x);
          HTTRACE(kTrace, "Cache....... throwing away (junk)file 'cuz etag is %s. (length=%u bytes).\n",
                  "unterminated (and possibly too long)", static_cast<unsigned>(strlen(v)));
        }
        return;
      }
      break;
    case 'k':
      if (nameIs(line, "KEEP-ALIVE:")) {
        *toStore = *toClient = false;  // hop-by-hop
        return;
      }
      break;
    case 'l':
      if (nameIs(line, "LAST-MODIFIED:")) {
        s->lastModified = parse_http_time(valueOf(line, l));
        return;
      }
      if (nameIs(line, "LOCATION:") && cfg && cfg->reverseRules) {
        char* url = valueOf(line, l);
        // On success url holds the translated address. The original line goes to neither list, and
        // the rebuilt one is added to both in step 10.
        if (HTRevTranslateRes(&url, l)) {
          std::string rebuilt(line, 10);
          rebuilt += url;
          rebuilt += "\r\n";
          x.location = HTPool_strdup(rebuilt.c_str(), l);
          HTTRACE(kTrace, "Local...... changed to %s.\n", url);
          *toStore = *toClient = false;
        }
        return;
      }
      break;
    case 'p':
      if (nameIs(line, "PUBLIC:")) {
        *toStore = *toClient = false;
        HTTRACE(kTrace, "Public...... header being consumed.\n");
        return;
      }
      if (nameIs(line, "PRAGMA:")) {
        char* cur = valueOf(line, l);
        while (char* e = HTStr_nextLine(&cur)) {
          if (strncasecomp(e, "no-cache", 8) == 0) noCacheDirective(x);
        }
        return;
      }
      if (nameIs(line, "PROXY-CONNECTION:")) {
        *toStore = *toClient = false;
        char* cur = valueOf(line, l);
        while (char* e = HTStr_nextLine(&cur)) {
          if (strcasecomp(e, "close") == 0) {
            l->HTOriginClose = 1;
          } else if (strcasecomp(e, "keep-alive") == 0) {
            l->HTOriginClose = http10Out || !outbound ? 1 : 0;
          } else if (*e) {
            addName(&x.connectionNames, e, strlen(e), l);
          }
        }
        return;
      }
      if (nameIs(line, "PROXY-AUTHENTICATE:")) {
        // Hop-by-hop: for a client whose credentials go on to the next proxy.
        *toStore = false;
        *toClient = HTMyStaticConfig.forwardProxyAuthHeader != 0;
        return;
      }
      break;
    case 's':
      if (nameIs(line, "SET-COOKIE:")) {
        *toStore = false;
        s->setCookieSeen = 1;
        // One cookie that may not be ignored is enough: the flag is cleared for the whole
        // response, and no later cookie sets it again.
        if (!cookieIgnorable(cfg, valueOf(line, l))) s->cookieAllowed = 0;
        return;
      }
      break;
    case 't':
      if (nameIs(line, "TRANSFER-ENCODING:")) {
        *toStore = false;
        HTTRACE(kTrace, "Proxying chunked data to client without caching.\n");
        return;
      }
      if (nameIs(line, "TE:") || nameIs(line, "TRAILER:")) {
        *toStore = *toClient = false;  // hop-by-hop
        return;
      }
      break;
    case 'u':
      if (nameIs(line, "UPGRADE:")) {
        *toStore = *toClient = false;  // hop-by-hop
        return;
      }
      break;
    case 'v':
      if (nameIs(line, "VARY:")) {
        if (HTCache_varyMakesVariants(line)) {
          if (!HTVary_isEnabled()) {
            // Without variants a copy would be served to requests it was
            // not made for: the response is relayed and not stored (a 304
            // refreshes the copy for this reply only, decide()).
            x.varyRefused = true;
            if (s->status != 304) junkHard(x);
            HTTRACE(kTrace, "Cache....... Vary without variant support; not storing.\n");
          } else if (HTCache_varyHasStar(line)) {
            // A star means that no stored copy can be matched by request headers alone, so the
            // copy must be checked with the origin.
            l->HTForceRevalidate = 1;
            l->HTMustRevalidate = 1;
          }
        }
        if (storing(x) || x.combinedVary) {
          combine(&x.combinedVary, line, 5, l);
          *toStore = *toClient = false;
        }
        return;
      }
      if (nameIs(line, "VIA:")) {
        *toStore = *toClient = false;
        // The received value is set aside; viaLine decides by configuration whether it returns,
        // alone or in front of this server's own entry.
        s->savedVia = valueOf(line, l);
        return;
      }
      break;
    case 'w':
      if (nameIs(line, "WARNING:")) {
        *toStore = *toClient = false;
        char* value = valueOf(line, l);
        char* cur = value;
        int64_t date = 0;
        int codeClass = 0;
        // One header may hold several warnings, and each becomes a line of its own. Those not held
        // go straight to the lists, which is why the original line goes to neither.
        while (char* w = HTWarning_parse(&cur, &date, &codeClass, l)) {
          // Class 1 warnings speak of freshness and are valid only with the Date they were made
          // for. When the 32 places are taken, further ones are passed on without that test.
          if (codeClass == 1 && date != 0 && x.heldCount < 32) {
            x.held[x.heldCount++] = HeldWarning{w, date};
            continue;
          }
          if (x.store) {
            HTList_append(x.store, w);
            s->headerLength += static_cast<unsigned>(strlen(w));
          }
          HTList_append(x.client, w);
          x.clientCount += 1;
        }
        return;
      }
      if (nameIs(line, "WWW-AUTHENTICATE:")) {
        // NTLM authenticates a connection and not a single request, so its messages must all
        // travel over the same one.
        const char* ntlm = HTStr_caseFind(line, "NTLM");
        if (ntlm) {
          SessionInfo* session = l->session;
          // With its line end a bare "NTLM" offer is six characters, so fewer than nine means that
          // no challenge data follows. A real challenge needs the client connection to stay.
          if (strlen(ntlm) < 9) {
            // The offer opens a new exchange, and the client connection is closed after this
            // reply.
            HTStream_closeAfter(l);
          } else if (session && session->keepAlive == HT_KA_UNDECIDED) {
            // The count rises only on the change from undecided, so a session is counted once here
            // however many challenges pass.
            HTConn_persistentUp();
            session->keepAlive = HT_KA_PERSIST;
          }
        }
        return;
      }
      break;
    default: break;
  }
  HTTRACE(kTrace, "Cache....... ignoring unrecognized header %s", line);
}

// Adds one line to both lists and keeps headerLength and clientCount in step. The lists share the
// same text, so it must not be altered or freed through either of them.
void appendBoth(Scan& x, char* line) {
  if (x.store) {
    HTList_append(x.store, line);
    x.s->headerLength += static_cast<unsigned>(strlen(line));
  }
  HTList_append(x.client, line);
  x.clientCount += 1;
}

void viaLine(Scan& x) {
  // The reply policy sits in bits 4 to 7 of proxyVia: 1 keeps the received Via, 2 adds this
  // server, and 3 does both. A setting of 0x30 gives 3, which is also the default without a
  // configuration.
  int reply = x.cfg ? (x.cfg->proxyVia >> 4) & 0xF : 3;
  if (reply == 0) return;
  std::string text = "Via: ";
  bool kept = false;
  if ((reply & 1) && x.s->savedVia && *x.s->savedVia) {
    text += x.s->savedVia;
    kept = true;
  }
  if (reply & 2) {
    if (kept) text += ", ";
    text += x.s->originVersion ? x.s->originVersion : "HTTP/1.1";
    text += ' ';
    text += HTHostName() ? HTHostName() : "";
    text += " (";
    text += HTServerName_extract();
    text += ')';
  }
  // Five is the length of "Via: ", so nothing was added, as with policy 1 when the origin sent no
  // Via.
  if (text.size() == 5) return;
  text += "\r\n";
  appendBoth(x, HTPool_strdup(text.c_str(), x.l));
}

// Steps 1 and 2: the status line and the status; false when the origin
// misbehaved (nothing goes on).
bool statusStep(HTCacheStream* s, HTRespHead* head, const HTConfigData* cfg, LTHD* l) {
  bool http10Out = s->request && s->request->http10Outbound;
  char* line = head->statusLine ? head->statusLine : const_cast<char*>("");
  if (strncmp(line, "HTTP/1.1 ", 9) == 0) {
    s->originVersion = "HTTP/1.1";
    // An HTTP/1.1 origin keeps its connection by default, so the flag starts as open here and as
    // close for older ones. Connection headers may change it during the scan.
    l->HTOriginClose = !http10Out && cfg && cfg->outboundPersistence ? 0 : 1;
  } else {
    l->HTOriginClose = 1;
    const char* blank = strpbrk(line, " \t");
    if (!blank) {
      s->originVersion = "HTTP/0.9";
      HTTRACE(kTrace, "Status...... line was too ugly; won't modify (was \"%s\").\n", line);
    } else {
      s->originVersion = HTPool_strndup(line, static_cast<size_t>(blank - line), l);
      // The client gets an HTTP/1.1 status line while originVersion keeps what the origin spoke:
      // "HTTP/1.0 200 OK" is sent on as "HTTP/1.1 200 OK", and viaLine still reports HTTP/1.0.
      head->statusLine = HTPool_concat(l, "HTTP/1.1 ", blank + 1, nullptr);
      HTTRACE(kTrace, "New......... status line built: \"%s\".\n", head->statusLine);
    }
  }
  int status = head->status;
  s->status = status;
  // A 304 has no body to relay in chunks, so it goes on to the tests below and can still renew the
  // stored copy.
  if (l->HTChunkedRelay && status != 304) {
    s->state = CW_JUNK;
    HTTRACE(kTrace, "Cache....... proxying chunked data.; because chunked ??\n");
  } else if (storedStatus(status)) {
    s->state = CW_HEADERS;
  } else if (status == 304 && (l->HTOriginIMS || l->HTOriginINM)) {
    s->state = CW_UPDATED;
    s->created = 1;
    HTTRACE(kTrace, "Cache....... not-modified response (RC=%d) from remote\n", status);
  } else if (status == 412 || status == 304) {
    // Nobody sent a condition, so a 304 or 412 is no answer to the request. The false result makes
    // cache_put_headers hold the head back.
    if (!s->clientConditional && l->HTHiddenProxy) {
      s->state = CW_JUNK;
      HTStream_closeAfter(l);
      s->originMisbehaved = 1;
      l->HTBodyPending = 0;
      l->HTOriginClose = 1;
      HTTRACE(kTraceProxy, "Proxy....... Origin Server responded to an unconditional request with %d.\n", status);
      return false;
    }
    s->state = CW_JUNK;
    HTTRACE(kTrace, "Cache....... junking 'cuz RC=%d.\n", status);
  } else if (status == -1) {
    // A reply with status -1 is relayed as a 200 and not stored, and the client connection closes
    // after it.
    s->state = CW_JUNK;
    s->status = 200;
    head->status = 200;
    HTStream_closeAfter(l);
  } else {
    s->state = CW_JUNK;
  }
  return true;
}

// Step 3: a stale copy that a full response replaces.
void oldCopyStep(HTCacheStream* s, const HTConfigData* cfg, LTHD* l) {
  // There is nothing to replace without a file, with one this request has made itself, or when a
  // 304 is about to renew it.
  if (!s->file || s->created || s->state == CW_UPDATED) return;
  bool keepExpired = cfg && cfg->keepExpired;
  int error = 0;
  // With keepExpired the old copy normally stays until the new one is complete. If the new reply
  // cannot be stored, the old copy goes at once in either setting.
  if (!keepExpired || s->state == CW_JUNK) {
    HTTRACE(kTrace, "Cache....... cache_put_headers deleting invalid cache file.\n");
    // Readers waiting on this file are woken before it goes, as no further data will come for
    // them.
    if (s->state == CW_JUNK) HTCFsOps_WakeupReader(&s->file, &error);
    HTCFsOps_DeleteFile(s->file, &error);
    HTCFsOps_Close(&s->file, &error);
    s->file = nullptr;
  } else {
    HTTRACE(kTrace, "Cache....... cache_put_headers delay deleting until updated\n");
  }
  if (s->state == CW_JUNK) return;
  HTCFsHandle* cache = cfg ? cfg->cache : nullptr;
  error = 0;
  if (keepExpired) {
    // The new body goes to a temporary file, because the expired copy still occupies the name.
    HTCFsOps_CreateTempFile(cache, &s->file, l->HTCacheName, 0, 0, 0, 0, &error);
  } else {
    HTCFsOps_CreateFile(cache, &s->file, l->HTCacheName, 0, 0, 0, 0, &error);
  }
  if (error == 0 && s->file) {
    s->created = 1;
    HTTRACE(kTrace, "Cache....... cache_put_headers created file.\n");
  } else {
    s->file = nullptr;
    // A failed create costs only the stored copy; the reply is still relayed to the client.
    s->state = CW_JUNK;
    HTTRACE(kTrace, "Cache....... cache_put_headers create failed; error=%d.\n", error);
  }
}

// Steps 15 and 16: the store decision; the header block is written.
void decide(Scan& x, char* block) {
  HTCacheStream* s = x.s;
  LTHD* l = x.l;
  if (s->status == 304) {
    HTCacheExpiry(s);
    if (s->file && HTCache_mergeNotModified(s, x.store ? x.store : x.client, x.connectionNames, x.privateNames,
                                            x.noCacheNames, l) < 0) {
      if (s->mergedBlock) {
        // The origin has confirmed the stored body: this reply is served
        // with the merged head held in memory, and the copy goes after it.
        HTTRACE(kTrace, "Cache....... header merge not stored; serving the copy once, then dropping it.\n");
        s->deleteAfterUpdate = 1;
      } else {
        HTTRACE(kTrace, "Cache....... header merge failed, junking cache file.\n");
        HTCache_dropFile(s);
        s->state = CW_JUNK;
        // The 304 answers the proxy's own condition. A client that sent
        // none must not get it: the head is held back and the end of the
        // stream answers as for a copy that cannot be served (the file is
        // gone), with error 500.
        if (!HTCache_clientConditional(l) && !l->HTForwardToOwner) s->serveFromCache = 1;
      }
    }
    // For a 304 publicOnly does not prevent the update, unlike for a full response below: the copy
    // is confirmed and no new one is made.
    if (s->publicOnly) {
      s->state = CW_UPDATED;
      HTTRACE(kTrace,
              "Updating... client sent an auth header ?? 304 response received, unable to resend request, update "
              "cache copy and return cached object. \n");
    }
    if (s->state != CW_JUNK) {
      s->state = CW_UPDATED;
      HTTRACE(kTrace, "Updating.... cache attributes\n");
    }
    // The stored copy may carry the max-age an expired Expires yields to;
    // a Vary line this server cannot serve variants for lets the copy serve
    // this reply (the origin has just confirmed it for this request) and
    // no later one.
    bool expired = x.expiredNow && !HTCache_ageDirectiveGiven(s);
    if (expired || x.cookieStorable || x.varyRefused) {
      s->state = CW_UPDATED;
      // The copy answers this one reply and is removed after the update, so that no later request
      // meets it.
      s->deleteAfterUpdate = 1;
    }
    return;
  }
  if (!storedStatus(s->status) || s->publicOnly || s->state == CW_JUNK) {
    s->age = 0;
    s->state = CW_JUNK;
    return;
  }
  // headerLength lacks the final CR LF, so two bytes are reserved. This test is what keeps the
  // memcpy loop below inside the block.
  if (s->headerLength > HT_CACHE_BLOCK_MAX - 2) {
    HTTRACE(kTrace, "Cache....... got %u bytes of headers (must discard)!\n", s->headerLength);
    s->age = 0;
    s->state = CW_JUNK;
  } else if (!HTCacheExpiry(s) && !x.cdfEnabled) {
    s->state = CW_JUNK;
    HTTRACE(kTrace, "Cache.......  not worth caching ?? \n");
  } else {
    s->state = CW_COPY_BODY;
    HTTRACE(kTrace, "Cache....... keeping %s (%u bytes headers).\n", s->url ? s->url : "", s->headerLength);
  }
  // This runs after the state is chosen and can overrule it. A response with a cookie is kept only
  // if it is public, names Set-Cookie under no-cache, or has nothing but ignorable cookies.
  if (s->setCookieSeen && !l->HTRespPublic && !x.cookieStorable && s->cookieAllowed == 0) {
    s->state = CW_JUNK;
    HTTRACE(kTrace, "Cache....... content isn't public, and contains a cookie --> JUNK!\n");
  }
  if (HTMyStaticConfig.cdfAware && x.cdn && x.cdistFile && l->HTCacheName) {
    insertFileUrlMapping(x.cdn, x.cdistFile, l->HTCacheName);
    s->published = x.cdfEnabled ? 1 : 0;
    s->announcedCdn = x.cdn;
    s->announcedFile = x.cdistFile;
  }
  if (s->state == CW_JUNK || !s->file || !block) return;
  // The block holds the status in bytes 0 to 2, CR LF, the length in bytes 5 to 8, and CR LF
  // again. The header lines start after the prefix.
  int pos = HT_CACHE_BLOCK_PREFIX;
  HTList* cur = x.store;
  while (void* o = HTList_nextObject(&cur)) {
    size_t n = strlen(static_cast<char*>(o));
    memcpy(block + pos, o, n);
    pos += static_cast<int>(n);
  }
  memcpy(block + pos, "\r\n", 2);
  pos += 2;
  char length[16];
  // The length is known only now, so its field is filled last. It is always four characters wide,
  // padded with blanks: 523 becomes " 523".
  snprintf(length, sizeof length, "%4d", pos % 10000);
  memcpy(block + 5, length, 4);
  memcpy(block + 9, "\r\n", 2);
  HTCAttr attr{};
  attr.expires = static_cast<uint32_t>(s->expires);
  attr.last_modified = static_cast<uint32_t>(s->lastModified);
  attr.max_unused = static_cast<uint32_t>(get_unused_expiry(s->url ? s->url : "", l));
  // The age is taken off so that the copy counts from when the origin sent it: a reply received at
  // 1000 with an age of 30 is recorded as 970.
  attr.sent_time = static_cast<uint32_t>(s->responseTime - s->age);
  // The attribute is a single byte, so the delay is held between 1 and 255: 0 becomes 1, and 300
  // becomes 255 instead of wrapping to 44.
  int delay = s->responseDelay < 1 ? 1 : s->responseDelay > 255 ? 255 : s->responseDelay;
  attr.load_delay = static_cast<uint8_t>(delay);
  HTCFsOps_SetAttr(s->file, static_cast<int>(HTCache_storeAttrMask(s)), &attr);
  int error = 0;
  HTCFsOps_WriteHeaders(s->file, block, pos, s->contentLengthSeen, &error);
  if (error) {
    HTTRACE(kTrace, "Cache....... failed to write to '%s' - aborting file save!\n", s->url ? s->url : "");
    // The caller sees the junk state and drops the file, while the client's reply goes on.
    s->state = CW_JUNK;
  }
}

}  // namespace

// Runs the whole decision for one head. HT_HEAD_HELD means that the head does not go on,
// HT_HEAD_INTERIM that a final reply is still to come, and any other result is that of the next
// stream.
int cache_put_headers(HTRespStream* st, HTRespHead* head) {
  HTCacheStream* s = reinterpret_cast<HTCacheStream*>(st);
  LTHD* l = s->l;
  const HTConfigData* cfg = HTConfig_current(l);
  s->state = CW_HEADERS;
  if (!statusStep(s, head, cfg, l)) return HT_HEAD_HELD;
  // This needs the state that statusStep has just set, and it may replace or clear s->file, so the
  // storing test has to come after it.
  oldCopyStep(s, cfg, l);

  Scan x;
  x.s = s;
  x.l = l;
  x.cfg = cfg;
  x.head = head;
  char* block = nullptr;
  // A 304 that renews a copy also comes through here; its stored list is what decide merges into
  // the old head.
  if (storing(x)) {
    HTTRACE(kTrace, "Cache....... cache_put_headers working with a cache file.\n");
    x.store = HTList_new();
    block = static_cast<char*>(HTPool_calloc(1, HT_CACHE_BLOCK_MAX, l));
    int status = s->status >= 0 && s->status < 1000 ? s->status : 0;
    // The status is written as three digits, so 203 becomes '2', '0', '3'. A value outside 0 to
    // 999 was turned into 000 above.
    block[0] = static_cast<char>('0' + status / 100);
    block[1] = static_cast<char>('0' + status / 10 % 10);
    block[2] = static_cast<char>('0' + status % 10);
    block[3] = '\r';
    block[4] = '\n';
    s->headerLength = HT_CACHE_BLOCK_PREFIX;
  }
  // Kept so that an external manager can undo what the directives do to the state during the scan.
  int stateBefore = s->state;
  // A response that was junk before the scan is beyond the manager's reach.
  x.hardJunk = s->state != CW_JUNK;
  x.client = HTList_new();
  HTList* cur = head->lines;
  while (void* o = HTList_nextObject(&cur)) {
    char* line = static_cast<char*>(o);
    bool toStore = true, toClient = true;
    scanLine(x, line, &toStore, &toClient);
    if (toStore && x.store) {
      HTList_append(x.store, line);
      s->headerLength += static_cast<unsigned>(strlen(line));
    }
    if (toClient) {
      HTList_append(x.client, line);
      x.clientCount += 1;
    }
  }

  // Steps 6 and 7. An Expires in the past, or one that is no date, yields
  // to a max-age or s-maxage of the response, whichever line came first.
  x.cdfEnabled = x.cdfEnabled && x.cdn && x.cdistFile;
  // This can be judged only after the scan, when both the Expires line and the age directives have
  // been seen.
  if (x.expiredNow && HTCache_ageDirectiveGiven(s)) {
    HTTRACE(kTrace, "Expires..... overridden by max-age or s-maxage.\n");
    x.expiredNow = false;
  }
  if (x.expiredNow && !x.cdfEnabled) {
    x.hardJunk = false;
    if (s->file) {
      if (s->status == 304) {
        // Decided once the merge has read the stored directives too.
        HTTRACE(kTrace, "Cache....... junk state for 304 response, will delay deleting the file.\n");
      } else {
        s->state = CW_JUNK;
        HTTRACE(kTrace, "Cache.... junking because expired and no CDF enabled\n");
        HTCache_dropFile(s);
      }
    }
  } else if (x.hardJunk && s->externalManager) {
    s->state = stateBefore;
    HTTRACE(kTrace, "Cache.... cache control says junk;ignoring because cache-mgr present\n");
  }
  HTTRACE(kTrace, "Cache.... state is %d\n", s->state);

  // Step 8.
  if (s->file) HTAdmit_SizeCheck(s, l);
  // Without a length the size of the body is unknown, so the next stream is told not to wait for
  // it. A 304 has no body to hold.
  if (!s->contentLengthSeen && s->status != 304) HTRespStream_message(st->target, HTMSG_DONT_BUFFER, nullptr);
  // The combined line returns to the client list even if the state is junk by now, since its parts
  // were taken out of both lists.
  if (x.combinedCC) appendBoth(x, x.combinedCC);
  if (x.combinedVary) {
    appendBoth(x, x.combinedVary);
    l->HTRespVary = x.combinedVary;
  }

  // Step 9.
  if (storedStatus(s->status) && s->file && l->HTCacheName) {
    const char* cacheUri = HTUriTransTable_registerUri(l->HTCacheName, l);
    if (cacheUri && strcmp(cacheUri, l->HTCacheName) != 0) {
      HTTRACE(kTrace, "Cache....... re-create file %s.\n", l->HTCacheName);
      int error = 0;
      HTCFsOps_DeleteFile(s->file, &error);
      HTCFsOps_Close(&s->file, &error);
      s->file = nullptr;
      HTCFsOps_CreateFile(cfg ? cfg->cache : nullptr, &s->file, l->HTCacheName, 0, 0, 0, 0, &error);
      // Without a file decide writes no header block, and the reply is only relayed.
      if (error) s->file = nullptr;
    }
  }

  // Steps 10 to 12.
  if (x.location) appendBoth(x, x.location);
  viaLine(x);
  for (int i = 0; i < x.heldCount; ++i) {
    // A held warning survives only if its date equals the Date header. Without a readable Date all
    // held warnings are dropped.
    if (s->dateValue != 0 && x.held[i].date == s->dateValue) appendBoth(x, x.held[i].line);
  }

  // Step 13.
  if (x.connectionNames) {
    removeNamed(x.store, x.connectionNames);
    int n = removeNamed(x.client, x.connectionNames);
    x.clientCount -= n;
    HTTRACE(kTrace, "Cache....... removed %d '%s' headers from client list due to connection header.\n", n,
            static_cast<const char*>(HTList_slot(x.connectionNames, 0)));
  }
  // These fields are kept out of the stored copy only; the client that asked still receives them.
  removeNamed(x.store, x.privateNames);
  removeNamed(x.store, x.noCacheNames);
  if (x.noCacheNames && HTList_findString(x.noCacheNames, "Set-Cookie:", 0)) x.cookieStorable = true;
  // removeNamed does not adjust headerLength, so the sum is taken again before decide tests it
  // against the limit.
  if (x.store) s->headerLength = storedLength(x.store);

  // Step 14.
  SessionInfo* session = l->session;
  // With neither a length nor chunks, only the end of the connection can mark the end of the body,
  // so both sides close.
  if (!s->contentLengthSeen && !bodiless(s->status) && !l->HTChunkedRelay) {
    HTTRACE(kTrace, "Remote...... never sent content-length%s!\n", "");
    HTStream_closeAfter(l);
    l->HTOriginClose = 1;
  }
  bool closing = !session || session->keepAlive < 1;
  // Added after step 13, so that a name from the origin's Connection header cannot remove it, and
  // to the client list only. Both headers form a single entry, hence the count of one.
  HTList_append(x.client, HTPool_strdup(closing ? "Connection: close\r\nProxy-Connection: close\r\n"
                                                : "Connection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n",
                                        l));
  x.clientCount += 1;

  // Steps 15 to 17.
  decide(x, block);
  if (s->state == CW_JUNK && s->file) HTCache_dropFile(s);

  // Step 18: the client's head.
  HTList_delete(head->lines);
  // The head takes over the client list. The other lists are deleted, but the line texts must
  // outlive them, since the client list points to the same strings.
  head->lines = x.client;
  head->count = x.clientCount;
  HTList_delete(x.store);
  HTList_delete(x.connectionNames);
  HTList_delete(x.privateNames);
  HTList_delete(x.noCacheNames);
  // The final reply comes through the same stream, and a length seen on the interim head must not
  // count for it.
  if (s->status == 100) s->contentLengthSeen = 0;
  // The method sent to the origin decides, as it may differ from the client's. A HEAD sent out
  // brings no body, whatever its Content-Length says.
  int m = s->request ? (s->request->methodToSend != HT_METHOD_UNKNOWN ? s->request->methodToSend : s->request->method)
                     : HT_METHOD_UNKNOWN;
  if (bodiless(s->status) || m == HT_METHOD_HEAD || (s->contentLengthSeen && s->contentLength == 0)) {
    l->HTBodyPending = 0;
  }
  s->responseTime = s->responseTime ? s->responseTime : HTTime_now();

  // Step 19.
  if (s->status == 100) {
    // The bodiless test above has just cleared this, but the final reply is still to be read from
    // the origin.
    l->HTBodyPending = 1;
    if ((l->HTClientProtocolMajor >= 1 && l->HTClientProtocolMinor >= 1) || l->HTExpectContinue) {
      HTTRACE(kTraceProxy, "Proxy.......Forwarding 100 response to client\n");
      HTLib_streamStep(st->target, head, l);
    } else {
      HTTRACE(kTraceProxy, "Proxy.......Swallowing 100 reply\n");
    }
    return HT_HEAD_INTERIM;
  }
  // A 101 is left out because it ends the HTTP exchange by switching protocols, so it is passed on
  // as a final reply.
  if (s->status > 101 && s->status < 200 &&
      (l->HTClientProtocolMajor < 1 || (l->HTClientProtocolMajor == 1 && l->HTClientProtocolMinor == 0))) {
    // An HTTP/1.0 client knows no interim replies: it would take this one
    // for the final reply.
    l->HTBodyPending = 1;
    HTTRACE(kTraceProxy, "Proxy.......Swallowing %d reply for an HTTP/1.0 client\n", s->status);
    return HT_HEAD_INTERIM;
  }
  // The 304 answered the proxy's condition and not the client's, so the client must get the stored
  // document instead of this head.
  if (s->status == 304 &&
      ((s->state == CW_UPDATED && !s->clientConditional && !l->HTForwardToOwner) || s->serveFromCache)) {
    s->serveFromCache = 1;
    HTTRACE(kTrace, "Cache....... stream not forwarding headers (got not-modified, will serve from cache)\n");
    return HT_HEAD_HELD;
  }
  return HTLib_streamStep(st->target, head, l);
}

// Takes the next warning from a comma-separated value and returns it as a complete header line
// from the pool. The cursor moves past it, and null marks the end, so callers loop until then.
char* HTWarning_parse(char** cursor, int64_t* warnDate, int* codeClass, LTHD* lthd) {
  if (warnDate) *warnDate = 0;
  if (codeClass) *codeClass = 0;
  if (!cursor || !*cursor) return nullptr;
  char* p = *cursor;
  while (*p == ' ' || *p == '\t' || *p == ',') ++p;
  if (!*p) {
    *cursor = p;
    return nullptr;
  }
  std::string out = "Warning: ";
  int digits = 0;
  while (isdigit(static_cast<unsigned char>(p[digits]))) ++digits;
  // A code needs two or three digits and then a blank or the end, so "1104 x" is no code and is
  // taken as free text.
  bool coded = (digits == 2 || digits == 3) && (p[digits] == ' ' || p[digits] == '\t' || p[digits] == '\0');
  if (!coded) {
    // Not a warning-value of the usual form: the rest goes as it is.
    out += p;
    // The cursor reaches the end of the text, so the next call returns null and the caller's loop
    // stops.
    p += strlen(p);
  } else {
    // Code 110 gives class 1 and 214 gives class 2. A code of two digits gives 0, so the caller
    // does not hold it.
    if (codeClass) *codeClass = digits == 3 ? p[0] - '0' : 0;
    out.append(p, static_cast<size_t>(digits));
    out += ' ';
    p += digits;
    while (*p == ' ' || *p == '\t') ++p;
    const char* agent = p;
    while (*p && *p != '"') ++p;
    const char* agentEnd = p;
    while (agentEnd > agent && (agentEnd[-1] == ' ' || agentEnd[-1] == '\t')) --agentEnd;
    out.append(agent, static_cast<size_t>(agentEnd - agent));
    if (*p == '"') {
      const char* textStart = p;
      ++p;
      while (*p && *p != '"') {
        // A backslash takes the next character with it, so an escaped quote does not end the text.
        // The test of p[1] keeps a final backslash from stepping over the terminator.
        if (*p == '\\' && p[1]) ++p;
        ++p;
      }
      if (*p == '"') ++p;
      out += ' ';
      out.append(textStart, static_cast<size_t>(p - textStart));
      while (*p == ' ' || *p == '\t') ++p;
      if (*p == '"') {
        const char* dateStart = p;
        ++p;
        while (*p && *p != '"') ++p;
        // The parser gets the date without its quotes, while the line keeps them. The comma within
        // an HTTP date is passed here and cannot be mistaken for the one between two warnings.
        std::string date(dateStart + 1, static_cast<size_t>(p - dateStart - 1));
        if (*p == '"') ++p;
        out += ' ';
        out.append(dateStart, static_cast<size_t>(p - dateStart));
        if (warnDate) *warnDate = parse_http_time(date.c_str());
      }
    }
    while (*p && *p != ',') ++p;
  }
  *cursor = p;
  out += "\r\n";
  return HTPool_strdup(out.c_str(), lthd);
}
