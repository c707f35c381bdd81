// Request input buffers: a read buffer attached to a client socket, read in
// lines (request and header lines) and in body blocks.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "corvlib/export.h"

struct LTHD;
struct HTSocket;
struct HTBuffer;

// Results of HTInput_readLine.
enum HTInputResult {
  HT_INPUT_OK = 0,
  HT_INPUT_EOF = 1,      // the peer closed before a line started
  HT_INPUT_TOOLONG = 2,  // the line is longer than the limit (rest left unread)
  HT_INPUT_ERROR = 3,    // read error, reset, or the socket was shut down
};

// Results of HTInput_fillNow.
enum HTFillResult {
  HT_FILL_WAIT = 0,   // everything that has arrived is buffered; more may come
  HT_FILL_FULL = 1,   // the buffered bytes reached the caller's count
  HT_FILL_EOF = 2,    // the peer ended its input
  HT_FILL_ERROR = 3,  // read error or reset
};

CORV_BEGIN_DECLS

// A new buffer (the arguments are reserved, pass 0); NULL when memory is short.
CORV_API HTBuffer* HTBuffer_get(int reserved1, int reserved2);
CORV_API void HTBuffer_put(HTBuffer* buffer);
// A buffer holding a copy of `length` bytes and attached to no socket: its
// reads give those bytes, then the end of the input. NULL when memory is
// short.
CORV_API HTBuffer* HTBuffer_fromBytes(const char* data, size_t length);
// Bytes received through the buffer since it was attached.
CORV_API uint64_t HTBuffer_size(const HTBuffer* buffer);
// The socket the buffer reads from.
CORV_API HTSocket* HTBuffer_socket(const HTBuffer* buffer);

// Attaches the buffer to a socket and forgets buffered bytes.
CORV_API void HTInput_attach(HTBuffer* buffer, HTSocket* socket);
// Bytes buffered and not yet consumed (also in the socket's I/O layer);
// returns the count and stores it into *count when given.
CORV_API int HTInput_pending(HTBuffer* buffer, int* count);
// The bytes buffered and not yet consumed: a pointer valid until the next
// read through the buffer, their count in *length.
CORV_API const char* HTInput_view(HTBuffer* buffer, size_t* length);
// Reads what has arrived on the socket without waiting for more, until the
// unconsumed bytes reach `until` or nothing more has come. The socket stays
// blocking for every other read. An HTFillResult.
CORV_API int HTInput_fillNow(HTBuffer* buffer, size_t until);
// The same, but it stops after a read that took less than it asked for
// (the socket had nothing more at that moment) instead of reading on until
// EAGAIN: one system call for a request that arrived whole. Not for a
// socket watched edge-triggered, whose next event needs the drain (the
// peer's end may have come with the data).
CORV_API int HTInput_fillArrived(HTBuffer* buffer, size_t until);
// Reads one line (ending in LF, CR LF accepted) into a request-pool text
// without its line end. limit 0 means no limit of the caller's; a hard cap
// still applies. *length gets the line's length.
CORV_API int HTInput_readLine(HTBuffer* buffer, size_t limit, char** line, size_t* length, LTHD* lthd);
// Next block of body bytes: at most *length bytes (0 = any), buffered bytes
// first, else one read from the socket. Returns a pointer into the buffer
// (valid until the next call) and sets *length; NULL at the end or on error.
CORV_API const char* HTInput_read(HTBuffer* buffer, int* length);
// The client-read timer around reads of a request body: the engine
// registers its arming (returning non-zero when it armed a timer) and its
// clearing; each wait for more body bytes from the client is bounded by
// it, a request whose client stops sending being ended by the timer. NULL
// functions remove the timer.
CORV_API void HTLib_setClientReadTimer(int (*start)(LTHD* lthd), void (*stop)(LTHD* lthd));
// HTInput_read, HTInput_readLine and HTInput_peek for request bodies: a
// read that has to wait for the socket runs under the client-read timer.
CORV_API const char* HTInput_readBody(HTBuffer* buffer, int* length, LTHD* lthd);
CORV_API int HTInput_readBodyLine(HTBuffer* buffer, size_t limit, char** line, size_t* length, LTHD* lthd);
CORV_API const char* HTInput_peekBody(HTBuffer* buffer, int* length, LTHD* lthd);
// Bytes of the client that a request read past its request buffer (a
// tunnel's relay) join the request's HTClientBytesReceived; what came
// through the buffer the request driver takes from HTBuffer_size. NULL is
// accepted.
CORV_API void HTInput_countReceived(LTHD* lthd, int64_t bytes);
// Reads and discards up to *count bytes; stores what was drained into
// *count and returns it (0 at the end, -1 on error).
CORV_API long HTInput_drain(HTBuffer* buffer, int* count);
// The bytes buffered and not yet consumed, without consuming them: one
// read from the socket first when none are buffered. *length gets their
// count; NULL at the end of the input or on error. The pointer is valid
// until the next call on the buffer.
CORV_API const char* HTInput_peek(HTBuffer* buffer, int* length);
// Consumes n of the bytes HTInput_peek showed (at most those buffered).
CORV_API void HTInput_consume(HTBuffer* buffer, size_t n);

CORV_END_DECLS
