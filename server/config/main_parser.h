// The directive groups of the "Main" parser. Each takes the arguments of a
// directive parser (server/config/parsers.h) and returns non-zero when it
// claims the directive.
#pragma once
#include "server/config/parsers.h"

int HTRules_configParser(HT_PARSER_ARGS);      // server/config (mapping rules)
int HTProt_configParser(HT_PARSER_ARGS);       // server/auth (protection)
int ApiClass_configParser(HT_PARSER_ARGS);     // server/proxy (plug-in manager)
int HTErrorPage_configParser(HT_PARSER_ARGS);  // server/proxy (error pages)
int HTMainRest_configParser(HT_PARSER_ARGS);   // server/config (general vocabulary)
