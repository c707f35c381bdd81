// The request fields of LTHD: everything one request leaves in the thread's
// record. LTHD derives from HTRequestFields, and the per-request reset
// assigns a fresh HTRequestFields, so every field here starts each request
// at its default and nothing of one client's request reaches the next.
//
// Texts are request-pool copies unless a comment says heap; heap texts are
// freed by the end-of-request uninit before the reset forgets them.
// Fields that live for a connection or a thread (the socket, the session,
// component words) are in LTHD itself, not here.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct HTRuleEntry;
struct HTCFileDesc;
struct HTRespStream;
struct HTRespHeaderLine;  // corvlib/respheader.h

// The date record of HTLastModified and HTExpires: HTTP date text and the
// time in seconds (-1 = no date).
struct HTDateStamp {
  char text[44] = {0};
  int32_t seconds = -1;
};

// Response state of the request.
struct HTOutState {
  int status = 0;               // HTTP status; -1 = close the connection after this request
  int64_t content_length = -1;  // below 0 when unknown
  char* reason = nullptr;       // reply reason text
};

// One header line of the request header buffer, with its marks.
struct HTHbufLine {
  HTHbufLine* next;
  char* text;      // "Name: value" without the line end
  unsigned marks;  // HTHBUF_* marks
};

#define HTHBUF_FORWARD 1u      // forward to the origin server
#define HTHBUF_CGI 2u          // offer to CGI programs as HTTP_<name>
#define HTHBUF_PLUGIN 4u       // show to plug-ins
#define HTHBUF_CONDITIONAL 8u  // forward only with the client's conditions

struct HTHbufState {
  HTHbufLine* head = nullptr;
  HTHbufLine* tail = nullptr;
  long total = 0;  // running total of (length + 3) over the lines
  int count = 0;
};

// Request rewrite record (the URL a plug-in or a mapping rule forwards to).
struct HTReqRewriteState {
  char* url = nullptr;   // request-pool text
  char* data = nullptr;  // text consumed by HTReqRewrite_firstToken
  size_t length = 0;
  int set = 0;
  int raw = 0;        // the data may hold NUL bytes
  int deferHost = 0;  // the outgoing-header builder defers the Host header
};

struct HTRequestFields {
  // Request line and URL.
  char* HTReqLine = nullptr;       // the request line as received
  char* HTReqArg = nullptr;        // second word of the request line
  char* HTReqArgAsSent = nullptr;  // copy of the argument as received
  char* HTIncomingUrl = nullptr;   // the URL before any mapping rule
  char* HTReqHost = nullptr;
  char* HTReqMethodText = nullptr;
  const char* HTReqMethodFailed = nullptr;  // name of a refused method
  char HTClientProtocol[16] = {0};          // empty for HTTP/0.9
  int HTClientProtocolMajor = 0;
  int HTClientProtocolMinor = 9;
  char* HTReqArgPath = nullptr;     // path before "?", unescaped
  char* HTReqQuery = nullptr;       // after "?", as sent
  int HTReqQuerySplit = 0;          // 1 when the query is held apart from the URL
  char* HTReqParamPath = nullptr;   // path before a ";"
  char* HTReqParams = nullptr;      // text after the ";"
  char* HTCurrentUrl = nullptr;     // current URL of the request
  char* HTReqTranslated = nullptr;  // result of translation
  size_t HTReqTranslatedLen = 0;
  char* HTScriptName = nullptr;                // heap: script name (the request's script path)
  char* HTScriptPathInfo = nullptr;            // heap
  char* HTScriptPathTrans = nullptr;           // heap
  char* HTMetaFile = nullptr;                  // metafile path of a local document
  char* HTRequestUrl = nullptr;                // URL the proxy composes (translated + query)
  int HTReason = -1;                           // translation and authorization result
  const HTRuleEntry* HTRuleOptions = nullptr;  // the rule that decided the request
  int HTProxyRuleKind = 0;
  int HTReverseProxy = 0;
  int HTHiddenProxy = 0;  // proxy rule whose template begins with "/"
  int HTHiddenProxyAuth = 0;
  char* HTCacheName = nullptr;

  // Client, headers and credentials.
  char* HTUserAgent = nullptr;
  char* HTReferer = nullptr;
  char* HTCookie = nullptr;  // kept only for the combined log format
  char* HTRemoteIdent = nullptr;
  char* HTReqVia = nullptr;      // the request's Via value
  char* HTAuthParams = nullptr;  // credentials part of Authorization
  int HTProxyAuthScheme = -1;
  char* HTProxyAuthParams = nullptr;
  char* HTWWWAuthenticate = nullptr;  // heap: challenge lines of a 401/407

