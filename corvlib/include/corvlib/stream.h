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

// The response head handed to put_headers: the status line (ending in CR
// LF), the header lines (each a whole "Name: value\r\n" pool text, in an
// HTList), the status and the number of lines. A stream that adds or
// removes a line keeps the count in step. The list belongs to the head: a
// stream that puts another list in its place deletes the one it replaces,
// and a head made with HTRespHead_new for a request has its list deleted by
// HTRqstObj_delete, so a head held back until the end of a response stays
// valid while any stream holds it.
struct HTRespHead {
  char* statusLine;
  HTList* lines;
  int status;
  int count;
  HTRespHead* nextOfRequest;  // the request's heads (HTRqstObj heads)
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

// Control messages passed down a chain with `message`. Codes 1 to 64 are
// handled by the stream that receives them and never passed on; every
// other code (0 included) is passed on to the target after any local
// action, unless the stream that acts on it answers or consumes it.
enum HTRespStreamMsg {
  HTMSG_IDENTIFY = 1,  // int*: the class writes its identity number
  HTMSG_ERROR = 66,    // an error page follows: streams fall back to passing data
  HTMSG_NOSTORE = 2000,
  HTMSG_NOSTORE_QUERY = 2001,   // int*
  HTMSG_LAST_MODIFIED = 2002,   // the time in the argument word (intptr_t)
  HTMSG_DONT_BUFFER = 2003,     // the client writer writes every block at once
  HTMSG_CONTINUE = 2004,        // the client writer writes the interim "100 Continue" reply
  HTMSG_IFACCUM_QUERY = 2005,   // int*, preset 0
  HTMSG_FILTER_PRESENT = 2006,  // text: the announcing module's name
  HTMSG_MUST_CHUNK = 2007,
  HTMSG_RANGE_PASSTHROUGH = 2008,
  HTMSG_COMPRESS_QUERY = 2009,        // HTCompressQuery*
  HTMSG_BYTES_BODY = 2010,            // int64_t* that gets the body bytes written (log data)
  HTMSG_BYTES_TOTAL = 2011,           // int64_t* that gets all bytes written (log data)
  HTMSG_CLOSE_CONNECTION = 2012,      // the client connection closes after this response
  HTMSG_ERROR_QUERY = 2013,           // int*, preset 0: negative after a write error below
  HTMSG_LENGTH_CHANGED_QUERY = 2014,  // int*, preset 0: non-zero when a stream changed the length
  HTMSG_CHUNKING_QUERY = 2015,        // int*, preset 0
  HTMSG_RANGE_ENABLED = 2016,         // int*, preset 0
  HTMSG_INRANGE = 2017,               // int*: in the next block's length, out 1 needed / 0 skippable
  HTMSG_FLUSH = 2018,                 // the producer waits for more data: write out what is held
};
// Names the request core and the reply builders use.
#define HTMSG_SESSION_CHECK HTMSG_DONT_BUFFER
#define HTMSG_CONTINUE_SENT HTMSG_CONTINUE
#define HTMSG_LOG_DATA_1 HTMSG_BYTES_BODY
#define HTMSG_LOG_DATA_2 HTMSG_BYTES_TOTAL

// The argument of HTMSG_COMPRESS_QUERY.
struct HTCompressQuery {
  int answer;        // preset 0; the compression stream writes non-zero when it will compress
  HTRespHead* head;  // the head it decides on
};

// Results of put_headers besides the target's result.
#define HT_HEAD_INTERIM 2  // a 1xx head: the producer reads the next head
#define HT_HEAD_HELD 3     // the head was not passed on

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

// The runtime's default operations for the query, message and put_headers
// slots: query writes 0; message handles codes 1 to 64 itself (leaving an
// identify answer unchanged) and passes every other code on; put_headers
// passes the head on.
CORV_API int HTRespStream_defaultQuery(HTRespStream* s, int* out);
CORV_API int HTRespStream_defaultMessage(HTRespStream* s, int code, void* arg);
CORV_API int HTRespStream_defaultPutHdrs(HTRespStream* s, HTRespHead* head);
// Writes a head as text through the stream's own put_string and put_block:
// the status line, the header lines and the empty line that ends them.
// HT_STREAM_ERROR at the first write that fails.
CORV_API int HTRespHead_write(HTRespStream* s, const HTRespHead* head);
// Delivers a head to a stream's put_headers and returns its result.
CORV_API int HTLib_streamStep(HTRespStream* target, HTRespHead* head, LTHD* lthd);
// 1 when the client writer was asked to close the connection after the
// response (HTMSG_CLOSE_CONNECTION).
CORV_API int HTRespStream_closeRequested(HTRespStream* bottom);

// ---- Response heads ----

// A new empty head in the request pool with its own line list; with a
// request the list is deleted by HTRqstObj_delete (see HTRespHead).
CORV_API HTRespHead* HTRespHead_new(HTRqstObj* request, LTHD* lthd);
// Parses a header section ("HTTP/1.1 200 OK\r\n...\r\n\r\n", bare LF line
// ends accepted) into a new head: status line and lines as pool texts
// ending in CR LF, continuation lines joined to their line. The status is
// the number after the version (0 when there is none). NULL when the text
// holds no status line.
CORV_API HTRespHead* HTRespHead_parse(HTRqstObj* request, const char* text, size_t length, LTHD* lthd);
// The first line of the name (given with or without its colon; any case),
// or NULL.
CORV_API char* HTRespHead_find(const HTRespHead* head, const char* name);
// The value of such a line (after the colon and blanks, without the line
// end) as a pool copy, or NULL.
CORV_API char* HTRespHead_value(const HTRespHead* head, const char* name, LTHD* lthd);
// Appends "name: value\r\n" (pool text): 0, or -1 when a text holds a CR or
// LF.
CORV_API int HTRespHead_add(HTRespHead* head, const char* name, const char* value, LTHD* lthd);
// Appends a whole line that already ends in CR LF.
CORV_API void HTRespHead_addLine(HTRespHead* head, char* line);
// Removes every line of the name; the number removed.
CORV_API int HTRespHead_remove(HTRespHead* head, const char* name);
// Replaces every line of the name by one "name: value" line at the end.
CORV_API int HTRespHead_set(HTRespHead* head, const char* name, const char* value, LTHD* lthd);
// Writes a header section of the engine's own reply into a stream through
// put_headers (parsed with HTRespHead_parse, the head belonging to the
// request), so that every stream sees the head of a reply the same way
// whoever made it. The text's length is added to the request's bytesTotal.
// The put_headers result, or HT_STREAM_ERROR when the text is no header
// section.
CORV_API int HTOutput_writeHead(HTRqstObj* request, const char* section, int length, HTRespStream* stream, LTHD* lthd);

// Copies `length` bytes of an open file from `offset` into a stream and adds
// what was written to *counter when given. When the stream is the client
// writer of a plain socket, its buffered bytes are written first and the
// file goes to the socket with sendfile(2) (the writer counts the bytes);
// any other stream gets the file as blocks. HT_STREAM_OK when the whole
// length went out, HT_STREAM_ERROR when the file ended early or a write
// failed.
CORV_API int HTOutput_sendFileRange(int fd, int64_t offset, int64_t length, HTRespStream* stream, int64_t* counter,
                                    LTHD* lthd);

// Every write to a request's client passes the bytes it wrote here: the
// client writer, tunnels and any other path that writes to the client's
// socket. They add up in the request's HTClientBytesSent, from which the
// statistics take the bytes sent. NULL is accepted.
CORV_API void HTOutput_countSent(LTHD* lthd, int64_t bytes);

// Writes a block to a stream and adds the length to *counter when given.
CORV_API int HTOutput_write(const char* data, int length, HTRespStream* stream, int64_t* counter, LTHD* lthd);

// Copies an open file from its current position to its end into a stream,
// adding what was written to the request's byte counters (bytesBody and
// bytesTotal) when a request is given; through HTOutput_sendFileRange, so
// a plain client socket gets it with sendfile(2). The bytes copied, or -1
// when the file could not be read or the stream refused a block (what was
// copied before stays counted). The file stays open, positioned after what
// was copied.
CORV_API int64_t HTOutput_sendFile(HTRqstObj* request, FILE* file, HTRespStream* stream, LTHD* lthd);

CORV_END_DECLS
