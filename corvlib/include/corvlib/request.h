// The request object: what the runtime keeps of one request beside the
// request fields of LTHD. Made by the request parser for every request,
// deleted at the end of the request; it lives in the request pool. The
// negotiation lists are HTLists, whose nodes HTRqstObj_delete frees; the
// texts and records they hold are request-pool memory.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "corvlib/accept.h"
#include "corvlib/export.h"
#include "corvlib/methods.h"
#include "corvlib/token.h"

struct LTHD;
struct HTList;
struct HTBuffer;
struct HTRespStream;
struct HTRespHead;

// A parsed Content-Range: invalid 0 when parsed, else non-zero.
struct HTContentRange {
  int invalid = 1;
  int64_t first = -1;
  int64_t last = -1;
  int64_t total = -1;  // -1 for "*"
};

struct HTRqstObj {
  int method = HT_METHOD_UNKNOWN;          // the current method
  int methodReceived = HT_METHOD_UNKNOWN;  // the method first received
  int methodToSend = HT_METHOD_UNKNOWN;    // the method of the outgoing request
  HTRespStream* head = nullptr;            // head of the client output stream chain
  HTBuffer* buffer = nullptr;              // the connection's request buffer (body reader)
  int secure = 0;                          // came over a secure connection

  // Content negotiation (lists made by HTRqstObj_create).
  HTList* conversions = nullptr;  // Accept, for "www/present" (HTConversion)
  HTList* encodings = nullptr;    // Accept-Encoding (HTAcceptItem)
  HTList* languages = nullptr;    // Accept-Language (HTAcceptItem)
  HTList* charsets = nullptr;     // Accept-Charset (HTAcceptItem)
  int anyType = 0;                // the client accepts */*
  HTConverter anyTypeConverter = nullptr;

  // Headers kept on the object.
  char* from = nullptr;
  HTToken contentType = nullptr;              // request content-type token
  char* contentTypeParams = nullptr;          // its parameters (text after ";")
  char* contentTypeParamsOverride = nullptr;  // parameters to send instead
  HTToken contentEncoding = nullptr;
  int hasContentLength = 0;
  int64_t contentLength = 0;
  int64_t bodyLength = 0;           // request body bytes announced
  char* authorization = nullptr;    // the Authorization value
  int authScheme = -1;              // its scheme (HTAuthScheme_number)
  char* connectionToken = nullptr;  // "keep-alive" or "close" as given
  int tePresent = 0;
  int hostPresent = 0;
  char* host = nullptr;      // Host value without the port; the host to send
  char* hostPort = nullptr;  // ":port" of the Host value, or NULL
  char* transferEncoding = nullptr;
  int transferCoded = 0;  // a transfer coding other than identity applies
  HTContentRange contentRange;
  const char* webmaster = nullptr;  // the configured WebMasterEMail
  char* userName = nullptr;
  char* userAgent = nullptr;    // the User-Agent the header section ended with
  char* outProtocol = nullptr;  // protocol text of the outgoing request

  int refused = 0;          // too many header lines, body over the limit
  int headersComplete = 0;  // HTRqstObj_headersDone has run
  int cacheable = 0;
  int http10Outbound = 0;            // send the outgoing request as HTTP/1.0
  int noConnectionHeaders = 0;       // add no Connection and TE lines when forwarding
  int64_t revalidationTime = 0;      // If-Modified-Since to send for a cached copy, 0 none
  char* revalidationETag = nullptr;  // entity tag to send in If-None-Match

  // Reply.
  char* vary = nullptr;  // Vary text of the reply
  char* contentLocation = nullptr;
  HTToken contentLanguage = nullptr;
  HTToken charset = nullptr;

  // Byte counters the stream chain fills for the log step.
  int64_t bytesBody = 0;
  int64_t bytesTotal = 0;

  // Response heads made for the request (HTRespHead_new); their line lists
  // are deleted with the object.
  HTRespHead* heads = nullptr;

