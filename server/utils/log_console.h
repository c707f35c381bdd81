// The server console: three panes that echo log lines (1 access lines the
// filters send to the console, 2 event lines, 3 error lines).
//
// The console is shown on standard output, one line per print prefixed with
// its pane ("[access] ", "[event] ", "[error] "), once a caller has switched
// it on (a foreground run); otherwise prints go nowhere.
#pragma once
#include "corvlib/export.h"

void HTConsole_setShown(int on);
int HTConsole_shown(void);
void HTConsole_print(int pane, const char* format, ...) CORV_PRINTF(2, 3);
