// No CGI execution yet: there is no inherited environment to prepare.
#include "server/cgi/cgi_env.h"

int HTEnvironmentPrepare(void) { return 0; }
