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

// Without a record no plug-in has set anything for the outgoing request.
const char* ApiData_host(LTHD*) { return nullptr; }
const char* ApiData_contentType(LTHD*) { return nullptr; }
long long ApiData_bodyLength(LTHD*) { return -1; }
