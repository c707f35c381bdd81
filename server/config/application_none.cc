// Application blocks before the application table exists: the block is read
// to its end, so its lines are not taken for directives, and dropped.
#include <string.h>

#include "corvlib/trace.h"
#include "server/config/application.h"
#include "server/config/config_reader.h"
#include "server/proxy/sthd.h"

void HTApplication_parseConfig(FILE* file, int endsOnBrace, const char* name, LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  HTConfigReader* reader = s && s->configReader ? s->configReader : HTConfig_reader();
  HTConfigWords words;
  char* rest = nullptr;
  int count = 0;
  while (HTConfigReader_nextDirective(reader, words, &rest, &count, file, 1, lthd)) {
    bool end = false;
    for (int i = 0; endsOnBrace && i < count; ++i) end = end || strcmp(words[i], "}") == 0;
    if (end) break;
  }
  HTTRACE(7, "Application. block \"%s\" read; applications are not supported yet.\n", name ? name : "");
}
