// A request body in the chunked transfer coding (RFC 9112 section 7.1),
// read strictly: a size line is hexadecimal digits, blanks and extensions
// only; every line ends in CR LF or a lone LF, never in a bare CR; sizes,
// size lines and trailer sections have bounds. Whatever breaks these rules
// is a malformed body, so that this server and the next one can never
// disagree on where the body ends.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "corvlib/export.h"

struct HTBuffer;
struct LTHD;

// The decoder's state; HTChunked_init makes a fresh one.
struct HTChunkedReader {
  int state;
  uint64_t size;        // the size being read
  int digits;           // its significant hexadecimal digits
  uint64_t left;        // chunk-data bytes of the current chunk still to come
  size_t lineBytes;     // bytes of the current size line
  size_t trailerBytes;  // bytes of the trailer section
  uint64_t dataBytes;   // chunk data taken so far
};

enum HTChunkedResult {
  HT_CHUNKED_MORE = 0,     // the body goes on
  HT_CHUNKED_DONE = 1,     // the body ended (after its trailer section)
  HT_CHUNKED_BAD = 2,      // the body is malformed
  HT_CHUNKED_BROKEN = 3,   // the input ended or failed inside the body
  HT_CHUNKED_STOPPED = 4,  // the sink asked to stop
};

// Takes a piece of chunk data; 0 stops the reading.
typedef int (*HTChunkedSink)(const char* data, size_t length, void* context);

CORV_BEGIN_DECLS

CORV_API void HTChunked_init(struct HTChunkedReader* reader);
// Decodes the next bytes of a body: chunk data goes to the sink (when one
// is given), the rest is framing. *used gets the bytes taken, which is all
// of them unless the body ended, was malformed or the sink stopped within
// them. Returns HT_CHUNKED_MORE, _DONE, _BAD or _STOPPED.
CORV_API int HTChunked_feed(struct HTChunkedReader* reader, const char* data, size_t length, size_t* used,
                            HTChunkedSink sink, void* context);
// Reads a whole chunked body from a request buffer (the reads block as the
// buffer's do), up to its end and no further. Returns HT_CHUNKED_DONE,
// _BAD, _BROKEN or _STOPPED.
CORV_API int HTInput_readChunked(struct HTBuffer* buffer, HTChunkedSink sink, void* context);
// The same for the request's own body: each wait for more of it runs under
// the client-read timer (HTInput_peekBody).
CORV_API int HTInput_readChunkedBody(struct HTBuffer* buffer, HTChunkedSink sink, void* context, struct LTHD* lthd);

CORV_END_DECLS
