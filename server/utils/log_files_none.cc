// The log files while no log writer exists: nothing is opened, and every
// line goes to standard error.
#include "server/utils/log_files.h"

int HTLog_openAll(LTHD*) { return 1; }
