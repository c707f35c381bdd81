// Serving a cached object (status line, stored headers, warnings,
// connection and Age headers, then the body in blocks a range stream may
// skip), the Warning line builder, and the refresh of a stored copy after
// a 304: the merge of the 304's headers into the stored block and the
// final update at the end of the response.
#include "server/proxy/cache_road/cache_serve.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>
#include <string>

#include "corvlib/htfields.h"
#include "corvlib/htstring.h"
#include "corvlib/httime.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/socket.h"
#include "corvlib/stream.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "server/cache/cfs_ops.h"
#include "server/cdist/cdist_mapping.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/pattern_values.h"
#include "server/config/static_config.h"
#include "server/proxy/cache_road/cache_peek.h"
#include "server/proxy/cache_road/cache_stream.h"
#include "server/streams/stream_util.h"
#include "server/utils/api_steps.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"
#include "server/utils/session.h"
#include "server/utils/time_parsers.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_CGI;
constexpr HTTraceComponent kTraceProxy = HT_TRACE_PROXY;
// Body blocks read from the store: large enough that a big body goes to the
// client in few writes, each straight from this buffer.
constexpr int kBlock = 64 * 1024;
constexpr int kOneDay = 86400;

struct StatusLine {
  int status;
  const char* text;
};

const StatusLine kStatusLines[] = {
    {200, "HTTP/1.1 200 OK\r\n"},
    {203, "HTTP/1.1 203 Non-authoritative Information\r\n"},
    {301, "HTTP/1.1 301 Moved Away\r\n"},
    {410, "HTTP/1.1 410 Gone Forever\r\n"},
};

bool nameIs(const char* line, const char* name) { return strncasecomp(line, name, strlen(name)) == 0; }

char* valueOf(const char* line, LTHD* l) { return HTCache_lineValue(line, l); }

// The rows of the warnings a served copy may carry, in the order they go.
struct WarningRow {
  const char* code;
  const char* text;
};
const WarningRow kStale = {"110", "Response is stale"};
const WarningRow kDisconnected = {"112", "Disconnected operation"};
const WarningRow kHeuristic = {"113", "Heuristic expiration"};

// A warning line naming this host.
char* warningLine(const WarningRow& row, const char* date, LTHD* l) {
  const char* host = HTHostName();
  if (!host) host = "";
  return HTWarning_make(row.code, row.text, static_cast<int>(strlen(row.text)), host, static_cast<int>(strlen(host)),
                        date, l);
}

// Skipping unread blocks is safe only while no stream between this reader
// and the range stream changes or looks at body bytes: a skipped block
// carries what the buffer held before. A DataFilter plug-in is given every
// block it is stacked over, and its stream passes the range question on.
bool skippingSafe(LTHD* l) {
  const HTConfigData* cfg = HTConfig_current(l);
  if (l->HTTransmogCount != 0 || l->HTSSIActive) return false;
  if (ApiStepMask(l) & HT_API_DATAFILTER) return false;
  if (cfg && (cfg->compression.enabled || cfg->junctionRewrite == 2)) return false;
  return true;
}

// Lines of a list as one text.
size_t linesLength(HTList* lines) {
  size_t n = 0;
  HTList* cur = lines;
  while (void* o = HTList_nextObject(&cur)) n += strlen(static_cast<const char*>(o));
  return n;
}

int headerNameMatch(const void* line, const void* name) {
  return strncasecomp(static_cast<const char*>(line), static_cast<const char*>(name),
                      strlen(static_cast<const char*>(name))) == 0;
}

// Removes the old lines named in a list; the count.
int removeNames(HTList* lines, HTList* names, const char* why) {
  int total = 0;
  HTList* cur = names;
  while (void* o = HTList_nextObject(&cur)) {
    int n = HTList_removeIf(lines, headerNameMatch, o);
    if (n > 0) {
      HTTRACE(kTrace, "Cache....... removed %d %s headers from the cache on revalidation due to %s\n", n,
              static_cast<const char*>(o), why);
    }
    total += n;
  }
  return total;
}

