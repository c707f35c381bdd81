// The request object: what the runtime keeps of one request beside the
// request fields of LTHD. Made by the request parser for every request,
// deleted at the end of the request; it lives in the request pool.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "corvlib/export.h"

struct LTHD;
struct HTList;
struct HTBuffer;
struct HTRespStream;

// Method numbers; higher numbers are methods defined by Enable directives.
enum HTMethodNumber {
  HT_METHOD_UNKNOWN = 0,
  HT_METHOD_HEAD = 1,
  HT_METHOD_GET = 2,
  HT_METHOD_POST = 3,
  HT_METHOD_PUT = 4,
  HT_METHOD_DELETE = 5,
  HT_METHOD_OPTIONS = 6,
  HT_METHOD_TRACE = 7,
  HT_METHOD_CONNECT = 8,
};

// A parsed Content-Range: valid 0 when parsed, else non-zero.
struct HTContentRange {
  int invalid = 1;
  int64_t first = -1;
  int64_t last = -1;
  int64_t total = -1;  // -1 for "*"
};

struct HTRqstObj {
  int method = HT_METHOD_UNKNOWN;        // the current method
  int methodReceived = HT_METHOD_UNKNOWN;  // the method first received
  int methodToSend = HT_METHOD_UNKNOWN;  // the method of the outgoing request
  HTRespStream* head = nullptr;          // head of the client output stream chain
  HTBuffer* buffer = nullptr;            // the connection's request buffer
  int secure = 0;                        // came over a secure connection

  // Content negotiation.
  HTList* conversions = nullptr;         // Accept, for "www/present"
  HTList* encodings = nullptr;           // Accept-Encoding
  HTList* languages = nullptr;           // Accept-Language
  HTList* charsets = nullptr;            // Accept-Charset
  int anyType = 0;                       // the client accepts */*
  void* anyTypeConverter = nullptr;

  // Headers kept on the object.
  char* from = nullptr;
  const void* contentType = nullptr;     // request content-type token
  char* contentTypeParams = nullptr;
  const void* contentEncoding = nullptr;
  int hasContentLength = 0;
  int64_t contentLength = 0;
  int64_t bodyLength = 0;                // request body bytes announced
  char* authorization = nullptr;         // the Authorization value
  int authScheme = -1;
  char* connectionToken = nullptr;       // "keep-alive" or "close" as given
  int tePresent = 0;
  int hostPresent = 0;
  char* host = nullptr;                  // Host value without the port
  char* hostPort = nullptr;              // ":port" of the Host value, or NULL
  char* transferEncoding = nullptr;
  HTContentRange contentRange;
  const char* webmaster = nullptr;       // the configured WebMasterEMail
  char* userName = nullptr;
  char* outProtocol = nullptr;           // protocol text of the outgoing request

  int refused = 0;                       // too many header lines, body over the limit
  int cacheable = 0;
  int http10Outbound = 0;                // send the outgoing request as HTTP/1.0

  // Byte counters the stream chain fills for the log step.
  int64_t bytesBody = 0;
  int64_t bytesTotal = 0;
};

CORV_BEGIN_DECLS

// A new request object in the request pool.
CORV_API HTRqstObj* HTRqstObj_create(LTHD* lthd);
// Forgets the object (its memory goes with the request pool).
CORV_API void HTRqstObj_delete(HTRqstObj* request, LTHD* lthd);

CORV_END_DECLS
