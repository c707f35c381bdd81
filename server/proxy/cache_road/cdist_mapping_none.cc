// No content distribution yet: announced mappings are not kept.
#include "server/proxy/cache_road/cdist_mapping.h"

void insertFileUrlMapping(const char*, const char*, const char*) {}

int isInMapping(const char*) { return 0; }