// Lines that describe the bytes of a body: a 304 never relabels the
// stored body with them.
bool describesBody(const char* line) {
  return nameIs(line, "Content-Encoding:") || nameIs(line, "Content-Range:") || nameIs(line, "Content-Length:");
}

// A list freed (nodes only) when its owner goes out of scope.
struct ListOwner {
  HTList* list;
  ~ListOwner() { HTList_delete(list); }
};

int warning1xx(const void* line, const void*) {
  return strncasecomp(static_cast<const char*>(line), "Warning: 1", 10) == 0;
}

bool aggressive(const HTConfigData* cfg, LTHD* l) { return HTCache_aggressiveMatch(cfg, l) != 0; }

int numberAfterEquals(const char* e) {
  int v = HTCache_directiveNumber(e);
  return v < 0 ? 0 : v;
}

// Step 8 of the merge: the stored Cache-Control directives, as if the
// origin had sent them with the 304.
void storedCacheControl(HTCacheStream* s, const char* value, const HTConfigData* cfg, bool* expiredNow,
                        bool* cdfEnabled, int* verdict) {
  LTHD* l = s->l;
  char* copy = HTPool_strdup(value, l);
  char* cur = copy;
  while (char* e = HTStr_nextLine(&cur)) {
    if (!*e) continue;
    if (strncasecomp(e, "public", 6) == 0) {
      *expiredNow = false;
      l->HTRespPublic = 1;
      s->publicOnly = 0;
    } else if (strncasecomp(e, "no-cache", 8) == 0 && !strchr(e, '=')) {
      l->HTForceRevalidate = 1;
      l->HTNoCache = 1;
      if (aggressive(cfg, l)) {
        HTTRACE(kTrace, "Cache....... saving no-cache response due to aggressive caching\n");
      } else {
        HTTRACE(kTrace, "Cache.......Very strange! no-cache header in cache and not aggressively caching?\n");
      }
      l->HTMustRevalidate = 1;
      *verdict = 0;
    } else if (strncasecomp(e, "no-store", 8) == 0) {
      HTTRACE(kTrace, "Cache.......Very strange! no-store header in cache?\n");
      l->HTNoStoreReply = 1;
      l->HTNoStore = 1;
      *verdict = -1;
    } else if (strncasecomp(e, "private", 7) == 0 && !strchr(e, '=')) {
      HTTRACE(kTrace, "Cache.......Very strange! private header in cache?\n");
      l->HTRespPrivate = 1;
      *verdict = -1;
    } else if (strncasecomp(e, "s-maxage", 8) == 0) {
      s->sMaxAgeValue = numberAfterEquals(e);
      s->sMaxAgeGiven = 1;
      l->HTMustRevalidate = 1;
      s->publicOnly = 0;
    } else if (strncasecomp(e, "max-age", 7) == 0) {
      s->maxAgeValue = numberAfterEquals(e);
      s->maxAgeGiven = 1;
    } else if (strncasecomp(e, "must-revalidate", 15) == 0 || strncasecomp(e, "proxy-revalidate", 16) == 0) {
      l->HTMustRevalidate = 1;
      s->publicOnly = 0;
    } else if (strncasecomp(e, "cache-mgr", 9) == 0) {
      const char* eq = strchr(e, '=');
      const char* known = eq ? get_extcache_manager(eq + 1, l) : nullptr;
      if (known) {
        s->externalManager = known;
      } else {
        *verdict = -1;
      }
    } else if (strncasecomp(e, "cachemgr-timeout", 16) == 0) {
      s->managerTimeout = numberAfterEquals(e);
      s->managerTimeoutGiven = 1;
    } else if (strncasecomp(e, "CDFEnabled", 10) == 0) {
      // A copy of a URL that content distribution publishes stays
      // CDF-enabled while CDF support is on: an expired Expires does not end
      // it (step 9).
      int error = 0;
      if (s->file) {
        HTCFsOps_AddCDFFlag(s->file, &error);
        if (error) {
          HTTRACE(kTrace, "Cache....... failed to mark cdfenabled. \n");
        } else if (HTCache_cdfSupport() && l->HTCacheName && isInMapping(l->HTCacheName)) {
          *cdfEnabled = true;
        }
      }
    } else {
      HTTRACE(kTrace, "Cache....... cannot recognize directive %s\n", e);
    }
  }
}

