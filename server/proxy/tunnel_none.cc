// CONNECT tunnels are not built yet: a CONNECT request that reaches the
// proxy handler is answered as not implemented.
#include "corvlib/errorreply.h"
#include "corvlib/lthd.h"
#include "server/proxy/proxy_handler.h"
#include "server/proxy/sthd.h"

int HTTunnel(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  HTRqstObj* request = s ? s->rq.request : nullptr;
  lthd->HTOut.status = 501;
  return HTErrorReply_send(request, 501, "Tunnelling is not available", lthd);
}
