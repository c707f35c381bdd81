// "~user" expansion of configured paths.
#include "server/config/tilde.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "corvlib/memory.h"
#include "corvlib/trace.h"
#include "server/config/config.h"
#include "server/runtime/config_paths.h"

// Takes the user-directory template from whichever configuration is found first, has
// HTConfigPath_expandTilde build the result, and copies that into a buffer from HTMemory_malloc.
char* tilde_to_home(const char* path, LTHD* lthd) {
  if (!path || !*path) return nullptr;
  HTConfigData* c = HTConfig_building();
  if (!c) c = HTConfig_current(lthd);
  std::string result = HTConfigPath_expandTilde(path, c ? c->userDir : nullptr);
  if (result != path) HTTRACE(HT_TRACE_ARGUMENTS, "Tilde....... %s expanded to %s\n", path, result.c_str());
  // The extra byte holds the terminating NUL: a 5-character result takes 6 bytes, all copied
  // below.
  char* copy = static_cast<char*>(HTMemory_malloc(result.size() + 1, "HTConfig", "tilde_to_home", __LINE__));
  memcpy(copy, result.c_str(), result.size() + 1);
  return copy;
}
