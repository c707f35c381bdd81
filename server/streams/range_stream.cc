// "RangeStream": next to the client writer, it answers the request's byte
// ranges from a whole response: one range as a 206 with Content-Range, several
// as a multipart/byteranges 206, none that fits as a 416, and anything it
// cannot cut (no length, not a 200, a partial answer already, an If-Range
// that does not hold) as the whole response. Offsets are 64-bit throughout.
// It also resolves the request's range list against the body length.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>

#include <algorithm>
#include <initializer_list>

#include "corvlib/htstring.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/stream.h"
#include "server/streams/builders.h"
#include "server/streams/conditional.h"
#include "server/streams/range.h"
#include "server/streams/stream_util.h"
#include "server/utils/sthd.h"
#include "server/utils/time_parsers.h"

namespace {

enum RangeState {
  Range_UNDECIDED = 0,
  Range_BODY = 2,  // one range
  Range_SENDALL = 3,
  Range_MULTI = 4,        // several ranges, served in list order
  Range_MULTI_BYPOS = 5,  // several ranges out of order, served by position
  Range_PASSTHROUGH = 6,
  Range_DONE = 7,  // nothing more passes
};

struct RangeStream {
  HTRespStream base;
  int state;
  HTRange* ranges;  // resolved; in the multipart states the part being served
  HTRange* current;
  int64_t ifRangeDate;
  HTList* ifRangeTags;
  LTHD* l;
  int64_t length;  // the response's Content-Length
  char* partType;  // the response's own Content-Type line, for the part headers
  char* boundary;
  int64_t position;  // body offset of the next byte that arrives
  int partStarted;   // the current part's header was written
  int64_t sent;      // body bytes passed on, part headers not counted
};

RangeStream* rangeOf(HTRespStream* s) { return reinterpret_cast<RangeStream*>(s); }

HTRangeList* requestRanges(LTHD* l) {
  STHD* s = HTSthd(l);
  return s ? static_cast<HTRangeList*>(s->rq.ranges) : nullptr;
}

HTRange* newNode(int64_t first, int64_t last, LTHD* l) {
  auto* r = static_cast<HTRange*>(HTPool_calloc(1, sizeof(HTRange), l));
  r->kind = HT_RANGE_SPAN;
  r->first = first;
  r->last = last;
  return r;
}

bool touches(const HTRange* a, const HTRange* b) { return a->first <= b->last + 1 && b->first <= a->last + 1; }

// Joins b into a.
void widen(HTRange* a, const HTRange* b) {
  a->first = std::min(a->first, b->first);
  a->last = std::max(a->last, b->last);
}

// A decimal 64-bit number that is the whole value (blanks around allowed).
bool wholeNumber(const char* text, int64_t* out) {
  if (!text) return false;
  while (*text == ' ' || *text == '\t') ++text;
  if (*text < '0' || *text > '9') return false;
  int64_t v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (v > (INT64_MAX - (*text - '0')) / 10) return false;
    v = v * 10 + (*text - '0');
  }
  while (*text == ' ' || *text == '\t') ++text;
  if (*text) return false;
  *out = v;
  return true;
}

// The next range to serve by position: the smallest start at or after the
// position (among equal starts the last in the list).
HTRange* nextByPosition(RangeStream* r) {
  HTRange* best = nullptr;
  for (HTRange* n = r->ranges; n; n = n->next) {
    if (n->first < r->position) continue;
    if (!best || n->first <= best->first) best = n;
  }
  return best;
}

