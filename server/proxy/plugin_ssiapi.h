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