// The merged block: the stored status, the length, the lines and the empty
// line, in a pool buffer of the length (at least 1024 bytes, zeroed).
char* buildBlock(const char* status, HTList* oldLines, HTList* newLines, int* length, LTHD* l) {
  size_t total = HT_CACHE_BLOCK_PREFIX + linesLength(oldLines) + linesLength(newLines) + 2;
  size_t size = total > HT_CACHE_BLOCK_MAX ? total : HT_CACHE_BLOCK_MAX;
  char* block = static_cast<char*>(HTPool_calloc(1, size, l));
  memcpy(block, status, 3);
  memcpy(block + 3, "\r\n", 2);
  size_t pos = HT_CACHE_BLOCK_PREFIX;
  for (HTList* list : {oldLines, newLines}) {
    HTList* cur = list;
    while (void* o = HTList_nextObject(&cur)) {
      size_t n = strlen(static_cast<const char*>(o));
      memcpy(block + pos, o, n);
      pos += n;
    }
  }
  memcpy(block + pos, "\r\n", 2);
  pos += 2;
  char digits[16];
  snprintf(digits, sizeof digits, "%4d", static_cast<int>(pos % 10000));
  memcpy(block + 5, digits, 4);
  memcpy(block + 9, "\r\n", 2);
  *length = static_cast<int>(pos);
  return block;
}

}  // namespace

const char* rcToStatusLine(int status, int* length, int* error, LTHD*) {
  if (error) *error = 0;
  for (const StatusLine& row : kStatusLines) {
    if (row.status == status) {
      if (length) *length = static_cast<int>(strlen(row.text));
      return row.text;
    }
  }
  if (length) *length = 0;
  return nullptr;
}

char* HTWarning_make(const char* code, const char* text, int textLength, const char* host, int hostLength,
                     const char* date, LTHD* l) {
  if (!code || !text || !host || textLength < 0 || hostLength < 0 || !l) return nullptr;
  char port[16] = "";
  int serverPort = HTMyStaticConfig.port;
  if (serverPort != 80 && serverPort > 0) snprintf(port, sizeof port, ":%d", serverPort);
  size_t size = strlen(port) + (date ? strlen(date) + 3 : 0) + static_cast<size_t>(textLength) +
                static_cast<size_t>(hostLength) + 20;
  char* line = static_cast<char*>(HTPool_calloc(1, size, l));
  std::string out = "Warning: ";
  out.append(code, strnlen(code, 3));
  out += ' ';
  out.append(host, static_cast<size_t>(hostLength));
  out += port;
  out += " \"";
  out.append(text, strnlen(text, static_cast<size_t>(textLength)));
  out += '"';
  if (date) {
    out += " \"";
    out += date;
    out += '"';
  }
  out += "\r\n";
  memcpy(line, out.data(), out.size() < size ? out.size() : size - 1);
  return line;
}

int HTWarning_getTransmogrifyText(void) { return HTMyStaticConfig.transmogrifiedWarning ? 1 : 0; }

