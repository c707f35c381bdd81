// The conditional request streams and their accumulator.
#include "server/streams/conditional.h"

#include <string.h>

#include <initializer_list>

#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/stream.h"
#include "server/streams/stream_util.h"
#include "server/utils/time_parsers.h"

namespace {

// Evaluates a request's conditions against the response head on its way to the client, and turns
// the response into a bodiless 304 or 412 when they call for it. The condition streams sit above
// one accumulator; each writes its verdict into its own slot of HTCondVerdict in the shared LTHD
// and passes the head on as it came. The accumulator, reached last, combines the slots and either
// lets the response through or rewrites the head and drops the body. Body data moves only in the
// decided state, so the head has to arrive before any of it.
constexpr int kUndecided = 0;
constexpr int kDecided = 1;
constexpr int kSuppressed = 2;  // accumulator: the body is dropped

struct CondStream {
  // Has to stay the first member: condOf casts a pointer to the base straight to the whole struct.
  HTRespStream base;
  int state;
  int64_t time;  // If-Modified-Since, If-Unmodified-Since
  // Held by pointer, not copied, so the caller's list has to outlive the stream.
  HTList* tags;  // If-Match, If-None-Match
  LTHD* l;
};

CondStream* condOf(HTRespStream* s) { return reinterpret_cast<CondStream*>(s); }

bool successful(int status) { return status >= 200 && status <= 299; }

int requestMethod(LTHD* l) {
  HTRqstObj* r = HTStream_request(l);
  return r ? r->method : 0;
}

bool getOrHead(int method) { return method == HT_METHOD_GET || method == HT_METHOD_HEAD; }

// The Last-Modified date of a head, 0 when it has none or it does not read.
int64_t lastModified(const HTRespHead* head, LTHD* l) {
  char* value = HTRespHead_value(head, "Last-Modified", l);
  return value ? static_cast<int64_t>(parse_http_time(value)) : 0;
}

// ---- Shared operations ----

int condBlock(HTRespStream* s, const char* data, int length) {
  if (condOf(s)->state != kDecided) return HT_STREAM_OK;
  return HTRespStream_putBlock(s->target, data, length);
}

int condCharacter(HTRespStream* s, int c) {
  if (condOf(s)->state != kDecided) return HT_STREAM_OK;
  return HTRespStream_passCharacter(s, c);
}

int condString(HTRespStream* s, const char* text) {
  if (condOf(s)->state != kDecided) return HT_STREAM_OK;
  return HTRespStream_passString(s, text);
}

int condMessage(HTRespStream* s, int code, void* arg) {
  // An error ends the current decision: body data is dropped again until another head arrives. In
  // the accumulator this also clears kSuppressed, so accumFree then leaves the content length
  // alone.
  if (code == HTMSG_ERROR) condOf(s)->state = kUndecided;
  if (HTStream_isLocalMessage(code)) return HT_STREAM_OK;
  return HTRespStream_message(s->target, code, arg);
}

// put_headers of a condition stream: the verdict, then the head as it came.
template <int Index, int (*Judge)(CondStream*, HTRespHead*)>
int condHeaders(HTRespStream* s, HTRespHead* head) {
  CondStream* c = condOf(s);
  c->state = kDecided;
  // The slot is filled before the head moves on, because the accumulator reads it when that head
  // arrives. Without a head there is nothing to judge and the condition counts as passed.
  c->l->HTCondVerdict[Index] = 200;
  if (head) c->l->HTCondVerdict[Index] = Judge(c, head);
  return HTLib_streamStep(s->target, head, c->l);
}

int judgeModifiedSince(CondStream* c, HTRespHead* head) {
  if (!successful(head->status)) return 200;
  int64_t date = lastModified(head, c->l);
  // An equal date counts as not modified. With a time of 1000, a date of 1000 gives 304 and 1001
  // gives 200; a missing or unreadable date (0) gives 200, so the full response is sent.
  return date != 0 && date <= c->time ? 304 : 200;
}

int judgeUnmodifiedSince(CondStream* c, HTRespHead* head) {
  if (!successful(head->status)) return 200;
  int64_t date = lastModified(head, c->l);
  // The mirror of judgeModifiedSince: with a time of 1000, a date of 1000 passes and 1001 gives
  // 412. An unknown date passes.
  return date != 0 && date > c->time ? 412 : 200;
}

int judgeNoneMatch(CondStream* c, HTRespHead* head) {
  char* tag = HTCond_responseTag(head, c->l);
  // Weak comparison, so W/"a" in the list matches a response tagged "a". A "*" entry matches even
  // when the response has no tag.
  bool match = HTCond_listMatches(c->tags, tag, true);
  if (!match || !(successful(head->status) || head->status == 304)) return 200;
  // A match means the client already holds the representation, which for GET and HEAD is answered
  // with 304; for other methods it is a failed precondition.
  return getOrHead(requestMethod(c->l)) ? 304 : 412;
}

int judgeMatch(CondStream* c, HTRespHead* head) {
  char* tag = HTCond_responseTag(head, c->l);
  if (!tag) return 200;
  return HTCond_listMatches(c->tags, tag, false) ? 200 : 412;
}

// ---- The accumulator ----

int accumHeaders(HTRespStream* s, HTRespHead* head) {
  CondStream* a = condOf(s);
  LTHD* l = a->l;
  a->state = kDecided;
  if (!head) return HTLib_streamStep(s->target, head, l);
  int verdict = HTCond_combine(l->HTCondVerdict, head->status, requestMethod(l));
  // Zero means no condition changes the answer: the head goes on untouched, and kDecided lets the
  // body follow.
  if (verdict == 0) return HTLib_streamStep(s->target, head, l);
  // The compression stream below decides on the whole head, so that a 304
  // names the validators of the representation the client would get.
  HTCompressQuery query{0, head};
  // Has to be sent before the status changes and the headers are removed below, since the query
  // hands over the head itself.
  HTRespStream_message(s->target, HTMSG_COMPRESS_QUERY, &query);
  a->state = kSuppressed;
  l->HTOut.status = verdict;
  head->status = verdict;
  head->statusLine =
      HTPool_strdup(verdict == 304 ? "HTTP/1.1 304 Not modified\r\n" : "HTTP/1.1 412 Precondition Failed\r\n", l);
  // These fields describe a body that is no longer sent. Validators such as ETag and Last-Modified
  // stay in the head.
  for (const char* name : {"Content-Length", "Content-Encoding", "Content-Language", "Content-Type", "Content-Range",
                           "Transfer-Encoding", "Trailer"}) {
    HTRespHead_remove(head, name);
  }
  // A 412 is not bodiless by nature: its empty body is announced, so that a
  // persistent client does not wait for the connection to end.
  if (verdict == 412) HTRespHead_add(head, "Content-Length", "0", l);
  return HTLib_streamStep(s->target, head, l);
}

int accumFree(HTRespStream* s) {
  CondStream* a = condOf(s);
  // The body was swallowed here, so the length recorded for the response is set to zero, whatever
  // was counted before.
  if (a->state == kSuppressed) a->l->HTOut.content_length = 0;
  return HTRespStream_free(s->target);
}

int accumMessage(HTRespStream* s, int code, void* arg) {
  if (code == HTMSG_IFACCUM_QUERY) {
    if (arg) *static_cast<int*>(arg) = 1;
    return HT_STREAM_OK;
  }
  return condMessage(s, code, arg);
}

#define COND_CLASS(var, className, headersOp, messageOp, freeOp) \
  const HTRespStreamClass var = {                                \
      .name = className,                                         \
      .free = freeOp,                                            \
      .abort = HTRespStream_passAbort,                           \
      .put_character = condCharacter,                            \
      .put_string = condString,                                  \
      .put_block = condBlock,                                    \
      .query = HTRespStream_defaultQuery,                        \
      .message = messageOp,                                      \
      .put_headers = headersOp,                                  \
  }

// The parentheses around the condHeaders instance keep the comma of its template arguments from
// splitting the macro's arguments.
COND_CLASS(kModifiedSinceClass, "IfModifiedSinceStream", (condHeaders<HT_COND_IMS, judgeModifiedSince>), condMessage,
           HTRespStream_passFree);
COND_CLASS(kUnmodifiedSinceClass, "IfUnmodifiedSinceStream", (condHeaders<HT_COND_IUS, judgeUnmodifiedSince>),
           condMessage, HTRespStream_passFree);
COND_CLASS(kMatchClass, "IfMatchStream", (condHeaders<HT_COND_IF_MATCH, judgeMatch>), condMessage,
           HTRespStream_passFree);
COND_CLASS(kNoneMatchClass, "IfNoneMatchStream", (condHeaders<HT_COND_IF_NONE_MATCH, judgeNoneMatch>), condMessage,
           HTRespStream_passFree);
COND_CLASS(kAccumClass, "IfAccumStream", accumHeaders, accumMessage, accumFree);

CondStream* allocate(const HTRespStreamClass* cls, HTRespStream* target, LTHD* l) {
  // Zeroed memory starts the stream in kUndecided, which therefore has to remain 0.
  auto* c = static_cast<CondStream*>(HTPool_calloc(1, sizeof(CondStream), l));
  c->base.cls = cls;
  c->base.target = target;
  c->l = l;
  return c;
}

// A condition stream: an accumulator goes below it unless one is there.
HTRespStream* conditionStream(const HTRespStreamClass* cls, HTRespStream* target, LTHD* l) {
  if (target) {
    // The answer stays 0 unless an accumulator below sets it to 1, so stacking several conditions
    // still yields a single accumulator.
    int answer = 0;
    HTRespStream_message(target, HTMSG_IFACCUM_QUERY, &answer);
    if (answer == 0) target = IfAccumStream_new(target, l);
  }
  return &allocate(cls, target, l)->base;
}

bool weakTag(const char* t) { return t[0] == 'W' && t[1] == '/'; }

}  // namespace

