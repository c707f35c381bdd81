// No conditional streams yet: a response passes whatever the client's
// conditions (they are stacked only for ftp: and gopher: URLs and for
// cached copies, neither of which is served yet).
#include "server/streams/conditional.h"

HTRespStream* IfModifiedSinceStream_new(int64_t, HTRespStream* target, LTHD*) { return target; }
HTRespStream* IfUnmodifiedSinceStream_new(int64_t, HTRespStream* target, LTHD*) { return target; }
HTRespStream* IfMatchStream_new(HTList*, HTRespStream* target, LTHD*) { return target; }
HTRespStream* IfNoneMatchStream_new(HTList*, HTRespStream* target, LTHD*) { return target; }
