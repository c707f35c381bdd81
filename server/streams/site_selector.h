// The junction site selector: the affinity cookie that keeps a client on
// the junction it was sent to.
#pragma once

struct LTHD;

// The response step: may add the selector's Set-Cookie to the reply.
void HTSiteSelector_response(LTHD* lthd);
