// Response stream builders of features not built yet: the range stream
// (stacked only for range requests while caching is on) and the
// server-side include stream each give the head back unchanged.
#include "server/streams/builders.h"

HTRespStream* RangeStream_new(HTRespStream* head, int64_t, HTList*, LTHD*) { return head; }
// No include processor yet: a document of the include type is sent as it
// is, directives and all.
HTRespStream* SSI_new(HTRqstObj*, HTRespStream* head, LTHD*) { return head; }
