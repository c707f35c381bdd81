// The proxy request handler and CONNECT tunnels.
#pragma once
#include "server/utils/engine_export.h"

struct LTHD;
struct HTRqstObj;

// Serves a proxy request (translation gave reason 1).
HT_EXPORT int HTProxy(HTRqstObj* request, LTHD* lthd);
// Serves a CONNECT request.
int HTTunnel(LTHD* lthd);
