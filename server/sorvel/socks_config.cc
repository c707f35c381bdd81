// Finding and loading the SOCKS rule file.
#include "server/sorvel/socks_config.h"

#include <stdio.h>

#include <string>

#include "corvlib/libconfig.h"
#include "corvlib/socks.h"
#include "corvlib/trace.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/static_config.h"
#include "server/runtime/config_paths.h"
#include "server/utils/engine_messages.h"
#include "server/utils/host_services.h"
#include "server/utils/log.h"

namespace {

// Works out one path for the SOCKS rule file, opens it and lets the library parse it into the
// configuration's runtime settings. Failure never stops the load: a file that does not open leaves
// the settings untouched, and one not read whole is only traced.
constexpr HTTraceComponent kTrace = HT_TRACE_SOCKS;

}  // namespace

void loadSocksConfig(HTConfigData* configuration, LTHD* lthd) {
  // An empty name counts as not configured, so a missing file is then traced but not logged as an
  // error.
  const bool configured = configuration->socksConfigFile && *configuration->socksConfigFile;
  const std::string path = HTConfigPath_socksFile(configuration->socksConfigFile, HTMyStaticConfig.serverRoot,
                                                  HTConfig_getServerRuleFile(), HTDaemon_getEtc());
  FILE* file = fopen(path.c_str(), "r");
  if (!file) {
    if (configured) HTLog_error(HTMsg(HT_MSG_SOCKS_CONFIG_UNLOADABLE), lthd, path.c_str());
    HTTRACE(kTrace, "SOCKS....... no SOCKS rule file at %s; no SOCKS rules.\n", path.c_str());
    return;
  }
  int rules = HTSocks_parseConfig(file, &configuration->libConfig->runtime);
  fclose(file);
  // A negative result means that reading failed; 0 is a valid file without rules.
  if (rules < 0) {
    HTTRACE(kTrace, "SOCKS....... the SOCKS rule file %s could not be read whole.\n", path.c_str());
  } else {
    HTTRACE(kTrace, "SOCKS....... %d rule(s) from %s.\n", rules, path.c_str());
  }
}