// The multipart boundary: a fixed prefix and 16 random bytes, so that no
// body can be made to contain it.
char* makeBoundary(LTHD* l) {
  unsigned char random[16];
  size_t got = 0;
  while (got < sizeof random) {
    ssize_t n = getrandom(random + got, sizeof random - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof random) {
    // No random source: the time and the stream's address still make it
    // differ between responses.
    uint64_t mix =
        static_cast<uint64_t>(l->HTRequestTime) * 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(&random);
    for (size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(mix >> ((i % 8) * 8));
  }
  char text[128];
  int n = snprintf(text, sizeof text, "Qel_HTTP_1_1_Server_");
  for (unsigned char b : random) n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "%02x", b);
  return HTPool_strdup(text, l);
}

// The If-Range condition of a response whose ranges could be served: true
// when the ranges stand. Only an exact validator confirms that the client's
// part and ours come from the same version: a strong ETag the client names,
// or a Last-Modified equal to the If-Range date.
bool ifRangeHolds(RangeStream* r, HTRespHead* head) {
  if (r->ifRangeTags) {
    char* tag = HTCond_responseTag(head, r->l);
    if (!tag) return false;
    HTList* cur = r->ifRangeTags;
    while (void* o = HTList_nextObject(&cur)) {
      if (HTCond_tagsMatch(static_cast<const char*>(o), tag, false)) return true;
    }
    return false;
  }
  if (r->ifRangeDate) {
    char* value = HTRespHead_value(head, "Last-Modified", r->l);
    int64_t date = value ? static_cast<int64_t>(parse_http_time(value)) : 0;
    return date != 0 && date == r->ifRangeDate;
  }
  return true;
}

void unsatisfiable(RangeStream* r, HTRespHead* head) {
  LTHD* l = r->l;
  r->state = Range_DONE;
  l->HTOut.status = 416;
  head->status = 416;
  head->statusLine = HTPool_strdup("HTTP/1.1 416 Requested range not satisfiable\r\n", l);
  for (const char* name : {"Content-Length", "Content-Range", "Transfer-Encoding", "Trailer"}) {
    HTRespHead_remove(head, name);
  }
  char line[96];
  snprintf(line, sizeof line, "Content-Range: bytes */%" PRId64 "\r\n", r->length);
  HTRespHead_addLine(head, HTPool_strdup(line, l));
  // The body is dropped, and the client is told so.
  HTRespHead_add(head, "Content-Length", "0", l);
}

// The head of a 206: status line and the lines of a single range or of a
// multipart body.
void partialHead(RangeStream* r, HTRespHead* head, bool pdf) {
  LTHD* l = r->l;
  bool multi = r->state == Range_MULTI || r->state == Range_MULTI_BYPOS;
  if (multi) HTStream_closeAfter(l);
  char protocol[32] = "HTTP/1.1";
  if (head->statusLine) sscanf(head->statusLine, "%31s", protocol);
  head->statusLine = HTPool_concat(l, protocol, " 206 Partial Content\r\n", nullptr);
  head->status = 206;
  l->HTOut.status = 206;

  HTList* lines = HTList_new();
  int count = 0;
  bool typed = false;
  HTList* cur = head->lines;
  while (void* o = HTList_nextObject(&cur)) {
    char* line = static_cast<char*>(o);
    if (strncasecomp(line, "Content-Length:", 15) == 0 || strncasecomp(line, "Transfer-Encoding:", 18) == 0) {
      if (r->state != Range_BODY || strncasecomp(line, "Content-Length:", 15) != 0) continue;
      char text[96];
      snprintf(text, sizeof text, "Content-Range: bytes %" PRId64 "-%" PRId64 "/%" PRId64 "\r\n", r->current->first,
               r->current->last, r->length);
      HTList_append(lines, HTPool_strdup(text, l));
      ++count;
      snprintf(text, sizeof text, "Content-Length: %" PRId64 "\r\n", r->current->last - r->current->first + 1);
      line = HTPool_strdup(text, l);
    } else if (multi && strncasecomp(line, "Content-Type:", 13) == 0) {
      r->partType = line;
      line = HTPool_concat(
          l, pdf ? "Content-Type: multipart/x-byteranges; boundary=" : "Content-Type: multipart/byteranges; boundary=",
          r->boundary, "\r\n", nullptr);
      typed = true;
    } else if (multi &&
               (strncasecomp(line, "Connection:", 11) == 0 || strncasecomp(line, "Proxy-Connection:", 17) == 0)) {
      // A multipart body has no length: the connection ends it.
      continue;
    }
    HTList_append(lines, line);
    ++count;
  }
  if (multi) {
    if (!typed) {
      HTList_append(lines,
                    HTPool_concat(l, "Content-Type: multipart/byteranges; boundary=", r->boundary, "\r\n", nullptr));
      ++count;
    }
    HTList_append(lines, HTPool_strdup("Connection: close\r\n", l));
    ++count;
  }
  HTList_delete(head->lines);
  head->lines = lines;
  head->count = count;
}

// RangeStream_decide: the state for this response, and its head edited.
void decide(RangeStream* r, HTRespHead* head) {
  LTHD* l = r->l;
  r->state = Range_SENDALL;
  r->position = 0;
  r->partStarted = 0;
  HTRangeList* list = requestRanges(l);
  if (!head || !list || !list->head) return;
  // Only a whole 200 response with a known length can be cut; a partial
  // answer of the origin (206 or Content-Range) passes as it came.
  if (head->status != 200 || HTRespHead_find(head, "Content-Range")) return;
  char* type = HTRespHead_value(head, "Content-Type", l);
  bool pdf = type && HTStr_caseFind(type, "application/pdf");
  char* lengthText = HTRespHead_value(head, "Content-Length", l);
  int64_t length = 0;
  if (!wholeNumber(lengthText, &length) || length < 1) return;
  r->length = length;

  HTRange* resolved = nullptr;
  int result = HTRange_resolveList(list->head, length, pdf ? 0 : 1, &resolved, l);
  if (result == HT_RANGES_UNORDERED && pdf) {
    // Overlapping ranges cannot be cut from a body that passes once: those
    // are joined after all (ranges that are only out of order stay apart).
    bool overlapping = false;
    for (HTRange* a = resolved; a && !overlapping; a = a->next) {
      for (HTRange* b = a->next; b && !overlapping; b = b->next)
        overlapping = a->first <= b->last && b->first <= a->last;
    }
    if (overlapping) result = HTRange_resolveList(list->head, length, 1, &resolved, l);
  }
  bool hasCondition = r->ifRangeTags || r->ifRangeDate;
  if (result == HT_RANGES_NONE_FITS) {
    if (!hasCondition) unsatisfiable(r, head);
    return;
  }
  if (result == HT_RANGES_EMPTY || !ifRangeHolds(r, head)) return;
  r->ranges = resolved;
  r->state = result == HT_RANGES_ONE ? Range_BODY : result == HT_RANGES_ORDERED ? Range_MULTI : Range_MULTI_BYPOS;
  r->current = r->state == Range_MULTI_BYPOS ? nextByPosition(r) : r->ranges;
  partialHead(r, head, pdf);
}

int rangeHeaders(HTRespStream* s, HTRespHead* head) {
  RangeStream* r = rangeOf(s);
  bool interim = head && head->status >= 100 && head->status <= 199;
  if (!interim && r->state != Range_SENDALL && r->state != Range_PASSTHROUGH) decide(r, head);
  return HTLib_streamStep(s->target, head, r->l);
}

// The part of [position, position + n) inside the current range.
bool overlap(const RangeStream* r, int64_t n, int64_t* offset, int64_t* count) {
  if (!r->current) return false;
  int64_t from = std::max(r->position, r->current->first);
  int64_t to = std::min(r->position + n - 1, r->current->last);
  if (from > to) return false;
  *offset = from - r->position;
  *count = to - from + 1;
  return true;
}

void partHeader(RangeStream* r) {
  char range[128];
  snprintf(range, sizeof range, "Content-Range: bytes %" PRId64 "-%" PRId64 "/%" PRId64 "\r\n\r\n", r->current->first,
           r->current->last, r->length);
  char* text = HTPool_concat(r->l, "\r\n--", r->boundary, "\r\n", r->partType ? r->partType : "", range, nullptr);
  HTRespStream_putString(r->base.target, text);
}

int rangeBlock(HTRespStream* s, const char* data, int length) {
  RangeStream* r = rangeOf(s);
  if (length <= 0 || !data) return HT_STREAM_OK;
  switch (r->state) {
    case Range_SENDALL:
    case Range_PASSTHROUGH: return HTRespStream_putBlock(s->target, data, length);
    case Range_BODY: {
      int64_t offset, count;
      int rc = HT_STREAM_OK;
      if (overlap(r, length, &offset, &count)) {
        rc = HTRespStream_putBlock(s->target, data + offset, static_cast<int>(count));
        r->sent += count;
        if (r->position + offset + count - 1 >= r->current->last) r->state = Range_DONE;
      }
      r->position += length;
      return rc;
    }
    case Range_MULTI:
    case Range_MULTI_BYPOS: break;
    default: return HT_STREAM_OK;
  }
  int rc = HT_STREAM_OK;
  int64_t rest = length;
  while (rest > 0 && r->state != Range_DONE) {
    int64_t offset, count;
    if (!overlap(r, rest, &offset, &count)) {
      r->position += rest;
      return rc;
    }
    if (!r->partStarted) {
      partHeader(r);
      r->partStarted = 1;
    }
    rc = HTRespStream_putBlock(s->target, data + offset, static_cast<int>(count));
    r->sent += count;
    r->position += offset + count;
    data += offset + count;
    rest -= offset + count;
    if (r->position > r->current->last) {
      r->partStarted = 0;
      r->current = r->state == Range_MULTI ? r->current->next : nextByPosition(r);
      if (!r->current) {
        HTRespStream_putString(s->target, HTPool_concat(r->l, "\r\n--", r->boundary, "--\r\n", nullptr));
        r->state = Range_DONE;
      }
    }
  }
  r->position += rest;
  return rc;
}

int rangeCharacter(HTRespStream* s, int c) {
  RangeStream* r = rangeOf(s);
  if (r->state == Range_SENDALL || r->state == Range_PASSTHROUGH) return HTRespStream_passCharacter(s, c);
  if (r->state == Range_DONE) return HT_STREAM_OK;
  char b = static_cast<char>(c);
  return rangeBlock(s, &b, 1);
}

int rangeString(HTRespStream* s, const char* text) {
  if (!text || !*text) return HT_STREAM_OK;
  return rangeBlock(s, text, static_cast<int>(strlen(text)));
}

void settleLength(RangeStream* r) {
  if (r->l->HTOut.status == 206) r->l->HTOut.content_length = r->sent;
}

int rangeFree(HTRespStream* s) {
  int rc = HTRespStream_free(s->target);
  settleLength(rangeOf(s));
  return rc;
}

int rangeAbort(HTRespStream* s) {
  int rc = HTRespStream_abort(s->target);
  settleLength(rangeOf(s));
  return rc;
}

bool selecting(int state) { return state == Range_BODY || state == Range_MULTI || state == Range_MULTI_BYPOS; }

int rangeMessage(HTRespStream* s, int code, void* arg) {
  RangeStream* r = rangeOf(s);
  switch (code) {
    case HTMSG_ERROR: r->state = Range_SENDALL; break;
    case HTMSG_RANGE_PASSTHROUGH: r->state = Range_PASSTHROUGH; return HT_STREAM_OK;
    case HTMSG_RANGE_ENABLED:
      if (arg && (selecting(r->state) || r->state == Range_DONE)) *static_cast<int*>(arg) = 1;
      return HT_STREAM_OK;
    case HTMSG_INRANGE: {
      if (!arg) return HT_STREAM_OK;
      int* io = static_cast<int*>(arg);
      int64_t n = *io;
      int needed = 1;
      if (r->state == Range_DONE) {
        needed = 0;
      } else if (selecting(r->state)) {
        int64_t offset, count;
        needed = n > 0 && overlap(r, n, &offset, &count) ? 1 : 0;
      }
      *io = needed;
      return HT_STREAM_OK;
    }
    default: break;
  }
  if (HTStream_isLocalMessage(code)) return HT_STREAM_OK;
  return HTRespStream_message(s->target, code, arg);
}

const HTRespStreamClass kRangeStreamClass = {
    .name = "RangeStream",
    .free = rangeFree,
    .abort = rangeAbort,
    .put_character = rangeCharacter,
    .put_string = rangeString,
    .put_block = rangeBlock,
    .query = HTRespStream_defaultQuery,
    .message = rangeMessage,
    .put_headers = rangeHeaders,
};

}  // namespace

