// Message catalog check at start-up.
#include "server/proxy/startup/message_init.h"

#include <stdlib.h>
#include <string.h>

#include "corvlib/catalog.h"
#include "corvlib/trace.h"
#include "server/utils/gui.h"

void messageInit(LTHD* lthd) {
  HTTRACE(47, "messageInit. initializing server message set\n");
  const char* last = "";
  for (int n = 1; n <= 1049; ++n) last = HTCatalog_text(4, 1, n, "");
  if (strcmp(last, HT_CATALOG_SENTINEL) != 0 || !HTCatalog_open(5, 0)) {
    HTGui_errorMessage("Message catalog error: the message catalog could not be loaded or is invalid.\n",
                       lthd);
    exit(1);
  }
  HTTRACE(47, "messageInit. successfully loaded %d server messages\n", 1049);
}

int HTCatalog_setupHook(LTHD*) { return 0; }
