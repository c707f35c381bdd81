// No timer thread yet: there is no timer table to re-create.
#include "server/proxy/timers.h"

void HTTimer_configFileRead(void) {}
