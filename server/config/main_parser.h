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
// The caching, garbage-collection and expiry directives, tried by
// HTMainRest_configParser after its own rows.
int HTMainCache_configParser(HT_PARSER_ARGS);

// Cookie cache-id transformers registered in this process (each cookie
// name once, whatever the number of loads that name it).
int HTConfig_cookieTransformerCount(void);

// Frees the junction prefix entries of a configuration.
void HTJunction_freePrefixes(HTConfigData* configuration);
