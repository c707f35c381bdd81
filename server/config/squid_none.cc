// Squid import before its parser exists: no Squid directive is claimed, so
// the post-load step has nothing to turn into engine settings.
#include "server/config/parsers.h"
#include "server/config/squid.h"

int Squid_configParser(HT_PARSER_ARGS) {
  (void)reader, (void)configuration, (void)words, (void)rest, (void)count, (void)file, (void)lthd;
  return 0;
}

void HTSquid_postLoad(HTConfigData*, LTHD*) {}
