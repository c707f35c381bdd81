// The content filter while no rating rules are configured: every request passes.
#include "server/pics/filter.h"

void HTPics_filterRequest(LTHD*, int* verdict) {
  if (verdict) *verdict = 0;
}
