// The RTSP redirector is not part of the engine yet: it cannot be made
// ready, so the RTSP directives stay unclaimed and no RTSP listener is
// started.
#include "server/rtsp/rtsp_proxy.h"

int RT_ProxyInit(void) { return -1; }
int RT_AddProxy(const char*, int, const char**) { return -1; }
int RT_ProxySetThreshold(int) { return -1; }
int RT_ProxySetURLTableSize(int) { return -1; }
int RT_ProxyRun(void) { return -1; }
