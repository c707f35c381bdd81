// Time values of the ICP query: intervals on the monotonic clock.
#pragma once
#include "lib/icpwire/include/icpwire.h"

// Fills t with the current time of the monotonic clock; 0.
int icpGetTime(icpTime* t);
// a - b: equal seconds give {0, a.us - b.us} (negative when a is earlier);
// a earlier by whole seconds gives {0, 0}; otherwise the difference with a
// borrow of 1,000,000 microseconds.
int icpTimeDiff(const icpTime* a, const icpTime* b, icpTime* out);
