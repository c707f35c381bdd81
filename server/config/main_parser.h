// The directive groups of the "Main" parser. Each takes the arguments of a
// directive parser (server/config/parsers.h) and returns non-zero when it
// claims the directive.
#pragma once
#include "server/config/parsers.h"

// The protection group comes from access control (HTConfigHooks).
int HTRules_configParser(HT_PARSER_ARGS);      // mapping rules
int ApiClass_configParser(HT_PARSER_ARGS);     // plug-in steps
int HTErrorPage_configParser(HT_PARSER_ARGS);  // error pages
int HTMainRest_configParser(HT_PARSER_ARGS);   // the general vocabulary
// The caching, garbage-collection and expiry directives, tried by
// HTMainRest_configParser after its own rows.
int HTMainCache_configParser(HT_PARSER_ARGS);

// Cookie cache-id transformers registered in this process (each cookie
// name once, whatever the number of loads that name it).
int HTConfig_cookieTransformerCount(void);

// Frees the junction prefix entries of a configuration.
void HTJunction_freePrefixes(HTConfigData* configuration);
