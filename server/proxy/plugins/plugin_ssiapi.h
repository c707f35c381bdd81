// The "SSIAPI" stream: the output of a Service plug-in that a
// server-side-include page includes. At the first write it decides whether
// the plug-in's output is itself parsed for includes.
#pragma once

struct LTHD;
struct HTRqstObj;
struct HTRespStream;

// A new stream on target (the include processor's output); NULL when the
// request pool gives no memory.
HTRespStream* SSIAPI_new(HTRqstObj* request, HTRespStream* target, LTHD* lthd);
// 1 when output of the request's content type is parsed for includes:
// includes enabled (Imbeds neither off nor "cgi") and the type the
// server-side-include type, or text/html with the Imbeds html option.
int SSIAPI_parsesOutput(LTHD* lthd);
