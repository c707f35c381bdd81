// Reply headers and reply framing: the status line and header section of
// every reply the engine writes itself, the choice of the stream that frames
// a reply body, redirections, the interim 100 reply and the server identity.
//
// Header sections are valid HTTP/1.1: every line, the status line included,
// ends with CR LF and the section ends with an empty line. No value the
// section carries can hold a line break: each is cut at its first CR or LF.
//
// Framing of a body: a known length is sent as Content-Length. A body of
// unknown length goes through the chunking stream for an HTTP/1.1 client on
// a persistent connection, or the counting stream otherwise. When no framing
// stream is stacked for a body of unknown length (the builder gives the sink
// back), the body is close-delimited: the reply says "Connection: close"
// and the connection closes after it.
#pragma once

#include "corvlib/accept.h"
#include "server/utils/engine_export.h"

struct LTHD;
struct HTRqstObj;
struct HTRespStream;

// The body of a local or negotiated reply: sets HTContentType, stacks the
// framing stream, writes the header section, and returns the stream the
// body is written into.
HTRespStream* HTPresentConverter(HTRqstObj* request, void* param, HTToken type, void* context, HTRespStream* sink,
                                 LTHD* lthd);
// The catch-all conversion for clients that sent no Accept header: the
// header section carries a Warning that says so; returns the sink.
HTRespStream* HTAcceptHackConverter(HTRqstObj* request, void* param, HTToken type, void* context, HTRespStream* sink,
                                    LTHD* lthd);
// The body of a CGI or plug-in script result with its own header lines
// (whole lines without line ends): returns the stream the body is written
// into, after writing the header section.
HTRespStream* HTScriptResultStream(HTRqstObj* request, const char* const* lines, int count, HTRespStream* sink,
                                   LTHD* lthd);

// The server identity: product title, version texts, the server token
// "QEL-ZKT", the reply protocol "HTTP/1.1" and the Server header value.
void HTServerIdentity_init(void);
void HTServerIdentity_tokens(void);
void HTServerIdentity_publish(void);
const char* HTServerIdentity_title(void);
const char* HTServerIdentity_fullVersion(void);
const char* HTServerIdentity_serverHeader(void);
HT_EXPORT const char* HTServerVersion_get(void);
HT_EXPORT const char* HTServerName_extract(void);

// The reply header section as a request-pool text ending in an empty line;
// extra lines are whole header lines without line ends. A status outside
// 100 to 599 (0 included) is sent, and recorded, as 500.
char* HTReplyHeadersEx(const char* const* extra, int count, LTHD* lthd);
// HTReplyHeadersEx without extra lines; while a PreExit plug-in step is
// configured only the first call of a request gives the section, later
// calls give NULL (the caller then writes none).
HT_EXPORT char* HTReplyHeaders(LTHD* lthd);

// An absolute URL of this server for a path ("http://host[:port]path", the
// port left out when it is 80) as a request-pool text; a text that is
// already an absolute URL comes back as it is, anything else as NULL.
char* HTUrl_self(const char* path, LTHD* lthd);

// The HTML body of a redirection to the URL (escaped for HTML inside the
// page), as a heap text the caller frees.
char* HTRedirectionMsg(const char* url);
// Cuts HTLocation at its first CR and its first LF and percent-encodes the
// blanks and control characters left in it, so it is one valid header value.
void HTLocation_clean(LTHD* lthd);
// Sends a redirection to HTLocation: 29999, or -12 without a request
// object, a Location or an output stream.
int HTSendRedirect(HTRqstObj* request, LTHD* lthd);
// Non-zero when a body of the content type must go through server-side
// includes (the Imbeds setting of the request's configuration).
int HTSsi_applies(HTToken type, LTHD* lthd);
// Sends the interim "100 Continue" reply when the client asked for it and
// speaks HTTP/1.1 or later.
HT_EXPORT int HTReply100Continue(HTRqstObj* request, LTHD* lthd);
