// The directive parsers of the configuration core, in the order they are
// tried (earlier parsers shadow later ones):
//   1 "Necropolis"  obsolete names (claimed) and deprecated names (warned)
//   2 "NoNext"      once-only bookkeeping (never claims)
//   3 "Directories" 4 "Icons" 5 "Proxy" 6 "Restart-Only"
//   7 "Main"        per-configuration directives
//   8 "Static"      start-up directives
//   9 "Performance" 10 "Squid" 11 "SSL" 12 "RTSP" 13 "CYBERPATROL"
// The cache array and the content filter register theirs after these.
#pragma once
#include "server/config/config_reader.h"

#define HT_PARSER_ARGS \
  HTConfigReader *reader, HTConfigData *configuration, char **words, char *rest, int count, FILE *file, LTHD *lthd

int Necropolis_configParser(HT_PARSER_ARGS);
int NoNext_configParser(HT_PARSER_ARGS);
int Directories_configParser(HT_PARSER_ARGS);
int Icons_configParser(HT_PARSER_ARGS);
int Proxy_configParser(HT_PARSER_ARGS);
int RestartOnly_configParser(HT_PARSER_ARGS);
int Main_configParser(HT_PARSER_ARGS);
int Static_configParser(HT_PARSER_ARGS);
int Performance_configParser(HT_PARSER_ARGS);
int Squid_configParser(HT_PARSER_ARGS);
int SSL_configParser(HT_PARSER_ARGS);
int RTSP_configParser(HT_PARSER_ARGS);
int CyberPatrol_configParser(HT_PARSER_ARGS);

// Registers the thirteen parsers above in that order (start-up, once).
void HTConfig_registerParsers(LTHD* lthd);
