// Redirections while no Redirect rule exists: translation never asks for
// one, so a redirection that is asked for anyway is refused (-12: nothing
// was sent) and the request ends with the caller's error reply.
#include "server/proxy/reply_headers.h"

int HTSendRedirect(HTRqstObj*, LTHD*) { return -12; }
int HTReply100Continue(HTRqstObj*, LTHD*) { return 0; }
