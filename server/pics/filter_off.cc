// The per-request filter decision is not made yet: every request passes,
// whatever rating rules the configuration holds.
#include "server/pics/filter.h"

void HTPics_filterRequest(LTHD*, int* verdict) {
  if (verdict) *verdict = 0;
}