int HTLoadCacheToStream(HTCFileDesc* file, int variant, const char* cacheName, HTRespStream* target,
                        HTCacheStream* stream, LTHD* l) {
  if (!l) return 2;
  l->HTReplyHeaderBytes = 0;
  l->HTOut.content_length = 0;
  if (!file || !target) return 2;
  HTRqstObj* request = HTStream_request(l);
  const HTConfigData* cfg = HTConfig_current(l);
  HTCAttr attr{};
  HTCFsOps_GetAttr(file, &attr);
  int64_t sent = attr.sent_time;
  const bool merged = stream && stream->mergedBlock;
  if (merged) sent = stream->responseTime - stream->age;

  // The warnings this copy carries, and whether they carry the date.
  const int64_t now = HTTime_now();
  const bool stale = l->HTServedStale != 0;
  const bool disconnected = cfg && cfg->cacheNoConnect;
  const bool heuristic =
      sent != 0 && l->HTRequestTime > sent + kOneDay && l->HTFreshnessLimit > kOneDay && !l->HTReqMaxAgeSet;
  const bool http10 = (l->HTClientProtocolMajor == 1 && l->HTClientProtocolMinor == 0) ||
                      (l->HTReqVia && HTStr_caseFind(l->HTReqVia, "HTTP/1.0"));
  const bool wantDate = http10 && (stale || disconnected || heuristic);

  // The stored block.
  int clFlag = 0;
  const char* block;
  int length;
  bool readError = false;
  int storeError = 0;
  if (merged) {
    block = stream->mergedBlock;
    length = stream->mergedLength;
    clFlag = stream->mergedClFlag;
  } else {
    char* buffer = static_cast<char*>(HTPool_calloc(1, HT_CACHE_BLOCK_MAX, l));
    length = HTCache_readHeaderBlock(file, variant, buffer, &clFlag, nullptr, l);
    block = buffer;
    if (length == -2) readError = true;
  }
  int status = length >= 13 ? atoi(block) : 0;
  int lineLength = 0, ignored = 0;
  const char* statusLine = length >= 13 ? rcToStatusLine(status, &lineLength, &ignored, l) : nullptr;
  if (length >= 13 && !statusLine) HTTRACE(kTrace, "Cache....... file has no HTTP return code.\n");
  if (!statusLine) {
    if (readError) HTLog_error(HTMsg(HT_MSG_CACHE_READ_ERROR), l, storeError);
    HTTRACE(kTrace, "Cache....... file had errors; object not served from cache.\n");
    return 2;
  }

  // The head: status line, stored lines, warnings, connection, Age.
  SessionInfo* session = l->session;
  if (clFlag == 1) {
    HTTRACE(kTrace, "Cache....... file has a content-length%s.\n", "");
  } else {
    HTTRACE(kTrace, "Cache....... file has no content-length.\n");
    HTStream_closeAfter(l);
  }
  if (l->HTClientProtocolMajor >= 1) {
    // The head is handed to the chain as lines: the stored lines are copied
    // once into a pool buffer and each is ended there.
    HTRespHead* head = HTRespHead_new(request, l);
    head->statusLine = HTPool_strndup(statusLine, static_cast<size_t>(lineLength), l);
    head->status = status;
    int total = lineLength + 2;
    const int stored = length - HT_CACHE_BLOCK_PREFIX - 2;
    char* copy = static_cast<char*>(HTPool_alloc(static_cast<size_t>(stored) * 2 + 1, l));
    HTList* last = head->lines;
    for (int pos = 0, out = 0; pos < stored;) {
      const char* from = block + HT_CACHE_BLOCK_PREFIX + pos;
      const char* eol = static_cast<const char*>(memchr(from, '\n', static_cast<size_t>(stored - pos)));
      int n = eol ? static_cast<int>(eol - from) + 1 : stored - pos;
      memcpy(copy + out, from, static_cast<size_t>(n));
      copy[out + n] = '\0';
      last = HTList_addObject(last, copy + out);
      head->count += 1;
      out += n + 1;
      pos += n;
      total += n;
    }
    auto add = [&](const char* line) {
      if (!line) return;
      last = HTList_addObject(last, const_cast<char*>(line));
      head->count += 1;
      total += static_cast<int>(strlen(line));
    };
    const char* date = nullptr;
    if (wantDate) {
      HTList* cur = head->lines;
      while (void* o = HTList_nextObject(&cur)) {
        if (nameIs(static_cast<const char*>(o), "Date:")) {
          date = valueOf(static_cast<const char*>(o), l);
          break;
        }
      }
    }
    if (stale) {
      HTTRACE(kTrace, "Cache....... adding 'stale' warning.\n");
      add(warningLine(kStale, date, l));
    }
    if (disconnected) {
      HTTRACE(kTrace, "Standalone.. cache adding appropriate warning.\n");
      add(warningLine(kDisconnected, date, l));
    }
    if (heuristic) {
      HTTRACE(kTrace, "Cached...... file is >1 day old; adding warning.\n");
      add(warningLine(kHeuristic, date, l));
    }
    bool keep = session && session->keepAlive > 0;
    add(keep ? "Connection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n"
             : "Connection: Close\r\nProxy-Connection: Close\r\n");
    // "Age: <seconds>\r\n", written without the format machinery: it goes
    // out with every hit.
    char* age = static_cast<char*>(HTPool_alloc(32, l));
    memcpy(age, "Age: ", 5);
    const long long seconds = sent == 0 ? 2147483647LL : static_cast<long long>(now > sent ? now - sent : 0);
    char* end = std::to_chars(age + 5, age + 29, seconds).ptr;
    memcpy(end, "\r\n", 3);
    add(age);
    l->HTReplyHeaderBytes = total;
    if (request) request->bytesTotal += total;
    if (HTRespStream_putHeaders(target, head) < 0) {
      HTTRACE(kTraceProxy, "Proxy....... down stream got error.\n");
      return 1;
    }
  }

  // The body.
  int ranges = 0;
  HTRespStream_message(target, HTMSG_RANGE_ENABLED, &ranges);
  if (ranges && !skippingSafe(l)) ranges = 0;
  char buffer[kBlock];
  int downstream = 0;
  int64_t body = 0;
  for (;;) {
    downstream = 0;
    HTRespStream_message(target, HTMSG_ERROR_QUERY, &downstream);
    if (downstream < 0) break;
    bool skip = false;
    if (ranges) {
      int needed = kBlock;
      HTRespStream_message(target, HTMSG_INRANGE, &needed);
      skip = needed == 0;
    }
    int count = 0, error = 0;
    if (skip) {
      HTTRACE(kTraceProxy, "Proxy....... skip %d buffer.\n", kBlock);
      HTCFsOps_ReadData(file, nullptr, kBlock, &count, &error);
    } else {
      HTCFsOps_ReadData(file, buffer, kBlock, &count, &error);
    }
    if (error) {
      readError = true;
      storeError = error;
      break;
    }
    if (count <= 0) break;
    if (HTOutput_write(buffer, count, target, &l->HTBodyBytesSent, l) < 0) downstream = -1;
    body += count;
    l->HTOut.content_length += count;
    if (downstream < 0) break;
  }
  int chunking = 0;
  HTRespStream_message(target, HTMSG_CHUNKING_QUERY, &chunking);
  if (chunking) {
    l->HTOut.content_length -= body;
    HTTRACE(kTraceProxy, "Proxy....... chunky stream is enabled, adjust CL to %d.\n",
            static_cast<int>(l->HTOut.content_length));
  }
  if (readError) HTLog_error(HTMsg(HT_MSG_CACHE_READ_ERROR), l, storeError);
  if (downstream < 0) {
    HTTRACE(kTraceProxy, "Proxy....... down stream got error.\n");
  } else {
    HTTRACE(kTraceProxy, "Proxy....... cache read to EOF.\n");
  }
  int64_t total = l->HTOut.content_length + l->HTReplyHeaderBytes;
  HTTRACE(kTrace, "Returned.... %d + %d = %d bytes from cache\n", static_cast<int>(l->HTOut.content_length),
          l->HTReplyHeaderBytes, static_cast<int>(total));
  (void)cacheName;
  if (total == 0) return 2;
  // A reader whose downstream failed, or whose writer gave the copy up
  // while it was being read, has sent a short reply.
  return readError || downstream < 0 ? 1 : 0;
}

