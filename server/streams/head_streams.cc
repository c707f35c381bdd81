// HeadStream and HiddenProxy.
#include "server/streams/head_streams.h"

#include <string.h>

#include "corvlib/errorreply.h"
#include "corvlib/htstring.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/respheader.h"
#include "corvlib/stream.h"
#include "server/streams/builders.h"
#include "server/streams/stream_util.h"
#include "server/utils/engine_messages.h"
#include "server/utils/hbuf.h"

namespace {

// ---- HeadStream ----

struct HeadStream {
  // Must stay first, because headOf casts the stream pointer to the whole object; hiddenOf relies
  // on the same layout.
  HTRespStream base;
  int state;  // 0 undecided, 2 head seen
  // Starts at 0 and keeps its value when none of the tests in headHeaders applies, as for an
  // HTTP/1.1 client that sent no Connection line.
  int close;
  LTHD* l;
  HTHeadText text;
};

HeadStream* headOf(HTRespStream* s) { return reinterpret_cast<HeadStream*>(s); }

int headHeaders(HTRespStream* s, HTRespHead* head) {
  HeadStream* h = headOf(s);
  LTHD* l = h->l;
  h->state = 2;
  char* line = HTRespHead_find(head, "Connection");
  // The response's own "close" wins. Otherwise the request's Connection line decides, and the
  // protocol version counts only when that line names neither choice: a 1.0 client without it gets
  // a close, one that sent Keep-Alive does not.
  if (line && HTStr_caseFind(line, "close")) {
    h->close = 1;
  } else {
    char* asked = HTHbuf_findNth("Connection", 0, l);
    if (asked && HTStr_caseFind(asked, "close")) {
      h->close = 1;
    } else if (asked && HTStr_caseFind(asked, "Keep-Alive")) {
      h->close = 0;
    } else if (l->HTClientProtocolMajor == 1 && l->HTClientProtocolMinor == 0) {
      h->close = 1;
    }
  }
  // The head goes down before the close message, so the streams below have it when they learn that
  // the connection ends.
  int rc = HTLib_streamStep(s->target, head, l);
  if (h->close) {
    HTRespStream_message(s->target, HTMSG_CLOSE_CONNECTION, nullptr);
    HTStream_closeAfter(l);
  }
  return rc;
}

int headBlock(HTRespStream* s, const char* data, int length) {
  HeadStream* h = headOf(s);
  // The bytes are offered only as possible head text. The result is ignored because whatever is
  // left is body, which a HEAD response must not carry.
  HTHeadText_take(s, &h->text, h->state == 2, data, length, h->l);
  return HT_STREAM_OK;
}

int headCharacter(HTRespStream* s, int c) {
  char b = static_cast<char>(c);
  return headBlock(s, &b, 1);
}

int headString(HTRespStream* s, const char* text) {
  return text ? headBlock(s, text, static_cast<int>(strlen(text))) : HT_STREAM_OK;
}

int headFree(HTRespStream* s) {
  // Set before the target is freed, so that streams finishing below find a length of zero.
  headOf(s)->l->HTOut.content_length = 0;
  return HTRespStream_free(s->target);
}

int headAbort(HTRespStream* s) {
  headOf(s)->l->HTOut.content_length = 0;
  return HTRespStream_abort(s->target);
}

int headMessage(HTRespStream* s, int code, void* arg) {
  // The state returns to undecided, so the text of an error answer can again be taken as a head.
  if (code == HTMSG_ERROR) headOf(s)->state = 0;
  if (HTStream_isLocalMessage(code)) return HT_STREAM_OK;
  return HTRespStream_message(s->target, code, arg);
}

const HTRespStreamClass kHeadStreamClass = {
    .name = "HeadStream",
    .free = headFree,
    .abort = headAbort,
    .put_character = headCharacter,
    .put_string = headString,
    .put_block = headBlock,
    .query = HTRespStream_defaultQuery,
    .message = headMessage,
    .put_headers = headHeaders,
};

// ---- HiddenProxy ----

constexpr int kModePass = 1;
constexpr int kModeWithhold = 2;

struct HiddenProxy {
  HTRespStream base;
  int status;
  // Chosen anew by each head; the block, character and free methods only read it.
  int mode;
  int isProtected;
  LTHD* l;
};

HiddenProxy* hiddenOf(HTRespStream* s) { return reinterpret_cast<HiddenProxy*>(s); }

int hiddenHeaders(HTRespStream* s, HTRespHead* head) {
  HiddenProxy* h = hiddenOf(s);
  h->status = head->status;
  // Without isProtected a 401 passes, so the client can answer the content server's challenge
  // itself.
  if (h->status == 401 && h->isProtected) {
    h->mode = kModeWithhold;
    // The head is not passed on; the 403 page is sent later, by hiddenFree.
    return 1;
  }
  h->mode = kModePass;
  return HTLib_streamStep(s->target, head, h->l);
}

int hiddenBlock(HTRespStream* s, const char* data, int length) {
  if (hiddenOf(s)->mode == kModeWithhold || !s->target || length <= 0) return HT_STREAM_OK;
  return HTRespStream_putBlock(s->target, data, length);
}

int hiddenCharacter(HTRespStream* s, int c) {
  if (hiddenOf(s)->mode == kModeWithhold) return HT_STREAM_OK;
  return HTRespStream_passCharacter(s, c);
}

int hiddenString(HTRespStream* s, const char* text) {
  return text ? hiddenBlock(s, text, static_cast<int>(strlen(text))) : HT_STREAM_OK;
}

// The withheld case is settled here, at the end of the origin's response, when all of its body has
// been dropped.
int hiddenFree(HTRespStream* s) {
  HiddenProxy* h = hiddenOf(s);
  if (h->mode != kModeWithhold) return s->target ? HTRespStream_free(s->target) : HT_STREAM_OK;
  LTHD* l = h->l;
  HTRqstObj* request = HTStream_request(l);
  // The origin's response header is cleared before the replacement page is made, so the two do not
  // mix.
  HTRespHeader_clear(l);
  l->HTErrorInfo = HT_ERRINFO_FILTER_FORBIDDEN;
  // Without a request there is nothing to send a page for, and the call ends quietly.
  if (!request) return HT_STREAM_OK;
  // The page goes to the stream below this one.
  request->head = s->target;
  l->HTOut.status = 403;
  HTErrorReply_send(request, 403, HTMsg(HT_MSG_FORBIDDEN_NOT_ALLOWED), l);
  // Points the request back at this stream; the change of head was needed only while the page was
  // sent.
  request->head = s;
  return HT_STREAM_OK;
}

// An abort goes straight to the target, even in withhold mode, and sends no 403 page.
const HTRespStreamClass kHiddenProxyClass = {
    .name = "HiddenProxy",
    .free = hiddenFree,
    .abort = HTRespStream_passAbort,
    .put_character = hiddenCharacter,
    .put_string = hiddenString,
    .put_block = hiddenBlock,
    .query = HTRespStream_defaultQuery,
    .message = HTRespStream_defaultMessage,
    .put_headers = hiddenHeaders,
};

}  // namespace

HTRespStream* HeadStream_new(HTRespStream* head, LTHD* lthd) {
  auto* h = static_cast<HeadStream*>(HTPool_calloc(1, sizeof(HeadStream), lthd));
  h->base.cls = &kHeadStreamClass;
  h->base.target = head;
  h->l = lthd;
  return &h->base;
}

HTRespStream* HiddenProxy_new(HTRespStream* target, int isProtected, LTHD* lthd) {
  auto* h = static_cast<HiddenProxy*>(HTPool_calloc(1, sizeof(HiddenProxy), lthd));
  h->base.cls = &kHiddenProxyClass;
  h->base.target = target;
  // Body bytes that come before any head therefore pass.
  h->mode = kModePass;
  h->isProtected = isProtected ? 1 : 0;
  h->l = lthd;
  return &h->base;
}
