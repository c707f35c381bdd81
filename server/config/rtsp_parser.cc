// The "RTSP" parser: the RTSP redirector's switch, its media servers, its
// popularity threshold and its URL table size.
//
// The redirector is made ready at the parser's first call in the life of
// the process; when that fails the parser claims nothing from then on, so
// RTSP directives are reported as unknown. The switch acts only in the
// first load; the other rows are passed to the redirector in every load,
// which refuses them once it runs (a reload keeps the first values).
#include <stdlib.h>
#include <string.h>
#include <mutex>

#include "corvlib/trace.h"
#include "server/config/config.h"
#include "server/config/config_values.h"
#include "server/config/parsers.h"
#include "server/config/static_config.h"
#include "server/rtsp/rtsp_proxy.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_ARGUMENTS;

std::once_flag g_initOnce;
bool g_ready = false;

void doEnable(char** words) {
  if (HTConfig_isFirstLoad()) HTMyStaticConfig.rtspEnable = HTConfig_isOn(words[1]);
}

void doProxyServer(char** words, int count) {
  int port = count > 2 ? atoi(words[2]) : 0;
  if (RT_AddProxy(words[1], port, nullptr) != 0) {
    HTTRACE(kTrace, "RTSP.......  Couldn't add rtsp proxy server %s\n", words[1]);
  }
}

void doThreshold(char** words) {
  if (RT_ProxySetThreshold(atoi(words[1])) != 0) {
    HTTRACE(kTrace, "RTSP....... Couldn't set the rtsp proxy threshold. Check the value.\n");
  }
}

void doUrlListSize(char** words) {
  if (RT_ProxySetURLTableSize(atoi(words[1])) != 0) {
    HTTRACE(kTrace, "RTSP....... Couldn't set the rtsp proxy url list size.\n");
  }
}

}  // namespace

int RTSP_configParser(HT_PARSER_ARGS) {
  (void)reader, (void)configuration, (void)rest, (void)file, (void)lthd;
  std::call_once(g_initOnce, [] { g_ready = RT_ProxyInit() == 0; });
  if (!g_ready) return 0;
  const char* name = words[0];
  if (strcmp(name, "rtspenable") == 0) {
    doEnable(words);
  } else if (strcmp(name, "rtspproxyserver") == 0) {
    doProxyServer(words, count);
  } else if (strcmp(name, "rtspproxythreshold") == 0) {
    doThreshold(words);
  } else if (strcmp(name, "rtspurllistsize") == 0) {
    doUrlListSize(words);
  } else {
    return 0;
  }
  return 1;
}
