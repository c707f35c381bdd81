// ReceiveChunkedData.
#include "server/streams/chunked.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvlib/errorreply.h"
#include "corvlib/htstring.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/stream.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/runtime/nls_format.h"
#include "server/streams/stream_util.h"
#include "server/utils/api_steps.h"
#include "server/utils/engine_messages.h"
#include "server/utils/sthd.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_HEAD;
constexpr int kBlockSize = 16384;
// Longest size line (with its extensions) and trailer section taken.
constexpr int kSizeLineMax = 4096;
constexpr int kTrailerMax = 64 * 1024;
// Most hexadecimal digits of a chunk size (sizes below 2^60).
constexpr int kSizeDigitsMax = 15;

enum State {
  RChunk_INIT = 0,
  RChunk_HEADERS = 1,
  RChunk_PASSTHRU = 2,
  RChunk_GET_SIZE = 3,
  RChunk_SIZE_BLANK = 4,   // blanks after the size
  RChunk_GET_LF_1 = 5,     // the LF after the CR of the size line
  RChunk_GET_CHUNK = 6,    // chunk data, buffered or counted
  RChunk_FLUSH_CHUNK = 7,  // chunk data passed straight on, de-chunked
  RChunk_GET_CR_2 = 8,
  RChunk_GET_LF_2 = 9,
  RChunk_TRAILER = 10,  // the start of a trailer line (or of the empty line)
  RChunk_GET_END_LF = 11,
  RChunk_TRAILER_LINE = 12,
  RChunk_SIZE_EXT = 13,  // a chunk extension, up to the line end
  RChunk_DONE = 16,      // the error page was sent or the response ended: nothing more is parsed
  RChunk_COMPLETE = 17,  // the message ended
};

enum Error { kNone = 0, kNoMemory = 1, kProtocol = 2, kOverflow = 3, kBadState = 4 };

struct RChunk {
  HTRespStream base;
  int state;
  HTRqstObj* request;
  int cacheable;
  int64_t received;    // chunk-data bytes taken
  int announceLength;  // 0 once the buffer limit was reached
  int chunked;
  int unchunk;
  int parseOnly;
  int freed;
  int headSent;
  HTRespHead* head;  // held until it is passed on
  char sizeText[kSizeDigitsMax + 1];
  int sizeLength;
  int64_t chunkLeft;
  int lineBytes;  // bytes of the current size line
  int trailerBytes;
  int chunks;  // chunk sizes read so far
  int error;
  HTBlockList blocks;  // de-chunked data held with the head
  char* firstLine;     // raw bytes of the first size line (for a body that is not chunked)
  int firstLength;
  int junkAfterEnd;
  LTHD* l;
};

RChunk* rchunkOf(HTRespStream* s) { return reinterpret_cast<RChunk*>(s); }