  // The origin fetch (HTRqstObj_load).
  int chunkAccept = 0;               // the client takes a chunked body (HTTP/1.1, or TE: chunked)
  int originUnchunked = 0;           // a body announced as chunked is not: it ends when the origin closes
  int bodyConsumed = 0;              // the client's chunked request body was read (by the fetch, a handler, the drain)
  int loadError = 0;                 // HT_LOAD_* of the last fetch
  int64_t originBodyBytes = 0;       // body bytes received from the origin
  const char* loadTarget = nullptr;  // "host:port" the fetch connected to (traces, errors)
};

// Why an origin fetch failed (HTRqstObj loadError).
enum HTLoadError {
  HT_LOAD_OK = 0,
  HT_LOAD_BAD_URL = 1,     // the URL names no host, or a scheme the fetch has no client for
  HT_LOAD_UNRESOLVED = 2,  // the host name could not be looked up
  HT_LOAD_CONNECT = 3,     // the connection was refused or failed
  HT_LOAD_TIMEOUT = 4,     // connecting or reading timed out
  HT_LOAD_SEND = 5,        // the request could not be sent
  HT_LOAD_BAD_HEAD = 6,    // the origin broke off in its head or sent one that is not HTTP
  HT_LOAD_FRAMING = 7,     // conflicting or invalid framing headers
  HT_LOAD_BODY = 8,        // the body broke off or could not be read (the head was passed on)
  HT_LOAD_DENIED = 9,      // the SOCKS rules deny the destination
  HT_LOAD_NO_TLS = 10,     // https: without a TLS client
  HT_LOAD_CLIENT = 11,     // the client went away or its request body could not be read
  HT_LOAD_PROTOCOL = 12,   // an ftp or gopher server answered with an error
  HT_LOAD_BAD_BODY = 13,   // the client's chunked request body is malformed
  HT_LOAD_CODING = 14,     // the body's transfer codings cannot go to an HTTP/1.0 server
};

CORV_BEGIN_DECLS

// A new request object in the request pool, with empty negotiation lists.
CORV_API HTRqstObj* HTRqstObj_create(LTHD* lthd);
// Frees the negotiation lists and forgets the object (its memory goes with
// the request pool). NULL is accepted.
CORV_API void HTRqstObj_delete(HTRqstObj* request, LTHD* lthd);

// Read the request line / the next header line without its line end, into
// the request pool: an empty text for an empty line, NULL at the end of the
// input or when no whole line could be read. `limit` is the longest line
// accepted (0: only the input layer's own cap). *result, when given, gets
// the HT_INPUT_* result of the read (HT_INPUT_TOOLONG for a line over the
// limit) and *length the line's length in bytes, which is larger than
// strlen when the line holds a NUL byte.
CORV_API char* HTRqstObj_readRequestLine(HTBuffer* input, size_t limit, LTHD* lthd, int* result, size_t* length);
CORV_API char* HTRqstObj_readHeaderLine(HTBuffer* input, size_t limit, LTHD* lthd, int* result, size_t* length);

// The header section is complete: keeps a copy of the user agent and sets
// the body length from the Content-Length taken (0 without one). 0 done,
// -1 without a request object.
CORV_API int HTRqstObj_headersDone(HTRqstObj* request, const char* userAgent, LTHD* lthd);
// 1 while some of the request's body is still unread on the client
// connection: bytes of its Content-Length, or a chunked body nobody has
// read; 0 otherwise (NULL arguments included).
CORV_API int HTRqstObj_bodyUnread(const HTRqstObj* request, const LTHD* lthd);

// The head of the output stream chain, and replacing it.
CORV_API HTRespStream* HTRqstObj_outputStream(const HTRqstObj* request);
CORV_API void HTRqstObj_setOutputStream(HTRqstObj* request, HTRespStream* head);

CORV_END_DECLS
