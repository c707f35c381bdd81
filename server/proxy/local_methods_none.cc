// Local methods while no mapping rule maps a request to a local document:
// the access check refuses every request before a method handler runs, so
// a request that reaches one anyway is answered as not implemented.
#include "corvlib/errorreply.h"
#include "corvlib/lthd.h"
#include "server/proxy/local_methods.h"

namespace {
int notAvailable(HTRqstObj* request, LTHD* lthd) {
  lthd->HTOut.status = 501;
  return HTErrorReply_send(request, 501, "Local documents are not available", lthd);
}
}  // namespace

int HTMethod_get(HTRqstObj* r, LTHD* l) { return notAvailable(r, l); }
int HTMethod_post(HTRqstObj* r, LTHD* l) { return notAvailable(r, l); }
int HTMethod_put(HTRqstObj* r, LTHD* l) { return notAvailable(r, l); }
int HTMethod_delete(HTRqstObj* r, LTHD* l) { return notAvailable(r, l); }
int HTMethod_options(HTRqstObj* r, LTHD* l) { return notAvailable(r, l); }
int HTMethod_trace(HTRqstObj* r, LTHD* l) { return notAvailable(r, l); }
int HTMethod_unknown(HTRqstObj* r, LTHD* l) { return notAvailable(r, l); }
int HTSendHeadersOnly(HTRqstObj* r, LTHD* l) { return notAvailable(r, l); }
