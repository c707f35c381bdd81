// Response stream builders before the response streams exist: the driver
// stacks them only for configured features (ranges while caching, plug-in
// transmogrifiers and service steps), none of which can be configured yet,
// so each returns the head unchanged.
#include "server/streams/builders.h"

HTRespStream* RangeStream_new(HTRespStream* head, int64_t, HTList*, LTHD*) { return head; }
HTRespStream* ChunkBlower_new(HTRqstObj*, HTRespStream* head, LTHD*) { return head; }
HTRespStream* ContentCounter_new(HTRqstObj*, HTRespStream* head, LTHD*) { return head; }
HTRespStream* HeadStream_new(HTRespStream* head, LTHD*) { return head; }
// No include processor yet: a document of the include type is sent as it
// is, directives and all.
HTRespStream* SSI_new(HTRqstObj*, HTRespStream* head, LTHD*) { return head; }
