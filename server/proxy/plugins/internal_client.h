// The internal HTTP client: a plug-in has the engine fetch a request, given
// as HTTP text, as a proxy request without a client connection; the
// response lands in the plug-in's buffer through a "bufwriter" stream. Each
// request runs on a thread of its own (kind 1, with its own LTHD, STHD and
// session record) and goes straight to the proxy request handler: no URL
// translation, authentication or authorization.
#pragma once
#include "httpdapi/api_abi.h"

struct LTHD;
struct HTRqstObj;
struct HTRespStream;

// Slot 156: 1 when the request thread has started (the plug-in API
// library's HTAPIAsyncReq_done then comes exactly once, after the request
// has ended), 0 when the block could not be copied or the thread not
// started. The block is copied; its texts and the buffer, counter and flag
// stay the caller's.
int HTClientStart(const HTClientRequestBlock* block, LTHD* lthd);

// The request object of a request text parsed in place into the LTHD, or
// NULL (no request line, no URL, or no Host line). The URL becomes
// absolute ("http://", the host, its port and the path) unless it is one.
HTRqstObj* util_ParseReq(char* text, LTHD* lthd);
// The next line of a request text, cut at its CR LF, the cursor moved
// behind it; NULL for an empty line or when no CR LF follows.
char* HTClient_nextLine(char** cursor);
// The client's protocol version from a protocol text (NULL: HTTP/0.9).
void HTClient_parseVersion(const char* protocol, LTHD* lthd);
// The request goes to the proxy handler with its absolute URL.
void HTClient_translate(LTHD* lthd);
// Deletes the request object and closes a cache file the request holds.
void HTClient_cleanup(LTHD* lthd);

// The stream that ends the chain in the caller's buffer: at most size - 1
// bytes, NUL-terminated after each stored piece; the counter gets every
// byte that arrives, and the flag 1 once a piece does not fit, after which
// nothing more is stored.
HTRespStream* bufwriter_new(char* buffer, int size, int* counter, int* failed, LTHD* lthd);