int HTCache_mergeNotModified(HTCacheStream* s, HTList* newLines, HTList* connectionNames, HTList* privateNames,
                             HTList* noCacheNames, LTHD* l) {
  if (!s || !s->file || !l) return -1;
  const HTConfigData* cfg = HTConfig_current(l);
  HTList* old = nullptr;
  int clFlag = 0;
  char* stored = static_cast<char*>(HTPool_calloc(1, HT_CACHE_BLOCK_MAX, l));
  int verdict = HTCache_readHeaderBlock(s->file, 0, stored, &clFlag, &old, l);
  if (verdict < 0) return verdict;

  // Steps 2 to 4: what the 304 and its lists remove.
  removeNames(old, connectionNames, "connection header");
  removeNames(old, privateNames, "Cache-Control header");
  removeNames(old, noCacheNames, "Cache-Control no-cache= header");
  int warnings = HTList_removeIf(old, warning1xx, nullptr);
  if (warnings) HTTRACE(kTrace, "Cache....... removed %d Warning 1xx headers from cache on revalidation\n", warnings);
  // A 304 speaks of the stored body without carrying it: the lines that
  // describe the body's bytes stay those of the stored response.
  ListOwner kept{HTList_new()};
  HTList* tail = kept.list;
  HTList* cur = newLines;
  while (void* o = HTList_nextObject(&cur)) {
    if (describesBody(static_cast<const char*>(o))) {
      HTTRACE(kTrace, "Cache....... 304 line not merged: %s", static_cast<const char*>(o));
      continue;
    }
    tail = HTList_addObject(tail, o);
  }
  newLines = kept.list;
  cur = newLines;
  while (void* o = HTList_nextObject(&cur)) {
    const char* line = static_cast<const char*>(o);
    const char* colon = strchr(line, ':');
    size_t n = colon ? static_cast<size_t>(colon - line) + 1 : (strlen(line) > 0 ? strlen(line) - 1 : 0);
    if (n == 0 || n > 999) continue;
    char* name = HTPool_strndup(line, n, l);
    HTList_removeIf(old, headerNameMatch, name);
  }

  // Step 5.
  size_t total = HT_CACHE_BLOCK_PREFIX + linesLength(old) + linesLength(newLines) + 2;
  bool tooBig = total > HT_CACHE_BLOCK_MAX;
  if (tooBig) {
    HTTRACE(kTrace, "Cache.......merged headers %d bytes -- too big to cache\n", static_cast<int>(total));
    verdict = -1;
  }

  // Steps 6 to 8: what the 304 left out comes from the stored lines.
  bool fromOld = false;
  bool expiredNow = false;
  bool cdfEnabled = false;
  if (!s->lastModified || s->lastModified == s->responseTime) {
    if (const char* lm = HTList_findString(old, "Last-modified:", 0)) {
      HTTRACE(kTrace, "Cache.......Processing last-modified header from cache\n");
      s->lastModified = parse_http_time(valueOf(lm, l));
      fromOld = true;
    }
  }
  if (!s->expiresSeen) {
    if (const char* ex = HTList_findString(old, "Expires:", 0)) {
      s->expires = parse_http_time(valueOf(ex, l));
      s->expiresSeen = 1;
      fromOld = true;
      int margin = cfg ? cfg->cacheTimeMargin : 120;
      if (HTTime_now() + margin < s->expires || (cfg && cfg->forcedExpiry)) {
        if (s->expires == 0) s->expires = 1;
      } else {
        HTTRACE(kTrace, "Expires..... NOW! But wait to see CDF.\n");
        expiredNow = true;
      }
    }
  }
  if (!s->cacheControlSeen) {
    if (const char* cc = HTList_findString(old, "Cache-control:", 0)) {
      storedCacheControl(s, valueOf(cc, l), cfg, &expiredNow, &cdfEnabled, &verdict);
      fromOld = true;
    }
  }
  // The stored Expires yields to a max-age or s-maxage, the 304's or the
  // stored one.
  if (expiredNow && HTCache_ageDirectiveGiven(s)) {
    HTTRACE(kTrace, "Expires..... overridden by max-age or s-maxage.\n");
    expiredNow = false;
  }
  // The lifetime is computed again with what the stored lines gave (their
  // max-age, Expires or Last-Modified); one that ends within the margin
  // serves this reply and drops the copy afterwards.
  if (fromOld && !expiredNow) {
    if (!s->expiresSeen) s->expires = 0;
    if (!HTCacheExpiry(s)) s->deleteAfterUpdate = 1;
  }
  // Step 9.
  if (expiredNow && !cdfEnabled) verdict = -1;
  // Step 10.
  if (!l->HTMustRevalidate) {
    HTList* c = old;
    while (void* o = HTList_nextObject(&c)) {
      const char* line = static_cast<const char*>(o);
      if (nameIs(line, "Vary:") && strcmp(line, "Vary: negotiate\r\n") != 0 && strchr(line, '*')) {
        l->HTMustRevalidate = 1;
      }
    }
    if (!l->HTMustRevalidate && aggressive(cfg, l)) {
      HTList* p = old;
      while (void* o = HTList_nextObject(&p)) {
        const char* line = static_cast<const char*>(o);
        if (nameIs(line, "PRAGMA:") && HTStr_caseFind(line, "no-cache")) l->HTMustRevalidate = 1;
      }
    }
  }

  // Step 11: the merged block, written back unless the copy goes; a block
  // that cannot be stored stays in memory for this reply.
  int length = 0;
  char* block = buildBlock(stored, old, newLines, &length, l);
  HTList_delete(old);
  int error = 0;
  if (verdict >= 0) {
    HTTRACE(kTrace, "Cache....... re-writing %d bytes of merged headers to cache\n", length);
    HTCAttr attr{};
    attr.expires = static_cast<uint32_t>(s->expires);
    attr.max_unused = static_cast<uint32_t>(get_unused_expiry(s->url ? s->url : "", l));
    attr.sent_time = static_cast<uint32_t>(s->responseTime - s->age);
    HTCFsOps_SetAttr(s->file, HTC_ATTR_EXPIRES | HTC_ATTR_MAX_UNUSED | HTC_ATTR_SENT_TIME, &attr);
    HTCFsOps_WriteHeaders(s->file, block, length, clFlag, &error);
    if (error == 0) {
      HTTRACE(kTrace, "Cache.......Cache Header re-write successful\n");
      return verdict;
    }
    HTTRACE(kTraceProxy, "Proxy....... could not re-write temp file after merging headers\n");
    verdict = -1;
  }
  s->mergedBlock = block;
  s->mergedLength = length;
  s->mergedClFlag = clFlag;
  return verdict;
}

