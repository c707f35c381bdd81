// Shared pieces of the engine's response streams.
#include "server/streams/stream_util.h"

#include <string.h>

#include "corvlib/errorreply.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/socket.h"
#include "corvlib/stream.h"
#include "server/utils/session.h"
#include "server/utils/sthd.h"

namespace {

// The longest header section taken apart; a longer text is body.
constexpr int kSectionMax = 64 * 1024;

// Offset just past the empty line that ends the section, or -1.
int sectionEnd(const char* text, int length) {
  // Accepts "\n\r\n" as well as "\n\n". In "A: b\r\n\r\n" the newline at index 5 is followed by
  // '\r' and '\n', so the result is 8. A text that stops after "\n\r" gives -1, and the end is
  // found once more bytes are there.
  for (int i = 0; i < length; ++i) {
    if (text[i] != '\n') continue;
    int j = i + 1;
    if (j < length && text[j] == '\r') ++j;
    if (j < length && text[j] == '\n') return j + 1;
  }
  return -1;
}

}  // namespace

HTRqstObj* HTStream_request(LTHD* lthd) {
  STHD* s = lthd ? HTSthd(lthd) : nullptr;
  return s ? s->rq.request : nullptr;
}

void HTStream_closeAfter(LTHD* lthd) {
  SessionInfo* session = lthd ? lthd->session : nullptr;
  if (!session) return;
  // The count drops only on the change away from persistent, so a second call for the same session
  // does not lower it again.
  if (session->keepAlive == HT_KA_PERSIST) HTConn_persistentDown();
  session->keepAlive = HT_KA_CLOSE;
}

bool HTStream_clientHttp11(LTHD* lthd) {
  return lthd->HTClientProtocolMajor > 1 || (lthd->HTClientProtocolMajor == 1 && lthd->HTClientProtocolMinor >= 1);
}

bool HTStream_originBrokeOff(LTHD* lthd) {
  HTRqstObj* request = HTStream_request(lthd);
  // A null lthd gives no request, so the timeout flag is not read through it.
  return request && request->loadError == HT_LOAD_BODY && !lthd->HTRequestTimeout;
}

void HTStream_replaceByError(HTRespStream* below, int status, const char* text, LTHD* lthd) {
  HTRqstObj* request = HTStream_request(lthd);
  if (!request) return;
  // The chain's head is swapped only while the error reply is sent, then put back for the streams
  // that still use it.
  HTRespStream* saved = request->head;
  request->head = below;
  lthd->HTOut.status = status;
  HTErrorReply_send(request, status, text, lthd);
  request->head = saved;
}

int HTHeadText_take(HTRespStream* self, HTHeadText* t, int headSeen, const char* data, int length, LTHD* lthd) {
  if (t->state == 2 || headSeen || length <= 0 || !data) {
    if (headSeen) t->state = 2;
    return 0;
  }
  if (t->state == 0) {
    // A first piece shorter than 5 bytes is compared over its own length, so "HT" alone already
    // starts collecting.
    int n = length < 5 ? length : 5;
    if (strncmp(data, "HTTP/", static_cast<size_t>(n)) != 0) {
      t->state = 2;
      return 0;
    }
    t->state = 1;
    t->buffer = static_cast<char*>(HTPool_alloc(kSectionMax, lthd));
    t->used = 0;
  }
  int room = kSectionMax - t->used;
  int take = length < room ? length : room;
  memcpy(t->buffer + t->used, data, static_cast<size_t>(take));
  // Bytes below `before` came from earlier calls and were reported as used; those above it are
  // still the caller's. Each way out below depends on this split.
  int before = t->used;
  t->used += take;
  int end = sectionEnd(t->buffer, t->used);
  if (end < 0) {
    // The buffer is not full, so all of data was copied and take equals length.
    if (t->used < kSectionMax) return take;
    // No section after all: what was collected is body.
    t->state = 2;
    // Only the earlier bytes are passed on; returning 0 leaves this call's data to the caller, so
    // nothing is sent twice. State is already 2, so a put_block that calls back into
    // HTHeadText_take gets 0 at once.
    self->cls->put_block(self, t->buffer, before);
    return 0;
  }
  t->state = 2;
  HTRespHead* head = HTRespHead_parse(HTStream_request(lthd), t->buffer, static_cast<size_t>(end), lthd);
  if (!head) {
    self->cls->put_block(self, t->buffer, before);
    return 0;
  }
  self->cls->put_headers(self, head);
  // Earlier scans found no end, so end lies beyond before: with 10 bytes held and the end at 40,
  // 30 bytes of data are used and the rest is body.
  return end - before;
}

void HTHeadText_finish(HTRespStream* self, HTHeadText* t) {
  if (t->state != 1) return;
  t->state = 2;
  if (t->used > 0) self->cls->put_block(self, t->buffer, t->used);
}

void HTBlockList_seal(HTBlockList* list, LTHD* lthd) {
  if (!list->buffer || list->used == 0) return;
  auto* b = static_cast<HTStreamBlock*>(HTPool_alloc(sizeof(HTStreamBlock), lthd));
  *b = HTStreamBlock{list->used, list->buffer, nullptr};
  if (list->last) {
    list->last->next = b;
  } else {
    list->first = b;
  }
  list->last = b;
  // The block now owns this memory; clearing the pointer makes the next add start a new buffer.
  list->buffer = nullptr;
  list->used = list->capacity = 0;
}

void HTBlockList_add(HTBlockList* list, const char* data, int n, int size, LTHD* lthd) {
  if (n <= 0) return;
  if (!HTBlockList_room(list, n)) {
    // A partly filled buffer is sealed short to keep the order: with size 4096 and 4000 used, 200
    // more bytes go whole into a new buffer.
    HTBlockList_seal(list, lthd);
    list->capacity = n > size ? n : size;
    list->buffer = static_cast<char*>(HTPool_alloc(static_cast<size_t>(list->capacity), lthd));
    list->used = 0;
  }
  memcpy(list->buffer + list->used, data, static_cast<size_t>(n));
  list->used += n;
  if (n >= size) HTBlockList_seal(list, lthd);
}

int HTBlockList_send(HTBlockList* list, HTRespStream* target, LTHD* lthd) {
  HTBlockList_seal(list, lthd);
  int rc = HT_STREAM_OK;
  for (HTStreamBlock* b = list->first; b; b = b->next) rc = HTRespStream_putBlock(target, b->data, b->length);
  HTBlockList_forget(list);
  return rc;
}

// Only the pointers are dropped; the memory stays with the request pool.
void HTBlockList_forget(HTBlockList* list) { *list = HTBlockList{}; }
