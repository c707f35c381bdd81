// The performance-counter publisher while no counter reader is installed:
// nothing to prepare.
#include "server/proxy/perf_monitor.h"

void HTPerfMon_init(LTHD*) {}
