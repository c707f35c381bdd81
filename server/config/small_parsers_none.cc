// The directory, icon, proxy-chaining, performance and CyberPatrol parsers
// before their vocabularies exist: they claim nothing. "Restart-Only" claims
// nothing by design.
#include "server/config/parsers.h"

#define HT_CLAIMS_NOTHING(name)                                                                   \
  int name(HT_PARSER_ARGS) {                                                                      \
    (void)reader, (void)configuration, (void)words, (void)rest, (void)count, (void)file, (void)lthd; \
    return 0;                                                                                     \
  }

HT_CLAIMS_NOTHING(Directories_configParser)
HT_CLAIMS_NOTHING(Icons_configParser)
HT_CLAIMS_NOTHING(Proxy_configParser)
HT_CLAIMS_NOTHING(RestartOnly_configParser)
HT_CLAIMS_NOTHING(Performance_configParser)
HT_CLAIMS_NOTHING(CyberPatrol_configParser)
