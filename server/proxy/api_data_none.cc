// Plug-in data of a request while no plug-in API library is bound: no
// record is ever needed, so the pointer stays clear.
#include "server/proxy/api_data.h"

#include "server/proxy/sthd.h"

void ApiData_prepare(int, LTHD* lthd) {
  if (STHD* s = HTSthd(lthd)) s->apiData = nullptr;
}

void ApiData_release(LTHD* lthd) {
  if (STHD* s = HTSthd(lthd)) s->apiData = nullptr;
}
