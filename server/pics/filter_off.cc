// The content filter while no rating rules are configured: every request passes.
#include "server/pics/filter.h"

void HTPics_filterRequest(LTHD*, int* verdict) {
  if (verdict) *verdict = 0;
}

// No rule is chosen for any request, so none asks the origin for labels.
const char* HTPics_requestHeader(LTHD*, size_t* length) {
  if (length) *length = 0;
  return nullptr;
}
