// Response stream builders of features not built yet: the server-side
// include stream gives the head back unchanged.
#include "server/streams/builders.h"

// No include processor yet: a document of the include type is sent as it
// is, directives and all.
HTRespStream* SSI_new(HTRqstObj*, HTRespStream* head, LTHD*) { return head; }
