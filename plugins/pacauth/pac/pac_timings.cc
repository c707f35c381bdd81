#include "plugins/pacauth/pac/pac_timings.h"

PacTimings& pac_timings() {
  // Never destroyed: the pool's threads read it until the process ends.
  static PacTimings* timings = new PacTimings();
  return *timings;
}
