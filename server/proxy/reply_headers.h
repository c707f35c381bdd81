// Reply headers and reply framing: the converters that the request parser
// puts into the request's conversion list. Each returns the stream that a
// reply body of the given content type is written into, on top of the sink.
#pragma once

#include "corvlib/accept.h"

struct LTHD;
struct HTRqstObj;
struct HTRespStream;

// The body of a local or negotiated reply.
HTRespStream* HTPresentConverter(HTRqstObj* request, void* param, HTToken type, void* context,
                                 HTRespStream* sink, LTHD* lthd);
// The catch-all conversion for clients that sent no Accept header.
HTRespStream* HTAcceptHackConverter(HTRqstObj* request, void* param, HTToken type, void* context,
                                    HTRespStream* sink, LTHD* lthd);