// Returns the status to send instead, or 0 to leave the response alone. A slot of -1 means that
// condition was not judged. If-Match overrides If-Unmodified-Since, and If-None-Match overrides
// If-Modified-Since. For a GET with status 200, If-Match 200, If-Unmodified-Since 412,
// If-None-Match -1 and If-Modified-Since 304, the 412 is ignored and the result is 304.
int HTCond_combine(const int verdict[4], int status, int method) {
  if (!successful(status)) return 0;
  if (verdict[HT_COND_IF_MATCH] != -1) {
    if (verdict[HT_COND_IF_MATCH] == 412) return 412;
  } else if (verdict[HT_COND_IUS] == 412) {
    return 412;
  }
  if (verdict[HT_COND_IF_NONE_MATCH] != -1) {
    int v = verdict[HT_COND_IF_NONE_MATCH];
    // Once judged, If-None-Match settles the matter: a 200 here returns 0 even if
    // If-Modified-Since says 304.
    return v == 304 || v == 412 ? v : 0;
  }
  if (verdict[HT_COND_IMS] == 304 && getOrHead(method)) return 304;
  return 0;
}

char* HTCond_responseTag(const HTRespHead* head, LTHD* lthd) {
  const char* line = HTRespHead_find(head, "ETag");
  if (!line) return nullptr;
  const char* colon = strchr(line, ':');
  if (!colon) return nullptr;
  const char* first = strchr(colon, '"');
  const char* last = strrchr(colon, '"');
  // No quote at all, or a single one, is not a usable tag.
  if (!first || last == first) return nullptr;
  // The distance check keeps both look-behinds after the colon; the tightest case, :W/" with no
  // blank, is exactly 3. For ETag: W/"v1" the start moves back to the W and the copy is the six
  // characters W/"v1", quotes included.
  if (first - colon >= 3 && first[-1] == '/' && first[-2] == 'W') first -= 2;
  return HTPool_strndup(first, static_cast<size_t>(last - first + 1), lthd);
}

