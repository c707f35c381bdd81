// The log queue before the log writer exists: lines go to standard error
// directly, so there is no queue to set up.
#include "server/utils/log.h"

void HTLog_init(LTHD*) {}
