// ContentCounter, ChunkBlower and RewriteStream.
#include "server/streams/framing.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "corvlib/htstring.h"
#include "corvlib/httime.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/stream.h"
#include "corvlib/trace.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/streams/builders.h"
#include "server/streams/site_selector.h"
#include "server/streams/stream_util.h"

namespace {

// Three filters in a response's stream chain settle how its body is delimited or edit its head.
// Each begins with an HTRespStream whose class table routes the calls, works on what comes from
// above and hands the result to base.target. The counter holds head and body back until the end or
// its limit; the chunker fixes the framing when a head passes and then wraps each block; the
// rewriter touches only the head. Counter and chunker share the thread's HTOut.content_length,
// where -1 stands for a length not known. Both rely on the head arriving before the body bytes.
constexpr HTTraceComponent kTrace = HT_TRACE_HEAD;
constexpr int kCounterBuffer = 8000;

// HTTP sends these statuses without a body: the counter then adds no zero length and the chunker
// no framing.
bool bodilessStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Read from the current configuration on each call; 51200 serves when there is none.
int maxBuffer(LTHD* l) {
  const HTConfigData* cfg = HTConfig_current(l);
  return cfg ? cfg->maxContentLengthBuffer : 51200;
}

// ---- ContentCounter ----

struct ContentCounter {
  // Must stay the first member, because counterOf casts the stream pointer to the whole object.
  // The other stream structs depend on the same layout.
  HTRespStream base;
  HTRqstObj* request;
  int64_t count;
  int64_t nextMark;
  // Set by the limit or by an error. From then on nothing is held: later heads and blocks go
  // straight to the target.
  int givenUp;
  HTBlockList blocks;
  LTHD* l;
  // 0 means that no time was given, and the head then keeps whatever Last-Modified line it has.
  int64_t lastModified;
  // A borrowed pointer, not a copy: the head has to stay valid until counterFlush sends it.
  HTRespHead* head;
  int headPassed;
  HTHeadText text;
};

ContentCounter* counterOf(HTRespStream* s) { return reinterpret_cast<ContentCounter*>(s); }

void counterDrop(ContentCounter* c) { HTBlockList_forget(&c->blocks); }

// Sends the held head, then the held blocks. The caller sets HTOut.content_length first, since a
// positive value becomes a Content-Length line and a negative one adds none. The blocks are sent
// even when the head step failed, but the head's error is what the caller gets.
int counterFlush(ContentCounter* c) {
  LTHD* l = c->l;
  int rc = HT_STREAM_OK;
  if (c->head && !c->headPassed) {
    if (c->lastModified) {
      char date[HT_HTTP_DATE_LEN];
      HTRespHead_set(c->head, "Last-Modified", HTTime_httpDate(c->lastModified, date), l);
    }
    if (l->HTOut.content_length > 0) {
      char text[24];
      snprintf(text, sizeof text, "%lld", static_cast<long long>(l->HTOut.content_length));
      HTRespHead_set(c->head, "Content-Length", text, l);
    } else if (l->HTOut.content_length == 0 && !bodilessStatus(c->head->status) && c->request &&
               c->request->method != HT_METHOD_HEAD) {
      // An empty body of a status that carries one says so, or a persistent
      // client would wait for a body that never comes.
      HTRespHead_set(c->head, "Content-Length", "0", l);
    }
    // Keeps a later flush from sending the same head twice.
    c->headPassed = 1;
    rc = HTLib_streamStep(c->base.target, c->head, l);
  }
  int sent = HTBlockList_send(&c->blocks, c->base.target, l);
  return rc < 0 ? rc : sent;
}

// True while the counter may hold more; past the limit it gives up: what
// it holds goes on, and so does the rest of the body, without a length.
bool counterMayHold(ContentCounter* c) {
  LTHD* l = c->l;
  // The count already includes the block being added. With a limit of 51200, a block that brings
  // it to 48000 is held, and one that brings it to 56000 ends the holding.
  if (c->count < maxBuffer(l)) return true;
  HTTRACE(kTrace, "Counter..... past %d bytes; sending without a length.\n", maxBuffer(l));
  // Has to come before the flush, which would otherwise write a length for a body that is still
  // growing.
  l->HTOut.content_length = -1;
  HTStream_closeAfter(l);
  // Also before the flush, because that is where Last-Modified is written.
  if (l->HTSSIActive) c->lastModified = HTTime_now();
  counterFlush(c);
  c->givenUp = 1;
  return false;
}

int counterBlock(HTRespStream* s, const char* data, int n) {
  ContentCounter* c = counterOf(s);
  // Leading bytes may still belong to a head sent as text; the result says how many were used, and
  // only the rest counts as body.
  int used = HTHeadText_take(s, &c->text, c->head != nullptr, data, n, c->l);
  data += used;
  n -= used;
  if (n <= 0 || !data) return HT_STREAM_OK;
  c->count += n;
  if (c->givenUp) return HTRespStream_putBlock(s->target, data, n);
  // The limit is tested only when the block finds no room, so the held body can run somewhat past
  // it.
  if (!HTBlockList_room(&c->blocks, n)) {
    HTBlockList_seal(&c->blocks, c->l);
    // The flush has already sent the earlier bytes, so passing this block on directly keeps the
    // body in order.
    if (!counterMayHold(c)) return HTRespStream_putBlock(s->target, data, n);
  }
  HTBlockList_add(&c->blocks, data, n, kCounterBuffer, c->l);
  return HT_STREAM_OK;
}

int counterCharacter(HTRespStream* s, int ch) {
  char b = static_cast<char>(ch);
  return counterBlock(s, &b, 1);
}

int counterString(HTRespStream* s, const char* text) {
  return text ? counterBlock(s, text, static_cast<int>(strlen(text))) : HT_STREAM_OK;
}

int counterHeaders(HTRespStream* s, HTRespHead* head) {
  ContentCounter* c = counterOf(s);
  c->head = head;
  c->headPassed = 0;
  if (c->givenUp) {
    c->headPassed = 1;
    return HTLib_streamStep(s->target, head, c->l);
  }
  // The head waits here because its length line can be written only when the body is complete or
  // given up.
  return 1;
}

int counterFree(HTRespStream* s) {
  ContentCounter* c = counterOf(s);
  HTHeadText_finish(s, &c->text);
  if (!c->givenUp) {
    // Everything is still held, so the count is the exact length; counterFlush reads it from here.
    c->l->HTOut.content_length = c->count;
    counterFlush(c);
  }
  return HTRespStream_free(s->target);
}

int counterAbort(HTRespStream* s) {
  ContentCounter* c = counterOf(s);
  // The held head is not sent either: an aborted response leaves nothing below unless the counter
  // had given up before.
  if (!c->givenUp) counterDrop(c);
  return HTRespStream_abort(s->target);
}

int counterMessage(HTRespStream* s, int code, void* arg) {
  ContentCounter* c = counterOf(s);
  switch (code) {
    case HTMSG_LAST_MODIFIED:
      // The time travels in the pointer argument itself, not in memory behind it.
      c->lastModified = static_cast<int64_t>(reinterpret_cast<intptr_t>(arg));
      return HT_STREAM_OK;
    case HTMSG_ERROR:
      counterDrop(c);
      // Stops counterFree from flushing the failed response's head, and lets the head of an error
      // answer pass at once.
      c->givenUp = 1;
      return HTRespStream_message(s->target, code, arg);
    case HTMSG_IDENTIFY:
      if (arg) *static_cast<int*>(arg) = HT_IDENT_CONTENT_COUNTER;
      return HT_STREAM_OK;
    case HTMSG_FILTER_PRESENT: return HT_STREAM_OK;
    default:
      if (HTStream_isLocalMessage(code)) return HT_STREAM_OK;
      return HTRespStream_message(s->target, code, arg);
  }
}

const HTRespStreamClass kContentCounterClass = {
    .name = "ContentCounter",
    .free = counterFree,
    .abort = counterAbort,
    .put_character = counterCharacter,
    .put_string = counterString,
    .put_block = counterBlock,
    .query = HTRespStream_defaultQuery,
    .message = counterMessage,
    .put_headers = counterHeaders,
};

// ---- ChunkBlower ----

struct ChunkBlower {
  HTRespStream base;
  int state;  // 1 chunking
  // Forces chunking even when state is 0.
  int mustChunk;
  int announcements;
  int interimSeen;
  int freed;
  LTHD* l;
  int chunking;  // the decision the head carried (fixed once the head passed)
  int headPassed;
  int noBody;    // HEAD: no body bytes and no last chunk
  int64_t sent;  // body bytes framed
  HTRqstObj* request;
  HTHeadText text;
};

ChunkBlower* blowerOf(HTRespStream* s) { return reinterpret_cast<ChunkBlower*>(s); }

// Lets blowerHeaders keep an existing chunked line instead of adding a second one.
bool hasChunkedCoding(const HTRespHead* head) {
  HTList* cur = head->lines;
  while (void* o = HTList_nextObject(&cur)) {
    const char* line = static_cast<const char*>(o);
    if (strncasecomp(line, "TRANSFER-ENCODING: ", 19) == 0 && HTStr_caseFind(line, "chunked")) return true;
  }
  return false;
}

int blowerHeaders(HTRespStream* s, HTRespHead* head) {
  ChunkBlower* b = blowerOf(s);
  LTHD* l = b->l;
  // A bodiless head switched chunking off for itself only. After a 100, state is 0 and interimSeen
  // 1; the 200 that follows puts state back to 1 and is chunked.
  if (b->state == 0 && b->interimSeen) {
    b->state = 1;
    b->interimSeen = 0;
  }
  // Worked out anew for each head, because an interim one sets it to 1.
  b->noBody = b->request && b->request->method == HT_METHOD_HEAD;
  if (bodilessStatus(head->status)) {
    b->state = 0;
    b->interimSeen = 1;
    b->mustChunk = 0;
    b->chunking = 0;
    b->noBody = 1;
  } else if (b->state == 1 || b->mustChunk) {
    if (!hasChunkedCoding(head)) HTRespHead_add(head, "Transfer-Encoding", "chunked", l);
    // A chunked message must not carry a Content-Length as well.
    HTRespHead_remove(head, "Content-Length");
    l->HTOut.content_length = -1;
    b->chunking = 1;
  } else {
    // The body will go out unframed, so a chunked line from above would mislead the client.
    HTRespHead_remove(head, "Transfer-Encoding");
    b->chunking = 0;
  }
  // A 1xx head is not the final one, so messages may still change the framing of the head after
  // it.
  b->headPassed = head->status >= 200 || head->status < 100;
  return HTLib_streamStep(s->target, head, l);
}

int blowerBlock(HTRespStream* s, const char* data, int n) {
  ChunkBlower* b = blowerOf(s);
  int used = HTHeadText_take(s, &b->text, b->headPassed || b->interimSeen, data, n, b->l);
  data += used;
  n -= used;
  // An empty block must stop here: its size line would be "0", which ends a chunked body.
  if (n <= 0 || !data) return HT_STREAM_OK;
  if (b->noBody) return HT_STREAM_OK;
  if (!b->chunking) return HTRespStream_putBlock(s->target, data, n);
  char size[24];
  // Each call makes one chunk: 26 bytes go out as "1a", CRLF, the data, CRLF. A single character
  // costs six bytes on the wire, so larger blocks are cheaper.
  snprintf(size, sizeof size, "%x\r\n", static_cast<unsigned>(n));
  HTRespStream_putString(s->target, size);
  HTRespStream_putBlock(s->target, data, n);
  b->sent += n;
  // Counts the body bytes alone, without size lines and line ends.
  b->l->HTOut.content_length = b->sent;
  return HTRespStream_putString(s->target, "\r\n");
}

int blowerCharacter(HTRespStream* s, int ch) {
  char c = static_cast<char>(ch);
  return blowerBlock(s, &c, 1);
}

int blowerString(HTRespStream* s, const char* text) {
  return text ? blowerBlock(s, text, static_cast<int>(strlen(text))) : HT_STREAM_OK;
}

int blowerFree(HTRespStream* s) {
  ChunkBlower* b = blowerOf(s);
  // A second call must neither write another last chunk nor free the target again.
  if (b->freed) return HT_STREAM_OK;
  HTHeadText_finish(s, &b->text);
  b->freed = 1;
  // The zero-size chunk and the empty line end the body; an empty chunked body needs them too.
  if (b->chunking && !b->noBody) HTRespStream_putBlock(s->target, "0\r\n\r\n", 5);
  return HTRespStream_free(s->target);
}

// No last chunk is written, so the client can tell that a chunked body was cut short.
int blowerAbort(HTRespStream* s) { return HTRespStream_abort(s->target); }

int blowerMessage(HTRespStream* s, int code, void* arg) {
  ChunkBlower* b = blowerOf(s);
  switch (code) {
    case HTMSG_IDENTIFY:
      if (arg) *static_cast<int*>(arg) = HT_IDENT_CHUNK_BLOWER;
      return HT_STREAM_OK;
    case HTMSG_FILTER_PRESENT:
      // The framing is fixed once the head has passed: a later change would
      // leave the rest of the body unframed under a chunked head.
      b->announcements += 1;
      // With HTTransmogCount at 2, the second announcement turns chunking off, unless mustChunk
      // asks for it.
      if (b->announcements == b->l->HTTransmogCount && !b->headPassed) b->state = 0;
      return HT_STREAM_OK;
    case HTMSG_MUST_CHUNK:
      if (!b->headPassed) b->mustChunk = 1;
      return HT_STREAM_OK;
    case HTMSG_CHUNKING_QUERY:
      // Before the head has passed, the answer is a forecast made with the same test as in
      // blowerHeaders; afterwards it is the decision taken.
      if (arg) {
        *static_cast<int*>(arg) = b->headPassed ? b->chunking : (b->state == 1 || b->mustChunk) ? 1 : 0;
      }
      return HT_STREAM_OK;
    default:
      if (HTStream_isLocalMessage(code)) return HT_STREAM_OK;
      return HTRespStream_message(s->target, code, arg);
  }
}

const HTRespStreamClass kChunkBlowerClass = {
    .name = "ChunkBlower",
    .free = blowerFree,
    .abort = blowerAbort,
    .put_character = blowerCharacter,
    .put_string = blowerString,
    .put_block = blowerBlock,
    .query = HTRespStream_defaultQuery,
    .message = blowerMessage,
    .put_headers = blowerHeaders,
};

// ---- RewriteStream ----

struct RewriteStream {
  HTRespStream base;
  int state;
  LTHD* l;
};

int rewriteHeaders(HTRespStream* s, HTRespHead* head) {
  auto* r = reinterpret_cast<RewriteStream*>(s);
  // Runs before the head is passed on, while its lines can still be changed.
  if (r->state) HTSiteSelector_response(r->l, head);
  return HTLib_streamStep(s->target, head, r->l);
}

int rewriteMessage(HTRespStream* s, int code, void* arg) {
  auto* r = reinterpret_cast<RewriteStream*>(s);
  if (code == HTMSG_IDENTIFY) {
    if (arg) *static_cast<int*>(arg) = HT_IDENT_REWRITE;
    return HT_STREAM_OK;
  }
  // A filter announced under a name containing "rewriteplug" turns the site selector call off for
  // later heads.
  if (code == HTMSG_FILTER_PRESENT && arg && strstr(static_cast<const char*>(arg), "rewriteplug")) r->state = 0;
  if (HTStream_isLocalMessage(code)) return HT_STREAM_OK;
  return HTRespStream_message(s->target, code, arg);
}

const HTRespStreamClass kRewriteStreamClass = {
    .name = "RewriteStream",
    .free = HTRespStream_passFree,
    .abort = HTRespStream_passAbort,
    .put_character = HTRespStream_passCharacter,
    .put_string = HTRespStream_passString,
    .put_block = HTRespStream_passBlock,
    .query = HTRespStream_defaultQuery,
    .message = rewriteMessage,
    .put_headers = rewriteHeaders,
};

}  // namespace

