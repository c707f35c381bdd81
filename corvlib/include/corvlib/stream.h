// Response streams: every response passes through a chain of stream objects
// from the producer (head) to the client writer (bottom). Each object has a
// class (a table of eight operations) and a target, the next stream towards
// the client. Objects come zeroed from the request pool and die with it.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "corvlib/export.h"

struct LTHD;
struct HTList;
struct HTSocket;
struct HTRespStream;
struct HTRqstObj;

// The response head handed to put_headers: status line, header lines (each a
// whole "Name: value\r\n" pool text), status and line count.
struct HTRespHead {
  char* statusLine;
  HTList* lines;
  int status;
  int count;
};

struct HTRespStreamClass {
  const char* name;
  int (*free)(HTRespStream* s);
  int (*abort)(HTRespStream* s);
  int (*put_character)(HTRespStream* s, int c);
  int (*put_string)(HTRespStream* s, const char* text);
  int (*put_block)(HTRespStream* s, const char* data, int length);
  int (*query)(HTRespStream* s, int* out);
  int (*message)(HTRespStream* s, int code, void* arg);
  int (*put_headers)(HTRespStream* s, HTRespHead* head);
};

// Every stream object begins with these two fields.
struct HTRespStream {
  const HTRespStreamClass* cls;
  HTRespStream* target;
};

// Control messages passed down a chain with `message`.
enum HTRespStreamMsg {
  HTMSG_IDENTIFY = 1,         // arg: int* that gets the stream's identity number
  HTMSG_ERROR = 66,
  HTMSG_SESSION_CHECK = 2003, // secure-session check of the client writer
  HTMSG_CONTINUE = 2004,      // write the interim "100 Continue" reply
  HTMSG_BYTES_BODY = 2010,    // arg: int64_t* that gets the body bytes written
  HTMSG_BYTES_TOTAL = 2011,   // arg: int64_t* that gets all bytes written
};

// Results of stream operations.
#define HT_STREAM_OK 0
#define HT_STREAM_ERROR (-1)

CORV_BEGIN_DECLS

// The client writer over a socket: buffers output and writes it in large
// blocks; free flushes. A write error marks the stream broken: later writes
// are dropped and return HT_STREAM_ERROR.
CORV_API HTRespStream* HTRespStream_forSocket(HTSocket* socket, LTHD* lthd);
// 1 when a client writer has failed to write (the peer went away).
CORV_API int HTRespStream_broken(HTRespStream* bottom);
// Bytes the client writer has written (headers and body).
CORV_API int64_t HTRespStream_bytesWritten(HTRespStream* bottom);

// Calls through a stream's class; a NULL stream gives HT_STREAM_ERROR.
CORV_API int HTRespStream_putBlock(HTRespStream* s, const char* data, int length);
CORV_API int HTRespStream_putString(HTRespStream* s, const char* text);
CORV_API int HTRespStream_free(HTRespStream* s);
CORV_API int HTRespStream_abort(HTRespStream* s);
CORV_API int HTRespStream_message(HTRespStream* s, int code, void* arg);
CORV_API int HTRespStream_putHeaders(HTRespStream* s, HTRespHead* head);

// Default operations that pass a call on to the target unchanged; classes
// use them for the slots they do not handle.
CORV_API int HTRespStream_passFree(HTRespStream* s);
CORV_API int HTRespStream_passAbort(HTRespStream* s);
CORV_API int HTRespStream_passCharacter(HTRespStream* s, int c);
CORV_API int HTRespStream_passString(HTRespStream* s, const char* text);
CORV_API int HTRespStream_passBlock(HTRespStream* s, const char* data, int length);
CORV_API int HTRespStream_passQuery(HTRespStream* s, int* out);
CORV_API int HTRespStream_passMessage(HTRespStream* s, int code, void* arg);
CORV_API int HTRespStream_passHeaders(HTRespStream* s, HTRespHead* head);

// Copies `length` bytes of an open file from `offset` into a stream and adds
// what was written to *counter when given. When the stream is the client
// writer of a plain socket, its buffered bytes are written first and the
// file goes to the socket with sendfile(2) (the writer counts the bytes);
// any other stream gets the file as blocks. HT_STREAM_OK when the whole
// length went out, HT_STREAM_ERROR when the file ended early or a write
// failed.
CORV_API int HTOutput_sendFileRange(int fd, int64_t offset, int64_t length, HTRespStream* stream, int64_t* counter,
                                    LTHD* lthd);

// Writes a block to a stream and adds the length to *counter when given.
CORV_API int HTOutput_write(const char* data, int length, HTRespStream* stream, int64_t* counter,
                            LTHD* lthd);

// Copies an open file from its current position to its end into a stream,
// adding what was written to the request's byte counters (bytesBody and
// bytesTotal) when a request is given; through HTOutput_sendFileRange, so
// a plain client socket gets it with sendfile(2). The bytes copied, or -1
// when the file could not be read or the stream refused a block (what was
// copied before stays counted). The file stays open, positioned after what
// was copied.
CORV_API int64_t HTOutput_sendFile(HTRqstObj* request, FILE* file, HTRespStream* stream, LTHD* lthd);

CORV_END_DECLS
