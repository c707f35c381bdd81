// No site selector yet: junction rewriting in cookie mode adds no cookie.
#include "server/streams/site_selector.h"

void HTSiteSelector_response(LTHD*) {}