HTRespStream* ContentCounter_new(HTRqstObj* request, HTRespStream* head, LTHD* lthd) {
  // Zeroed pool memory supplies the starting values of the other fields, and no method here
  // releases the object.
  auto* c = static_cast<ContentCounter*>(HTPool_calloc(1, sizeof(ContentCounter), lthd));
  c->base.cls = &kContentCounterClass;
  c->base.target = head;
  c->request = request;
  c->l = lthd;
  return &c->base;
}

HTRespStream* ChunkBlower_new(HTRqstObj* request, HTRespStream* head, LTHD* lthd) {
  auto* b = static_cast<ChunkBlower*>(HTPool_calloc(1, sizeof(ChunkBlower), lthd));
  b->base.cls = &kChunkBlowerClass;
  b->base.target = head;
  // Chunking is the default; announcements or a bodiless head can switch it off.
  b->state = 1;
  b->l = lthd;
  b->request = request;
  // The length is unknown until the body has gone (it is counted as it goes).
  lthd->HTOut.content_length = -1;
  return &b->base;
}

HTRespStream* RewriteStream_new(HTRespStream* target, LTHD* lthd) {
  auto* r = static_cast<RewriteStream*>(HTPool_calloc(1, sizeof(RewriteStream), lthd));
  r->base.cls = &kRewriteStreamClass;
  r->base.target = target;
  r->state = 1;
  r->l = lthd;
  return &r->base;
}
