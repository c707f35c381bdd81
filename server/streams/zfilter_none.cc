// The gzip filter before it exists: the library is never loaded, so nothing
// is compressed; the configuration's lists and parameters are only kept.
#include "server/streams/zfilter.h"

#include <initializer_list>
#include <stdlib.h>

#include "corvlib/libconfig.h"
#include "corvlib/list.h"

namespace {

// Error number of ZFILTER_enable: the filter is not part of this build.
constexpr int kNotAvailable = 1;

int g_level = 9;
int g_memLevel = 9;
int g_windowBits = -15;

}  // namespace

int ZFILTER_enable(int, const char*) { return kNotAvailable; }

void ZFILTER_setCompressionLevel(int level) { g_level = level >= 1 && level <= 9 ? level : 9; }
void ZFILTER_setMemLevel(int level) { g_memLevel = level >= 1 && level <= 9 ? level : 9; }
void ZFILTER_setWindowSize(int bits) { g_windowBits = -(bits >= 1 && bits <= 15 ? bits : 15); }

void ZFILTER_addContentTypes(HTZFilterConfig* config, const char* types) {
  if (config) HTLibConfig_addText(&config->contentTypes, types);
}
void ZFILTER_addHtmlTxtOnlyUAPattern(HTZFilterConfig* config, const char* pattern) {
  if (config) HTLibConfig_addText(&config->htmlTxtOnlyAgents, pattern);
}
void ZFILTER_addExcludeUAPattern(HTZFilterConfig* config, const char* pattern) {
  if (config) HTLibConfig_addText(&config->excludedAgents, pattern);
}

void ZFILTER_freeConfig(HTZFilterConfig* config) {
  if (!config) return;
  for (HTList** list : {&config->contentTypes, &config->htmlTxtOnlyAgents, &config->excludedAgents}) {
    if (!*list) continue;
    while (void* text = HTList_pop(*list)) free(text);
    HTList_delete(*list);
    *list = nullptr;
  }
  config->enabled = 0;
}
