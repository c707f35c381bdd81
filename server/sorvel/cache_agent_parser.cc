// "Cache Agent": the cache agent's directives, accepted so that a file the
// agent shares with the engine loads without errors.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "corvlib/trace.h"
#include "server/config/config_data.h"
#include "server/sorvel/sorvel_parsers.h"

namespace {

// Claims a directive line whose name is in the list by returning 1, and returns 0 for other names
// so that the line is left unclaimed. Of the values on these lines only the number after
// loadtopcached is stored; the rest are accepted unread.
const char* const kWords[] = {
    "catracelog",
    "loadurl",
    "loadtopcached",
    "ignoreurl",
    "delveinto",
    "delvedepth",
    "delveacrosshosts",
    "loadinlineimages",
    "numclients",
    "delayperiod",
    "maxqueuedepth",
    "updateproxy",
    "maxurls",
    "maxhosturls",
    "maxruntime",
    "cacheagentrepeat",
    "cacheagentrequestpersecond",
    "cacheagenthttpversion",
};
static_assert(sizeof kWords / sizeof kWords[0] == 18, "the cache agent has 18 directives of its own");

}  // namespace

int CacheAgent_configParser(HTConfigReader*, HTConfigData* configuration, char** words, char*, int, FILE*, LTHD*) {
  const char* word = words[0];
  bool known = false;
  // The comparison is exact, so the word has to arrive in lower case without separators.
  for (const char* w : kWords) known = known || strcmp(w, word) == 0;
  if (!known) return 0;
  if (strcmp(word, "loadtopcached") == 0) {
    long n = strtol(words[1], nullptr, 10);
    // Clamps before narrowing: 3000000000 fits a 64-bit long but not an int, and is stored as
    // 2147483647. Text without leading digits reads as 0.
    configuration->loadTopCached = n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
    HTTRACE(HT_TRACE_ARGUMENTS, "Cache agent. will load the top %d cached URLs.\n", configuration->loadTopCached);
  }
  return 1;
}
