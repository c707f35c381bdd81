// Message catalog check at start-up.
#include "server/proxy/startup/message_init.h"

#include <stdlib.h>
#include <string.h>

#include "catalogs/messages.h"
#include "corvlib/catalog.h"
#include "corvlib/trace.h"
#include "server/utils/gui.h"

// Fetches each message from 1 to the sentinel number, but compares only the last text with the
// expected marker. The store catalog is opened only after that match; if either check fails, an
// error message is shown and the process exits with 1.
void messageInit(LTHD* lthd) {
  HTTRACE(HT_TRACE_CATALOG, "messageInit. initializing server message set\n");
  const char* last = "";
  for (int n = 1; n <= HT_MSG_CATALOG_SENTINEL; ++n)
    last = HTCatalog_text(HT_CATALOG_ENGINE, HT_SET_ENGINE_MESSAGES, n, "");
  if (strcmp(last, HT_CATALOG_SENTINEL) != 0 || !HTCatalog_open(HT_CATALOG_STORE, 0)) {
    HTGui_errorMessage("Message catalog error: the message catalog could not be loaded or is invalid.\n", lthd);
    exit(1);
  }
  HTTRACE(HT_TRACE_CATALOG, "messageInit. successfully loaded %d server messages\n",
          static_cast<int>(HT_MSG_CATALOG_SENTINEL));
}

int HTCatalog_setupHook(LTHD*) { return 0; }
