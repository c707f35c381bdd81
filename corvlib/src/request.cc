// The request object.
#include "corvlib/request.h"

#include <initializer_list>
#include <new>

#include "corvlib/input.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/stream.h"

namespace {

// Gives the outputs one rule for both callers: unless the result is HT_INPUT_OK, the line is null
// and the length 0, whatever the reader left in them. `result` tells the failures apart, and both
// output pointers may be null.
char* readLine(HTBuffer* input, size_t limit, LTHD* lthd, int* result, size_t* length) {
  char* line = nullptr;
  size_t n = 0;
  int r = HTInput_readLine(input, limit, &line, &n, lthd);
  if (result) *result = r;
  if (length) *length = r == HT_INPUT_OK ? n : 0;
  return r == HT_INPUT_OK ? line : nullptr;
}

}  // namespace

// The object lies in pool memory but is built with placement new, so its members start zeroed or
// at their defaults. The four lists need HTRqstObj_delete before the pool is released.
HTRqstObj* HTRqstObj_create(LTHD* lthd) {
  void* p = HTPool_alloc(sizeof(HTRqstObj), lthd);
  auto* r = new (p) HTRqstObj{};
  r->conversions = HTList_new();
  r->encodings = HTList_new();
  r->languages = HTList_new();
  r->charsets = HTList_new();
  return r;
}

// Ends the object without freeing its memory, which goes back with the pool.
void HTRqstObj_delete(HTRqstObj* request, LTHD*) {
  if (!request) return;
  for (HTList** list : {&request->conversions, &request->encodings, &request->languages, &request->charsets}) {
    HTList_delete(*list);
    *list = nullptr;
  }
  // The line lists of the reply heads are deleted here; the heads themselves are just unlinked.
  for (HTRespHead* head = request->heads; head; head = head->nextOfRequest) {
    HTList_delete(head->lines);
    head->lines = nullptr;
  }
  request->heads = nullptr;
  // Placement new needs this explicit destructor call; `delete` would hand pool memory to the
  // heap.
  request->~HTRqstObj();
}

char* HTRqstObj_readRequestLine(HTBuffer* input, size_t limit, LTHD* lthd, int* result, size_t* length) {
  return readLine(input, limit, lthd, result, length);
}

char* HTRqstObj_readHeaderLine(HTBuffer* input, size_t limit, LTHD* lthd, int* result, size_t* length) {
  return readLine(input, limit, lthd, result, length);
}

// Call it once the header lines are parsed, since the body length is taken from the Content-Length
// fields here. Without that header the length is 0, also for a transfer-coded body. The user agent
// is copied into the pool and may be null.
int HTRqstObj_headersDone(HTRqstObj* request, const char* userAgent, LTHD* lthd) {
  if (!request) return -1;
  request->userAgent = HTPool_strdup(userAgent, lthd);
  request->bodyLength = request->hasContentLength ? request->contentLength : 0;
  request->headersComplete = 1;
  return 0;
}

// A counted body is unread while bytes remain in the thread context. A transfer-coded one has no
// known length, so its `bodyConsumed` flag decides.
int HTRqstObj_bodyUnread(const HTRqstObj* request, const LTHD* lthd) {
  if (lthd && lthd->HTReqBodyRemaining > 0) return 1;
  return request && request->transferCoded && !request->bodyConsumed ? 1 : 0;
}

HTRespStream* HTRqstObj_outputStream(const HTRqstObj* request) { return request ? request->head : nullptr; }

void HTRqstObj_setOutputStream(HTRqstObj* request, HTRespStream* head) {
  if (request) request->head = head;
}