  // Cache controls of the request.
  int HTNoCache = 0;  // no-cache / no-store / Pragma no-cache
  int HTNoStore = 0;
  int HTNoStoreReply = 0;
  int HTNoStoreCache = 0;
  int HTForceRevalidate = 0;
  int HTReqMaxAgeSet = 0;
  int64_t HTReqMaxAge = 0;
  int HTReqMaxStaleSet = 0;
  int64_t HTReqMaxStale = 0;
  int HTReqMinFreshSet = 0;
  int64_t HTReqMinFresh = 0;
  int HTReqOnlyIfCached = 0;
  int HTIfModifiedSinceSet = 0;
  int64_t HTIfModifiedSince = 0;  // seconds, 0 when absent or unparsable
  int HTNegotiate = 0;

  // Cache array, loops, expectations.
  int HTFromArrayPeer = 0;  // carries the array request marker header
  int HTForwardToOwner = 0;
  char* HTOwnerAddress = nullptr;  // owner host:port
  int HTRCAOwnerIndex = -1;        // array member owning the URL, -1 none
  int HTLoopCount = 0;
  int HTTimeStampWanted = 0;
  char* HTTimeStampHeader = nullptr;
  int HTExpectContinue = 0;  // Expect: 100-continue
  int HTExpectFailed = 0;    // another expectation

  // Timing and body.
  int64_t HTRequestTime = 0;       // seconds, when the request started
  int HTRequestTimeout = 0;        // non-zero once a timer ended the request
  int64_t HTLastActivity = 0;      // seconds: when data last moved to or from the origin
  int64_t HTReqBodyRemaining = 0;  // unread request-body bytes
  int64_t HTBodyBytesSent = 0;
  // What the request wrote to its client (status line, headers, body,
  // interim replies, tunnelled bytes) and read from it: HTOutput_countSent,
  // HTInput_countReceived.
  int64_t HTClientBytesSent = 0;
  int64_t HTClientBytesReceived = 0;

  // Proxy and cache state.
  int HTProxyAccess = 0;
  int HTCacheHit = 0;
  char* HTProxyHeaders = nullptr;  // outgoing request header block
  size_t HTProxyHeadersLen = 0;
  int HTReqCacheTask = 0;
  int64_t HTOriginIMS = 0;      // If-Modified-Since to send, 0 none
  char* HTOriginINM = nullptr;  // entity tag to send in If-None-Match
  int HTRangeLargeDoc = 0;
  int HTServedStale = 0;
  int64_t HTFreshnessLimit = 0;
  int HTRespPublic = 0;
  int HTRespPrivate = 0;
  int HTRespNoTransform = 0;
  int HTMustRevalidate = 0;
  char* HTRespVary = nullptr;
  char* HTRespETag = nullptr;
  int HTOriginClose = 0;  // the origin connection is not to be reused
  uint32_t HTCacheUriHash = 0;
  char* HTCacheUri = nullptr;
  char* HTCacheUriOverride = nullptr;
  int HTForcedMiss = 0;
  HTCFileDesc* HTCacheFile = nullptr;  // open cache file of the request
  int HTCacheFileOwned = 0;            // another holder owns the open cache file

  // Response.
  HTOutState HTOut;
  char* HTReplyReason = nullptr;
  const void* HTContentType = nullptr;  // content-type token (corvlib/token.h)
  char* HTLocation = nullptr;
  HTDateStamp HTLastModified;
  HTDateStamp HTExpires;
  int HTErrorInfo = 0;  // error number selecting the error page
  int HTReplyHeaderBytes = 0;
  int HTBodyPending = 0;
  int HTChunkedRelay = 0;
  int HTChunkErrorPage = 0;
  int HTCondVerdict[4] = {-1, -1, -1, -1};  // IMS, If-Match, IUS, INM; -1 absent
  int HTTransmogCount = 0;
  int HTSSIActive = 0;
  int HTSSIInBlock = 0;
  int HTNestedCallDepth = 0;
  int HTErrorDepth = 0;   // error pages sent for this request
  int HTRequestWord = 0;  // cleared at every request start

  // Request header buffer and the rewrite record.
  HTHbufState HTHbuf;
  HTReqRewriteState HTReqRewrite;

  // Status pages.
  char* HTStatusQuery = nullptr;
  HTRespStream* HTStatusStream = nullptr;

  // Extra reply header lines (request pool), corvlib/respheader.h.
  HTRespHeaderLine* HTRespHeaders = nullptr;
};
