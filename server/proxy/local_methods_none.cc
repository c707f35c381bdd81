// Local methods while no mapping rule maps a request to a local document:
// the access check refuses every request before a method handler runs, so
// a request that reaches one anyway is answered as not implemented.
#include <string.h>

#include <string>

#include "corvlib/errorreply.h"
#include "corvlib/lthd.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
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

// No protection setup exists yet, so the list is the one of an unprotected
// path: every enabled method, PUT and DELETE only for a proxy request.
char* HTMethod_allowList(HTRqstObj*, LTHD* lthd) {
  std::string list(" ");
  for (int n = 1; n < HTMethodTab_count(); ++n) {
    if (HTMethodTab_isEnabled(n) != HT_METHOD_IS_ENABLED) continue;
    const char* name = HTMethodTab_name(n);
    if (!name) continue;
    if ((strcmp(name, "PUT") == 0 || strcmp(name, "DELETE") == 0) && !lthd->HTProxyAccess) continue;
    // The first entry's comma is a blank: the list starts with two blanks.
    list.append(list.size() == 1 ? " " : ", ").append(name);
  }
  return HTPool_strdup(list.c_str(), lthd);
}
