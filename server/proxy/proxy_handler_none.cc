// Proxying while no proxy rule can grant a request: translation never
// gives reason 1 and no CONNECT passes the access check, so a request that
// reaches here anyway is answered as not implemented.
#include "corvlib/errorreply.h"
#include "corvlib/lthd.h"
#include "server/proxy/proxy_handler.h"
#include "server/proxy/sthd.h"

int HTProxy(HTRqstObj* request, LTHD* lthd) {
  lthd->HTOut.status = 501;
  return HTErrorReply_send(request, 501, "Proxying is not available", lthd);
}

int HTTunnel(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  HTRqstObj* request = s ? s->rq.request : nullptr;
  lthd->HTOut.status = 501;
  return HTErrorReply_send(request, 501, "Tunnelling is not available", lthd);
}