int HTRange_resolveList(const HTRange* in, int64_t length, int merge, HTRange** out, LTHD* lthd) {
  *out = nullptr;
  int nodes = 0;
  HTRange* head = nullptr;
  HTRange* tail = nullptr;
  for (const HTRange* n = in; n; n = n->next) {
    ++nodes;
    int64_t first = n->first;
    int64_t last = n->last;
    switch (n->kind) {
      case HT_RANGE_SPAN:
        if (first > length - 1) continue;
        last = std::min(last, length - 1);
        break;
      case HT_RANGE_FROM:
        if (first > length - 1) continue;
        last = length - 1;
        break;
      case HT_RANGE_SUFFIX:
        first = n->last >= length ? 0 : length - n->last;
        last = length - 1;
        break;
      default: continue;
    }
    HTRange* r = newNode(first, last, lthd);
    if (tail) {
      tail->next = r;
    } else {
      head = r;
    }
    tail = r;
  }
  if (nodes == 0) return HT_RANGES_EMPTY;
  if (!head) return HT_RANGES_NONE_FITS;
  if (merge) {
    // Join touching ranges until nothing more joins; the first of two keeps
    // its place in the list.
    for (bool joined = true; joined;) {
      joined = false;
      for (HTRange* a = head; a; a = a->next) {
        for (HTRange** link = &a->next; *link;) {
          if (touches(a, *link)) {
            widen(a, *link);
            *link = (*link)->next;
            joined = true;
          } else {
            link = &(*link)->next;
          }
        }
      }
    }
  }
  int count = 0;
  bool unordered = false;
  for (HTRange* n = head; n; n = n->next) {
    ++count;
    if (n->next && n->next->first <= n->last) unordered = true;
  }
  *out = head;
  if (count > kHTRangeMaxParts) return HT_RANGES_EMPTY;
  if (unordered) return HT_RANGES_UNORDERED;
  return count > 1 ? HT_RANGES_ORDERED : HT_RANGES_ONE;
}

int HTRange_resolve(int64_t length, int merge, LTHD* lthd) {
  HTRangeList* list = requestRanges(lthd);
  if (!list) return HT_RANGES_EMPTY;
  HTRange* resolved = nullptr;
  int result = HTRange_resolveList(list->head, length, merge, &resolved, lthd);
  list->head = resolved;
  list->count = 0;
  list->tail = nullptr;
  for (HTRange* n = resolved; n; n = n->next) {
    ++list->count;
    list->tail = n;
  }
  return result;
}

HTRespStream* RangeStream_new(HTRespStream* target, int64_t ifRangeDate, HTList* ifRangeTags, LTHD* lthd) {
  auto* r = static_cast<RangeStream*>(HTPool_calloc(1, sizeof(RangeStream), lthd));
  r->base.cls = &kRangeStreamClass;
  r->base.target = target;
  r->state = Range_UNDECIDED;
  r->ifRangeDate = ifRangeDate;
  r->ifRangeTags = ifRangeTags;
  r->l = lthd;
  r->boundary = makeBoundary(lthd);
  return &r->base;
}
