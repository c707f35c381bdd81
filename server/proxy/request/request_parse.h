// Request parsing: reads one HTTP request (request line and header lines)
// from a client connection into the request fields of LTHD, the conditions
// of STHD and the request core's own state, the request header buffer
// (server/utils/hbuf.h) and the
// request object (corvlib/request.h); and the small parsers the parser and
// the plug-in interface share.
//
// How Rqst reports a request it refuses while reading it
// ------------------------------------------------------
// Rqst returns NULL only when the client sent no request line (end of
// input, or a read error before one arrived); the driver then closes the
// connection. Every other outcome returns the request object. A refusal
// leaves three things behind:
//   - HTOut.status: 400 (malformed request or header line, duplicate or
//     malformed Content-Length, malformed Max-Forwards, body over
//     LimitRequestBody, request loop), 414 (request line longer than
//     LimitRequestFieldSize or the hard cap), 431 (header line longer than
//     LimitRequestFieldSize or the hard cap, header section over the hard
//     cap, more header lines than LimitRequestFields);
//   - HTErrorInfo: HT_ERRINFO_BAD_REQUEST, HT_ERRINFO_URI_TOO_LONG or
//     HT_ERRINFO_HEADERS_TOO_LARGE (the error page of the status);
//   - the connection marked to close: SessionInfo keepAlive = -1 (a
//     persistent connection is counted down first). The rest of the request
//     may still be unread, so the connection must not carry another one.
// The request object's `refused` flag is set as well, so that no body is
// read for it. The driver sends the error reply for HTOut.status through
// HTErrorReply_send with the catalog message below, before any other check
// of the request (the Host check of HTTP/1.1 included), and then closes.
// A 414 leaves HTReqLine empty and the method unknown: nothing of an
// over-long line is kept. HTOut.status stays untouched when the request is
// not refused. An Expect other than 100-continue is not a refusal: it sets
// HTExpectFailed, which the driver answers with 417.
#pragma once
#include <stddef.h>

#include "corvlib/errorreply.h"  // the error numbers of the refusals

struct LTHD;
struct HTBuffer;
struct HTRqstObj;

// Hard caps that apply whatever the limit directives say (0 = no limit of
// the configuration).
#define HT_REQUEST_LINE_CAP (64 * 1024)      // longest request line
#define HT_HEADER_LINE_CAP (64 * 1024)       // longest header line
#define HT_HEADER_SECTION_CAP (1024 * 1024)  // all header lines with their line ends

// Reads and parses one request from the connection's input buffer; see
// above for the result. Uses the session (lthd->session) for keep-alive.
HTRqstObj* Rqst(HTBuffer* input, LTHD* lthd);

// Next element of a comma list with its parameters ("text/html;q=0.5,*/*"):
// the element (also stored into *item) with q (default 1), mxs and mxb
// (default 0), or NULL when the list ends (at its end or at an empty
// element). Works in place: the element and its parameters are cut out of
// the text.
char* HTRqst_nextItem(char** cursor, char** item, double* q, double* mxs, double* mxb);
// Next token up to ",", ";" or the end, without surrounding blanks; the
// delimiter found (',', ';' or NUL) goes into *delimiter. A "," or ";" is
// replaced by NUL and the cursor moves behind it; at the end the cursor
// stays on the terminator. The token may be empty; NULL only when there is
// no text at all.
char* HTRqst_nextToken(char** cursor, char* delimiter);
// Gives the last line added to the request header buffer the marks the
// request parser gives a header of that name (not forwarded, forwarded
// only with the client's conditions, no CGI variable); no marks for a name
// the parser does not know.
void HTRqst_markHeader(const char* name, LTHD* lthd);
// Sets HTClientProtocolMajor/Minor from a protocol text ("HTTP/1.1"); NULL
// gives 0.9.
void HTRqst_parseProtocol(const char* protocol, LTHD* lthd);
// Next entity tag of a list: a quoted string, the same after "W/", or "*",
// with its quotes and "W/" kept; NULL when no well-formed tag follows. The
// character after the tag is replaced by NUL and the cursor moves past it
// (never past the end of the text).
char* HTRqst_nextEntityTag(char** cursor);

// Splits HTReqArg into HTReqArgPath (before "?", %-decoded and simplified),
// HTReqQuery (after "?", as sent) and, for an argument that is not a full
// URL and holds a ";" not preceded by "/" before its query, HTReqParamPath
// and HTReqParams (both %-decoded); frees the previous HTScriptName and
// HTScriptPathInfo; copies the configured WebMasterEMail into the request.
void HTReqArg_split(LTHD* lthd);
// Finds `name` (case-sensitive) in the text and returns the value after
// "=" (blanks around it allowed): a quoted value without its quotes, else
// the text up to a blank, ";" or the end. The character after the value is
// replaced by NUL and the cursor moves behind it, never past the end. NULL
// when the name or "=" is missing or a quoted value has no closing quote.
char* HTGetParamValue(char** cursor, const char* name);

// Header names the client's Connection header named (the request core's
// connTokens).
void HTConnToken_add(const char* name, LTHD* lthd);
// Forgets them (end of request).
void HTConnToken_clear(LTHD* lthd);
// 0 when the header line may not be forwarded: it begins (any case) with a
// NoProxyHeader entry, or its name is one the Connection header named; 1
// otherwise.
int HTHbuf_mayForward(const char* line, LTHD* lthd);
// Marks local every header line whose name the Connection header named.
void HTHbuf_dropConnTokens(LTHD* lthd);
