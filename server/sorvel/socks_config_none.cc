// No SOCKS rule reader yet: the configuration keeps no SOCKS rules, and
// every connection goes out directly.
#include "server/sorvel/socks_config.h"

#include "corvlib/trace.h"

void loadSocksConfig(HTConfigData*, LTHD*) {
  HTTRACE(HT_TRACE_ARGUMENTS, "SOCKS....... no SOCKS rules read; connecting directly.\n");
}
