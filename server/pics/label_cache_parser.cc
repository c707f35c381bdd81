// "PICS Label Cache": the label cache's directive parser.
#include <string.h>

#include "corvlib/trace.h"
#include "server/config/config_reader.h"
#include "server/pics/label_cache.h"

// Claims a "cachelabel" line by returning 1 and answers 0 for other words, leaving the
// configuration untouched; PicsLabelCache_init must register it before it is called.
int PicsLabelCache_configParser(HTConfigReader*, HTConfigData*, char** words, char*, int, FILE*, LTHD*) {
  if (strcmp(words[0], "cachelabel") != 0) return 0;
  HTTRACE(HT_TRACE_PICS, "PICS........ CacheLabel read; label caching does not depend on it.\n");
  return 1;
}

void PicsLabelCache_init(LTHD*) { HTConfig_addParser(PicsLabelCache_configParser, "PICS Label Cache"); }
