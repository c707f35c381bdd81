// What the engine's response streams share: the message rule, closing the
// client connection after a response, and taking apart a header section
// that one of the engine's own reply writers sends as body text.
#pragma once
#include <stddef.h>

struct LTHD;
struct HTRqstObj;
struct HTRespHead;
struct HTRespStream;

// Codes 1 to 64 are handled by the receiving stream and never passed on.
inline bool HTStream_isLocalMessage(int code) { return code >= 1 && code <= 64; }

// The request object of the request in progress (STHD), or NULL.
HTRqstObj* HTStream_request(LTHD* lthd);
// The client connection closes after this response (the persistent count
// is lowered when it was persistent).
void HTStream_closeAfter(LTHD* lthd);
// The client's major.minor version is 1.1 or later.
bool HTStream_clientHttp11(LTHD* lthd);

// The origin broke off in the body (it closed or failed before the end its
// framing promised) and no timer ended the request: a stream that still
// holds the head answers with an error page in its place.
bool HTStream_originBrokeOff(LTHD* lthd);
// The error reply of a stream that holds the head, in place of the
// response: it goes to `below` (the holding stream's target), bypassing the
// holder and the streams above it, and is logged with its status.
void HTStream_replaceByError(HTRespStream* below, int status, const char* text, LTHD* lthd);

// A header section written as body text ("HTTP/1.1 200 OK\r\n...\r\n\r\n")
// before any put_headers: the stream that works on heads takes it apart
// and hands the head to its own put_headers, then goes on with the body.
struct HTHeadText {
  char* buffer;  // request pool; the section so far
  int used;
  int state;  // 0 undecided, 1 collecting, 2 body
};

// Takes what belongs to a header section from data: the number of bytes of
// data used (0 when the data is body). When the section is complete the
// stream's own put_headers receives it. `headSeen` is the stream's own
// record that a head came through put_headers.
int HTHeadText_take(HTRespStream* self, HTHeadText* text, int headSeen, const char* data, int length, LTHD* lthd);
// At the end of the response: a section that never completed is passed on
// as body through the stream's own put_block.
void HTHeadText_finish(HTRespStream* self, HTHeadText* text);

// Body bytes a stream holds back: request-pool blocks in arrival order and
// the buffer being filled.
struct HTStreamBlock {
  int length;
  char* data;
  HTStreamBlock* next;
};

struct HTBlockList {
  HTStreamBlock* first;
  HTStreamBlock* last;
  char* buffer;
  int used;
  int capacity;
};

// 1 when the buffer being filled has room for n more bytes.
inline bool HTBlockList_room(const HTBlockList* list, int n) {
  return list->buffer && list->capacity - list->used >= n;
}
// The buffer being filled joins the blocks.
void HTBlockList_seal(HTBlockList* list, LTHD* lthd);
// Copies n bytes in: into the buffer being filled when they fit, else into
// a new buffer of `size` bytes (n when larger); a piece of `size` bytes or
// more becomes a block of its own at once.
void HTBlockList_add(HTBlockList* list, const char* data, int n, int size, LTHD* lthd);
// Passes every block on to the target, in order, and forgets them; the last
// put_block result.
int HTBlockList_send(HTBlockList* list, HTRespStream* target, LTHD* lthd);
// Forgets everything held.
void HTBlockList_forget(HTBlockList* list);