bool HTCond_tagsMatch(const char* a, const char* b, bool weak) {
  if (!a || !b) return false;
  if (weak) {
    // Weak comparison ignores the prefix on either side. The strong one below rejects a weak tag
    // outright, so W/"a" does not even match itself.
    if (weakTag(a)) a += 2;
    if (weakTag(b)) b += 2;
  } else if (weakTag(a) || weakTag(b)) {
    return false;
  }
  return strcmp(a, b) == 0;
}

bool HTCond_listMatches(const HTList* list, const char* tag, bool weak) {
  // The cast only serves the iterator's signature; the local cursor moves, not the caller's
  // pointer.
  HTList* cur = const_cast<HTList*>(list);
  while (void* o = HTList_nextObject(&cur)) {
    const char* t = static_cast<const char*>(o);
    if (strcmp(t, "*") == 0 || HTCond_tagsMatch(t, tag, weak)) return true;
  }
  return false;
}

HTRespStream* IfAccumStream_new(HTRespStream* target, LTHD* lthd) {
  return &allocate(&kAccumClass, target, lthd)->base;
}

HTRespStream* IfModifiedSinceStream_new(int64_t time, HTRespStream* target, LTHD* lthd) {
  HTRespStream* s = conditionStream(&kModifiedSinceClass, target, lthd);
  condOf(s)->time = time;
  return s;
}

HTRespStream* IfUnmodifiedSinceStream_new(int64_t time, HTRespStream* target, LTHD* lthd) {
  HTRespStream* s = conditionStream(&kUnmodifiedSinceClass, target, lthd);
  condOf(s)->time = time;
  return s;
}

HTRespStream* IfMatchStream_new(HTList* list, HTRespStream* target, LTHD* lthd) {
  HTRespStream* s = conditionStream(&kMatchClass, target, lthd);
  condOf(s)->tags = list;
  return s;
}

HTRespStream* IfNoneMatchStream_new(HTList* list, HTRespStream* target, LTHD* lthd) {
  HTRespStream* s = conditionStream(&kNoneMatchClass, target, lthd);
  condOf(s)->tags = list;
  return s;
}