int maxBuffer(LTHD* l) {
  const HTConfigData* cfg = HTConfig_current(l);
  return cfg ? cfg->maxContentLengthBuffer : 51200;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ---- Buffers ----

void forgetBlocks(RChunk* r) { HTBlockList_forget(&r->blocks); }

void passHead(RChunk* r) {
  if (r->headSent || !r->head) return;
  r->headSent = 1;
  HTLib_streamStep(r->base.target, r->head, r->l);
}

// Sends the edited head and the blocks held so far.
void flush(RChunk* r) {
  LTHD* l = r->l;
  if (!r->headSent && r->head) {
    HTRespHead_remove(r->head, "Transfer-Encoding");
    HTRespHead_remove(r->head, "Trailer");
    if (r->announceLength && l->HTOut.content_length > 0) {
      char text[24];
      snprintf(text, sizeof text, "%lld", static_cast<long long>(l->HTOut.content_length));
      HTRespHead_add(r->head, "Content-Length", text, l);
    }
    passHead(r);
  }
  HTBlockList_send(&r->blocks, r->base.target, l);
  r->received = 0;
}

// ---- Ending ----

// The message has ended.
void complete(RChunk* r) {
  r->state = RChunk_COMPLETE;
  r->l->HTBodyPending = 0;
}

// A syntax error: a 500 page while the head is still held; once the head
// has gone, the response ends and so does the client connection (an error
// page would land in the middle of the body).
void fail(RChunk* r, int error) {
  LTHD* l = r->l;
  r->error = error;
  r->state = RChunk_DONE;
  l->HTBodyPending = 0;
  l->HTOriginClose = 1;
  forgetBlocks(r);
  if (r->freed) return;
  r->freed = 1;
  if (r->headSent) {
    HTTRACE(kTrace, "Unchunk..... error %d after the head was sent; ending the response.\n", error);
    HTStream_closeAfter(l);
    HTRespStream_abort(r->base.target);
    return;
  }
  char text[256];
  if (error == kNoMemory) {
    l->HTErrorInfo = HT_ERRINFO_UNCHUNK_LIMIT;
    nlsSnprintf(text, sizeof text, HTMsg(HT_MSG_UNCHUNK_LIMIT), maxBuffer(l));
  } else {
    l->HTErrorInfo = HT_ERRINFO_UNCHUNK_ERROR;
    nlsSnprintf(text, sizeof text, "%s", HTMsg(HT_MSG_UNCHUNK_ERROR));
  }
  if (!r->request) return;
  l->HTChunkErrorPage = 1;
  HTStream_replaceByError(r->base.target, 500, text, l);
}

// The body announced as chunked is not: it goes on as it came, without a
// Transfer-Encoding and without a length, ending with the connection, and
// it is not stored. `rest` is the block after the bytes kept in firstLine.
void notChunked(RChunk* r, const char* rest, int restLength) {
  LTHD* l = r->l;
  HTTRACE(kTrace, "Unchunk..... body is not chunked after all; passing it through to the end.\n");
  r->chunked = 0;
  r->state = RChunk_PASSTHRU;
  l->HTChunkedRelay = 1;  // never stored
  if (r->request) r->request->originUnchunked = 1;
  l->HTOriginClose = 1;
  l->HTOut.content_length = -1;
  HTStream_closeAfter(l);
  if (r->head && !r->headSent) {
    HTRespHead_remove(r->head, "Transfer-Encoding");
    HTRespHead_remove(r->head, "Trailer");
    HTRespHead_remove(r->head, "Content-Length");
    passHead(r);
  }
  if (r->firstLength > 0) HTRespStream_putBlock(r->base.target, r->firstLine, r->firstLength);
  r->firstLength = 0;
  if (restLength > 0) HTRespStream_putBlock(r->base.target, rest, restLength);
}

// ---- Chunk data ----

void bufferData(RChunk* r, const char* data, int n) {
  LTHD* l = r->l;
  if (r->received + n >= maxBuffer(l)) {
    HTTRACE(kTrace, "Unchunk..... reached %d bytes; going on without a length.\n", maxBuffer(l));
    r->announceLength = 0;
    flush(r);
    r->state = RChunk_FLUSH_CHUNK;
    HTRespStream_putBlock(r->base.target, data, n);
    r->chunkLeft -= n;
    return;
  }
  HTBlockList_add(&r->blocks, data, n, kBlockSize, l);
  r->received += n;
  r->chunkLeft -= n;
}

// The size line is complete.
void sizeDone(RChunk* r) {
  int64_t size = 0;
  for (int i = 0; i < r->sizeLength; ++i) {
    char c = r->sizeText[i];
    size = size * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  r->sizeLength = 0;
  r->lineBytes = 0;
  r->chunks += 1;
  r->firstLength = 0;
  if (size == 0) {
    r->state = RChunk_TRAILER;
    r->trailerBytes = 0;
    return;
  }
  r->chunkLeft = size;
  r->state = r->announceLength == 0 && !r->parseOnly ? RChunk_FLUSH_CHUNK : RChunk_GET_CHUNK;
}

// Walks the bytes of a block; returns the number of bytes that belong to
// the message (the rest came after its end). Stops early on an error
// (r->state is then DONE or PASSTHRU).
int walk(RChunk* r, const char* data, int length) {
  int i = 0;
  while (i < length) {
    int st = r->state;
    char c = data[i];
    bool firstLine = r->chunks == 0 && (st == RChunk_GET_SIZE || st == RChunk_SIZE_BLANK || st == RChunk_SIZE_EXT ||
                                        st == RChunk_GET_LF_1);
    if (firstLine) {
      if (r->firstLength >= kSizeLineMax) {
        notChunked(r, data + i, length - i);
        return length;
      }
      r->firstLine[r->firstLength++] = c;
    }
    auto protocolError = [&](int error) {
      if (firstLine) {
        notChunked(r, data + i + 1, length - i - 1);
      } else {
        fail(r, error);
      }
    };
    switch (st) {
      case RChunk_GET_SIZE:
        if (isHex(c)) {
          if (r->sizeLength >= kSizeDigitsMax) {
            protocolError(kOverflow);
            return i;
          }
          r->sizeText[r->sizeLength++] = c;
        } else if (r->sizeLength == 0) {
          protocolError(kProtocol);
          return i;
        } else if (c == ';') {
          r->state = RChunk_SIZE_EXT;
        } else if (c == ' ' || c == '\t') {
          r->state = RChunk_SIZE_BLANK;
        } else if (c == '\r') {
          r->state = RChunk_GET_LF_1;
        } else if (c == '\n') {
          sizeDone(r);
        } else {
          protocolError(kProtocol);
          return i;
        }
        ++i;
        break;
      case RChunk_SIZE_BLANK:
        if (c == ';') {
          r->state = RChunk_SIZE_EXT;
        } else if (c == '\r') {
          r->state = RChunk_GET_LF_1;
        } else if (c == '\n') {
          sizeDone(r);
        } else if (c != ' ' && c != '\t') {
          protocolError(kProtocol);
          return i;
        }
        ++i;
        break;
      case RChunk_SIZE_EXT:
        if (++r->lineBytes > kSizeLineMax) {
          protocolError(kProtocol);
          return i;
        }
        if (c == '\r') {
          r->state = RChunk_GET_LF_1;
        } else if (c == '\n') {
          sizeDone(r);
        }
        ++i;
        break;
      case RChunk_GET_LF_1:
        if (c != '\n') {
          protocolError(kProtocol);
          return i;
        }
        sizeDone(r);
        ++i;
        break;
      case RChunk_GET_CHUNK:
      case RChunk_FLUSH_CHUNK: {
        int n = length - i;
        if (r->chunkLeft < n) n = static_cast<int>(r->chunkLeft);
        if (st == RChunk_FLUSH_CHUNK) {
          HTRespStream_putBlock(r->base.target, data + i, n);
          r->chunkLeft -= n;
        } else if (r->parseOnly) {
          r->received += n;
          r->chunkLeft -= n;
        } else {
          bufferData(r, data + i, n);
        }
        i += n;
        if (r->chunkLeft == 0) r->state = RChunk_GET_CR_2;
        break;
      }
      case RChunk_GET_CR_2:
        if (c == '\r') {
          r->state = RChunk_GET_LF_2;
        } else if (c == '\n') {
          r->state = RChunk_GET_SIZE;
        } else {
          fail(r, kProtocol);
          return i;
        }
        ++i;
        break;
      case RChunk_GET_LF_2:
        if (c != '\n') {
          fail(r, kProtocol);
          return i;
        }
        r->state = RChunk_GET_SIZE;
        ++i;
        break;
      case RChunk_TRAILER:
        if (c == '\r') {
          r->state = RChunk_GET_END_LF;
        } else if (c == '\n') {
          complete(r);
          return i + 1;
        } else {
          r->state = RChunk_TRAILER_LINE;
        }
        ++i;
        break;
      case RChunk_TRAILER_LINE:
        if (++r->trailerBytes > kTrailerMax) {
          fail(r, kProtocol);
          return i;
        }
        if (c == '\n') r->state = RChunk_TRAILER;
        ++i;
        break;
      case RChunk_GET_END_LF:
        if (c != '\n') {
          fail(r, kProtocol);
          return i;
        }
        complete(r);
        return i + 1;
      case RChunk_COMPLETE: return i;
      default: fail(r, kBadState); return i;
    }
    if (r->state == RChunk_DONE || r->state == RChunk_PASSTHRU) return i;
  }
  return length;
}

// ---- Operations ----

int rchunkBlock(HTRespStream* s, const char* data, int length) {
  RChunk* r = rchunkOf(s);
  if (r->state == RChunk_PASSTHRU) return HTRespStream_putBlock(s->target, data, length);
  if (r->freed || r->state == RChunk_DONE || !data || length <= 0) return HT_STREAM_OK;
  if (!r->chunked) return HTRespStream_putBlock(s->target, data, length);
  if (r->state == RChunk_COMPLETE) {
    if (!r->junkAfterEnd) HTTRACE(kTrace, "Unchunk..... bytes after the end of the message ignored.\n");
    r->junkAfterEnd = 1;
    r->l->HTOriginClose = 1;
    return HT_STREAM_OK;
  }
  int firstBefore = r->chunks == 0 ? r->firstLength : 0;
  int used = walk(r, data, length);
  if (r->state == RChunk_PASSTHRU || r->state == RChunk_DONE) return HT_STREAM_OK;
  if (used < length && r->state == RChunk_COMPLETE) {
    r->junkAfterEnd = 1;
    r->l->HTOriginClose = 1;
  }
  if (r->parseOnly) {
    // The raw body goes on as it came, once the first size line showed it
    // is chunked (the head waits for that).
    if (!r->headSent) {
      if (r->chunks == 0) return HT_STREAM_OK;  // still in the first size line (kept in firstLine)
      passHead(r);
      // The bytes of the first size line that came in earlier blocks.
      if (firstBefore > 0) HTRespStream_putBlock(s->target, r->firstLine, firstBefore);
    }
    int rc = HTRespStream_putBlock(s->target, data, used);
    // The streams below count bytes of a body they cannot see the end of:
    // the end of the message is this stream's to tell.
    if (r->state == RChunk_COMPLETE) r->l->HTBodyPending = 0;
    return rc;
  }
  return HT_STREAM_OK;
}

int rchunkCharacter(HTRespStream* s, int c) {
  RChunk* r = rchunkOf(s);
  if (r->state == RChunk_PASSTHRU) return HTRespStream_passCharacter(s, c);
  if (!s->target) return HT_STREAM_OK;
  char b = static_cast<char>(c);
  return rchunkBlock(s, &b, 1);
}

int rchunkString(HTRespStream* s, const char* text) {
  return text ? rchunkBlock(s, text, static_cast<int>(strlen(text))) : HT_STREAM_OK;
}

bool bodiless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The request went to the origin as HEAD: no body follows any head.
bool sentHead(const HTRqstObj* request) {
  if (!request) return false;
  int m = request->methodToSend != HT_METHOD_UNKNOWN ? request->methodToSend : request->method;
  return m == HT_METHOD_HEAD;
}

int rchunkHeaders(HTRespStream* s, HTRespHead* head) {
  RChunk* r = rchunkOf(s);
  LTHD* l = r->l;
  r->state = RChunk_HEADERS;
  r->head = head;
  r->headSent = 0;
  char* te = HTRespHead_value(head, "Transfer-Encoding", l);
  r->chunked = te ? RChunk_parse(te, l) : 0;
  if (r->chunked) {
    r->unchunk = RChunk_decide(s, head);
    HTRespHead_remove(head, "Content-Length");
    r->state = RChunk_GET_SIZE;
    r->firstLine = static_cast<char*>(HTPool_alloc(kSizeLineMax + 1, l));
    bool noBody = bodiless(head->status) || sentHead(r->request);
    if (noBody) complete(r);
    if (r->unchunk && !r->parseOnly) {
      HTTRACE(kTrace, "Unchunk..... de-chunking the body.\n");
      return 1;
    }
    l->HTChunkedRelay = 1;
    if (!noBody) {
      // The head waits for the first size line: a body that turns out not
      // to be chunked still gets a head that says so.
      r->parseOnly = 1;
      return 1;
    }
    r->headSent = 1;
    return HTLib_streamStep(s->target, head, l);
  }
  if (char* length = HTRespHead_value(head, "Content-Length", l)) l->HTOut.content_length = atoll(length);
  r->state = RChunk_PASSTHRU;
  if (l->HTChunkErrorPage) {
    l->HTChunkErrorPage = 0;
    return 1;
  }
  r->headSent = 1;
  return HTLib_streamStep(s->target, head, l);
}

int rchunkFree(HTRespStream* s) {
  RChunk* r = rchunkOf(s);
  LTHD* l = r->l;
  if (r->freed) return HT_STREAM_OK;
  if (r->state == RChunk_PASSTHRU || r->state == RChunk_INIT) {
    r->freed = 1;
    return HTRespStream_free(s->target);
  }
  if (r->state == RChunk_COMPLETE) {
    if (r->chunked && r->unchunk && !r->parseOnly) {
      if (r->announceLength) l->HTOut.content_length = r->received;
      flush(r);
    } else {
      passHead(r);
    }
  } else if (r->state != RChunk_DONE) {
    if (l->HTRequestTimeout) {
      HTTRACE(kTrace, "Unchunk..... request timed out inside the chunked body.\n");
    } else {
      HTTRACE(kTrace, "Unchunk..... origin broke off inside the chunked body (state %d).\n", r->state);
      fail(r, kProtocol);
      return HT_STREAM_OK;
    }
  }
  if (r->freed) return HT_STREAM_OK;
  r->freed = 1;
  int rc = HTRespStream_free(s->target);
  // A relayed chunked body has no length: the log counts its chunk data,
  // not the framing the streams below passed on.
  if (r->parseOnly && r->state == RChunk_COMPLETE) l->HTOut.content_length = r->received;
  return rc;
}

// Inside the chunked syntax: the message has begun and not ended.
bool insideMessage(const RChunk* r) {
  return r->chunked && r->state != RChunk_INIT && r->state != RChunk_HEADERS && r->state != RChunk_PASSTHRU &&
         r->state != RChunk_COMPLETE && r->state != RChunk_DONE;
}

int rchunkAbort(HTRespStream* s) {
  RChunk* r = rchunkOf(s);
  if (!r->freed && insideMessage(r) && HTStream_originBrokeOff(r->l)) {
    // The origin ended inside a chunk or a size line: as at the end of a
    // response, the error page while the head is held, else the response
    // ends after what has gone. Nothing of it is stored either way.
    HTTRACE(kTrace, "Unchunk..... origin broke off inside the chunked body (state %d).\n", r->state);
    fail(r, kProtocol);
    return HT_STREAM_OK;
  }
  r->state = RChunk_PASSTHRU;
  if (!s->target || r->freed) return HT_STREAM_OK;
  forgetBlocks(r);
  r->freed = 1;
  return HTRespStream_abort(s->target);
}

int rchunkMessage(HTRespStream* s, int code, void* arg) {
  RChunk* r = rchunkOf(s);
  if (code == HTMSG_ERROR) {
    r->state = RChunk_PASSTHRU;
    forgetBlocks(r);
    r->head = nullptr;
  } else if (code == HTMSG_IDENTIFY) {
    if (arg) *static_cast<int*>(arg) = HT_IDENT_RCHUNK;
    return HT_STREAM_OK;
  }
  if (HTStream_isLocalMessage(code)) return HT_STREAM_OK;
  return HTRespStream_message(s->target, code, arg);
}

const HTRespStreamClass kRChunkClass = {
    .name = "ReceiveChunkedData",
    .free = rchunkFree,
    .abort = rchunkAbort,
    .put_character = rchunkCharacter,
    .put_string = rchunkString,
    .put_block = rchunkBlock,
    .query = HTRespStream_defaultQuery,
    .message = rchunkMessage,
    .put_headers = rchunkHeaders,
};

// One token of a Transfer-Encoding value: skips blanks, cuts at ',' or ';'
// (or the end), trims trailing blanks; *delimiter gets the character that
// ended it (0 at the end).
char* nextToken(char** cursor, char* delimiter) {
  char* p = *cursor;
  while (*p == ' ' || *p == '\t') ++p;
  char* start = p;
  while (*p && *p != ',' && *p != ';') ++p;
  *delimiter = *p;
  char* end = p;
  if (*p) *p++ = '\0';
  while (end > start && (end[-1] == ' ' || end[-1] == '\t')) *--end = '\0';
  *cursor = p;
  return start;
}

// "no-cache" of Cache-Control or Pragma keeps a response cacheable only
// for a URL of an AggressiveCaching template.
bool aggressive(LTHD* l) {
  const HTConfigData* cfg = HTConfig_current(l);
  if (!cfg || !l->HTReqTranslated) return false;
  HTList* cur = cfg->noRevalidate;
  while (void* t = HTList_nextObject(&cur)) {
    if (HTTemplate_matchUrl(static_cast<HTTemplate*>(t), nullptr, l->HTReqTranslated, l)) return true;
  }
  return false;
}

// The first element of a header value (trimmed), or "".
const char* firstElement(char* value) {
  if (!value) return "";
  while (*value == ' ' || *value == '\t') ++value;
  char* end = value + strcspn(value, ",");
  *end = '\0';
  while (end > value && (end[-1] == ' ' || end[-1] == '\t')) *--end = '\0';
  return value;
}

}  // namespace

int RChunk_parse(const char* value, LTHD* lthd) {
  if (!value) return 0;
  char* copy = HTPool_strdup(value, lthd);
  char* cursor = copy;
  int found = 0;
  while (*cursor) {
    char delimiter = 0;
    char* coding = nextToken(&cursor, &delimiter);
    double quality = 1.0;
    while (delimiter == ';') {
      char* param = nextToken(&cursor, &delimiter);
      if (char* eq = strchr(param, '=')) {
        *eq = '\0';
        char* name = param;
        char* end = eq;
        while (end > name && (end[-1] == ' ' || end[-1] == '\t')) *--end = '\0';
        float q = 1.0f;
        if (HTKeyword_compare(name, "Q") == 0 && sscanf(eq + 1, "%f", &q) == 1) quality = q;
      }
    }
    HTTRACE(kTrace, "Transfer.... coding \"%s\" (quality %.3f).\n", coding, quality);
    // Only the last coding says how the message ends: chunked there, as a
    // whole word, and nowhere else counts ("chunked, identity" or
    // "xchunked" do not end with a last chunk).
    if (*coding) found = strcasecomp(coding, "chunked") == 0 ? 1 : 0;
    if (!delimiter && !*cursor) break;
  }
  return found;
}

int RChunk_decide(HTRespStream* stream, HTRespHead* head) {
  RChunk* r = rchunkOf(stream);
  LTHD* l = r->l;
  int status = head->status;
  if ((status >= 100 && status <= 199) || status == 204 || status == 304) return 0;
  bool below11 = l->HTClientProtocolMajor < 1 || (l->HTClientProtocolMajor == 1 && l->HTClientProtocolMinor == 0);
  if (below11 && r->request && r->request->chunkAccept == 0) return 1;
  HTCompressQuery query{0, head};
  HTRespStream_message(stream->target, HTMSG_COMPRESS_QUERY, &query);
  if (query.answer) return 1;
  // The flag says that the response will be stored and so needs its length.
  int flag = 0;
  if (r->cacheable) {
    flag = 1;
    if (HTRespHead_find(head, "Set-Cookie")) {
      flag = 0;
    } else if (char* cc = HTRespHead_value(head, "Cache-Control", l)) {
      const char* e = firstElement(cc);
      if (*e == '\0') {
        flag = 1;
      } else if (strncasecomp(e, "no-cache", 8) == 0) {
        flag = aggressive(l) ? 1 : 0;
      } else if (strncasecomp(e, "no-store", 8) == 0 || strncasecomp(e, "private", 7) == 0) {
        flag = 0;
      }
    } else if (char* pragma = HTRespHead_value(head, "Pragma", l)) {
      if (strncasecomp(firstElement(pragma), "no-cache", 8) == 0) flag = aggressive(l) ? 1 : 0;
    }
  }
  if (ApiStepMask(l) & (HT_API_TRANSMOGRIFIER | HT_API_DATAFILTER)) {
    if (!(r->cacheable && flag == 1)) HTRespStream_message(stream->target, HTMSG_MUST_CHUNK, nullptr);
    flag = 1;
  }
  STHD* sthd = HTSthd(l);
  if (sthd && sthd->rq.ranges) return 1;
  if (flag == 1) return 1;
  r->parseOnly = 1;
  return 1;
}

HTRespStream* RChunk_new(HTRespStream* target, HTRqstObj* request, int cacheable, LTHD* lthd) {
  auto* r = static_cast<RChunk*>(HTPool_calloc(1, sizeof(RChunk), lthd));
  r->base.cls = &kRChunkClass;
  r->base.target = target;
  r->request = request;
  r->cacheable = cacheable;
  r->announceLength = 1;
  r->state = RChunk_INIT;
  r->l = lthd;
  return &r->base;
}