void HTCache_finishNotModified(HTCacheStream* s) {
  if (!s) return;
  LTHD* l = s->l;
  HTTRACE(kTrace, "Cache....... not-modified \"%s\".\n", s->url ? s->url : "");
  if (!s->file) return;
  int error = 0;
  if (s->state == CW_JUNK || s->deleteAfterUpdate) {
    HTCFsOps_DeleteFile(s->file, &error);
  } else {
    if (l->HTForceRevalidate) {
      HTCFsOps_ForceRevalidate(s->file, &error);
    } else if (l->HTMustRevalidate) {
      HTCFsOps_MustRevalidate(s->file, &error);
    }
    if (error) {
      error = 0;
      HTCFsOps_DeleteFile(s->file, &error);
    } else {
      HTCAttr attr{};
      attr.expires = static_cast<uint32_t>(s->expires);
      attr.max_unused = static_cast<uint32_t>(get_unused_expiry(s->url ? s->url : "", l));
      attr.sent_time = static_cast<uint32_t>(s->responseTime - s->age);
      HTCFsOps_SetAttr(s->file, HTC_ATTR_EXPIRES | HTC_ATTR_MAX_UNUSED | HTC_ATTR_SENT_TIME, &attr);
    }
  }
  HTCFsOps_Close(&s->file, &error);
  s->file = nullptr;
}
