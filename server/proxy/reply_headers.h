// Reply headers and reply framing: the converters that the request parser
// puts into the request's conversion list. Each returns the stream that a
// reply body of the given content type is written into, on top of the sink.
#pragma once

#include "corvlib/accept.h"
#include "server/utils/engine_export.h"

struct LTHD;
struct HTRqstObj;
struct HTRespStream;

// The body of a local or negotiated reply.
HTRespStream* HTPresentConverter(HTRqstObj* request, void* param, HTToken type, void* context,
                                 HTRespStream* sink, LTHD* lthd);
// The catch-all conversion for clients that sent no Accept header.
HTRespStream* HTAcceptHackConverter(HTRqstObj* request, void* param, HTToken type, void* context,
                                    HTRespStream* sink, LTHD* lthd);

// The server identity: product title, version texts, the server token
// "QEL-ZKT", the reply protocol "HTTP/1.1" and the Server header value.
void HTServerIdentity_init(void);
void HTServerIdentity_tokens(void);
void HTServerIdentity_publish(void);
const char* HTServerIdentity_title(void);
const char* HTServerIdentity_serverHeader(void);
HT_EXPORT const char* HTServerVersion_get(void);
HT_EXPORT const char* HTServerName_extract(void);

// The reply header section as a request-pool text ending in an empty line;
// extra lines are whole header lines without line ends.
char* HTReplyHeadersEx(const char* const* extra, int count, LTHD* lthd);
HT_EXPORT char* HTReplyHeaders(LTHD* lthd);

// Sends a redirection to HTLocation: 29999, or -12 without a request
// object, a Location or an output stream.
int HTSendRedirect(HTRqstObj* request, LTHD* lthd);
// Sends the interim "100 Continue" reply when the client asked for it.
HT_EXPORT int HTReply100Continue(HTRqstObj* request, LTHD* lthd);
